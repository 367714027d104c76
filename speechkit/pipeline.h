// One input through both analyses as a stream: the sound decoded a block at a time, one channel
// taken (or the mean), resampled to the auditory model's 16000/s and to the pitch tracker's rate,
// turned into 16-bit samples, and fed to earmodel's and pitchtrack's streams as the blocks come.
// Decoding and each resampling run on threads of their own beside the model, so a long file is
// bound by the model; nothing grows with the input's length but what the caller keeps of what it
// is handed.  `speechkit analyse` writes what it is handed as it comes; the Python module's
// analyse() keeps it.  Both get the same values bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "pitchtrack/track.h"
#include "soundio/soundio.h"

namespace amview {
enum class Levels;  // tools/amview/levels.h: the picture's, only carried here
}

namespace speechkit {

constexpr long kModelRate = earmodel::input_rate;  // the auditory model's fixed rate
constexpr double kModelFrameMs = 10.0;

// The settings every input of a batch is analysed with.
struct Settings {
  int channel = 0;  // 0: mean of the channels, n: channel n (1 = first)
  int f0_min = 60, f0_max = 400;
  pitchtrack::PitchParams pitch;  // the tracker's values at the chosen rate
  bool keep_program_files = false;
  int model_workers = 1;  // threads inside one file's model run
  amview::Levels levels{};  // the picture's level scale (Relative)
  int pitch_max = 0;        // the picture's F0 axis top; 0: the highest F0
  std::vector<std::string> tiers;  // the TextGrid tiers the interval tables take; empty: all
};

// The pitch tracker's rate for an f0 range: the lowest of the usual rates whose fixed lags
// cover the range, else the lowest multiple of 1000/s that does. Throws std::invalid_argument
// naming what the lags can cover when no rate does.
long pitch_rate_for(int f0_min, int f0_max);

// Every doubt about the input as the texts its record carries: the reader's warnings, then
// the samples clipped to 16 bits at each rate (soundio::warnings).
struct Run;
std::vector<std::string> warnings(const Run& run, const Settings& settings);

// The settings for a channel (0: the mean) and the tracker's values: the rate chosen from their
// f0 range, the program files' names given, and checked by the tracker. Throws what
// pitch_rate_for throws, or the tracker's pitchtrack::ParamError.
Settings make_settings(int channel, const pitchtrack::PitchParams& pitch, bool keep_program_files);

// What the analyses give as they run, handed on in order on the thread that called the run. The
// spans are valid during the call only.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void source(std::span<const float>) {}                 // the one channel at the input's rate
  virtual void model_samples(std::span<const std::int16_t>) {}  // 16-bit at 16000/s, as the model reads them
  virtual void pitch_samples(std::span<const std::int16_t>) {}  // 16-bit at the pitch rate
  virtual void frame(std::size_t, const double* /*env*/, const double* /*syn*/) {}  // 40 values each
  virtual void record(const pitchtrack::PitchRecord&) {}        // every record, the first two included
};

// What the input was and what the run came to.
struct Run {
  long rate = 0;  // the input's frames per second
  int channels = 0;
  std::string format;                 // libsndfile's description; empty for samples in memory
  std::size_t frames = 0;             // decoded
  std::vector<std::string> warnings;  // the reader's
  double duration_s = 0;
  std::size_t model_samples = 0, pitch_samples = 0;
  soundio::Clipping model_clipping, pitch_clipping;
  earmodel::Frames model;  // the frame count, channels and maxima (the values went to the consumer)
  std::size_t records = 0;
  // Time spent in each stage, on whichever thread ran it.
  double decode_s = 0, resample_s = 0, model_s = 0, pitch_s = 0;
};

// An input that could not be analysed. The reason is the one the index gives ("damaged: ...",
// "--channel 2: the file has 1 channel", "earmodel: ERROR - ..."); duration_s is the input's
// length, or -1 when it could not be read; cause is what was thrown, when something was.
// Whenever the run ends early the input is still decoded to its end, so a file that cannot be
// read says so whatever else went wrong.
class Failed : public std::runtime_error {
 public:
  enum class Stage { read, channel, too_short, model, pitch, consumer };
  Failed(Stage stage, const std::string& reason, double duration_s, std::exception_ptr cause)
      : std::runtime_error(reason), stage(stage), duration_s(duration_s), cause(std::move(cause)) {}
  Stage stage;
  double duration_s;
  std::exception_ptr cause;
};

// The file at path through both analyses. Throws Failed.
Run analyse_file(const std::string& path, const Settings& settings, Consumer& consumer);

// Interleaved frames of `channels` channels at `rate` per second, at full scale -1..1 as a file
// is decoded, through the same stages. Throws Failed, or std::invalid_argument for a rate or
// channel count below 1 or samples that are not whole frames.
Run analyse_samples(std::span<const float> frames, int channels, long rate, const Settings& settings,
                    Consumer& consumer);

}  // namespace speechkit
