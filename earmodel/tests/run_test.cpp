// Whole runs: the program's files against an independent computation, frame counting across
// chunks, and every failure the driver reports.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "earmodel/driver.h"
#include "earmodel/ear.h"
#include "earmodel/envelope.h"
#include "earmodel/esr.h"
#include "earmodel/init.h"
#include "earmodel/synchro.h"
#include "earmodel/tests/reference.h"
#include "earmodel/tests/material.h"

using namespace earmodel;

namespace {

std::vector<int16_t> speech(size_t n) {
  std::vector<int16_t> s = example_speech();
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = s[i % s.size()];
  return out;
}

std::string par(long ns, const char* ms) { return std::to_string(ns) + "\n" + ms + "\n"; }

// Runs the real program in the current directory; returns its exit status, fills its console output.
int run_program(std::string* console) {
  testkit::RunOptions o;
  o.args = {"earmodel"};
  o.join_err = true;
  const testkit::RunResult r = testkit::run(o);
  *console = r.out;
  return r.status;
}

// coeff.dat with line 41 replaced, for fewer channels.
std::string with_channels(int n) {
  std::string c = shipped_coeff();
  size_t pos = 0;
  for (int i = 0; i < 40; ++i) pos = c.find('\n', pos) + 1;
  size_t end = c.find('\n', pos);
  return c.substr(0, pos) + "16000 " + std::to_string(n) + c.substr(end);
}

}  // namespace

// The program's three output files, byte for byte, against the plain computation; across the
// chunk boundary, with frames of several lengths and with fewer channels.
TEST(EarmodelRun, FilesMatchIndependentComputation) {
  struct run_case {
    long ns;
    const char* ms;
    int fr;
    int channels;
  } cases[] = {
      {33000, "10", 160, 40},   // two chunks: 205 + 2 frames
      {3000, "0.0625", 1, 40},  // every sample a frame
      {5000, "12.5", 200, 25},  // channels 25..39 stay 0.0
  };
  for (const run_case& rc : cases) {
    SCOPED_TRACE(rc.ns);
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    std::vector<int16_t> in = speech(static_cast<size_t>(rc.ns));
    std::string coeff = rc.channels == 40 ? shipped_coeff() : with_channels(rc.channels);
    setup_run(in, par(rc.ns, rc.ms), coeff);
    std::string console;
    ASSERT_EQ(run_program(&console), 0);
    EXPECT_EQ(console, "");
    EXPECT_EQ(read_file("out_err.am"), "");

    reference_result ref = reference_run(in, rc.ns, rc.fr, coeff);
    std::vector<double> env = doubles_of(read_file("out_env.am"));
    std::vector<double> syn = doubles_of(read_file("out_syn.am"));
    ASSERT_EQ(env.size(), ref.env.size());
    ASSERT_EQ(syn.size(), ref.syn.size());
    for (size_t i = 0; i < env.size(); ++i) {
      ASSERT_EQ(std::memcmp(&env[i], &ref.env[i], 8), 0)
          << "env value " << i << ": " << env[i] << " vs " << ref.env[i];
      ASSERT_EQ(std::memcmp(&syn[i], &ref.syn[i], 8), 0)
          << "syn value " << i << ": " << syn[i] << " vs " << ref.syn[i];
    }
    EXPECT_TRUE(read_file("envsyn.am") == ref.envsyn);
    EXPECT_EQ(read_file("curfr.am"), std::to_string(ref.frames) + "\n");
    for (long f = 0; f < ref.frames; ++f)
      for (int k = rc.channels; k < 40; ++k) {
        ASSERT_EQ(env[f * 40 + k], 0.0);
        ASSERT_EQ(syn[f * 40 + k], 0.0);
      }
  }
}

