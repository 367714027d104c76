// amview_bench: what the picture costs.
//
//   amview_bench [AMVIEW [SPEECHKIT]]   (default: the amview and speechkit of this build)
//
// 1. amview run as a user runs it (its files, its start-up, the PNG) on envsyn.am files of a
//    6.75 s utterance, an hour and two hours of 10 ms frames (--frame-ms 10), with the shipped
//    coeff.dat beside them, and on the hour with its frame files beside it (the levels above
//    rest, every frame read). Printed per file: the best wall-clock time of three runs and the
//    peak resident memory, beside two floors: reading every byte of the file once and the
//    picture's own pixels (a byte a pixel).
// 2. The picture in a corpus run: speechkit analyse -j 1 over files of 20, 40 and 60 s of a
//    speech-like signal, each file's picture and whole analysis as its NAME.json times them,
//    beside the floor of the same run: filling the picture's pixels once. The picture's share of
//    the run is the figure to hold at 5 % or less. Without a speechkit, only the in-process
//    figures: the picture drawn from the model's frames in memory, beside the model's own time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "tools/amview/picture.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Rows that vary from frame to frame and bin to bin, as a real run's do.
void write_envsyn(const fs::path& p, int64_t rows) {
  std::ofstream f(p, std::ios::binary);
  std::vector<int16_t> row(128);
  for (int64_t r = 0; r < rows; ++r) {
    for (int b = 0; b < 128; ++b)
      row[static_cast<size_t>(b)] = static_cast<int16_t>(-((r * 7 + b * 13) % 81));
    f.write(reinterpret_cast<const char*>(row.data()), 256);
  }
}

// Frames that vary likewise, around the model's resting envelope.
void write_frames(const fs::path& dir, int64_t frames) {
  std::ofstream env(dir / "out_env.am", std::ios::binary), syn(dir / "out_syn.am", std::ios::binary);
  std::vector<double> e(40), s(40);
  for (int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < 40; ++c) {
      e[static_cast<size_t>(c)] = 16.57 + static_cast<double>((f * 7 + c * 13) % 250);
      s[static_cast<size_t>(c)] = -6.0 + static_cast<double>((f * 3 + c * 5) % 120) / 10;
    }
    env.write(reinterpret_cast<const char*>(e.data()), 320);
    syn.write(reinterpret_cast<const char*>(s.data()), 320);
  }
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

Run run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  rusage u{};
  wait4(pid, &st, 0, &u);
  Run r;
  r.seconds = since(t0);
  r.peak_kb = u.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Reading the whole file once, into memory: the floor of a drawing that holds every row.
double read_all_seconds(const fs::path& p) {
  const auto t0 = Clock::now();
  std::vector<char> buf(fs::file_size(p));
  std::ifstream(p, std::ios::binary).read(buf.data(), static_cast<std::streamsize>(buf.size()));
  return since(t0);
}

// The picture's size for a run of this many frames: the layout amview draws.
amview::Layout picture_layout(int64_t frames, bool pitch) {
  amview::ViewSetup s;
  s.frames = frames;
  s.samples = static_cast<int64_t>(earmodel::frame_start(static_cast<size_t>(frames), 160));
  if (pitch) s.pitch = amview::PitchContour{};
  return amview::layout(s);
}

// The floor of any picture of that size: its pixels filled once, a byte each (best of five).
double fill_seconds(const amview::Layout& lay) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> px(static_cast<size_t>(lay.width) * lay.height);
    const auto t0 = Clock::now();
    for (int y = 0; y < lay.height; ++y) std::memset(px.data() + static_cast<size_t>(y) * lay.width, y & 0x7f, lay.width);
    best = std::min(best, since(t0));
    if (px[px.size() / 2] == 0xff) std::puts("");  // keeps the fill
  }
  return best;
}

