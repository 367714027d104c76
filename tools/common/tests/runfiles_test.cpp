// The run files the tools read: am.par, pitchtrack's parameter file through its own reader, the
// progress counters.
#include "testsupport/testkit.h"
#include "tools/common/runfiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace amtools;

namespace {

using testkit::ScratchDir;
using testkit::write_file;

// Both arguments go into the text as given, so a caller can vary the rate and step alone, even to
// values the reader must refuse, while the rest stays a valid setup.
std::string amdf_ini(const std::string& rate, const std::string& step_ms) {
  return "input in.raw\noutput f1.txt\nrate " + rate + "\norder 2\nspan 10\nwindow 30\nstep " + step_ms +
         "\nf0min 60\nf0max 400\npre 90\non 1\n";
}

}  // namespace

TEST(AmPar, ReadsCountAndLength) {
  ScratchDir d;
  write_file(d / "am.par", "40000\n12.5\n");
  std::string err;
  // The second line is a length in milliseconds and comes back in samples, 16 to the millisecond:
  // 12.5 gives 200.
  auto p = read_am_par(d / "am.par", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->ns, 40000u);
  EXPECT_EQ(p->fr_size_sp, 200);
  // In turn: an empty file, a count with no length, a count that is no number, a zero length, and
  // a length of 3000 ms, which would be 48000 samples.
  for (const char* bad : {"", "40000\n", "x 10\n", "40000 0\n", "40000 3000\n"}) {
    write_file(d / "am.par", bad);
    EXPECT_FALSE(read_am_par(d / "am.par", &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
  EXPECT_FALSE(read_am_par(d / "missing.par", &err));
}

// pitchtrack's reader and sizes: the step and window in whole samples as pitchtrack takes them.
TEST(PitchParams, RecordsFromInputSize) {
  ScratchDir d;
  write_file(d / "amdf.ini", amdf_ini("8000", "10"));
  std::string err;
  auto p = load_pitch_params(d / "amdf.ini", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->params.input_name, "in.raw");
  EXPECT_EQ(p->params.text_name, "f1.txt");
  // At 8000 samples a second, 10 ms is 80 samples and the 30 ms window is 240.
  EXPECT_EQ(p->sizes.step, 80);
  EXPECT_EQ(p->sizes.window_len, 240);
  EXPECT_EQ(p->params.f0_max, 400);
  struct Case {
    int64_t bytes;
    int64_t records;
  } cases[] = {{2000, 13}, {1600, 10}, {1601, 10}, {1602, 11}, {2, 1}, {1, 0}, {0, 0}, {-1, 0}};
  // Two bytes make a sample and a started step counts as a record: 2000 bytes are 1000 samples,
  // 12.5 steps, so 13 records. An odd last byte adds nothing (1601 gives 10, as 1600 does), while
  // one more whole sample does (1602 gives 11). Zero and negative sizes give 0.
  for (const Case& c : cases) EXPECT_EQ(pitch_record_count(c.bytes, p->sizes.step), c.records) << c.bytes;

  // This file spells the name keys input_name and text_name where the first had input and output;
  // the reader takes both.
  write_file(d / "amdf.ini",
             "input_name speech16k.raw\ntext_name speech16k.txt\nrate 16000\norder 2\nspan 20\n"
             "window 25\nstep 10.05\nf0min 100\nf0max 800\npre 95\non 1\n");
  p = load_pitch_params(d / "amdf.ini", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->params.input_name, "speech16k.raw");
  EXPECT_EQ(p->sizes.step, 160);  // 160.8 samples, taken whole
  // 212414 bytes are 106207 samples, 663.8 steps of 160, so 664 records.
  EXPECT_EQ(pitch_record_count(212414, p->sizes.step), 664);
}

// A file pitchtrack would not run with is refused with pitchtrack's own words, after its name.
TEST(PitchParams, RefusedAsPitchtrackRefusesThem) {
  ScratchDir d;
  const std::string path = d / "amdf.ini";
  struct Case {
    std::string text;
    // The message names the parameter, not the key in the file: a missing "rate" is reported as
    // sample_rate.
    const char* says;
  } cases[] = {
      {amdf_ini("8000", "0.1"), "Bad parameter step_ms"},  // under one sample
      {amdf_ini("1000", "10"), "Bad parameter sample_rate"},
      {"input in.raw\noutput f1.txt\n", "Cannot read parameter sample_rate"},
      {"input in.raw\noutput f1.txt\nrate 8000\norder 2\nspan 10\nwindow 30\nstep 10\n"
       "f0min 60\nf0max 2147483647\npre 90\non 1\n",
       "Bad parameter f0_max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    std::string err;
    EXPECT_FALSE(load_pitch_params(path, &err));
    // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(err.rfind(path + ": " + c.says, 0), 0u) << err;
  }
  std::string err;
  EXPECT_FALSE(load_pitch_params(d.path(), &err));
  EXPECT_NE(err.find("is a folder, not a parameter file"), std::string::npos) << err;
  EXPECT_FALSE(load_pitch_params(d / "missing.ini", &err));
  EXPECT_EQ(err, "cannot open parameter file " + (d / "missing.ini"));
}

TEST(Counter, ReadsOneNumberAndNothingElse) {
  ScratchDir d;
  struct Case {
    const char* text;
    // No valid count here is negative, so -1 can mark the refused texts, and 0 remains a real
    // value.
    long value;  // -1: no value
  } cases[] = {{"12\n", 12}, {"12\r\n", 12}, {"0\n", 0}, {"", -1}, {"\n", -1}, {"12x\n", -1}};
  for (const Case& c : cases) {
    write_file(d / "curfr.am", c.text);
    auto v = read_counter(d / "curfr.am");
    // Below, value_or(-1) makes a missing result fail the comparison instead of reading an empty
    // optional.
    if (c.value < 0)
      EXPECT_FALSE(v) << c.text;
    else
      EXPECT_EQ(v.value_or(-1), c.value) << c.text;
  }
  EXPECT_FALSE(read_counter(d / "none"));
}
