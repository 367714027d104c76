// speechkit analyse as a user runs it on long recordings and on a corpus: its memory and its
// speed, each beside floors measured in the same run.
//
//   speechkit_stream_bench [--hours H] [--long-files N] [--corpus N] [--reps N] [--cores C]
//                          [--only memory|long|corpus]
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
// --only runs one of the three (and makes only its fixtures). Times are the best of N runs
// (default 2); the machine is shared, so the load is printed.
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
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::string out;             // what it printed on standard output
  std::vector<double> stages;  // what was read from its outputs before they went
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

using ArgvFor = std::function<std::vector<std::string>(const std::string& out)>;
using Inspect = std::function<std::vector<double>(const std::string& out)>;

// Runs by turns, `reps` rounds (so that the machine's load falls alike on each), keeping each
// one's best: the shortest wall time, or for a run that prints its own seconds (the model
// alone, which first reads its input) the fewest of those. Each run gets an output folder of its
// own, removed after it.
std::vector<Measured> by_turns(int reps, const std::vector<ArgvFor>& runs, const std::vector<int>& cpus,
                               const std::string& parent, const std::vector<bool>& prints_seconds = {},
                               const Inspect& inspect_first = {}) {
  std::vector<Measured> best(runs.size());
  auto key = [&](std::size_t i, const Measured& m) {
    return i < prints_seconds.size() && prints_seconds[i] ? std::atof(m.out.c_str()) : m.wall;
  };
  for (int r = 0; r < reps; ++r)
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ScratchDir out("run", parent);
      Measured m = measure(runs[i](out.path()), cpus);
      if (i == 0 && inspect_first) m.stages = inspect_first(out.path());
      if (r == 0 || key(i, m) < key(i, best[i])) best[i] = m;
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
  std::string only;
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
    else if (a == "--only" && i + 1 < argc && (std::string(argv[i + 1]) == "memory" ||
                                               std::string(argv[i + 1]) == "long" ||
                                               std::string(argv[i + 1]) == "corpus"))
      only = value();
    else {
      std::fprintf(stderr,
                   "usage: speechkit_stream_bench [--hours H] [--long-files N] [--corpus N] [--reps N] "
                   "[--cores C] [--only memory|long|corpus]\n");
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
  const bool memory_part = only.empty() || only == "memory", long_part = only.empty() || only == "long",
             corpus_part = only.empty() || only == "corpus";
  if (memory_part) speech_of_length(voices[0], 60, minute);
  if (memory_part || long_part) speech_of_length(voices[1], hours * 3600, longest);
  std::vector<std::string> hour_files;
  if (memory_part && long_files > 0) {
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
  for (int i = 0; corpus_part && i < corpus_files; ++i) {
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
  const std::string longest_raw = long_part ? raw16k(longest) : "";
  std::vector<std::string> corpus_raw;
  for (const std::string& f : corpus) corpus_raw.push_back(raw16k(f));
  const double long_seconds = memory_part || long_part ? duration_of(longest) : 0;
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
  if (memory_part) {
    std::printf("memory: speechkit analyse FILE -o OUT on %zu cores (peak resident size, best wall of %d)\n",
                all.size(), reps);
    std::printf("  %-20s %21s %25s %21s\n", "file", "speechkit", "decoding alone (floor)", "plain read");
    double peak_minute = 0, peak_long = 0;
    for (const auto& [name, path] : {std::pair{std::string("1 minute"), minute},
                                     std::pair{std::to_string(long_seconds / 3600).substr(0, 4) + " hours", longest}}) {
      const std::vector<Measured> m = by_turns(
          reps, {analyse({path}, {}), floor_of("--decode", {path}), floor_of("--read", {path})}, all, parent);
      std::printf("  %-20s %10s %8.2f s %14s %8.2f s %10s %8.2f s\n", name.c_str(), mb(m[0].peak_mb).c_str(),
                  m[0].wall, mb(m[1].peak_mb).c_str(), m[1].wall, mb(m[2].peak_mb).c_str(), m[2].wall);
      std::fflush(stdout);
      (path == minute ? peak_minute : peak_long) = m[0].peak_mb;
    }
    std::printf("  the long file over the 1-minute one: %.2f times the memory (target: 150 MB at most, within 10 %%)\n",
                peak_long / peak_minute);
    if (long_files > 0) {
      const std::vector<Measured> m =
          by_turns(1, {analyse(hour_files, {"-j", std::to_string(long_files)}), floor_of("--decode", hour_files)}, all,
                   parent);
      std::printf("  -j %d over %d files of 1 hour: %s in all, %.1f s (target: 2 GB at most); decoding them alone "
                  "%s, %.1f s\n",
                  long_files, long_files, mb(m[0].peak_mb).c_str(), m[0].wall, mb(m[1].peak_mb).c_str(), m[1].wall);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // ---- one long file on many cores, beside the model's own time there
  if (long_part) {
    const std::vector<Measured> m =
        by_turns(reps,
                 {analyse({longest}, {}), floor_of("--model", {std::to_string(cores), longest_raw}),
                  floor_of("--decode", {longest}), floor_of("--read", {longest})},
                 long_cpus, parent, {false, true, false, false});
    const double model_s = std::atof(m[1].out.c_str());
    std::printf("one file of %.2f h on %d cores (by turns, the best of %d each):\n", long_seconds / 3600, cores, reps);
    std::printf("  %-56s %8.2f s  (%.0f x real time, %.1f s of processor time)\n", "speechkit analyse", m[0].wall,
                long_seconds / m[0].wall, m[0].cpu);
    std::printf("  %-56s %8.2f s  (%.0f x real time)\n", "the model alone on those cores (its samples in memory)",
                model_s, long_seconds / model_s);
    std::printf("  %-56s %8.2f s\n", "decoding alone with libsndfile", m[2].wall);
    std::printf("  %-56s %8.2f s\n", "a plain read of the file", m[3].wall);
    std::printf("  speechkit / the model alone: %.2f   (target: 1.25 at most)\n\n", m[0].wall / model_s);
    std::fflush(stdout);
  }

  // ---- a corpus at -j 1 on one core
  if (corpus_part) {
    std::vector<std::string> model_args{"1"};
    model_args.insert(model_args.end(), corpus_raw.begin(), corpus_raw.end());
    // The stages' seconds from every NAME.json, as the analysis timed them.
    const char* const stage_names[] = {"decode", "resample", "model", "pitch", "picture", "total"};
    auto stages = [&](const std::string& out) {
      std::vector<double> sum(std::size(stage_names));
      for (const std::string& f : corpus) {
        nlohmann::json j = nlohmann::json::parse(read_file(out + "/" + fs::path(f).stem().string() + ".json"));
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += j["timings_s"][stage_names[k]].get<double>();
      }
      return sum;
    };
    const std::vector<Measured> m =
        by_turns(reps, {analyse(corpus, {"-j", "1"}), floor_of("--model", model_args), floor_of("--decode", corpus)},
                 one_cpu, parent, {false, true, false}, stages);
    const Measured &s = m[0], &d = m[2];
    // The model's own processor time: what it printed (its run alone, on one core, is its wall).
    const double model_cpu = std::atof(m[1].out.c_str());
    const double hours_of_audio = corpus_seconds / 3600;
    auto per_cpu_hour = [&](double cpu_s) { return hours_of_audio / (cpu_s / 3600); };
    std::printf("a corpus of %d files of 20 to 60 s (%.1f min of 44.1 kHz stereo WAV), -j 1 on one core (best of %d):\n",
                corpus_files, corpus_seconds / 60, reps);
    std::printf("  %-40s %8.2f s of processor time  %7.1f audio-hours per CPU-hour  (target: 125 at least)\n",
                "speechkit analyse", s.cpu, per_cpu_hour(s.cpu));
    std::printf("  %-40s %8.2f s of processor time  %7.1f\n", "the model alone (its samples in memory)",
                model_cpu, per_cpu_hour(model_cpu));
    std::printf("  %-40s %8.2f s of processor time  %7.1f\n", "decoding alone with libsndfile", d.cpu,
                per_cpu_hour(d.cpu));
    std::printf("  the stages of speechkit's run, as its NAME.json files time them:");
    for (std::size_t k = 0; k + 1 < std::size(stage_names); ++k)
      std::printf(" %s %.2f s (%.0f %%)%s", stage_names[k], s.stages[k], 100 * s.stages[k] / s.stages.back(),
                  k + 2 < std::size(stage_names) ? "," : "\n");
  }
  std::printf("\nload %.1f at the end\n", load_average());
  return 0;
}
