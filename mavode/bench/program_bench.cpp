// The whole program as a user runs it on WAVE ADPCM files, WAVE_OUT_DEVICE=wav:out.wav
// mavode file.wav, in MB of ADPCM input per second, beside two floors measured in the same
// run on the same file: the file read through mmioRead in the pieces the engine reads (16
// blocks at a time), and a plain copy of the file to a new one (read and write in 64 KB
// pieces). The program writes about twice the input to its sink, so the copy is a floor for
// the file work alone, not a bound it can reach. Median of the runs, alternating. With
// --baseline, an earlier build's mavode runs by turns with this one on the same file, and
// its median and the range of both are printed too.
//
//   mavode_program_bench [--baseline PATH-TO-EARLIER-mavode] [folder] [runs]
//   (default: the system's temporary folder, 7 runs)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/testkit.h"
#include "win16/mmsystem.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Case {
  const char* name;
  unsigned rate, channels, align;
  unsigned seconds;
};

// A WAVE ADPCM file as writers lay it out: the seven standard predictor pairs, valid block
// headers and codes that follow a moving signal closely enough to keep the steps small.
void write_adpcm(const std::string& path, const Case& c) {
  const unsigned header = 7 * c.channels;
  const unsigned per_block = (c.align - header) * 2 / c.channels + 2;
  const std::uint32_t blocks = static_cast<std::uint32_t>(std::uint64_t{c.rate} * c.seconds / per_block);
  std::vector<unsigned char> f;
  auto u8 = [&](unsigned v) { f.push_back(static_cast<unsigned char>(v)); };
  auto le16 = [&](unsigned v) {
    u8(v & 0xFF);
    u8(v >> 8 & 0xFF);
  };
  auto le32 = [&](std::uint32_t v) {
    le16(v & 0xFFFF);
    le16(v >> 16);
  };
  auto str = [&](const char* s) {
    while (*s) u8(static_cast<unsigned char>(*s++));
  };
  const int coefs[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
  str("RIFF");
  le32(4 + 58 + 8 + blocks * c.align);
  str("WAVEfmt ");
  le32(50);
  le16(2);
  le16(c.channels);
  le32(c.rate);
  le32(c.rate * c.align / per_block);
  le16(c.align);
  le16(4);
  le16(32);
  le16(per_block);
  le16(7);
  for (const auto& k : coefs) {
    le16(static_cast<unsigned>(k[0]) & 0xFFFF);
    le16(static_cast<unsigned>(k[1]) & 0xFFFF);
  }
  str("data");
  le32(blocks * c.align);
  std::uint32_t x = 1;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    for (unsigned ch = 0; ch < c.channels; ++ch) u8((b + ch) % 7);
    for (unsigned ch = 0; ch < c.channels; ++ch) le16(64);
    for (unsigned ch = 0; ch < 2 * c.channels; ++ch)
      le16(static_cast<unsigned>(1000 * std::sin(0.01 * b)) & 0xFFFF);
    for (unsigned i = header; i < c.align; ++i) {
      x = x * 1664525u + 1013904223u;
      u8(x >> 24);
    }
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(f.data(), 1, f.size(), out) != f.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The program, started as a shell would start it; its own runtime folder keeps it from
// stopping (or being stopped by) a player the user runs meanwhile.
double run_program(const std::string& file, const std::string& sink, const std::string& runtime,
                   const std::string& program = "mavode") {
  testkit::RunOptions o;
  o.args = {program, file};
  o.env = {{"WAVE_OUT_DEVICE", "wav:" + sink}, {"XDG_RUNTIME_DIR", runtime}};
  const testkit::RunResult r = testkit::run(o);
  if (r.status != 0) {
    std::fprintf(stderr, "mavode failed on %s\n%s", file.c_str(), r.err.c_str());
    std::exit(1);
  }
  return r.elapsed.count();
}

// The engine's reads alone: from the data start, 16 blocks per mmioRead.
double run_reads(const std::string& file, unsigned align) {
  std::vector<char> buf(16 * align);
  const auto t0 = clock_type::now();
  std::string name = file;
  win16::HMMIO h = win16::mmioOpen(name.data(), nullptr, win16::MMIO_READ);
  win16::mmioSeek(h, 4 + 58 + 8 + 8, SEEK_SET);
  std::uint64_t total = 0;
  for (win16::LONG got; (got = win16::mmioRead(h, buf.data(), static_cast<win16::LONG>(buf.size()))) > 0;)
    total += got;
  win16::mmioClose(h, 0);
  const double s = seconds_since(t0);
  if (total == 0) std::exit(1);
  return s;
}

// A plain copy to a new file, as cp makes it.
double run_copy(const std::string& file, const std::string& to) {
  std::vector<char> buf(1 << 16);
  const auto t0 = clock_type::now();
  const int in = ::open(file.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (ssize_t got; (got = ::read(in, buf.data(), buf.size())) > 0;) {
    if (::write(out, buf.data(), static_cast<std::size_t>(got)) != got) std::exit(1);
  }
  ::close(in);
  if (::close(out) != 0) std::exit(1);
  return seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--baseline" && i + 1 < argc) {
      baseline = std::filesystem::absolute(argv[++i]).string();
    } else {
      positional.push_back(argv[i]);
    }
  }
  const std::filesystem::path base =
      !positional.empty() ? std::filesystem::path(positional[0]) : std::filesystem::temp_directory_path();
  const int runs = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 7;
  const testkit::ScratchDir scratch("mavode-bench", base.string());
  const std::filesystem::path dir = scratch.path();
  const std::string runtime = (dir / "runtime").string();
  ::mkdir(runtime.c_str(), 0700);

  const Case cases[] = {
      {"ADPCM 16 kHz mono, 256-byte blocks", 16000, 1, 256, 1200},
      {"ADPCM 44.1 kHz stereo, 2048-byte blocks", 44100, 2, 2048, 600},
  };
  std::printf("%-42s %9s %9s %12s %12s\n", "MB/s of ADPCM input (median of runs)", "file MB", "mavode",
              "mmioRead", "plain copy");
  for (const Case& c : cases) {
    const std::string file = (dir / "in.wav").string();
    write_adpcm(file, c);
    const double mb = double(std::filesystem::file_size(file)) / 1e6;
    std::vector<double> program, reads, copy, earlier;
    run_program(file, (dir / "out.wav").string(), runtime);  // the file in the page cache
    for (int r = 0; r < runs; ++r) {
      std::filesystem::remove(dir / "out.wav");  // a new sink, as the copy makes a new file
      program.push_back(run_program(file, (dir / "out.wav").string(), runtime));
      if (!baseline.empty()) {
        std::filesystem::remove(dir / "out.wav");
        earlier.push_back(run_program(file, (dir / "out.wav").string(), runtime, baseline));
      }
      reads.push_back(run_reads(file, c.align));
      copy.push_back(run_copy(file, (dir / "copy.wav").string()));
      std::filesystem::remove(dir / "copy.wav");
    }
    std::printf("%-42s %9.1f %9.0f %12.0f %12.0f\n", c.name, mb, mb / median(program), mb / median(reads),
                mb / median(copy));
    if (!baseline.empty()) {
      auto range = [&](const std::vector<double>& v) {
        return std::to_string(static_cast<int>(mb / *std::max_element(v.begin(), v.end()))) + "-" +
               std::to_string(static_cast<int>(mb / *std::min_element(v.begin(), v.end())));
      };
      std::printf("%-42s %9s %9.0f   (this build's runs %s, the earlier build's %s MB/s)\n",
                  "  earlier build", "", mb / median(earlier), range(program).c_str(),
                  range(earlier).c_str());
    }
  }
  return 0;
}
