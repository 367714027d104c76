// The image writer on hand-made frame files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "earmodel/esr.h"
#include "earmodel/tests/reference.h"
#include "earmodel/tests/material.h"

using namespace earmodel;

namespace {

std::string doubles_bytes(const std::vector<double>& v) {
  std::string b;
  for (double d : v) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(u >> (8 * i)));
  }
  return b;
}

std::vector<int16_t> rows_of(const std::string& b) {
  std::vector<int16_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(static_cast<unsigned char>(b[2 * i]) |
                                (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  return v;
}

// Frames whose channel c holds base + c + frame (envelope) and its negative plus 2 (synchrony).
void write_frames(long frames, std::vector<double>* env, std::vector<double>* syn) {
  for (long f = 0; f < frames; ++f)
    for (int c = 0; c < 40; ++c) {
      env->push_back(1.0 + c + f);
      syn->push_back(2.0 - 0.1 * c + 0.01 * f);
    }
  write_file("out_env.am", doubles_bytes(*env));
  write_file("out_syn.am", doubles_bytes(*syn));
  write_file("out_err.am", "");
}

}  // namespace

TEST(EarmodelEsr, Scale) {
  struct scale_case {
    double v, max;
    int expected;
  } cases[] = {
      {1.0, 1.0, 0},    {0.5, 1.0, -40},        {0.99, 1.0, 0},         {0.00125, 1.0, -79},
      {0.0, 7.0, -80},  {2.0, 1.0, 80},         {3.0, 0.0, -80},        {0.0, 0.0, -80},
      {0.0, -5.0, -80}, {1e300, 1e-300, 32767}, {1.0, 1e308 * 10, -80},
  };
  for (const scale_case& sc : cases)
    EXPECT_EQ(esr_scale(sc.v, sc.max), sc.expected) << sc.v << " / " << sc.max;
}

// Rows of frames 0..3 are held back, the last row is repeated four times; with fewer than four
// frames the file still holds four rows, without frames none.
TEST(EarmodelEsr, RowsPerFrameCount) {
  for (long frames : {0L, 1L, 2L, 3L, 4L, 5L, 10L}) {
    SCOPED_TRACE(frames);
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    std::vector<double> env, syn;
    write_frames(frames, &env, &syn);
    double env_max = frames ? 40.0 + frames - 1 : -32767.0;
    double syn_max = frames ? 2.0 + 0.01 * (frames - 1) : -32767.0;
    esr(env_max, syn_max, static_cast<int32_t>(frames));
    EXPECT_EQ(read_file("out_err.am"), "");
    std::string out = read_file("envsyn.am");
    long rows = frames == 0 ? 0 : (frames < 4 ? 4 : frames);
    ASSERT_EQ(out.size(), static_cast<size_t>(rows) * 256);
    EXPECT_TRUE(out == reference_envsyn(env, syn, frames, env_max, syn_max));
    if (frames == 10) {
      for (int r = 5; r < 10; ++r) EXPECT_EQ(out.substr(r * 256, 256), out.substr(9 * 256, 256));
    }
  }
}

// Channel 39 lands on bin 0, channel 0 on bin 63; bin 2 is the mean of channels 38 and 37.
TEST(EarmodelEsr, BinsAndInterpolation) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  std::vector<double> env(40 * 5), syn(40 * 5, -1.0);  // negative synchrony is written as -80
  for (int f = 0; f < 5; ++f)
    for (int c = 0; c < 40; ++c) env[f * 40 + c] = c == 38 ? 0.5 : (c == 37 ? 0.25 : (c == 0 ? 1.0 : 0.0));
  write_file("out_env.am", doubles_bytes(env));
  write_file("out_syn.am", doubles_bytes(syn));
  esr(1.0, 1.0, 5);
  std::vector<int16_t> r = rows_of(read_file("envsyn.am"));
  ASSERT_EQ(r.size(), 5u * 128);
  EXPECT_EQ(r[0], -80);  // channel 39
  EXPECT_EQ(r[1], -40);  // channel 38
  EXPECT_EQ(r[2], -50);  // (0.5 + 0.25) / 2
  EXPECT_EQ(r[3], -60);  // channel 37
  EXPECT_EQ(r[63], 0);   // channel 0 at the maximum
  for (int i = 64; i < 128; ++i) EXPECT_EQ(r[i], -80);
}

// A half whose maximum is 0 or below (nothing rose above 0) is written as -80.
TEST(EarmodelEsr, MaximumNotPositive) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  std::vector<double> env(40 * 6, 0.0), syn(40 * 6, -0.5);
  write_file("out_env.am", doubles_bytes(env));
  write_file("out_syn.am", doubles_bytes(syn));
  esr(0.0, -0.5, 6);
  EXPECT_EQ(read_file("out_err.am"), "");
  for (int16_t v : rows_of(read_file("envsyn.am"))) ASSERT_EQ(v, -80);
}

