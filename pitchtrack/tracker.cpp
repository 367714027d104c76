// Voicing decision and pitch tracking, once per frame.
//
// Levels, costs and weights are single precision. Where a constant of the rules is a
// fraction (0.85, 0.8, 0.3) the comparison or sum that holds it is taken in double, as such a
// literal makes the expression double; integer constants keep an expression in single
// precision.
#include "pitchtrack/tracker.h"
#include "pitchtrack/simd.h"

#include <cmath>
#include <cstring>

namespace pitchtrack {

long voicing_window(long sample_rate) { return ((sample_rate * 180) / 1000) / 8; }

void init_voicing(VoicingState& vs, float& k1, float& k2) {
  vs = VoicingState{};
  k1 = 0.0f;
  k2 = 0.0f;
}

void init_tracker(TrackerState& ts) {
  ts = TrackerState{};
  for (auto& row : ts.back_ptr)
    for (int c = 1; c <= kCandidates; ++c) row[c] = 1;
}

namespace {

// Crossings of level c between neighbours over x[0 .. n-1]; "below" is strictly less.
std::int16_t count_crossings(const float* x, int n, float c) {
  int count = 0;
  for (int i = 1; i < n; ++i) count += static_cast<int>(x[i - 1] < c) ^ static_cast<int>(x[i] < c);
  return static_cast<std::int16_t>(count);
}

// Lanes of values from place p on. (A macro: a function taking or returning wide vectors
// would have a different calling convention in the builds for different vector units.)
#define LOAD_LANES(v, p) std::memcpy(&(v), (p), sizeof(v))

// The step cost and predecessor of every candidate c: the minimum over r = 1 .. 60 of
// path_cost[r] + jump_weight x |r - c|, the smallest r on equal costs. For every c, r runs
// from 1 to 60 and only a strictly smaller cost replaces the best. The candidates are
// independent and are updated `lanes` at a time, `group` blocks of lanes per pass over the
// predecessors; lanes past candidate 60 are computed and thrown away.
template <int lanes, int group>
__attribute__((always_inline)) inline void transition_search(const float* path_cost, float jump_weight,
                                                             float* step_cost, std::int16_t* current) {
  typedef float Lanes __attribute__((vector_size(4 * lanes)));
  typedef std::int32_t Indexes __attribute__((vector_size(4 * lanes)));
  constexpr int per_pass = lanes * group;
  constexpr int padded = (kCandidates + per_pass - 1) / per_pass * per_pass;
  // jump[59 + c - r] = jump_weight x |r - c|, the same float product for every pair; the
  // table runs on past candidate 60 so that whole blocks of lanes can be read.
  float jump[kCandidates + padded];
  for (int k = 0; k < kCandidates; ++k) jump[kCandidates - 1 - k] = jump_weight * static_cast<float>(k);
  for (int k = 1; k <= padded; ++k) jump[kCandidates - 1 + k] = jump_weight * static_cast<float>(k);
  const float* p = path_cost;
  for (int first = 0; first < padded; first += per_pass) {
    Lanes best[group];
    Indexes from[group];
    for (int b = 0; b < group; ++b) {
      Lanes jumps;
      LOAD_LANES(jumps, jump + (kCandidates - 1) + first + lanes * b);
      best[b] = jumps + p[1];  // r = 1
      from[b] = Indexes{} + 1;
    }
    for (int r = 2; r <= kCandidates; ++r) {
      const Lanes pr = Lanes{} + p[r];
      const Indexes rr = Indexes{} + r;
      const float* jr = jump + (kCandidates - r) + first;  // jr[c - 1 - first] = weight x |r - c|
      for (int b = 0; b < group; ++b) {
        Lanes jumps;
        LOAD_LANES(jumps, jr + lanes * b);
        const Lanes t = pr + jumps;
        const Indexes less = t < best[b];
        from[b] = (rr & less) | (from[b] & ~less);
        best[b] = reinterpret_cast<Lanes>((reinterpret_cast<Indexes>(t) & less) |
                                          (reinterpret_cast<Indexes>(best[b]) & ~less));
      }
    }
    for (int b = 0; b < group; ++b) {
      for (int l = 0; l < lanes; ++l) {
        const int c = first + lanes * b + l + 1;
        if (c > kCandidates) break;
        step_cost[c] = best[b][l];
        current[c] = static_cast<std::int16_t>(from[b][l]);
      }
    }
  }
}

}  // namespace

KIT_WIDE_VECTORS VoicingSums voicing_sums(const float* lowpassed, const float* frame_samples, int n) {
  // The absolute deviations from the mean of the low-passed frame, summed and divided by 4. Each
  // mean is a single-precision sum in index order divided by the count; the sum of the raw
  // samples runs beside the low-passed one.
  float lp_sum = 0.0f, raw_sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    lp_sum += lowpassed[i];
    raw_sum += frame_samples[i];
  }
  const float m = lp_sum / static_cast<float>(n);
  float deviation = 0.0f;
  for (int i = 0; i < n; ++i) {
    // The difference is single precision. Its magnitude, as fabs returns it, is a double added
    // to the float sum and rounded back after each term; a double sum of two floats rounded to
    // single is exactly their single-precision sum, which is what runs here.
    deviation += std::fabs(lowpassed[i] - m);
  }
  return {deviation / 4.0f, raw_sum};
}

