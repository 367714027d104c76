// The tracker's core as a library: its records against the program's files, fed whole or in
// pieces, the text line's bytes, the lag range and the window centre of a record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pitchtrack/chain.h"
#include "pitchtrack/tests/text_files.h"
#include "pitchtrack/track.h"
#include "testsupport/testkit.h"

namespace pitchtrack {
namespace {

using testing::ParamFile;

// Pulse trains of a gliding period with pauses and noise between them.
std::vector<std::int16_t> speechy(std::size_t count, long rate) {
  // Samples start at zero and stay so wherever the loop writes nothing, which makes the pauses.
  // The fixed seed makes repeated calls with the same arguments return the same samples, so a test
  // can build its input again and compare.
  std::vector<std::int16_t> s(count);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(-1200, 1200);
  double phase = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // Position in a cycle of 0.9 s: pulses up to 0.5 s, silence up to 0.7 s, then noise for the
    // last 0.2 s.
    const double t = std::fmod(static_cast<double>(i) / static_cast<double>(rate), 0.9);
    if (t < 0.5) {
      // Phase is summed sample by sample because the frequency glides from 120 Hz towards 170 Hz
      // within a stretch; multiplying time by the current frequency would make the pulse spacing
      // wrong.
      phase += (120.0 + 100.0 * t) / static_cast<double>(rate);
      // k runs from 0 to 60 over one period whatever its length, so a pulse starts at 9000 and has
      // decayed by a factor of about e^-10 before the next. The peak stays well inside 16 bits.
      const double k = (phase - std::floor(phase)) * 60.0;
      s[i] = static_cast<std::int16_t>(9000.0 * std::exp(-k / 6.0) * std::cos(0.7 * k));
    } else if (t > 0.7) {
      s[i] = static_cast<std::int16_t>(noise(rng));
    }
  }
  return s;
}

// Converts the same strings that ParamFile::text() writes out, so the library and the program
// start from the same settings. A field that does not begin with a number makes the std::sto...
// call throw.
PitchParams params_of(const ParamFile& f) {
  PitchParams p;
  p.input_name = f.input_name;
  p.text_name = f.text_name;
  p.sample_rate = std::stol(f.sample_rate);
  p.order = std::stoi(f.order);
  p.amdf_span_ms = std::stof(f.amdf_span_ms);
  p.window_ms = std::stof(f.window_ms);
  p.step_ms = std::stof(f.step_ms);
  p.f0_min = std::stoi(f.f0_min);
  p.f0_max = std::stoi(f.f0_max);
  p.preemph_percent = std::stoi(f.preemph_percent);
  p.preemph_on = std::stoi(f.preemph_on);
  return p;
}

std::string text_of(const std::vector<PitchRecord>& records) {
  std::string text;
  for (const PitchRecord& r : records) text += text_line(r);
  return text;
}

std::string binary_of(const std::vector<PitchRecord>& records) {
  std::string bytes;
  for (const PitchRecord& r : records) {
    // Going through an unsigned type keeps the bit pattern of a negative value and makes the shift
    // below plain. The low byte goes first whatever the host's byte order: 80 becomes 0x50 0x00.
    const auto v = static_cast<std::uint16_t>(r.binary);
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  return bytes;
}

// One input for both comparison tests. The text in what labels a failure through SCOPED_TRACE, and
// samples is a count, not a duration.
struct RunCase {
  const char* what;
  ParamFile file;
  std::size_t samples;
};

std::vector<RunCase> run_cases() {
  std::vector<RunCase> cases;
  // 48037 samples are 600 steps of 80 and 37 more, so the input ends in the middle of a step.
  cases.push_back({"8000 per second, 60 to 400 Hz", ParamFile{}, 8000 * 6 + 37});
  ParamFile f16;
  f16.sample_rate = "16000";
  f16.f0_min = "100";
  f16.f0_max = "800";
  f16.window_ms = "25";
  cases.push_back({"16000 per second, 100 to 800 Hz", f16, 16000 * 4 + 5});
  ParamFile plain;
  plain.order = "0";
  plain.preemph_on = "0";
  plain.step_ms = "7.3";
  plain.amdf_span_ms = "31";
  cases.push_back({"order 0, no pre-emphasis, odd step", plain, 8000 * 3});
  ParamFile narrow;
  narrow.f0_min = "126";
  narrow.f0_max = "130";
  // 0.125 ms at 8000 per second is exactly one sample, the smallest step allowed, so neighbouring
  // frames overlap in all but one sample.
  narrow.step_ms = "0.125";
  cases.push_back({"one-sample step, narrow range", narrow, 3000});
  // The frame for these settings is 293 samples, so 250 never fill one; whatever records come out
  // are made without a whole frame.
  cases.push_back({"shorter than a frame", ParamFile{}, 250});
  cases.push_back({"no samples", ParamFile{}, 0});
  return cases;
}

TEST(Track, GivesExactlyTheProgramsTwoFiles) {
  for (const RunCase& c : run_cases()) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each case runs in its own folder and cannot read files left
    // by the case before. Both input files must be there before the program starts.
    testkit::ScratchDir dir;
    const std::vector<std::int16_t> samples = speechy(c.samples, std::stol(c.file.sample_rate));
    testkit::write_file(dir / "amdf.ini", c.file.text());
    testkit::write_file(dir / "in.raw", testkit::sample_bytes(samples));
    ASSERT_EQ(testkit::run({"pitchtrack"}, dir.path()).status, 0);

    std::int64_t seen = 0;
    // The callback checks that numbers run 1, 2, 3 without gaps, and the count afterwards shows
    // that the sink saw as many records as were returned.
    const std::vector<PitchRecord> records =
        track(samples, params_of(c.file), [&](const PitchRecord& r) { EXPECT_EQ(r.number, ++seen); });
    EXPECT_EQ(seen, static_cast<std::int64_t>(records.size()));
    EXPECT_EQ(text_of(records), testkit::read_file(dir / "out.txt"));
    EXPECT_EQ(binary_of(records), testkit::read_file(dir / "out.pit"));
    for (const PitchRecord& r : records) {
      // Lag 0 and pitch 0 mark an unvoiced record and must occur together. Otherwise the pitch is
      // the rate divided by the lag in float, compared exactly: lag 80 at 8000 per second gives
      // 100 Hz.
      EXPECT_EQ(r.lag == 0, r.pitch == 0.0f);
      if (r.lag != 0) {
        EXPECT_EQ(r.pitch, static_cast<float>(std::stol(c.file.sample_rate)) / r.lag);
      }
    }
  }
}

TEST(Track, FedInPiecesGivesTheSameRecords) {
  const ParamFile file;
  const PitchParams p = params_of(file);
  const std::vector<std::int16_t> samples = speechy(8000 * 5 + 3, 8000);
  const std::vector<PitchRecord> whole = track(samples, p);
  // One record for each step begun, the last partial one included: 40003 samples at 80 a step give
  // 501.
  ASSERT_EQ(whole.size(), (samples.size() + 79) / 80);
  // Pieces smaller than a step, about a frame, and longer than the tracker's own buffer.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{80}, std::size_t{293},
                            std::size_t{12345}, std::size_t{16384}}) {
    // A new tracker for each piece size, since a tracker carries its state from one feed to the
    // next.
    Tracker tracker(p);
    std::vector<PitchRecord> got;
    const RecordSink keep = [&](const PitchRecord& r) { got.push_back(r); };
    const PitchSizes& s = tracker.sizes();
    for (std::size_t i = 0; i < samples.size(); i += piece) {
      const std::size_t end = std::min(i + piece, samples.size());
      tracker.feed(std::span(samples).subspan(i, end - i), keep);
      // Every frame whole by the end of a piece has its record by then, none held back.
      const std::size_t frames =
          end < static_cast<std::size_t>(s.frame_len)
              ? 0
              : (end - static_cast<std::size_t>(s.frame_len)) / static_cast<std::size_t>(s.step) + 1;
      // With a frame of 293 and a step of 80, 292 samples give no record, 293 give one, 372 still
      // one and 373 two. The separate case for short input keeps the unsigned subtraction from
      // wrapping round.
      ASSERT_EQ(got.size(), frames) << piece << " " << end;
    }
    // Delivers the records that no whole frame stands behind. Here the whole frames account for
    // 497 of the 501, so four come from this call; without it the comparisons below would fail.
    tracker.finish(keep);
    EXPECT_EQ(text_of(got), text_of(whole)) << piece;
    EXPECT_EQ(binary_of(got), binary_of(whole)) << piece;
    // The measures too, whether a frame was taken alone or beside others.
    ASSERT_EQ(got.size(), whole.size());
    // These two values do not show in the text or binary form, so they are compared on their own,
    // and exactly: a change in the order of float operations between the two paths would show
    // here.
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].periodicity, whole[i].periodicity) << piece << " " << i;
      ASSERT_EQ(got[i].refined_pitch, whole[i].refined_pitch) << piece << " " << i;
    }
  }
}