// The stages called one sample at a time, as the driver's loop names them, give the same frames
// as the block schedule the program runs.
TEST(EarmodelRun, PerSampleStagesMatchBlockSchedule) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  const long ns = 4000;
  std::vector<int16_t> in = speech(ns);
  setup_run(in, par(ns, "5"));
  earmodel_run();
  ASSERT_EQ(read_file("out_err.am"), "");

  EAR_MODEL* e_m = new EAR_MODEL;
  ENVELOPE_DETECTOR* e_d = new ENVELOPE_DETECTOR;
  SYNCHRONY_DETECTOR* s_d = new SYNCHRONY_DETECTOR;
  ASSERT_EQ(hearing_model_initialization_(e_m, e_d, s_d), 0);
  std::string env, syn;
  double xin = 0, xn[40] = {}, yn[40] = {};
  auto put = [](std::string& out, const double* v) { out.append(reinterpret_cast<const char*>(v), 40 * 8); };
  for (long j = 0; j < ns; ++j) {
    xin = in[j];
    ear_model_(&xin, xn, e_m, e_m->l_fi);
    envelope_detector_(xn, yn, e_d, e_m->l_fi);
    if (j % 80 == 0) put(env, yn);
    synchrony_detector_(xn, yn, s_d, e_m->l_fi);
    if (j % 80 == 0) put(syn, yn);
  }
  EXPECT_TRUE(read_file("out_env.am") == env);
  EXPECT_TRUE(read_file("out_syn.am") == syn);
  delete e_m;
  delete e_d;
  delete s_d;
}

// Frame 0 of a silent input: the same pair of values in every channel, fixed to the last bit.
// From the model's equations they are one step of each stage from rest (the transduction rests
// at 2.35, the adaptation output at mua * (2.35 - cn)); every synchrony delay is at least 3 taps,
// so the delayed value is still 0 and the synchrony value is near its floor of -2 pi.
TEST(EarmodelRun, FirstFrameOfSilence) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  setup_run(std::vector<int16_t>(50, 0), par(50, "10"));
  earmodel_run();
  ASSERT_EQ(read_file("out_err.am"), "");
  std::vector<double> env = doubles_of(read_file("out_env.am"));
  std::vector<double> syn = doubles_of(read_file("out_syn.am"));
  ASSERT_EQ(env.size(), 40u);
  ASSERT_EQ(syn.size(), 40u);
  const double envelope = 0x1.91a2bc18712bdp-11;   // 0.0007660592701133822
  const double synchrony = -0x1.92137f5f90ecdp+2;  // -6.282440036131175
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ(env[k], envelope) << k;
    EXPECT_EQ(syn[k], synchrony) << k;
  }
}

// Frames start at in-chunk indices, so every chunk starts a new frame.
TEST(EarmodelRun, FrameCountsFollowChunks) {
  struct frame_case {
    long ns;
    const char* ms;
    long frames;
  } cases[] = {
      {0, "10", 0},
      {1, "10", 1},
      {32756, "10", 205},
      {32757, "10", 206},
      {40000, "10", 251},
      {40000, "25.6", 80 + 18},  // 410 samples
      {40000, "2047.9375", 2},   // 32767 samples: one frame per chunk
      {300, "0.0625", 300},      // 1 sample
  };
  for (const frame_case& fc : cases) {
    SCOPED_TRACE(std::to_string(fc.ns) + " samples, " + fc.ms + " ms");
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    setup_run(std::vector<int16_t>(static_cast<size_t>(fc.ns), 7), par(fc.ns, fc.ms));
    write_file("curfr.am", "987654321\n");  // longer than any count written here
    earmodel_run();
    EXPECT_EQ(read_file("out_err.am"), "");
    EXPECT_EQ(read_file("out_env.am").size(), static_cast<size_t>(fc.frames) * 320);
    EXPECT_EQ(read_file("out_syn.am").size(), static_cast<size_t>(fc.frames) * 320);
    long rows = fc.frames == 0 ? 0 : (fc.frames < 4 ? 4 : fc.frames);
    EXPECT_EQ(read_file("envsyn.am").size(), static_cast<size_t>(rows) * 256);
    if (fc.frames > 0) {
      EXPECT_EQ(read_file("curfr.am"), std::to_string(fc.frames) + "\n");
    }
  }
}

