// NAME.env.npy and NAME.syn.npy: the model's envelope and synchrony frames as NumPy arrays,
// frames x 40 float64, channel 0 first; the data are the bytes of out_env.am and out_syn.am.
#include "speechkit/outputs/output.h"

namespace speechkit {

namespace {

class FramesNpy : public Output {
 public:
  FramesNpy(std::string_view suffix, std::vector<double> earmodel::Frames::*values)
      : suffix_(suffix), values_(values) {}
  std::string_view suffix() const override { return suffix_; }
  void write(const Analysis& a, const std::string& path, StagedFiles& out) const override {
    out.add(path, npy_float64(a.frames.*values_, a.frames.frames, static_cast<std::size_t>(a.frames.channels)));
  }

 private:
  std::string_view suffix_;
  std::vector<double> earmodel::Frames::*values_;
};

}  // namespace

const Output& envelope_npy() {
  static const FramesNpy output(".env.npy", &earmodel::Frames::env);
  return output;
}

const Output& synchrony_npy() {
  static const FramesNpy output(".syn.npy", &earmodel::Frames::syn);
  return output;
}

}  // namespace speechkit