// The frame loop one frame at a time through analyse_frame, as the program ran it before
// frames were taken side by side: its voicing state and traced lag after every frame.
std::vector<std::pair<int, int>> frame_by_frame(const std::vector<std::int16_t>& samples,
                                                const PitchParams& p) {
  // The chain keeps state between frames, so it is started once and then given the frames strictly
  // in order. Input shorter than a frame yields an empty result.
  const PitchSizes s = derive_sizes(p);
  auto chain = std::make_unique<FrameChain>();
  start_chain(*chain, p, s);
  std::vector<std::pair<int, int>> out;
  const std::vector<float> x(samples.begin(), samples.end());
  for (std::size_t at = 0; at + static_cast<std::size_t>(s.frame_len) <= x.size();
       at += static_cast<std::size_t>(s.step)) {
    analyse_frame(*chain, x.data() + at);
    out.emplace_back(chain->voicing.voicing_state, chain->analysis.lag_table[chain->tracker.traced[0]]);
  }
  return out;
}

TEST(Track, FramesSideBySideDecideAsOneFrameAtATime) {
  for (const RunCase& c : run_cases()) {
    SCOPED_TRACE(c.what);
    const PitchParams p = params_of(c.file);
    const std::vector<std::int16_t> samples = speechy(c.samples, p.sample_rate);
    const std::vector<std::pair<int, int>> expected = frame_by_frame(samples, p);
    // Each frame's record holds the lag its decision gives.
    const std::vector<PitchRecord> records = track(samples, p);
    // The tracker also writes records for the tail, where this loop has no whole frame, so there
    // may be more records than decisions. Only the leading ones are compared.
    ASSERT_GE(records.size(), expected.size());
    bool carried = false;
    const PitchSizes s = derive_sizes(p);
    for (std::size_t f = 0; f < expected.size(); ++f) {
      const auto [state, lag] = expected[f];
      int written = 0;
      // State 1 writes its lag; state 2 does so only when it continues a run already begun. States
      // 2, 1, 2, 0, 2 therefore give 0, lag, lag, 0, 0.
      if (state == 1 || (state == 2 && carried)) {
        written = lag;
        carried = true;
      } else {
        carried = false;
      }
      // Both limits are exclusive, so a lag equal to lag_min or lag_max is written as 0. This
      // comes after carried is set: a lag dropped here does not end the run, and a following state
      // 2 may still write its own.
      if (!(written > s.lag_min && written < s.lag_max)) written = 0;
      ASSERT_EQ(records[f].lag, written) << f;
    }
  }
}

