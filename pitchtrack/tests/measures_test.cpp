// The two measures each record carries beside the tracker's decisions: how periodic its frame
// is (from the tracker's AMDF) and the refined f0 (the AMDF's minimum between whole lags). Fixed
// AMDF tables and low-passed frames for the functions themselves, then tones, noise and
// silence through the whole tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pitchtrack/analysis.h"
#include "pitchtrack/params.h"
#include "pitchtrack/track.h"

namespace pitchtrack {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The candidate whose lag is `lag` (the table holds it).
int candidate_of(const std::int16_t lag_table[kCandidates + 1], int lag) {
  for (int c = 1; c <= kCandidates; ++c)
    if (lag_table[c] == lag) return c;
  ADD_FAILURE() << "no candidate has lag " << lag;
  return 1;
}

TEST(Periodicity, DepthOfTheLowestDipBelowTheMean) {
  std::int16_t lags[kCandidates + 1];
  make_lag_table(lags);
  // At 8000 per second and 60 to 400 Hz: lag_min 20, lag_max 133, so the 53 candidates with lags
  // 21 to 132 count; the sums reach lag 136 before they read places the frame did not write.
  struct Case {
    const char* what;
    float (*amdf_at)(int lag);
    int lag_min, lag_max, reach;
    float expected;
  };
  const Case cases[] = {
      {"one dip of 40 at lag 60 in a flat 100: 1 - 40 / ((52 x 100 + 40) / 53)",
       [](int lag) { return lag == 60 ? 40.0f : 100.0f; }, 20, 133, 136, 0.595420f},
      {"the lower of two dips counts, the mean holds both",
       [](int lag) { return lag == 60    ? 40.0f
                            : lag == 100 ? 70.0f
                                         : 100.0f; }, 20, 133, 136, 0.593090f},
      {"rising with the lag, as low-frequency noise: its least value is no dip",
       [](int lag) { return static_cast<float>(lag); }, 20, 133, 136, 0.0f},
      {"falling with the lag: lag 136 is lower still, so lag 132 is no dip",
       [](int lag) { return 1000.0f - lag; }, 20, 133, 136, 0.0f},
      {"falling, lag 136 beyond the reach: lag 132 dips, 1 - 868 / 938.98",
       [](int lag) { return 1000.0f - lag; }, 20, 133, 133, 0.075593f},
      {"a dip only outside the range", [](int lag) { return lag == 150 ? 10.0f : 100.0f; }, 20, 133, 136,
       0.0f},
      {"a dip above the mean is none", [](int lag) { return lag == 120 ? 115.0f : static_cast<float>(lag); },
       20, 133, 136, 0.0f},
      {"silence", [](int) { return 0.0f; }, 20, 133, 136, 0.0f},
      {"one candidate in the range: nothing to compare it with",
       [](int lag) { return lag == 62 ? 10.0f : 100.0f; }, 61, 63, 136, 0.0f},
      {"no candidate in the range", [](int lag) { return lag == 62 ? 10.0f : 100.0f; }, 62, 62, 136, 0.0f},
  };
  for (const Case& c : cases) {
    float amdf[kCandidates + 1] = {};
    for (int k = 1; k <= kCandidates; ++k) amdf[k] = c.amdf_at(lags[k]);
    EXPECT_NEAR(amdf_periodicity(amdf, periodicity_run(lags, c.lag_min, c.lag_max, c.reach)), c.expected,
                1e-6f)
        << c.what;
  }
}

TEST(Periodicity, ReachIsTheLongestLagOverWrittenPlaces) {
  // Every d-th place of the span, j + lag below amdf_span + lag_max.
  AnalysisSetup s;
  s.sample_rate = 8000;  // d = 4: the last place is 156 of a 160-place span
  s.amdf_span = 160;
  s.lag_max = 133;
  EXPECT_EQ(amdf_reach(s), 136);
  s.sample_rate = 16000;  // d = 8: the last place is 312 of 320
  s.amdf_span = 320;
  s.lag_max = 155;
  EXPECT_EQ(amdf_reach(s), 162);
}

// A low-passed frame holding a sine of `period` samples over the places the low-pass wrote, 0
// beyond them, as the tracker leaves it.
std::vector<float> sine_frame(double period, const AnalysisSetup& s) {
  std::vector<float> lp(kFrameCapacity, 0.0f);
  for (int j = 0; j < s.amdf_span + s.lag_max; ++j)
    lp[j] = static_cast<float>(3000.0 * std::sin(kTwoPi * j / period + 0.3));
  return lp;
}

TEST(RefinedLag, TheMinimumBetweenWholeLags) {
  std::int16_t lags[kCandidates + 1];
  make_lag_table(lags);
  AnalysisSetup s;
  s.sample_rate = 8000;
  s.amdf_span = 160;
  s.lag_max = 133;
  struct Case {
    const char* what;
    double period;
    int lag;  // the tracker's
    double expected, within;
  };
  const Case cases[] = {
      {"lags a sample apart", 21.3, 21, 21.3, 0.01},
      {"at the change from steps of 1 to 2", 39.6, 40, 39.6, 0.01},
      {"lags two apart", 52.7, 52, 52.7, 0.01},
      {"lags four apart, the tracker's a neighbour off: the walk goes on to 99", 98.9, 96, 98.9, 0.01},
      {"next to lag_max: the sums keep to places the frame wrote", 133.3, 132, 133.3, 0.01},
      {"beyond the neighbouring candidate: halfway past it, no further", 106.0, 96, 100.5, 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<float> lp = sine_frame(c.period, s);
    EXPECT_NEAR(refined_lag(s, lags, lp.data(), candidate_of(lags, c.lag)), c.expected, c.within) << c.what;
  }
}

TEST(RefinedLag, NothingToPlaceGivesTheTrackersLag) {
  std::int16_t lags[kCandidates + 1];
  make_lag_table(lags);
  AnalysisSetup s;
  s.sample_rate = 8000;
  s.amdf_span = 160;
  s.lag_max = 133;
  const std::vector<float> flat(kFrameCapacity, 500.0f);
  EXPECT_EQ(refined_lag(s, lags, flat.data(), candidate_of(lags, 96)), 96.0);
  // A span of five places is all history of the low-pass: no place to sum.
  s.amdf_span = 5;
  const std::vector<float> lp = sine_frame(98.9, s);
  EXPECT_EQ(refined_lag(s, lags, lp.data(), candidate_of(lags, 96)), 96.0);
}

TEST(RefinedLag, TheLowPassHistoryIsLeftOut) {
  // The first nine places hold what the previous frame's pass left in the filter; whatever they
  // hold, the lag comes from the places after them.
  std::int16_t lags[kCandidates + 1];
  make_lag_table(lags);
  AnalysisSetup s;
  s.sample_rate = 8000;
  s.amdf_span = 160;
  s.lag_max = 133;
  std::vector<float> lp = sine_frame(52.7, s);
  const double clean = refined_lag(s, lags, lp.data(), candidate_of(lags, 52));
  for (int j = 0; j < 9; ++j) lp[j] = 20000.0f * static_cast<float>(j % 2 == 0 ? 1 : -1);
  EXPECT_EQ(refined_lag(s, lags, lp.data(), candidate_of(lags, 52)), clean);
  lp[9] = 20000.0f;
  EXPECT_NE(refined_lag(s, lags, lp.data(), candidate_of(lags, 52)), clean);
}

// A steady voice-like tone: harmonics up to 3 kHz falling as 1/h, at 16-bit scale.
std::vector<std::int16_t> tone(double f0, long rate, double seconds) {
  std::vector<std::int16_t> x(static_cast<std::size_t>(seconds * static_cast<double>(rate)));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(rate);
    double v = 0.0;
    for (int h = 1; h * f0 < 3000.0; ++h) v += std::sin(kTwoPi * h * f0 * t + h * h) / h;
    x[i] = static_cast<std::int16_t>(std::lround(9000.0 * v));
  }
  return x;
}

PitchParams at(long rate, int f0_min, int f0_max) {
  PitchParams p = default_params();
  p.sample_rate = rate;
  p.f0_min = f0_min;
  p.f0_max = f0_max;
  return p;
}

TEST(Measures, TonesAcrossTheRangeGiveTheirFrequencyWithinHalfAHertz) {
  struct Case {
    double f0;
    long rate;
    int f0_min, f0_max;
    double expected;  // what the refined f0 reads
    float tracker;    // the tracker's own f0: rate / a whole lag
  };
  const Case cases[] = {
      {60.0, 8000, 60, 400, 60.0, 60.6060600f},
      {83.0, 8000, 60, 400, 83.0, 83.3333359f},
      {150.0, 8000, 60, 400, 150.0, 148.148148f},
      {199.0, 8000, 60, 400, 199.0, 200.0f},
      {260.0, 8000, 60, 400, 260.0, 258.064514f},
      {333.0, 8000, 60, 400, 333.0, 333.333344f},
      {380.0, 8000, 60, 400, 380.0, 380.952393f},
      // Where a whole number of samples holds three periods, the tracker takes them (its f0 reads
      // 80); the refined f0 stays with the tracker's lag.
      {240.0, 8000, 60, 400, 80.0, 80.0f},
      {150.0, 16000, 103, 800, 150.0, 148.148148f},
      {700.0, 16000, 103, 800, 700.0, 695.652161f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f0 << " Hz at " << c.rate << " per second");
    const std::vector<PitchRecord> records = track(tone(c.f0, c.rate, 1.0), at(c.rate, c.f0_min, c.f0_max));
    std::size_t voiced = 0;
    for (std::size_t i = 5; i < records.size(); ++i) {  // past the onset
      const PitchRecord& r = records[i];
      if (r.pitch == 0.0f) continue;
      ++voiced;
      EXPECT_EQ(r.pitch, c.tracker) << r.number;
      EXPECT_NEAR(r.refined_pitch, c.expected, 0.5) << r.number;
    }
    EXPECT_GE(voiced, records.size() * 3 / 4);
  }
}

TEST(Measures, PeriodicityTellsVoiceFromNoiseAndSilence) {
  const PitchParams p = at(8000, 60, 400);
  std::mt19937 rng(17);
  std::normal_distribution<double> gauss(0.0, 3000.0);
  std::vector<std::int16_t> noise(8000 * 3);
  for (auto& v : noise) v = static_cast<std::int16_t>(std::lround(std::clamp(gauss(rng), -32768.0, 32767.0)));
  // Noise through a one-pole low-pass, stronger towards low frequencies: the tracker calls most
  // of it voiced.
  std::vector<std::int16_t> rumble(noise.size());
  double y = 0.0;
  for (std::size_t i = 0; i < noise.size(); ++i) {
    y = 0.8 * y + 0.2 * noise[i];
    rumble[i] = static_cast<std::int16_t>(std::lround(y));
  }
  struct Case {
    const char* what;
    std::vector<std::int16_t> samples;
    float least, median_low, median_high, ninth_decile_high;
    double voiced_at_least;  // the share of records the tracker calls voiced
  };
  const Case cases[] = {
      {"a voice at 120 Hz", tone(120.0, 8000, 3.0), 0.80f, 0.85f, 1.0f, 1.0f, 0.9},
      {"a voice at 310 Hz", tone(310.0, 8000, 3.0), 0.80f, 0.85f, 1.0f, 1.0f, 0.9},
      {"white noise", noise, 0.0f, 0.0f, 0.30f, 0.40f, 0.0},
      {"low-passed noise, mostly voiced by the tracker", rumble, 0.0f, 0.0f, 0.30f, 0.40f, 0.5},
      {"silence", std::vector<std::int16_t>(8000 * 3), 0.0f, 0.0f, 0.0f, 0.0f, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PitchRecord> records = track(c.samples, p);
    // The first two records carry no frame.
    EXPECT_EQ(records[0].periodicity, 0.0f);
    EXPECT_EQ(records[1].periodicity, 0.0f);
    std::vector<float> values;
    std::size_t voiced = 0;
    for (std::size_t i = 3; i < records.size(); ++i) {
      values.push_back(records[i].periodicity);
      voiced += records[i].pitch != 0.0f;
    }
    EXPECT_GE(static_cast<double>(voiced), c.voiced_at_least * static_cast<double>(values.size()));
    std::sort(values.begin(), values.end());
    EXPECT_GE(values.front(), c.least);
    EXPECT_GE(values[values.size() / 2], c.median_low);
    EXPECT_LE(values[values.size() / 2], c.median_high);
    EXPECT_LE(values[values.size() * 9 / 10], c.ninth_decile_high);
  }
}

TEST(Measures, EachRecordsMeasuresComeFromTheFrameItCarries) {
  // 150 Hz, then at once 260 Hz: a record carries the frame two steps before it, and its refined
  // f0 must be that frame's, as its f0 is. (After the change the tracker keeps to two periods
  // for a while, 129 Hz; the refined f0 then reads half the tone.)
  const PitchParams p = at(8000, 60, 400);
  std::vector<std::int16_t> x = tone(150.0, 8000, 0.5);
  const std::vector<std::int16_t> then = tone(260.0, 8000, 0.5);
  x.insert(x.end(), then.begin(), then.end());
  const std::vector<PitchRecord> records = track(x, p);
  int low = 0, high = 0;
  for (const PitchRecord& r : records) {
    const double centre = window_centre_seconds(p, r.number);
    if (r.pitch == 0.0f || std::fabs(centre - 0.5) < 0.02) continue;  // a window over both tones
    const double tone_f0 = centre < 0.5 ? 150.0 : 260.0;
    const double periods = std::round(tone_f0 / r.pitch);  // in the tracker's lag
    ASSERT_GE(periods, 1.0) << r.number;
    EXPECT_NEAR(r.pitch, tone_f0 / periods, 5.0) << r.number;
    EXPECT_NEAR(r.refined_pitch, tone_f0 / periods, 0.5) << r.number;
    (centre < 0.5 ? low : high) += 1;
  }
  EXPECT_GE(low, 40);
  EXPECT_GE(high, 40);
}

TEST(Measures, UnvoicedRecordsHaveNoRefinedPitchAndTrailingOnesRepeatTheLast) {
  const PitchParams p = at(8000, 60, 400);
  // A voice, then silence, then a voice cut 37 samples past a whole frame.
  std::vector<std::int16_t> x = tone(150.0, 8000, 0.5);
  x.resize(x.size() + 4000, 0);
  const std::vector<std::int16_t> end = tone(150.0, 8000, 0.5);
  x.insert(x.end(), end.begin(), end.end());
  x.resize(x.size() - 80 + 37);
  const std::vector<PitchRecord> records = track(x, p);
  std::size_t voiced = 0;
  for (const PitchRecord& r : records) {
    EXPECT_EQ(r.refined_pitch == 0.0f, r.pitch == 0.0f) << r.number;
    // The refined lag stays within the tracker's neighbouring candidates, here lags 52 and 56.
    if (r.pitch != 0.0f) {
      EXPECT_NEAR(8000.0 / r.refined_pitch, r.lag, 4.0) << r.number;
    }
    voiced += r.pitch != 0.0f;
  }
  EXPECT_GE(voiced, 80u);
  // The records past the last whole frame repeat its record, measures and all.
  const PitchSizes s = derive_sizes(p);
  const std::size_t frames = (x.size() - static_cast<std::size_t>(s.frame_len)) / 80 + 1;
  ASSERT_GT(records.size(), frames);
  for (std::size_t i = frames; i < records.size(); ++i) {
    EXPECT_EQ(records[i].pitch, records[frames - 1].pitch);
    EXPECT_EQ(records[i].periodicity, records[frames - 1].periodicity);
    EXPECT_EQ(records[i].refined_pitch, records[frames - 1].refined_pitch);
  }
}

TEST(Measures, OffTheRecordsAreTheSameWithoutThem) {
  const PitchParams p = at(8000, 60, 400);
  std::vector<std::int16_t> x = tone(150.0, 8000, 0.5);
  x.resize(x.size() + 2000, 0);
  const std::vector<PitchRecord> on = track(x, p);
  const std::vector<PitchRecord> off = track(x, p, {}, Measures::off);
  ASSERT_EQ(on.size(), off.size());
  std::size_t measured = 0;
  for (std::size_t i = 0; i < on.size(); ++i) {
    EXPECT_EQ(text_line(off[i]), text_line(on[i]));
    EXPECT_EQ(off[i].binary, on[i].binary);
    EXPECT_EQ(off[i].lag, on[i].lag);
    EXPECT_EQ(off[i].periodicity, 0.0f);
    EXPECT_EQ(off[i].refined_pitch, 0.0f);
    measured += on[i].periodicity > 0.0f;
  }
  EXPECT_GT(measured, 40u);
}

}  // namespace
}  // namespace pitchtrack
