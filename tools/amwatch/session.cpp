/*
 * Follows one or more runs to their end by polling counter files, and turns the result into one
 * exit status. The constructor notes the state of the counters and error logs, so it must come
 * before start, which forks the command of the first run; run then loops until no run is left.
 * Each pass checks which runs have ended, polls their counters, passes on the command's piped
 * output and shows progress. A run that ends goes through report_end once, which also sets the
 * shared exit status rc_.
 */
#include "tools/amwatch/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/amwatch/procs.h"

namespace amwatch {
namespace {

// Monotonic, so setting the system clock during a run does not disturb elapsed times or rates. The
// values compare only with each other, not with file times.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Gives -1 for an empty path or a file that cannot be examined. A log that first appears during
// the run thus differs from its earlier -1 and counts as written.
int64_t modified_ns(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A file that cannot be opened gives an empty string, which report_end takes as nothing to report.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// t and t0 must both come from now_s. left_s stays unset until there is a count, and also when
// time_left finds no rate.
Progress Watched::progress(double t, double t0) const {
  Progress p;
  p.kind = kind;
  p.done = done;
  p.expected = expected;
  p.elapsed_s = t - t0;
  if (done) p.left_s = time_left(*done, expected, ref_done, ref_t, t);
  return p;
}

Session::Session(std::vector<Watched> runs, Screen screen) : runs_(std::move(runs)), screen_(screen) {
  // Remember each counter as it lies now, before a run can touch it.
  for (Watched& w : runs_) {
    w.expected = frames_expected(w.files, &w.why);
    w.errlog_before = modified_ns(w.files.error_log);
    // The command's own run has no pid yet, so it passes 0 and a counter already on disk is held
    // stale until it changes. For a running process the start time tells its own counter from an
    // older one.
    w.counter.emplace(w.files.counter, w.pid ? process_start_ns(w.pid) : 0);
  }
  t0_ = now_s();
}

// Works on the first run, so runs_ must not be empty. True means only that the fork succeeded: a
// bad directory or program shows up later as exit status 127.
bool Session::start(const std::vector<std::string>& command, const std::string& dir, const std::string& log,
                    std::string* err) {
  Watched& w = runs_.front();
  int fds[2] = {-1, -1};
  int log_fd = -1;
  if (!log.empty()) {
    log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      *err = "cannot create " + log + ": " + std::strerror(errno);
      return false;
    }
  } else if (pipe2(fds, O_CLOEXEC) != 0) {
    *err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // execvp wants writable char pointers. cargv points into words, so words must stay alive and
  // unchanged until the exec.
  std::vector<std::string> words = command;
  std::vector<char*> cargv;
  for (auto& s : words) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  w.pid = fork();
  if (w.pid < 0) {
    *err = "cannot start " + command[0] + ": " + std::strerror(errno);
    return false;
  }
  if (w.pid == 0) {
    int fd = log_fd >= 0 ? log_fd : fds[1];
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive execvp while
    // the original descriptors close by themselves.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // An ignored signal stays ignored across exec, so the default is put back for the command.
    signal(SIGPIPE, SIG_DFL);
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      dprintf(STDERR_FILENO, "amwatch: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
      // _exit rather than exit, so that output buffered by the parent before the fork is not
      // written a second time by the child.
      _exit(127);
    }
    // Comes after chdir, so a relative program such as ./earmodel is looked up in dir. It returns
    // only on failure.
    execvp(cargv[0], cargv.data());
    dprintf(STDERR_FILENO, "amwatch: cannot run %s: %s\n", cargv[0], std::strerror(errno));
    _exit(127);
  }
  if (log_fd >= 0) ::close(log_fd);
  // The parent must give up its write end, or reading the pipe would never reach end of file.
  if (fds[1] >= 0) ::close(fds[1]);
  out_fd_ = fds[0];
  w.have_ref = true;  // our own run counts from its start at 0 frames
  w.ref_t = t0_;
  return true;
}

void Session::announce() {
  for (const Watched& w : runs_) {
    std::string first = std::string("amwatch: following ") + kind_name(w.kind) + " (process " +
                        std::to_string(w.pid) + ") in " + w.shown_dir + ": ";
    if (w.expected >= 0)
      first += std::to_string(w.expected) + " frames expected";
    else
      first += "frames expected unknown (" + w.why + ")";
    if (w.counter->stale_value())
      first += "; " + w.files.counter.substr(w.files.counter.rfind('/') + 1) + " still holds " +
               std::to_string(*w.counter->stale_value()) + " from an earlier run";
    screen_.say(first);
  }
}

// With all set, reads until the pipe is empty or closed; otherwise stops after 256 chunks of 4096
// bytes, 1 MiB.
void Session::drain(bool all) {
  if (out_fd_ < 0) return;
  char buf[4096];
  // Keep up with a chatty command (a full pipe would stall it), but come back to the
  // counters now and then.
  for (int chunks = 0; all || chunks < 256; ++chunks) {
    pollfd pfd{out_fd_, POLLIN, 0};
    // A timeout of zero never waits, so a pipe kept open by a child of the command cannot hold up
    // the loop.
    if (::poll(&pfd, 1, 0) <= 0) break;
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      break;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t nl;
  // Only whole lines are shown. An unfinished one stays in pending_ for the next call, or for the
  // end of run.
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = shorten_dots(pending_.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    screen_.say(line);
    pending_.erase(0, nl + 1);
  }
}

// How a run ended, in one line, and its share of the exit status.
void Session::report_end(Watched& w, int stop_signal) {
  // One last look catches a count written after the loop's poll. When it gives nothing, the last
  // known count stands.
  if (auto v = w.counter->poll()) w.done = v;
  std::string last = std::string("amwatch: ") + kind_name(w.kind) +
                     (w.let_go ? " no longer followed" : " ended") + " after " + clock_text(now_s() - t0_) +
                     ": " + std::to_string(w.done.value_or(0));
  if (w.expected >= 0) last += " of " + std::to_string(w.expected);
  last += " frames";
  // Follows the shell's convention: a command killed by signal 15 gives 128 + 15 = 143.
  int run_rc = 0;
  if (w.own) {
    if (WIFEXITED(w.status))
      run_rc = WEXITSTATUS(w.status);
    else if (WIFSIGNALED(w.status))
      run_rc = 128 + WTERMSIG(w.status);
    if (WIFSIGNALED(w.status))
      last += ", stopped by signal " + std::to_string(WTERMSIG(w.status));
    else if (run_rc != 0)
      last += ", exit status " + std::to_string(run_rc);
  } else if (w.let_go) {
    run_rc = 128 + stop_signal;
  }
  // A run that was let go may still be counting, so a low count says nothing about it.
  if (w.expected >= 0 && w.done.value_or(0) < w.expected && !w.let_go)
    last += " (short of what was expected)";
  screen_.say(last);
  // earmodel always ends with status 0: its error log is the only sign of failure.
  // Only a log this run has written counts, not one an earlier run left.
  if (!w.files.error_log.empty() && modified_ns(w.files.error_log) != w.errlog_before) {
    std::string text = read_file(w.files.error_log);
    if (!text.empty()) {
      screen_.say("amwatch: earmodel reported in " + w.files.error_log + ":");
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) screen_.say(line);
      if (run_rc == 0) run_rc = 1;
    }
  }
  // The first failure to be reported wins, in the order the runs end; later ones do not replace
  // it.
  if (rc_ == 0) rc_ = run_rc;
}

int Session::run(const volatile sig_atomic_t& stop_signal) {
  announce();
  bool signalled = false;
  for (;;) {
    // Read once per pass, so the handler cannot change the value between the test here and
    // report_end.
    const int sig = stop_signal;
    // SIGTERM goes out only once. The command is still followed until waitpid collects it, while
    // runs let go end in this same pass.
    if (sig && !signalled) {
      signalled = true;
      for (Watched& w : runs_) {
        if (w.ended) continue;
        if (w.own)
          ::kill(w.pid, SIGTERM);
        else
          w.let_go = true;  // not ours to stop
      }
    }
    const double t = now_s();
    bool all_ended = true;
    for (Watched& w : runs_) {
      if (w.ended) continue;
      bool gone;
      if (w.own)
        gone = waitpid(w.pid, &w.status, WNOHANG) == w.pid;
      else
        gone = w.let_go || !process_alive(w.pid);
      // Tried again on each pass while unknown, since the parameter file may turn up or become
      // readable after the start.
      if (w.expected < 0) w.expected = frames_expected(w.files, &w.why);
      if (auto v = w.counter->poll()) {
        // A process joined midway is timed from the first count seen, so frames done before that
        // do not inflate its rate.
        if (!w.have_ref) {
          w.have_ref = true;
          w.ref_done = *v;
          w.ref_t = t;
        }
        w.done = v;
      }
      if (gone) {
        // Empties the pipe first, so the command's last words appear before the line saying how it
        // ended.
        if (w.own) drain(true);
        w.ended = true;
        report_end(w, sig);
        continue;
      }
      all_ended = false;
    }
    drain(false);
    if (all_ended) break;

    std::vector<std::string> lines;
    for (Watched& w : runs_) {
      if (w.ended) continue;
      Progress p = w.progress(t, t0_);
      if (screen_.tty()) {
        lines.push_back(bar_line(p, terminal_columns()));
        continue;
      }
      // Plain lines: one now and then, and only when there is news.
      std::string key = p.done ? std::to_string(*p.done) : "-";
      // The starting values of last_line_t and last_line_key let the first pass print. "-" stands
      // for no count yet, so the waiting line is not repeated.
      if (t - w.last_line_t < screen_.every() || key == w.last_line_key) continue;
      screen_.say(plain_line(p));
      w.last_line_t = t;
      w.last_line_key = key;
    }
    if (screen_.tty()) screen_.draw(lines);

    // Output from the command wakes the loop early; otherwise a pass comes about every 100 ms.
    if (out_fd_ >= 0) {
      pollfd pfd{out_fd_, POLLIN, 0};
      ::poll(&pfd, 1, 100);
    } else {
      ::usleep(100000);
    }
  }
  drain(true);
  // Output whose last line has no line feed would otherwise be lost.
  if (!pending_.empty()) screen_.say(shorten_dots(pending_));
  screen_.finish();
  std::fflush(stdout);
  return rc_;
}

}  // namespace amwatch