TEST(Track, InvalidParametersThrowTheProgramsMessage) {
  PitchParams p = params_of(ParamFile{});
  // 40 ms at 8000 per second is 320 samples, more than the frame of 293, while the other
  // parameters stay valid.
  p.step_ms = 40.0f;
  try {
    (void)track(std::vector<std::int16_t>(1000), p);
    FAIL() << "no error";
  } catch (const ParamError& e) {
    EXPECT_STREQ(
        e.what(),
        "Bad parameter step_ms: 40 ms gives a step of 320 samples, longer than the frame of 293 samples; "
        "allowed 1 to 293 samples");
  }
  // The check can be made without any samples, and its error can be caught as
  // std::invalid_argument. Putting back 10 ms alone makes the set valid, so the step was the only
  // cause.
  EXPECT_THROW(validate(p), std::invalid_argument);
  p.step_ms = 10.0f;
  EXPECT_NO_THROW(validate(p));
}

TEST(TextLine, SameBytesAsTheFormatOfTheTextFile) {
  std::vector<PitchRecord> records;
  auto add = [&](std::int64_t number, double time, float pitch) {
    PitchRecord r;
    r.number = number;
    r.time = time;
    r.pitch = pitch;
    records.push_back(r);
  };
  // Times of every step at the usual rates and steps, far into a long run.
  for (float step_ms : {10.0f, 7.3f, 0.125f, 12.5f, 1.0f / 3.0f})
    for (std::int64_t n = 1; n < 400000; n += n < 3000 ? 1 : 997)
      add(n, static_cast<double>(n - 1) * static_cast<double>(step_ms) / 1000.0, 0.0f);
  // Every pitch a lag gives at a spread of rates.
  for (long rate : {2000L, 8000L, 11025L, 16000L, 22050L, 44100L, 48000L, 96000L, 2147483647L})
    for (int lag = 20; lag <= 156; ++lag) add(1, 0.0, static_cast<float>(rate) / static_cast<float>(lag));
  // Exact ties (round half to even on the exact value), negative zero, wide and odd values.
  for (double v : {0.0625, 0.0005, 0.0015, 1.0625, 2.5, 0.25, 0.05, 0.15, -0.0, 1e9, 123456789.0625, 1e300,
                   -1.5, 999.9995, 9.9999999999})
    add(32768, v, static_cast<float>(v));
  // Numbers wider than six digits push the rest of the line to the right, because a printf width
  // is only a minimum. The second number also needs more than 32 bits.
  add(9999999, 0.0, __builtin_nanf(""));
  add(1234567890123, 0.0, __builtin_inff());
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> any(0.0, 20000.0);
  for (int i = 0; i < 200000; ++i) add(i, any(rng), static_cast<float>(any(rng)));

  for (const PitchRecord& r : records) {
    char expected[kTextLineMax];
    // snprintf is the reference for text_line. Ties show the rounding: a time of 0.0625 prints as
    // 0.062 and a pitch of 0.25 as 0.2. The cast to long long matches %lld on platforms where
    // int64_t is long.
    std::snprintf(expected, sizeof expected, "%6lld  %6.3f   %4.1f\n", static_cast<long long>(r.number),
                  r.time, static_cast<double>(r.pitch));
    ASSERT_EQ(text_line(r), expected) << r.number << " " << r.time << " " << r.pitch;
  }
}