KIT_WIDE_VECTORS void voicing_sums(const float* lowpassed, const float* frame_samples, int n,
                                   VoicingSums sums[kLanes]) {
  // One lane per frame: the same adds, in the same order, as above; the magnitude clears the
  // sign bit, as fabs does.
  typedef float Lanes __attribute__((vector_size(4 * kLanes)));
  typedef std::int32_t Words __attribute__((vector_size(4 * kLanes)));
  Lanes lp_sum = {}, raw_sum = {};
  for (int i = 0; i < n; ++i) {
    Lanes lp, raw;
    LOAD_LANES(lp, lowpassed + kLanes * i);
    LOAD_LANES(raw, frame_samples + kLanes * i);
    lp_sum += lp;
    raw_sum += raw;
  }
  const Lanes m = lp_sum / static_cast<float>(n);
  const Words magnitude = Words{} + 0x7fffffff;
  Lanes deviation = {};
  for (int i = 0; i < n; ++i) {
    Lanes lp;
    LOAD_LANES(lp, lowpassed + kLanes * i);
    deviation += reinterpret_cast<Lanes>(reinterpret_cast<Words>(lp - m) & magnitude);
  }
  const Lanes level = deviation / 4.0f;
  for (int f = 0; f < kLanes; ++f) sums[f] = {level[f], raw_sum[f]};
}

void decide_voicing(VoicingState& vs, float k1, float k2, const float* lowpassed, const float* frame_samples,
                    int n) {
  decide_voicing(vs, k1, k2, voicing_sums(lowpassed, frame_samples, n), lowpassed, frame_samples, n);
}

