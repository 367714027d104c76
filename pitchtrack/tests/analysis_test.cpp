// Frame analysis: lag table, window, pre-emphasis, reflection coefficients, low-pass, AMDF.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "pitchtrack/analysis.h"
#include "pitchtrack/chain.h"

namespace pitchtrack {
namespace {

// Candidates count from 1, which is why the array has one spare place and index 0 is not checked.
// Within a run the lag is the run's first lag plus the spacing times the offset: candidate 42 is
// the second of the third run, 80 + 4 * 1 = 84, and candidate 60 gives 80 + 4 * 19 = 156.
TEST(LagTable, ThreeRunsOfTwentyLagsAtSpacingOneTwoAndFour) {
  std::int16_t lags[kCandidates + 1];
  make_lag_table(lags);
  EXPECT_EQ(lags[1], 20);
  EXPECT_EQ(lags[20], 39);
  EXPECT_EQ(lags[21], 40);
  EXPECT_EQ(lags[22], 42);
  EXPECT_EQ(lags[40], 78);
  EXPECT_EQ(lags[41], 80);
  EXPECT_EQ(lags[42], 84);
  EXPECT_EQ(lags[60], 156);
  // Strictly rising lags also cover the joins between the runs (39 to 40, 78 to 80), so no lag is
  // tried twice.
  for (int c = 2; c <= kCandidates; ++c) EXPECT_GT(lags[c], lags[c - 1]);
}

// The cosine spans n - 1 steps, not n, so both end points sit at 0.54 - 0.46 = 0.08. A peak of
// exactly 1 falls on a sample only when n is odd, for example at index 1 for n = 3.
TEST(Window, HammingShapeFromPointToPoint) {
  for (int n : {2, 3, 240, 1000}) {
    std::vector<float> w(n);
    make_window(w.data(), n);
    EXPECT_FLOAT_EQ(w[0], 0.08f) << n;
    EXPECT_NEAR(w[n - 1], 0.08f, 1e-6) << n;
    if (n % 2 == 1) {
      EXPECT_FLOAT_EQ(w[n / 2], 1.0f) << n;
    }
    for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i], w[n - 1 - i], 2e-6) << n << " " << i;
  }
}

// A setup and working storage for one test. The storage also carries the low-pass history from
// call to call, so a fresh object starts a new stream. Some tests fill only a few places and count
// on the rest being zero.
struct Analysis {
  AnalysisSetup setup;
  std::unique_ptr<FrameAnalysis> fa = std::make_unique<FrameAnalysis>();
};

// The amount subtracted comes from the previous raw sample, not from the previous result: at index
// 2 it is 0.5 * 200 = 100, where feeding back the emphasised 150 would give 75. A half and these
// small whole numbers are exact in binary, so exact comparison is justified.
TEST(WeightFrame, PreEmphasisSparesTheFirstSampleAndUsesThePercentage) {
  Analysis a;
  a.setup.window_len = 4;
  for (int i = 0; i < 4; ++i) a.fa->window[i] = 0.5f;
  const float x[4] = {100.0f, 200.0f, -50.0f, 10.0f};

  a.setup.preemph_on = true;
  a.setup.preemph_percent = 50;
  weight_frame(a.setup, x, *a.fa);
  EXPECT_EQ(a.fa->weighted[0], 50.0f);
  EXPECT_EQ(a.fa->weighted[1], (200.0f - 50.0f) * 0.5f);
  EXPECT_EQ(a.fa->weighted[2], (-50.0f - 100.0f) * 0.5f);
  EXPECT_EQ(a.fa->weighted[3], (10.0f + 25.0f) * 0.5f);

  a.setup.preemph_on = false;
  weight_frame(a.setup, x, *a.fa);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.fa->weighted[i], x[i] * 0.5f);
}

// Puts already weighted samples straight in place, bypassing the window and pre-emphasis, so the
// expected sums can be worked out by hand. The autocorrelation has to come first because the
// reflection coefficients are computed from it. Called again on the same object, it replaces the
// earlier frame.
void analyse(Analysis& a, std::vector<float> weighted, int order) {
  a.setup.window_len = static_cast<int>(weighted.size());
  a.setup.order = order;
  std::copy(weighted.begin(), weighted.end(), a.fa->weighted);
  autocorrelate(a.setup, *a.fa);
  reflection_pair(a.setup, *a.fa);
}

