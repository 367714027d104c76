#include "tools/amview/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "earmodel/api.h"

namespace amview {
namespace {

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The setup that draws pic, or *err saying why the data does not fit.
bool setup_of(const Picture& pic, RowSource* rows, ViewSetup* setup, std::string* err) {
  if (!(pic.clock.frame_ms > 0 && pic.clock.frame_ms < 1e6)) {
    *err = "frame length of " + fmt("%g", pic.clock.frame_ms) + " ms is not usable";
    return false;
  }
  const int sp = earmodel::frame_samples(pic.clock.frame_ms);
  const int64_t frames = frame_count(pic.clock);
  if (sp == 0) {
    *err = "frame length of " + fmt("%g", pic.clock.frame_ms) + " ms is not usable";
    return false;
  }
  if (frames <= 0) {
    *err = "the clock gives no frames (" + std::to_string(pic.clock.samples) + " samples)";
    return false;
  }
  const int64_t due = pic.raw_rows ? frames : std::max<int64_t>(frames, kHeldBack);
  if (rows->rows() != due) {
    *err = std::to_string(rows->rows()) + " image rows for " + std::to_string(frames) + " frames (" +
           std::to_string(due) + " rows expected)";
    return false;
  }
  if (!pic.channel_hz.empty() && pic.channel_hz.size() != kChannels) {
    *err = std::to_string(pic.channel_hz.size()) + " channel frequencies, not 40";
    return false;
  }
  if ((pic.width != 0 && (pic.width < 16 || pic.width > 20000)) || pic.bin_height < 1 ||
      pic.bin_height > 32 || pic.pitch_top_hz < 0 || pic.pitch_top_hz > 32767) {
    *err = "picture size or F0 axis out of range";
    return false;
  }
  setup->rows = rows;
  setup->fr_size_sp = sp;
  setup->frames = frames;
  setup->samples = pic.clock.samples;
  setup->raw_rows = pic.raw_rows;
  if (!pic.channel_hz.empty()) setup->cf = pic.channel_hz;
  if (!pic.pitch.empty()) {
    PitchContour pc;
    pc.points = pic.pitch;
    pc.top_hz = pic.pitch_top_hz > 0 ? pic.pitch_top_hz : pitch_axis_top(pic.pitch, pic.pitch_f0_max);
    setup->pitch = std::move(pc);
  }
  setup->ramp = pic.ramp;
  setup->plot_width = pic.width;
  setup->bin_height = pic.bin_height;
  setup->title = !pic.title.empty()
                     ? pic.title
                     : default_title("", frames, pic.clock.frame_ms,
                                     static_cast<double>(pic.clock.samples) / earmodel::input_rate);
  return true;
}

}  // namespace

int64_t frame_count(const FrameClock& clock) {
  if (!(clock.frame_ms > 0 && clock.frame_ms < 1e6) || clock.samples <= 0) return 0;
  return static_cast<int64_t>(earmodel::frame_count(static_cast<std::size_t>(clock.samples),
                                                    earmodel::frame_samples(clock.frame_ms)));
}

bool write_picture(const Picture& pic, const std::string& path, std::string* err) {
  if (pic.image.empty() || pic.image.size() % kRowValues != 0) {
    *err = std::to_string(pic.image.size()) + " image values are not a whole number of rows of 128";
    return false;
  }
  MemoryRows rows(pic.image);
  return write_picture(pic, rows, path, err);
}

bool write_picture(const Picture& pic, RowSource& rows, const std::string& path, std::string* err) {
  ViewSetup setup;
  if (!setup_of(pic, &rows, &setup, err)) return false;
  return write_view(setup, path, err);
}

int pitch_axis_top(std::span<const PitchPoint> points, int f0_max) {
  // Up to two and a half times the median pitch (a speaker's F0 rarely leaves half to twice
  // the median), never above the highest value; octave jumps beyond run off the top.
  std::vector<double> voiced;
  for (const PitchPoint& p : points)
    if (p.f0_hz > 0 && std::isfinite(p.f0_hz)) voiced.push_back(std::min(p.f0_hz, 32767.0));
  int top = f0_max > 0 ? std::min(f0_max, 32767) : 400;
  if (!voiced.empty()) {
    std::sort(voiced.begin(), voiced.end());
    const double median = voiced[voiced.size() / 2];
    top = static_cast<int>(std::min(std::max(100.0, std::floor(median * 2.5)), voiced.back()));
    top = std::max(top, 1);
  }
  return (top + 49) / 50 * 50;
}

std::vector<PitchPoint> pitch_points(std::span<const int16_t> hz, double first_s, double step_s) {
  std::vector<PitchPoint> v(hz.size());
  for (size_t k = 0; k < hz.size(); ++k) v[k] = {first_s + k * step_s, static_cast<double>(hz[k])};
  return v;
}

std::string default_title(const std::string& name, int64_t frames, double frame_ms, double seconds) {
  return (name.empty() ? "" : name + ": ") + std::to_string(frames) + " frames of " + fmt("%g", frame_ms) +
         " ms, " + fmt("%.2f", seconds) + " s";
}

}  // namespace amview
