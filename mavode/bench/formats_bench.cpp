// How fast each format turns into the device's 8-bit stream: a 10-minute file of each is
// written, recognised and run through every fill of the engine, and the figure is MB of
// file per second (best of three runs, the file in the page cache). Beside it, the same file
// read through mmioRead in the pieces the engine reads, and nothing else; the last line reads the
// largest file with stdio, for comparison: a format slower than its read
// would keep the device waiting on the converter rather than on the disk.
//
//   mavode_formats_bench [folder]   (default: the system's temporary folder)

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mavode/tests/playthrough.h"
#include "testsupport/testkit.h"
#include "win16/mmsystem.h"

namespace {

constexpr int kSeconds = 600;

// Writes a file from header pieces and a generated body, in large pieces.
class Writer {
 public:
  explicit Writer(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
  ~Writer() {
    flush();
    if (f_ != nullptr) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  Writer& str(const char* s) {
    while (*s) u8(static_cast<unsigned char>(*s++));
    return *this;
  }
  Writer& u8(unsigned v) {
    buf_.push_back(static_cast<unsigned char>(v));
    if (buf_.size() >= (1u << 20)) flush();
    return *this;
  }
  Writer& le16(unsigned v) { return u8(v & 0xFF).u8(v >> 8 & 0xFF); }
  Writer& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  Writer& be16(unsigned v) { return u8(v >> 8 & 0xFF).u8(v & 0xFF); }
  Writer& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  Writer& zeros(std::size_t n) {
    while (n--) u8(0);
    return *this;
  }

 private:
  void flush() {
    if (f_ != nullptr && !buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), f_);
    buf_.clear();
  }
  std::FILE* f_;
  std::vector<unsigned char> buf_;
};

// A signal that moves: two tones, as 16-bit values.
int sample(std::uint64_t i, int channel) {
  return static_cast<int>(9000 * std::sin(0.031 * (channel + 1) * static_cast<double>(i)) +
                          3000 * std::sin(0.0027 * static_cast<double>(i)));
}

void pcm8(Writer& w, std::uint64_t frames, int channels, bool is_signed) {
  for (std::uint64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      w.u8(static_cast<unsigned>((sample(i, c) >> 8) + (is_signed ? 0 : 128)) & 0xFF);
}

void pcm16(Writer& w, std::uint64_t frames, int channels, bool big_endian) {
  for (std::uint64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      const unsigned v = static_cast<unsigned>(sample(i, c)) & 0xFFFF;
      big_endian ? w.be16(v) : w.le16(v);
    }
}

struct Format {
  const char* name;
  std::function<void(Writer&)> write;
};

std::vector<Format> formats() {
  const std::uint64_t s = kSeconds;
  return {
      {"wav 8-bit mono 11025",
       [=](Writer& w) {
         const std::uint32_t n = 11025 * s;
         w.str("RIFF").le32(36 + n).str("WAVE").str("fmt ").le32(16).le16(1).le16(1).le32(11025).le32(11025);
         w.le16(1).le16(8).str("data").le32(n);
         pcm8(w, n, 1, false);
       }},
      {"wav 16-bit stereo 44100",
       [=](Writer& w) {
         const std::uint32_t n = 44100 * s * 4;
         w.str("RIFF").le32(36 + n).str("WAVE").str("fmt ").le32(16).le16(1).le16(2).le32(44100).le32(176400);
         w.le16(4).le16(16).str("data").le32(n);
         pcm16(w, 44100 * s, 2, false);
       }},
      {"wav ADPCM stereo 44100",
       [=](Writer& w) {
         const unsigned align = 2048, per_block = (align - 14) + 2;
         const std::uint32_t blocks = static_cast<std::uint32_t>(44100 * s / per_block);
         const int coefs[7][2] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                  {240, 0}, {460, -208}, {392, -232}};
         w.str("RIFF").le32(4 + 58 + 8 + blocks * align).str("WAVE").str("fmt ").le32(50);
         w.le16(2).le16(2).le32(44100).le32(44359).le16(align).le16(4).le16(32).le16(per_block).le16(7);
         for (const auto& c : coefs) w.le16(c[0] & 0xFFFF).le16(c[1] & 0xFFFF);
         w.str("data").le32(blocks * align);
         std::uint32_t x = 1;
         for (std::uint32_t b = 0; b < blocks; ++b) {
           w.u8(b % 7).u8((b + 3) % 7).le16(64).le16(64).le16(0).le16(0).le16(0).le16(0);
           for (unsigned i = 14; i < align; ++i) {
             x = x * 1664525u + 1013904223u;
             w.u8(x >> 24);
           }
         }
       }},
      {"aiff 16-bit stereo 44100",
       [=](Writer& w) {
         const std::uint32_t n = 44100 * s * 4;
         w.str("FORM")
             .be32(4 + 26 + 16 + n)
             .str("AIFF")
             .str("COMM")
             .be32(18)
             .be16(2)
             .be32(44100 * s)
             .be16(16);
         w.be16(0x400E).be32(0xAC440000).be32(0).str("SSND").be32(8 + n).be32(0).be32(0);
         pcm16(w, 44100 * s, 2, true);
       }},
      {"8svx 8-bit mono 8363",
       [=](Writer& w) {
         const std::uint32_t n = 8363 * s;
         w.str("FORM").be32(4 + 28 + 8 + n).str("8SVX").str("VHDR").be32(20).be32(n).be32(0).be32(0);
         w.be16(8363).u8(1).u8(0).be32(0x10000).str("BODY").be32(n);
         pcm8(w, n, 1, true);
       }},
      {"au mu-law mono 8000",
       [=](Writer& w) {
         w.str(".snd").be32(24).be32(8000 * s).be32(1).be32(8000).be32(1);
         for (std::uint64_t i = 0; i < 8000 * s; ++i) w.u8(static_cast<unsigned>(sample(i, 0)) & 0xFF);
       }},
      {"au 16-bit stereo 22050",
       [=](Writer& w) {
         w.str(".snd").be32(24).be32(22050 * s * 4).be32(3).be32(22050).be32(2);
         pcm16(w, 22050 * s, 2, true);
       }},
      {"voc 8-bit mono 22222",
       [=](Writer& w) {
         const std::uint32_t n = 22222 * s;  // one block holds at most 16 MB
         w.str("Creative Voice File").u8(0x1A).le16(26).le16(0x010A).le16(0x1129);
         w.u8(1).le16((n + 2) & 0xFFFF).u8((n + 2) >> 16).u8(211).u8(0);
         pcm8(w, n, 1, false);
         w.u8(0);
       }},
      {"sndt 8-bit mono 11025",
       [=](Writer& w) {
         w.str("SOUND").zeros(15).le16(11025).zeros(102);
         pcm8(w, 11025 * s, 1, false);
       }},
      {"sndr 8-bit mono 11025",
       [=](Writer& w) {
         w.le16(0).le16(11025).le32(0);
         pcm8(w, 11025 * s, 1, false);
       }},
      {"mod samples at 11000",
       [=](Writer& w) {
         w.str("bench song").zeros(942);
         for (int i = 0; i < 128; ++i) w.u8(i < 16 ? i : 0);
         w.str("M.K.").zeros(16 * 1024 + 4);
         pcm8(w, 11000 * s, 1, true);
       }},
      {"raw 8-bit mono 11000",
       [=](Writer& w) {
         w.str("raw data follows");
         pcm8(w, 11000 * s, 1, false);
       }},
  };
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the file from the data start through the engine's own file services (mmioRead), in
// the pieces the engine's fills read, and nothing else: the limit a format's conversion is
// measured against. Best of as many runs as the conversion got.
double mmio_read_rate(const std::string& path, long from, std::size_t piece, double mb) {
  std::vector<char> buf(piece);
  double best = 1e30;
  double total = 0;
  for (int run = 0; run < 3 || total < 0.5; ++run) {
    std::string name = path;
    win16::HMMIO f = win16::mmioOpen(name.data(), nullptr, win16::MMIO_READ);
    if (f == nullptr) return 0;
    const auto t0 = std::chrono::steady_clock::now();
    win16::mmioSeek(f, static_cast<win16::LONG>(from), SEEK_SET);
    while (win16::mmioRead(f, buf.data(), static_cast<win16::LONG>(piece)) > 0) {
    }
    const double t = seconds_since(t0);
    best = std::min(best, t);
    total += t;
    win16::mmioClose(f, 0);
  }
  return mb / best;
}

// Reads the file in the engine's largest streaming buffer size, for the reference line.
double read_rate(const std::string& path, double mb) {
  std::vector<char> buf(16384);
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
    }
    best = std::min(best, seconds_since(t0));
    std::fclose(f);
  }
  return mb / best;
}

}  // namespace

