// Voicing decision (vetoes, levels, smoothing) and the dynamic-programming tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "pitchtrack/tracker.h"

namespace pitchtrack {
namespace {

// A frame of n samples: a square wave of period 20 and the given amplitude around 0, the same
// in the raw and the low-passed samples. Its level is n x amplitude / 4; it crosses 17 times.
struct Frame {
  std::vector<float> lowpassed;
  std::vector<float> samples;
  Frame(int n, float amplitude) : lowpassed(n) {
    for (int i = 0; i < n; ++i) lowpassed[i] = (i / 10) % 2 == 0 ? amplitude : -amplitude;
    samples = lowpassed;
  }
};

constexpr int kN = 180;

// State before a frame whose last decision was `decision`, with no veto of its own pending.
VoicingState ready(std::int16_t decision) {
  VoicingState vs;
  vs.decision = decision;
  vs.level = 1000.0f;
  vs.prev_level = 1000.0f;
  vs.crossings_raw = 10;
  vs.crossings_lp = 0;
  return vs;
}

TEST(Vetoes, EachRuleTurnsTheClassUnvoicedAndItsEdgeDoesNot) {
  struct Case {
    const char* what;
    void (*set)(VoicingState&);
    float k1;
    bool vetoed;
  };
  const Case cases[] = {
      {"no rule", [](VoicingState&) {}, 0.0f, false},
      {"level 225 stays", [](VoicingState& v) { v.level = 225.0f; }, 0.0f, false},
      {"level below 225", [](VoicingState& v) { v.level = 224.99f; }, 0.0f, true},
      {"65 crossings stay", [](VoicingState& v) { v.crossings_raw = 65; }, 0.0f, false},
      {"66 crossings", [](VoicingState& v) { v.crossings_raw = 66; }, 0.0f, true},
      {"ratio exactly 0.85",
       [](VoicingState& v) {
         v.crossings_raw = 17;
         v.crossings_lp = 20;
       },
       0.0f, true},
      {"ratio 0.9",
       [](VoicingState& v) {
         v.crossings_raw = 18;
         v.crossings_lp = 20;
       },
       0.0f, false},
      {"k1 + k2 below -0.8", [](VoicingState&) {}, -0.81f, true},
      {"k1 + k2 of -0.79", [](VoicingState&) {}, -0.79f, false},
      {"weak frame, low against noise and negative s",
       [](VoicingState& v) {
         v.signal_level = 8001.0f;
         v.prev_level = 100.0f;
         v.noise_level = 40.0f;
       },
       -0.1f, true},
      {"weak frame, one sign only",
       [](VoicingState& v) {
         v.signal_level = 8001.0f;
         v.prev_level = 100.0f;
         v.noise_level = 40.0f;
       },
       0.1f, false},
      {"weak frame, many crossings and negative s",
       [](VoicingState& v) {
         v.signal_level = 8001.0f;
         v.prev_level = 200.0f;
         v.crossings_raw = 33;
       },
       -0.1f, true},
  };
  for (const Case& c : cases) {
    VoicingState vs = ready(1);
    c.set(vs);
    Frame frame(kN, 1000.0f);
    decide_voicing(vs, c.k1, 0.0f, frame.lowpassed.data(), frame.samples.data(), kN);
    EXPECT_EQ(vs.voicing_class, c.vetoed ? 0 : 1) << c.what;
  }
}

TEST(Voicing, ClassesLagTwoFramesAndTheFirstFrameIsAlwaysVetoed) {
  VoicingState vs;
  float k1 = 1.0f, k2 = 1.0f;
  init_voicing(vs, k1, k2);
  EXPECT_EQ(k1, 0.0f);
  EXPECT_EQ(k2, 0.0f);
  Frame loud(kN, 100.0f);
  decide_voicing(vs, 0.0f, 0.0f, loud.lowpassed.data(), loud.samples.data(), kN);
  EXPECT_EQ(vs.level, 4500.0f);
  EXPECT_EQ(vs.voicing_state, 2);  // still the initial class
  EXPECT_EQ(vs.voicing_class, 0);  // level started at 0
  EXPECT_EQ(vs.decision, 1);       // 4500 > 7 x 51
  decide_voicing(vs, 0.0f, 0.0f, loud.lowpassed.data(), loud.samples.data(), kN);
  EXPECT_EQ(vs.voicing_state, 0);
  EXPECT_EQ(vs.voicing_class, 1);
  decide_voicing(vs, 0.0f, 0.0f, loud.lowpassed.data(), loud.samples.data(), kN);
  EXPECT_EQ(vs.voicing_state, 1);
}

TEST(Voicing, LevelIsTheSumOfAbsoluteDeviationsFromTheMeanOverFour) {
  VoicingState vs = ready(0);
  Frame frame(kN, 0.0f);
  for (int i = 0; i < kN; ++i) frame.lowpassed[i] = 1000.0f + (i % 3 == 0 ? 30.0f : -15.0f);
  decide_voicing(vs, 0.0f, 0.0f, frame.lowpassed.data(), frame.samples.data(), kN);
  EXPECT_EQ(vs.prev_level, 1000.0f);
  EXPECT_EQ(vs.level, (60 * 30.0f + 120 * 15.0f) / 4.0f);
}

TEST(Voicing, LevelEqualsTheFloatSumOfDoubleMagnitudesRoundedPerTerm) {
  // The level adds each magnitude as fabs returns it (a double) to a float sum, rounding after
  // every term; the program sums in single precision, which must give the same bits.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(-20000.0f, 20000.0f);
  for (int trial = 0; trial < 200; ++trial) {
    Frame frame(kN, 0.0f);
    const float scale = std::ldexp(1.0f, trial % 40 - 20);
    for (float& v : frame.lowpassed) v = value(rng) * scale;
    VoicingState vs = ready(0);
    decide_voicing(vs, 0.0f, 0.0f, frame.lowpassed.data(), frame.samples.data(), kN);
    float sum = 0.0f;
    for (int i = 0; i < kN; ++i) sum += frame.lowpassed[i];
    const float m = sum / static_cast<float>(kN);
    float deviation = 0.0f;
    for (int i = 0; i < kN; ++i)
      deviation = static_cast<float>(static_cast<double>(deviation) +
                                     ::fabs(static_cast<double>(frame.lowpassed[i] - m)));
    ASSERT_EQ(vs.level, deviation / 4.0f) << trial;
  }
}

TEST(Voicing, OneFrameGapIsFilledAndOneFrameBlipRemoved) {
  struct Case {
    std::int16_t prev_state, state, cls, expected;
  };
  // (voicing_state, voicing_class, decision) before the frame become
  // (prev_voicing_state, voicing_state, voicing_class) after the shift.
  for (const Case c :
       {Case{1, 0, 1, 1}, Case{0, 1, 0, 0}, Case{1, 0, 0, 0}, Case{0, 1, 1, 1}, Case{2, 0, 1, 0}}) {
    VoicingState vs = ready(c.cls);
    vs.voicing_state = c.prev_state;
    vs.voicing_class = c.state;
    Frame frame(kN, 1000.0f);
    decide_voicing(vs, 0.0f, 0.0f, frame.lowpassed.data(), frame.samples.data(), kN);
    EXPECT_EQ(vs.voicing_state, c.expected) << c.prev_state << c.state << c.cls;
  }
}

TEST(Voicing, NoiseLevelStaysBelowItsCapAndBelow1024) {
  VoicingState vs;
  float k1, k2;
  init_voicing(vs, k1, k2);
  Frame loud(kN, 1000.0f);
  // Unvoiced frames only (many crossings): the noise level may rise no higher than 51.
  for (int i = 0; i < kN; ++i) loud.samples[i] = i % 2 == 0 ? 1000.0f : -1000.0f;
  for (int f = 0; f < 20; ++f) {
    decide_voicing(vs, 0.0f, 0.0f, loud.lowpassed.data(), loud.samples.data(), kN);
    EXPECT_EQ(vs.voicing_class, 0);
    EXPECT_LE(vs.noise_level, 51.0f);
  }
  // Once voiced frames lift the cap past 1024, 1024 is the bound.
  vs.signal_level = 64000.0f;
  vs.noise_cap = 2000.0f;
  vs.noise_level = 1500.0f;
  vs.decision = 0;
  decide_voicing(vs, 0.0f, 0.0f, loud.lowpassed.data(), loud.samples.data(), kN);
  EXPECT_EQ(vs.noise_level, 1024.0f);
}

TEST(Voicing, CrossingsCountChangesOfSideAroundTheLevelBelowTheMean) {
  VoicingState vs = ready(0);
  Frame frame(kN, 1000.0f);
  // The loud unvoiced frame lifts the noise level to its cap of 51; with the mean at 0 the
  // crossing level is -(4 + 51 / 32) = -5.59375.
  for (int i = 0; i < kN; ++i) frame.samples[i] = 0.0f;
  frame.samples[10] = -6.0f;  // below: two crossings
  frame.samples[20] = -5.5f;  // not below: none
  frame.samples[30] = 11.5f;  // keeps the mean at 0
  decide_voicing(vs, 0.0f, 0.0f, frame.lowpassed.data(), frame.samples.data(), kN);
  EXPECT_EQ(vs.noise_level, 51.0f);
  EXPECT_EQ(vs.crossings_raw, 2);
  EXPECT_EQ(vs.crossings_lp, 17);
}

TEST(Tracker, FirstFrameAndZeroJumpWeightPointBackToThePreviousBest) {
  TrackerState ts;
  init_tracker(ts);
  VoicingState vs;  // state 2, decision 2: jump weight stays 0
  float amdf[kCandidates + 1];
  for (int c = 1; c <= kCandidates; ++c) amdf[c] = 100.0f + static_cast<float>((c * 7) % 13);
  amdf[33] = 5.0f;
  update_tracker(ts, vs, amdf, 5.0f);
  for (int c = 1; c <= kCandidates; ++c) EXPECT_EQ(ts.back_ptr[ts.cur_row][c], 1) << c;
  EXPECT_EQ(ts.path_cost[33], 0.0f);
  update_tracker(ts, vs, amdf, 5.0f);
  for (int c = 1; c <= kCandidates; ++c) EXPECT_EQ(ts.back_ptr[ts.cur_row][c], 33) << c;
  EXPECT_EQ(ts.traced[1], 33);
  EXPECT_EQ(ts.traced[0], 1);
  update_tracker(ts, vs, amdf, 5.0f);
  EXPECT_EQ(ts.traced[1], 33);
  EXPECT_EQ(ts.traced[0], 33);
}

TEST(Tracker, UnvoicedStateCarriesThePredecessorsUnchanged) {
  TrackerState ts;
  init_tracker(ts);
  VoicingState vs;
  float amdf[kCandidates + 1] = {};
  for (int c = 1; c <= kCandidates; ++c) amdf[c] = static_cast<float>(c);
  update_tracker(ts, vs, amdf, 1.0f);
  update_tracker(ts, vs, amdf, 1.0f);  // all point to 1
  vs.voicing_state = 0;
  for (int c = 1; c <= kCandidates; ++c) amdf[c] = static_cast<float>(61 - c);
  const int before = ts.cur_row;
  update_tracker(ts, vs, amdf, 1.0f);
  EXPECT_NE(ts.cur_row, before);
  for (int c = 1; c <= kCandidates; ++c) EXPECT_EQ(ts.back_ptr[ts.cur_row][c], 1);
  // Without a step cost the new path costs are the old ones plus this AMDF, less the minimum.
  EXPECT_EQ(ts.path_cost[60], 0.0f);
}

// The tracker step written the plain way, for comparison with the one the program runs.
void plain_update(TrackerState& ts, const VoicingState& vs, const float* amdf, float amdf_min) {
  ts.cur_row = 1 - ts.cur_row;
  auto* cur = ts.back_ptr[ts.cur_row];
  auto* other = ts.back_ptr[1 - ts.cur_row];
  if (vs.decision == 1) ts.jump_weight = (amdf_min / 8 + 3 * ts.jump_weight) / 4;
  float step[kCandidates + 1];
  for (int c = 1; c <= kCandidates; ++c) {
    if (vs.voicing_state == 0) {
      step[c] = 0;
      cur[c] = other[c];
      continue;
    }
    float best = 0;
    int from = 0;
    for (int r = 1; r <= kCandidates; ++r) {
      const float t = ts.path_cost[r] + ts.jump_weight * static_cast<float>(std::abs(r - c));
      if (from == 0 || t < best) {
        best = t;
        from = r;
      }
    }
    step[c] = best;
    cur[c] = static_cast<std::int16_t>(from);
  }
  int b = 1;
  for (int c = 1; c <= kCandidates; ++c) {
    ts.path_cost[c] = step[c] + amdf[c];
    if (ts.path_cost[c] < ts.path_cost[b]) b = c;
  }
  const float low = ts.path_cost[b];
  for (int c = 1; c <= kCandidates; ++c) ts.path_cost[c] -= low;
  ts.traced[1] = cur[b];
  ts.traced[0] = other[ts.traced[1]];
}

TEST(Tracker, SearchMatchesThePlainNestedLoopsBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> cost(0.0f, 3000.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  TrackerState fast, plain;
  init_tracker(fast);
  init_tracker(plain);
  VoicingState vs;
  for (int frame = 0; frame < 500; ++frame) {
    float amdf[kCandidates + 1];
    float lowest = 1e10f;
    for (int c = 1; c <= kCandidates; ++c) {
      // Coarse values make equal costs, and so ties, common.
      amdf[c] = pick(rng) < 3 ? 500.0f : std::floor(cost(rng) / 250.0f) * 250.0f;
      lowest = std::min(lowest, amdf[c]);
    }
    const int k = pick(rng);
    vs.voicing_state = static_cast<std::int16_t>(k < 2 ? 0 : k < 6 ? 1 : 2);
    vs.decision = static_cast<std::int16_t>(pick(rng) < 5 ? 1 : 0);
    update_tracker(fast, vs, amdf, lowest);
    plain_update(plain, vs, amdf, lowest);
    ASSERT_EQ(fast.cur_row, plain.cur_row);
    ASSERT_EQ(fast.jump_weight, plain.jump_weight);
    for (int c = 1; c <= kCandidates; ++c) {
      ASSERT_EQ(fast.path_cost[c], plain.path_cost[c]) << frame << " " << c;
      ASSERT_EQ(fast.back_ptr[0][c], plain.back_ptr[0][c]) << frame << " " << c;
      ASSERT_EQ(fast.back_ptr[1][c], plain.back_ptr[1][c]) << frame << " " << c;
    }
    ASSERT_EQ(fast.traced[0], plain.traced[0]);
    ASSERT_EQ(fast.traced[1], plain.traced[1]);
  }
}

}  // namespace
}  // namespace pitchtrack
