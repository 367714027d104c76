// NAME.env.npy and NAME.syn.npy: the model's envelope and synchrony frames as NumPy arrays,
// frames x 40 float64, channel 0 first; the data are the bytes of out_env.am and out_syn.am.
// Each frame goes to the file as the model gives it.
#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"

namespace speechkit {

namespace {

constexpr std::size_t kValues = 40;  // per frame, as in the program's frame files

class FramesWriter : public Writer {
 public:
  FramesWriter(StagedFiles& out, const std::string& path, bool envelope) : file_(out, path, kValues), env_(envelope) {}
  void frame(std::size_t, const double* env, const double* syn) override { file_.append(env_ ? env : syn); }
  void finish(const Analysis&) override { file_.close(); }
  std::string staged_path() const override { return file_.staged(); }

 private:
  NpyFile file_;
  bool env_;
};

class FramesNpy : public Output {
 public:
  FramesNpy(std::string_view suffix, bool envelope) : suffix_(suffix), env_(envelope) {}
  std::string_view suffix() const override { return suffix_; }
  std::unique_ptr<Writer> start(const std::string& path, const Settings& /*settings*/,
                                StagedFiles& out) const override {
    return std::make_unique<FramesWriter>(out, path, env_);
  }

 private:
  std::string_view suffix_;
  bool env_;
};

}  // namespace

const Output& envelope_npy() {
  static const FramesNpy output(".env.npy", true);
  return output;
}

const Output& synchrony_npy() {
  static const FramesNpy output(".syn.npy", false);
  return output;
}

}  // namespace speechkit
