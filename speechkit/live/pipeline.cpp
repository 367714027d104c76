#include "speechkit/live/pipeline.h"

#include <algorithm>
#include <cmath>

#include "speechkit/view/catalogue.h"
#include "tools/amview/levels.h"

namespace speechkit::live {


Pipeline::Pipeline(long rate, int channels, const pitchtrack::PitchParams& pitch)
    : rate_(rate),
      channels_(channels),
      params_(pitch),
      to_model_(static_cast<double>(rate), earmodel::input_rate),
      to_pitch_(static_cast<double>(rate), static_cast<double>(pitch.sample_rate)),
      tracker_(pitch) {
  earmodel::Options o;
  o.frame_ms = 10.0;
  o.workers = 1;
  o.keep_frames = false;
  o.image = false;
  // A live display cannot know the recording's strongest value in advance: the fixed scale
  // that compares files (levels above the model's rest against a full-scale tone's).
  const amview::ModelScale& scale = amview::model_scale(earmodel::shipped_coefficients());
  const amview::PanelLevels env_levels(scale.rest_env, scale.full_env, amview::Levels::Absolute, {});
  const amview::PanelLevels syn_levels(scale.rest_syn, scale.full_syn, amview::Levels::Absolute, {});
  o.on_frame = [this, env_levels, syn_levels](std::size_t f, const double* env, const double* syn) {
    FrameOut out;
    out.frame = f;
    for (int c = 0; c < kChannels; ++c) {
      out.levels[c] = static_cast<std::int8_t>(env_levels.level(c, env[c]));
      out.levels[kChannels + c] = static_cast<std::int8_t>(syn_levels.level(c, syn[c]));
    }
    // The frame holds the samples up to the next frame's start, or as far as the model has come.
    const std::size_t end = std::min(earmodel::frame_start(f + 1, kFrameSamples), model_samples_);
    out.captured_ms = captured_ms_of(end == 0 ? 0 : end - 1);
    current_->frames.push_back(out);
  };
  model_ = std::make_unique<earmodel::Stream>(earmodel::shipped_coefficients(), o);
  wave_end_ = earmodel::frame_start(1, kFrameSamples);
}

Pipeline::~Pipeline() = default;

double Pipeline::captured_ms_of(std::size_t model_sample) const {
  // The source frame at the model sample's time, then the block that brought it.
  const std::size_t k = static_cast<std::size_t>(
      static_cast<double>(model_sample) * static_cast<double>(rate_) / earmodel::input_rate);
  for (const Mark& m : marks_)
    if (k < m.end) return m.ms - static_cast<double>(m.end - 1 - k) * 1000.0 / static_cast<double>(rate_);
  return marks_.empty() ? 0 : marks_.back().ms;
}

void Pipeline::feed(std::span<const float> at_model, std::span<const float> at_pitch, Update& u) {
  current_ = &u;
  pcm_.resize(at_model.size());
  soundio::to_int16(at_model, pcm_.data(), clip_model_);
  for (std::int16_t s : pcm_) {
    const float v = static_cast<float>(s) / 32768.0f;
    if (model_samples_ == 0) {
      wave_low_ = wave_high_ = v;
    } else if (model_samples_ == wave_end_) {
      u.wave.push_back({wave_frame_, wave_low_, wave_high_});
      ++wave_frame_;
      wave_end_ = earmodel::frame_start(wave_frame_ + 1, kFrameSamples);
      wave_low_ = wave_high_ = v;
    } else {
      wave_low_ = std::min(wave_low_, v);
      wave_high_ = std::max(wave_high_, v);
    }
    ++model_samples_;
  }
  model_->push(pcm_);
  model_->drain();
  pcm_.resize(at_pitch.size());
  soundio::to_int16(at_pitch, pcm_.data(), clip_pitch_);
  tracker_.feed(pcm_, [&](const pitchtrack::PitchRecord& r) {
    // Records 1 and 2 fill the tracker's lag and never carry a pitch, as the saved table leaves them out.
    if (r.number >= 3) u.pitch.push_back({r.number, pitchtrack::window_centre_seconds(params_, r.number), r.pitch});
  });
  current_ = nullptr;
}

Update Pipeline::push(std::span<const std::int16_t> block, Clock::time_point captured) {
  Update u;
  const std::size_t frames = block.size() / static_cast<std::size_t>(channels_);
  source_frames_ += frames;
  marks_.push_back({source_frames_, steady_ms(captured)});
  // Only what the resamplers may still hold back is kept (a second is plenty for either).
  while (marks_.size() > 200) marks_.pop_front();
  // As a 16-bit file reads back: the saved recording's own values.
  scaled_.resize(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    scaled_[i] = static_cast<float>(block[i]) / 32768.0f;
    const float a = std::fabs(scaled_[i]);
    u.peak = std::max(u.peak, a);
    if (block[i] == 32767 || block[i] == -32768) ++u.clipped;
  }
  mono_.resize(frames);
  soundio::mono(std::span<const float>(scaled_), channels_, -1, mono_.data());
  std::span<const float> m = to_model_.process(mono_);
  std::vector<float> at_model(m.begin(), m.end());
  std::span<const float> p = to_pitch_.process(mono_);
  feed(at_model, p, u);
  return u;
}

Update Pipeline::finish() {
  Update u;
  std::span<const float> m = to_model_.finish();
  std::vector<float> at_model(m.begin(), m.end());
  std::span<const float> p = to_pitch_.finish();
  feed(at_model, p, u);
  current_ = &u;
  model_->finish();
  tracker_.finish([&](const pitchtrack::PitchRecord& r) {
    if (r.number >= 3) u.pitch.push_back({r.number, pitchtrack::window_centre_seconds(params_, r.number), r.pitch});
  });
  if (model_samples_ > 0) u.wave.push_back({wave_frame_, wave_low_, wave_high_});
  current_ = nullptr;
  return u;
}

}  // namespace speechkit::live
