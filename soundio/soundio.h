// Sound files in, the analyses' samples out: the one place where recordings are decoded
// (libsndfile), mixed to one channel, resampled (libsoxr) and turned into the raw signed 16-bit
// samples that earmodel and pitchtrack read.
//
// Every step is deterministic: the same input gives the same output bit for bit on the same
// machine, whatever the thread count (the resampler runs on one thread), and there is no dither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace soundio {

// A file that cannot be read, is empty or is damaged. what() is "PATH: REASON".
class Error : public std::runtime_error {
 public:
  Error(std::string path, std::string reason);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_, reason_;
};

// Decoded frames of a file. Sample is float or double; full scale is -1..1 (16-bit 32767 is
// 32767/32768), floating-point files keep their values as stored, beyond +-1 included.
template <class Sample>
struct Sound {
  long rate = 0;                      // frames per second, > 0
  int channels = 0;                   // > 0
  std::size_t frames = 0;             // > 0
  std::vector<Sample> samples;        // frames x channels, interleaved
  std::string format;                 // libsndfile's names, e.g. "WAV (Microsoft), Signed 24 bit PCM"
  std::vector<std::string> warnings;  // readable but suspect, e.g. shorter than its header says
};

// Reads the whole file. Throws Error when it cannot be opened or decoded, holds no frames, or
// decodes to fewer frames than its header announces (a damaged compressed stream). A WAV or
// AIFF whose data stops before its header says is read as far as it goes, with a warning.
Sound<float> read_float(const std::string& path);
Sound<double> read_double(const std::string& path);

// One channel: channel < 0 averages all channels (in double, then rounded once to Sample),
// otherwise takes channel 0..channels-1. Throws std::invalid_argument for a channel out of range.
template <class Sample>
std::vector<Sample> mono(const Sound<Sample>& sound, int channel = -1);

// Resamples interleaved frames of `channels` channels from from_rate to to_rate (both > 0,
// frames per second) with libsoxr's high quality (SOXR_HQ) on one thread. The output holds
// round(frames * to_rate / from_rate) frames, aligned with the input (the filter's delay is
// removed). Equal rates return the input unchanged. Throws std::invalid_argument for bad rates
// or a length that is not a whole number of frames, std::runtime_error if libsoxr fails.
std::vector<float> resample(std::span<const float> x, double from_rate, double to_rate, int channels = 1);
std::vector<double> resample(std::span<const double> x, double from_rate, double to_rate, int channels = 1);

// Frame count resample() gives for `frames` input frames.
std::size_t resampled_frames(std::size_t frames, double from_rate, double to_rate);

// Samples at full scale -1..1 as 16-bit values: x * 32768 rounded to nearest (halves away from
// zero), so a 16-bit file read as float converts back to its own samples exactly. Values
// beyond -32768..32767 are clipped to the limit and counted; NaN becomes 0 and is counted too.
struct Int16 {
  std::vector<std::int16_t> samples;
  std::size_t clipped = 0;
};
Int16 to_int16(std::span<const float> x);
Int16 to_int16(std::span<const double> x);

// The whole way from a file to an analysis input: read, one channel (channel < 0: average),
// resample to `rate`, convert to 16 bits. Throws Error for the file, std::invalid_argument for a
// bad channel or rate.
struct Prepared {
  Int16 pcm;  // at `rate`, mono
  long source_rate = 0;
  int source_channels = 0;
  std::size_t source_frames = 0;
  std::string format;
  std::vector<std::string> warnings;
};
Prepared prepare(const std::string& path, long rate, int channel = -1);

}  // namespace soundio
