// The recorder end to end: command line, messages, exit status and the recorded file, with
// the emulated card fed from a file, paced in real time, or from a real capture device.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "testsupport/testkit.h"

// The program under test is built like the test: with a sanitizer, it needs far more address
// space than an address-space limit leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRO_TEST_SANITIZED 1
#endif
#endif

namespace kestro_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Input;
using testkit::read_file;
using testkit::RunOptions;
using testkit::RunResult;
using testkit::write_file;

const std::string banner = "KESTRO - 16-bit sound card recorder\n";
const std::string usage_text =
    "Syntax:  kestro <time> <rate> <filename>\n"
    "Example: kestro 2.0 22050 test.raw\n";

struct Recorder : ::testing::Test {
  testkit::ScratchDir scratch{"kestro-test"};
  const fs::path dir = scratch.path();
  fs::path input = dir / "input.raw";
  std::string samples;

  void SetUp() override {
    const std::vector<unsigned char> b = testkit::pattern(2 * 8000 * 200, 12345);  // 200 seconds at 8000 Hz
    samples.assign(b.begin(), b.end());
    write_file(input, samples);
  }
  // kestro with args; a shell line run instead finds the program in $KESTRO.
  RunOptions with_card(std::vector<std::string> args, std::string card) {
    RunOptions o;
    o.args = {"kestro"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = dir;
    o.env["PC_SOUNDCARD"] = card;
    o.env["PC_XMS_KB"] = std::nullopt;
    o.env["KESTRO"] = testkit::bin_path("kestro");
    return o;
  }
  RunOptions raw(std::vector<std::string> args) {
    return with_card(std::move(args), "raw:" + input.string());
  }
  std::string recorded(const std::string& name = "out.raw") {
    return fs::exists(dir / name) ? read_file(dir / name) : std::string("<no file>");
  }
};

// Waits (bounded) until the program polls the keyboard: its terminal is in raw mode then.
bool wait_for_raw_mode(int master) {
  for (int i = 0; i < 2000; ++i) {
    termios t{};
    if (::tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A time that gives exactly n samples at rate.
std::string time_for(std::size_t n, unsigned rate) {
  char b[32];
  std::snprintf(b, sizeof b, "%.9g", (double(n) + 0.5) / rate);
  return b;
}

TEST_F(Recorder, RecordingOfAnyLengthEqualsTheInputExactly) {
  struct Case {
    std::size_t n;
    unsigned rate;
  };
  // Around the 256-sample block and the two-block buffer, a second, and minutes.
  const Case cases[] = {{8, 8000},      {255, 8000},    {256, 8000},       {257, 8000},
                        {511, 8000},    {512, 8000},    {513, 8000},       {44100, 8000},
                        {44100, 44100}, {12345, 22050}, {8000 * 180, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " rate=" + std::to_string(c.rate));
    RunResult r = testkit::run(raw({time_for(c.n, c.rate), std::to_string(c.rate), "out.raw"}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string got = recorded();
    ASSERT_EQ(got.size(), 2 * c.n);
    EXPECT_TRUE(got == samples.substr(0, 2 * c.n));
  }
}

TEST_F(Recorder, TheExampleRecordsTwoSecondsAndSaysSo) {
  RunResult r = testkit::run(raw({"2.0", "22050", "test.raw"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner + "Recording for 2.00 seconds at 22050 HZ to test.raw\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(recorded("test.raw").size(), 88200u);
}

TEST_F(Recorder, ABlockOfExactlyTheRequiredKilobytesHoldsTheWholeRecording) {
  RunOptions o = raw({"2.0", "22050", "out.raw"});
  o.env["PC_XMS_KB"] = "87";
  RunResult r = testkit::run(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(recorded() == samples.substr(0, 88200));
}

TEST_F(Recorder, InputShorterThanTheRecordingIsFollowedBySilence) {
  write_file(input, samples.substr(0, 600));
  RunResult r = testkit::run(raw({time_for(1000, 8000), "8000", "out.raw"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(recorded(), samples.substr(0, 600) + std::string(1400, '\0'));
}

TEST_F(Recorder, BadArgumentsGetTheUsageTextAndNoFile) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"2.0", "22050"},
      {"2.0", "22050", "out.raw", "extra"},
      {"0", "22050", "out.raw"},
      {"-1", "22050", "out.raw"},
      {"abc", "22050", "out.raw"},
      {"2.0s", "22050", "out.raw"},
      {"nan", "22050", "out.raw"},
      {"inf", "22050", "out.raw"},
      {"1e30", "22050", "out.raw"},
      {"1e-5", "8000", "out.raw"},  // not one whole sample
      {"2.0", "0", "out.raw"},
      {"2.0", "65536", "out.raw"},  // 0 in 16 bits
      {"2.0", "-22050", "out.raw"},
      {"2.0", "22050.5", "out.raw"},
      {"2.0", "fast", "out.raw"},
      {"2.0", "100", "out.raw"},
      {"2.0", "1000000", "out.raw"},
      {"2.0", "22050", ""},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    RunResult r = testkit::run(raw(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + usage_text);
  }
  EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

TEST_F(Recorder, MachineWithoutWhatTheRecorderNeedsGetsAClearMessageAndStatusOne) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string out_tail;  // after the banner and the "Recording for" line
    std::string err_start;
  };
  const std::string card = "raw:" + input.string();
  const Case cases[] = {
      {"no XMS driver",
       {"1", "8000", "out.raw"},
       {{"PC_XMS_KB", "none"}, {"PC_SOUNDCARD", card}},
       "ERROR:  No XMS driver installed!\n",
       ""},
      {"too little XMS",
       {"1", "22050", "out.raw"},
       {{"PC_XMS_KB", "10"}, {"PC_SOUNDCARD", card}},
       "ERROR:  Not enough free XMS!\n        Bytes required:  44100\n        Bytes free:      10240\n",
       ""},
      // Two seconds at 22050 Hz take 88200 / 1024 + 1 = 87 kilobytes.
      {"one kilobyte short",
       {"2", "22050", "out.raw"},
       {{"PC_XMS_KB", "86"}, {"PC_SOUNDCARD", card}},
       "ERROR:  Not enough free XMS!\n        Bytes required:  88200\n        Bytes free:      88064\n",
       ""},
      // 67200000 bytes would need 65626 kilobytes: more than the driver's 16-bit count.
      {"beyond the 16-bit kilobyte count",
       {"700", "48000", "out.raw"},
       {{"PC_SOUNDCARD", card}},
       "ERROR:  Not enough free XMS!\n        Bytes required:  67200000\n        Bytes free:      67107840\n",
       ""},
      {"no card",
       {"1", "8000", "out.raw"},
       {{"PC_SOUNDCARD", "absent"}},
       "ERROR:  No sound card answers at port 220h!\n",
       ""},
      {"unreadable card input",
       {"1", "8000", "out.raw"},
       {{"PC_SOUNDCARD", "raw:" + (dir / "none.raw").string()}},
       "",
       "sound card input " + (dir / "none.raw").string() + ": No such file or directory\n"},
      // A read error is not the end of the samples: no silence passed off as a recording.
      {"card input a folder",
       {"1", "8000", "out.raw"},
       {{"PC_SOUNDCARD", "raw:" + dir.string()}},
       "",
       "sound card input " + dir.string() + ": Is a directory\n"},
      {"card setting not understood",
       {"1", "8000", "out.raw"},
       {{"PC_SOUNDCARD", "loud"}},
       "",
       "PC_SOUNDCARD=loud is not understood"},
      {"XMS setting not understood",
       {"1", "8000", "out.raw"},
       {{"PC_XMS_KB", "lots"}, {"PC_SOUNDCARD", card}},
       "",
       "PC_XMS_KB=lots is not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o = raw(c.args);
    for (auto& [k, v] : c.env) o.env[k] = v;
    RunResult r = testkit::run(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    std::string head = banner + "Recording for " + (c.args[0] == "700" ? "700.00" : c.args[0] + ".00") +
                       " seconds at " + c.args[1] + " HZ to out.raw\n";
    EXPECT_EQ(r.out, head + c.out_tail);
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(dir / "out.raw"));
  }
}

TEST_F(Recorder, OutputThatCannotBeCreatedIsReported) {
  RunResult r = testkit::run(raw({"0.5", "8000", "missing/out.raw"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      banner + "Recording for 0.50 seconds at 8000 HZ to missing/out.raw\nError opening missing/out.raw!\n");
}

// Files in a folder other than the card's input.
std::vector<std::string> entries(const fs::path& d) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(d)) {
    std::string n = e.path().filename().string();
    if (n != "input.raw") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Recorder, AWriteThatFailsIsReportedAndLeavesNoFileUnderTheName) {
  // A device written in place: every write checked.
  RunResult r = testkit::run(raw({"1", "16000", "/dev/full"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner +
                       "Recording for 1.00 seconds at 16000 HZ to /dev/full\n"
                       "Error writing /dev/full: No space left on device!\n");

  // A full filesystem (a small one of the test's own, in a mount namespace), with an earlier
  // recording under the name: it stays as it was, and nothing else is left.
  struct Case {
    const char* what;
    const char* seconds;
    int status;
    const char* kept;  // out.raw afterwards, or the file's size
  };
  const Case cases[] = {{"does not fit", "4", 1, "earlier"}, {"fits", "0.5", 0, "16000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o = raw({});
    const std::string disk = (dir / "disk").string();
    fs::create_directory(disk);
    // As root a mount namespace is enough; otherwise one maps the user to root in its own.
    o.args = {"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c",
              "mount -t tmpfs -o size=64k tmpfs disk || exit 99; printf earlier > disk/out.raw; "
              "\"$KESTRO\" " +
                  std::string(c.seconds) +
                  " 16000 disk/out.raw; s=$?; "
                  "ls -A disk; wc -c < disk/out.raw; cat disk/out.raw | head -c 7; exit $s"};
    RunResult u = testkit::run(o);
    if (u.status == 99 || u.err.rfind("unshare:", 0) == 0)
      GTEST_SKIP() << "no mount namespace here: " << u.err;
    EXPECT_EQ(u.status, c.status) << u.err;
    const std::string head = banner + "Recording for " + c.seconds + (c.status ? ".00" : "0") +
                             " seconds at 16000 HZ to disk/out.raw\n";
    if (c.status) {
      EXPECT_EQ(u.out, head + "Error writing disk/out.raw: No space left on device!\nout.raw\n7\nearlier");
    } else {
      EXPECT_EQ(u.out, head + "\nout.raw\n16000\n" + samples.substr(0, 7));
    }
  }
}

// The recording is on disk before it takes its name, and the folder's new entry after: a crash
// leaves the whole recording or the earlier file, never a short one.
TEST_F(Recorder, TheRecordingIsOnDiskBeforeItsNameAndItsFolderAfter) {
  write_file(dir / "out.raw", "earlier");
  testkit::RunResult r;
  std::string why;
  const auto renames = testkit::traced_renames(raw({"0.5", "8000", "out.raw"}), &r, &why);
  if (!renames) GTEST_SKIP() << why;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(recorded(), samples.substr(0, 8000));
  ASSERT_EQ(renames->size(), 1u);
  EXPECT_EQ(renames->front().to, fs::canonical(dir / "out.raw").string());
  EXPECT_TRUE(renames->front().file_synced);
  EXPECT_TRUE(renames->front().folder_synced);
}

// A signal while the recording is saved: no partial recording under the name (raw files have
// no header, so one would pass for whole), the earlier file untouched, nothing left behind.
TEST_F(Recorder, ASignalDuringTheSaveLeavesTheEarlierFileAndNothingElse) {
  int landed = 0;
  for (int attempt = 0; attempt < 5 && landed < 2; ++attempt) {
    write_file(dir / "out.raw", "earlier");
    RunOptions o = raw({"300", "44100", "out.raw"});
    o.during = [&](int, pid_t pid) {
      // The save has begun once the folder changes: a new entry, or the old file rewritten.
      for (int i = 0; i < 200000; ++i) {
        auto e = entries(dir);
        if (e.size() != 1 || fs::file_size(dir / "out.raw") != 7) {
          ::kill(pid, SIGTERM);
          return;
        }
        std::this_thread::sleep_for(50us);
      }
    };
    RunResult r = testkit::run(o);
    ASSERT_FALSE(r.timed_out);
    if (r.signal == SIGTERM) {
      ++landed;
      EXPECT_EQ(recorded(), "earlier");
      EXPECT_EQ(entries(dir), std::vector<std::string>{"out.raw"});
    } else {
      EXPECT_EQ(r.status, 0);  // the signal came after the rename: a whole recording
      EXPECT_EQ(fs::file_size(dir / "out.raw"), 2u * 44100 * 300);
    }
  }
  EXPECT_GT(landed, 0) << "no signal landed inside the save";
}

// Replacing an earlier output keeps what a write over it kept: its permissions, and a link
// that points to it.
TEST_F(Recorder, AnEarlierOutputIsReplacedWithItsPermissionsAndLinksKept) {
  write_file(dir / "private.raw", "earlier");
  fs::permissions(dir / "private.raw", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "real.raw", "earlier");
  fs::create_symlink("real.raw", dir / "link.raw");
  for (const char* name : {"private.raw", "link.raw"}) {
    SCOPED_TRACE(name);
    RunResult r = testkit::run(raw({"0.5", "8000", name}));
    EXPECT_EQ(r.status, 0) << r.out;
  }
  EXPECT_TRUE(recorded("private.raw") == samples.substr(0, 8000));
  EXPECT_EQ(fs::status(dir / "private.raw").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_symlink(dir / "link.raw"));
  EXPECT_TRUE(recorded("real.raw") == samples.substr(0, 8000));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"link.raw", "private.raw", "real.raw"}));
}

TEST_F(Recorder, AnyPathTheSystemTakesIsAName) {
  // A long absolute path, and a name of the longest length a folder entry may have.
  fs::path deep = dir;
  for (int i = 0; i < 6; ++i) deep /= std::string(40, char('a' + i));
  fs::create_directories(deep);
  for (const fs::path& out : {deep / "out.raw", dir / std::string(255, 'n')}) {
    SCOPED_TRACE(out.string().size());
    RunResult r = testkit::run(raw({"0.5", "8000", out.string()}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, banner + "Recording for 0.50 seconds at 8000 HZ to " + out.string() + "\n\n");
    EXPECT_TRUE(fs::exists(out) && read_file(out) == samples.substr(0, 8000));
  }
}

TEST_F(Recorder, AHostThatCannotGiveTheMachineItsResourcesGetsAMessageNotAnAbort) {
#if KESTRO_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  RunOptions o = raw({"1", "16000", "out.raw"});
  o.address_space = 20000 * 1024;
  RunResult r = testkit::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

TEST_F(Recorder, RealTimeCardTakesTheRecordingsOwnTime) {
  RunOptions o = with_card({"1.0", "8000", "out.raw"}, "raw:" + input.string() + ",realtime");
  RunResult r = testkit::run(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(r.elapsed.count(), 0.95);
  EXPECT_LT(r.elapsed.count(), 10.0);
  EXPECT_TRUE(recorded() == samples.substr(0, 16000));
}

// Only a terminal is a keyboard: a list read by the shell loop stays the loop's, and every run
// records.
TEST_F(Recorder, StandardInputThatIsNotATerminalIsNeverReadAsKeys) {
  write_file(dir / "list.txt", "a\nb\nc\n");
  RunOptions o = raw({});
  o.args = {"/bin/sh", "-c", "while read n; do \"$KESTRO\" 0.5 16000 $n.raw || exit 9; done < list.txt"};
  RunResult r = testkit::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("canceled"), std::string::npos) << r.out;
  for (const char* name : {"a.raw", "b.raw", "c.raw"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(recorded(name) == samples.substr(0, 16000));
  }
  // A pipe with bytes waiting, and one that ends: neither is a key press.
  for (bool close_it : {false, true}) {
    SCOPED_TRACE(close_it ? "closed pipe" : "bytes on a pipe");
    RunOptions p = with_card({"0.5", "8000", "out.raw"}, "raw:" + input.string() + ",realtime");
    p.in = Input::pipe;
    p.during = [&](int fd, pid_t) {
      if (close_it) {
        ::close(fd);
      } else {
        [[maybe_unused]] ssize_t n = ::write(fd, "xyz", 3);
      }
    };
    RunResult q = testkit::run(p);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out.find("canceled"), std::string::npos) << q.out;
    EXPECT_TRUE(recorded() == samples.substr(0, 8000));
    fs::remove(dir / "out.raw");
  }
}

TEST_F(Recorder, CtrlCOnTheTerminalEndsTheProgramWithTheTerminalRestored) {
  RunOptions o = with_card({"20", "8000", "out.raw"}, "raw:" + input.string() + ",realtime");
  o.in = Input::terminal;
  bool was_raw = false;
  o.during = [&](int master, pid_t) {
    was_raw = wait_for_raw_mode(master);
    [[maybe_unused]] ssize_t n = ::write(master, "\x03", 1);
  };
  RunResult r = testkit::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_TRUE(was_raw);
  EXPECT_TRUE(r.terminal_restored);
  EXPECT_LT(r.elapsed.count(), 10.0);
  EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

TEST_F(Recorder, KeyOnTheTerminalCancels) {
  RunOptions o = with_card({"20", "8000", "out.raw"}, "raw:" + input.string() + ",realtime");
  o.in = Input::terminal;
  o.during = [&](int master, pid_t) {
    ASSERT_TRUE(wait_for_raw_mode(master));
    [[maybe_unused]] ssize_t n = ::write(master, "k", 1);
  };
  RunResult r = testkit::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Recording canceled by keypress\n"), std::string::npos);
  EXPECT_TRUE(r.terminal_restored);
}

// Under a shell, Ctrl-Z stops the program with the terminal as the shell left it; when the job
// goes on the keyboard works again, and the recording ends as usual.
TEST_F(Recorder, CtrlZGivesTheTerminalBackAndContinuingTakesItAgain) {
  RunOptions o = with_card({"20", "8000", "out.raw"}, "raw:" + input.string() + ",realtime");
  o.in = Input::job;
  bool stopped = false, restored_while_stopped = false, raw_again = false;
  o.during = [&](int master, pid_t pid) {
    ASSERT_TRUE(wait_for_raw_mode(master));
    [[maybe_unused]] ssize_t n = ::write(master, "\x1a", 1);
    for (int i = 0; i < 2000 && !stopped; ++i) {
      stopped = testkit::process_state(pid) == 'T';
      std::this_thread::sleep_for(2ms);
    }
    termios t{};
    ::tcgetattr(master, &t);
    restored_while_stopped = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    ::kill(pid, SIGCONT);
    raw_again = wait_for_raw_mode(master);
    n = ::write(master, "k", 1);
  };
  RunResult r = testkit::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(restored_while_stopped);
  EXPECT_TRUE(raw_again);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Recording canceled by keypress\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.terminal_restored);
}

TEST_F(Recorder, TerminationSignalEndsTheProgramWithTheTerminalRestored) {
  RunOptions o = with_card({"20", "8000", "out.raw"}, "raw:" + input.string() + ",realtime");
  o.in = Input::terminal;
  o.during = [](int master, pid_t pid) {
    ASSERT_TRUE(wait_for_raw_mode(master));
    ::kill(pid, SIGTERM);
  };
  RunResult r = testkit::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(r.terminal_restored);
  EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

// ---- through PortAudio and a capture device of the test's own ----

// An ALSA configuration whose default device captures the given file, raw, as fast as it is
// read (the null device underneath keeps no time).
void write_alsa_config(const fs::path& conf, const fs::path& infile) {
  write_file(conf,
             "pcm.!default {\n"
             "  type file\n"
             "  slave.pcm { type null }\n"
             "  file \"/dev/null\"\n"
             "  infile \"" +
                 infile.string() +
                 "\"\n"
                 "  format \"raw\"\n"
                 "}\n");
}

TEST_F(Recorder, RecordsFromTheDefaultCaptureDeviceThroughPortAudio) {
  fs::path conf = dir / "asound.conf";
  write_alsa_config(conf, input);
  RunOptions o;
  o.args = {"kestro", "2.0", "22050", "out.raw"};
  o.cwd = dir;
  o.env = {{"PC_SOUNDCARD", std::nullopt}, {"PC_XMS_KB", std::nullopt}, {"ALSA_CONFIG_PATH", conf.string()}};
  RunResult r = testkit::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, banner + "Recording for 2.00 seconds at 22050 HZ to out.raw\n\n");
  EXPECT_EQ(r.err, "") << "the audio libraries' chatter stays off the console";
  std::string got = recorded();
  ASSERT_EQ(got.size(), 88200u);
  EXPECT_TRUE(got == samples.substr(0, 88200));
}

TEST_F(Recorder, CaptureDeviceThatCannotBeOpenedIsReportedAndNoFileWritten) {
  fs::path conf = dir / "asound.conf";
  write_file(conf, "pcm.!default {\n  type hw\n  card 9\n}\n");  // a card that is not there
  RunOptions o;
  o.args = {"kestro", "2.0", "22050", "out.raw"};
  o.cwd = dir;
  o.env = {{"PC_SOUNDCARD", "default"}, {"PC_XMS_KB", std::nullopt}, {"ALSA_CONFIG_PATH", conf.string()}};
  RunResult r = testkit::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("no capture device: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

}  // namespace
}  // namespace kestro_test
