// One input from its sound file to its results: decoded and mixed to one channel once,
// resampled to the auditory model's 16000/s and to the pitch tracker's rate, turned into the
// 16-bit samples the programs read, analysed in-process by the model's and the tracker's own
// library cores, and written by each of the outputs (speechkit/outputs/output.h): NAME.env.npy,
// NAME.syn.npy, NAME.pitch.csv, NAME.png and NAME.json (last, so that its presence means the
// set is whole).
#pragma once

#include <string>

#include "pitchtrack/track.h"
#include "speechkit/batch.h"
#include "speechkit/inputs.h"
#include "speechkit/options.h"
#include "tools/amview/levels.h"

namespace speechkit {

constexpr long kModelRate = 16000;  // the auditory model's fixed rate
constexpr double kModelFrameMs = 10.0;

// The settings every input of a batch is analysed with.
struct Settings {
  int channel = 0;  // 0: mean of the channels, n: channel n (1 = first)
  int f0_min = 60, f0_max = 400;
  pitchtrack::PitchParams pitch;  // the tracker's values at the chosen rate
  bool keep_program_files = false;
  int model_workers = 1;  // threads inside one file's model run
  amview::Levels levels = amview::Levels::Relative;  // the picture's level scale
  int pitch_max = 0;                                  // the picture's F0 axis top; 0: the highest F0
};

// The pitch tracker's rate for an f0 range: the lowest of the usual rates whose fixed lags
// cover the range, else the lowest multiple of 1000/s that does. Throws UsageError naming what
// the lags can cover when no rate does.
long choose_pitch_rate(int f0_min, int f0_max);

// The batch's settings from its options: the rate, the tracker's values, checked by the
// tracker's own validation (its message comes back as a UsageError).
Settings settings_for(const AnalyseOptions& options);

// The settings as NAME.json records them, as JSON text: what a shard's batch record holds.
std::string settings_text(const Settings& settings);

// Analyses one input into outdir (skipping it when its outputs are up to date and force is
// false). Never throws: a failure is a row with its reason.
FileResult analyse_input(const Input& input, const std::string& outdir, const Settings& settings, bool force);

}  // namespace speechkit