// A speech-like signal at 16000/s: voiced stretches with a moving F0 (a low voice, then a high
// one) and formant-shaped harmonics, noise bursts and pauses, the same for the same length.
std::vector<int16_t> speechlike(double seconds) {
  const size_t n = static_cast<size_t>(seconds * 16000);
  std::vector<int16_t> v(n);
  uint32_t seed = 12345;
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000;
    const double syl = std::fmod(t, 0.25) / 0.25;  // syllables of 250 ms
    const bool high = std::fmod(t, 10.0) >= 5.0;
    const double f0 = (high ? 210 : 110) * (1 + 0.1 * std::sin(2 * M_PI * 0.7 * t));
    phase += 2 * M_PI * f0 / 16000;
    double x = 0;
    if (syl < 0.6 && std::fmod(t, 3.0) < 2.6) {
      for (int h = 1; h * f0 < 5000; ++h) {
        const double hz = h * f0;
        const double formants = std::exp(-std::pow((hz - 600) / 200, 2)) + 0.6 * std::exp(-std::pow((hz - 1500) / 300, 2)) +
                                0.3 * std::exp(-std::pow((hz - 2600) / 400, 2));
        x += formants * std::sin(h * phase) / h;
      }
      x *= std::sin(M_PI * syl / 0.6);
    } else if (syl >= 0.7 && syl < 0.85) {
      seed = seed * 1103515245u + 12345u;
      x = 0.15 * (static_cast<double>(seed >> 16) / 32768.0 - 1.0);
    }
    v[i] = static_cast<int16_t>(std::lround(std::clamp(x * 9000.0, -32767.0, 32767.0)));
  }
  return v;
}

