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
#include <sstream>
#include <string>
#include <vector>

#include "tools/amwatch/watch.h"
#include "tools/common/runfiles.h"

namespace {

const char kUsage[] =
    "usage: amwatch [options] -- COMMAND [ARG...]   run COMMAND and follow it\n"
    "       amwatch [options] --pid PID             follow a process already running\n"
    "  -C, --dir DIR           the run's directory: counter and parameter files are there,\n"
    "                          and COMMAND runs there (default: the current directory, or\n"
    "                          with --pid the process's own)\n"
    "  --what earmodel|pitchtrack\n"
    "                          which program's files to follow (default: from the\n"
    "                          command's name)\n"
    "  --par FILE              parameter file, relative to the run's directory (default:\n"
    "                          am.par; for pitchtrack its only argument, else amdf.ini)\n"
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

class Screen {
 public:
  Screen(bool tty, double every) : tty_(tty), every_(every) {}
  void progress(const amwatch::Progress& p, double t, bool force) {
    if (tty_) {
      std::string line = amwatch::bar_line(p, terminal_columns());
      if (line != shown_) {
        std::fprintf(stdout, "\r%s\033[K", line.c_str());
        std::fflush(stdout);
        shown_ = line;
      }
      return;
    }
    // Plain lines: one now and then, and only when there is news.
    std::string key = p.done ? std::to_string(*p.done) : "-";
    if (!force && (t - last_t_ < every_ || key == last_key_)) return;
    std::fprintf(stdout, "%s\n", amwatch::plain_line(p).c_str());
    std::fflush(stdout);
    last_t_ = t;
    last_key_ = key;
  }
  // A line of text above the progress line.
  void say(const std::string& line) {
    if (tty_ && !shown_.empty()) std::fputs("\r\033[K", stdout);
    std::fprintf(stdout, "%s\n", line.c_str());
    if (tty_ && !shown_.empty()) std::fputs(shown_.c_str(), stdout);
    std::fflush(stdout);
  }
  void finish() {
    if (tty_ && !shown_.empty()) std::fputs("\r\033[K", stdout);
    shown_.clear();
    std::fflush(stdout);
  }

