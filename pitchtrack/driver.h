// The pitch tracker's driver: reads the parameter file, cuts the input into overlapping
// frames, runs the frame analysis and the voicing decision and tracker on each frame in
// their fixed order, and writes one pitch record per frame to the text and binary outputs,
// keeping curfr.pch up to date and printing a dot per record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pitchtrack/analysis.h"
#include "pitchtrack/tracker.h"

namespace pitchtrack {

// The eleven values of the parameter file, in file order.
struct PitchParams {
  std::string input_name;
  std::string text_name;
  long sample_rate = 0;
  int order = 0;
  float amdf_span_ms = 0.0f;
  float window_ms = 0.0f;
  float step_ms = 0.0f;
  int f0_min = 0;
  int f0_max = 0;
  int preemph_percent = 0;
  int preemph_on = 0;
};

// Sizes in samples derived from the parameters.
struct PitchSizes {
  int step = 0;
  int window_len = 0;
  int amdf_span = 0;
  int lag_min = 0;
  int lag_max = 0;
  int frame_len = 0;
  int voicing_n = 0;  // samples over which the voicing decision measures level and crossings
};

// Reads the label/value pairs. On failure returns false with a message naming the parameter.
bool read_parameter_values(std::FILE* file, PitchParams& params, std::string& message);

// Derives the sizes and checks that the analysis can work with them; on failure returns false
// with a message naming the parameter and its allowed range.
bool derive_sizes(const PitchParams& params, PitchSizes& sizes, std::string& message);

// The binary output's name: text_name up to and including the first "." of its file-name
// part, followed by "pit"; empty when that part has no ".".
std::string binary_name_for(const std::string& text_name);

// The per-frame chain of measurements and decisions, steps 1 to 6 of every frame.
struct FrameChain {
  AnalysisSetup setup;
  int voicing_n = 0;
  FrameAnalysis analysis;
  VoicingState voicing;
  TrackerState tracker;
};

void start_chain(FrameChain& chain, const PitchParams& params, const PitchSizes& sizes);
void analyse_frame(FrameChain& chain, const float* frame_samples);

// The whole program; returns the exit status.
int run_pitchtrack(int argc, char** argv);

}  // namespace pitchtrack