// An empty run leaves curfr.am as an earlier run left it and an empty image.
TEST(EarmodelRun, NoSamplesNoFrames) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  setup_run({}, par(0, "10"));
  write_file("curfr.am", "12\n");
  earmodel_run();
  EXPECT_EQ(read_file("out_err.am"), "");
  EXPECT_EQ(read_file("curfr.am"), "12\n");
  EXPECT_TRUE(file_exists("envsyn.am"));
  EXPECT_EQ(read_file("envsyn.am"), "");
}

namespace {

alloc_site failing_site;
void* fail_at(alloc_site site, std::size_t size) {
  return site == failing_site ? nullptr : std::malloc(size);
}

}  // namespace

// Every failure found before any output is created: one line in out_err.am, and the files of an
// earlier run untouched.
TEST(EarmodelRun, FailuresBeforeOutputKeepEarlierFiles) {
  const std::string good_par = par(100, "10");
  const std::string coeff = shipped_coeff();
  std::string no_line_41 = coeff.substr(0, coeff.find("16000 40"));
  // Channel 5's eighth number (hm) replaced.
  auto with_hm = [&](const std::string& hm) {
    std::string c = coeff;
    size_t pos = 0;
    for (int i = 0; i < 5; ++i) pos = c.find('\n', pos) + 1;
    const size_t end = c.find('\n', pos);
    const std::string line = c.substr(pos, end - pos);
    const size_t last = line.rfind(' ');
    const size_t before = line.rfind(' ', last - 1);
    return c.substr(0, pos) + line.substr(0, before + 1) + hm + line.substr(last) + c.substr(end);
  };
  const std::string hm_zero = with_hm("0");
  // The first channel's pole frequency, angle and radius replaced.
  auto with_first_number = [&](const std::string& head) {
    size_t p = 0;
    for (int i = 0; i < 3; ++i) p = coeff.find(' ', p) + 1;
    return head + " " + coeff.substr(p);
  };
  auto line41 = [&](const std::string& text) {
    std::string c = coeff;
    size_t at = c.find("16000 40");
    return c.substr(0, at) + text + c.substr(c.find('\n', at));
  };

  auto put = [](const char* name, std::string text) { return [name, text] { write_file(name, text); }; };
  auto drop = [](const char* name) { return [name] { std::remove(name); }; };
  auto nothing = [] {};
  struct failure_case {
    const char* what;
    const char* expected;
    int alloc;                      // index of the allocation made to fail, or -1
    std::function<void()> prepare;  // spoils the otherwise good run
  };
  const std::vector<failure_case> cases = {
      {"ear_model allocation", "ERROR - 0001  allocazione memoria per struttura 'ear_model'\n", 0, nothing},
      {"envelope allocation", "ERROR - 0003  allocazione memoria per struttura 'envelope_detector'\n", 1,
       nothing},
      {"synchrony allocation", "ERROR - 0002  allocazione memoria per struttura 'synchrony_detector'\n", 2,
       nothing},
      {"BSigIn allocation", "ERROR - 0006  allocazione memoria per buffer 'BSigIn'\n", 3, nothing},
      {"channel vectors allocation", "ERROR - 0028  allocazione memoria per i vettori dei canali\n", 4,
       nothing},
      {"no am.par", "ERROR - 0004  apertura file dei parametri\n", -1, drop("am.par")},
      {"no input.am", "ERROR - 0005  apertura file sonoro\n", -1, drop("input.am")},
      {"no coeff.dat", "ERROR - 0017  apertura file dei coefficienti\n", -1, drop("coeff.dat")},
      {"am.par not a number", "ERROR - 0022  lettura file dei parametri\n", -1, put("am.par", "abc\n10\n")},
      {"am.par one number", "ERROR - 0022  lettura file dei parametri\n", -1, put("am.par", "100\n")},
      {"am.par negative count", "ERROR - 0022  lettura file dei parametri\n", -1, put("am.par", "-5\n10\n")},
      {"frame rounds to 0", "ERROR - 0023  lunghezza del frame non valida\n", -1,
       put("am.par", "100\n0.01\n")},
      {"frame above 32767", "ERROR - 0023  lunghezza del frame non valida\n", -1,
       put("am.par", "100\n2048\n")},
      {"frame negative", "ERROR - 0023  lunghezza del frame non valida\n", -1, put("am.par", "100\n-10\n")},
      {"coeff.dat short", "ERROR - 0018  lettura file dei coefficienti\n", -1, put("coeff.dat", no_line_41)},
      {"coeff.dat no numbers", "ERROR - 0018  lettura file dei coefficienti\n", -1,
       put("coeff.dat", line41("sixteen thousand"))},
      {"fs zero", "ERROR - 0019  frequenza di campionamento non valida\n", -1,
       put("coeff.dat", line41("0 40"))},
      {"fs negative", "ERROR - 0019  frequenza di campionamento non valida\n", -1,
       put("coeff.dat", line41("-16000 40"))},
      {"hm zero", "ERROR - 0020  guadagno di riferimento nullo\n", -1, put("coeff.dat", hm_zero)},
      {"no channels", "ERROR - 0021  numero di canali non valido\n", -1, put("coeff.dat", line41("16000 0"))},
      {"41 channels", "ERROR - 0021  numero di canali non valido\n", -1,
       put("coeff.dat", line41("16000 41"))},
      {"wrapping channel count", "ERROR - 0021  numero di canali non valido\n", -1,
       put("coeff.dat", line41("16000 65576"))},
      {"input shorter than ns", "ERROR - 0024  lettura file sonoro\n", -1,
       put("input.am", testkit::sample_bytes(std::vector<int16_t>(99, 3)))},
      {"input.am a folder", "ERROR - 0024  lettura file sonoro\n", -1,
       [] {
         std::remove("input.am");
         ::mkdir("input.am", 0755);
       }},
      // A count is a whole number in range, never read as a different one.
      {"am.par count with a fraction", "ERROR - 0022  lettura file dei parametri\n", -1,
       put("am.par", "50.5\n10\n")},
      {"am.par count with an exponent", "ERROR - 0022  lettura file dei parametri\n", -1,
       put("am.par", "3.2e1\n")},
      {"am.par count below zero, wrapping", "ERROR - 0022  lettura file dei parametri\n", -1,
       put("am.par", "-18446744073709551516\n10\n")},
      {"am.par count past 2147483647", "ERROR - 0022  lettura file dei parametri\n", -1,
       put("am.par", "2147483648\n10\n")},
      {"channel count wrapping to 1", "ERROR - 0021  numero di canali non valido\n", -1,
       put("coeff.dat", line41("16000 4294967297"))},
      {"channel count wrapping to 40", "ERROR - 0021  numero di canali non valido\n", -1,
       put("coeff.dat", line41("16000 -4294967256"))},
      {"fs too low to run", "ERROR - 0019  frequenza di campionamento non valida\n", -1,
       put("coeff.dat", line41("1e-300 40"))},
      {"hm not a number", "ERROR - 0030  coefficienti non finiti\n", -1, put("coeff.dat", with_hm("nan"))},
      {"hm infinite", "ERROR - 0030  coefficienti non finiti\n", -1, put("coeff.dat", with_hm("inf"))},
      {"a radius whose fourth power overflows", "ERROR - 0030  coefficienti non finiti\n", -1,
       put("coeff.dat", with_first_number("1 2.5 1e100"))},
  };
  for (const failure_case& fc : cases) {
    SCOPED_TRACE(fc.what);
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    setup_run(std::vector<int16_t>(100, 3), good_par, coeff);
    fc.prepare();
    for (const char* f : {"out_env.am", "out_syn.am", "curfr.am", "envsyn.am"})
      write_file(f, std::string("earlier ") + f);
    run_options opt;
    if (fc.alloc >= 0) {
      failing_site = static_cast<alloc_site>(fc.alloc);
      opt.allocate = fail_at;
    }
    earmodel_run(opt);
    EXPECT_EQ(read_file("out_err.am"), fc.expected);
    for (const char* f : {"out_env.am", "out_syn.am", "curfr.am", "envsyn.am"})
      EXPECT_EQ(read_file(f), std::string("earlier ") + f) << f;
  }
}

