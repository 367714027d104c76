// NAME.view: what `speechkit view` serves this input from, so that it opens the entry by reading
// and never decoding: the maxima of each panel's channels over blocks of frames, and the
// analysed channel at the recording's own rate (16-bit when that holds every sample exactly,
// else float32) with its lowest and highest sample over blocks (speechkit/view/viewfile.h).
// The samples go to the file as the decoder gives them; only the blocks' maxima and extremes
// are held until the end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"
#include "speechkit/view/viewfile.h"

namespace speechkit {

namespace {

constexpr std::size_t kValues = 40;  // per frame, as the arrays hold them

// The viewer's key of an array output: ".env.npy" -> "env".
std::string panel_key(const Output& npy) {
  std::string_view s = npy.suffix();
  s.remove_prefix(1);
  return std::string(s.substr(0, s.find('.')));
}

class ViewFileWriter : public Writer {
 public:
  ViewFileWriter(const std::string& path, const Settings& settings, StagedFiles& out)
      : staged_(out.reserve(path)), channel_(settings.channel - 1), env_(kValues), syn_(kValues) {
    // Read as well as written: the samples are narrowed to 16 bits in place at the end.
    fd_ = ::open(staged_.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) throw WriteError("cannot write " + staged_ + ": " + std::strerror(errno));
    // The rate is the input's, known once the run is over.
    writer_ = std::make_unique<view::ViewWriter>(fd_, 2, view::SampleType::float32, 0, channel_, true);
  }
  ~ViewFileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void source(std::span<const float> x) override {
    std::string why;
    if (!writer_->add_samples(x.data(), x.size(), &why)) throw WriteError(staged_ + ": " + why);
  }
  void frame(std::size_t, const double* env, const double* syn) override {
    env_.add(env);
    syn_.add(syn);
  }
  void finish(const Analysis& a) override {
    writer_->set_rate(static_cast<std::uint64_t>(a.run.rate));
    std::string why;
    const std::uint64_t frames = env_.frames();
    // The arrays' sizes as their writers make them: the viewer takes the levels for those arrays only.
    const std::uint64_t npy_bytes = NpyFile::data_offset(kValues) + frames * kValues * sizeof(double);
    bool ok = writer_->finish(
        {{panel_key(envelope_npy()), npy_bytes, &env_}, {panel_key(synchrony_npy()), npy_bytes, &syn_}}, frames, &why);
    writer_.reset();
    if (::close(fd_) != 0 && ok) {
      ok = false;
      why = std::string("cannot write the view file: ") + std::strerror(errno);
    }
    fd_ = -1;
    if (!ok) throw WriteError(staged_ + ": " + why);
  }

 private:
  std::string staged_;
  int fd_ = -1;
  int channel_;  // -1: the mean of the channels
  view::FrameMaxima env_, syn_;
  std::unique_ptr<view::ViewWriter> writer_;
};

class ViewFile : public Output {
 public:
  std::string_view suffix() const override { return ".view"; }
  std::string_view timing() const override { return "view"; }
  std::unique_ptr<Writer> start(const std::string& path, const Settings& settings, StagedFiles& out) const override {
    return std::make_unique<ViewFileWriter>(path, settings, out);
  }
};

}  // namespace

const Output& view_file() {
  static const ViewFile output;
  return output;
}

}  // namespace speechkit
