#include "testsupport/testkit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testkit::Input;
using testkit::RunOptions;

TEST(Run, StatusOutputEnvironmentAndFolder) {
  testkit::ScratchDir dir;
  RunOptions o;
  o.args = {"/bin/sh", "-c", "echo out; echo err >&2; echo \"$KEPT/${GONE-unset}\"; pwd; exit 3"};
  // GONE is put in the test's own environment before the run, so nullopt has to take out an
  // inherited variable. ${GONE-unset} without a colon gives "unset" only for a variable that is
  // absent, not for an empty one.
  o.env = {{"KEPT", "yes"}, {"GONE", std::nullopt}};
  o.cwd = dir.path();
  ::setenv("GONE", "still here", 1);
  const auto r = testkit::run(o);
  ::unsetenv("GONE");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\nyes/unset\n" + dir.path() + "\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Run, StandardInputKinds) {
  // Bytes larger than a pipe holds reach the program whole, then end of file.
  RunOptions bytes;
  bytes.args = {"/bin/sh", "-c", "wc -c; test -t 0 || echo not-a-terminal"};
  // wc prints only at end of file, so a write end left open would hold the run until its limit.
  bytes.in = Input::bytes;
  bytes.input = std::string(300000, 'x');
  auto r = testkit::run(bytes);
  EXPECT_EQ(r.out, "300000\nnot-a-terminal\n");

  RunOptions term;
  term.args = {"/bin/sh", "-c", "test -t 0 && echo terminal; read line; echo \"got $line\""};
  term.in = Input::terminal;
  term.during = [](int fd, pid_t) { ASSERT_EQ(::write(fd, "key\n", 4), 4); };
  r = testkit::run(term);
  EXPECT_EQ(r.status, 0);
  // Standard output is not on the terminal here, so neither the echo of "key" nor \r\n shows up in
  // `out`.
  EXPECT_EQ(r.out, "terminal\ngot key\n");
  EXPECT_TRUE(r.terminal_restored);

  RunOptions none;
  none.args = {"/bin/sh", "-c", "cat; echo end"};
  EXPECT_EQ(testkit::run(none).out, "end\n");
}

TEST(Run, ShellLineAndAnEmptyEnvironment) {
  testkit::ScratchDir dir;
  // The two streams in one, in the order written.
  auto r = testkit::shell("echo one; echo two >&2; echo three; pwd; exit 4", dir.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n" + dir.path() + "\n");
  EXPECT_EQ(r.err, "");

  // Quoted words reach the program as they are.
  const std::string word = "it's \"$HOME\" `x` \\ *\n";
  // printf uses %s once more for the empty second word, which adds nothing, so `out` is the first
  // word with its final newline.
  r = testkit::shell("printf %s " + testkit::quote(word) + " " + testkit::quote(""));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, word);

  RunOptions o;
  // env is run directly because a shell may add variables of its own, such as PWD.
  o.args = {"/usr/bin/env"};
  o.clear_env = true;
  o.env = {{"ONLY", "this"}, {"GONE", std::nullopt}};
  r = testkit::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ONLY=this\n");
}