TEST(Autocorrelation, EnergyOfFiftyOrLessIsSilentAndGivesFiniteCoefficients) {
  {
    Analysis a;
    analyse(a, {5.0f, 5.0f}, 2);  // energy exactly 50
    EXPECT_EQ(a.fa->autocorr[0], 0.0f);
    EXPECT_EQ(a.fa->autocorr[1], 0.0f);
    EXPECT_EQ(a.fa->autocorr[2], 0.0f);
    EXPECT_EQ(a.fa->k1, 0.0f);
    EXPECT_EQ(a.fa->k2, 0.0f);
  }
  {
    Analysis a;
    // Just above the threshold the true sums must appear: r0 = 25 + 25 + 0.25, r1 = 25 + 2.5 and
    // r2 = 5 * 0.5.
    analyse(a, {5.0f, 5.0f, 0.5f}, 2);  // energy 50.25
    EXPECT_EQ(a.fa->autocorr[0], 50.25f);
    EXPECT_EQ(a.fa->autocorr[1], 27.5f);
    EXPECT_EQ(a.fa->autocorr[2], 2.5f);
  }
  {
    // A silent frame after a loud one: the coefficients go back to 0, nothing turns NaN.
    Analysis a;
    analyse(a, {100.0f, 90.0f, 80.0f, 70.0f}, 2);
    EXPECT_NE(a.fa->k1, 0.0f);
    // The same object is reused on purpose, so coefficients left over from the loud frame would
    // show up here. With r0 at 0, an unguarded division would be 0 / 0.
    analyse(a, {0.0f, 0.0f, 0.0f, 0.0f}, 2);
    EXPECT_EQ(a.fa->k1, 0.0f);
    EXPECT_EQ(a.fa->k2, 0.0f);
  }
}

// Worked through, k1 = -0.75 and k2 = -(200 - 225) / (400 * 0.4375) = 25 / 175, about 0.143. The
// comparison is exact, so regrouping this arithmetic in the code under test may fail here through
// rounding alone.
TEST(ReflectionPair, FirstTwoLevinsonStepsWithTheNegativeSign) {
  Analysis a;
  analyse(a, {10.0f, 10.0f, 10.0f, 10.0f}, 2);
  // r0 = 400, r1 = 300, r2 = 200.
  const float k1 = -300.0f / 400.0f;
  EXPECT_EQ(a.fa->k1, k1);
  EXPECT_EQ(a.fa->k2, -(200.0f + k1 * 300.0f) / (400.0f * (1.0f - k1 * k1)));
}

TEST(ReflectionPair, OrderBelowTwoLeavesK2AtZeroAndOrderAboveTwoActsAsTwo) {
  const std::vector<float> frame = {10.0f, -20.0f, 30.0f, 5.0f, -7.0f};
  Analysis two, zero, one, five;
  analyse(two, frame, 2);
  analyse(zero, frame, 0);
  analyse(one, frame, 1);
  analyse(five, frame, 5);
  EXPECT_EQ(zero.fa->k1, 0.0f);
  EXPECT_EQ(zero.fa->k2, 0.0f);
  EXPECT_EQ(zero.fa->autocorr[1], 0.0f);
  EXPECT_EQ(one.fa->k1, two.fa->k1);
  EXPECT_EQ(one.fa->k2, 0.0f);
  EXPECT_EQ(one.fa->autocorr[2], 0.0f);
  EXPECT_EQ(five.fa->k1, two.fa->k1);
  EXPECT_EQ(five.fa->k2, two.fa->k2);
  // Comparing the whole array also shows that an order of 5 stores no extra lags after the ones
  // order 2 fills.
  EXPECT_EQ(std::memcmp(five.fa->autocorr, two.fa->autocorr, sizeof two.fa->autocorr), 0);
}

