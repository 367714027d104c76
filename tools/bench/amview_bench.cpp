// amview_bench: amview run as a user runs it (its files, its start-up, the PNG) on envsyn.am
// files of a 6.75 s utterance, an hour and two hours of 10 ms frames (--frame-ms 10), with
// the shipped coeff.dat beside them.
//
//   amview_bench [AMVIEW]   (default: the amview of this build)
//
// Prints, per file, the best wall-clock time of three runs and the peak resident memory, and
// beside them two floors: reading every byte of the file once (what holding the whole file
// would take at least, in time and memory) and the picture's own pixels (what any drawing
// of that size must hold).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

Run run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  rusage u{};
  wait4(pid, &st, 0, &u);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_kb = u.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Reading the whole file once, into memory: the floor of a drawing that holds every row.
double read_all_seconds(const fs::path& p) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<char> buf(fs::file_size(p));
  std::ifstream(p, std::ios::binary).read(buf.data(), static_cast<std::streamsize>(buf.size()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string amview = argc > 1 ? argv[1] : std::string(KIT_BIN_DIR) + "/amview";
  std::string tmpl = (fs::temp_directory_path() / "amview_bench_XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  std::printf("%-10s %9s %9s %10s %10s %12s %14s\n", "input", "rows", "file MB", "amview s", "peak MB",
              "read-all s", "pixels MB");
  struct Size {
    const char* name;
    int64_t rows;
  } sizes[] = {{"6.75 s", 676}, {"1 hour", 360000}, {"2 hours", 720000}};
  int rc = 0;
  for (const Size& s : sizes) {
    const fs::path run_dir = dir / std::to_string(s.rows);
    fs::create_directories(run_dir);
    write_envsyn(run_dir / "envsyn.am", s.rows);
    fs::copy_file(fs::path(KIT_BIN_DIR) / "coeff.dat", run_dir / "coeff.dat",
                  fs::copy_options::skip_existing);
    Run best;
    for (int i = 0; i < 3; ++i) {
      Run r = run(
          {amview, "--frame-ms", "10", "-o", (run_dir / "p.png").string(), (run_dir / "envsyn.am").string()});
      if (r.status != 0) rc = 1;
      if (i == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
      best.peak_kb = std::max(best.peak_kb, r.peak_kb);
    }
    // The picture: at most 2400 columns of time plus the axes, 859 rows, three bytes a pixel.
    const int64_t cols =
        std::min<int64_t>(s.rows * std::max<int64_t>(1, (1000 + s.rows - 1) / s.rows), 2400) + 338;
    std::printf("%-10s %9lld %9.1f %10.3f %10.1f %12.3f %14.1f\n", s.name, static_cast<long long>(s.rows),
                s.rows * 256 / 1e6, best.seconds, best.peak_kb / 1024.0,
                read_all_seconds(run_dir / "envsyn.am"), cols * 859 * 3 / 1e6);
  }
  fs::remove_all(dir);
  if (rc) std::fprintf(stderr, "amview_bench: a run of %s failed\n", amview.c_str());
  return rc;
}
