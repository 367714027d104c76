// Runs the kestro program as a user would, with a chosen environment and standard input, and
// always within a time limit.
#pragma once
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestro_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// terminal: the program leads a session of its own on a pseudo-terminal. job: a small shell
// leads the session and runs the program as its foreground job, so that Ctrl-Z stops it as
// it would under a real shell.
enum class Stdin { null, pipe, terminal, job };

struct Options {
  std::vector<std::string> args;
  // When given, run this instead of kestro with args (the first element a full path); KESTRO
  // in its environment names the program.
  std::vector<std::string> command;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  Stdin in = Stdin::null;
  fs::path cwd;
  std::chrono::milliseconds limit = 60000ms;
  long address_space_kb = 0;  // when not 0, the program's address-space limit (ulimit -v)
  // Called in the parent while the program runs, with the write end of its standard input
  // (pipe) or the terminal's master side (terminal, job), and the program's pid.
  std::function<void(int fd, pid_t pid)> during;
};

struct Result {
  bool timed_out = false;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string out, err;
  std::chrono::duration<double> elapsed{};
  bool terminal_restored = true;  // terminal stdin: canonical mode and echo back afterwards
};

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline Result run(const Options& o) {
  const fs::path out = o.cwd / ".stdout", err = o.cwd / ".stderr";
  int in_fd[2] = {-1, -1};
  int master = -1, slave = -1;
  if (o.in == Stdin::pipe && ::pipe(in_fd) != 0) std::abort();
  const bool tty = o.in == Stdin::terminal || o.in == Stdin::job;
  if (tty && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  int pid_pipe[2] = {-1, -1};
  if (o.in == Stdin::job && ::pipe(pid_pipe) != 0) std::abort();

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!o.env.count(key) && key != "KESTRO") env_strings.push_back(kv);
  }
  for (auto& [k, v] : o.env)
    if (v) env_strings.push_back(k + "=" + *v);
  env_strings.push_back(std::string("KESTRO=") + KIT_BIN_DIR + "/kestro");
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string kestro = std::string(KIT_BIN_DIR) + "/kestro";
  std::string program = o.command.empty() ? kestro : o.command[0];
  std::vector<std::string> args = {program};
  if (o.command.empty()) args.insert(args.end(), o.args.begin(), o.args.end());
  else args = o.command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    if (o.address_space_kb) {
      rlimit l{rlim_t(o.address_space_kb) * 1024, rlim_t(o.address_space_kb) * 1024};
      ::setrlimit(RLIMIT_AS, &l);
    }
    if (o.in == Stdin::job) {
      // The shell: session leader with the terminal, the program its foreground job.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::signal(SIGTTOU, SIG_IGN);
      ::close(master);
      ::close(pid_pipe[0]);
      pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(slave, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        ::close(pid_pipe[1]);
      } else {
        ::setpgid(job, job);
        ::tcsetpgrp(slave, job);
        [[maybe_unused]] ssize_t n = ::write(pid_pipe[1], &job, sizeof job);
        ::close(pid_pipe[1]);
        int st = 0;
        while (::waitpid(job, &st, 0) < 0 && errno == EINTR) {}
        if (WIFSIGNALED(st)) {
          ::signal(WTERMSIG(st), SIG_DFL);
          ::kill(::getpid(), WTERMSIG(st));
        }
        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 127);
      }
    }
    if (tty) {
      if (o.in == Stdin::terminal) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
      }
      ::dup2(slave, 0);
      ::close(master);
    } else if (o.in == Stdin::pipe) {
      ::dup2(in_fd[0], 0);
      ::close(in_fd[1]);
    } else {
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
    }
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int feed = -1;
  if (o.in == Stdin::pipe) {
    ::close(in_fd[0]);
    feed = in_fd[1];
  }
  if (tty) feed = master;
  pid_t program_pid = pid;
  if (o.in == Stdin::job) {
    ::close(pid_pipe[1]);
    if (::read(pid_pipe[0], &program_pid, sizeof program_pid) != sizeof program_pid) program_pid = pid;
    ::close(pid_pipe[0]);
  }
  if (o.during) o.during(feed, program_pid);

  Result r;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() - t0 > o.limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  r.elapsed = std::chrono::steady_clock::now() - t0;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (tty) {
    termios t{};
    ::tcgetattr(slave, &t);
    r.terminal_restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    ::close(slave);
    ::close(master);
  }
  if (feed >= 0 && o.in == Stdin::pipe) ::close(feed);
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// The state letter of a running process (R, S, T for stopped...), or 0 if it is gone.
inline char process_state(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A scratch folder of the test's own.
struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/kestro-test-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reproducible, full-range samples: a mix-up of samples or blocks cannot go unseen.
inline std::string signal_bytes(std::size_t samples, std::uint32_t seed = 12345) {
  std::string b(2 * samples, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < samples; ++i) {
    x = x * 1664525u + 1013904223u;
    b[2 * i] = char(x >> 16);
    b[2 * i + 1] = char(x >> 24);
  }
  return b;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

}  // namespace kestro_test
