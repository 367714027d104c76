// The per-frame chain: for every frame, the measurements of the frame analysis and the voicing
// decision and tracker, steps 1 to 6 of the frame loop in their fixed order.
#pragma once

#include <functional>

#include "pitchtrack/analysis.h"
#include "pitchtrack/track.h"
#include "pitchtrack/tracker.h"

namespace pitchtrack {

struct FrameChain {
  AnalysisSetup setup;
  int voicing_n = 0;
  FrameAnalysis analysis;
  VoicingState voicing;
  TrackerState tracker;
};

// Sets every table and state as before the first frame.
void start_chain(FrameChain& chain, const PitchParams& params, const PitchSizes& sizes);
// One frame of frame_len samples (unscaled, as floats).
void analyse_frame(FrameChain& chain, const float* frame_samples);

// Room for kLanes frames analysed side by side.
struct FrameBatch {
  float weighted[kLanes * kFrameCapacity] = {};         // place j of frame f at kLanes x j + f
  float lowpassed[kLanes][kFrameCapacity] = {};         // each frame's own, 0 beyond those written
  float lowpassed_lanes[kLanes * kFrameCapacity] = {};  // the first voicing_n, interleaved
  float samples_lanes[kLanes * kFrameCapacity] = {};    // the raw samples the same way, as many
                                                        // as the window and the voicing read
  AmdfRuns amdf_runs = {};
  float amdf[kLanes][kCandidates + 1] = {};
  float amdf_min[kLanes] = {};
};

// kLanes frames, frame f starting at first + f x step: exactly what analyse_frame gives on each
// of them in turn, with the in-order sums of all of them run side by side. `done(f)` is called
// after frame f's tracker update, before the next frame's decision.
void analyse_frames(FrameChain& chain, FrameBatch& batch, const float* first, int step,
                    const std::function<void(int)>& done);

}  // namespace pitchtrack