TEST(Run, OutputOnTheTerminalOfTheGivenSize) {
  RunOptions o;
  o.args = {"/bin/sh", "-c", "test -t 1 && test -t 2 && stty size; echo err >&2"};
  o.in = Input::terminal;
  o.terminal_output = true;
  o.columns = 100;
  o.rows = 24;
  const auto r = testkit::run(o);
  EXPECT_EQ(r.status, 0);
  // stty prints rows before columns, and the terminal's line discipline turns each \n into \r\n.
  EXPECT_EQ(r.out, "24 100\r\nerr\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.terminal_restored);
  // The modes are still seen once the program's side is closed.
  o.args = {"/bin/stty", "-echo"};
  EXPECT_FALSE(testkit::run(o).terminal_restored);
}

// As a job of a shell that leads the terminal's session, Ctrl-Z stops the program until it is
// continued, and the program's own pid is the one `during` gets; the job's signal is the run's.
TEST(Run, ForegroundJobStopsOnCtrlZ) {
  RunOptions o;
  o.args = {"/bin/sh", "-c", "read line; echo \"got $line\"; test -t 0 && echo terminal"};
  o.in = Input::job;
  pid_t seen = 0;
  bool stopped = false;
  o.during = [&](int master, pid_t pid) {
    seen = pid;
    // \x1a is Ctrl-Z: the line discipline turns it into a stop signal for the foreground job, so
    // `read` never sees it.
    ASSERT_EQ(::write(master, "\x1a", 1), 1);
    // The stop must be seen before SIGCONT goes out; a continue that came first would leave the
    // program stopped afterwards. The line is typed later still, as the suspend character also
    // flushes pending terminal input.
    stopped = testkit::eventually([&] { return testkit::process_state(pid) == 'T'; });
    ::kill(pid, SIGCONT);
    ASSERT_EQ(::write(master, "key\n", 4), 4);
  };
  auto r = testkit::run(o);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "got key\nterminal\n");
  EXPECT_TRUE(r.terminal_restored);
  EXPECT_EQ(testkit::process_state(seen), 0) << "gone after the run";

  o.args = {"/bin/sh", "-c", "kill -TERM $$"};
  // This program ends by itself, so the earlier callback would wait for a stop that never comes.
  o.during = nullptr;
  r = testkit::run(o);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Run, AddressSpaceLimit) {
  RunOptions o;
  o.args = {"/bin/sh", "-c", "ulimit -v"};
  // 256 << 20 is 268435456 bytes; ulimit -v counts in units of 1024, hence 262144.
  o.address_space = 256u << 20;
  EXPECT_EQ(testkit::run(o).out, "262144\n");
}

TEST(Run, ChattyProgramDoesNotBlockWhileTheTestWaits) {
  RunOptions o;
  // Each stream is far larger than a pipe holds, and the shell keeps both open until it exits.
  // Reading one to its end before the other would deadlock, so both have to be drained together,
  // even during the callback.
  o.args = {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"};
  o.during = [](int, pid_t) { std::this_thread::sleep_for(50ms); };
  const auto r = testkit::run(o);
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
  EXPECT_FALSE(r.timed_out);
}

TEST(Run, LimitKillsAndSignalsAreReported) {
  RunOptions o;
  o.args = {"/bin/sleep", "30"};
  o.limit = 100ms;
  auto r = testkit::run(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  // Well below the 30 seconds of the sleep, which shows that the run ended by the kill.
  EXPECT_LT(r.elapsed.count(), 10.0);

  o.args = {"/bin/sh", "-c", "kill -TERM $$"};
  o.limit = 10000ms;
  r = testkit::run(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);

  o.args = {"/no/such/program"};
  // 127 is the shell's status for a command that is not found.
  EXPECT_EQ(testkit::run(o).status, 127);

  EXPECT_TRUE(testkit::shell("sleep 30", "", 100ms).timed_out);
}

// Started in the background, looked at while it runs, collected later; the wait's own limit
// counts from the wait.
TEST(Start, RunsMeanwhileAndIsCollectedLater) {
  RunOptions o;
  o.args = {"/bin/sh", "-c", "echo ready; echo soon >&2; read line; echo \"got $line\"; exit 5"};
  o.in = Input::pipe;
  testkit::Started s = testkit::start(o);
  EXPECT_GT(s.pid(), 0);
  // The program now blocks in `read`, so both streams stay as they are until the feed is written.
  ASSERT_TRUE(testkit::eventually([&] { return s.out_so_far() == "ready\n" && s.err_so_far() == "soon\n"; }));
  ASSERT_EQ(::write(s.feed(), "key\n", 4), 4);
  const auto r = s.wait(10000ms);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "ready\ngot key\n");
  EXPECT_EQ(r.err, "soon\n");

  // A terminal's output can be seen before the program ends, so the test can answer a prompt.
  o.args = {"/bin/sh", "-c", "printf 'answer? '; read line; echo \"got $line\""};
  o.in = Input::terminal;
  o.terminal_output = true;
  testkit::Started t = testkit::start(o);
  ASSERT_TRUE(testkit::eventually([&] { return t.out_so_far() == "answer? "; }));
  ASSERT_EQ(::write(t.feed(), "yes\n", 4), 4);
  // The typed "yes" is in the output because the terminal echoes it.
  EXPECT_EQ(t.wait().out, "answer? yes\r\ngot yes\r\n");

  // Fresh options, so that the sleepers do not inherit the terminal settings.
  o = RunOptions();
  o.args = {"/bin/sleep", "30"};
  pid_t left = -1;
  {
    testkit::Started sleeper = testkit::start(o);
    // Kept outside the scope for the check after it. Signal 0 still succeeds on a zombie, so its
    // failure there means the process was reaped as well as killed.
    left = sleeper.pid();
    const auto timed = testkit::start(o).wait(50ms);
    EXPECT_TRUE(timed.timed_out);
    EXPECT_EQ(timed.signal, SIGKILL);
  }
  // One never collected was killed and collected at the end of its scope.
  EXPECT_NE(::kill(left, 0), 0);
}

TEST(Run, AsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  RunOptions o;
  o.args = {"/usr/bin/id", "-u"};
  o.uid = 65534;
  const auto r = testkit::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "65534\n");
}

