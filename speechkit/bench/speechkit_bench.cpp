// The batch's speed as a user meets it: the speechkit program run on files of 30 s of speech
// at 44.1 kHz stereo, first one file at a time on one core (decode + resample + analysis, and
// the stages from each NAME.json), then the whole batch at 1, 2, 4 ... cores (the program
// held to them with taskset, -j equal to the cores). Prints the batch's share of the cores'
// sum of single-file speeds (no serial bottleneck: 90 % or more) and the resampling's share of
// the analysis time (10 % or less); decoding alone is the floor under a file's time.
//
//   speechkit_bench [--files N] [--distinct M] [--dir FOLDER]
//   (default 100 files of 30 s, 10 distinct voices; the files are made with espeak-ng and sox
//   in FOLDER, or in a temporary folder that is removed at the end)
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "speechkit/tests/corpus.h"

using namespace speechkit_test;

// A batch on one core takes many minutes: far beyond the limit testkit sets for a test's run.
constexpr std::chrono::hours kBatchLimit{24};

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

std::string cpu_list(const std::vector<int>& cpus, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(cpus[i]);
  return s;
}

double load_average() {
  double l = 0;
  std::sscanf(read_file("/proc/loadavg").c_str(), "%lf", &l);
  return l;
}

struct Stages {
  double decode = 0, resample = 0, model = 0, pitch = 0, picture = 0, total = 0, audio = 0;
  void add(const std::string& json_path) {
    nlohmann::json j = nlohmann::json::parse(read_file(json_path));
    const auto& t = j["timings_s"];
    decode += t["decode"].get<double>();
    resample += t["resample"].get<double>();
    model += t["model"].get<double>();
    pitch += t["pitch"].get<double>();
    picture += t["picture"].get<double>();
    total += t["total"].get<double>();
    audio += j["input"]["duration_s"].get<double>();
  }
  void plus(const Stages& o) {
    decode += o.decode;
    resample += o.resample;
    model += o.model;
    pitch += o.pitch;
    picture += o.picture;
    total += o.total;
    audio += o.audio;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int files = 100, distinct = 10;
  std::string dir_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::atoi(argv[++i]);
    else if (a == "--distinct" && i + 1 < argc)
      distinct = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      dir_arg = argv[++i];
    else {
      std::fprintf(stderr, "usage: speechkit_bench [--files N] [--distinct M] [--dir FOLDER]\n");
      return 2;
    }
  }
  if (files < 1 || distinct < 1) return 2;
  distinct = std::min(distinct, files);
  ScratchDir temp("speechkit_bench");
  const fs::path dir = dir_arg.empty() ? fs::path(temp.path()) : fs::path(dir_arg);
  const fs::path corpus = dir / "corpus44k";

