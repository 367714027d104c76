// earmodel_bench: the whole program as a user runs it (its files, curfr.am, the image, start-up)
// on a 60-second input made by repeating the example speech, 10 ms frames, on 1, 2, 4, 8 and all
// the cores this process may use (the program takes its workers from its affinity mask, so each
// run is given that many cores, as taskset would).  Beside it, in the same run: the floor, the C
// library's atan and exp alone for exactly the calls the transduction makes on this input, and
// optionally an earlier build of the program, run alternately with this one.
//
//   earmodel_bench [seconds] [--baseline PATH-TO-EARLIER-earmodel] [--reps N]
//
// Says which kernel this processor runs, then prints the best wall-clock time of N runs (default
// 3) per core count, the real-time factor, the speed over one core, the share of one core's speed
// times the cores, what as many separate one-core runs at once achieve together (what the machine
// gives on that many busy cores; in brackets the program's share of it), the processor time, and
// whether every run wrote the same bytes; then one core's time split into the C library's calls
// and the rest, beside what 150 x real time would leave the rest, and the parts of the rest that
// can be timed alone (the transduction's packing, the pre-filter and cascade).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "earmodel/ear.h"
#include "earmodel/filter.h"
#include "earmodel/init.h"
#include "earmodel/synchro.h"
#include "earmodel/wide.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct result {
  double seconds = 0, cpu = 0;
  std::string files;  // every output file's bytes, one after the other
  std::string err;
};

// The first `cores` cores of `mask`, or only the one at place `only` among them.
cpu_set_t first_cores(const cpu_set_t& mask, int cores, int only = -1) {
  cpu_set_t use;
  CPU_ZERO(&use);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < cores; ++c)
    if (CPU_ISSET(c, &mask)) {
      if (only < 0 || only == n) CPU_SET(c, &use);
      ++n;
    }
  return use;
}

// The files of the run before reach the disk first, as they have in the seconds between a user's
// runs: emptying a file still being written out waits for the disk, which a run right after
// another would measure instead of the program.
void settle() { ::sync(); }

pid_t start(const std::string& program, const fs::path& dir, const cpu_set_t& use) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0 || ::sched_setaffinity(0, sizeof use, &use) != 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// What the machine gives on `cores` busy cores: as many separate one-core runs at once, one per
// core, each in a folder of its own; the wall-clock time until the last one ends.
double separate_runs(const std::string& program, const std::vector<fs::path>& dirs, const cpu_set_t& mask,
                     int cores) {
  settle();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < cores; ++i) pids.push_back(start(program, dirs[i], first_cores(mask, cores, i)));
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run of `program` in `dir` on the first `cores` cores of `mask`.
result run(const std::string& program, const fs::path& dir, const cpu_set_t& mask, int cores) {
  settle();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = start(program, dir, first_cores(mask, cores));
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  const auto t1 = std::chrono::steady_clock::now();
  result r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  for (const char* f : {"out_env.am", "out_syn.am", "envsyn.am", "curfr.am"}) r.files += slurp(dir / f);
  r.err = slurp(dir / "out_err.am");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.err += "(exit status " + std::to_string(status) + ")";
  return r;
}

// What the program's kernel does around the C library's calls, on one core: the transduction
// of every value (the calls and the packing around them), in pieces of 2048 values (8 channels
// over a span of 256 times) as the kernel takes them; and the pre-filter and cascade over the
// input in blocks of 4096.  The widest forms this processor runs; best of 3 each.
struct around_calls {
  double transduction = 0, front = 0;
};

