// The analyses of a live recording as its samples come: mixed to one channel, resampled to the
// model's 16000/s and to the tracker's rate through soundio's streams, turned into 16 bits as
// soundio does, and pushed through the model's and the tracker's streams, the same cores and
// numbers as `speechkit analyse` of the saved recording. What comes out, a block at a time, is
// what the page draws: each frame's levels, the waveform's range per frame and the pitch records.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "pitchtrack/track.h"
#include "soundio/soundio.h"
#include "speechkit/live/capture.h"

namespace speechkit::live {

constexpr int kChannels = 40;
constexpr int kFrameSamples = 160;  // 10 ms at 16000/s

// A time on the steady clock in ms, as the stream gives capture and drawing times.
inline double steady_ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

struct FrameOut {
  std::size_t frame = 0;
  std::int8_t levels[2 * kChannels];  // envelope 0..39, synchrony 0..39
  double captured_ms = 0;             // capture time (steady clock, ms) of the frame's last sample
};

// The waveform's range over one frame's samples at 16000/s, full scale 1.
struct WaveOut {
  std::size_t frame = 0;
  float low = 0, high = 0;
};

struct PitchOut {
  std::int64_t record = 0;
  double t = 0;  // the centre of the window it carries the pitch of, s
  float f0 = 0;  // Hz, 0 unvoiced
};

// What one block gave.
struct Update {
  std::vector<FrameOut> frames;
  std::vector<WaveOut> wave;
  std::vector<PitchOut> pitch;
  float peak = 0;          // the block's largest magnitude, full scale 1
  std::size_t clipped = 0; // of its samples at full scale
};

class Pipeline {
 public:
  // rate and channels of the source; pitch the tracker's parameters (the front door's).
  Pipeline(long rate, int channels, const pitchtrack::PitchParams& pitch);
  ~Pipeline();
  // One block of interleaved 16-bit frames, captured (its last frame) at `captured`.
  Update push(std::span<const std::int16_t> block, Clock::time_point captured);
  // The end: the last frames and records.
  Update finish();
  std::size_t model_samples() const { return model_samples_; }

 private:
  void feed(std::span<const float> at_model, std::span<const float> at_pitch, Update& u);
  double captured_ms_of(std::size_t model_sample) const;

  long rate_;
  int channels_;
  pitchtrack::PitchParams params_;
  soundio::Resampler<float> to_model_, to_pitch_;
  std::unique_ptr<earmodel::Stream> model_;
  pitchtrack::Tracker tracker_;
  std::vector<float> scaled_, mono_;
  std::vector<std::int16_t> pcm_;
  soundio::Clipping clip_model_, clip_pitch_;
  std::size_t model_samples_ = 0, source_frames_ = 0;
  // Where each block ended and when it came, for the capture time of a model sample.
  struct Mark {
    std::size_t end;
    double ms;
  };
  std::deque<Mark> marks_;
  // The waveform's range of the frame under way.
  std::size_t wave_frame_ = 0, wave_end_ = 0;
  float wave_low_ = 0, wave_high_ = 0;
  Update* current_ = nullptr;
};

}  // namespace speechkit::live
