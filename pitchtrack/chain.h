// The per-frame chain: for every frame, the measurements of the frame analysis and the voicing
// decision and tracker, steps 1 to 6 of the frame loop in their fixed order.
#pragma once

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

}  // namespace pitchtrack
