// NAME.times.npy: when each frame of the arrays starts, in seconds from the first sample, one
// float64 a frame: the model's frame clock (earmodel::frame_time), every 10 ms but for the new
// frame each chunk of the model's input starts.
#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"

namespace speechkit {

namespace {

class TimesWriter : public Writer {
 public:
  TimesWriter(StagedFiles& out, const std::string& path) : file_(out, path, 0) {}
  void frame(std::size_t n, const double*, const double*) override {
    const double t = earmodel::frame_time(n, frame_samples_);
    file_.append(&t);
  }
  void finish(const Analysis&) override { file_.close(); }

 private:
  NpyFile file_;
  const int frame_samples_ = earmodel::frame_samples(kModelFrameMs);
};

class FrameTimesNpy : public Output {
 public:
  std::string_view suffix() const override { return ".times.npy"; }
  std::unique_ptr<Writer> start(const std::string& path, const Settings& /*settings*/,
                                StagedFiles& out) const override {
    return std::make_unique<TimesWriter>(out, path);
  }
};

}  // namespace

const Output& frame_times_npy() {
  static const FrameTimesNpy output;
  return output;
}

}  // namespace speechkit
