// One input from its sound file to its results: decoded, mixed to one channel, resampled to the
// auditory model's 16000/s and to the pitch tracker's rate and turned into the 16-bit samples
// the programs read, a block at a time (speechkit/pipeline.h), analysed in-process by the
// model's and the tracker's own library cores, and written as it comes by each of the outputs
// (speechkit/outputs/output.h): NAME.env.npy, NAME.syn.npy, NAME.times.npy, NAME.pitch.csv,
// NAME.png and NAME.json (last, so that its presence means the set is whole); for an input with
// a TextGrid also NAME.intervals.csv and NAME.intervals.env.npy.
#pragma once

#include <string>

#include "pitchtrack/track.h"
#include "speechkit/batch.h"
#include "speechkit/inputs.h"
#include "speechkit/options.h"
#include "speechkit/pipeline.h"
#include "tools/amview/levels.h"

namespace speechkit {

// The pitch tracker's rate for an f0 range (pitch_rate_for); throws UsageError naming what the
// lags can cover when no rate does.
long choose_pitch_rate(int f0_min, int f0_max);

// The batch's settings from its options: the rate, the tracker's values, checked by the
// tracker's own validation (its message comes back as a UsageError).
Settings settings_for(const AnalyseOptions& options);

// The settings as NAME.json records them, with the TextGrids' folder and the tiers when given, as JSON text:
// what a shard's batch record holds.
std::string settings_text(const Settings& settings, const std::string& textgrids);

// Analyses one input into outdir (skipping it when its outputs are up to date and force is
// false). Never throws: a failure is a row with its reason.
FileResult analyse_input(const Input& input, const std::string& outdir, const Settings& settings, bool force);

}  // namespace speechkit
