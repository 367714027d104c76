// NAME.view: what `speechkit view` serves this input from, so that it opens the entry by reading
// and never decoding: the maxima of each panel's channels over blocks of frames, and the
// analysed channel at the recording's own rate (16-bit when that holds every sample exactly,
// else float32) with its lowest and highest sample over blocks (speechkit/view/viewfile.h).
// The samples go to the file as the decoder gives them; at the end the levels are made from what
// is on disk (the samples just written, the two arrays as their writers left them) and written
// as they are made, so that nothing grows with the input's length.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"
#include "speechkit/view/viewfile.h"

namespace speechkit {

namespace {

constexpr std::size_t kValues = 40;  // per frame, as the arrays hold them

constexpr std::size_t kFramesRead = 4096;  // frames read back at a time

// Every frame of a staged array (frames x 40 float64 after its header) into maxima, in order.
bool feed_frames(const std::string& path, std::uint64_t frames, view::FrameMaxima* maxima, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> raw(kFramesRead * kValues * sizeof(double));
  std::vector<double> values(kFramesRead * kValues);
  const std::uint64_t start = NpyFile::data_offset(kValues);
  bool ok = true;
  for (std::uint64_t f = 0; f < frames && ok;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kFramesRead, frames - f));
    const std::size_t bytes = n * kValues * sizeof(double);
    for (std::size_t got = 0; got < bytes && ok;) {
      const ssize_t r = ::pread(fd, raw.data() + got, bytes - got,
                                static_cast<off_t>(start + f * kValues * sizeof(double) + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        *reason = "cannot read " + path + ": " + (r < 0 ? std::strerror(errno) : "cut short");
        ok = false;
      } else {
        got += static_cast<std::size_t>(r);
      }
    }
    for (std::size_t i = 0; ok && i < n * kValues; ++i) {
      std::uint64_t u = 0;
      for (int k = 7; k >= 0; --k) u = u << 8 | raw[i * 8 + static_cast<std::size_t>(k)];
      std::memcpy(&values[i], &u, sizeof u);
    }
    if (ok) maxima->add(values.data(), n);
    f += n;
  }
  ::close(fd);
  return ok;
}

// The viewer's key of an array output: ".env.npy" -> "env".
std::string panel_key(const Output& npy) {
  std::string_view s = npy.suffix();
  s.remove_prefix(1);
  return std::string(s.substr(0, s.find('.')));
}

class ViewFileWriter : public Writer {
 public:
  ViewFileWriter(const std::string& path, const Settings& settings, StagedFiles& out)
      : staged_(out.reserve(path)), channel_(settings.channel - 1) {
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
  void finish(const Analysis& a) override {
    writer_->set_rate(static_cast<std::uint64_t>(a.run.rate));
    std::string why;
    const std::uint64_t frames = a.run.model.frames;
    // The arrays' sizes as their writers make them: the viewer takes the levels for those arrays only.
    const std::uint64_t npy_bytes = NpyFile::data_offset(kValues) + frames * kValues * sizeof(double);
    std::vector<view::ViewPanel> panels;
    for (const Output* npy : {&envelope_npy(), &synchrony_npy()}) {
      const auto staged = a.staged.find(npy->suffix());
      if (staged == a.staged.end()) throw OutputError("view: the frames were not written");
      view::ViewPanel p{panel_key(*npy), npy_bytes, nullptr, nullptr, kValues};
      p.feed = [path = staged->second, frames](view::FrameMaxima* m, std::string* reason) {
        return feed_frames(path, frames, m, reason);
      };
      panels.push_back(std::move(p));
    }
    bool ok = writer_->finish(panels, frames, &why);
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
