// NAME.view: what the viewer serves an entry from, written by `speechkit analyse` beside the
// arrays, so that opening an entry reads and never decodes, and a view of the whole recording
// costs the same for ten minutes as for ten hours:
//
//   - for each panel, the largest value of each channel over blocks of frames, level by level
//     (blocks of 16 frames, then of 16 such blocks, and so on), and the panel's largest value;
//   - the recording's analysed channel at its own rate, the samples the page draws and hears: as
//     16-bit values when they give back every sample exactly, else as the float32 values;
//   - the lowest and highest sample over blocks of samples (64, then 16 times as many, ...).
//
// A span of frames or samples is then the few blocks that cover it and the frames or samples at
// its two ends. Ties and NaN go as a scan in order takes them, so that a column's value is the
// one a scan of its frames gives, bit for bit.
//
// Layout (little-endian): a header of 128 bytes (magic "\x93SKVIEW\x01", then 15 64-bit
// fields, below), one 32-byte record per panel (its key, the byte size of the NAME.<key>.npy it
// was made from, its largest value), the samples, the sample levels (level 1 first, each block a
// float32 pair), then for each panel its frame levels (level 1 first, each block `channels`
// float64 values). Only whole blocks are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace speechkit::view {

class ReadFile;

constexpr std::size_t kFrameBlock = 16;   // frames in a block of level 1
constexpr std::size_t kSampleBlock = 64;  // samples in a block of level 1
constexpr std::size_t kLevelFactor = 16;  // blocks of one level in a block of the next

// The values in a block of level k (k = 1, 2, ...) for level-1 blocks of `base`: base x 16^(k-1).
std::uint64_t level_block(std::uint64_t base, int level);
// The levels of a series of n values: those with at least one whole block.
int level_count(std::uint64_t n, std::uint64_t base);

enum class SampleType : std::uint64_t { int16 = 1, float32 = 2 };

