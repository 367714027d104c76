// The levels of earmodel's pictures, for the PNG and for the viewer's page alike: how strongly
// each channel is driven above what the model gives for silence, on a scale of -80 (at rest)
// to 0. The scale's 0 is the file's own strongest response (relative) or the response to a
// full-scale tone (absolute), so that two recordings on the absolute scale compare by eye.
//
//   const amview::ModelScale& m = amview::model_scale(earmodel::shipped_coefficients());
//   amview::PanelLevels env(m.rest_env, m.full_env, amview::Levels::Relative, channel_max_env);
//   int level = env.level(channel, value);  // -80 .. 0
#pragma once

#include <array>
#include <span>
#include <string>

#include "earmodel/api.h"

namespace amview {

constexpr int kLevelChannels = 40;  // values per frame and panel
constexpr int kLowestLevel = -80;   // at rest (silence), and below
constexpr int kHighestLevel = 0;    // the top of the scale, and above
// A quiet file's relative scale reaches down to a hundredth of the full-scale response and no
// further, so that a file of nothing but the last bit's noise stays dark.
constexpr double kLargestStretch = 100;

enum class Levels {
  Relative,  // 0 is the file's strongest response above rest
  Absolute,  // 0 is the model's response to a full-scale tone: the same for every file
};

// "relative" or "absolute" to the value; false for any other word.
bool parse_levels(const std::string& word, Levels* out);
const char* levels_name(Levels levels);

// What the model gives for silence and at full scale, worked out by running it: the channels'
// resting output (the last frame of half a second of zeros), the envelope's strongest response
// above it to a full-scale 1 kHz tone, and the synchrony's upper bound (its soft limit, as far
// above 0 as silence rests below). Resting values are taken as the picture takes every value,
// clamped at 0 (the synchrony rests below 0, at 0).
struct ModelScale {
  std::array<double, kLevelChannels> rest_env{}, rest_syn{};
  double full_env = 0, full_syn = 0;
};

// The scale of a coefficient set, worked out on its first use and kept (for the process's
// life) for every later one; safe from several threads. Throws earmodel::Error as the model
// would for that set.
const ModelScale& model_scale(const earmodel::Coefficients& coefficients);

// One panel's levels for one file: each channel's resting value and the driven value that
// reaches level 0.
class PanelLevels {
 public:
  // rest and full from ModelScale; channel_max: the file's largest value of each channel (40),
  // which sets the relative scale's top. An empty channel_max is a file of silence.
  PanelLevels(std::span<const double, kLevelChannels> rest, double full, Levels levels,
              std::span<const double> channel_max);

  // How far value v of channel c lies above the channel's rest (v taken as 0 below 0), never
  // below 0.
  double driven(int channel, double v) const;
  // The level of a driven value: trunc(80 (d / top - 1)) as earmodel's image scales
  // (earmodel::image_level), within -80..0.
  int level_of_driven(double d) const;
  int level(int channel, double v) const { return level_of_driven(driven(channel, v)); }
  double top() const { return top_; }

 private:
  std::array<double, kLevelChannels> rest_{};
  double top_ = 0;
  // The smallest driven value of each level from -79 to 0 (first_[L + 80]), found with
  // earmodel::image_level itself: a level is then a comparison or two, the same as the scale's.
  std::array<double, kHighestLevel - kLowestLevel + 1> first_{};
};

}  // namespace amview
