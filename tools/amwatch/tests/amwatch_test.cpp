// amwatch against counter files that a stand-in program advances.
#include "tools/amwatch/procs.h"
#include "tools/amwatch/watch.h"
#include "testsupport/testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using testkit::ScratchDir;
using testkit::write_file;

// A stand-in for an analysis program: waits, then counts to n in its counter file,
// holding the first count long enough for amwatch to see it even on a busy machine.
void write_program(const std::string& path, const std::string& counter, int n, const std::string& before = "",
                   const std::string& after = "", const std::string& each = "") {
  std::string s = "#!/bin/sh\n" + before + "sleep 0.4\ni=1\nwhile [ $i -le " + std::to_string(n) +
                  " ]; do echo $i > " + counter + "; " + each +
                  "[ $i -eq 1 ] && sleep 0.5; sleep 0.15; i=$((i+1)); done\n" + after;
  write_file(path, s);
  fs::permissions(path, fs::perms::owner_all);
}

// An earlier run's counter, dated well before this one.
void write_stale(const std::string& path, const std::string& value) {
  write_file(path, value);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// amwatch with a command line as a user types it; its messages and errors in `out`.
testkit::RunResult run_amwatch(const std::string& args) {
  return testkit::shell(testkit::bin_path("amwatch") + " " + args);
}

// Runs the stand-in `program` in its folder and calls `during` with its id while it runs; it is
// collected only once `during` has returned, so until then it stays, if ended, a zombie.
testkit::RunResult while_running(const ScratchDir& d, const std::string& program,
                                 const std::function<void(pid_t)>& during) {
  testkit::RunOptions o;
  o.args = {d / program};
  o.cwd = d.path();
  o.during = [&](int, pid_t pid) { during(pid); };
  return testkit::run(o);
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The first count shown as progress, e.g. 1 for "earmodel 1/5 frames"; -1 if none.
long first_count(const std::string& out, const std::string& of) {
  auto at = out.find("/" + of + " frames");
  if (at == std::string::npos) return -1;
  auto start = out.find_last_not_of("0123456789", at - 1);
  return std::stol(out.substr(start + 1, at - start - 1));
}

}  // namespace

// Not a terminal: plain lines, counting up to what am.par promises, whatever the
// counter held before the run.
TEST(Amwatch, FollowsEarmodelCounterFromAnyStart) {
  struct Case {
    const char* name;
    const char* before;  // counter before the run; nullptr: no file
  } cases[] = {{"no counter yet", nullptr},
               {"stale lower", "3\n"},
               {"stale higher", "999\n"},
               {"stale equal to the end", "5\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    write_file(d / "am.par", "800\n10\n");  // 5 frames of 160 samples
    write_program(d / "earmodel", "curfr.am", 5, ": > out_err.am\n");
    if (c.before) write_stale(d / "curfr.am", c.before);
    testkit::RunResult r = run_amwatch("--every 0.05 -C " + d.path() + " -- ./earmodel");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "5 frames expected")) << r.out;
    EXPECT_TRUE(has(r.out, "waiting for the first frame")) << r.out;
    EXPECT_TRUE(has(r.out, "ended after")) << r.out;
    EXPECT_TRUE(has(r.out, ": 5 of 5 frames\n")) << r.out;
    EXPECT_FALSE(has(r.out, "short of")) << r.out;
    if (c.before) {
      std::string v(c.before, std::string(c.before).size() - 1);
      EXPECT_TRUE(has(r.out, "still holds " + v + " from an earlier run")) << r.out;
    }
    // While the run has not counted yet, the earlier run's value is never shown as progress.
    long first = first_count(r.out, "5");
    EXPECT_TRUE(first == 1 || first == 2) << r.out;
  }
}

TEST(Amwatch, PitchtrackRecordsFromInputSize) {
  ScratchDir d;
  // 8000 samples per second, 10 ms steps, 1000 samples: 13 records.
  write_file(d / "my.ini",
             "input in.raw\noutput f1.txt\nrate 8000\norder 2\nspan 10\nwindow 30\nstep 10\n"
             "f0min 60\nf0max 400\npre 90\non 1\n");
  write_file(d / "in.raw", std::string(2000, '\0'));
  write_program(d / "pitchtrack", "curfr.pch", 13, "printf '\\nWait. I am working!'\n", "echo ' Done!'\n",
                "printf .;");
  testkit::RunResult r = run_amwatch("--every 0.05 -C " + d.path() + " -- ./pitchtrack my.ini");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "13 frames expected")) << r.out;
  EXPECT_TRUE(has(r.out, ": 13 of 13 frames\n")) << r.out;
  // The program's own words, its dot per record cut short.
  EXPECT_TRUE(has(r.out, "Wait. I am working!... Done!")) << r.out;
}