KIT_WIDE_VECTORS void decide_voicing(VoicingState& vs, float k1, float k2, const VoicingSums& sums,
                                     const float* lowpassed, const float* frame_samples, int n) {
  // 1. The classes move one place along.
  vs.prev_voicing_state = vs.voicing_state;
  vs.voicing_state = vs.voicing_class;
  vs.voicing_class = vs.decision;

  // 2-3. Vetoes on the class decided last frame, from last frame's level and crossings.
  const float s = k1 + k2;
  bool veto = false;
  // The crossing ratio is a real quotient of two counts, taken in double, so that a ratio of
  // exactly 0.85 (17 of 20) is vetoed.
  if (vs.crossings_lp > 0 &&
      static_cast<double>(vs.crossings_raw) / static_cast<double>(vs.crossings_lp) <= 0.85)
    veto = true;
  if (vs.level < 225.0f) veto = true;
  if (vs.crossings_raw > 65) veto = true;
  if (static_cast<double>(s) < -0.8) veto = true;
  if (vs.prev_level < vs.signal_level / 8.0f) {
    const int signs = (vs.prev_level < 3.0f * vs.noise_level) + (s < 0.0f) + (vs.crossings_raw > 32);
    if (signs >= 2) veto = true;
  }
  if (veto) vs.voicing_class = 0;

  // 5. This frame's level.
  vs.prev_level = vs.level;
  vs.level = sums.level;
  const float raw_sum = sums.raw_sum;

  // 6. Slow averages of the level over voiced and unvoiced frames.
  if (vs.voicing_class == 1) {
    vs.signal_level = vs.signal_level * 63.0f / 64.0f + vs.level / 64.0f;
    vs.noise_cap = vs.signal_level / 32.0f;
  } else if (vs.voicing_class == 0) {
    vs.noise_level = vs.noise_level * 15.0f / 16.0f + vs.level / 16.0f;
  }
  if (vs.noise_level > vs.noise_cap) vs.noise_level = vs.noise_cap;
  if (vs.noise_level > 1024.0f) vs.noise_level = 1024.0f;

  // 7. Crossings of a level just below the frame's mean, for next frame's vetoes.
  const float c = raw_sum / static_cast<float>(n) - (4.0f + vs.noise_level / 32.0f);
  vs.crossings_raw = count_crossings(frame_samples, n, c);
  vs.crossings_lp = count_crossings(lowpassed, n, c);

  // 8. The decision. The threshold holds 0.3 x prev_level, so it is a double and is not
  // rounded to single before the comparisons with it.
  const double threshold =
      static_cast<double>(7.0f * vs.noise_level) + 0.3 * static_cast<double>(vs.prev_level);
  const bool above = static_cast<double>(vs.level) > threshold;
  const bool clear = 2.0f * vs.level > 3.0f * vs.noise_level;
  switch (vs.voicing_class) {
    case 0:
      vs.decision = above ? 1 : 0;
      break;
    case 1:
      if (!above)
        vs.decision = vs.level > 2.0f * vs.noise_level ? 2 : 0;
      else if (clear)
        vs.decision = vs.level > vs.prev_level / 2.0f ? 1 : 2;
      else
        vs.decision = vs.level > vs.prev_level ? 0 : 2;
      break;
    default:
      if (!above)
        vs.decision = 0;
      else if (clear)
        vs.decision = 2.0f * vs.level > vs.prev_level ? 1 : 0;
      else
        vs.decision = vs.level > vs.prev_level ? 0 : 2;
      break;
  }

  // 9. A one-frame gap in voicing is filled, then a one-frame voiced blip removed.
  if (vs.prev_voicing_state == 1 && vs.voicing_state == 0 && vs.voicing_class == 1) vs.voicing_state = 1;
  if (vs.prev_voicing_state == 0 && vs.voicing_state == 1 && vs.voicing_class == 0) vs.voicing_state = 0;
}

KIT_WIDE_VECTORS void update_tracker(TrackerState& ts, const VoicingState& vs,
                                     const float amdf[kCandidates + 1], float amdf_min) {
  ts.cur_row = 1 - ts.cur_row;
  std::int16_t* current = ts.back_ptr[ts.cur_row];
  const std::int16_t* other = ts.back_ptr[1 - ts.cur_row];

  if (vs.decision == 1) ts.jump_weight = (amdf_min / 8.0f + 3.0f * ts.jump_weight) / 4.0f;

  float step_cost[kCandidates + 1];
  if (vs.voicing_state == 0) {
    for (int c = 1; c <= kCandidates; ++c) {
      step_cost[c] = 0.0f;
      current[c] = other[c];
    }
  } else {
#if KIT_WIDE_CLONES
    // Eight lanes where the processor has the wide vector unit this build was made for.
    if (__builtin_cpu_supports("avx2"))
      transition_search<8, 4>(ts.path_cost, ts.jump_weight, step_cost, current);
    else
#endif
      transition_search<4, 5>(ts.path_cost, ts.jump_weight, step_cost, current);
  }

  int best_candidate = 1;
  for (int c = 1; c <= kCandidates; ++c) {
    ts.path_cost[c] = step_cost[c] + amdf[c];
    if (ts.path_cost[c] < ts.path_cost[best_candidate]) best_candidate = c;
  }
  const float lowest = ts.path_cost[best_candidate];
  for (int c = 1; c <= kCandidates; ++c) ts.path_cost[c] -= lowest;

  ts.traced[1] = current[best_candidate];
  ts.traced[0] = other[ts.traced[1]];
}

}  // namespace pitchtrack