// The filter is three moving sums in a row, over 5, 4 and 3 values, divided by 5 * 4 * 3 = 60. Its
// ten weights are 1, 3, 6, 9, 11, 11, 9, 6, 3, 1 over 60, so a step of 60 at index 5 yields their
// running total: 1, 4, 10, 19 and so on, reaching 60 at index 14.
TEST(Lowpass, StepRisesOverTenSamplesToTheNewLevel) {
  Analysis a;
  a.setup.amdf_span = 20;
  a.setup.lag_max = 0;
  std::vector<float> x(20, 0.0f);
  for (int i = 5; i < 20; ++i) x[i] = 60.0f;
  lowpass_frame(a.setup, x.data(), *a.fa);
  const float expected[] = {0, 0, 0, 0, 0, 1, 4, 10, 19, 30, 41, 50, 56, 59, 60, 60, 60};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(a.fa->lowpassed[i], expected[i]) << i;
}

// Each output depends on up to nine earlier inputs (4 + 3 + 2 from the three sums). If a pass
// started from silence instead of the history the previous one left, the first nine places of the
// second and third pieces could differ.
TEST(Lowpass, FramePassesContinueAsOneStream) {
  std::vector<float> stream(90);
  for (int i = 0; i < 90; ++i) stream[i] = static_cast<float>((i * 37) % 101) - 50.0f;

  Analysis whole;
  whole.setup.amdf_span = 90;
  whole.setup.lag_max = 0;
  lowpass_frame(whole.setup, stream.data(), *whole.fa);

  Analysis pieces;
  pieces.setup.amdf_span = 30;
  pieces.setup.lag_max = 0;
  for (int k = 0; k < 3; ++k) {
    lowpass_frame(pieces.setup, stream.data() + 30 * k, *pieces.fa);
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(pieces.fa->lowpassed[i], whole.fa->lowpassed[30 * k + i]) << k << " " << i;
  }
}

TEST(Lowpass, MatchesThePlainRunningSumsBitForBitAcrossFramesOfAnyLength) {
  // Fractional values make the order of every add matter; frames shorter than the filter's
  // four inputs of history, and long ones, one after another.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
  std::vector<float> in = {0, 0, 0, 0}, s1 = {0, 0, 0}, s2 = {0, 0};  // the plain filter's past
  Analysis a;
  a.setup.lag_max = 0;
  for (const int m : {1, 3, 2, 4, 5, 1, 9, 17, 320, 2, 844, 3, 1000, 7}) {
    a.setup.amdf_span = m;
    std::vector<float> x(static_cast<std::size_t>(m));
    for (float& v : x) v = value(rng);
    lowpass_frame(a.setup, x.data(), *a.fa);
    for (int i = 0; i < m; ++i) {
      in.push_back(x[static_cast<std::size_t>(i)]);
      const std::size_t k = in.size() - 1;
      // The terms are added from newest to oldest, and that order is part of the expected result.
      // A sum kept by adding the new value and subtracting the old one would round differently and
      // fail the exact comparison.
      s1.push_back(in[k] + in[k - 1] + in[k - 2] + in[k - 3] + in[k - 4]);
      const std::size_t k1 = s1.size() - 1;
      s2.push_back(s1[k1] + s1[k1 - 1] + s1[k1 - 2] + s1[k1 - 3]);
      const std::size_t k2 = s2.size() - 1;
      const float expected = (s2[k2] + s2[k2 - 1] + s2[k2 - 2]) / 60.0f;
      ASSERT_EQ(a.fa->lowpassed[i], expected) << m << " " << i;
    }
  }
}

// On a ramp the difference between two places a lag apart is the lag itself, so each sum is simply
// the number of terms times the lag. For 8000 and a span of 10, d = 4 takes j = 0, 4, 8: three
// terms. For 3999 the integer division gives d = 1.
TEST(Amdf, SumsEveryDthDifferenceWithoutNormalising) {
  struct Case {
    long rate;
    int span;
    int terms;
  };
  // d = rate / 2000; j = 0, d, 2d, ... while j < span.
  for (const Case c :
       {Case{8000, 10, 3}, Case{8000, 8, 2}, Case{16000, 10, 2}, Case{2000, 7, 7}, Case{3999, 5, 5}}) {
    Analysis a;
    a.setup.sample_rate = c.rate;
    a.setup.amdf_span = c.span;
    make_lag_table(a.fa->lag_table);
    for (int j = 0; j < kFrameCapacity; ++j) a.fa->lowpassed[j] = static_cast<float>(j);
    compute_amdf(a.setup, *a.fa);
    for (int cand = 1; cand <= kCandidates; ++cand)
      EXPECT_EQ(a.fa->amdf[cand], static_cast<float>(c.terms * a.fa->lag_table[cand]))
          << c.rate << " " << cand;
    // The smallest lag in the table is 20, which on a ramp also gives the smallest sum.
    EXPECT_EQ(a.fa->amdf_min, static_cast<float>(c.terms * 20));
  }
}

