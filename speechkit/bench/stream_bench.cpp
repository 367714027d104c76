// speechkit analyse as a user runs it on long recordings and on a corpus: its memory and its
// speed, each beside floors measured in the same run.
//
//   speechkit_stream_bench [--hours H] [--long-files N] [--corpus N] [--reps N] [--cores C]
//
// Makes, with espeak-ng and sox in a scratch folder of its own (removed at the end): a 1-minute
// and an H-hour (default 2) 44.1 kHz stereo FLAC of speech, N (default 15) 1-hour ones, and a
// corpus of N (default 30) 44.1 kHz stereo WAVs of 20 to 60 s. Every run is a process of its own
// (so each peak resident size is its own), held to its cores by its affinity mask:
//   memory      speechkit analyse of the 1-minute and the long file (all cores), and -j N over the
//               1-hour files; beside them decoding alone with libsndfile and a plain read of the
//               same file
//   long file   speechkit analyse of the long file on C cores (default: all), beside the model's
//               own time on those cores (earmodel::Stream over the file's 16000/s samples, held
//               in memory) and the floors
//   corpus      speechkit analyse -j 1 on one core: audio-hours per CPU-hour (user + system),
//               beside decoding alone and the model alone on the same files
// Times are the best of N runs (default 2); the machine is shared, so the load is printed.
#include <sched.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "soundio/soundio.h"
#include "speechkit/tests/corpus.h"

using namespace speechkit_test;

namespace {

// Making the fixtures and a long run on one core take far beyond a test's limit.
constexpr std::chrono::hours kLimit{24};

double load_average() {
  double l = 0;
  std::sscanf(read_file("/proc/loadavg").c_str(), "%lf", &l);
  return l;
}

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Measured {
  double wall = 0, cpu = 0;
  double peak_mb = 0;
  std::string out;  // what it printed on standard output
};

// argv in a child process held to `cpus`, its standard error thrown away: its wall time,
// processor time (user + system) and peak resident size. Exits the bench when the run fails.
Measured measure(const std::vector<std::string>& argv, const std::vector<int>& cpus) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(1);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  Measured m;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) m.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) std::exit(1);
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  m.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // speechkit ends with 1 when an input fails: none may here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed (status %d): %s\n", status, argv[0].c_str());
    for (const std::string& a : argv) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  return m;
}

// The best wall time of `reps` runs (and that run's other figures); each run gets an output
// folder of its own, removed after it.
template <class Argv>
Measured best_of(int reps, const Argv& argv_for, const std::vector<int>& cpus, const std::string& parent) {
  Measured best;
  best.wall = 1e300;
  for (int i = 0; i < reps; ++i) {
    ScratchDir out("run", parent);
    Measured m = measure(argv_for(out.path()), cpus);
    if (m.wall < best.wall) best = m;
  }
  return best;
}

// ---- The child processes' own work -----------------------------------------------------

// Decoding alone with libsndfile: blocks of 65536 frames into one buffer, nothing kept.
int decode_only(int n, char** paths) {
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    SF_INFO info{};
    SNDFILE* f = sf_open(paths[i], SFM_READ, &info);
    if (!f) return 1;
    std::vector<float> block(65536 * static_cast<std::size_t>(info.channels));
    for (sf_count_t got; (got = sf_readf_float(f, block.data(), 65536)) > 0;) sum += block[0];
    sf_close(f);
  }
  std::printf("%g\n", sum);
  return 0;
}

// A plain read of the files, a megabyte at a time.
int read_only(int n, char** paths) {
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) {
    std::FILE* f = std::fopen(paths[i], "rb");
    if (!f) return 1;
    for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), f)) > 0;) total += got;
    std::fclose(f);
  }
  std::printf("%zu\n", total);
  return 0;
}

// The model alone over raw 16-bit samples at 16000/s, read into memory first, with `workers`
// threads, as speechkit runs it (frames handed on and dropped): prints the model's seconds.
int model_only(int workers, int n, char** paths) {
  double spent = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<std::int16_t> samples = testkit::samples_of(read_file(paths[i]));
    earmodel::Options options;
    options.workers = workers;
    options.keep_frames = false;
    options.image = false;
    double sink = 0;
    options.on_frame = [&](std::size_t, const double* env, const double*) { sink += env[0]; };
    const auto t = std::chrono::steady_clock::now();
    earmodel::Frames f = earmodel::analyse(samples, earmodel::shipped_coefficients(), options);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (f.frames == 0 || !std::isfinite(sink)) return 1;
  }
  std::printf("%.6f\n", spent);
  return 0;
}

// ---- Fixtures ------------------------------------------------------------------------------

void must(const std::string& command) {
  RunResult r = shell(command, "", kLimit);
  if (r.status != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", command.c_str(), r.out.c_str());
    std::exit(1);
  }
}

double duration_of(const std::string& path) {
  RunResult r = shell("soxi -D " + quote(path));
  return std::atof(r.out.c_str());
}