// The transduction's arguments on this input, through the library's own stages: the atan
// arguments of the positive values and the exp arguments of the others; and *around.
void transduction_calls(const std::vector<int16_t>& in, std::vector<double>* atan_args,
                        std::vector<double>* exp_args, long* frames_calls, around_calls* around) {
  using namespace earmodel;
  using clock = std::chrono::steady_clock;
  [[maybe_unused]] const bool wide = detail::wide_lanes_available();
  EAR_MODEL* e_m = new EAR_MODEL;
  ENVELOPE_DETECTOR* e_d = new ENVELOPE_DETECTOR;
  SYNCHRONY_DETECTOR* s_d = new SYNCHRONY_DETECTOR;
  coefficient_values v;
  coefficients_from_text_(earmodel::shipped_coeff_dat(), &v);
  hearing_model_from_values_(v, e_m, e_d, s_d);
  EAR_MODEL* fresh = new EAR_MODEL;
  std::memcpy(static_cast<void*>(fresh), e_m, sizeof *e_m);
  const EAR_SHARED k = ear_shared_(e_m);
  const int nf = e_m->l_fi;
  const int block = 8192;
  constexpr int piece = 2048;
  std::vector<double> x(block), pre(block), series(static_cast<size_t>(nf) * block);
  std::vector<double> values(static_cast<size_t>(nf) * block);  // time after time, channels side by side
  double row[piece];
  for (size_t t0 = 0; t0 < in.size(); t0 += block) {
    const int n = static_cast<int>(std::min<size_t>(block, in.size() - t0));
    for (int t = 0; t < n; ++t) x[t] = in[t0 + t];
    ear_prefilter_block_(x.data(), pre.data(), n, e_m);
    ear_cascade_block_(pre.data(), series.data(), block, n, e_m, static_cast<int16_t>(nf));
    for (int c = 0; c < nf; ++c)
      for (int t = 0; t < n; ++t) {
        const double raw = filter_parallel_(series[c * block + t], e_m->fie[c]);
        values[static_cast<size_t>(t) * nf + c] = raw;
        const double y = transduction_input_(raw, k);
        if (y > 0)
          atan_args->push_back(k.b_tr * y);
        else
          exp_args->push_back((k.a_tr * k.b_tr) * y);
      }
    const long count = static_cast<long>(n) * nf;
    for (long j = 0; j < count; j += piece) {
      const int m = static_cast<int>(std::min<long>(piece, count - j));
      double best = 1e9;
      for (int rep = 0; rep < 3; ++rep) {
        std::memcpy(row, values.data() + j, sizeof(double) * m);
        const auto a = clock::now();
#if defined(EARMODEL_WIDE)
        if (wide)
          detail::transduction_row_wide_(row, m, k);
        else
#endif
          transduction_row_(row, m, k);
        best = std::min(best, std::chrono::duration<double>(clock::now() - a).count());
      }
      around->transduction += best;
    }
  }
  *frames_calls = static_cast<long>(earmodel::frame_count(in.size(), 160)) * nf;

  const int front_block = 4096, stride = front_block + 8;
  std::vector<double> rows(static_cast<size_t>(nf) * stride);
  around->front = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    std::memcpy(static_cast<void*>(e_m), fresh, sizeof *e_m);
    const auto a = clock::now();
    for (size_t t0 = 0; t0 < in.size(); t0 += front_block) {
      const int n = static_cast<int>(std::min<size_t>(front_block, in.size() - t0));
      for (int t = 0; t < n; ++t) x[t] = in[t0 + t];
      double h1[max_channels], h2[max_channels];
      const auto channels = static_cast<int16_t>(nf);
#if defined(EARMODEL_WIDE)
      if (wide) {
        detail::ear_prefilter_block_wide_(x.data(), pre.data(), n, e_m);
        ear_cascade_inputs_(pre.data(), 0, e_m, channels, h1, h2);
        ear_cascade_advance_(pre.data(), n, e_m, channels);
        detail::ear_cascade_rows_wide_(pre.data(), rows.data(), stride, 0, n, h1, h2, e_m, channels);
        continue;
      }
#endif
      ear_prefilter_block_(x.data(), pre.data(), n, e_m);
      ear_cascade_inputs_(pre.data(), 0, e_m, channels, h1, h2);
      ear_cascade_advance_(pre.data(), n, e_m, channels);
      ear_cascade_rows_(pre.data(), rows.data(), stride, 0, n, h1, h2, e_m, channels);
    }
    around->front = std::min(around->front, std::chrono::duration<double>(clock::now() - a).count());
  }
  delete fresh;
  delete e_m;
  delete e_d;
  delete s_d;
}