 private:
  bool tty_;
  double every_;
  std::string shown_;
  double last_t_ = -1e9;
  std::string last_key_ = "none";
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir, what, par, log;
  double every = 5;
  pid_t pid = 0;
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
      pid = static_cast<pid_t>(p);
    }
  }
  if (pid == 0 && command.empty()) return fail(std::string("nothing to follow\n") + kUsage);
  if (pid != 0 && !command.empty()) return fail("give either --pid or a command, not both");

  // Which run: from the options, else from the command or the process itself.
  std::vector<std::string> args;
  amwatch::Kind kind = amwatch::Kind::Unknown;
  if (!command.empty()) {
    args.assign(command.begin() + 1, command.end());
    kind = amwatch::kind_from_name(command[0]);
  } else {
    if (!process_alive(pid)) return fail("no process " + std::to_string(pid));
    auto pa = proc_args(pid);
    if (!pa.empty()) {
      kind = amwatch::kind_from_name(pa[0]);
      args.assign(pa.begin() + 1, pa.end());
    }
    if (kind == amwatch::Kind::Unknown) {
      std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
      kind = amwatch::kind_from_name(comm.substr(0, comm.find('\n')));
    }
    if (dir.empty()) {
      char buf[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf - 1);
      if (n > 0) dir.assign(buf, static_cast<size_t>(n));
    }
  }
  const amwatch::Kind named = kind;
  if (!what.empty()) {
    kind = amwatch::kind_from_name(what);
    if (kind == amwatch::Kind::Unknown) return fail("--what takes earmodel or pitchtrack, not " + what);
    // The program's own arguments only say something when it is that program.
    if (named != kind) args.clear();
  }
  if (kind == amwatch::Kind::Unknown)
    return fail("cannot tell which counter to follow: add --what earmodel or --what pitchtrack");
  if (dir.empty()) dir = ".";
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return fail("no directory " + dir);
  std::string shown_dir = dir;
  if (char* real = realpath(dir.c_str(), nullptr)) {
    shown_dir = real;
    std::free(real);
  }

  amwatch::RunFiles run = amwatch::run_files(kind, dir, args, par);
  std::string why;
  int64_t expected = amwatch::frames_expected(run, &why);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const bool tty = isatty(STDOUT_FILENO);
  Screen screen(tty, every);
  const int64_t errlog_before = modified_ns(run.error_log);

  // Remember the counter as it lies now, before the run can touch it.
  int64_t started_ns = pid ? process_start_ns(pid) : 0;
  amwatch::CounterWatch counter(run.counter, started_ns);
  double t0 = now_s();

  int out_fd = -1;
  if (!command.empty()) {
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
    pid = fork();
    if (pid < 0) return fail(std::string("cannot start ") + command[0] + ": " + std::strerror(errno));
    if (pid == 0) {
      int fd = log_fd >= 0 ? log_fd : fds[1];
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      signal(SIGPIPE, SIG_DFL);
      if (dir != "." && chdir(dir.c_str()) != 0) {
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
  }
  const bool own_child = !command.empty();

  {
    std::string first = std::string("amwatch: following ") + amwatch::kind_name(kind) + " (process " +
                        std::to_string(pid) + ") in " + shown_dir + ": ";
    if (expected >= 0) first += std::to_string(expected) + " frames expected";
    else first += "frames expected unknown (" + why + ")";
    if (counter.stale_value()) first += "; " + run.counter + " still holds " +
                                        std::to_string(*counter.stale_value()) + " from an earlier run";
    screen.say(first);
  }

  std::string pending;  // child output not yet ended by a line feed
  auto drain = [&](bool all) {
    if (out_fd < 0) return;
    char buf[4096];
    // Keep up with a chatty command (a full pipe would stall it), but come back to the
    // counter now and then.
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

  int status = 0;
  bool ended = false, signalled = false;
  long ref_done = 0;
  double ref_t = t0;
  bool have_ref = own_child;  // our own run counts from its start at 0 frames
  std::optional<long> done;
  for (;;) {
    if (own_child) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      ended = (w == pid);
    } else {
      ended = !process_alive(pid);
    }
    if (g_signal && !signalled) {
      signalled = true;
      if (own_child) ::kill(pid, SIGTERM);
      else break;
    }
    if (expected < 0) expected = amwatch::frames_expected(run, &why);
    auto v = counter.poll();
    if (v) {
      if (!have_ref) {
        have_ref = true;
        ref_done = *v;
        ref_t = now_s();
      }
      done = v;
    }
    double t = now_s();
    amwatch::Progress p;
    p.kind = kind;
    p.done = done;
    p.expected = expected;
    p.elapsed_s = t - t0;
    if (done) p.left_s = amwatch::time_left(*done, expected, ref_done, ref_t, t);
    drain(ended);
    if (ended) break;
    screen.progress(p, t, false);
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

  // Final report: what the run reached and how it ended.
  double elapsed = now_s() - t0;
  if (auto v = counter.poll()) done = v;
  std::string last = std::string("amwatch: ") + amwatch::kind_name(kind);
  if (signalled && !own_child) last += " no longer followed";
  else last += " ended";
  last += " after " + amwatch::clock_text(elapsed) + ": " + std::to_string(done.value_or(0));
  if (expected >= 0) last += " of " + std::to_string(expected);
  last += " frames";
  int rc = 0;
  if (own_child) {
    if (WIFEXITED(status)) rc = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) rc = 128 + WTERMSIG(status);
    if (WIFSIGNALED(status)) last += ", stopped by signal " + std::to_string(WTERMSIG(status));
    else if (rc != 0) last += ", exit status " + std::to_string(rc);
  } else if (signalled) {
    rc = 128 + g_signal;
  }
  if (expected >= 0 && done.value_or(0) < expected && !signalled) last += " (short of what was expected)";
  std::fprintf(stdout, "%s\n", last.c_str());

  // earmodel always ends with status 0: its error log is the only sign of failure.
  if (!run.error_log.empty()) {
    std::string text = read_file(run.error_log);
    // Only a log this run has written counts, not one an earlier run left.
    if (modified_ns(run.error_log) != errlog_before && !text.empty()) {
      std::fprintf(stdout, "amwatch: earmodel reported in %s:\n%s%s", run.error_log.c_str(), text.c_str(),
                   text.back() == '\n' ? "" : "\n");
      if (rc == 0) rc = 1;
    }
  }
  std::fflush(stdout);
  return rc;
}
