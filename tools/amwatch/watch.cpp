/*
 * Works out which files a followed run uses and how many frames it should write, polls its counter
 * file, and turns the figures into text. run_files fixes the paths that frames_expected reads and
 * that a CounterWatch can follow; the watch holds a value back until the file is seen to belong to
 * this run. Counts and times reach bar_line or plain_line in a Progress that the caller fills.
 * Only CounterWatch keeps state between calls.
 */
#include "tools/amwatch/watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "earmodel/api.h"
#include "tools/common/runfiles.h"

namespace amwatch {

// The match is exact on what follows the last slash: "bin/earmodel" is found, while "earmodel2" or
// "bin/" gives Unknown.
Kind kind_from_name(const std::string& program) {
  auto slash = program.rfind('/');
  std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  if (base == "earmodel") return Kind::Earmodel;
  if (base == "pitchtrack") return Kind::Pitchtrack;
  return Kind::Unknown;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Earmodel:
      return "earmodel";
    case Kind::Pitchtrack:
      return "pitchtrack";
    default:
      return "run";
  }
}

RunFiles run_files(Kind kind, const std::string& dir, const std::vector<std::string>& args,
                   const std::string& par_override) {
  RunFiles r;
  r.kind = kind;
  r.dir = dir.empty() ? "." : dir;
  // Only Earmodel is singled out, so Unknown gets pitchtrack's file names here and is read by
  // pitchtrack's rules in frames_expected.
  if (kind == Kind::Earmodel) {
    r.par = "am.par";
    r.counter = amtools::join_path(r.dir, "curfr.am");
    r.error_log = amtools::join_path(r.dir, "out_err.am");
  } else {
    // pitchtrack reads the file named by its only argument, else amdf.ini.
    r.par = args.size() == 1 ? args[0] : "amdf.ini";
    r.counter = amtools::join_path(r.dir, "curfr.pch");
  }
  // Applied last, so it wins over a name taken from args as well as over the defaults.
  if (!par_override.empty()) r.par = par_override;
  return r;
}

int64_t frames_expected(const RunFiles& run, std::string* why) {
  std::string par = amtools::join_path(run.dir, run.par);
  if (run.kind == Kind::Earmodel) {
    auto p = amtools::read_am_par(par, why);
    if (!p) return -1;
    // earmodel reads exactly ns samples, whatever the length of input.am.
    return static_cast<int64_t>(earmodel::frame_count(p->ns, p->fr_size_sp));
  }
  auto p = amtools::load_pitch_params(par, why);
  if (!p) return -1;
  // One record per frame step of the samples in the input; none when it is missing.
  return amtools::pitch_record_count(amtools::file_size(amtools::join_path(run.dir, p->params.input_name)),
                                     p->sizes.step);
}

CounterWatch::Stamp CounterWatch::stamp(const std::string& path) {
  Stamp s;
  struct stat st;
  // The default Stamp has exists false and so differs from that of any present file: a counter
  // that appears later counts as a change.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
  return s;
}

// first_ is stamped from path_, since the parameter has been moved from by then; this relies on
// path_ being declared before first_.
CounterWatch::CounterWatch(std::string path, int64_t started_ns)
    : path_(std::move(path)), started_ns_(started_ns), first_(stamp(path_)) {
  if (!first_.exists) return;
  if (started_ns_ > 0 && first_.mtime_ns >= started_ns_) {
    fresh_ = true;  // already written by the process being followed
  } else {
    // The stamp was taken before this read, so a rewrite in between still differs from first_ and
    // poll notices it.
    stale_value_ = amtools::read_counter(path_);
  }
}

std::optional<long> CounterWatch::poll() {
  Stamp now = stamp(path_);
  if (!now.exists) return std::nullopt;
  if (!fresh_) {
    // One difference is enough: fresh_ is never cleared, so later polls skip this comparison.
    if (now == first_) return std::nullopt;
    fresh_ = true;
  }
  auto v = amtools::read_counter(path_);
  // After 120 has been read, an empty file still yields 120; while best_ is 0 there is no count to
  // fall back on.
  if (!v) return best_ > 0 ? std::optional<long>(best_) : std::nullopt;
  // A run's count only grows; a smaller reading is a file caught mid-rewrite.
  best_ = std::max(best_, *v);
  return best_;
}

