#include "testsupport/testkit.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace fs = std::filesystem;

std::string bin_path(const std::string& program) { return std::string(KIT_BIN_DIR) + "/" + program; }
std::string source_path(const std::string& relative) { return std::string(KIT_SOURCE_DIR) + "/" + relative; }

// A given parent wins, then a TMPDIR that is set and not empty, then /tmp.
ScratchDir::ScratchDir(const std::string& tag, const std::string& parent) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string under = !parent.empty() ? parent : tmp && *tmp ? tmp : "/tmp";
  std::string tmpl = under + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the six X's in tmpl itself, so path_ has to be taken from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + tmpl);
  path_ = tmpl;
}

// Errors go into ec and are dropped, since a destructor should not throw and a leftover folder
// should not fail a test.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may leave folders without write permission behind; open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are skipped because permissions() would follow them and change a folder outside the
    // scratch one. The iterator descends on its next increment, so a folder is opened up before it
    // is entered.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// The working directory belongs to the whole process, so other threads see the change as well.
InDir::InDir(const std::string& dir) : old_(fs::current_path().string()) {
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir: " + dir);
}
InDir::~InDir() {
  // A destructor cannot report this by throwing, and going on would run later tests in the wrong
  // folder.
  if (::chdir(old_.c_str()) != 0) std::abort();
}

void write_file(const std::string& path, const std::string& bytes) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);  // a failure shows as the write's
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string read_file(const std::string& path) {
  // What could be read: a /proc file whose process ends between the open and the read fails
  // with ESRCH, which a stream would throw for.
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return out;
}

// lstat looks at the name itself, so a link with a missing target counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string sample_bytes(const std::vector<std::int16_t>& samples) {
  std::string b(2 * samples.size(), '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Made unsigned before shifting: -2 becomes 0xFFFE and is written as FE FF.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    b[2 * i] = static_cast<char>(v & 0xFF);
    b[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return b;
}

// The reverse of sample_bytes; an odd byte at the end is dropped.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> s(bytes.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast a byte such as 0xFF could be extended to a negative int and spoil
    // the other half.
    const auto lo = static_cast<unsigned char>(bytes[2 * i]),
               hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return s;
}

std::vector<double> doubles_of(const std::string& bytes) {
  std::vector<double> d(bytes.size() / 8);
  for (std::size_t i = 0; i < d.size(); ++i) {
    std::uint64_t u = 0;
    // The bytes are little-endian, so the loop starts at the last and most significant one; the
    // result does not depend on the host's byte order.
    for (int k = 7; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[8 * i + k]);
    static_assert(sizeof(double) == sizeof(u));
    std::memcpy(&d[i], &u, sizeof u);
  }
  return d;
}

