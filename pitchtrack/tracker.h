// Voicing decision and pitch tracking: classes every frame as unvoiced (0), voiced (1) or
// uncertain (2) from its level, its level crossings and its reflection coefficients, and
// extends a dynamic-programming path over the 60 candidate lags from the frame's AMDF.
// Both results reach the output two frames late: a class passes a veto one frame later and
// becomes the voicing state the frame after, and the traced candidate is read two steps back.
#pragma once

#include <cstdint>

#include "pitchtrack/analysis.h"

namespace pitchtrack {

struct VoicingState {
  std::int16_t decision = 2;
  std::int16_t voicing_class = 2;
  std::int16_t voicing_state = 2;
  std::int16_t prev_voicing_state = 2;
  float level = 0.0f;
  float prev_level = 0.0f;
  float signal_level = 0.0f;
  float noise_level = 50.0f;
  float noise_cap = 51.0f;
  std::int16_t crossings_raw = 0;
  std::int16_t crossings_lp = 0;
};

struct TrackerState {
  float path_cost[kCandidates + 1] = {};
  std::int16_t back_ptr[2][kCandidates + 1] = {};
  int cur_row = 1;
  std::int16_t traced[2] = {1, 1};
  float jump_weight = 0.0f;
};

// Samples over which the level and the crossings are measured: 180 at 8000 samples per second.
long voicing_window(long sample_rate);

void init_voicing(VoicingState& vs, float& k1, float& k2);
void init_tracker(TrackerState& ts);

// After the low-pass, before the AMDF; n = voicing_window(sample_rate).
void decide_voicing(VoicingState& vs, float k1, float k2, const float* lowpassed, const float* frame_samples,
                    int n);

// The frame's sums that the decision needs, taken apart from it so that several frames can be
// summed side by side: the level (absolute deviations of the low-passed frame from its mean,
// over 4) and the sum of the raw samples, both over n places.
struct VoicingSums {
  float level = 0.0f;
  float raw_sum = 0.0f;
};
VoicingSums voicing_sums(const float* lowpassed, const float* frame_samples, int n);
// The same for kLanes frames: place i of frame f at lowpassed[kLanes x i + f] and
// frame_samples[kLanes x i + f]; every lane sums in the order voicing_sums does.
void voicing_sums(const float* lowpassed, const float* frame_samples, int n, VoicingSums sums[kLanes]);
// decide_voicing with the frame's sums already taken.
void decide_voicing(VoicingState& vs, float k1, float k2, const VoicingSums& sums, const float* lowpassed,
                    const float* frame_samples, int n);
// After the AMDF.
void update_tracker(TrackerState& ts, const VoicingState& vs, const float amdf[kCandidates + 1],
                    float amdf_min);

}  // namespace pitchtrack