TEST(Amwatch, LogTakesTheCommandsOutput) {
  ScratchDir d;
  write_file(d / "am.par", "800\n10\n");
  write_program(d / "earmodel", "curfr.am", 5, "echo to the log\n");
  testkit::RunResult r = run_amwatch("--log " + (d / "run.log") + " -C " + d.path() + " -- ./earmodel");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "to the log")) << r.out;
  EXPECT_TRUE(has(r.out, ": 5 of 5 frames")) << r.out;
  std::ifstream log(d / "run.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "to the log");
}

TEST(Amwatch, ReportsHowTheRunEnded) {
  struct Case {
    const char* name;
    const char* after;
    int status;
    const char* says;
  } cases[] = {
      {"exit status passed on", "exit 3\n", 3, "exit status 3"},
      {"earmodel's error log", "echo 'ERROR - 0013  lettura file env' > out_err.am\n", 1,
       "ERROR - 0013  lettura file env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    write_file(d / "am.par", "800\n10\n");
    write_program(d / "earmodel", "curfr.am", 3, ": > out_err.am\n", c.after);
    testkit::RunResult r = run_amwatch("--every 0.05 -C " + d.path() + " -- ./earmodel");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(has(r.out, c.says)) << r.out;
    EXPECT_TRUE(has(r.out, ": 3 of 5 frames")) << r.out;
    EXPECT_TRUE(has(r.out, "(short of what was expected)")) << r.out;
  }
  // An error log an earlier run left is not this run's failure.
  ScratchDir d;
  write_file(d / "am.par", "800\n10\n");
  write_file(d / "out_err.am", "ERROR - 0005  apertura file sonoro\n");
  write_program(d / "earmodel", "curfr.am", 5);
  testkit::RunResult r = run_amwatch("-C " + d.path() + " -- ./earmodel");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "0005")) << r.out;
}

// --pid: a process amwatch did not start, ended when it ends (even as a zombie that
// its parent has not yet collected); directory and program from the process itself.
// A counter the process wrote before amwatch came counts; one from before it started does not.
TEST(Amwatch, FollowsAProcessById) {
  for (int attach_ms : {0, 500}) {
    SCOPED_TRACE(attach_ms);
    ScratchDir d;
    write_file(d / "am.par", "800\n10\n");
    write_stale(d / "curfr.am", "4\n");
    write_program(d / "earmodel", "curfr.am", 5);
    testkit::RunResult r;
    const testkit::RunResult stand_in = while_running(d, "earmodel", [&](pid_t pid) {
      std::this_thread::sleep_for(std::chrono::milliseconds(attach_ms));
      r = run_amwatch("--every 0.05 --what earmodel --pid " + std::to_string(pid));
    });
    ASSERT_EQ(stand_in.status, 0) << "the stand-in ran";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "in " + d.path())) << r.out;
    EXPECT_EQ(has(r.out, "still holds 4 from an earlier run"), attach_ms == 0) << r.out;
    long first = first_count(r.out, "5");
    EXPECT_TRUE(first >= 1 && first <= 3) << r.out;
    EXPECT_TRUE(has(r.out, ": 5 of 5 frames\n")) << r.out;
  }
}

namespace {

// Runs amwatch on a pseudo-terminal of 100 columns; `out` is what it wrote there.
testkit::RunResult run_on_terminal(std::vector<std::string> args) {
  args.insert(args.begin(), "amwatch");
  testkit::RunOptions o;
  o.args = args;
  o.in = testkit::Input::terminal;
  o.terminal_output = true;
  o.columns = 100;
  o.rows = 24;
  return testkit::run(o);
}

}  // namespace