namespace {

// What the program printed lands in unnamed memory files, so a chatty program never blocks on
// a full pipe while the test is busy in `during`.
int output_file(const char* name) {
  // The child's copies made by dup2 do not inherit close-on-exec, so its standard output survives
  // exec while this descriptor does not leak into it.
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create");
  return fd;
}

std::string contents(int fd) {
  std::string s;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // pread leaves the file position alone. The child shares that position, so a plain read or
    // seek here would move the place where it writes next.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return s;
}

std::string program_path(const std::string& arg0) {
  return arg0.find('/') == std::string::npos ? bin_path(arg0) : arg0;
}

// The program's environment, made before fork: between fork and exec a child of a test with
// several threads may call nothing that allocates.
std::vector<std::string> environment(const RunOptions& o) {
  // The map keeps one value per name, so an override replaces the inherited variable instead of
  // standing beside it.
  std::map<std::string, std::string> vars;
  if (!o.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      // Split at the first '=', since a value may contain more of them.
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  // An entry with a value sets the variable, and one without removes it, even if it was inherited.
  for (const auto& [k, v] : o.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

// Everything the terminal shows until the program and whatever it started let go of it, kept
// where the test can look at it meanwhile.
void drain(int master, const std::atomic<bool>& ended, std::string& shown, std::mutex& lock) {
  char buf[4096];
  // max() means that no deadline is set yet. The first quiet poll after the program has ended sets
  // it two seconds ahead.
  auto give_up = std::chrono::steady_clock::time_point::max();
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The short timeout lets the loop notice `ended` even when nothing is printed.
    const int n = ::poll(&p, 1, 20);
    if (n > 0) {
      const ssize_t k = ::read(master, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;  // EIO: the last of the terminal's users has closed it
      std::lock_guard<std::mutex> hold(lock);
      shown.append(buf, static_cast<std::size_t>(k));
      continue;
    }
    // A process it started may hold the terminal after the program itself has ended.
    if (ended && give_up == std::chrono::steady_clock::time_point::max())
      give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (std::chrono::steady_clock::now() > give_up) break;
  }
}

// Input::job, in the child that leads the session: the program goes on in a new process group in
// the terminal's foreground, its pid told through `tell`; the leader ends as the program did.
void lead_job(int terminal, int tell) {
  ::signal(SIGTTOU, SIG_IGN);
  // SIGTTOU is ignored across the fork because both processes call tcsetpgrp, and a caller in a
  // background group would be stopped by it. Both also set the group, so it exists whichever of
  // them runs first.
  const pid_t job = ::fork();
  if (job < 0) ::_exit(126);
  if (job == 0) {
    ::setpgid(0, 0);
    ::tcsetpgrp(terminal, ::getpid());
    ::signal(SIGTTOU, SIG_DFL);
    ::close(tell);
    // Only the job returns to start(), which goes on to exec; the leader ends inside this
    // function.
    return;
  }
  ::setpgid(job, job);
  ::tcsetpgrp(terminal, job);
  [[maybe_unused]] const ssize_t n = ::write(tell, &job, sizeof job);
  ::close(tell);
  int st = 0;
  while (::waitpid(job, &st, 0) < 0 && errno == EINTR) {
  }
  // The leader dies of the same signal, with its default action restored, so that the test's
  // waitpid sees a signal and not an exit code.
  if (WIFSIGNALED(st)) {
    ::signal(WTERMSIG(st), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(st));
  }
  ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 127);
}

// A program killed by the test goes with what it started that is still in its process group.
void kill_group(pid_t leader) {
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
}

}  // namespace

// What a started program holds until it is collected; the threads refer to it, so it stays put.
struct Started::State {
  // A copy, because the writer thread still reads the input after start() has returned.
  RunOptions o;
  pid_t pid = -1;      // the child started
  pid_t program = -1;  // the program itself (Input::job: the shell's job, not the shell)
  // For a terminal, feed and master are the same descriptor, which matters when they are closed.
  int out = -1, err = -1, feed = -1, master = -1, slave = -1;
  bool shows = false;
  std::chrono::steady_clock::time_point t0;
  std::thread writer, reader;
  std::atomic<bool> ended{false};
  mutable std::mutex shown_lock;
  std::string shown;
  bool collected = false;
};

Started start(const RunOptions& o) {
  if (o.args.empty()) throw std::invalid_argument("run: no program");
  auto s = std::make_unique<Started::State>();
  s->o = o;
  s->out = output_file("stdout");
  s->err = output_file("stderr");
  const int out = s->out, err = s->err;
  int in_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  int job_pipe[2] = {-1, -1};
  const bool tty = o.in == Input::terminal || o.in == Input::job;
  if (o.in == Input::job && ::pipe2(job_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if ((o.in == Input::pipe || o.in == Input::bytes) && ::pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (tty) {
    winsize ws{};
    ws.ws_col = o.columns;
    ws.ws_row = o.rows;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    // Other runs going on at the same time must not inherit this terminal.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }

  const std::string program = program_path(o.args[0]);
  std::vector<std::string> args = o.args;
  args[0] = program;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool shows = tty && o.terminal_output;
  s->shows = shows;

  s->t0 = std::chrono::steady_clock::now();
  const pid_t test = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    if (o.address_space != 0) {
      const rlimit l{static_cast<rlim_t>(o.address_space), static_cast<rlim_t>(o.address_space)};
      ::setrlimit(RLIMIT_AS, &l);
    }
    // A process group of its own (a terminal's session gives it one), so that a kill reaches
    // what it started in turn, such as the sleep of sh -c "sleep 30".
    int in = -1;
    if (tty) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      in = slave;
    } else {
      ::setpgid(0, 0);
      in = o.in == Input::null ? ::open("/dev/null", O_RDONLY) : in_pipe[0];
    }
    ::dup2(in, 0);
    ::dup2(shows ? slave : out, 1);
    ::dup2(shows ? slave : o.join_err ? out : err, 2);
    if (o.uid >= 0) {
      const auto id = static_cast<uid_t>(o.uid);
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(125);
    }
    // Dies with the test however the test ends (set after the change of user, which clears it;
    // a test already gone by now is not waited for).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(126);
    if (o.in == Input::job) {
      ::close(master);
      lead_job(slave, job_pipe[1]);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  s->pid = pid;
  s->program = pid;
  if (!tty) ::setpgid(pid, pid);  // before any kill(-pid): whichever side gets there first

  if (o.in == Input::pipe || o.in == Input::bytes) {
    ::close(in_pipe[0]);
    s->feed = in_pipe[1];
  }
  if (tty) s->feed = master;
  if (o.in == Input::job) {
    ::close(job_pipe[1]);
    if (::read(job_pipe[0], &s->program, sizeof s->program) != sizeof s->program) s->program = pid;
    ::close(job_pipe[0]);
  }
  s->master = master;
  s->slave = slave;
  if (shows) {
    ::close(slave);  // so that reading ends when the program's side is closed
    s->slave = -1;
    Started::State* st = s.get();
    st->reader = std::thread([st] { drain(st->master, st->ended, st->shown, st->shown_lock); });
  }
  if (o.in == Input::bytes) {
    // A program that stops reading must not hang the test: the writer gives up on EPIPE.
    Started::State* st = s.get();
    st->writer = std::thread([st] {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      const std::string& data = st->o.input;
      std::size_t at = 0;
      while (at < data.size()) {
        const ssize_t n = ::write(st->feed, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(st->feed);
    });
  }
  return Started(std::move(s));
}

Started::Started(std::unique_ptr<State> s) : s_(std::move(s)) {}
Started::Started(Started&&) noexcept = default;
Started::~Started() {
  if (s_ && !s_->collected) {
    kill_group(s_->pid);
    if (s_->program != s_->pid) kill_group(s_->program);
    wait();
  }
}

pid_t Started::pid() const { return s_->program; }
// With Input::bytes the writer thread owns the descriptor and closes it, so the test is not given
// it.
int Started::feed() const { return s_->o.in == Input::bytes ? -1 : s_->feed; }

std::string Started::out_so_far() const {
  if (s_->shows) {
    std::lock_guard<std::mutex> hold(s_->shown_lock);
    return s_->shown;
  }
  return contents(s_->out);
}

std::string Started::err_so_far() const { return contents(s_->err); }

// The limit counts from the start of the program, while the overload below counts from the call.
RunResult Started::wait() { return collect(s_->t0 + s_->o.limit); }

RunResult Started::wait(std::chrono::milliseconds limit) {
  return collect(std::chrono::steady_clock::now() + limit);
}

RunResult Started::collect(std::chrono::steady_clock::time_point deadline) {
  State& s = *s_;
  if (s.collected) throw std::logic_error("wait: collected already");
  s.collected = true;
  RunResult r;
  int status = 0;
  // Woken the moment it ends, so that elapsed times hold for benchmarks too; polled where
  // the kernel has no process descriptors.
  const int ends = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  for (;;) {
    const pid_t w = ::waitpid(s.pid, &status, WNOHANG);
    if (w == s.pid) break;
    if (w < 0 && errno == ECHILD) {  // the test collected it itself: nothing to report
      status = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (s.program != s.pid) kill_group(s.program);
      kill_group(s.pid);
      ::waitpid(s.pid, &status, 0);
      r.timed_out = true;
      break;
    }
    if (ends >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{ends, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  r.elapsed = std::chrono::steady_clock::now() - s.t0;
  if (ends >= 0) ::close(ends);
  s.ended = true;
  if (s.reader.joinable()) s.reader.join();
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (s.writer.joinable()) s.writer.join();
  if (s.o.in == Input::pipe) ::close(s.feed);
  if (s.o.in == Input::terminal || s.o.in == Input::job) {
    // The master side reads the modes of the program's side.
    termios t{};
    ::tcgetattr(s.slave >= 0 ? s.slave : s.master, &t);
    r.terminal_restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    if (s.slave >= 0) ::close(s.slave);
    ::close(s.master);
  }
  r.out = s.shows ? s.shown : contents(s.out);
  r.err = contents(s.err);
  ::close(s.out);
  ::close(s.err);
  return r;
}

RunResult run(const RunOptions& o) {
  Started started = start(o);
  // Runs while the program does. If it throws, the destructor of started kills the program.
  if (o.during) o.during(started.feed(), started.pid());
  return started.wait();
}

RunResult run(const std::vector<std::string>& args, const std::string& cwd) {
  RunOptions o;
  o.args = args;
  o.cwd = cwd;
  return run(o);
}

RunResult shell(const std::string& line, const std::string& cwd, std::chrono::milliseconds limit) {
  RunOptions o;
  o.args = {"/bin/sh", "-c", line};
  o.cwd = cwd;
  o.limit = limit;
  o.join_err = true;
  return run(o);
}

std::string quote(const std::string& word) {
  std::string q = "'";
  // A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool private_mounts(std::string* why) {
  // Mounts that were shared with the machine's namespace stay shared in a copy of it unless
  // made private: only then does nothing mounted here reach the machine.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("no mount namespace of its own: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool mount_tmpfs(const std::string& dir, std::size_t bytes, std::string* why) {
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = "cannot mount a tmpfs on " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

Confinement::Confinement() {
  // The first process only waits; it reaps what is left to it, as an init does, while it sleeps.
  RunOptions o;
  o.args = {"/usr/bin/unshare"};
  if (::geteuid() != 0) o.args.insert(o.args.end(), {"--user", "--map-root-user"});
  o.args.insert(o.args.end(), {"--pid", "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c",
                               "echo up; while sleep 1; do :; done"});
  o.limit = std::chrono::hours(24);  // it ends with end(), or with the test
  first_ = std::make_unique<Started>(start(o));
  const pid_t unshare = first_->pid();
  const bool up = eventually([&] {
    if (first_->out_so_far() != "up\n") return process_state(unshare) == 0 || process_state(unshare) == 'Z';
    const std::vector<pid_t> c = children_of(unshare);
    if (c.size() == 1) init_ = c[0];
    return init_ > 0;
  }, std::chrono::seconds(10));
  if (!up || init_ <= 0) {
    why_ = "no process namespace here: " + first_->err_so_far();
    end();
  }
}

Confinement::~Confinement() { end(); }

RunResult Confinement::shell(const std::string& line, std::chrono::milliseconds limit) {
  if (!why_.empty()) throw std::logic_error("Confinement::shell: " + why_);
  RunOptions o;
  o.args = {"/usr/bin/nsenter", "--target", std::to_string(init_)};
  if (::geteuid() != 0) o.args.insert(o.args.end(), {"--user", "--preserve-credentials"});
  o.args.insert(o.args.end(), {"--pid", "--mount", "--wd=" + fs::current_path().string(), "--", "/bin/sh",
                               "-c", line});
  o.join_err = true;
  o.limit = limit;
  return run(o);
}

void Confinement::end() {
  if (!first_) return;
  // The kernel ends the rest of the namespace with its first process, and that process's parent
  // learns of its end only once nothing is left in it.
  if (init_ > 0) ::kill(init_, SIGKILL);
  first_->wait(std::chrono::seconds(30));
  first_.reset();
  init_ = -1;
}

std::string output_of(int fd, const std::function<void()>& fn) {
  // Text buffered earlier must go to the old target, and what fn leaves buffered must be flushed
  // before the descriptor is put back.
  std::fflush(nullptr);
  const int file = output_file("captured");
  const int saved = ::dup(fd);
  ::dup2(file, fd);
  fn();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  const std::string s = contents(file);
  ::close(file);
  return s;
}

char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter stands two places after the name's closing bracket. The name may hold
  // brackets itself, as in "42 (a) b) S", so the last one counts. A process that is gone gives 0.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred is tried at least once, even with a timeout of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Bytes& Bytes::str(const std::string& s) {
  data_.insert(data_.end(), s.begin(), s.end());
  return *this;
}
Bytes& Bytes::u8(unsigned v) {
  data_.push_back(static_cast<unsigned char>(v));
  return *this;
}
// 0x1234 is appended as 34 12; the wider forms are built from the narrower ones.
Bytes& Bytes::le16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
Bytes& Bytes::le24(unsigned v) { return le16(v & 0xFFFF).u8((v >> 16) & 0xFF); }
Bytes& Bytes::le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
Bytes& Bytes::be16(unsigned v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }
Bytes& Bytes::be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
Bytes& Bytes::fill(std::size_t n, unsigned v) {
  data_.insert(data_.end(), n, static_cast<unsigned char>(v));
  return *this;
}
Bytes& Bytes::raw(const std::vector<unsigned char>& v) {
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}
// Fills up to a total length of n and leaves longer data as it is.
Bytes& Bytes::pad_to(std::size_t n, unsigned v) {
  if (data_.size() < n) fill(n - data_.size(), v);
  return *this;
}
// Overwrites bytes that exist already, such as a length known only later; at() throws if the place
// lies past the end.
Bytes& Bytes::put_le32(std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
  return *this;
}
Bytes& Bytes::put_be32(std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.at(at + i) = static_cast<unsigned char>(v >> (8 * (3 - i)));
  return *this;
}

// The same seed gives the same bytes, and a shorter pattern is the start of a longer one. Bits 16
// to 23 are used because the lowest bits of such a generator repeat quickly.
std::vector<unsigned char> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<unsigned char> b(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

}  // namespace testkit
