// What the viewer may show: the entries of an output folder's index.csv and, for each, the
// outputs `speechkit analyse` wrote for it. The set of files is fixed when the catalogue is
// made, from the index alone: a request names an entry by its number and never a path.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speechkit/index.h"
#include "speechkit/view/npy.h"

namespace speechkit::view {

constexpr int kChannels = 40;
constexpr int kModelRate = 16000;
constexpr int kFrameSamples = 160;    // 10 ms at 16000/s
constexpr int kChunkSamples = 32756;  // every chunk of the model's input starts a new frame

// The model's first sample of frame f: every 160 samples, and anew at each 32756-sample chunk.
long long frame_start_sample(long long f);

struct Entry {
  IndexRow row;
  std::string base;         // OUTDIR/NAME, the outputs' common prefix; empty when none were found
  std::string source;       // the recording the index names, resolved; empty when not found
  std::string note;         // why there are no outputs
  std::string source_note;  // why there is no recording
};

struct PitchPoint {
  double time_s, f0_hz;
};

// One entry's data, read when first asked for. Each part that cannot be read carries its reason
// and leaves the rest usable.
struct Analysis {
  Matrix env, syn;
  std::string env_error, syn_error;
  double env_max = 0, syn_max = 0;  // the run's maxima: the top of the level scale (0 dB)
  long long model_samples = 0;      // at 16000/s
  std::vector<PitchPoint> pitch;    // f0 0 where unvoiced
  std::string pitch_error;
  std::string facts;  // NAME.json as written, "{}" when unreadable
  std::string facts_error;
  std::size_t frames() const;  // frames of the arrays that could be read
};

// The recording as the page hears it: the channel that was analysed, at its own rate, as a
// 16-bit mono WAV built by libsndfile.
struct Audio {
  long rate = 0;
  std::vector<float> samples;   // mono, full scale -1..1
  std::string wav;              // the whole file
  std::size_t data_offset = 0;  // where the samples start in wav
  std::string error;
};

class Catalogue {
 public:
  // Reads OUTDIR/index.csv. Throws std::runtime_error with the reason when it cannot.
  explicit Catalogue(const std::string& outdir);

  const std::string& outdir() const { return outdir_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // The data of entry n (0 <= n < entries().size()), cached.
  std::shared_ptr<const Analysis> analysis(std::size_t n);
  std::shared_ptr<const Audio> audio(std::size_t n);

 private:
  std::string outdir_;
  std::vector<Entry> entries_;
  std::mutex mutex_;
  // The few entries read last: enough for one open file and the one before it.
  std::vector<std::pair<std::size_t, std::shared_ptr<const Analysis>>> analyses_;
  std::vector<std::pair<std::size_t, std::shared_ptr<const Audio>>> audios_;
};

// The 16-bit mono WAV of samples (full scale -1..1) at rate, through libsndfile, and where its
// sample data begin. Throws std::runtime_error when libsndfile refuses.
std::string wav_of(const std::vector<float>& samples, long rate, std::size_t* data_offset);

// The level on the -80..0 scale of the model's picture for value v against the half's maximum:
// the same numbers the picture's colours stand for.
int level_of(double v, double max);

}  // namespace speechkit::view
