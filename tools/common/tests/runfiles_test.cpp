// Frame counts and parameter files, by the analysis programs' own rules.
#include "testsupport/testkit.h"
#include "tools/common/runfiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace amtools;

namespace {

using testkit::ScratchDir;
using testkit::write_file;

// The pairs stand in the order read_pitch_params scans them. It skips the labels, so a pair moved
// or dropped here would put later values in the wrong fields.
std::string amdf_ini(const std::string& rate, const std::string& step_ms) {
  return "input in.raw\noutput f1.txt\nrate " + rate + "\norder 2\nspan 10\nwindow 30\nstep " + step_ms +
         "\nf0min 60\nf0max 400\npre 90\non 1\n";
}

}  // namespace

TEST(EarFrames, FrameLengthRounding) {
  // At 16 samples per ms, 25.6 ms is 409.6, plus 0.5 is 410.1, truncated to 410. 0.01 ms ends at
  // 0.66 and so 0, while 2048 ms passes 32767, the longest length accepted.
  struct Case {
    float ms;
    int samples;
  } cases[] = {{10.0f, 160}, {12.5f, 200}, {5.0f, 80}, {25.6f, 410},      {0.0625f, 1},
               {0.01f, 0},   {0.0f, 0},    {-5.0f, 0}, {2047.25f, 32756}, {2048.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(ear_frame_samples(c.ms), c.samples) << c.ms;
}

// Every 32756-sample chunk starts a frame of its own.
TEST(EarFrames, CountFollowsTheChunks) {
  // For 40000 samples at 160, the full chunk gives 205 frames, the last one short, and the 7244
  // samples left give 46: 251, where plain division gives 250.
  struct Case {
    int64_t ns;
    int fr;
    int64_t frames;
  } cases[] = {{40000, 160, 251}, {0, 160, 0},       {32756, 160, 205}, {32757, 160, 206},
               {65512, 160, 410}, {5, 1, 5},         {1600, 160, 10},   {1601, 160, 11},
               {70000, 32756, 3}, {32756, 32760, 1}, {106207, 160, 665}};
  for (const Case& c : cases)
    EXPECT_EQ(ear_frame_count(c.ns, c.fr), c.frames) << c.ns << " samples, " << c.fr;
  // Frame 205 opens the second chunk, at sample 32756, not at 205 * 160.
  EXPECT_EQ(ear_frame_start(204, 160), 204 * 160);
  EXPECT_EQ(ear_frame_start(205, 160), 32756);
  EXPECT_EQ(ear_frame_start(206, 160), 32756 + 160);
}

TEST(AmPar, ReadsCountAndLength) {
  ScratchDir d;
  write_file(d / "am.par", "40000\n12.5\n");
  std::string err;
  auto p = read_am_par(d / "am.par", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->ns, 40000u);
  EXPECT_EQ(p->fr_size_sp, 200);
  // The first three fail before both numbers are read; the last two parse, but ear_frame_samples
  // returns 0 for 0 ms and for 3000 ms (48000 samples).
  for (const char* bad : {"", "40000\n", "x 10\n", "40000 0\n", "40000 3000\n"}) {
    write_file(d / "am.par", bad);
    EXPECT_FALSE(read_am_par(d / "am.par", &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
  EXPECT_FALSE(read_am_par(d / "missing.par", &err));
}

TEST(PitchParams, RecordsFromInputSize) {
  ScratchDir d;
  write_file(d / "amdf.ini", amdf_ini("8000", "10"));
  std::string err;
  auto p = read_pitch_params(d / "amdf.ini", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->input_name, "in.raw");
  EXPECT_EQ(p->text_name, "f1.txt");
  EXPECT_EQ(p->step, 80);
  EXPECT_EQ(p->window_len, 240);
  EXPECT_EQ(p->f0_max, 400);
  // 1601 bytes hold 800 whole samples, exactly 10 steps of 80; one more byte completes sample 801,
  // which opens record 11. -1 is file_size's answer for a missing file.
  struct Case {
    int64_t bytes;
    int64_t records;
  } cases[] = {{2000, 13}, {1600, 10}, {1601, 10}, {1602, 11}, {2, 1}, {1, 0}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(pitch_record_count(c.bytes, p->step), c.records) << c.bytes;

  write_file(d / "amdf.ini",
             "input_name speech16k.raw\ntext_name speech16k.txt\nrate 16000\norder 2\nspan 20\n"
             "window 25\nstep 10\nf0min 100\nf0max 800\npre 95\non 1\n");
  p = read_pitch_params(d / "amdf.ini", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->input_name, "speech16k.raw");
  EXPECT_EQ(p->step, 160);
  // These are 106207 samples, which make 665 earmodel frames above; pitch records do not restart
  // at chunks, so there is one fewer.
  EXPECT_EQ(pitch_record_count(212414, p->step), 664);

  write_file(d / "amdf.ini", amdf_ini("8000", "0.1"));  // under one sample
  EXPECT_FALSE(read_pitch_params(d / "amdf.ini", &err));
  // Only two values convert; the nine later reads hit the end of the file and each adds a negative
  // EOF, so the total cannot reach eleven.
  write_file(d / "amdf.ini", "input in.raw\noutput f1.txt\n");
  EXPECT_FALSE(read_pitch_params(d / "amdf.ini", &err));
  EXPECT_EQ(pitch_binary_name("f1.txt"), "f1.pit");
  EXPECT_EQ(pitch_binary_name("a.b.c"), "a.pit");
}

TEST(Counter, ReadsOneNumberAndNothingElse) {
  ScratchDir d;
  struct Case {
    const char* text;
    long value;  // -1: no value
  } cases[] = {{"12\n", 12}, {"12\r\n", 12}, {"0\n", 0}, {"", -1}, {"\n", -1}, {"12x\n", -1}};
  // Zero is a real count, distinct from no value. Trailing CR and LF are skipped, but the x is
  // not.
  for (const Case& c : cases) {
    write_file(d / "curfr.am", c.text);
    auto v = read_counter(d / "curfr.am");
    if (c.value < 0)
      EXPECT_FALSE(v) << c.text;
    else
      EXPECT_EQ(v.value_or(-1), c.value) << c.text;
  }
  EXPECT_FALSE(read_counter(d / "none"));
}
