// The player as a user runs it: command line, help and boxes, file names, the three ways of
// opening the device and what the device receives, the stop request of a second start.
// Every run has its own runtime folder, so runs of different tests never see each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "mavode/tests/player.h"
#include "testsupport/testkit.h"

using namespace mavode_test;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::file_exists;
using testkit::pattern;
using testkit::write_file;

namespace {

class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = dir_ / "run";
    ::mkdir(runtime_.c_str(), 0700);
  }
  Env env(const std::string& device) const {
    return {{"WAVE_OUT_DEVICE", device}, {"XDG_RUNTIME_DIR", runtime_}};
  }
  std::string sink() const { return dir_ / "out.wav"; }
  // Plays args into the wav: sink (with flags) and returns what the program said.
  RunResult play(std::vector<std::string> args, const std::string& flags = "") {
    args.insert(args.begin(), player());
    return run(args, env("wav:" + sink() + flags));
  }
  std::string file(const std::string& name, const Bytes& data) const {
    write_file(dir_ / name, data);
    return dir_ / name;
  }

  testkit::ScratchDir dir_{"mavode-test"};
  std::string runtime_;
};

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

Bytes xor80(Bytes b) {
  for (auto& v : b) v ^= 0x80;
  return b;
}

// Raw 8-bit mono streaming: 4096-byte fills; a fill that did not fill the buffer loses its
// last byte unless it is a single byte.
TEST_F(Player, RawFilesPlayByteForByteWithTheShortFillRule) {
  struct Case {
    std::size_t bytes;
    std::size_t played;
  } cases[] = {{132, 131},   {4096, 4096},  {4097, 4097},  {4098, 4097},
               {8192, 8192}, {10000, 9999}, {12289, 12289}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes data = pattern(c.bytes, static_cast<unsigned>(c.bytes));
    const RunResult r = play({file("in.raw", data)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Sink s = read_sink(sink());
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.tag, 1);
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.rate, 11000u);
    EXPECT_EQ(s.avg_bytes, 11000u);
    EXPECT_EQ(s.block_align, 1);
    EXPECT_EQ(s.bits, 8);
    EXPECT_EQ(s.data, prefix(data, c.played));
  }
}

TEST_F(Player, SignedAndMuLawConversions) {
  const Bytes data = pattern(5000, 7);
  ASSERT_EQ(play({file("s.raw", data), "-s"}).status, 0);
  EXPECT_EQ(read_sink(sink()).data, xor80(prefix(data, 4999)));
  ASSERT_EQ(play({"-S", file("s.raw", data)}).status, 0);
  EXPECT_EQ(read_sink(sink()).data, xor80(prefix(data, 4999)));

  // mu-law codes and their 8-bit unsigned values.
  const std::pair<unsigned char, unsigned char> ulaw[] = {{0x00, 0x02}, {0x7F, 0x80}, {0x80, 0xFD},
                                                          {0xFF, 0x80}, {0x0F, 0x3E}, {0x8F, 0xC1}};
  Bytes codes;
  Bytes expected;
  for (int rep = 0; rep < 30; ++rep) {
    for (auto [code, value] : ulaw) {
      codes.push_back(code);
      expected.push_back(value);
    }
  }
  ASSERT_EQ(play({file("u.raw", codes), "-u"}).status, 0);
  EXPECT_EQ(read_sink(sink()).data, prefix(expected, codes.size() - 1));
}