  // The batch: `distinct` voices of 30 s, as 44.1 kHz stereo WAV, repeated up to `files`.
  fs::create_directories(corpus);
  std::vector<std::string> made;
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "take%03d.wav", i);
    made.push_back((corpus / name).string());
  }
  if (!fs::exists(made.back())) {
    std::printf("making %d files of 30 s speech at 44.1 kHz stereo in %s ...\n", files,
                corpus.string().c_str());
    std::vector<std::string> voices = speech_files(dir / "voices", distinct, 30.0);
    for (int i = 0; i < files; ++i) {
      if (i < distinct) {
        RunResult r = shell("sox " + quote(voices[i]) + " -r 44100 -c 2 -b 16 " + quote(made[i]));
        if (r.status != 0) {
          std::fprintf(stderr, "sox failed: %s\n", r.out.c_str());
          return 1;
        }
      } else {
        fs::copy_file(made[i % distinct], made[i], fs::copy_options::overwrite_existing);
      }
    }
  }

  // The batch is exactly these files, whatever else an earlier run left in the folder.
  std::string list;
  for (const std::string& f : made) list += f + "\n";
  const std::string list_path = (dir / "batch.txt").string();
  write_file(list_path, list);

  const std::vector<int> cpus = usable_cpus();
  std::printf("speechkit analyse on %d files of 30 s speech (44.1 kHz stereo WAV); %zu cores usable\n\n",
              files, cpus.size());

  const double load_start = load_average();

  // One file at a time on one core: the single-file speed. Each file runs twice and its faster
  // run counts, so that other work on the machine lowers it less (the shares below are then,
  // if anything, too low).
  const int singles = std::min(files, distinct);
  std::vector<Stages> runs(static_cast<std::size_t>(singles));
  Stages one;
  double single_wall = 0;
  for (int i = 0; i < singles; ++i) {
    const std::string out = (dir / "single").string();
    double best = 1e30;
    for (int k = 0; k < 2; ++k) {
      double t0 = now_s();
      RunResult r = shell("taskset -c " + std::to_string(cpus[0]) + " " + speechkit_exe() +
                              " analyse --force -j 1 " + quote(made[i]) + " -o " + quote(out),
                          "", kBatchLimit);
      double t = now_s() - t0;
      if (r.status != 0) {
        std::fprintf(stderr, "speechkit failed: %s\n", r.out.c_str());
        return 1;
      }
      if (t < best) {
        best = t;
        Stages s;
        s.add(out + "/" + fs::path(made[i]).stem().string() + ".json");
        runs[static_cast<std::size_t>(i)] = s;
      }
    }
    single_wall += best;
  }
  for (int i = 0; i < singles; ++i) one.plus(runs[static_cast<std::size_t>(i)]);
  const double n1 = singles;
  const double s1 = one.audio / single_wall;  // audio seconds per second, one file on one core
  std::printf("one file on one core (mean over %d files, the faster of two runs each, whole program):\n",
              singles);
  std::printf("  %-28s %8.3f s   (%.1f s of audio)\n", "whole program", single_wall / n1, one.audio / n1);
  std::printf("  %-28s %8.3f s   (floor: reading the file)\n", "decode", one.decode / n1);
  std::printf("  %-28s %8.3f s   (to 16000/s and 8000/s, 16-bit)\n", "resample", one.resample / n1);
  std::printf("  %-28s %8.3f s\n", "auditory model", one.model / n1);
  std::printf("  %-28s %8.3f s\n", "pitch tracker", one.pitch / n1);
  std::printf("  %-28s %8.3f s\n", "picture (PNG)", one.picture / n1);
  std::printf("  %-28s %8.1f x real time\n", "speed", s1);
  const double analysis = one.model + one.pitch;
  std::printf("  resampling / analysis (model + tracker): %.1f %%   (target <= 10 %%)\n\n",
              100.0 * one.resample / analysis);

  // Beside each batch: the same files cut into as many shards as cores, each shard a process
  // of its own on a core of its own. Those share nothing at all, so they show what the machine
  // gives at that many cores; a batch as fast as they are has no bottleneck of its own.
  std::printf("%6s %10s %12s %14s %8s %16s %10s\n", "cores", "batch s", "x real time", "sum of singles",
              "share", "shards x real t.", "batch/shards");
  std::vector<std::size_t> counts;
  for (std::size_t c = 1; c < cpus.size(); c *= 2) counts.push_back(c);
  counts.push_back(cpus.size());
  for (std::size_t c : counts) {
    const std::string out = (dir / ("batch" + std::to_string(c))).string();
    double t0 = now_s();
    RunResult r =
        shell("taskset -c " + cpu_list(cpus, c) + " " + speechkit_exe() + " analyse --force -j " +
                  std::to_string(c) + " --list " + quote(list_path) + " -o " + quote(out) + " 2>/dev/null",
              "", kBatchLimit);
    double wall = now_s() - t0;
    if (r.status != 0) {
      std::fprintf(stderr, "speechkit failed: %s\n", r.out.c_str());
      return 1;
    }
    Stages all;
    for (const std::string& f : made) all.add(out + "/" + fs::path(f).stem().string() + ".json");
    double speed = all.audio / wall;
    const std::string shard_out = (dir / ("shards" + std::to_string(c))).string();
    std::string line;
    for (std::size_t k = 0; k < c; ++k)
      line += "taskset -c " + std::to_string(cpus[k]) + " " + speechkit_exe() +
              " analyse --force -j 1 --shard " + std::to_string(k) + "/" + std::to_string(c) + " --list " +
              quote(list_path) + " -o " + quote(shard_out) + " 2>/dev/null & ";
    t0 = now_s();
    shell(line + "wait", "", kBatchLimit);
    double shards_wall = now_s() - t0;
    double shards_speed = all.audio / shards_wall;
    std::printf("%6zu %10.2f %12.1f %14.1f %6.1f %% %16.1f %9.1f %%\n", c, wall, speed,
                s1 * static_cast<double>(c), 100.0 * speed / (s1 * static_cast<double>(c)), shards_speed,
                100.0 * speed / shards_speed);
    std::fflush(stdout);
  }
  std::printf(
      "\ntarget: share >= 90 %% at every core count; batch/shards near 100 %% where the machine "
      "itself gives less\n");
  std::printf(
      "machine load (1-minute average) %.1f at the start, %.1f at the end, on %zu cores:\n"
      "other work on a shared machine lowers the shares at high core counts\n",
      load_start, load_average(), cpus.size());
  return 0;
}
