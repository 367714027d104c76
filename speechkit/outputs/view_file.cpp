// NAME.view: what `speechkit view` serves this input from, so that it opens the entry by reading
// and never decoding: the maxima of each panel's channels over blocks of frames, and the
// analysed channel at the recording's own rate (16-bit when that holds every sample exactly,
// else float32) with its lowest and highest sample over blocks (speechkit/view/viewfile.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "speechkit/outputs/output.h"
#include "speechkit/view/viewfile.h"

namespace speechkit {

namespace {

constexpr std::size_t kBlockFrames = 65536;  // frames of the recording mixed at a time

// The viewer's key of an array output: ".env.npy" -> "env".
std::string panel_key(const Output& npy) {
  std::string_view s = npy.suffix();
  s.remove_prefix(1);
  return std::string(s.substr(0, s.find('.')));
}

class ViewFile : public Output {
 public:
  std::string_view suffix() const override { return ".view"; }
  std::string_view timing() const override { return "view"; }
  void write(const Analysis& a, const std::string& path, StagedFiles& out) const override {
    const soundio::Sound<float>& sound = a.sound;
    const int channel = a.settings->channel - 1;  // -1: the mean of the channels
    const std::size_t width = static_cast<std::size_t>(sound.channels);
    std::vector<float> one(kBlockFrames);
    // The analysed channel a block at a time, as soundio::mono() gives it whole.
    auto each_block = [&](auto&& use) {
      for (std::size_t f = 0; f < sound.frames; f += kBlockFrames) {
        const std::size_t n = std::min(kBlockFrames, sound.frames - f);
        soundio::mono(std::span<const float>(sound.samples.data() + f * width, n * width), sound.channels, channel,
                      one.data());
        if (!use(n)) return false;
      }
      return true;
    };
    std::int16_t ignored = 0;
    const bool exact = each_block([&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        if (!view::exact_in_int16(one[i], &ignored)) return false;
      return true;
    });

    const std::string temp = out.reserve(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw WriteError("cannot write " + temp + ": " + std::strerror(errno));
    std::string why;
    view::ViewWriter w(fd, 2, exact ? view::SampleType::int16 : view::SampleType::float32,
                       static_cast<std::uint64_t>(sound.rate), channel);
    bool ok = each_block([&](std::size_t n) { return w.add_samples(one.data(), n, &why); });
    view::FrameMaxima env(static_cast<std::size_t>(a.frames.channels)), syn(static_cast<std::size_t>(a.frames.channels));
    env.add(a.frames.env.data(), a.frames.frames);
    syn.add(a.frames.syn.data(), a.frames.frames);
    // The arrays' sizes as their writers make them: the viewer takes the levels for those arrays only.
    const std::size_t values = a.frames.frames * static_cast<std::size_t>(a.frames.channels);
    const std::uint64_t npy_bytes =
        npy_float64({}, a.frames.frames, static_cast<std::size_t>(a.frames.channels)).size() + values * sizeof(double);
    ok = ok && w.finish({{panel_key(envelope_npy()), npy_bytes, &env}, {panel_key(synchrony_npy()), npy_bytes, &syn}},
                        a.frames.frames, &why);
    if (::close(fd) != 0 && ok) {
      ok = false;
      why = std::string("cannot write the view file: ") + std::strerror(errno);
    }
    if (!ok) throw WriteError(temp + ": " + why);
  }
};

}  // namespace

const Output& view_file() {
  static const ViewFile output;
  return output;
}

}  // namespace speechkit
