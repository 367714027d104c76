// Parameter file reading, derived sizes and the checks that keep the analysis inside its arrays.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pitchtrack/driver.h"
#include "pitchtrack/params.h"
#include "pitchtrack/track.h"
#include "pitchtrack/tests/text_files.h"

namespace pitchtrack {
namespace {

using testing::ParamFile;

// Reads a parameter file's text; false with the message when it is rejected.
bool parse(const std::string& text, PitchParams& p, std::string& message) {
  // fmemopen takes a non-const pointer, hence the cast; mode "r" does not write through it, so the
  // caller's string stays unchanged. The stream reads from text's own storage, which is still
  // alive when the stream is closed below.
  std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  bool ok = true;
  try {
    // The assignment happens after read_parameters has returned, so on a ParamError p keeps what
    // it held before and message gets the text. Catching the error here also lets a rejected file
    // reach the fclose below.
    p = read_parameters(f);
  } catch (const ParamError& e) {
    message = e.what();
    ok = false;
  }
  std::fclose(f);
  return ok;
}

// The sizes of a parameter set; false with the message when it is rejected.
bool sizes_of(const PitchParams& p, PitchSizes& s, std::string& message) {
  // The sizes are stored before validate looks at the parameters, so s may be filled in although
  // the set is then rejected; rely on it after a true result alone. A ParamError from either call
  // ends up in message in the same way.
  try {
    s = derive_sizes(p);
    validate(p);
    return true;
  } catch (const ParamError& e) {
    message = e.what();
    return false;
  }
}

// The labels are single letters, unlike those parameter_file_text writes, so a pass shows that
// values are taken by position and the word before each one is skipped. Spaces, a tab, a newline
// and a blank line serve as separators.
TEST(ParameterFile, ReadsTheElevenValuesInOrderWhateverTheLineBreaks) {
  PitchParams p;
  std::string message;
  ASSERT_TRUE(parse("a speech.raw b f1.txt c 8000 d 2 e 20.5\tf 30 g 10\n\n h 60 i 400 j 95 k 1", p, message))
      << message;
  EXPECT_EQ(p.input_name, "speech.raw");
  EXPECT_EQ(p.text_name, "f1.txt");
  EXPECT_EQ(p.sample_rate, 8000);
  EXPECT_EQ(p.order, 2);
  EXPECT_EQ(p.amdf_span_ms, 20.5f);
  EXPECT_EQ(p.window_ms, 30.0f);
  EXPECT_EQ(p.step_ms, 10.0f);
  EXPECT_EQ(p.f0_min, 60);
  EXPECT_EQ(p.f0_max, 400);
  EXPECT_EQ(p.preemph_percent, 95);
  EXPECT_EQ(p.preemph_on, 1);
}

TEST(ParameterFile, NamesOfAnyLengthAreReadWholeAndLaterValuesStayInPlace) {
  // The lengths are 12, 13, a longer path and 4000; with its ".txt" the last text name has 4004
  // characters, still under the limit of 4095 tested below. If a name were cut, its rest would be
  // read as the next label and shift what follows, so the value right after the names and the last
  // one are checked too.
  for (const std::string& name :
       {std::string("abcdefgh.raw"), std::string(13, 'x'),
        std::string("recordings/speaker_one/session_two/take_three_16k.raw"), std::string(4000, 'n')}) {
    ParamFile pf;
    pf.input_name = name;
    pf.text_name = name + ".txt";
    PitchParams p;
    std::string message;
    ASSERT_TRUE(parse(pf.text(), p, message)) << message;
    EXPECT_EQ(p.input_name, name);
    EXPECT_EQ(p.text_name, name + ".txt");
    EXPECT_EQ(p.sample_rate, 8000);
    EXPECT_EQ(p.preemph_on, 1);
  }
}

TEST(ParameterFile, ValuesThatCannotBeReadAreNamed) {
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  // Starts from a complete file and spoils one field, so the message must come from that field.
  // ParamFile holds its values as text, which is why "8k" can be given as a rate. The parameter is
  // auto because each lambda passed in has a type of its own.
  auto with = [](auto change) {
    ParamFile pf;
    change(pf);
    return pf.text();
  };
  // The integer limits in the messages are those of the field's width: 40000 is a whole number but
  // exceeds 32767. The short file has five label and value pairs, so the sixth value, window_ms,
  // is reported missing. 5000 letters and ".txt" make the 5004 characters.
  const Case cases[] = {
      {"rate not a number", with([](ParamFile& f) { f.sample_rate = "8k"; }),
       "Cannot read parameter sample_rate: \"8k\" is not a whole number"},
      {"fraction for an integer", with([](ParamFile& f) { f.f0_min = "60.5"; }),
       "Cannot read parameter f0_min: \"60.5\" is not a whole number"},
      {"real not a number", with([](ParamFile& f) { f.window_ms = "long"; }),
       "Cannot read parameter window_ms: \"long\" is not a number"},
      {"16-bit field out of range", with([](ParamFile& f) { f.order = "40000"; }),
       "Bad parameter order: 40000; allowed -32768 to 32767"},
      {"32-bit field out of range", with([](ParamFile& f) { f.sample_rate = "3000000000"; }),
       "Bad parameter sample_rate: 3000000000; allowed -2147483648 to 2147483647"},
      {"file ends early", "in x.raw out y.txt rate 8000 order 2 span 20",
       "Cannot read parameter window_ms: the parameter file ends before it"},
      {"label without value", "in", "Cannot read parameter input_name: the parameter file ends before it"},
      {"empty file", "", "Cannot read parameter input_name: the parameter file ends before it"},
      {"name too long", with([](ParamFile& f) { f.text_name = std::string(5000, 't') + ".txt"; }),
       "Bad parameter text_name: a value of 5004 characters; allowed 1 to 4095 characters"},
  };
  for (const Case& c : cases) {
    PitchParams p;
    std::string message;
    EXPECT_FALSE(parse(c.text, p, message)) << c.what;
    EXPECT_EQ(message, c.expected) << c.what;
  }
}

TEST(ParameterFile, TheShippedFileHoldsTheDefaults) {
  // KIT_SOURCE_DIR must be a string literal, since it is joined to the path at compile time; the
  // test then does not depend on the folder it is started from.
  std::FILE* f = std::fopen(KIT_SOURCE_DIR "/pitchtrack/examples/amdf8k.ini", "r");
  ASSERT_NE(f, nullptr);
  const PitchParams shipped = read_parameters(f);
  std::fclose(f);
  // File and built-in defaults are held to the same literals, so changing one without the other
  // fails here.
  for (const PitchParams& p : {shipped, default_params()}) {
    EXPECT_EQ(p.sample_rate, 8000);
    EXPECT_EQ(p.order, 2);
    EXPECT_EQ(p.amdf_span_ms, 20.0f);
    EXPECT_EQ(p.window_ms, 30.0f);
    EXPECT_EQ(p.step_ms, 10.0f);
    EXPECT_EQ(p.f0_min, 60);
    EXPECT_EQ(p.f0_max, 400);
    EXPECT_EQ(p.preemph_percent, 95);
    EXPECT_EQ(p.preemph_on, 1);
  }
  EXPECT_EQ(default_params().input_name, "");
}

TEST(ParameterFile, WrittenTextIsTheShippedLayoutAndReadsBackToTheSameValues) {
  PitchParams p = default_params();
  p.input_name = "pitch.raw";
  p.text_name = "pitch.txt";
  // Labels are padded to 13 columns and whole floats are written without a decimal point. The
  // label preemph_pct differs from the field's name, which does no harm because the reader goes by
  // position.
  EXPECT_EQ(parameter_file_text(p),
            "input_name   pitch.raw\n"
            "text_name    pitch.txt\n"
            "sample_rate  8000\n"
            "order        2\n"
            "amdf_span_ms 20\n"
            "window_ms    30\n"
            "step_ms      10\n"
            "f0_min       60\n"
            "f0_max       400\n"
            "preemph_pct  95\n"
            "preemph_on   1\n");

  // Values the shortest decimal forms must carry exactly.
  p.input_name = "recordings/take_3.16k.raw";
  p.text_name = std::string(300, 't') + ".txt";
  // From here on the values are limits of their field types or figures the analysis would refuse,
  // such as f0_max -1. They can be used because parse calls read_parameters without validate. A
  // step of 1e-7 would come back as 0 if it were written with six fixed decimals.
  p.sample_rate = 2147483647;
  p.order = -32768;
  p.amdf_span_ms = 0.1f;
  p.window_ms = 33.333332f;
  p.step_ms = 1e-7f;
  p.f0_min = 32767;
  p.f0_max = -1;
  p.preemph_percent = 0;
  p.preemph_on = -7;
  const std::string text = parameter_file_text(p);
  PitchParams back;
  std::string message;
  ASSERT_TRUE(parse(text, back, message)) << message << "\n" << text;
  EXPECT_EQ(back.input_name, p.input_name);
  EXPECT_EQ(back.text_name, p.text_name);
  EXPECT_EQ(back.sample_rate, p.sample_rate);
  EXPECT_EQ(back.order, p.order);
  // The floats are compared for equality, not nearness: 0.1f and 33.333332f have no exact decimal
  // of few digits, so the text must carry enough digits to give the same float again.
  EXPECT_EQ(back.amdf_span_ms, p.amdf_span_ms);
  EXPECT_EQ(back.window_ms, p.window_ms);
  EXPECT_EQ(back.step_ms, p.step_ms);
  EXPECT_EQ(back.f0_min, p.f0_min);
  EXPECT_EQ(back.f0_max, p.f0_max);
  EXPECT_EQ(back.preemph_percent, p.preemph_percent);
  EXPECT_EQ(back.preemph_on, p.preemph_on);
}

// The accepted starting point of the size tests: at 8000 per second it gives a frame of 293
// samples. Tests change a field or a few, so altering a value here moves the numbers they expect.
PitchParams valid_params() {
  PitchParams p;
  p.input_name = "in.raw";
  p.text_name = "out.txt";
  p.sample_rate = 8000;
  p.order = 2;
  p.amdf_span_ms = 20.0f;
  p.window_ms = 30.0f;
  p.step_ms = 10.0f;
  p.f0_min = 60;
  p.f0_max = 400;
  return p;
}

TEST(DerivedSizes, FollowTheRateAndTheMilliseconds) {
  PitchParams p = valid_params();
  PitchSizes s;
  std::string message;
  ASSERT_TRUE(sizes_of(p, s, message)) << message;
  // 8000 samples per second are 8 per millisecond, so 10, 30 and 20 ms give 80, 240 and 160. The
  // lags are the rate over the f0 limits, cut to whole samples: 8000 / 400 = 20 and 8000 / 60 =
  // 133. The frame is the longer of the window, 240, and span plus lag_max, 160 + 133 = 293.
  EXPECT_EQ(s.step, 80);
  EXPECT_EQ(s.window_len, 240);
  EXPECT_EQ(s.amdf_span, 160);
  EXPECT_EQ(s.lag_min, 20);
  EXPECT_EQ(s.lag_max, 133);
  EXPECT_EQ(s.frame_len, 293);
  EXPECT_EQ(s.voicing_n, 180);

  // The window decides the frame when it is the longer; 10000 per second gives n = 225.
  p.sample_rate = 10000;
  // At 10000 per second the span is 200 and lag_max 166, together 366, so the window of 500
  // samples is now the longer.
  p.window_ms = 50.0f;
  ASSERT_TRUE(sizes_of(p, s, message)) << message;
  EXPECT_EQ(s.window_len, 500);
  EXPECT_EQ(s.frame_len, 500);
  EXPECT_EQ(s.voicing_n, 225);

  // Truncation toward zero: 8000 x 0.3 ms = 2.4 samples gives 2.
  p = valid_params();
  p.step_ms = 0.3f;
  ASSERT_TRUE(sizes_of(p, s, message)) << message;
  EXPECT_EQ(s.step, 2);
}

TEST(DerivedSizes, EveryValueTheAnalysisCannotWorkWithIsRejectedWithItsRange) {
  struct Case {
    const char* what;
    void (*change)(PitchParams&);
    const char* expected;
  };
  // Limits in the messages are worked out from the other parameters. With a span of 160, lag_max
  // may be at most 840, and 8000 / 840 = 9.5, so 10 Hz is the lowest f0_min allowed. In the last
  // case span 40 and lag_max 80 give 120 of the 180 samples needed, so the span must be at least
  // 100. A NaN step needs its own case because comparisons with NaN are false.
  const Case cases[] = {
      {"rate below 2000", [](PitchParams& p) { p.sample_rate = 1999; },
       "Bad parameter sample_rate: 1999; allowed 2000 to 2147483647 samples per second"},
      {"f0_min zero", [](PitchParams& p) { p.f0_min = 0; },
       "Bad parameter f0_min: 0; allowed 1 to 32766 Hz, below f0_max"},
      {"f0_max negative", [](PitchParams& p) { p.f0_max = -5; },
       "Bad parameter f0_max: -5; allowed 2 to 32767 Hz, above f0_min"},
      {"f0_min not below f0_max", [](PitchParams& p) { p.f0_min = 400; },
       "Bad parameter f0_min: 400 is not below f0_max 400; allowed 1 to 399 Hz"},
      {"step below one sample", [](PitchParams& p) { p.step_ms = 0.1f; },
       "Bad parameter step_ms: 0.1 ms gives a step of 0 samples at 8000 samples per second; allowed 1 to "
       "1000 samples"},
      {"step not a number", [](PitchParams& p) { p.step_ms = __builtin_nanf(""); },
       "Bad parameter step_ms: nan ms gives a step of nan samples at 8000 samples per second; allowed 1 to "
       "1000 samples"},
      {"window below two samples", [](PitchParams& p) { p.window_ms = 0.2f; },
       "Bad parameter window_ms: 0.2 ms gives a window of 1 samples at 8000 samples per second; allowed 2 "
       "to 1000 samples"},
      {"window above the frame buffer", [](PitchParams& p) { p.window_ms = 126.0f; },
       "Bad parameter window_ms: 126 ms gives a window of 1008 samples at 8000 samples per second; allowed "
       "2 to 1000 samples"},
      {"span past 844", [](PitchParams& p) { p.amdf_span_ms = 105.7f; },
       "Bad parameter amdf_span_ms: 105.7 ms gives a span of 845 samples at 8000 samples per second; "
       "allowed 1 to 844 samples (amdf_span + 156 at most 1000)"},
      {"span empty", [](PitchParams& p) { p.amdf_span_ms = 0.0f; },
       "Bad parameter amdf_span_ms: 0 ms gives a span of 0 samples at 8000 samples per second; allowed 1 "
       "to 844 samples (amdf_span + 156 at most 1000)"},
      {"frame past 1000", [](PitchParams& p) { p.f0_min = 8; },
       "Bad parameter f0_min: 8 Hz gives lag_max 1000 samples, and amdf_span + lag_max = 1160 exceeds the "
       "frame of 1000 samples; allowed 10 to 399 Hz at 8000 samples per second with an AMDF span of 160 "
       "samples"},
      {"step longer than the frame", [](PitchParams& p) { p.step_ms = 40.0f; },
       "Bad parameter step_ms: 40 ms gives a step of 320 samples, longer than the frame of 293 samples; "
       "allowed 1 to 293 samples"},
      {"voicing window past the filtered samples",
       [](PitchParams& p) {
         p.amdf_span_ms = 5.0f;
         p.f0_min = 100;
       },
       "Bad parameter amdf_span_ms: 5 ms gives a span of 40 samples; the voicing window of 180 samples at "
       "8000 samples per second needs amdf_span + lag_max (80) of at least 180; allowed 100 to 844 "
       "samples"},
  };
  for (const Case& c : cases) {
    // A fresh valid set for each case keeps one change from leaking into the next.
    PitchParams p = valid_params();
    c.change(p);
    PitchSizes s;
    std::string message;
    EXPECT_FALSE(sizes_of(p, s, message)) << c.what;
    EXPECT_EQ(message, c.expected) << c.what;
  }
}

TEST(DerivedSizes, EdgesThatAreStillAllowed) {
  PitchSizes s;
  std::string message;
  PitchParams p = valid_params();
  // 36.625 is exact in binary, so the product with 8 is exactly 293 and truncation cannot lose a
  // sample.
  p.step_ms = 36.625f;  // 293 samples: a step as long as the frame
  EXPECT_TRUE(sizes_of(p, s, message)) << message;
  EXPECT_EQ(s.step, s.frame_len);

  p = valid_params();
  p.amdf_span_ms = 105.5f;  // 844 samples: amdf_span + 156 = 1000
  // 8000 / 51 = 156.9, cut to 156, so span and lag fill the 1000-sample frame to its last place.
  p.f0_min = 51;            // lag_max 156
  p.window_ms = 10.0f;
  EXPECT_TRUE(sizes_of(p, s, message)) << message;
  EXPECT_EQ(s.frame_len, 1000);

  p = valid_params();
  p.window_ms = 0.25f;  // 2 samples
  EXPECT_TRUE(sizes_of(p, s, message)) << message;
  EXPECT_EQ(s.window_len, 2);
}

TEST(BinaryName, IsTheTextNameUpToItsFirstDotFollowedByPit) {
  EXPECT_EQ(binary_name_for("f1.txt"), "f1.pit");
  EXPECT_EQ(binary_name_for("a.b.c"), "a.pit");
  EXPECT_EQ(binary_name_for("x."), "x.pit");
  // A name ending in ".pit" maps to itself; refusing that clash is left to the caller.
  EXPECT_EQ(binary_name_for("x.pit"), "x.pit");
  EXPECT_EQ(binary_name_for("noext"), "");
  // Only the file-name part counts: a dot in a folder name does not cut the path.
  EXPECT_EQ(binary_name_for("../out.d/f1.txt"), "../out.d/f1.pit");
  // The leading dot belongs to the folder part, so the name has no dot to cut at and the result is
  // empty, as for "noext".
  EXPECT_EQ(binary_name_for("./out/f1"), "");
}

}  // namespace
}  // namespace pitchtrack