// A process that is done before amwatch looks is no failure: there is just nothing to follow.
TEST(Amwatch, ProcessAlreadyEnded) {
  ScratchDir d;
  write_file(d / "earmodel", "#!/bin/sh\n");
  fs::permissions(d / "earmodel", fs::perms::owner_all);
  pid_t pid = -1;
  const testkit::RunResult stand_in = while_running(d, "earmodel", [&](pid_t p) { pid = p; });
  ASSERT_EQ(stand_in.status, 0) << "the stand-in ran";
  testkit::RunResult r = run_amwatch("--what earmodel --pid " + std::to_string(pid));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "process " + std::to_string(pid) + " has already ended")) << r.out;
}

// On a terminal: one line redrawn in place, with a bar.
TEST(Amwatch, RedrawsOneLineOnATerminal) {
  ScratchDir d;
  write_file(d / "am.par", "800\n10\n");
  write_program(d / "earmodel", "curfr.am", 5, "echo hello\n");
  testkit::RunResult r = run_on_terminal({"-C", d.path(), "--", "./earmodel"});
  const std::string& out = r.out;
  EXPECT_EQ(r.status, 0) << out;
  EXPECT_TRUE(has(out, "\r\033[Kearmodel   [")) << out;
  EXPECT_TRUE(has(out, "/5 frames  ")) << out;
  EXPECT_TRUE(has(out, "hello")) << out;
  EXPECT_TRUE(has(out, "5 of 5 frames")) << out;
  EXPECT_FALSE(has(out, "\033[1A")) << out;                // one line: never a line up
  EXPECT_FALSE(has(out, "amwatch: earmodel 1/5")) << out;  // no plain lines on a terminal
}

// Both analyses at once: the command amwatch runs and a process it is pointed at,
// one line each, redrawn together on a terminal.
TEST(Amwatch, FollowsTwoRunsAtOnce) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    ScratchDir d;
    write_file(d / "am.par", "800\n10\n");
    write_file(d / "amdf.ini",
               "input in.raw\noutput f1.txt\nrate 8000\norder 2\nspan 10\nwindow 30\nstep 10\n"
               "f0min 60\nf0max 400\npre 90\non 1\n");
    write_file(d / "in.raw", std::string(1600, '\0'));  // 10 records
    write_program(d / "earmodel", "curfr.am", 5);
    write_program(d / "pitchtrack", "curfr.pch", 10);
    testkit::RunResult r;
    const testkit::RunResult stand_in = while_running(d, "pitchtrack", [&](pid_t pt) {
      std::string pid = std::to_string(pt);
      r = terminal ? run_on_terminal({"-C", d.path(), "--pid", pid, "--", "./earmodel"})
                   : run_amwatch("--every 0.05 -C " + d.path() + " --pid " + pid + " -- ./earmodel");
    });
    ASSERT_EQ(stand_in.status, 0) << "the stand-in ran";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "5 frames expected")) << r.out;
    EXPECT_TRUE(has(r.out, "10 frames expected")) << r.out;
    EXPECT_TRUE(has(r.out, "earmodel ended after")) << r.out;
    EXPECT_TRUE(has(r.out, ": 5 of 5 frames")) << r.out;
    EXPECT_TRUE(has(r.out, ": 10 of 10 frames")) << r.out;
    if (terminal) {
      EXPECT_TRUE(has(r.out, "\033[1A")) << r.out;  // back up over two lines
    }
  }
}

TEST(Amwatch, UsageErrors) {
  ScratchDir d;
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"", "nothing to follow"},
      {"-- /bin/true", "add --what earmodel or --what pitchtrack"},
      {"--what flute -- /bin/true", "--what takes earmodel or pitchtrack"},
      {"--par am.par --pid 1 -- ./earmodel", "--par names one run's parameter file"},
      {"--every 0 -- ./earmodel", "bad value for --every"},
      {"--bogus", "unknown argument"},
      {"earmodel -- ./earmodel", "unknown argument earmodel (a command goes after --)"},
      {"--pid", "--pid"},
      {"-C /no/such/dir -- ./earmodel", "no directory /no/such/dir"},
      // Ids that do not fit a pid are refused, never cut to another process's id.
      {"--pid 99999999999", "bad process id: 99999999999"},
      {"--pid 4294967297", "bad process id"},
      {"--pid -1", "bad process id"},
      {"--pid 12x", "bad process id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testkit::RunResult r = run_amwatch(c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(has(r.out, c.says)) << r.out;
  }
  // A command that cannot be started ends the watch with the shell's status.
  testkit::RunResult r = run_amwatch("--what earmodel -C " + d.path() + " -- ./no-such-program");
  EXPECT_EQ(r.status, 127) << r.out;
  EXPECT_TRUE(has(r.out, "cannot run ./no-such-program")) << r.out;
  EXPECT_TRUE(has(r.out, "frames expected unknown")) << r.out;
}

