// What making every file durable costs a batch: speechkit analyse on a folder of many short
// recordings, timed as it is (each file synced before its rename, each folder after) and, by
// turns, with the syncs taken out (a preloaded library whose fsync does nothing): a new OUTDIR
// (every set new) and a --force rerun into it (every set replacing a whole one, its old record
// removed first). Before each timed run the machine's dirty data are written out (sync), so
// that no run pays for the one before.
//
//   speechkit_sync_bench [--files N] [--seconds S] [--jobs J] [--reps R] [--dir FOLDER]
//   (default 1000 files of 1 s of speech, -j 4, 3 runs each way; the files are made with
//   espeak-ng and sox in FOLDER, or in a temporary folder on $TMPDIR's disk removed at the end)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "speechkit/tests/corpus.h"

using namespace speechkit_test;

namespace {

constexpr std::chrono::hours kLimit{4};

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double load_average() {
  double l = 0;
  std::sscanf(read_file("/proc/loadavg").c_str(), "%lf", &l);
  return l;
}

struct Way {
  const char* name;
  bool synced;
  std::vector<double> fresh, force;  // wall seconds
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000, jobs = 4, reps = 3;
  double seconds = 1.0;
  std::string dir_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--jobs" && i + 1 < argc)
      jobs = std::atoi(argv[++i]);
    else if (a == "--reps" && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      dir_arg = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: speechkit_sync_bench [--files N] [--seconds S] [--jobs J] [--reps R] [--dir FOLDER]\n");
      return 2;
    }
  }
  if (files < 1 || jobs < 1 || reps < 1 || seconds <= 0) return 2;
  ScratchDir temp("speechkit_sync_bench");
  const fs::path dir = dir_arg.empty() ? fs::path(temp.path()) : fs::path(dir_arg);
  const fs::path corpus = dir / "corpus";

  // Ten voices, copied up to `files` (copies, not links: each is an input of its own).
  if (!fs::exists(corpus / "last")) {
    std::printf("making %d files of %.1f s of speech in %s ...\n", files, seconds, corpus.string().c_str());
    const std::vector<std::string> voices = speech_files(dir / "voices", std::min(files, 10), seconds);
    fs::create_directories(corpus);
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "take%04d.wav", i);
      fs::copy_file(voices[static_cast<std::size_t>(i) % voices.size()], corpus / name,
                    fs::copy_options::overwrite_existing);
    }
    write_file((corpus / "last").string(), "");
  }

  std::printf("speechkit analyse -j %d on %d files of %.1f s of speech, in %s; load %.1f\n", jobs, files,
              seconds, dir.string().c_str(), load_average());
  Way ways[] = {{"synced (as shipped)", true, {}, {}}, {"fsync a no-op (preloaded)", false, {}, {}}};
  const std::string preload = std::string("LD_PRELOAD=") + quote(KIT_NOSYNC) + " ASAN_OPTIONS=verify_asan_link_order=0 ";
  int run = 0;
  for (int rep = 0; rep < reps; ++rep)
    for (Way& way : ways) {
      const std::string out = (dir / ("out" + std::to_string(run++))).string();
      const std::string line = std::string(way.synced ? "" : preload) + speechkit_exe() + " analyse -j " +
                               std::to_string(jobs) + " " + quote(corpus.string()) + " -o " + quote(out) +
                               " 2>/dev/null";
      for (std::vector<double>* times : {&way.fresh, &way.force}) {
        shell("sync");
        const double t0 = now_s();
        const RunResult r = shell(line + (times == &way.force ? " --force" : ""), "", kLimit);
        times->push_back(now_s() - t0);
        if (r.status != 0) {
          std::fprintf(stderr, "speechkit failed: %s\n", r.out.c_str());
          return 1;
        }
      }
      std::error_code ec;
      fs::remove_all(out, ec);
    }
  std::printf("\n%-28s %14s %14s %18s %18s\n", "", "new OUTDIR s", "--force s", "new, ms per file",
              "--force, ms per file");
  for (const Way& w : ways)
    std::printf("%-28s %14.2f %14.2f %18.2f %18.2f\n", w.name, median(w.fresh), median(w.force),
                1000 * median(w.fresh) / files, 1000 * median(w.force) / files);
  const double fresh = median(ways[0].fresh) - median(ways[1].fresh), force = median(ways[0].force) - median(ways[1].force);
  std::printf("%-28s %14.2f %14.2f %18.2f %18.2f\n", "cost of the syncs", fresh, force, 1000 * fresh / files,
              1000 * force / files);
  std::printf("%-28s %13.1f %% %13.1f %%\n", "share of the synced run", 100 * fresh / median(ways[0].fresh),
              100 * force / median(ways[0].force));
  std::printf("(medians of %d runs each way, by turns; load %.1f at the end)\n", reps, load_average());
  return 0;
}