// A 16-bit sample as the float the page is given: v / 32768.
inline float sample_of(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
// Whether x is a 16-bit sample exactly, bit for bit (-0 is not): then *v is it.
bool exact_in_int16(float x, std::int16_t* v);

// The largest of each channel over blocks of frames, fed a frame at a time: a tie keeps the
// earlier value (so +0 before -0 stays +0) and NaN is passed over, as a scan in frame order does.
class FrameMaxima {
 public:
  explicit FrameMaxima(std::size_t channels);
  // Whole blocks of level 1 handed to spill as they are made, not kept (level(1) is then empty):
  // for a writer that puts them into its file as they come.
  void spill_first_level(std::function<void(const double* block)> spill) { spill_ = std::move(spill); }
  void add(const double* frame);
  void add(const double* frames, std::size_t n);
  std::size_t channels() const { return channels_; }
  std::uint64_t frames() const { return frames_; }
  // The largest value over every frame and channel, from -32767 up as the model's own maxima
  // start, frame after frame and channel 0 first: the top of the panel's level scale.
  double max() const { return max_; }
  int levels() const { return static_cast<int>(levels_.size()); }
  const std::vector<double>& level(int k) const { return levels_.at(static_cast<std::size_t>(k - 1)); }

 private:
  void carry(int k, const double* block);
  std::size_t channels_;
  std::uint64_t frames_ = 0;
  double max_ = -32767.0;
  std::vector<std::vector<double>> levels_;  // whole blocks so far, level 1 first
  std::vector<std::vector<double>> open_;    // the block under way at each level
  std::vector<std::uint64_t> open_count_;
  std::function<void(const double*)> spill_;
};

// The lowest and highest sample over blocks of samples: the lowest is the first of its value and
// the highest the last, as std::minmax_element gives them over samples that are not NaN.
class SampleExtremes {
 public:
  // As FrameMaxima's: the pairs of level 1 handed on, not kept.
  void spill_first_level(std::function<void(float lo, float hi)> spill) { spill_ = std::move(spill); }
  void add(const float* x, std::size_t n);
  std::uint64_t samples() const { return samples_; }
  bool has_nan() const { return has_nan_; }
  int levels() const { return static_cast<int>(levels_.size()); }
  const std::vector<float>& level(int k) const { return levels_.at(static_cast<std::size_t>(k - 1)); }

 private:
  void carry(int k, float lo, float hi);
  std::uint64_t samples_ = 0;
  bool has_nan_ = false;
  std::vector<std::vector<float>> levels_;  // pairs (lowest, highest) of whole blocks
  struct Open {
    float lo, hi;
    std::uint64_t count = 0;
  };
  std::vector<Open> open_;
  std::function<void(float, float)> spill_;
};

// One panel of a view file as written: its maxima made beforehand, or made by feed as the file
// is finished (its first level then going to the file as it is made).
struct ViewPanel {
  std::string key;             // the panel's key: NAME.<key>.npy (at most 16 bytes)
  std::uint64_t npy_bytes = 0;  // the byte size of that file
  const FrameMaxima* maxima = nullptr;
  std::function<bool(FrameMaxima* maxima, std::string* reason)> feed;  // every frame, in order
  std::size_t channels = 0;                                            // with feed
};

// Writes a view file to a descriptor open for writing at its start: the samples first, as they
// come, the levels and the header at the end. Every call returns false, with *reason, once
// writing has failed.
class ViewWriter {
 public:
  // panels: how many panels finish() will be given. channel: the recording's channel the samples
  // are (0-based), -1 for the mean of its channels. narrow (with SampleType::float32): the samples
  // go to the file as float32 as they come and nothing else of them is kept; finish() rewrites
  // them in place as 16-bit values when every one is exactly one, and makes their extremes from
  // the file (fd then open for reading as well), so that a recording of any length is written in
  // the same memory.
  ViewWriter(int fd, std::size_t panels, SampleType type, std::uint64_t rate, int channel, bool narrow = false);
  ~ViewWriter();
  ViewWriter(const ViewWriter&) = delete;
  ViewWriter& operator=(const ViewWriter&) = delete;

  // The samples' rate, when it was not known at the start.
  void set_rate(std::uint64_t rate) { rate_ = rate; }
  // The next samples; with SampleType::int16 each must be exact_in_int16.
  bool add_samples(const float* x, std::size_t n, std::string* reason);
  bool finish(const std::vector<ViewPanel>& panels, std::uint64_t frames, std::string* reason);

 private:
  bool put(const void* p, std::size_t n);
  bool flush();
  void narrow_samples();
  void extremes_from_file();
  template <class T>
  void put_le(const T* v, std::size_t n);
  int fd_;
  std::size_t panels_;
  SampleType type_;
  std::uint64_t rate_;
  int channel_;
  bool narrow_;
  bool all_int16_ = true;  // every sample so far exact_in_int16
  std::uint64_t samples_ = 0;
  SampleExtremes extremes_;
  std::vector<char> buf_;
  std::uint64_t written_ = 0;
  std::string error_;
};

// A view file as read: its fields, checked against each other and its size, and where its parts
// lie.
struct ViewLayout {
  struct Panel {
    std::string key;
    std::uint64_t npy_bytes = 0;
    double max = 0;
    std::vector<std::uint64_t> level_offsets;  // level k at level_offsets[k - 1]
  };
  std::uint64_t frames = 0, channels = 0;
  int frame_levels = 0;
  std::vector<Panel> panels;
  std::uint64_t samples = 0, rate = 0;
  int channel = -1;  // the recording's channel the samples are (0-based), -1 for their mean
  SampleType type = SampleType::int16;
  bool has_nan = false;
  int sample_levels = 0;
  std::uint64_t samples_offset = 0;
  std::vector<std::uint64_t> sample_level_offsets;  // level k at [k - 1]
};

// Reads and checks the header and panel records of an opened view file; false with *reason
// ("not a view file", "cut short: ...") when they do not describe exactly this file.
bool read_view_layout(const ReadFile& file, ViewLayout* out, std::string* reason);

}  // namespace speechkit::view
