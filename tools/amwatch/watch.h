// amwatch's pieces: which run is followed, whether its counter file belongs to it,
// and how progress is put into words.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amwatch {

enum class Kind { Unknown, Earmodel, Pitchtrack };

Kind kind_from_name(const std::string& program);  // by the base name of the program
const char* kind_name(Kind k);

// The files of one run, all in its working directory.
struct RunFiles {
  Kind kind = Kind::Unknown;
  std::string dir;        // the run's working directory
  std::string par;        // parameter file, relative to dir unless absolute
  std::string counter;    // curfr.am or curfr.pch, full path
  std::string error_log;  // out_err.am for earmodel, else empty
};

// args: the program's command line after its name (pitchtrack takes its parameter file
// name from a single argument). par_override replaces the default parameter file.
RunFiles run_files(Kind kind, const std::string& dir, const std::vector<std::string>& args,
                   const std::string& par_override);

// Frames the run will write, by the program's own rules; -1 when it cannot be told yet
// (parameter file missing or unusable); *why says what is missing.
int64_t frames_expected(const RunFiles& run, std::string* why);

// Tells a counter written by this run from one left by an earlier run: the file's
// state when watching began is remembered, and a value counts only once the file has
// been rewritten since, or was written after the run's process started.
class CounterWatch {
 public:
  // started_ns: wall-clock time the watched process started (0: unknown).
  CounterWatch(std::string path, int64_t started_ns);
  // The run's current count, or nullopt while the file is missing, stale or unreadable.
  std::optional<long> poll();
  // What the file held when watching began, if that was an earlier run's.
  std::optional<long> stale_value() const { return stale_value_; }

 private:
  struct Stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t mtime_ns = 0, ctime_ns = 0, size = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp(const std::string& path);
  std::string path_;
  int64_t started_ns_;
  Stamp first_;
  bool fresh_ = false;
  std::optional<long> stale_value_;
  long best_ = 0;
};

// Progress as words: one line for a terminal of the given width, or one plain line.
struct Progress {
  Kind kind = Kind::Unknown;
  std::optional<long> done;  // nullopt: no frame of this run yet
  int64_t expected = -1;
  double elapsed_s = 0;
  std::optional<double> left_s;  // estimated time left
};

std::string bar_line(const Progress& p, int columns);
std::string plain_line(const Progress& p);
std::string clock_text(double seconds);  // 0:07, 1:02:03

// Time left from the frames done since a reference point: the rate so far, applied to
// what remains. nullopt until some frames have been seen to pass.
std::optional<double> time_left(long done, int64_t expected, long ref_done, double ref_s, double now_s);

}  // namespace amwatch
