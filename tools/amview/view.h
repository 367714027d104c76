// Lays out and draws the envsyn picture: envelope panel above synchrony panel, time
// left to right, channel 39 (lowest characteristic frequency) at the bottom, the
// -80..0 scale as a ramp with its legend, and optionally the pitch contour.
//
// Each pixel column shows the strongest of the frames it spans (the frames that start in it;
// the one its centre falls in when a frame is wider than a column), so a long run loses no
// frame. The levels come from the frames themselves when there are any (how far each channel
// is driven above the model's rest: levels.h), else from envsyn.am's rows as earmodel scaled
// them (0 = the run's maximum).
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/amview/levels.h"
#include "tools/amview/raster.h"

namespace amview {

constexpr int kRowValues = 128;  // values per envsyn.am row
constexpr int kRowBytes = 2 * kRowValues;
constexpr int kHalf = 64;  // bins per panel: envelope 0..63, synchrony 64..127
constexpr int kChannels = 40;
constexpr int kHeldBack = 4;                      // rows earmodel holds back and repeats at the end
constexpr int kFrameBytes = 8 * kChannels;        // one frame of out_env.am or out_syn.am
static_assert(kChannels == kLevelChannels);

// The envsyn bin on which channel c lands (bin 0 = channel 39).
inline int channel_bin(int c) { return (63 * (39 - c)) / 39; }

enum class Ramp { Grey, Heat };

// Colour of one envsyn value; values outside -80..0 take the nearest end.
Rgb level_colour(int v, Ramp ramp);

// One point of a pitch contour: where it sits on the time axis and its F0; an F0 of 0
// (or anything not above 0) is a record without pitch and breaks the contour.
struct PitchPoint {
  double time_s = 0;
  double f0_hz = 0;
};

// Where a contour too long to hold comes from: its points in time order, read from the first
// as often as the drawing needs (twice), so the picture holds no more of them than a pixel
// column's.
class PitchSource {
 public:
  virtual ~PitchSource() = default;
  // Back to the first point; false when that cannot be done, and error() says why.
  virtual bool rewind() = 0;
  // The next point into *p; false at the end, or when it cannot be had (error() then says why).
  virtual bool next(PitchPoint* p) = 0;
  virtual std::string error() const { return {}; }
};

class MemoryPitch : public PitchSource {
 public:
  explicit MemoryPitch(std::span<const PitchPoint> points) : p_(points) {}
  bool rewind() override {
    k_ = 0;
    return true;
  }
  bool next(PitchPoint* p) override {
    if (k_ >= p_.size()) return false;
    *p = p_[k_++];
    return true;
  }

 private:
  std::span<const PitchPoint> p_;
  size_t k_ = 0;
};

// What one reading of a contour gives: its number of points, the first and last time, and
// the highest voiced F0 (0 when none is voiced). False when the source failed.
struct PitchSummary {
  int64_t n = 0;
  double first_s = 0, last_s = 0;
  double highest_hz = 0;
};
bool summarise_pitch(PitchSource& source, PitchSummary* summary);

struct PitchContour {
  std::vector<PitchPoint> points;  // in time order
  PitchSource* source = nullptr;   // not owned; when given, drawn from it instead of points
  int top_hz = 500;                // top of the frequency axis; 0: pitch_axis_top of the points
  int f0_max = 0;                  // with top_hz 0: the top when no point is voiced
};

// Top of the F0 axis: the highest voiced F0 rounded up to 50 Hz, so that every voiced record
// lies on the axis at its own value; f0_max (else 400) when nothing is voiced.
int pitch_axis_top(const PitchSummary& summary, int f0_max);

// Where the picture's rows come from: memory, or a file read row by row as it draws.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual int64_t rows() const = 0;
  // The 128 values of row r (0 <= r < rows()), valid until the next call; nullptr when the
  // row cannot be had (a file cut short while drawing). error() then says why.
  virtual const int16_t* row(int64_t r) = 0;
  virtual std::string error() const { return {}; }
};

class MemoryRows : public RowSource {
 public:
  explicit MemoryRows(std::span<const int16_t> values) : v_(values) {}
  int64_t rows() const override { return static_cast<int64_t>(v_.size() / kRowValues); }
  const int16_t* row(int64_t r) override { return v_.data() + static_cast<size_t>(r) * kRowValues; }

 private:
  std::span<const int16_t> v_;
};

// Where the frames themselves come from: each frame's 40 envelope and 40 synchrony values,
// channel 0 first, as out_env.am and out_syn.am (and earmodel::Frames) hold them.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual int64_t frames() const = 0;
  // Frame f's values (0 <= f < frames()), valid until the next call; false when they cannot
  // be had (a file cut short while drawing), and error() says why.
  virtual bool frame(int64_t f, const double** env, const double** syn) = 0;
  virtual std::string error() const { return {}; }
};

