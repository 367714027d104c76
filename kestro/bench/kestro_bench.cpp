// Figures for the recorder on the emulated card, the whole program as a user runs it:
//  - the raw-file path (`kestro 300 44100 out.raw` with PC_SOUNDCARD=raw:FILE): seconds of audio
//    per second of wall time, beside a floor measured in the same run: copying the same bytes
//    from the input file to an output file (64-kilobyte reads and writes), which is all the
//    data movement through the file system that any recorder of this file must do;
//  - the processor time a real-time recording (at 22050 and 44100 Hz) takes per second.
// Usage: kestro_bench [seconds-of-raw-audio [seconds-of-real-time]]   (defaults 300 and 10)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  double wall = 0, cpu = 0;
  int status = -1;
};

Run run_kestro(const std::vector<std::string>& args, const std::string& card, const fs::path& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("PC_SOUNDCARD=", 0) != 0) env.push_back(*e);
  env.push_back("PC_SOUNDCARD=" + card);
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = {KESTRO_PROGRAM};
  a.insert(a.end(), args.begin(), args.end());
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  fs::path old = fs::current_path();
  fs::current_path(cwd);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run r;
  if (posix_spawn(&pid, KESTRO_PROGRAM, &fa, nullptr, argv.data(), envp.data()) != 0) {
    fs::current_path(old);
    return r;
  }
  rusage ru{};
  ::wait4(pid, &r.status, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fs::current_path(old);
  posix_spawn_file_actions_destroy(&fa);
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

// The floor: the input's bytes copied to a new file, timed like the program (best of the runs).
double copy_floor(const fs::path& from, const fs::path& to) {
  auto t0 = std::chrono::steady_clock::now();
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    if (::write(out, buf.data(), std::size_t(n)) != n) break;
  }
  ::close(in);
  ::close(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int raw_seconds = argc > 1 ? std::atoi(argv[1]) : 300;
  const int realtime_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const unsigned rate = 44100;
  char tmpl[] = "/tmp/kestro-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path input = dir / "input.raw";
  {
    std::ofstream f(input, std::ios::binary);
    std::uint32_t x = 1;
    std::vector<char> buf(2 * rate);
    for (int s = 0; s < raw_seconds; ++s) {
      for (auto& c : buf) c = char((x = x * 1664525u + 1013904223u) >> 24);
      f.write(buf.data(), std::streamsize(buf.size()));
    }
  }

  // Alternating runs, medians: the program and the floor see the same machine.
  std::vector<double> walls, cpus, floors;
  for (int i = 0; i < 5; ++i) {
    fs::remove(dir / "out.raw");
    Run r = run_kestro({std::to_string(raw_seconds), std::to_string(rate), "out.raw"},
                       "raw:" + input.string(), dir);
    if (r.status != 0 || fs::file_size(dir / "out.raw") != fs::file_size(input)) {
      std::fprintf(stderr, "kestro failed (status %d)\n", r.status);
      return 1;
    }
    walls.push_back(r.wall);
    cpus.push_back(r.cpu);
    fs::remove(dir / "copy.raw");
    floors.push_back(copy_floor(input, dir / "copy.raw"));
  }
  const double wall = median(walls), cpu = median(cpus), floor = median(floors);
  std::printf(
      "raw path: kestro %d %u out.raw (%d blocks of 256 samples): %.3f s wall, %.3f s CPU: %.0f x real "
      "time\n",
      raw_seconds, rate, raw_seconds * int(rate) / 256, wall, cpu, raw_seconds / wall);
  std::printf("floor:    copying the same %.1f MB file to file:       %.3f s wall:        %.0f x real time\n",
              double(fs::file_size(input)) / 1e6, floor, raw_seconds / floor);
  std::printf("raw path: %.1f times the floor's time\n", wall / floor);

  for (const char* rt_rate : {"22050", "44100"}) {
    Run rt = run_kestro({std::to_string(realtime_seconds), rt_rate, "out.raw"},
                        "raw:" + input.string() + ",realtime", dir);
    if (rt.status != 0) {
      std::fprintf(stderr, "kestro failed (status %d)\n", rt.status);
      return 1;
    }
    std::printf(
        "real time: %d s at %s Hz took %.3f s wall, %.3f s CPU: %.2f ms of CPU per second (%.2f%% of one "
        "core)\n",
        realtime_seconds, rt_rate, rt.wall, rt.cpu, 1000.0 * rt.cpu / realtime_seconds,
        100.0 * rt.cpu / realtime_seconds);
  }
  fs::remove_all(dir);
  return 0;
}