TEST(EarmodelEsr, Failures) {
  struct failure_case {
    const char* what;
    long frames;
    const char* expected;
    size_t rows_written;
  } cases[] = {
      {"no out_env.am", 6, "ERROR - 0010  apertura file env\n", 0},
      {"no out_syn.am", 6, "ERROR - 0011  apertura file syn\n", 0},
      {"envsyn.am cannot be created", 6, "ERROR - 0012  apertura file envsyn\n", 0},
      {"out_env.am short", 6, "ERROR - 0013  lettura file env\n", 1},
      {"out_syn.am short", 6, "ERROR - 0014  lettura file syn\n", 1},
      // Both short: the first value missing, in the order envelope, synchrony, next channel.
      {"both short, out_syn.am a value sooner", 6, "ERROR - 0014  lettura file syn\n", 1},
      {"both short at the same value", 6, "ERROR - 0013  lettura file env\n", 1},
      {"envsyn.am full", 6, "ERROR - 0015  scrittura file envsyn\n", 0},
      {"envsyn.am full at the repeated rows", 3, "ERROR - 0016 scrittura file envsyn\n", 0},
  };
  for (const failure_case& fc : cases) {
    SCOPED_TRACE(fc.what);
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    std::vector<double> env, syn;
    write_frames(fc.frames, &env, &syn);
    std::string what = fc.what;
    if (what == "no out_env.am") std::remove("out_env.am");
    if (what == "no out_syn.am") std::remove("out_syn.am");
    if (what == "envsyn.am cannot be created") {
      ASSERT_EQ(::mkdir("envsyn.am", 0755), 0);
    }
    if (what == "out_env.am short") write_file("out_env.am", doubles_bytes(env).substr(0, 5 * 320 + 8));
    if (what == "out_syn.am short") write_file("out_syn.am", doubles_bytes(syn).substr(0, 5 * 320 + 8));
    if (what == "both short, out_syn.am a value sooner") {
      write_file("out_env.am", doubles_bytes(env).substr(0, 5 * 320 + 24));
      write_file("out_syn.am", doubles_bytes(syn).substr(0, 5 * 320 + 16));
    }
    if (what == "both short at the same value") {
      write_file("out_env.am", doubles_bytes(env).substr(0, 5 * 320 + 20));
      write_file("out_syn.am", doubles_bytes(syn).substr(0, 5 * 320 + 16));
    }
    if (what.find("full") != std::string::npos) {
      if (!std::filesystem::exists("/dev/full")) continue;
      ASSERT_EQ(::symlink("/dev/full", "envsyn.am"), 0);
    }
    // An earlier, longer image is there: what a failure leaves is only the rows written.
    if (what.find("envsyn") == std::string::npos) write_file("envsyn.am", std::string(20 * 256, 'x'));
    write_file("out_err.am", "earlier line\n");
    esr(50.0, 3.0, static_cast<int32_t>(fc.frames));
    EXPECT_EQ(read_file("out_err.am"), std::string("earlier line\n") + fc.expected);
    if (what.find("short") != std::string::npos) {
      EXPECT_EQ(read_file("envsyn.am").size(), fc.rows_written * 256);  // frame 4's row stays
    }
  }
}

// Without a log to append to, the image is still written.
TEST(EarmodelEsr, NoLogStillWritesTheImage) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  std::vector<double> env, syn;
  write_frames(6, &env, &syn);
  std::remove("out_err.am");
  ASSERT_EQ(::mkdir("out_err.am", 0755), 0);
  esr(45.0, 2.05, 6);
  EXPECT_TRUE(read_file("envsyn.am") == reference_envsyn(env, syn, 6, 45.0, 2.05));
}

// The image is the same whatever stood under its name before (longer, shorter, nothing), on one
// worker or several, for frame files read in place or through a pipe, and across the writer's
// runs of frames.
TEST(EarmodelEsr, SameImageWhateverWasThere) {
  struct image_case {
    const char* what;
    long frames;
    long earlier_bytes;  // -1: no earlier image
    int workers;
    bool pipes;
  } cases[] = {
      {"no earlier image", 10, -1, 1, false},
      {"a longer earlier image", 10, 100 * 256 + 7, 1, false},
      {"a shorter earlier image", 10, 3 * 256, 3, false},
      {"an image of the same length", 10, 10 * 256, 3, false},
      {"no frames over an earlier image", 0, 5 * 256, 2, false},
      {"more frames than a run, three workers", 8192 * 2 + 5, 256, 3, false},
      {"frame files that are pipes", 37, 100 * 256, 3, true},
  };
  for (const image_case& ic : cases) {
    SCOPED_TRACE(ic.what);
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    std::vector<double> env, syn;
    write_frames(ic.frames, &env, &syn);
    const double env_max = ic.frames ? 40.0 + ic.frames - 1 : -32767.0;
    const double syn_max = ic.frames ? 2.0 + 0.01 * (ic.frames - 1) : -32767.0;
    if (ic.earlier_bytes >= 0) write_file("envsyn.am", std::string(static_cast<size_t>(ic.earlier_bytes), 'x'));
    std::vector<std::thread> feeders;
    if (ic.pipes) {
      for (const char* f : {"out_env.am", "out_syn.am"}) {
        std::remove(f);
        ASSERT_EQ(::mkfifo(f, 0600), 0);
      }
      for (auto [name, values] : {std::pair{"out_env.am", &env}, std::pair{"out_syn.am", &syn}})
        feeders.emplace_back([name = std::string(name), bytes = doubles_bytes(*values)] { write_file(name, bytes); });
    }
    earmodel::detail::channel_pool pool(ic.workers);
    EXPECT_EQ(esr_write(env_max, syn_max, static_cast<int32_t>(ic.frames), pool), 0);
    for (std::thread& t : feeders) t.join();
    EXPECT_TRUE(read_file("envsyn.am") == reference_envsyn(env, syn, ic.frames, env_max, syn_max));
  }
}