TEST(Amdf, MinimumAtThePeriodAndTheEarlierCandidateOnTies) {
  Analysis a;
  a.setup.sample_rate = 8000;
  a.setup.amdf_span = 200;
  make_lag_table(a.fa->lag_table);
  // Period 40 (candidate 21) and so also 80 (candidate 41), 120 (candidate 51): all exact zeros.
  for (int j = 0; j < kFrameCapacity; ++j) a.fa->lowpassed[j] = static_cast<float>((j % 40) * 10 - 200);
  compute_amdf(a.setup, *a.fa);
  EXPECT_EQ(a.fa->amdf[21], 0.0f);
  EXPECT_EQ(a.fa->amdf[41], 0.0f);
  EXPECT_EQ(a.fa->amdf_min, 0.0f);
  EXPECT_GT(a.fa->amdf[20], 0.0f);
}

// Candidate 1 has lag 20, so the two terms pair place 0 with 20 and place 4 with 24. The second
// difference, 1 + 2^-25, needs 26 bits: too many for a single, few enough for a double.
TEST(Amdf, DifferencesInDoubleAreRoundedIntoTheSingleSumOncePerTerm) {
  Analysis a;
  a.setup.sample_rate = 8000;  // d = 4
  a.setup.amdf_span = 8;       // j = 0 and 4
  make_lag_table(a.fa->lag_table);
  a.fa->lowpassed[0] = 16777216.0f;  // 2^24 against lowpassed[20] = 0
  a.fa->lowpassed[4] = 1.0f;
  a.fa->lowpassed[24] = -std::ldexp(1.0f, -25);
  compute_amdf(a.setup, *a.fa);
  // 2^24 + (1 + 2^-25) lies just above the midpoint between 2^24 and 2^24 + 2, so it rounds up;
  // a difference first rounded to single (1.0) would leave a tie that rounds down to 2^24.
  EXPECT_EQ(a.fa->amdf[1], 16777218.0f);
}

TEST(Amdf, MatchesThePlainSumOverTheLagTableBitForBit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
  // Every decimation phase pattern: d = 1, 2, 3, 4, 5, 6, 8, 11; spans up to 844.
  for (const long rate : {2000L, 4000L, 6000L, 8000L, 10000L, 12000L, 16000L, 22050L}) {
    for (const int span : {1, 7, 160, 333, 844}) {
      Analysis a;
      a.setup.sample_rate = rate;
      a.setup.amdf_span = span;
      make_lag_table(a.fa->lag_table);
      for (float& v : a.fa->lowpassed) v = value(rng);
      compute_amdf(a.setup, *a.fa);
      const int d = static_cast<int>(rate / 2000);
      // Only a starting value above any possible sum: at most 844 terms of at most 6000 each stay
      // near 5 million.
      float lowest = 1e10f;
      for (int c = 1; c <= kCandidates; ++c) {
        float sum = 0.0f;
        for (int j = 0; j < span; j += d) {
          // The reference fixes where rounding happens: subtract and add in double, then round to
          // single after every term. Keeping the whole sum in double would give other last bits.
          const double diff = static_cast<double>(a.fa->lowpassed[j]) -
                              static_cast<double>(a.fa->lowpassed[j + a.fa->lag_table[c]]);
          sum = static_cast<float>(sum + ::fabs(diff));
        }
        ASSERT_EQ(a.fa->amdf[c], sum) << rate << " " << span << " " << c;
        if (sum < lowest) lowest = sum;
      }
      EXPECT_EQ(a.fa->amdf_min, lowest);
    }
  }
}

