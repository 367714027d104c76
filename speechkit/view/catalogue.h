// What the viewer may show: the entries of an output folder's index.csv and, for each, the
// outputs `speechkit analyse` wrote for it. The set of files is fixed when the catalogue is
// made, from the index alone: a request names an entry by its number and never a path. An entry
// is opened once for all the requests that wait for it, and only the files' headers, levels and
// tables are read then: frames and samples are read as the requests need them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "earmodel/api.h"
#include "speechkit/index.h"
#include "speechkit/view/npy.h"
#include "speechkit/view/series.h"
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
  std::vector<std::string> looked;  // where the recording was looked for, in that order
};

struct PitchPoint {
  double time_s, f0_hz;
};

// One panel's array of an entry, or why it cannot be shown.
struct PanelData {
  std::string error;
  double max = 0;                   // the run's maximum
  std::vector<double> channel_max;  // each channel's maximum (40; empty when unreadable): its levels' scale
  FrameSeries series;  // its frames, read as requests need them (when error is empty)
  std::uint64_t rows = 0;
};

// One entry's data, read when first asked for: the arrays' headers, the levels of NAME.view (or,
// without it, of one pass over the arrays), the pitch table and NAME.json. Each part that cannot
// be read carries its reason and leaves the rest usable.
struct Analysis {
  std::vector<PanelData> panels;  // one for each of kPanels, in its order
  long long model_samples = 0;    // at kModelRate
  int frame_samples = 0;          // the frames' length in samples (NAME.json's, else kFrameMs)
  std::vector<FrameRun> runs;     // where the frames start
  std::vector<PitchPoint> pitch;  // f0 0 where unvoiced
  std::string pitch_error;
  std::string facts;  // NAME.json as written, "{}" when unreadable
  std::string facts_error;
  std::string view;       // NAME.view, when there is one
  std::string view_note;  // why it is not used, when it is not
  std::size_t frames() const;  // frames of the arrays that could be read
};

// The recording as the page hears and draws it: the channel that was analysed, at its own rate,
// served as a 16-bit mono WAV of the bytes libsndfile writes for it. Its samples come from
// NAME.view, or, for a set without one, from the recording itself, read once in the background
// into an unnamed file while the rest of the entry is served.
struct Audio {
  long rate = 0;
  std::size_t samples = 0;
  std::size_t data_offset = 0;  // where the samples start in the WAV
  std::size_t bytes = 0;        // the WAV's size
  std::string error;
  std::string source;  // the file the samples are read from
  // False while the recording is still being read: the facts are then those NAME.json gives.
  bool ready = true;
  SampleSeries series;
  std::string header;  // the WAV's first data_offset bytes

  // Bytes [first, first + n) of the WAV (within bytes); false with *reason when they cannot be read.
  bool wav_bytes(std::uint64_t first, std::size_t n, char* out, std::string* reason) const;
};

struct CatalogueOptions {
  // The folder for the unnamed files that hold the samples of recordings without NAME.view while
  // they are served; empty: $TMPDIR, else /tmp.
  std::string scratch;
  // Called on the background thread before a recording is read there (tests hold it).
  std::function<void(std::size_t entry)> before_reading;
};

class Catalogue {
 public:
  // Reads OUTDIR/index.csv. Throws std::runtime_error with the reason when it cannot.
  explicit Catalogue(const std::string& outdir, CatalogueOptions options = {});
  ~Catalogue();  // stops the background reading and waits for it

  const std::string& outdir() const { return outdir_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // The data of entry n (0 <= n < entries().size()): read once for every request that waits for
  // it; the two entries opened last stay open.
  std::shared_ptr<const Analysis> analysis(std::size_t n);
  // Its recording's facts: at once when they are known, though the samples may still be being
  // read (ready false); otherwise when it has been read.
  std::shared_ptr<const Audio> audio(std::size_t n);
  // Its recording once its samples can be served (or it has failed, or the catalogue stops).
  std::shared_ptr<const Audio> ready_audio(std::size_t n);
  // The answer to /api/entry/n, made by make once for each state of its recording and shared;
  // key names how make draws it (a server's picture settings), a new key a new answer.
  std::shared_ptr<const std::string> answer(
      std::size_t n, const std::string& key, const std::function<std::string(const Analysis&, const Audio&)>& make);

  // How many times an entry's files have been opened and read so far.
  std::size_t openings() const;
  // Ends the background reading: waiting requests get the recording's error.
  void stop();

 private:
  struct Opened;
  std::shared_ptr<Opened> open(std::size_t n);
  std::shared_ptr<Opened> load(std::size_t n);
  void read_in_background(std::size_t n, std::shared_ptr<Opened> o, int channel);

  std::string outdir_;
  CatalogueOptions options_;
  std::vector<Entry> entries_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::shared_ptr<Opened>>> open_;  // the last two, newest first
  std::map<std::size_t, std::shared_future<std::shared_ptr<Opened>>> opening_;
  std::size_t openings_ = 0;
  bool stopping_ = false;
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// A 16-bit mono WAV header of `samples` samples at rate: libsndfile's own, as wav_of writes it.
// Throws std::runtime_error when libsndfile refuses or the samples do not fit a WAV.
std::string wav_header(long rate, std::uint64_t samples);

// The 16-bit mono WAV of samples (full scale -1..1) at rate, through libsndfile, and where its
// sample data begin. Throws std::runtime_error when libsndfile refuses.
std::string wav_of(const std::vector<float>& samples, long rate, std::size_t* data_offset);

// The levels' range, from lowest_level() (at rest) to highest_level() (the top of the scale):
// the numbers the colours stand for. The levels themselves are amview's (amview::PanelLevels),
// as NAME.png's.
int lowest_level();
int highest_level();

}  // namespace speechkit::view
