// Lays out and draws the envsyn picture: envelope panel above synchrony panel, time
// left to right, channel 39 (lowest characteristic frequency) at the bottom, the
// -80..0 scale as a ramp with its legend, and optionally the pitch contour.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/amview/raster.h"

namespace amview {

constexpr int kRowValues = 128;  // values per envsyn.am row
constexpr int kRowBytes = 2 * kRowValues;
constexpr int kHalf = 64;  // bins per panel: envelope 0..63, synchrony 64..127
constexpr int kChannels = 40;
constexpr int kHeldBack = 4;  // rows earmodel holds back and repeats at the end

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

struct PitchContour {
  std::vector<PitchPoint> points;  // in time order
  int top_hz = 500;                // top of the frequency axis
};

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

struct ViewSetup {
  RowSource* rows = nullptr;              // not owned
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

// Frame count and time span from the rows alone, when no am.par tells them.
void clock_from_rows(ViewSetup* setup);

struct Layout {
  int width = 0, height = 0;
  Rect env, syn;  // the two data panels
  Rect legend;    // the colour bar
};

Layout layout(const ViewSetup& setup);

// The envsyn row shown in plot column x, -1 where no row holds that frame.
int64_t row_at_column(const ViewSetup& setup, const Layout& lay, int x);

// Pixel row inside a panel (0 = top) for envsyn bin b of that panel (0..63).
inline int panel_y_of_bin(const ViewSetup& setup, int b) { return (63 - b) * setup.bin_height; }

Image render(const ViewSetup& setup, const Layout& lay);

// Lays out, draws and writes the picture as a PNG: the one path from a setup to a file, for
// amview and for callers that hold the data in memory. False, with *err, when a row could
// not be read or the file not written; no file then lies under the path.
bool write_view(const ViewSetup& setup, const std::string& path, std::string* err, int* width = nullptr,
                int* height = nullptr);

}  // namespace amview