void write_wav(const fs::path& p, const std::vector<int16_t>& s) {
  auto le = [](std::string& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string b = "RIFF";
  le(b, static_cast<uint32_t>(36 + s.size() * 2), 4);
  b += "WAVEfmt ";
  le(b, 16, 4);
  le(b, 1, 2);
  le(b, 1, 2);
  le(b, 16000, 4);
  le(b, 32000, 4);
  le(b, 2, 2);
  le(b, 16, 2);
  b += "data";
  le(b, static_cast<uint32_t>(s.size() * 2), 4);
  b.append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  std::ofstream(p, std::ios::binary) << b;
}

// A number from NAME.json's timings: "name": value.
double timing(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":", json.find("\"timings_s\""));
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + name.size() + 3);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int files_part(const std::string& amview, const fs::path& dir) {
  std::printf("amview on its files\n");
  std::printf("%-16s %9s %9s %10s %10s %12s %14s\n", "input", "rows", "file MB", "amview s", "peak MB",
              "read-all s", "pixels MB");
  struct Size {
    const char* name;
    int64_t rows;
    bool frames;
  } sizes[] = {{"6.75 s", 676, false}, {"1 hour", 360000, false}, {"2 hours", 720000, false},
               {"6.75 s, frames", 676, true}, {"1 hour, frames", 360000, true}};
  int rc = 0;
  for (const Size& s : sizes) {
    const fs::path run_dir = dir / (std::to_string(s.rows) + (s.frames ? "f" : ""));
    fs::create_directories(run_dir);
    write_envsyn(run_dir / "envsyn.am", s.rows);
    if (s.frames) write_frames(run_dir, s.rows);
    fs::copy_file(fs::path(KIT_BIN_DIR) / "coeff.dat", run_dir / "coeff.dat", fs::copy_options::skip_existing);
    Run best;
    for (int i = 0; i < 3; ++i) {
      Run r = run({amview, "--frame-ms", "10", "-o", (run_dir / "p.png").string(), (run_dir / "envsyn.am").string()});
      if (r.status != 0) rc = 1;
      if (i == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
      best.peak_kb = std::max(best.peak_kb, r.peak_kb);
    }
    double read_s = read_all_seconds(run_dir / "envsyn.am");
    double file_mb = s.rows * 256 / 1e6;
    if (s.frames) {
      read_s += read_all_seconds(run_dir / "out_env.am") + read_all_seconds(run_dir / "out_syn.am");
      file_mb += 2 * s.rows * 320 / 1e6;
    }
    const amview::Layout lay = picture_layout(s.rows, false);
    std::printf("%-16s %9lld %9.1f %10.3f %10.1f %12.3f %14.1f\n", s.name, static_cast<long long>(s.rows), file_mb,
                best.seconds, best.peak_kb / 1024.0, read_s, static_cast<double>(lay.width) * lay.height / 1e6);
    fs::remove_all(run_dir);
  }
  if (rc) std::fprintf(stderr, "amview_bench: a run of %s failed\n", amview.c_str());
  return rc;
}

int corpus_part(const std::string& speechkit, const fs::path& dir) {
  const double lengths[] = {20, 40, 60};
  const int per_length = 3;
  const fs::path in = dir / "corpus", out = dir / "out";
  fs::create_directories(in);
  for (double s : lengths) {
    const std::vector<int16_t> samples = speechlike(s);
    for (int k = 0; k < per_length; ++k) write_wav(in / (std::to_string(static_cast<int>(s)) + "s_" + std::to_string(k) + ".wav"), samples);
  }

  // In-process: the picture from the frames in memory, beside the model that made them.
  std::printf("\nthe picture from memory (one core), beside the model and the floor\n");
  std::printf("%-8s %10s %12s %12s %14s %10s\n", "file", "model s", "picture ms", "floor ms", "pixels MB", "picture %");
  for (double s : lengths) {
    const std::vector<int16_t> samples = speechlike(s);
    earmodel::Options o;
    o.workers = 1;
    const auto t0 = Clock::now();
    const earmodel::Frames fr = earmodel::analyse(samples, earmodel::shipped_coefficients(), o);
    const double model_s = since(t0);
    amview::Picture pic;
    pic.env = fr.env;
    pic.syn = fr.syn;
    pic.clock = {static_cast<int64_t>(samples.size()), 10.0};
    pic.channel_hz = earmodel::channel_frequencies(earmodel::shipped_coefficients());
    for (size_t k = 0; k * 80 < samples.size() / 2; ++k) pic.pitch.push_back({k * 0.01, std::fmod(k * 0.01, 10.0) < 5 ? 110.0 : 210.0});
    double best = 1e9;
    std::string err;
    for (int i = 0; i < 5; ++i) {
      const auto t1 = Clock::now();
      if (!amview::write_picture(pic, (dir / "mem.png").string(), &err)) {
        std::fprintf(stderr, "amview_bench: %s\n", err.c_str());
        return 1;
      }
      best = std::min(best, since(t1));
    }
    const amview::Layout lay = picture_layout(static_cast<int64_t>(fr.frames), true);
    std::printf("%-8s %10.3f %12.1f %12.2f %14.1f %10.1f\n", (std::to_string(static_cast<int>(s)) + " s").c_str(),
                model_s, best * 1e3, fill_seconds(lay) * 1e3, static_cast<double>(lay.width) * lay.height / 1e6,
                100 * best / (model_s + best));
  }

  if (::access(speechkit.c_str(), X_OK) != 0) {
    std::printf("\n(no %s: the corpus run is left out)\n", speechkit.c_str());
    return 0;
  }
  // The corpus run as a user makes it, one file at a time; each NAME.json times its parts.
  const auto t0 = Clock::now();
  Run r = run({speechkit, "analyse", in.string(), "-o", out.string(), "-j", "1"});
  const double wall = since(t0);
  if (r.status != 0) {
    std::fprintf(stderr, "amview_bench: %s analyse failed\n", speechkit.c_str());
    return 1;
  }
  std::printf("\nspeechkit analyse -j 1 over %d files of 20, 40 and 60 s (%.1f s of wall time)\n",
              per_length * 3, wall);
  std::printf("%-8s %12s %12s %12s %10s\n", "file", "analysis s", "picture ms", "floor ms", "picture %");
  double total = 0, picture = 0;
  for (double s : lengths) {
    double t = 0, p = 0;
    for (int k = 0; k < per_length; ++k) {
      const std::string j = slurp(out / (std::to_string(static_cast<int>(s)) + "s_" + std::to_string(k) + ".json"));
      t += timing(j, "total");
      p += timing(j, "picture");
    }
    total += t;
    picture += p;
    const amview::Layout lay = picture_layout(static_cast<int64_t>(earmodel::frame_count(static_cast<size_t>(s * 16000), 160)), true);
    std::printf("%-8s %12.3f %12.1f %12.2f %10.1f\n", (std::to_string(static_cast<int>(s)) + " s").c_str(),
                t / per_length, 1e3 * p / per_length, fill_seconds(lay) * 1e3, 100 * p / t);
  }
  std::printf("the picture's share of the corpus run: %.1f %% (at most 5 %%)\n", 100 * picture / total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string amview = argc > 1 ? argv[1] : std::string(KIT_BIN_DIR) + "/amview";
  const std::string speechkit = argc > 2 ? argv[2] : std::string(KIT_BIN_DIR) + "/speechkit";
  std::string tmpl = (fs::temp_directory_path() / "amview_bench_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("amview_bench: mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int rc = files_part(amview, dir);
  rc |= corpus_part(speechkit, dir);
  fs::remove_all(dir);
  return rc;
}