std::string clock_text(double seconds) {
  // Rounding comes before the split into fields, so 59.6 becomes 1:00 and not 0:60.
  long s = static_cast<long>(std::lround(std::max(0.0, seconds)));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

std::optional<double> time_left(long done, int64_t expected, long ref_done, double ref_s, double now_s) {
  // These tests keep the rate below positive and its divisor above zero. With 100 frames at 10 s
  // and 300 at 20 s, the rate is 20 a second, so 1000 expected frames leave 700 / 20 = 35 s.
  if (expected < 0 || done <= ref_done || now_s <= ref_s) return std::nullopt;
  if (done >= expected) return 0.0;
  double rate = (done - ref_done) / (now_s - ref_s);
  return (expected - done) / rate;
}

namespace {

std::string counts(const Progress& p, bool plain) {
  std::string s = std::to_string(p.done.value_or(0));
  if (p.expected >= 0) s += "/" + std::to_string(p.expected);
  s += " frames";
  // An expected count of 0 is still printed as "/0", but has no percentage, which would divide by
  // zero.
  if (p.expected > 0) {
    // The cast truncates, so 999 of 1000 shows 99%; the clamp covers a count beyond the expected
    // one.
    long pct = std::clamp<long>(static_cast<long>(100.0 * p.done.value_or(0) / p.expected), 0, 100);
    s += plain ? " (" + std::to_string(pct) + "%)" : "  " + std::to_string(pct) + "%";
  }
  return s;
}

}  // namespace

std::string bar_line(const Progress& p, int columns) {
  // Names padded to one width, so that the bars of two runs line up.
  std::string head = kind_name(p.kind);
  head.resize(std::max<size_t>(head.size(), 10), ' ');
  head += " ";
  std::string tail;
  if (!p.done) {
    tail = "waiting for the first frame";
    if (p.expected >= 0) tail += " (" + std::to_string(p.expected) + " expected)";
    tail += "  " + clock_text(p.elapsed_s);
  } else {
    tail = counts(p, false) + "  " + clock_text(p.elapsed_s);
    if (p.left_s) tail += "  left " + clock_text(*p.left_s);
  }
  std::string line = head;
  // The bar keeps one width whatever the words after it, so the line does not jump.
  int room = columns - 1 - static_cast<int>(head.size()) - 4 - 52;
  if (p.expected > 0 && room >= 10) {
    int w = std::min(room, 40);
    // Without the clamp, a count above expected would make w - fill negative and its size_t cast
    // huge.
    double frac = std::clamp(static_cast<double>(p.done.value_or(0)) / p.expected, 0.0, 1.0);
    int fill = static_cast<int>(frac * w);
    line += "[" + std::string(static_cast<size_t>(fill), '#') +
            std::string(static_cast<size_t>(w - fill), '.') + "]  ";
  }
  line += tail;
  // The last column stays free, and a width of 1 or less gives an empty line.
  if (static_cast<int>(line.size()) > columns - 1) line.resize(static_cast<size_t>(std::max(0, columns - 1)));
  return line;
}

std::string plain_line(const Progress& p) {
  std::string s = std::string("amwatch: ") + kind_name(p.kind) + " ";
  if (!p.done) {
    s += "waiting for the first frame";
    if (p.expected >= 0) s += " (" + std::to_string(p.expected) + " expected)";
    return s + ", " + clock_text(p.elapsed_s) + " elapsed";
  }
  s += counts(p, true) + ", " + clock_text(p.elapsed_s) + " elapsed";
  if (p.left_s) s += ", about " + clock_text(*p.left_s) + " left";
  return s;
}

}  // namespace amwatch
