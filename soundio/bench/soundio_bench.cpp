// soundio_bench: a long recording from the file to the model's 16-bit samples at 16000/s, its
// time and its memory, beside the floor of decoding alone with libsndfile in the same run.
//
//   soundio_bench [minutes] [--reps N] [--float]
//
// Makes a 44.1 kHz stereo FLAC of `minutes` (default 120; pink noise on one channel, a tone on
// the other), or with --float a WAV of 32-bit float samples (whose blocks the decoder also looks
// over for samples that are not numbers), with sox in a scratch folder of its own, removed at
// the end, then runs each way in a
// process of its own, so that each peak resident size is its own:
//   decode   the floor: libsndfile's blocks of 65536 frames into one buffer, nothing kept
//   stream   soundio::Stream: decoded, mixed, resampled and converted a block at a time, nothing kept
//   prepare  soundio::prepare: the stream, its 16-bit samples kept (what the output itself needs)
//   whole    read_float, mono, resample, to_int16: the whole file in memory at every step
// Prints the best wall time of N runs (default 1), processor time, peak resident size, the time
// per audio-minute, and whether every way gave the same samples.
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "soundio/soundio.h"

namespace fs = std::filesystem;

namespace {

// FNV-1a over the samples, to tell the ways' outputs apart without keeping them.
struct digest {
  std::uint64_t h = 1469598103934665603ull;
  std::size_t n = 0;
  void add(std::span<const std::int16_t> s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size_bytes(); ++i) h = (h ^ p[i]) * 1099511628211ull;
    n += s.size();
  }
};

// One way, in this process; prints "<samples> <digest>".
int run_way(const std::string& way, const std::string& path) {
  digest d;
  if (way == "decode") {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return 1;
    std::vector<float> block(65536 * static_cast<std::size_t>(info.channels));
    double sum = 0;
    for (sf_count_t got; (got = sf_readf_float(f, block.data(), 65536)) > 0;) sum += block[0];
    sf_close(f);
    std::printf("0 %g\n", sum);
    return 0;
  }
  if (way == "stream") {
    soundio::Stream s(path, 16000);
    for (std::span<const std::int16_t> b; !(b = s.next()).empty();) d.add(b);
  } else if (way == "prepare") {
    d.add(soundio::prepare(path, 16000).pcm.samples);
  } else if (way == "whole") {
    const soundio::Sound<float> sound = soundio::read_float(path);
    const std::vector<float> one = soundio::mono(sound);
    const std::vector<float> at_rate = soundio::resample(std::span<const float>(one), sound.rate, 16000);
    d.add(soundio::to_int16(std::span<const float>(at_rate)).samples);
  } else {
    return 2;
  }
  std::printf("%zu %016llx\n", d.n, static_cast<unsigned long long>(d.h));
  return 0;
}

struct measured {
  double wall = 0, cpu = 0;
  long peak_kb = 0;
  std::string out;
  bool ok = false;
};

// The way in a child process: its wall time, processor time, peak resident size and output.
measured measure(const std::string& self, const std::string& way, const std::string& path) {
  measured m;
  int pipefd[2];
  if (pipe(pipefd) != 0) return m;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    execl(self.c_str(), self.c_str(), "--run", way.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) m.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  m.peak_kb = ru.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  while (!m.out.empty() && m.out.back() == '\n') m.out.pop_back();
  return m;
}

// The bench's own scratch folder, removed with what it holds however the bench ends normally.
struct scratch {
  fs::path dir;
  scratch() {
    std::string t = (fs::temp_directory_path() / "soundio_bench.XXXXXX").string();
    if (!mkdtemp(t.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = t;
  }
  ~scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) {
    try {
      return run_way(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[2], e.what());
      return 1;
    }
  }
  double minutes = 120;
  int reps = 1;
  bool floats = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--float") == 0)
      floats = true;
    else if (argv[i][0] != '-')
      minutes = std::atof(argv[i]);
    else {
      std::fprintf(stderr, "usage: soundio_bench [minutes] [--reps N] [--float]\n");
      return 2;
    }
  }
  if (!(minutes > 0) || reps < 1) return 2;
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  scratch tmp;
  const std::string path = (tmp.dir / (floats ? "long.wav" : "long.flac")).string();
  const std::string make = std::string("sox -n -r 44100 -c 2 ") +
                           (floats ? "-e floating-point -b 32" : "-b 16") + " '" + path + "' synth " +
                           std::to_string(minutes * 60) + " pinknoise sine 440 vol 0.4";
  std::printf("making %.0f minutes of 44.1 kHz stereo %s with sox ...\n", minutes,
              floats ? "float WAV" : "FLAC");
  std::fflush(stdout);
  const auto made = std::chrono::steady_clock::now();
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "soundio_bench: sox failed: %s\n", make.c_str());
    return 1;
  }
  std::printf("  %.0f MB in %.1f s\n\n", static_cast<double>(fs::file_size(path)) / 1e6,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

  std::printf("%-8s %9s %9s %11s %14s %12s  %s\n", "way", "wall s", "cpu s", "peak MB", "ms/audio-min",
              "× floor", "samples digest");
  double floor = 0;
  std::string first_out;
  bool same = true;
  for (const char* way : {"decode", "stream", "prepare", "whole"}) {
    measured best;
    for (int r = 0; r < reps; ++r) {
      measured m = measure(self, way, path);
      if (!m.ok) {
        std::fprintf(stderr, "soundio_bench: %s failed\n", way);
        return 1;
      }
      if (r == 0 || m.wall < best.wall) best = m;
    }
    if (std::strcmp(way, "decode") == 0)
      floor = best.wall;
    else if (first_out.empty())
      first_out = best.out;
    else
      same = same && best.out == first_out;
    std::printf("%-8s %9.2f %9.2f %11.1f %14.1f %12.2f  %s\n", way, best.wall, best.cpu,
                best.peak_kb / 1024.0, best.wall * 1000 / minutes, best.wall / floor,
                std::strcmp(way, "decode") ? best.out.c_str() : "");
  }
  std::printf("\nthe same samples every way: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
