// Lays out and draws the envsyn picture: envelope panel above synchrony panel, time
// left to right, channel 39 (lowest characteristic frequency) at the bottom, the
// -80..0 scale as a ramp with its legend, and optionally the pitch contour.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/amview/files.h"
#include "tools/amview/raster.h"

namespace amview {

enum class Ramp { Grey, Heat };

// Colour of one envsyn value; values outside -80..0 take the nearest end.
Rgb level_colour(int v, Ramp ramp);

struct PitchContour {
  std::vector<int16_t> hz;  // one value per record, 0 = no pitch
  double first_s = 0;       // time of record 0
  double step_s = 0.01;     // time between records
  int top_hz = 500;         // top of the frequency axis
};

struct ViewSetup {
  EnvSyn data;
  int fr_size_sp = 160;  // earmodel frame length in samples
  int64_t frames = 0;    // frames the run analysed
  int64_t samples = 0;   // samples the time axis spans
  bool raw_rows = false; // draw row r at frame r instead of the frame it holds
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

}  // namespace amview
