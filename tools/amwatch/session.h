// amwatch's loop: the runs being followed, the command it started, and what it shows until
// every run has ended.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/amwatch/screen.h"
#include "tools/amwatch/watch.h"

namespace amwatch {

// One run being followed.
struct Watched {
  Kind kind = Kind::Unknown;
  pid_t pid = 0;
  bool own = false;  // started by amwatch
  RunFiles files;
  std::string shown_dir;
  int64_t expected = -1;
  std::string why;
  std::optional<CounterWatch> counter;
  int64_t errlog_before = -1;
  std::optional<long> done;
  bool have_ref = false;
  long ref_done = 0;
  double ref_t = 0;
  bool ended = false, let_go = false;
  int status = 0;
  double last_line_t = -1e9;
  std::string last_line_key = "none";

  Progress progress(double t, double t0) const;
};

class Session {
 public:
  // runs: the command's run first (own = true, not started yet), then the processes.
  Session(std::vector<Watched> runs, Screen screen);

  // Starts the command in dir (when not empty), its output into log (when not empty) or
  // through a pipe shown above the progress. False with *err when it cannot be started.
  bool start(const std::vector<std::string>& command, const std::string& dir, const std::string& log,
             std::string* err);

  // Follows every run to its end; the exit status amwatch ends with. stop_signal is set by a
  // signal handler: once it is, the command is stopped and the processes let go.
  int run(const volatile sig_atomic_t& stop_signal);

 private:
  void drain(bool all);
  void report_end(Watched& w, int stop_signal);
  void announce();

  std::vector<Watched> runs_;
  Screen screen_;
  double t0_;
  int out_fd_ = -1;
  std::string pending_;  // command output not yet ended by a line feed
  int rc_ = 0;
};

}  // namespace amwatch
