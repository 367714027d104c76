// amwatch: follows an earmodel or pitchtrack run through its progress counter file
// and shows frames done, frames expected and the time left, until the run ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/amwatch/procs.h"
#include "tools/amwatch/screen.h"
#include "tools/amwatch/session.h"
#include "tools/amwatch/watch.h"
#include "tools/common/cli.h"

namespace {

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

// The command line as declared to the parser, which reads the words and writes the help from
// these declarations. The command is what follows "--"; numbers and process ids are taken as
// words and checked here, so that a refusal names the word.
class CommandLine {
 public:
  CommandLine()
      : app_(
            "Follows an earmodel or pitchtrack run through its progress counter file and shows "
            "the frames\ndone, the frames expected and the time left, until the run ends.",
            "amwatch") {
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app_.allow_extras();  // the command after "--", and any word amwatch does not know, named below
    app_.formatter(std::make_shared<amtools::ToolHelp>(
        "usage: amwatch [options] -- COMMAND [ARG...]   run COMMAND and follow it\n"
        "       amwatch [options] --pid PID             follow a process already running\n"
        "       (--pid may be given more than once, and together with a COMMAND: one line each)\n"));
    app_.set_help_flag("-h,--help", "print this help and nothing else");
    app_.add_option("-C,--dir", o_.dir,
                    "the run's directory: counter and parameter files are there,\nand COMMAND runs "
                    "there (default: the current directory,\nor with --pid the process's own)")
        ->type_name("DIR");
    app_.add_option("--what", o_.what,
                    "the program, for a run whose name does not say\n(default: from the command's or the "
                    "process's name)")
        ->type_name("earmodel|pitchtrack");
    app_.add_option("--par", o_.par,
                    "parameter file, relative to the run's directory\n(default: am.par; for pitchtrack its "
                    "only argument, else amdf.ini);\nonly when one run is followed")
        ->type_name("FILE");
    every_ = app_.add_option("--every", every_text_,
                             "seconds between progress lines when the output is not a\nterminal (default 5)")
                 ->type_name("SEC");
    app_.add_option("--pid", pid_texts_, "a process to follow; may be given more than once")
        ->type_name("PID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app_.add_option("--log", o_.log, "put COMMAND's own output in FILE instead of showing it")
        ->type_name("FILE");
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  std::string help() const { return app_.help(); }

  // nullopt with *err for a usage error.
  std::optional<Args> parse(int argc, char** argv, std::string* err) {
    std::vector<std::string> words;
    for (int i = argc - 1; i >= 1; --i) words.push_back(argv[i]);  // the parser takes them last first
    try {
      app_.parse(words);
    } catch (const CLI::CallForHelp&) {
      o_.help = true;
      return o_;
    } catch (const CLI::Error& e) {
      *err = e.what();
      return std::nullopt;
    }
    // What the parser left: words it does not know, then "--" and the command.
    const std::vector<std::string> rest = app_.remaining();
    auto mark = std::find(rest.begin(), rest.end(), "--");
    if (mark != rest.begin()) {
      *err = "unknown argument " + rest.front() + " (a command goes after --)\n" + help();
      return std::nullopt;
    }
    if (mark != rest.end()) o_.command.assign(mark + 1, rest.end());
    if (every_->count() > 0) {
      char* end = nullptr;
      o_.every = std::strtod(every_text_.c_str(), &end);
      if (end == every_text_.c_str() || *end || !(o_.every > 0)) {
        *err = "bad value for --every: " + every_text_;
        return std::nullopt;
      }
    }
    for (const std::string& v : pid_texts_) {
      auto pid = amwatch::parse_pid(v);
      if (!pid) {
        *err = "bad process id: " + v;
        return std::nullopt;
      }
      o_.pids.push_back(*pid);
    }
    if (o_.pids.empty() && o_.command.empty()) {
      *err = "nothing to follow\n" + help();
      return std::nullopt;
    }
    return o_;
  }

 private:
  CLI::App app_;
  Args o_;
  CLI::Option* every_ = nullptr;
  std::string every_text_;
  std::vector<std::string> pid_texts_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  std::optional<Args> args;
  {
    CommandLine line;
    args = line.parse(argc, argv, &err);
    if (!args) return fail(err);
    if (args->help) {
      std::fputs(line.help().c_str(), stdout);
      return 0;
    }
  }
  const Args& o = *args;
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
    if (run_dir.empty()) run_dir = ".";
    w.files = amwatch::run_files(w.kind, run_dir, run_args, o.par);
    w.shown_dir = run_dir;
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
    runs.back().own = true;
  }
  // A process that ended before amwatch came has nothing left to show; the others
  // are still followed (a short run started in the background may well be done).
  std::vector<pid_t> gone;
  for (pid_t pid : o.pids) {
    if (!amwatch::process_alive(pid)) {
      gone.push_back(pid);
      continue;
    }
    std::vector<std::string> pargs;
    amwatch::Kind k = amwatch::process_kind(pid, &pargs);
    std::string e = add_run(pid, k, pargs, o.dir.empty() ? amwatch::process_cwd(pid) : o.dir);
    if (!e.empty()) return fail(e);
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

  amwatch::Session session(std::move(runs), amwatch::Screen(isatty(STDOUT_FILENO), o.every));
  if (!o.command.empty() && !session.start(o.command, o.dir, o.log, &err)) return fail(err);
  return session.run(g_signal);
}