// `seconds` of speech from `voice`, repeated, as a 44.1 kHz stereo file (its type from its suffix).
void speech_of_length(const std::string& voice, double seconds, const std::string& out) {
  const double d = duration_of(voice);
  const long repeats = static_cast<long>(std::ceil(seconds / d));
  char trim[64];
  std::snprintf(trim, sizeof trim, "trim 0 %.3f", seconds);
  must("sox " + quote(voice) + " -r 44100 -c 2 -b 16 " + quote(out) + " repeat " + std::to_string(repeats) + " " +
       trim);
}

std::string mb(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MB", v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc >= 3 && std::strcmp(argv[1], "--decode") == 0) return decode_only(argc - 2, argv + 2);
  if (argc >= 3 && std::strcmp(argv[1], "--read") == 0) return read_only(argc - 2, argv + 2);
  if (argc >= 4 && std::strcmp(argv[1], "--model") == 0) return model_only(std::atoi(argv[2]), argc - 3, argv + 3);

  double hours = 2;
  int long_files = 15, corpus_files = 30, reps = 2, cores = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "--hours")
      hours = std::atof(value());
    else if (a == "--long-files")
      long_files = std::atoi(value());
    else if (a == "--corpus")
      corpus_files = std::atoi(value());
    else if (a == "--reps")
      reps = std::atoi(value());
    else if (a == "--cores")
      cores = std::atoi(value());
    else {
      std::fprintf(stderr,
                   "usage: speechkit_stream_bench [--hours H] [--long-files N] [--corpus N] [--reps N] "
                   "[--cores C]\n");
      return 2;
    }
  }
  const std::vector<int> all = usable_cpus();
  if (cores <= 0 || cores > static_cast<int>(all.size())) cores = static_cast<int>(all.size());
  if (!(hours > 0) || long_files < 0 || corpus_files < 1 || reps < 1) return 2;
  const std::vector<int> long_cpus(all.begin(), all.begin() + cores);
  const std::vector<int> one_cpu{all[0]};
  const std::string speechkit = testkit::bin_path("speechkit");

  std::printf("speechkit_stream_bench: %zu cores usable, load %.1f at the start\n", all.size(), load_average());
  std::fflush(stdout);

  // ---- the fixtures
  ScratchDir dir("speechkit_stream_bench");
  const auto made_at = std::chrono::steady_clock::now();
  std::vector<std::string> voices = speech_files(fs::path(dir.path()) / "voices", 10, 30.0);
  const std::string minute = dir / "minute.flac", longest = dir / "long.flac", hour = dir / "hour.flac";
  speech_of_length(voices[0], 60, minute);
  speech_of_length(voices[1], hours * 3600, longest);
  std::vector<std::string> hour_files;
  if (long_files > 0) {
    speech_of_length(voices[2], 3600, hour);
    fs::create_directories(dir / "hours");
    for (int i = 0; i < long_files; ++i) {
      hour_files.push_back(dir / ("hours/hour" + std::to_string(100 + i).substr(1) + ".flac"));
      fs::copy_file(hour, hour_files.back());
    }
  }
  std::vector<std::string> corpus;
  double corpus_seconds = 0;
  fs::create_directories(dir / "corpus");
  for (int i = 0; i < corpus_files; ++i) {
    const double s = 20.0 + 40.0 * i / std::max(1, corpus_files - 1);
    corpus.push_back(dir / ("corpus/take" + std::to_string(1000 + i).substr(1) + ".wav"));
    speech_of_length(voices[static_cast<std::size_t>(i) % voices.size()], s, corpus.back());
    corpus_seconds += duration_of(corpus.back());
  }
  // The model's own input, for the model alone: the samples speechkit makes of each file.
  auto raw16k = [&](const std::string& path) {
    soundio::Prepared p = soundio::prepare(path, 16000);
    const std::string raw = path + ".16k.raw";
    write_file(raw, testkit::sample_bytes(p.pcm.samples));
    return raw;
  };
  const std::string longest_raw = raw16k(longest);
  std::vector<std::string> corpus_raw;
  for (const std::string& f : corpus) corpus_raw.push_back(raw16k(f));
  const double long_seconds = duration_of(longest);
  std::printf("fixtures made in %.0f s: %.2f h and 1 min of 44.1 kHz stereo FLAC, %d x 1 h, %d WAVs of 20-60 s "
              "(%.1f min)\n\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count(), long_seconds / 3600,
              long_files, corpus_files, corpus_seconds / 60);
  std::fflush(stdout);

  auto analyse = [&](std::vector<std::string> inputs, std::vector<std::string> options) {
    return [=](const std::string& out) {
      std::vector<std::string> a{speechkit, "analyse"};
      a.insert(a.end(), options.begin(), options.end());
      a.insert(a.end(), inputs.begin(), inputs.end());
      a.push_back("-o");
      a.push_back(out);
      return a;
    };
  };
  auto floor_of = [&](const char* way, std::vector<std::string> inputs) {
    return [=](const std::string&) {
      std::vector<std::string> a{self, way};
      a.insert(a.end(), inputs.begin(), inputs.end());
      return a;
    };
  };
  const std::string parent = dir.path();

  // ---- memory, one file
  std::printf("memory: speechkit analyse FILE -o OUT on %zu cores (peak resident size, best wall of %d)\n",
              all.size(), reps);
  std::printf("  %-34s %22s %26s %22s\n", "file", "speechkit", "decoding alone (floor)", "plain read");
  double peak_minute = 0, peak_long = 0;
  for (const auto& [name, path] : {std::pair{std::string("1 minute"), minute},
                                   std::pair{std::to_string(long_seconds / 3600).substr(0, 4) + " hours", longest}}) {
    Measured s = best_of(reps, analyse({path}, {}), all, parent);
    Measured d = best_of(reps, floor_of("--decode", {path}), all, parent);
    Measured r = best_of(reps, floor_of("--read", {path}), all, parent);
    std::printf("  %-34s %10s %9.2f s %14s %9.2f s %10s %9.2f s\n", name.c_str(), mb(s.peak_mb).c_str(), s.wall,
                mb(d.peak_mb).c_str(), d.wall, mb(r.peak_mb).c_str(), r.wall);
    std::fflush(stdout);
    (path == minute ? peak_minute : peak_long) = s.peak_mb;
  }
  std::printf("  the long file over the 1-minute one: %.2f times the memory (target: 150 MB at most, within 10 %%)\n",
              peak_long / peak_minute);
  if (long_files > 0) {
    Measured s = best_of(1, analyse(hour_files, {"-j", std::to_string(long_files)}), all, parent);
    Measured d = best_of(1, floor_of("--decode", hour_files), all, parent);
    std::printf("  -j %d over %d files of 1 hour: %s in all, %.1f s (target: 2 GB at most); decoding them alone "
                "%s, %.1f s\n",
                long_files, long_files, mb(s.peak_mb).c_str(), s.wall, mb(d.peak_mb).c_str(), d.wall);
  }
  std::printf("\n");
  std::fflush(stdout);

  // ---- one long file on many cores, beside the model's own time there
  {
    Measured s = best_of(reps, analyse({longest}, {}), long_cpus, parent);
    Measured m = best_of(reps, floor_of("--model", {std::to_string(cores), longest_raw}), long_cpus, parent);
    Measured d = best_of(reps, floor_of("--decode", {longest}), long_cpus, parent);
    Measured r = best_of(reps, floor_of("--read", {longest}), long_cpus, parent);
    const double model_s = std::atof(m.out.c_str());
    std::printf("one file of %.2f h on %d cores (best of %d):\n", long_seconds / 3600, cores, reps);
    std::printf("  %-56s %8.2f s  (%.0f x real time, %.1f s of processor time)\n", "speechkit analyse", s.wall,
                long_seconds / s.wall, s.cpu);
    std::printf("  %-56s %8.2f s\n", "the model alone on those cores (its samples in memory)", model_s);
    std::printf("  %-56s %8.2f s\n", "decoding alone with libsndfile", d.wall);
    std::printf("  %-56s %8.2f s\n", "a plain read of the file", r.wall);
    std::printf("  speechkit / the model alone: %.2f   (target: 1.25 at most)\n\n", s.wall / model_s);
    std::fflush(stdout);
  }

  // ---- a corpus at -j 1 on one core
  {
    Measured s = best_of(reps, analyse(corpus, {"-j", "1"}), one_cpu, parent);
    Measured m = best_of(reps, floor_of("--model", [&] {
                           std::vector<std::string> a{"1"};
                           a.insert(a.end(), corpus_raw.begin(), corpus_raw.end());
                           return a;
                         }()),
                         one_cpu, parent);
    Measured d = best_of(reps, floor_of("--decode", corpus), one_cpu, parent);
    const double hours_of_audio = corpus_seconds / 3600;
    auto per_cpu_hour = [&](double cpu_s) { return hours_of_audio / (cpu_s / 3600); };
    std::printf("a corpus of %d files of 20 to 60 s (%.1f min of 44.1 kHz stereo WAV), -j 1 on one core (best of %d):\n",
                corpus_files, corpus_seconds / 60, reps);
    std::printf("  %-40s %8.2f s of processor time  %7.1f audio-hours per CPU-hour  (target: 125 at least)\n",
                "speechkit analyse", s.cpu, per_cpu_hour(s.cpu));
    std::printf("  %-40s %8.2f s of processor time  %7.1f\n", "the model alone (its samples in memory)",
                m.cpu, per_cpu_hour(m.cpu));
    std::printf("  %-40s %8.2f s of processor time  %7.1f\n", "decoding alone with libsndfile", d.cpu,
                per_cpu_hour(d.cpu));
  }
  std::printf("\nload %.1f at the end\n", load_average());
  return 0;
}