TEST_F(Player, RateOption) {
  const std::string in = file("in.raw", pattern(200));
  struct Case {
    std::vector<std::string> args;
    std::uint32_t rate;
  } cases[] = {
      {{in, "-r", "22050"}, 22050},
      {{"-rate", "22050", in}, 22050},
      {{in, "-R", "8000"}, 8000},
      {{in, "-r", "70000"}, 4464},
      {{in, "-r"}, 11000},
      {{in, "-r", "0"}, 11000},
      {{in, "-r", "  +9000x"}, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = play(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_sink(sink()).rate, c.rate);
  }
}

TEST_F(Player, TheLastNameCountsAndNamesWithSpacesStayOneWord) {
  const Bytes a = pattern(300, 1), b = pattern(300, 2);
  ASSERT_EQ(play({file("a.raw", a), file("b.raw", b)}).status, 0);
  EXPECT_EQ(read_sink(sink()).data, prefix(b, 299));
  ASSERT_EQ(play({"-v", file("my sound file.raw", a)}).status, 0);
  EXPECT_EQ(read_sink(sink()).data, prefix(a, 299));
}

TEST_F(Player, TheJoinedCommandLineIsCutAt255Characters) {
  const Bytes data = pattern(300);
  const std::string in = file("in.raw", data);
  std::vector<std::string> args = {in};
  std::size_t length = in.size();
  while (length + 3 <= 255) {  // " -s" words up to the cut
    args.push_back("-s");
    length += 3;
  }
  args.push_back("-u");  // beyond the cut: never seen
  ASSERT_GT(length + 3, 255u);
  ASSERT_EQ(play(args).status, 0);
  EXPECT_EQ(read_sink(sink()).data, xor80(prefix(data, 299)));
}

TEST_F(Player, ShortFormOfALongNameIsTriedWhenTheNameIsNotThere) {
  ::mkdir((dir_ / "sounds").c_str(), 0755);
  const Bytes data = pattern(1000);
  file("sounds/longfile.wav", data);
  ASSERT_EQ(play({dir_ / "sounds/longfilename.wave"}).status, 0);
  EXPECT_EQ(read_sink(sink()).data, prefix(data, 999));
  // A long name that is there is played as it is.
  const Bytes other = pattern(1000, 9);
  file("sounds/longfilename.wave", other);
  ASSERT_EQ(play({dir_ / "sounds/longfilename.wave"}).status, 0);
  EXPECT_EQ(read_sink(sink()).data, prefix(other, 999));
}

TEST_F(Player, FileBoxes) {
  struct Case {
    std::string name;
    std::size_t bytes;  // 0: no file
    std::string box;
  } cases[] = {
      {"missing file.wave", 0, "Mavode: Input file not found:\n" + (dir_ / "missing file.wave") + "\n"},
      {"short.raw", 131, "Mavode: Short Input File\n"},
      {"empty.raw", 0, "Mavode: Input file not found:\n" + (dir_ / "empty.raw") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes != 0) file(c.name, pattern(c.bytes));
    const RunResult r = play({dir_ / c.name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.box);
    EXPECT_FALSE(file_exists(sink())) << "the sink appears only when a device opens";
  }
  file("zero.raw", {});
  EXPECT_EQ(play({dir_ / "zero.raw"}).err, "Mavode: Short Input File\n");
}

TEST_F(Player, VerboseBoxNamesTheFileTypeAndSpeed) {
  const std::string in = file("in.raw", pattern(500));
  RunResult r = play({in, "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Mavode: Playing: " + in + "\nFile type: (null), Speed: 11000.\n");
  r = play({"-V", "-r", "8000", in});
  EXPECT_EQ(r.err, "Mavode: Playing: " + in + "\nFile type: (null), Speed: 8000.\n");
  EXPECT_EQ(read_sink(sink()).data.size(), 499u);
}

const char* kUsage =
    "Mavode: Mavode 1.0, 22 December 2026\n\nUsage:\nMAVODE input_file [-r speed] [-s] [-u] [-v]\n\n"
    "input_file: Sound file name. Required\n-r:    set output rate (samples/sec)\n"
    "-s:    sample is signed\n-u:    sample is U_LAW\n-v:    verbose output\n\n"
    "Written for the speechkit sound toolkit.\n";

TEST_F(Player, HelpAndUsage) {
  const std::string in = file("in.raw", pattern(500));
  struct Case {
    std::vector<std::string> args;
    std::string section;  // first line the help viewer shows; empty: the usage box
  } cases[] = {
      {{}, "Mavode help"}, {{in, "-x"}, "Options"}, {{"-", in}, "Options"},  {{"-?"}, ""},
      {{in, "-?"}, ""},    {{"-x"}, "Options"},     {{"-v"}, "Mavode help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const RunResult r = play(c.args);
    EXPECT_EQ(r.status, 0);
    if (c.section.empty()) {
      EXPECT_EQ(r.err, kUsage);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.substr(0, c.section.size() + 1), c.section + "\n");
    }
    EXPECT_FALSE(file_exists(sink()));
  }
}

TEST_F(Player, WithoutAHelpFileTheUsageBoxStandsIn) {
  // A copy of the program in a folder of its own, without mavode.hlp beside it.
  const std::string copy = dir_ / "mavode";
  ASSERT_EQ(testkit::shell("cp '" + player() + "' '" + copy + "'").status, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{copy}, {copy, "-x", "a"}}) {
    const RunResult r = run(args, env("none"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kUsage);
  }
  // The device box then offers no help.
  const RunResult r = run({copy, file("in.raw", pattern(500))}, env("none"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Mavode: There is no wave-output driver installed on this system.\n");
}

TEST_F(Player, DeviceBoxWhenNoWayOfOpeningWorks) {
  const std::string in = file("in.raw", pattern(500));
  const std::string help = "\n\n\nHelp is available...\n";
  struct Case {
    std::string device;
    std::string text;
  } cases[] = {
      {"none", "There is no wave-output driver installed on this system."},
      {"bogus", "The selected wave-output device does not exist."},
      // The sink's own reason, with the path, reaches the box.
      {"wav:" + (dir_ / "no/such/folder/out.wav"), "The wave-output device cannot create " +
                                                       (dir_ / "no/such/folder/out.wav") +
                                                       ": No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const RunResult r = run({player(), in}, env(c.device));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "Cancel is the answer without a terminal: no help";
    EXPECT_EQ(r.err, "Mavode: " + c.text + help);
  }
}

// On a terminal the device box asks; OK opens the troubleshooting help.
TEST_F(Player, DeviceBoxOnATerminalOffersHelp) {
  const std::string in = file("in.raw", pattern(500));
  for (const std::string answer : {"ok", "cancel"}) {
    SCOPED_TRACE(answer);
    testkit::RunOptions o =
        options({player(), in}, {{"WAVE_OUT_DEVICE", "none"}, {"XDG_RUNTIME_DIR", runtime_}});
    o.in = testkit::Input::terminal;
    o.terminal_output = true;
    o.limit = 10s;
    testkit::Started box = testkit::start(o);
    const bool answered =
        eventually([&] { return box.out_so_far().find("[OK/Cancel]") != std::string::npos; }, 10s);
    if (answered) {
      const std::string line = answer + "\n";
      ASSERT_EQ(::write(box.feed(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    const RunResult r = box.wait();
    const std::string& seen = r.out;
    EXPECT_TRUE(answered) << seen;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(seen.find("Mavode: There is no wave-output driver installed on this system."),
              std::string::npos);
    EXPECT_EQ(seen.find("Troubleshooting") != std::string::npos, answer == "ok") << seen;
  }
}

// A stereo 8-bit WAVE file meets a stereo device, a mono-only one and one that only takes
// the whole sound at once.
TEST_F(Player, ThreeWaysOfOpeningTheDevice) {
  // Larger than 64 KB, so that the single buffer is too.
  const Bytes pcm = pattern(70001, 3);
  const std::string in = file("st.wav", wave_file(1, 2, 44100, 8, pcm));

  RunResult r = play({in});
  ASSERT_EQ(r.status, 0) << r.err;
  Sink s = read_sink(sink());
  EXPECT_EQ(s.channels, 2);
  EXPECT_EQ(s.block_align, 2);
  EXPECT_EQ(s.avg_bytes, 88200u);  // beyond 16 bits
  EXPECT_EQ(s.rate, 44100u);
  // 8192-byte fills; the last, short one loses its last byte.
  EXPECT_EQ(s.data, prefix(pcm, pcm.size() - 1));

  auto mixed = [](const Bytes& b, std::size_t n) {
    Bytes m;
    for (std::size_t i = 0; i + 1 < n; i += 2) m.push_back(static_cast<unsigned char>((b[i] + b[i + 1]) / 2));
    return m;
  };
  r = play({in}, ",mono");
  ASSERT_EQ(r.status, 0) << r.err;
  s = read_sink(sink());
  EXPECT_EQ(s.channels, 1);
  EXPECT_EQ(s.avg_bytes, 44100u);
  Bytes expected;
  for (std::size_t at = 0; at < pcm.size(); at += 8192) {
    const std::size_t n = std::min<std::size_t>(8192, pcm.size() - at);
    const Bytes part =
        mixed(Bytes(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + n)),
              n == 8192 ? n : n - 1);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(s.data, expected);

  // One buffer the size of the file: all data in one fill, which did not fill it.
  r = play({in}, ",sync");
  ASSERT_EQ(r.status, 0) << r.err;
  s = read_sink(sink());
  EXPECT_EQ(s.channels, 1);
  EXPECT_EQ(s.data, mixed(pcm, pcm.size() - 1));

  // A mono-only device that is also synchronous: the same single buffer.
  r = play({in}, ",mono,sync");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_sink(sink()).data, mixed(pcm, pcm.size() - 1));
}

TEST_F(Player, SixteenBitStereoOnAMonoDevice) {
  // Full 16384-byte buffers of 16-bit stereo give 4096 bytes each.
  Bytes pcm(16384 * 2);
  for (std::size_t i = 0; i < pcm.size(); i += 4) {
    pcm[i] = 0x11;                                   // left, low
    pcm[i + 1] = static_cast<unsigned char>(i / 4);  // left, high (signed)
    pcm[i + 2] = 0x22;                               // right, low
    pcm[i + 3] = static_cast<unsigned char>(0x80);   // right, high: -32768
  }
  const RunResult r = play({file("s16.wav", wave_file(1, 2, 44100, 16, pcm))}, ",mono");
  ASSERT_EQ(r.status, 0) << r.err;
  const Sink s = read_sink(sink());
  ASSERT_EQ(s.data.size(), 8192u);
  for (std::size_t f = 0; f < s.data.size(); ++f) {
    const unsigned left = static_cast<unsigned char>(f) ^ 0x80u, right = 0x00;
    ASSERT_EQ(s.data[f], (left + right) / 2) << f;
  }
}

TEST_F(Player, EmptyDataChunkEndsAtOnce) {
  Bytes pcm;
  Bytes f = wave_file(1, 1, 8000, 8, pcm);
  f.resize(140, 0);  // trailing bytes after the empty data chunk: the file is long enough
  const RunResult r = play({file("empty.wav", f)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const Sink s = read_sink(sink());
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.data.empty());
}

// The engine's failure boxes, with a sink that fails on request: from the nth allocation,
// header preparation or write on. The sink keeps what was written before the failure.
TEST_F(Player, FailuresOfTheDeviceDuringPlayback) {
  const Bytes data = pattern(20000, 31);
  const std::string in = file("in.raw", data);
  const std::string nomem = "There is not enough memory available for this task.\n";
  const std::string error = "The wave-output device reported an unspecified error.\n";
  struct Case {
    std::string flags;
    std::string err;
    std::size_t played;  // bytes the sink holds
  } cases[] = {
      // Out of memory at the start: the first or the last of the four blocks.
      {",fail-alloc", "Mavode: " + nomem, 0},
      {",fail-alloc=4", "Mavode: " + nomem, 0},
      // Header 0 or header 1 cannot be prepared.
      {",fail-prepare=1", "Mavode:[0]: " + nomem, 0},
      {",fail-prepare=2", "Mavode:[1]: " + nomem, 0},
      // The first write fails: nothing more is tried.
      {",fail-write=1", "Mavode: " + error, 0},
      // The second write fails; the first buffer's completion still refills it, and that
      // write fails too, before the quit request ends the program.
      {",fail-write=2", "Mavode: " + error + "Mavode: " + error, 4096},
      // The first refill fails, then the other buffer's.
      {",fail-write=3", "Mavode: " + error + "Mavode: " + error, 8192},
      // The last, short fill's write fails; the other buffer's completion finds no data.
      {",fail-write=5", "Mavode: " + error, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const RunResult r = play({in}, c.flags);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    const Sink s = read_sink(sink());
    ASSERT_TRUE(s.ok) << "the sink is a whole file";
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.data, prefix(data, c.played));
  }
  // Stereo on a mono device: the failure comes after the third way's open.
  const RunResult r = play({file("st.wav", wave_file(1, 2, 22050, 8, data))}, ",sync,fail-prepare=1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Mavode:[0]: " + nomem);
  // A value of 0 never fails; an unknown flag is named in the device box and writes nothing.
  EXPECT_EQ(play({in}, ",fail-write=0").err, "");
  EXPECT_EQ(read_sink(sink()).data, prefix(data, 19999));
  ::unlink(sink().c_str());
  const RunResult odd = run({player(), in}, env("wav:" + sink() + ",fail-often"));
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.err.rfind("Mavode: The wave-output setting \"wav:" + sink() +
                              ",fail-often\" has an unknown flag: fail-often.\n",
                          0),
            0u)
      << odd.err;
  EXPECT_FALSE(file_exists(sink() + ",fail-often"));
  EXPECT_FALSE(file_exists(sink()));
}

// ---------------------------------------------------------------------------------------
// The running copy.

std::string window_socket(const std::string& runtime) { return runtime + "/win16/wnd-Mavode-Mavode"; }

TEST_F(Player, SecondStartStopsThePlayingSound) {
  // 10 s at 8000 samples per second, played in real time.
  const Bytes data = pattern(80000, 5);
  const std::string in = file("long.raw", data);
  testkit::Started first = start({player(), in, "-r", "8000"}, env("wav:" + sink() + ",realtime"));
  ASSERT_TRUE(eventually([&] { return file_exists(window_socket(runtime_)) && file_exists(sink()); }));
  const auto started = std::chrono::steady_clock::now();

  const RunResult second =
      run({player(), file("other.raw", pattern(500))}, env("wav:" + (dir_ / "second.wav")));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(file_exists(dir_ / "second.wav"));

  const RunResult r = first.wait(5000ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // What played is the start of the sound, far from all of it: the real-time sink writes what
  // has played, so the buffers the stop handed back never reach the file.
  const Sink s = read_sink(sink());
  ASSERT_TRUE(s.ok);
  EXPECT_LT(s.data.size(), 40000u);
  EXPECT_EQ(s.data, prefix(data, s.data.size()));
  // The stopped copy took its window away: the next start plays.
  EXPECT_FALSE(file_exists(window_socket(runtime_)));
  const RunResult third = play({in, "-r", "64000"});
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(read_sink(sink()).data.size(), data.size() - 1);
}

TEST_F(Player, ACopyThatDiedBlocksNothing) {
  const std::string in = file("long.raw", pattern(80000));
  {
    testkit::Started first = start({player(), in, "-r", "8000"}, env("wav:" + sink() + ",realtime"));
    ASSERT_TRUE(eventually([&] { return file_exists(window_socket(runtime_)); }));
    ::kill(first.pid(), SIGKILL);
    first.wait(5000ms);
  }
  ASSERT_TRUE(file_exists(window_socket(runtime_))) << "the dead copy's socket is left behind";
  const RunResult r = play({in, "-r", "64000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_sink(sink()).data.size(), 79999u);
}

TEST_F(Player, ANullHandleWhenTheRunningCopyHasNoWindowYet) {
  // A running copy holds the instance lock but its window cannot be reached: here a stray
  // socket file that nobody listens on stands for a window not created yet.
  const std::string in = file("long.raw", pattern(80000));
  testkit::Started first = start({player(), in, "-r", "8000"}, env("wav:" + sink() + ",realtime"));
  ASSERT_TRUE(eventually([&] { return file_exists(window_socket(runtime_)); }));
  ASSERT_EQ(::unlink(window_socket(runtime_).c_str()), 0);
  const RunResult second = run({player(), in}, env("none"));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Mavode: Null handle\n");
}

TEST_F(Player, AnotherUsersCopyIsNeverFoundNorStopsThisOne) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user";
  const int nobody = 65534;
  ::chmod(dir_.path().c_str(), 0777);
  const std::string in = file("long.raw", pattern(80000));
  ::chmod(in.c_str(), 0644);
  const std::string their_runtime = dir_ / "their-run";
  ::mkdir(their_runtime.c_str(), 0700);
  ASSERT_EQ(::chown(their_runtime.c_str(), nobody, nobody), 0);
  auto their_env = [&](const std::string& device) {
    return Env{{"WAVE_OUT_DEVICE", device}, {"XDG_RUNTIME_DIR", their_runtime}};
  };
  // Their copies run from a copy of the program in the test's folder, which they can reach
  // wherever the build lies (a build under /root is closed to them).
  const std::string their_player = dir_ / "mavode";
  std::filesystem::copy_file(player(), their_player);
  ::chmod(their_player.c_str(), 0755);
  const std::string theirs = dir_ / "theirs.wav";
  testkit::Started other =
      start({their_player, in, "-r", "8000"}, their_env("wav:" + theirs + ",realtime"), nobody);
  ASSERT_TRUE(eventually([&] { return file_exists(window_socket(their_runtime)); }))
      << "the other user's copy did not start";

  // This user's start plays (its device is "none" here) instead of stopping theirs.
  const RunResult mine = run({player(), in}, env("none"));
  EXPECT_EQ(mine.status, 0);
  EXPECT_EQ(mine.err.rfind("Mavode: There is no wave-output driver", 0), 0u) << mine.err;

  // Their copy cannot reach this user's playing copy, not even through this user's folder.
  testkit::Started playing = start({player(), in, "-r", "8000"}, env("wav:" + sink() + ",realtime"));
  ASSERT_TRUE(eventually([&] { return file_exists(window_socket(runtime_)); }));
  // (Its fallback folder goes under a TMPDIR of this test, away from other runs.)
  Env intruder_env = env("none");
  intruder_env["TMPDIR"] = dir_.path();
  testkit::Started intruder = start({their_player, in}, intruder_env, nobody);
  const RunResult ri = intruder.wait(5000ms);
  EXPECT_EQ(ri.status, 0);
  EXPECT_EQ(ri.err.rfind("Mavode: There is no wave-output driver", 0), 0u) << ri.err;
  EXPECT_TRUE(file_exists(dir_ / "win16-65534")) << "their copy fell back to a folder of their own";
  // Their own second start stops their own copy only.
  testkit::Started second_other = start({their_player, in}, their_env("none"), nobody);
  EXPECT_EQ(second_other.wait(5000ms).status, 1);
  EXPECT_EQ(other.wait(5000ms).status, 0);
  EXPECT_EQ(::waitpid(playing.pid(), nullptr, WNOHANG), 0) << "this user's copy was stopped";
}

}  // namespace
