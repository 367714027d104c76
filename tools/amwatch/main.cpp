// amwatch: follows an earmodel or pitchtrack run through its progress counter file
// and shows frames done, frames expected and the time left, until the run ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/amwatch/watch.h"
#include "tools/common/runfiles.h"

namespace {

const char kUsage[] =
    "usage: amwatch [options] -- COMMAND [ARG...]   run COMMAND and follow it\n"
    "       amwatch [options] --pid PID             follow a process already running\n"
    "       (--pid may be given more than once, and together with a COMMAND: one line each)\n"
    "  -C, --dir DIR           the run's directory: counter and parameter files are there,\n"
    "                          and COMMAND runs there (default: the current directory, or\n"
    "                          with --pid the process's own)\n"
    "  --what earmodel|pitchtrack\n"
    "                          the program, for a run whose name does not say (default:\n"
    "                          from the command's or the process's name)\n"
    "  --par FILE              parameter file, relative to the run's directory (default:\n"
    "                          am.par; for pitchtrack its only argument, else amdf.ini);\n"
    "                          only when one run is followed\n"
    "  --every SEC             seconds between progress lines when the output is not a\n"
    "                          terminal (default 5)\n"
    "  --log FILE              put COMMAND's own output in FILE instead of showing it\n";

volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

int fail(const std::string& msg) {
  std::fprintf(stderr, "amwatch: %s\n", msg.c_str());
  return 2;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int64_t wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t modified_ns(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// /proc/PID/stat: state and start time (after the command name, which may hold blanks).
bool proc_stat(pid_t pid, char* state, unsigned long long* start_ticks) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  in >> *state;
  for (int i = 4; i <= 21 && in >> field; ++i) {
  }
  return static_cast<bool>(in >> *start_ticks);
}

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  char state = 0;
  unsigned long long ticks = 0;
  if (proc_stat(pid, &state, &ticks)) return state != 'Z' && state != 'X';
  return true;
}

// Wall-clock start of a process, from its start in clock ticks since boot.
int64_t process_start_ns(pid_t pid) {
  char state = 0;
  unsigned long long ticks = 0;
  if (!proc_stat(pid, &state, &ticks)) return 0;
  timespec boot;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  double age = boot.tv_sec + boot.tv_nsec / 1e9 - static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
  return wall_ns() - static_cast<int64_t>(age * 1e9);
}

std::vector<std::string> proc_args(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == 0) {
      v.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return v;
}

int terminal_columns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

// pitchtrack prints a dot per record; the bar already shows that, so a long run of
// dots is cut to three.
std::string shorten_dots(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] == '.') ++j;
    if (j - i > 3) {
      out += "...";
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The progress lines, one per run still going. On a terminal they are redrawn in
// place as one block; otherwise each run prints a plain line now and then.
class Screen {
 public:
  Screen(bool tty, double every) : tty_(tty), every_(every) {}
  bool tty() const { return tty_; }
  double every() const { return every_; }

  void draw(const std::vector<std::string>& lines) {
    if (lines == shown_) return;
    to_block_start();
    // Each line cleared before it is written; below the last, whatever an earlier,
    // longer block left.
    for (size_t i = 0; i < lines.size(); ++i)
      std::fprintf(stdout, "\033[K%s%s", lines[i].c_str(), i + 1 < lines.size() ? "\n" : "");
    std::fputs("\033[J", stdout);
    shown_ = lines;
    std::fflush(stdout);
  }
  // A line of text above the progress lines.
  void say(const std::string& line) {
    if (tty_ && !shown_.empty()) {
      to_block_start();
      std::fputs("\033[J", stdout);
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    if (tty_ && !shown_.empty()) {
      std::vector<std::string> again;
      again.swap(shown_);
      draw(again);
    }
    std::fflush(stdout);
  }
  void finish() { draw({}); }

 private:
  void to_block_start() {
    if (shown_.empty()) return;
    std::fputs("\r", stdout);
    if (shown_.size() > 1) std::fprintf(stdout, "\033[%zuA", shown_.size() - 1);
  }
  bool tty_;
  double every_;
  std::vector<std::string> shown_;
};

// One run being followed.
struct Watched {
  amwatch::Kind kind = amwatch::Kind::Unknown;
  pid_t pid = 0;
  bool own = false;  // started by amwatch
  amwatch::RunFiles files;
  std::string shown_dir;
  int64_t expected = -1;
  std::string why;
  std::optional<amwatch::CounterWatch> counter;
  int64_t errlog_before = -1;
  std::optional<long> done;
  bool have_ref = false;
  long ref_done = 0;
  double ref_t = 0;
  bool ended = false, let_go = false;
  int status = 0;
  double last_line_t = -1e9;
  std::string last_line_key = "none";

  amwatch::Progress progress(double t, double t0) const {
    amwatch::Progress p;
    p.kind = kind;
    p.done = done;
    p.expected = expected;
    p.elapsed_s = t - t0;
    if (done) p.left_s = amwatch::time_left(*done, expected, ref_done, ref_t, t);
    return p;
  }
};

std::string proc_name(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  return comm.substr(0, comm.find('\n'));
}

// The program a process runs, with its arguments. A process started from a shell
// may not have become the program yet, so an unknown name is looked at again for a
// moment.
amwatch::Kind process_kind(pid_t pid, std::vector<std::string>* args) {
  for (int tries = 0; tries < 40; ++tries) {
    // The program's own arguments follow its name, also behind an interpreter
    // ("/bin/sh pitchtrack amdf.ini").
    auto pa = proc_args(pid);
    for (size_t i = 0; i < pa.size(); ++i) {
      amwatch::Kind k = amwatch::kind_from_name(pa[i]);
      if (k != amwatch::Kind::Unknown) {
        args->assign(pa.begin() + static_cast<std::ptrdiff_t>(i) + 1, pa.end());
        return k;
      }
    }
    amwatch::Kind k = amwatch::kind_from_name(proc_name(pid));
    if (k != amwatch::Kind::Unknown) return k;
    if (!process_alive(pid)) break;
    ::usleep(50000);
  }
  return amwatch::Kind::Unknown;
}

std::string process_cwd(pid_t pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, what, par, log;
  double every = 5;
  std::vector<pid_t> pids;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) command.push_back(argv[i]);
      break;
    }
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a != "-C" && a != "--dir" && a != "--what" && a != "--par" && a != "--every" &&
        a != "--log" && a != "--pid")
      return fail("unknown argument " + a + " (a command goes after --)\n" + kUsage);
    if (i + 1 >= argc) return fail(a + " needs a value");
    std::string v = argv[++i];
    char* end = nullptr;
    if (a == "-C" || a == "--dir") dir = v;
    else if (a == "--what") what = v;
    else if (a == "--par") par = v;
    else if (a == "--log") log = v;
    else if (a == "--every") {
      every = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !(every > 0)) return fail("bad value for --every: " + v);
    } else {
      long p = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end || p <= 0) return fail("bad process id: " + v);
      pids.push_back(static_cast<pid_t>(p));
    }
  }
  if (pids.empty() && command.empty()) return fail(std::string("nothing to follow\n") + kUsage);
  const size_t n_runs = pids.size() + (command.empty() ? 0 : 1);
  if (!par.empty() && n_runs > 1) return fail("--par names one run's parameter file; follow one run only");
  amwatch::Kind what_kind = amwatch::Kind::Unknown;
  if (!what.empty()) {
    what_kind = amwatch::kind_from_name(what);
    if (what_kind == amwatch::Kind::Unknown) return fail("--what takes earmodel or pitchtrack, not " + what);
  }
  if (!dir.empty()) {
    struct stat dst;
    if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return fail("no directory " + dir);
  }

  // Which runs, and their files: the command first, then the processes in order.
  std::vector<Watched> runs;
  auto add_run = [&](pid_t pid, amwatch::Kind named, std::vector<std::string> args,
                     std::string run_dir) -> std::string {
    Watched w;
    w.pid = pid;
    w.kind = named;
    if (w.kind == amwatch::Kind::Unknown) {
      w.kind = what_kind;
      args.clear();  // a wrapper's arguments are not the program's
    }
    if (w.kind == amwatch::Kind::Unknown)
      return "cannot tell which counter to follow" +
             (pid ? " for process " + std::to_string(pid) : std::string()) +
             ": add --what earmodel or --what pitchtrack";
    if (run_dir.empty()) run_dir = ".";
    w.files = amwatch::run_files(w.kind, run_dir, args, par);
    w.shown_dir = run_dir;
    if (char* real = realpath(run_dir.c_str(), nullptr)) {
      w.shown_dir = real;
      std::free(real);
    }
    runs.push_back(std::move(w));
    return "";
  };
  if (!command.empty()) {
    std::string err = add_run(0, amwatch::kind_from_name(command[0]),
                              std::vector<std::string>(command.begin() + 1, command.end()), dir);
    if (!err.empty()) return fail(err);
    runs.back().own = true;
  }
  // A process that ended before amwatch came has nothing left to show; the others
  // are still followed (a short run started in the background may well be done).
  std::vector<pid_t> gone;
  for (pid_t pid : pids) {
    if (!process_alive(pid)) {
      gone.push_back(pid);
      continue;
    }
    std::vector<std::string> args;
    amwatch::Kind k = process_kind(pid, &args);
    std::string err = add_run(pid, k, args, dir.empty() ? process_cwd(pid) : dir);
    if (!err.empty()) return fail(err);
  }

  for (pid_t pid : gone)
    std::fprintf(stdout, "amwatch: process %d has already ended\n", static_cast<int>(pid));
  if (runs.empty()) return 0;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Screen screen(isatty(STDOUT_FILENO), every);

  // Remember each counter as it lies now, before a run can touch it.
  for (Watched& w : runs) {
    w.expected = amwatch::frames_expected(w.files, &w.why);
    w.errlog_before = modified_ns(w.files.error_log);
    w.counter.emplace(w.files.counter, w.pid ? process_start_ns(w.pid) : 0);
  }
  const double t0 = now_s();

  int out_fd = -1;
  if (!command.empty()) {
    Watched& w = runs.front();
    int fds[2] = {-1, -1};
    int log_fd = -1;
    if (!log.empty()) {
      log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log_fd < 0) return fail("cannot create " + log + ": " + std::strerror(errno));
    } else if (pipe2(fds, O_CLOEXEC) != 0) {
      return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    std::vector<char*> cargv;
    for (auto& s : command) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    w.pid = fork();
    if (w.pid < 0) return fail(std::string("cannot start ") + command[0] + ": " + std::strerror(errno));
    if (w.pid == 0) {
      int fd = log_fd >= 0 ? log_fd : fds[1];
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      signal(SIGPIPE, SIG_DFL);
      if (!dir.empty() && chdir(dir.c_str()) != 0) {
        dprintf(STDERR_FILENO, "amwatch: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
        _exit(127);
      }
      execvp(cargv[0], cargv.data());
      dprintf(STDERR_FILENO, "amwatch: cannot run %s: %s\n", cargv[0], std::strerror(errno));
      _exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    if (fds[1] >= 0) ::close(fds[1]);
    out_fd = fds[0];
    w.have_ref = true;  // our own run counts from its start at 0 frames
    w.ref_t = t0;
  }

  for (const Watched& w : runs) {
    std::string first = std::string("amwatch: following ") + amwatch::kind_name(w.kind) + " (process " +
                        std::to_string(w.pid) + ") in " + w.shown_dir + ": ";
    if (w.expected >= 0) first += std::to_string(w.expected) + " frames expected";
    else first += "frames expected unknown (" + w.why + ")";
    if (w.counter->stale_value())
      first += "; " + w.files.counter.substr(w.files.counter.rfind('/') + 1) + " still holds " + std::to_string(*w.counter->stale_value()) +
               " from an earlier run";
    screen.say(first);
  }

  std::string pending;  // command output not yet ended by a line feed
  auto drain = [&](bool all) {
    if (out_fd < 0) return;
    char buf[4096];
    // Keep up with a chatty command (a full pipe would stall it), but come back to the
    // counters now and then.
    for (int chunks = 0; all || chunks < 256; ++chunks) {
      pollfd pfd{out_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) break;
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_fd);
        out_fd = -1;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = shorten_dots(pending.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      screen.say(line);
      pending.erase(0, nl + 1);
    }
  };

  // How a run ended, in one line, and its share of the exit status.
  int rc = 0;
  auto report_end = [&](Watched& w) {
    if (auto v = w.counter->poll()) w.done = v;
    std::string last = std::string("amwatch: ") + amwatch::kind_name(w.kind) +
                       (w.let_go ? " no longer followed" : " ended") + " after " +
                       amwatch::clock_text(now_s() - t0) + ": " + std::to_string(w.done.value_or(0));
    if (w.expected >= 0) last += " of " + std::to_string(w.expected);
    last += " frames";
    int run_rc = 0;
    if (w.own) {
      if (WIFEXITED(w.status)) run_rc = WEXITSTATUS(w.status);
      else if (WIFSIGNALED(w.status)) run_rc = 128 + WTERMSIG(w.status);
      if (WIFSIGNALED(w.status)) last += ", stopped by signal " + std::to_string(WTERMSIG(w.status));
      else if (run_rc != 0) last += ", exit status " + std::to_string(run_rc);
    } else if (w.let_go) {
      run_rc = 128 + g_signal;
    }
    if (w.expected >= 0 && w.done.value_or(0) < w.expected && !w.let_go)
      last += " (short of what was expected)";
    screen.say(last);
    // earmodel always ends with status 0: its error log is the only sign of failure.
    // Only a log this run has written counts, not one an earlier run left.
    if (!w.files.error_log.empty() && modified_ns(w.files.error_log) != w.errlog_before) {
      std::string text = read_file(w.files.error_log);
      if (!text.empty()) {
        screen.say("amwatch: earmodel reported in " + w.files.error_log + ":");
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) screen.say(line);
        if (run_rc == 0) run_rc = 1;
      }
    }
    if (rc == 0) rc = run_rc;
  };

  bool signalled = false;
  for (;;) {
    if (g_signal && !signalled) {
      signalled = true;
      for (Watched& w : runs) {
        if (w.ended) continue;
        if (w.own) ::kill(w.pid, SIGTERM);
        else w.let_go = true;  // not ours to stop
      }
    }
    const double t = now_s();
    bool all_ended = true;
    for (Watched& w : runs) {
      if (w.ended) continue;
      bool gone;
      if (w.own) gone = waitpid(w.pid, &w.status, WNOHANG) == w.pid;
      else gone = w.let_go || !process_alive(w.pid);
      if (w.expected < 0) w.expected = amwatch::frames_expected(w.files, &w.why);
      if (auto v = w.counter->poll()) {
        if (!w.have_ref) {
          w.have_ref = true;
          w.ref_done = *v;
          w.ref_t = t;
        }
        w.done = v;
      }
      if (gone) {
        if (w.own) drain(true);
        w.ended = true;
        report_end(w);
        continue;
      }
      all_ended = false;
    }
    drain(false);
    if (all_ended) break;

    std::vector<std::string> lines;
    for (Watched& w : runs) {
      if (w.ended) continue;
      amwatch::Progress p = w.progress(t, t0);
      if (screen.tty()) {
        lines.push_back(amwatch::bar_line(p, terminal_columns()));
        continue;
      }
      // Plain lines: one now and then, and only when there is news.
      std::string key = p.done ? std::to_string(*p.done) : "-";
      if (t - w.last_line_t < screen.every() || key == w.last_line_key) continue;
      screen.say(amwatch::plain_line(p));
      w.last_line_t = t;
      w.last_line_key = key;
    }
    if (screen.tty()) screen.draw(lines);

    if (out_fd >= 0) {
      pollfd pfd{out_fd, POLLIN, 0};
      ::poll(&pfd, 1, 100);
    } else {
      ::usleep(100000);
    }
  }
  drain(true);
  if (!pending.empty()) screen.say(shorten_dots(pending));
  screen.finish();
  std::fflush(stdout);
  return rc;
}
