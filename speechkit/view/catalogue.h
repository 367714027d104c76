// What the viewer may show: the entries of an output folder's index.csv and, for each, the
// outputs `speechkit analyse` wrote for it. The set of files is fixed when the catalogue is
// made, from the index alone: a request names an entry by its number and never a path.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "earmodel/api.h"
#include "speechkit/index.h"
#include "speechkit/view/npy.h"
#include "tools/amview/view.h"

namespace speechkit::view {

constexpr int kChannels = 40;     // values per frame in every panel's array
constexpr int kModelRate = earmodel::input_rate;  // the model's samples per second
constexpr double kFrameMs = 10.0;  // the frame length when NAME.json does not give it

// One of the page's panels: an array of NAME's outputs, frames x kChannels, drawn as levels on
// the model picture's scale in the colours of one of amview's ramps. The page draws the panels
// of this list in its order, and the frames it asks for come as the levels and values of each
// panel in turn.
struct Panel {
  std::string_view key;    // the array NAME.<key>.npy, and the entry's field that says how it was read
  std::string_view name;   // in the page's sentences: "the envelope cannot be shown"
  std::string_view label;  // the heading above the panel
  amview::Ramp ramp;       // the colours of its levels
};

inline constexpr Panel kPanels[] = {
    {"env", "envelope", "Envelope (mean rate)", amview::Ramp::Heat},
    {"syn", "synchrony", "Synchrony", amview::Ramp::Heat},
};
inline constexpr int kPanelCount = static_cast<int>(std::size(kPanels));

// A run of frames that start frame_samples apart: frame `frame` at sample `sample`, the next one
// frame_samples later, up to the next run's first frame.
struct FrameRun {
  std::size_t frame, sample;
};

// The first `frames` frames of the model's frame clock as runs: a new run wherever a frame does
// not start frame_samples after the one before (the first frame of each chunk of its input).
std::vector<FrameRun> frame_runs(std::size_t frames, int frame_samples);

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

// One panel's array of an entry, or why it cannot be shown.
struct PanelData {
  Matrix values;
  std::string error;
  double max = 0;                   // the run's maximum
  std::vector<double> channel_max;  // each channel's maximum (40; empty when unreadable): its levels' scale
};

// One entry's data, read when first asked for. Each part that cannot be read carries its reason
// and leaves the rest usable.
struct Analysis {
  std::vector<PanelData> panels;  // one for each of kPanels, in its order
  long long model_samples = 0;    // at kModelRate
  int frame_samples = 0;          // the frames' length in samples (NAME.json's, else kFrameMs)
  std::vector<FrameRun> runs;     // where the frames start
  std::vector<PitchPoint> pitch;  // f0 0 where unvoiced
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

// The levels' range, from lowest_level() (at rest) to highest_level() (the top of the scale):
// the numbers the colours stand for. The levels themselves are amview's (amview::PanelLevels),
// as NAME.png's.
int lowest_level();
int highest_level();

}  // namespace speechkit::view