// Failures while the outputs are written: the run ends at once, without an image, and curfr.am
// counts only frames that are complete in both files.
TEST(EarmodelRun, FailuresWhileWriting) {
  struct write_case {
    const char* what;
    const char* blocked;  // made a directory, or a link to a full device
    bool full_device;
    const char* expected;
    size_t env_bytes;
  } cases[] = {
      {"out_env.am cannot be created", "out_env.am", false, "ERROR - 0025  creazione file env\n", 0},
      {"out_syn.am cannot be created", "out_syn.am", false, "ERROR - 0026  creazione file syn\n", 0},
      {"curfr.am cannot be created", "curfr.am", false, "ERROR - 0027  scrittura file curfr\n", 320},
      {"out_env.am full", "out_env.am", true, "ERROR - 0008  scrittura file env\n", 0},
      {"out_syn.am full", "out_syn.am", true, "ERROR - 0009  scrittura file syn\n", 320},
  };
  for (const write_case& wc : cases) {
    SCOPED_TRACE(wc.what);
    if (wc.full_device && !std::filesystem::exists("/dev/full")) continue;
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    setup_run(std::vector<int16_t>(1000, 5), par(1000, "10"));
    if (std::strcmp(wc.blocked, "curfr.am") != 0) write_file("curfr.am", "9\n");
    if (wc.full_device) {
      ASSERT_EQ(::symlink("/dev/full", wc.blocked), 0);
    } else {
      ASSERT_EQ(::mkdir(wc.blocked, 0755), 0);
    }
    earmodel_run();
    EXPECT_EQ(read_file("out_err.am"), wc.expected);
    EXPECT_FALSE(file_exists("envsyn.am"));
    if (std::strcmp(wc.blocked, "out_env.am") != 0) {
      EXPECT_EQ(read_file("out_env.am").size(), wc.env_bytes);
    }
    if (std::strcmp(wc.blocked, "curfr.am") != 0) {
      EXPECT_EQ(read_file("curfr.am"), "9\n");  // no frame was complete in both files
    }
  }
}