// The floor: every call, best of 3; *transduction_part is the transduction's calls alone in that
// best run.
double floor_seconds(const std::vector<double>& atan_args, const std::vector<double>& exp_args,
                     long frame_calls, double* transduction_part) {
  double best = 1e9;
  volatile double sink = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    double s = 0;
    for (double a : atan_args) s += ::atan(a);
    for (double a : exp_args) s += ::exp(a);
    const auto t1 = std::chrono::steady_clock::now();
    for (long i = 0; i < frame_calls; ++i)  // the synchrony detector's output, once per frame
      s += ::atan(static_cast<double>(i % 1000) * 0.01 - 5.0);
    sink = sink + s;
    const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (all < best) {
      best = all;
      *transduction_part = std::chrono::duration<double>(t1 - t0).count();
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60.0;
  std::string baseline;
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc)
      baseline = argv[++i];
    else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else
      seconds = std::atof(argv[i]);
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string program = (self.parent_path() / "earmodel").string();
  const long ns = static_cast<long>(seconds * 16000);
  const std::string speech = slurp(fs::path(KIT_SOURCE_DIR) / "examples" / "speech16k.raw");
  if (speech.size() < 2 || !fs::exists(program)) {
    std::fprintf(stderr, "earmodel_bench: example speech or %s missing\n", program.c_str());
    return 1;
  }
  std::string input;
  while (input.size() < static_cast<size_t>(2 * ns)) input += speech;
  input.resize(static_cast<size_t>(2 * ns));
  std::vector<int16_t> samples(static_cast<size_t>(ns));
  std::memcpy(samples.data(), input.data(), input.size());

  std::string tmpl = (fs::temp_directory_path() / "earmodel-bench-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = buf.data();
  std::ofstream(dir / "input.am", std::ios::binary) << input;
  std::ofstream(dir / "am.par") << ns << "\n10\n";
  std::ofstream(dir / "coeff.dat", std::ios::binary) << earmodel::shipped_coeff_dat();

  cpu_set_t mask;
  CPU_ZERO(&mask);
  sched_getaffinity(0, sizeof mask, &mask);
  const int cores = CPU_COUNT(&mask);

  std::vector<double> atan_args, exp_args;
  long frame_calls = 0;
  around_calls around;
  transduction_calls(samples, &atan_args, &exp_args, &frame_calls, &around);
  double transduction_floor = 0;
  const double floor1 = floor_seconds(atan_args, exp_args, frame_calls, &transduction_floor);
  const std::size_t atan_calls = atan_args.size(), exp_calls = exp_args.size();
  // Hundreds of megabytes of arguments would make every fork below copy their page tables.
  std::vector<double>().swap(atan_args);
  std::vector<double>().swap(exp_args);

  std::printf(
      "earmodel: %.1f s of speech (%ld samples at 16000/s), 10 ms frames, 40 channels, the whole\n"
      "program with its files; best of %d runs per line\n",
      seconds, ns, reps);
  std::printf("kernel: %s\n", earmodel::detail::wide_lanes_available()
                                  ? "four channels to a register (AVX2)"
                                  : "two channels to a register (this processor has no AVX2)");
  std::printf(
      "floor, one core: the C library alone, %zu atan + %zu exp (transduction) + %ld atan (frames):\n"
      "  %.3f s = %.1f x real time\n",
      atan_calls, exp_calls, frame_calls, floor1, seconds / floor1);
  std::vector<int> counts{1};
  for (int t = 2; t < cores; t *= 2) counts.push_back(t);
  if (cores > 1) counts.push_back(cores);
  // Folders for the separate one-core runs, their input linked to the one input.
  std::vector<fs::path> dirs;
  for (int i = 0; i < cores; ++i) {
    dirs.push_back(dir / ("separate" + std::to_string(i)));
    fs::create_directory(dirs.back());
    for (const char* f : {"input.am", "am.par", "coeff.dat"}) fs::create_symlink(dir / f, dirs.back() / f);
  }
  std::printf(
      "  cores   program     x real time   x one core   of cores x one core   separate one-core runs   floor "
      "x real time   cpu s");
  std::printf(baseline.empty() ? "\n" : "   earlier build   x real time\n");
  result first;
  double one_core = 0;
  bool same = true;
  for (int n : counts) {
    result best, best_base;
    double separate = 1e9;
    for (int rep = 0; rep < reps; ++rep) {
      if (n > 1) separate = std::min(separate, separate_runs(program, dirs, mask, n));
      result r = run(program, dir, mask, n);
      if (rep == 0 || r.seconds < best.seconds) best = r;
      if (!baseline.empty()) {
        result b = run(baseline, dir, mask, n);
        same = same && b.files == r.files && b.err == r.err;
        if (rep == 0 || b.seconds < best_base.seconds) best_base = b;
      }
    }
    if (!best.err.empty()) std::printf("  run reported: %s\n", best.err.c_str());
    if (n == 1) {
      first = best;
      one_core = best.seconds;
    } else {
      same = same && best.files == first.files;
    }
    if (n == 1) separate = best.seconds;
    std::printf("  %5d  %7.3f s  %9.1f x  %9.2f x  %17.0f %%  %9.1f x (%3.0f %%)  %14.1f x  %8.3f", n,
                best.seconds, seconds / best.seconds, one_core / best.seconds,
                100.0 * one_core / best.seconds / n, n * seconds / separate,
                100.0 * separate / best.seconds / n, seconds / floor1 * n, best.cpu);
    if (!baseline.empty())
      std::printf("   %10.3f s  %9.1f x", best_base.seconds, seconds / best_base.seconds);
    std::printf("\n");
  }
  // Where one core's time goes: the C library's calls (the floor) and the rest; the rest that
  // 150 x real time would leave beside the calls; and the parts of the rest timed alone.
  const double target = seconds / 150.0;
  std::printf(
      "one core: the C library's calls %.3f s of the run's %.3f s (%.0f %%), the rest %.3f s;\n"
      "  150 x real time is %.3f s in all, which leaves the rest %.3f s beside the calls\n",
      floor1, one_core, 100.0 * floor1 / one_core, one_core - floor1, target, target - floor1);
  std::printf(
      "  the rest, its parts alone: the packing around the transduction's calls %.3f s (the\n"
      "  transduction as the kernel takes it %.3f s, less the calls); pre-filter and cascade %.3f s;\n"
      "  the channels' recursions, detectors and files %.3f s\n",
      around.transduction - transduction_floor, around.transduction, around.front,
      one_core - around.transduction - around.front);
  std::printf("  outputs of every run identical%s: %s\n", baseline.empty() ? "" : " (earlier build too)",
              same ? "yes" : "NO");
  fs::remove_all(dir);
  return same ? 0 : 1;
}