// The help is written from the options as declared, under amwatch's own usage lines.
TEST(Amwatch, HelpListsEveryOption) {
  testkit::RunResult r = run_amwatch("--help");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* s : {"usage: amwatch [options] -- COMMAND [ARG...]", "amwatch [options] --pid PID",
                        "-C,--dir DIR", "--what earmodel|pitchtrack", "--par FILE", "--every SEC",
                        "--pid PID", "--log FILE"})
    EXPECT_TRUE(has(r.out, s)) << s << "\n" << r.out;
}

TEST(ProgressWords, BarAndPlainLines) {
  amwatch::Progress p;
  p.kind = amwatch::Kind::Earmodel;
  p.expected = 200;
  p.elapsed_s = 65;
  EXPECT_EQ(amwatch::plain_line(p),
            "amwatch: earmodel waiting for the first frame (200 expected), 1:05 elapsed");
  p.done = 50;
  p.left_s = 195;
  EXPECT_EQ(amwatch::plain_line(p), "amwatch: earmodel 50/200 frames (25%), 1:05 elapsed, about 3:15 left");
  std::string bar = amwatch::bar_line(p, 100);
  // A 32-wide bar on 100 columns, a quarter full.
  EXPECT_EQ(bar, "earmodel   [########........................]  50/200 frames  25%  1:05  left 3:15");
  EXPECT_LE(amwatch::bar_line(p, 40).size(), 39u);
  p.expected = -1;
  p.left_s.reset();
  EXPECT_EQ(amwatch::bar_line(p, 100), "earmodel   50 frames  1:05");
  EXPECT_EQ(amwatch::clock_text(3725), "1:02:05");
  // Rate so far, applied to what remains.
  EXPECT_DOUBLE_EQ(amwatch::time_left(50, 200, 0, 0, 10).value(), 30.0);
  EXPECT_DOUBLE_EQ(amwatch::time_left(60, 200, 20, 5, 10).value(), 17.5);
  EXPECT_FALSE(amwatch::time_left(20, 200, 20, 5, 10));
  EXPECT_FALSE(amwatch::time_left(20, -1, 0, 0, 10));
}

// What /proc says of a process, read as the kernel writes it: the name in parentheses may
// hold blanks and parentheses of its own; a cut or garbled record gives nothing.
TEST(ProcFiles, StatAndCommandLine) {
  std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 123456 2000000 300";
  struct Case {
    std::string text;
    char state;  // 0: no record
    unsigned long long start;
  } cases[] = {
      {"4242 (earmodel) S" + tail, 'S', 123456},
      {"4242 (my (odd) prog) Z" + tail, 'Z', 123456},
      {"4242 (a) b) R" + tail, 'R', 123456},
      {"4242 (earmodel) S 1 1 1", 0, 0},
      {"4242 (earmodel)", 0, 0},
      {"4242 (earmodel", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = amwatch::parse_proc_stat(c.text);
    if (c.state == 0) {
      EXPECT_FALSE(st);
    } else {
      ASSERT_TRUE(st);
      EXPECT_EQ(st->state, c.state);
      EXPECT_EQ(st->start_ticks, c.start);
    }
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(amwatch::split_cmdline(std::string("/bin/sh\0pitchtrack\0amdf.ini\0", 28)),
            (V{"/bin/sh", "pitchtrack", "amdf.ini"}));
  EXPECT_EQ(amwatch::split_cmdline(std::string("a\0\0b", 4)), (V{"a", ""}));
  EXPECT_EQ(amwatch::split_cmdline(""), V{});
  EXPECT_EQ(amwatch::parse_pid("2147483647"), 2147483647);
  EXPECT_FALSE(amwatch::parse_pid("2147483648"));
  EXPECT_FALSE(amwatch::parse_pid("0"));
  EXPECT_FALSE(amwatch::parse_pid("+5"));
  EXPECT_FALSE(amwatch::parse_pid(""));
}