// A test process that sets things going, says whether they run, and is then killed as a
// crashed or timed-out test is: what `body` started must not outlive it. Whether they ran.
bool killed_test(const std::function<bool()>& body) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t test = ::fork();
  if (test < 0) return false;
  if (test == 0) {
    ::close(ready[0]);
    [[maybe_unused]] const ssize_t n = ::write(ready[1], body() ? "y" : "n", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  const bool read_it = ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  ::kill(test, SIGKILL);
  int status = 0;
  ::waitpid(test, &status, 0);
  return read_it && said == 'y';
}

// The processes running `sleep <seconds>` (the seconds picked unique to a test).
std::vector<pid_t> sleepers(const std::string& seconds) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testkit::read_file("/proc/" + name + "/cmdline");
    const std::string tail = std::string("sleep\0", 6) + seconds + '\0';
    if (cmdline.size() >= tail.size() && cmdline.compare(cmdline.size() - tail.size(), tail.size(), tail) == 0 &&
        testkit::process_state(std::stoi(name)) != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

std::string unique_seconds(int n) { return std::to_string(700000 + 10 * (::getpid() % 10000) + n); }

TEST(Run, AProgramDiesWithTheTestThatStartedIt) {
  const std::string seconds = unique_seconds(1);
  ASSERT_TRUE(killed_test([&] {
    RunOptions o;
    o.args = {"/bin/sleep", seconds};
    new testkit::Started(testkit::start(o));  // never collected: only the test's end stops it
    return testkit::eventually([&] { return sleepers(seconds).size() == 1; });
  }));
  EXPECT_TRUE(testkit::eventually([&] { return sleepers(seconds).empty(); })) << seconds;
}

// The shell killed for its time, and the sleep it was waiting for, which never saw the signal.
TEST(Run, AProgramKilledForItsTimeTakesWhatItStartedWithIt) {
  const std::string seconds = unique_seconds(4);
  ASSERT_TRUE(testkit::shell("sleep " + seconds + "; true", "", 300ms).timed_out);
  EXPECT_TRUE(testkit::eventually([&] { return sleepers(seconds).empty(); })) << seconds;
}

// A daemon (its own session, its parent gone) started in a confinement ends with it: when the
// test ends it, and when the test is killed.
TEST(Confinement, EndsWhatLeftItsParentHoweverTheTestEnds) {
  const std::string first = unique_seconds(2), second = unique_seconds(3);
  const std::string daemon = "setsid sleep %s < /dev/null > /dev/null 2>&1 &";
  auto start_daemon = [&](testkit::Confinement& c, const std::string& seconds) {
    std::string line = daemon;
    line.replace(line.find("%s"), 2, seconds);
    return c.shell(line).status == 0 &&
           testkit::eventually([&] { return sleepers(seconds).size() == 1; });
  };
  {
    testkit::Confinement c;
    if (!c.why_not().empty()) GTEST_SKIP() << c.why_not();
    // Inside, it is the namespace's own view of the processes: the shell is far from the first.
    EXPECT_EQ(c.shell("echo $$").out.size(), 2u);
    ASSERT_TRUE(start_daemon(c, first));
    c.end();
    EXPECT_TRUE(sleepers(first).empty());
  }
  ASSERT_TRUE(killed_test([&] {
    auto* c = new testkit::Confinement;  // left for the kill
    return start_daemon(*c, second);
  }));
  EXPECT_TRUE(testkit::eventually([&] { return sleepers(second).empty(); })) << second;
}

TEST(Mounts, APrivateMountIsSeenByTheTestAndItsProgramsAndNotByTheMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  RunOptions o;
  o.args = {"/bin/sleep", "60"};
  testkit::Started outside = testkit::start(o);  // in the machine's namespace, as other processes
  testkit::ScratchDir dir("kit-test");
  const std::string small = dir / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  std::string why;
  if (!testkit::private_mounts(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(testkit::mount_tmpfs(small, 64 * 1024, &why)) << why;
  const std::string self = testkit::read_file("/proc/self/mountinfo");
  const std::string machine = testkit::read_file("/proc/" + std::to_string(outside.pid()) + "/mountinfo");
  EXPECT_NE(self.find(" " + small + " "), std::string::npos);
  EXPECT_EQ(machine.find(" " + small + " "), std::string::npos);
  EXPECT_FALSE(machine.empty());
  // A program started now writes into it, up to its size.
  const auto r = testkit::shell("stat -f -c %T . && head -c 100000 /dev/zero > f; echo $?; wc -c < f", small);
  EXPECT_EQ(r.out.substr(0, 6), "tmpfs\n") << r.out;
  EXPECT_NE(r.out.find("1\n65536\n"), std::string::npos) << r.out;
  EXPECT_EQ(::umount2(small.c_str(), MNT_DETACH), 0);
}

TEST(Files, ScratchFolderCleansUpEvenLockedSubfolders) {
  std::string kept;
  {
    testkit::ScratchDir dir("kit-test");
    kept = dir.path();
    ::mkdir((dir / "locked").c_str(), 0700);
    // The explicit length 3 keeps the zero byte, at which a plain literal would end.
    testkit::write_file(dir / "locked/f", std::string("a\0b", 3));
    EXPECT_EQ(testkit::read_file(dir / "locked/f"), std::string("a\0b", 3));
    ::chmod((dir / "locked").c_str(), 0500);
    // Declared after `dir` and so destroyed first: the test leaves the folder before it is
    // removed. The relative name below resolves only while this holds.
    testkit::InDir in(dir.path());
    EXPECT_TRUE(testkit::file_exists("locked/f"));
  }
  EXPECT_FALSE(testkit::file_exists(kept));
  EXPECT_EQ(testkit::read_file(kept + "/locked/f"), "");
}

TEST(Files, WritingMakesTheFoldersOnTheWayButNotThroughAFile) {
  testkit::ScratchDir dir;
  testkit::write_file(dir / "a/b/c.txt", "deep");
  EXPECT_EQ(testkit::read_file(dir / "a/b/c.txt"), "deep");
  testkit::write_file(dir / "plain", "");
  EXPECT_THROW(testkit::write_file(dir / "plain/d.txt", "x"), std::runtime_error);
}

TEST(Files, ScratchFolderUnderAGivenParent) {
  testkit::ScratchDir parent;
  std::string kept;
  {
    testkit::ScratchDir dir("inner", parent.path());
    kept = dir.path();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(kept.rfind(parent.path() + "/inner-", 0), 0u) << kept;
    EXPECT_TRUE(testkit::file_exists(kept));
  }
  EXPECT_FALSE(testkit::file_exists(kept));
}

TEST(Files, SamplesAndDoublesRoundTrip) {
  const std::vector<std::int16_t> s = {0, 1, -1, 32767, -32768, 258};
  const std::string b = testkit::sample_bytes(s);
  // Bytes 2 to 5 are the samples 1 and -1, low byte first.
  EXPECT_EQ(b.substr(2, 4), std::string("\x01\x00\xff\xff", 4));
  EXPECT_EQ(testkit::samples_of(b), s);
  const std::string one("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8);  // 1.0
  EXPECT_EQ(testkit::doubles_of(one + one), (std::vector<double>{1.0, 1.0}));
}

TEST(Bytes, FieldsInEachByteOrder) {
  testkit::Bytes b;
  b.str("RIFF").le32(0).le16(0x0102).be16(0x0102).le24(0x030201).be32(0x01020304).u8(9).pad_to(20, 0xAA);
  // The fields come to 4+4+2+2+3+4+1 = 20 bytes, so 20 - 8 = 12 replaces the zero at offset 4 as
  // 0c 00 00 00.
  b.put_le32(4, static_cast<std::uint32_t>(b.size() - 8));
  const std::string want(
      "RIFF\x0c\x00\x00\x00\x02\x01\x01\x02\x01\x02\x03\x01\x02\x03\x04\x09\xaa\xaa\xaa\xaa", 24);
  EXPECT_EQ(b.string(), want.substr(0, 20));
  // operator+ takes its left side by value, so `b` keeps its 20 bytes and the sum has 21.
  EXPECT_EQ((b + testkit::Bytes().str("x")).size(), 21u);
  EXPECT_EQ(testkit::pattern(16, 3), testkit::pattern(16, 3));
  EXPECT_NE(testkit::pattern(16, 3), testkit::pattern(16, 4));
}

TEST(Capture, WhatTheTestItselfPrints) {
  std::printf("held in the buffer ");  // flushed before, so it is not captured
  EXPECT_EQ(testkit::output_of(1, [] { std::printf("out"); }), "out");
  EXPECT_EQ(testkit::output_of(2,
                               [] {
                                 std::fputs("err ", stderr);
                                 // Bypasses stdio, so the capture has to work on the descriptor
                                 // itself.
                                 ASSERT_EQ(::write(2, "raw", 3), 3);
                               }),
            "err raw");
  std::printf("\n");
}

// A rename made durable is told from one that is not: synced file, then the folder after it.
TEST(Trace, RenamesAndWhetherTheyWereMadeDurable) {
  testkit::ScratchDir dir;
  RunOptions o;
  o.args = {"/usr/bin/python3", "-c",
            "import os\n"
            "for name, sync in (('kept', True), ('loose', False)):\n"
            "    with open(name + '.tmp', 'w') as f:\n"
            "        f.write(name)\n"
            "        if sync: os.fsync(f.fileno())\n"
            "    os.rename(name + '.tmp', name)\n"
            "    if sync:\n"
            "        d = os.open('.', os.O_RDONLY)\n"
            "        os.fsync(d)\n"
            "        os.close(d)\n"};
  o.cwd = dir / "sub";
  testkit::write_file(dir / "sub/x", "");
  testkit::RunResult r;
  std::string why;
  const auto renames = testkit::traced_renames(o, &r, &why);
  if (!renames) GTEST_SKIP() << why;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(renames->size(), 2u);
  const std::string sub = std::filesystem::canonical(dir / "sub").string();
  EXPECT_EQ((*renames)[0].from, sub + "/kept.tmp");
  EXPECT_EQ((*renames)[0].to, sub + "/kept");
  EXPECT_TRUE((*renames)[0].file_synced);
  EXPECT_TRUE((*renames)[0].folder_synced);
  EXPECT_EQ((*renames)[1].to, sub + "/loose");
  EXPECT_FALSE((*renames)[1].file_synced);
  EXPECT_FALSE((*renames)[1].folder_synced);
}

TEST(Wait, EventuallySeesAConditionOrGivesUp) {
  const auto start = std::chrono::steady_clock::now();
  // False at first and true after 30 ms, so the condition must be tried repeatedly.
  EXPECT_TRUE(testkit::eventually([&] { return std::chrono::steady_clock::now() - start > 30ms; }));
  EXPECT_FALSE(testkit::eventually([] { return false; }, 20ms));
}

}  // namespace
