// amwatch: follows an earmodel or pitchtrack run through its progress counter file
// and shows frames done, frames expected and the time left, until the run ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/amwatch/procs.h"
#include "tools/amwatch/screen.h"
#include "tools/amwatch/session.h"
#include "tools/amwatch/watch.h"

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

// The handler can interrupt the program anywhere, so it only stores the signal number; volatile
// makes each read of the variable fetch the current value.
volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

// Returns the exit status 2, so that main() can report an error and leave in one statement.
int fail(const std::string& msg) {
  std::fprintf(stderr, "amwatch: %s\n", msg.c_str());
  return 2;
}

// An empty string or vector means the option was not given; main() picks its defaults by that.
struct Args {
  std::string dir, what, par, log;
  double every = 5;
  std::vector<pid_t> pids;
  std::vector<std::string> command;
  bool help = false;
};

// The command line; nullopt with *err for a usage error.
std::optional<Args> parse_args(int argc, char** argv, std::string* err) {
  Args o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Everything after -- belongs to the command, even words that look like amwatch's own options:
    // in "-- pitchtrack --help" the --help goes to pitchtrack.
    if (a == "--") {
      for (++i; i < argc; ++i) o.command.push_back(argv[i]);
      break;
    }
    // Returns at once, before the check that there is something to follow, so --help works alone.
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    // Names are checked before values, so an unknown option in last place is reported as unknown,
    // not as lacking a value. A new option must be added here and in the chain below, whose final
    // else takes whatever is left as --pid.
    if (a != "-C" && a != "--dir" && a != "--what" && a != "--par" && a != "--every" && a != "--log" &&
        a != "--pid") {
      *err = "unknown argument " + a + " (a command goes after --)\n" + kUsage;
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      *err = a + " needs a value";
      return std::nullopt;
    }
    std::string v = argv[++i];
    char* end = nullptr;
    if (a == "-C" || a == "--dir")
      o.dir = v;
    else if (a == "--what")
      o.what = v;
    else if (a == "--par")
      o.par = v;
    else if (a == "--log")
      o.log = v;
    else if (a == "--every") {
      o.every = std::strtod(v.c_str(), &end);
      // Refuses an empty value, trailing text such as "5s", zero and negative numbers; written as
      // !(x > 0), the test also refuses NaN, which compares false with everything.
      if (end == v.c_str() || *end || !(o.every > 0)) {
        *err = "bad value for --every: " + v;
        return std::nullopt;
      }
    } else {
      auto pid = amwatch::parse_pid(v);
      if (!pid) {
        *err = "bad process id: " + v;
        return std::nullopt;
      }
      o.pids.push_back(*pid);
    }
  }
  if (o.pids.empty() && o.command.empty()) {
    *err = std::string("nothing to follow\n") + kUsage;
    return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  auto args = parse_args(argc, argv, &err);
  if (!args) return fail(err);
  if (args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Args& o = *args;
  // The command counts as one run, however many words it has. A single --par cannot serve several
  // runs, as add_run() would hand it to each of them.
  const size_t n_runs = o.pids.size() + (o.command.empty() ? 0 : 1);
  if (!o.par.empty() && n_runs > 1) return fail("--par names one run's parameter file; follow one run only");
  amwatch::Kind what_kind = amwatch::Kind::Unknown;
  if (!o.what.empty()) {
    what_kind = amwatch::kind_from_name(o.what);
    if (what_kind == amwatch::Kind::Unknown)
      return fail("--what takes earmodel or pitchtrack, not " + o.what);
  }
  if (!o.dir.empty()) {
    struct stat dst;
    if (::stat(o.dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return fail("no directory " + o.dir);
  }

  // Which runs, and their files: the command first, then the processes in order.
  std::vector<amwatch::Watched> runs;
  // Appends one run, or returns the error text and appends nothing; an empty string means success.
  // A kind recognised from the name wins over --what, which only fills in for an unknown one. pid
  // is 0 for the command, which has not been started yet.
  auto add_run = [&](pid_t pid, amwatch::Kind named, std::vector<std::string> run_args,
                     std::string run_dir) -> std::string {
    amwatch::Watched w;
    w.pid = pid;
    w.kind = named;
    if (w.kind == amwatch::Kind::Unknown) {
      w.kind = what_kind;
      run_args.clear();  // a wrapper's arguments are not the program's
    }
    if (w.kind == amwatch::Kind::Unknown)
      return "cannot tell which counter to follow" +
             (pid ? " for process " + std::to_string(pid) : std::string()) +
             ": add --what earmodel or --what pitchtrack";
    // Empty when --dir is missing and, for a process, its own directory could not be read.
    if (run_dir.empty()) run_dir = ".";
    w.files = amwatch::run_files(w.kind, run_dir, run_args, o.par);
    w.shown_dir = run_dir;
    // realpath() allocates its result, hence the free(). If it fails, the directory is shown as it
    // was given.
    if (char* real = realpath(run_dir.c_str(), nullptr)) {
      w.shown_dir = real;
      std::free(real);
    }
    runs.push_back(std::move(w));
    return "";
  };
  if (!o.command.empty()) {
    std::string e = add_run(0, amwatch::kind_from_name(o.command[0]),
                            std::vector<std::string>(o.command.begin() + 1, o.command.end()), o.dir);
    if (!e.empty()) return fail(e);
    // back() is the command's entry only as long as no process has been added, so this must stay
    // ahead of the loop over the pids.
    runs.back().own = true;
  }
  // A process that ended before amwatch came has nothing left to show; the others
  // are still followed (a short run started in the background may well be done).
  std::vector<pid_t> gone;
  for (pid_t pid : o.pids) {
    // Ended processes are only collected here and reported after the loop, so an error for a later
    // process leaves through fail() without those notices.
    if (!amwatch::process_alive(pid)) {
      gone.push_back(pid);
      continue;
    }
    std::vector<std::string> pargs;
    amwatch::Kind k = amwatch::process_kind(pid, &pargs);
    // A given --dir replaces the working directory of every followed process, not just the
    // command's.
    std::string e = add_run(pid, k, pargs, o.dir.empty() ? amwatch::process_cwd(pid) : o.dir);
    if (!e.empty()) return fail(e);
  }

  for (pid_t pid : gone)
    std::fprintf(stdout, "amwatch: process %d has already ended\n", static_cast<int>(pid));
  // Reached with no runs only when there is no command and all the processes have ended; that
  // counts as success.
  if (runs.empty()) return 0;

  // The handlers are in place before the command starts, so an interrupt during the start is
  // recorded instead of ending amwatch. sa_flags stays 0, without SA_RESTART, so a signal also
  // cuts short a blocking wait such as a sleep.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing amwatch.
  signal(SIGPIPE, SIG_IGN);

  amwatch::Session session(std::move(runs), amwatch::Screen(isatty(STDOUT_FILENO), o.every));
  // runs has been moved into the session by now, so the test uses o.command. With only --pid there
  // is nothing to start.
  if (!o.command.empty() && !session.start(o.command, o.dir, o.log, &err)) return fail(err);
  return session.run(g_signal);
}