class MemoryFrames : public FrameSource {
 public:
  // env and syn: frames x 40 values each.
  MemoryFrames(std::span<const double> env, std::span<const double> syn) : env_(env), syn_(syn) {}
  int64_t frames() const override {
    return static_cast<int64_t>(std::min(env_.size(), syn_.size()) / kChannels);
  }
  bool frame(int64_t f, const double** env, const double** syn) override {
    *env = env_.data() + static_cast<size_t>(f) * kChannels;
    *syn = syn_.data() + static_cast<size_t>(f) * kChannels;
    return true;
  }

 private:
  std::span<const double> env_, syn_;
};

struct ViewSetup {
  RowSource* rows = nullptr;              // envsyn.am's rows, not owned; used when frame_data is null
  FrameSource* frame_data = nullptr;      // the frames, not owned: levels above the model's rest
  const ModelScale* scale = nullptr;      // with frame_data: the model's rest and full scale
  Levels levels = Levels::Relative;       // with frame_data: the top of the scale
  int fr_size_sp = 160;                   // earmodel frame length in samples
  int64_t frames = 0;                     // frames the run analysed
  int64_t samples = 0;                    // samples the time axis spans
  bool raw_rows = false;                  // draw row r at frame r instead of the frame it holds
  std::optional<std::vector<double>> cf;  // characteristic frequency per channel
  std::optional<PitchContour> pitch;
  Ramp ramp = Ramp::Grey;
  int plot_width = 0;  // 0: chosen from the frame count
  int bin_height = 5;
  std::string title;
};

// Frame count and time span from the rows (or frames) alone, when no am.par tells them.
void clock_from_rows(ViewSetup* setup);

struct Layout {
  int width = 0, height = 0;
  Rect env, syn;  // the two data panels
  Rect legend;    // the colour bar
};

Layout layout(const ViewSetup& setup);

// Frames first .. last - 1, or rows first .. last - 1.
struct Span {
  int64_t first = 0, last = 0;
  bool empty() const { return last <= first; }
};

// The frames plot column x shows: those that start in its stretch of samples, or, where a
// frame is longer than a column, the one its centre falls in.
Span frames_at_column(const ViewSetup& setup, const Layout& lay, int x);

// The envsyn rows that hold the frames of plot column x: rows first .. last - 1, and the last
// row when the column shows the run's last frame (earmodel repeats it there); empty where no
// row holds them (the frames earmodel holds back).
struct RowSpan {
  Span rows;
  bool last_row = false;
  bool empty() const { return rows.empty() && !last_row; }
};
RowSpan rows_at_column(const ViewSetup& setup, const Layout& lay, int x);

// Pixel row inside a panel (0 = top) for envsyn bin b of that panel (0..63).
inline int panel_y_of_bin(const ViewSetup& setup, int b) { return (63 - b) * setup.bin_height; }

// The labels of the channel axis, 40 of them (channel 0 first), "" where a channel is not
// labelled: every fifth channel and the last, as "6.4k" or "130" from the frequencies, or the
// channel's number without them. The page's axis shows the same labels.
std::vector<std::string> channel_labels(const std::optional<std::vector<double>>& cf);

// A frequency as the labels write it: 950, 1.2k, 12k.
std::string hz_label(double hz);

// The time axis's ticks over a span of seconds drawn px wide, at least min_px apart: in
// seconds ("0.5", "12") up to two minutes, in minutes and seconds ("4:30") up to an hour, and
// in hours, minutes and seconds ("1:05:00") beyond.
struct Tick {
  double t;
  std::string label;
};
std::vector<Tick> time_ticks(double seconds, int px, int min_px);
// The time axis's title for that span: "time (s)", "time (min:s)" or "time (h:min:s)".
std::string time_axis_title(double seconds);

// The pitch contour where several records share a pixel column: per column, the lowest and
// highest voiced value and the middle half of them (the quartiles, values sorted v: v[(n-1)/4]
// and v[ceil(3(n-1)/4)]), so that the contour's course stays readable however many records
// a column holds. columns with no voiced value have n = 0.
struct PitchColumn {
  int n = 0;
  double lo = 0, q1 = 0, q3 = 0, hi = 0;
};
std::vector<PitchColumn> pitch_columns(std::span<const PitchPoint> points, double seconds, int columns);
// Whether points are drawn as columns (two or more records a column) rather than as a line.
bool pitch_as_columns(std::span<const PitchPoint> points, double seconds, int columns);
bool pitch_as_columns(const PitchSummary& summary, double seconds, int columns);

// pitch_columns of points given one at a time, in time order: only the column being filled
// holds its values.
class PitchColumnBuilder {
 public:
  PitchColumnBuilder(double seconds, int columns);
  void add(const PitchPoint& p);
  // The columns, once every point is in.
  std::vector<PitchColumn> finish();

 private:
  void flush();
  double seconds_;
  int columns_;
  std::vector<PitchColumn> out_;
  std::vector<double> v_;
  int col_ = -1;
};

Image render(const ViewSetup& setup, const Layout& lay);

// Lays out, draws and writes the picture as a PNG: the one path from a setup to a file, for
// amview and for callers that hold the data in memory. False, with *err, when a row could
// not be read or the file not written; no file then lies under the path.
bool write_view(const ViewSetup& setup, const std::string& path, std::string* err, int* width = nullptr,
                int* height = nullptr);

}  // namespace amview
