// amview's command line, parsed into what the program draws from.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/amview/view.h"

namespace amview {

// The help: the usage line and every option, generated from the command line's declarations.
std::string usage();

struct Options {
  std::string input, output, par, coeff, pitch, pitch_par, title;
  double frame_ms = 0, pitch_step_ms = 0, pitch_max = 0;  // 0: not given
  long pitch_lag = 2, width = 0, bin_height = 5;
  Ramp ramp = Ramp::Heat;
  Levels levels = Levels::Relative;  // with the frame files beside the input
  bool envsyn_levels = false;        // --levels envsyn: envsyn.am's own levels, frame files or not
  bool raw_rows = false;
  bool help = false;  // -h/--help: print usage(), nothing else
};

// Longest frame steps the options accept: earmodel's longest frame is 32767 samples
// (2048 ms), and pitchtrack's step fits its 1000-sample buffer at no less than 2000/s.
constexpr double kMaxFrameMs = 2048;
constexpr double kMaxPitchStepMs = 500;
constexpr double kMaxPitchHz = 32767;  // pitch values are 16 bits

// args: the words after the program's name. nullopt with *err (which names the word and,
// where it helps, ends with the help) for a command line amview cannot run.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string* err);

}  // namespace amview