int main(int argc, char** argv) {
  const testkit::ScratchDir scratch("mavode-bench",
                                    argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string());
  const std::filesystem::path dir = scratch.path();
  std::printf("10-minute files, each recognised and converted to the device's 8-bit stream\n");
  std::printf("%-26s %9s %10s %10s %9s %11s %9s\n", "format", "file MB", "out MB", "seconds", "MB/s",
              "x real time", "read MB/s");

  std::string largest;
  double largest_mb = 0;
  int status = 0;
  int serial = 0;
  for (const Format& fmt : formats()) {
    const std::string path = (dir / ("f" + std::to_string(++serial) + ".snd")).string();
    {
      Writer w(path);
      if (!w.ok()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      fmt.write(w);
    }
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    // Best run of at least three and of at least one second in all.
    double best = 1e30;
    double total = 0;
    playthrough::Playback p;
    for (int run = 0; run < 3 || total < 1.0; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      p = playthrough::play_file(path, false);
      const double t = seconds_since(t0);
      best = std::min(best, t);
      total += t;
      playthrough::release_state();
    }
    if (p.sound_bytes == 0) status = 1;  // a format that played nothing is a broken figure
    // The engine reads 4096 bytes per fill, twice that for stereo and again for 16 bits, and
    // 16 blocks (of 2048 bytes in these files) at a time for ADPCM.
    const std::size_t piece =
        p.style == 3 ? 16 * 2048 : std::size_t{p.stereo ? 8192u : 4096u} * (p.size ? 2 : 1);
    std::printf("%-26s %9.1f %10.1f %10.4f %9.0f %11.0f %9.0f   (%s)\n", fmt.name, mb,
                static_cast<double>(p.sound_bytes) / 1e6, best, mb / best, kSeconds / best,
                mmio_read_rate(path, p.data_start, piece, mb), p.type.c_str());
    if (mb > largest_mb) {
      largest_mb = mb;
      if (!largest.empty()) std::filesystem::remove(largest);
      largest = path;
    } else {
      std::filesystem::remove(path);
    }
  }
  std::printf("%-26s %9.1f %10s %10s %9.0f\n", "reading the largest file", largest_mb, "-", "-",
              read_rate(largest, largest_mb));
  return status;
}