// Without an error log nothing is run: there would be no way to tell how it went.
TEST(EarmodelRun, NoLogNoRun) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  setup_run(std::vector<int16_t>(100, 1), par(100, "10"));
  ASSERT_EQ(::mkdir("out_err.am", 0755), 0);
  earmodel_run();
  EXPECT_FALSE(file_exists("out_env.am"));
  EXPECT_FALSE(file_exists("curfr.am"));
}

// The program itself: silent and exit status 0 on failure too.
TEST(EarmodelRun, ProgramIsSilentAndExitsZeroOnFailure) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  std::string console;
  EXPECT_EQ(run_program(&console), 0);
  EXPECT_EQ(console, "");
  EXPECT_EQ(read_file("out_err.am"), "ERROR - 0004  apertura file dei parametri\n");
}

namespace {

std::string log_during_run;
void* look_at_log(alloc_site site, std::size_t size) {
  if (site == alloc_site::channel_vectors) log_during_run = read_file("out_err.am");
  return std::malloc(size);
}

// Runs the program in the current directory (which may be full: testkit keeps the program's
// standard output and error in memory).
int run_program_capturing(const std::vector<std::string>& args, std::string* out, std::string* err) {
  std::vector<std::string> argv = {"earmodel"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testkit::RunResult r = testkit::run(argv);
  *out = r.out;
  *err = r.err;
  return r.status;
}

}  // namespace

// While a run is under way its log says it has not finished; only a run that finished leaves it
// empty, so a killed run never reads as a success.
TEST(EarmodelRun, LogIsEmptyOnlyAfterAFinishedRun) {
  {
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    setup_run(speech(2000), par(2000, "10"));
    run_options opt;
    opt.allocate = look_at_log;
    EXPECT_EQ(earmodel_run(opt), 0);
    EXPECT_EQ(log_during_run, "ERROR - 0029  esecuzione non terminata\n");
    EXPECT_EQ(read_file("out_err.am"), "");
  }
  // Killed half way: the log still says so, beside whatever the frame files hold.
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  const long ns = 16000L * 600;
  setup_run(speech(static_cast<size_t>(ns)), par(ns, "10"));
  testkit::RunOptions o;
  o.args = {"earmodel"};
  o.during = [](int, pid_t pid) {
    testkit::eventually([] { return file_exists("curfr.am"); }, std::chrono::seconds(10));
    ::kill(pid, SIGKILL);
  };
  if (testkit::run(o).status >= 0) GTEST_SKIP() << "the run finished before it could be killed";
  EXPECT_EQ(read_file("out_err.am"), "ERROR - 0029  esecuzione non terminata\n");
}

// A log that cannot be written: said on standard error, exit status 1, nothing else touched.
TEST(EarmodelRun, LogThatCannotBeWrittenEndsTheRunWithStatus1) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  setup_run(std::vector<int16_t>(100, 1), par(100, "10"));
  ASSERT_EQ(::symlink("/dev/full", "out_err.am"), 0);
  std::string out, err;
  EXPECT_EQ(run_program_capturing({}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("out_err.am"), std::string::npos) << err;
  EXPECT_FALSE(file_exists("out_env.am"));
  EXPECT_FALSE(file_exists("curfr.am"));
}

// A full disk: the error still reaches the log (the reserved line's place takes it); a disk too
// full for even that gives exit status 1.  Needs a small file system of its own, so root; it is
// mounted where only this test sees it, and goes with the test however the test ends.
TEST(EarmodelRun, FullDiskIsNeverASuccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "cannot mount a 200 KB tmpfs (needs root)";
  testkit::ScratchDir dir("earmodel-test");
  const std::string small = dir / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  std::string why;
  if (!testkit::private_mounts(&why) || !testkit::mount_tmpfs(small, 200 * 1024, &why)) GTEST_SKIP() << why;
  struct unmount {
    std::string dir;
    ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } at_end{small};
  testkit::InDir here(small);
  const std::vector<int16_t> in = example_speech();  // 676 frames: 216 320 bytes per frame file
  setup_run({}, par(static_cast<long>(in.size()), "10"));
  // The input from outside the small file system.
  std::remove("input.am");
  ASSERT_EQ(::symlink(testkit::source_path("examples/speech16k.raw").c_str(), "input.am"), 0);
  std::string out, err;
  EXPECT_EQ(run_program_capturing({}, &out, &err), 0) << err;
  const std::string log = read_file("out_err.am");
  EXPECT_TRUE(log == "ERROR - 0008  scrittura file env\n" || log == "ERROR - 0009  scrittura file syn\n")
      << log;
  EXPECT_FALSE(file_exists("envsyn.am"));

  // Filled to the last byte before the run: no log can be reserved.
  std::remove("out_err.am");
  {
    std::FILE* f = std::fopen("filler", "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0)
      ;
    std::fclose(f);
  }
  EXPECT_EQ(run_program_capturing({}, &out, &err), 1);
  EXPECT_NE(err.find("out_err.am"), std::string::npos) << err;
}

// --help: the usage on standard output, exit status 0, no file touched.
TEST(EarmodelRun, HelpPrintsUsageAndTouchesNothing) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  std::string out, err;
  EXPECT_EQ(run_program_capturing({"--help"}, &out, &err), 0);
  EXPECT_NE(out.find("Usage: earmodel"), std::string::npos);
  EXPECT_NE(out.find("out_err.am"), std::string::npos);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(std::filesystem::is_empty("."));
  // Any other argument is not read: the run goes as without it.
  EXPECT_EQ(run_program_capturing({"--version"}, &out, &err), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file("out_err.am"), "ERROR - 0004  apertura file dei parametri\n");
}