TEST(LagRange, TheFixedLagsCoverAFixedStretchOfSamples) {
  const LagRange r8 = lag_range(8000);
  // The longest lag, 156 samples, sets the lowest frequency and the shortest, 20, the highest. The
  // lags do not change with the rate, so 16000 per second doubles both ends.
  EXPECT_DOUBLE_EQ(r8.f0_low, 8000.0 / 156.0);  // 51.3 Hz
  EXPECT_DOUBLE_EQ(r8.f0_high, 400.0);
  const LagRange r16 = lag_range(16000);
  EXPECT_NEAR(r16.f0_low, 102.56, 0.01);
  EXPECT_DOUBLE_EQ(r16.f0_high, 800.0);
}

TEST(LagRange, AWarningOnlyWhenTheRequestedRangeReachesBeyond) {
  struct Case {
    long rate;
    int f0_min, f0_max;
    const char* warning;
  };
  const Case cases[] = {
      {8000, 60, 400, ""},
      {8000, 52, 399, ""},
      {8000, 51, 400,
       "Warning: at 8000 samples per second the fixed lags cover only 51.3 to 400.0 Hz, not f0_min 51 to "
       "f0_max "
       "400 Hz"},
      {8000, 60, 401,
       "Warning: at 8000 samples per second the fixed lags cover only 51.3 to 400.0 Hz, not f0_min 60 to "
       "f0_max "
       "401 Hz"},
      {16000, 60, 400,
       "Warning: at 16000 samples per second the fixed lags cover only 102.6 to 800.0 Hz, not f0_min 60 to "
       "f0_max 400 Hz"},
      {16000, 103, 800, ""},
  };
  // An empty string means no warning. The ends themselves are covered: 400 passes and 401 warns,
  // and 52 passes while 51 lies below 8000 / 156 = 51.28. One end out of reach is enough, as with
  // 60 to 400 Hz at 16000.
  for (const Case& c : cases) {
    PitchParams p = params_of(ParamFile{});
    p.sample_rate = c.rate;
    p.f0_min = c.f0_min;
    p.f0_max = c.f0_max;
    EXPECT_EQ(reach_warning(p), c.warning) << c.rate << " " << c.f0_min << " " << c.f0_max;
  }
}

TEST(WindowCentre, TheFrameARecordCarriesWithTheTwoStepLagUndone) {
  // 8000 per second, 10 ms step (80 samples), 30 ms window (240): record n carries frame n - 2,
  // which starts at (n - 3) x 80 samples; its window's centre is 120 samples further on.
  const PitchParams p = params_of(ParamFile{});
  EXPECT_DOUBLE_EQ(window_centre_seconds(p, 3), 120.0 / 8000.0);
  // The first two records come before the lag is made up, so their frame starts before the input:
  // (1 - 3) x 80 + 120 = -40 samples, or -0.005 s. The result is not clamped to zero.
  EXPECT_DOUBLE_EQ(window_centre_seconds(p, 1), (-160.0 + 120.0) / 8000.0);
  EXPECT_DOUBLE_EQ(window_centre_seconds(p, 1002), (999.0 * 80.0 + 120.0) / 8000.0);
  // The sizes are whole samples: 7.3 ms at 8000 per second is a step of 58, 25 ms a window of 200.
  PitchParams q = p;
  q.step_ms = 7.3f;
  q.window_ms = 25.0f;
  // Record 10 starts 7 steps in: 7 x 58 + 100 = 506 samples, or 0.06325 s. With the unrounded step
  // of 58.4 it would be 508.8 samples, and the error would grow with the record number.
  EXPECT_DOUBLE_EQ(window_centre_seconds(q, 10), (7.0 * 58.0 + 100.0) / 8000.0);
  q.step_ms = 0.0f;
  // A zero step is refused with ParamError here too, so a caller need not run validate first to
  // get the error.
  EXPECT_THROW(window_centre_seconds(q, 1), ParamError);
}

}  // namespace
}  // namespace pitchtrack