TEST(Amdf, FramesAStepApartGetEachFramesOwnSumsBitForBit) {
  // Eight frames a step apart, low-passed one after another as the frame loop does, against
  // compute_amdf on each: decimations 1, 3, 4 and 8, odd and even steps, steps shorter than the
  // low-pass's reach into its history, and lag_max below the largest lag (places left at 0).
  struct Case {
    long rate;
    int span, lag_max, step;
  };
  const Case cases[] = {{8000, 160, 160, 80},   {8000, 160, 160, 59},  {8000, 160, 160, 1},
                        {16000, 320, 160, 160}, {16000, 320, 160, 7},  {6000, 120, 200, 61},
                        {2000, 40, 156, 30},    {8000, 160, 133, 80},  {22050, 441, 400, 221},
                        {8000, 5, 156, 152},    {8000, 700, 300, 1000}};
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
  for (const Case& c : cases) {
    AnalysisSetup setup;
    setup.sample_rate = c.rate;
    setup.amdf_span = c.span;
    setup.lag_max = c.lag_max;
    const int frame_len = c.span + c.lag_max;
    // The last of the eight frames starts at 7 * step and needs a full frame_len of samples after
    // it.
    std::vector<float> x(static_cast<std::size_t>(7 * c.step + frame_len));
    for (float& v : x) v = std::round(value(rng));
    auto batch = std::make_unique<FrameBatch>();
    LowpassState state;
    state.input[0] = 17.0f;  // a history that makes each frame's first places its own
    const float* rows[kLanes];
    for (int f = 0; f < kLanes; ++f) {
      // One state runs through all the frames, so each begins with the history from the end of the
      // frame before, not from the samples just ahead of it. Overlapping frames can therefore
      // differ in their first nine places even where they cover the same samples, and sums shared
      // between frames must allow for that.
      lowpass_frame(setup, x.data() + f * c.step, state, batch->lowpassed[f]);
      rows[f] = batch->lowpassed[f];
    }
    compute_amdf_frames(setup, rows, c.step, batch->amdf_runs, batch->amdf, batch->amdf_min);
    for (int f = 0; f < kLanes; ++f) {
      Analysis one;
      one.setup = setup;
      compute_amdf(setup, rows[f], *one.fa);
      for (int k = 1; k <= kCandidates; ++k)
        ASSERT_EQ(batch->amdf[f][k], one.fa->amdf[k]) << c.rate << " " << c.step << " " << f << " " << k;
      EXPECT_EQ(batch->amdf_min[f], one.fa->amdf_min) << c.rate << " " << c.step << " " << f;
    }
  }
}

TEST(AmdfAboveLagMax, LargerLagsCompareTheFrameEndWithSilence) {
  // 8000 per second with f0_min 400 gives lag_max 20; the span is 8 samples, so only places
  // 0 .. 27 are low-passed each frame and every lag above 27 reads zeros beyond them.
  PitchParams p;
  p.sample_rate = 8000;
  p.order = 2;
  PitchSizes s;
  s.window_len = 28;
  s.amdf_span = 8;
  s.lag_max = 20;
  s.frame_len = 28;
  s.voicing_n = 28;
  auto chain = std::make_unique<FrameChain>();
  start_chain(*chain, p, s);
  std::vector<float> frame(kFrameCapacity, 600.0f);  // beyond the frame: never filtered
  // The first frame starts from a silent history and is still rising over its first places. Later
  // frames take over a history of 600s and so are level at 600 from place 0.
  for (int f = 0; f < 3; ++f) analyse_frame(*chain, frame.data());
  const FrameAnalysis& fa = chain->analysis;
  for (int j = 0; j < 28; ++j) EXPECT_EQ(fa.lowpassed[j], 600.0f) << j;
  for (int j = 28; j < kFrameCapacity; ++j) ASSERT_EQ(fa.lowpassed[j], 0.0f) << j;
  EXPECT_EQ(fa.amdf[1], 0.0f);         // lag 20: both ends inside
  // With d = 4 and a span of 8, the terms are j = 0 and j = 4. Lag 24 compares place 0 with 24,
  // which gives 0, and place 4 with 28, which gives 600.
  EXPECT_EQ(fa.amdf[5], 600.0f);       // lag 24: j = 4 reaches place 28
  EXPECT_EQ(fa.amdf[60], 2 * 600.0f);  // lag 156: both terms against zeros
}

}  // namespace
}  // namespace pitchtrack
