#include "tools/amview/levels.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace amview {
namespace {

constexpr std::size_t kRestSamples = 8000;  // half a second: the model settles within 0.2 s
constexpr std::size_t kToneSamples = 4000;  // a quarter of a second of full-scale tone

// One run of the model on samples, on the calling thread, with the frames kept.
earmodel::Frames run(const std::vector<std::int16_t>& samples, const earmodel::Coefficients& coefficients) {
  earmodel::Options o;
  o.workers = 1;
  o.image = false;
  return earmodel::analyse(samples, coefficients, o);
}

ModelScale measure(const earmodel::Coefficients& coefficients) {
  ModelScale m;
  const std::size_t n = static_cast<std::size_t>(kLevelChannels);
  const earmodel::Frames rest = run(std::vector<std::int16_t>(kRestSamples, 0), coefficients);
  const double* env = &rest.env[(rest.frames - 1) * n];
  const double* syn = &rest.syn[(rest.frames - 1) * n];
  for (std::size_t c = 0; c < n; ++c) {
    m.rest_env[c] = std::max(env[c], 0.0);
    m.rest_syn[c] = std::max(syn[c], 0.0);
    // The synchrony's soft limit is symmetric, and silence rests at its lower bound: the upper
    // one is as far above 0. (A tone reaches it only where its period fits a channel's delay.)
    m.full_syn = std::max(m.full_syn, -syn[c]);
  }

  // The envelope's full scale: its strongest frame above rest for a full-scale 1 kHz tone.
  std::vector<std::int16_t> tone(kToneSamples);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(
        std::lround(32767.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / earmodel::input_rate)));
  const earmodel::Frames full = run(tone, coefficients);
  for (std::size_t f = 0; f < full.frames; ++f)
    for (std::size_t c = 0; c < n; ++c)
      m.full_env = std::max(m.full_env, std::max(full.env[f * n + c], 0.0) - m.rest_env[c]);
  return m;
}

}  // namespace

bool parse_levels(const std::string& word, Levels* out) {
  if (word == "relative")
    *out = Levels::Relative;
  else if (word == "absolute")
    *out = Levels::Absolute;
  else
    return false;
  return true;
}

const char* levels_name(Levels levels) { return levels == Levels::Absolute ? "absolute" : "relative"; }

const ModelScale& model_scale(const earmodel::Coefficients& coefficients) {
  // Kept with the coefficients' records, so a set is measured once however often it is copied.
  static std::mutex mutex;
  static std::vector<std::pair<std::shared_ptr<const earmodel::model_records>, std::unique_ptr<ModelScale>>>
      known;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [records, scale] : known)
    if (records == coefficients.r) return *scale;
  auto scale = std::make_unique<ModelScale>(measure(coefficients));
  known.emplace_back(coefficients.r, std::move(scale));
  return *known.back().second;
}

PanelLevels::PanelLevels(std::span<const double, kLevelChannels> rest, double full, Levels levels,
                         std::span<const double> channel_max) {
  std::copy(rest.begin(), rest.end(), rest_.begin());
  double strongest = 0;
  const std::size_t n = std::min(channel_max.size(), rest_.size());
  for (std::size_t c = 0; c < n; ++c) strongest = std::max(strongest, driven(static_cast<int>(c), channel_max[c]));
  top_ = levels == Levels::Absolute ? full : std::max(strongest, full / kLargestStretch);
  // The scale is monotone in the driven value (each step of it is), so each level's first value
  // is found by halving the non-negative doubles, in the order of their bits.
  auto exact = [this](double d) { return std::clamp(earmodel::image_level(d, top_), kLowestLevel, kHighestLevel); };
  first_[0] = 0;
  for (int level = kLowestLevel + 1; level <= kHighestLevel; ++level) {
    uint64_t lo = 0, hi = std::bit_cast<uint64_t>(HUGE_VAL);  // exact(lo) < level <= exact(hi), or none
    if (!(top_ > 0) || exact(HUGE_VAL) < level) {
      first_[static_cast<size_t>(level - kLowestLevel)] = HUGE_VAL;
      continue;
    }
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (exact(std::bit_cast<double>(mid)) >= level ? hi : lo) = mid;
    }
    first_[static_cast<size_t>(level - kLowestLevel)] = std::bit_cast<double>(hi);
  }
}

double PanelLevels::driven(int channel, double v) const {
  const double d = std::max(v, 0.0) - rest_[static_cast<std::size_t>(channel)];
  return d > 0 ? d : 0.0;
}

int PanelLevels::level_of_driven(double d) const {
  if (!(d > 0) || !(top_ > 0)) return kLowestLevel;  // at rest, no scale, or not a number
  // A first guess from the line the scale follows, then the levels' own first values.
  const double guess = d / top_ * (kHighestLevel - kLowestLevel);
  int i = guess < kHighestLevel - kLowestLevel ? static_cast<int>(guess) : kHighestLevel - kLowestLevel;
  while (i > 0 && d < first_[static_cast<size_t>(i)]) --i;
  while (i < kHighestLevel - kLowestLevel && d >= first_[static_cast<size_t>(i + 1)]) ++i;
  return kLowestLevel + i;
}

}  // namespace amview
