/*
 * Turns data held in memory into the setup that write_view draws from. The data is wrapped in row,
 * frame and pitch adapters, checked against the frame clock, and only then handed on, so unfitting
 * data is refused before any drawing starts. The frame count comes from earmodel's own functions,
 * so it must agree with what a run produced. The axis, point and title helpers below work without
 * a Picture.
 */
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
bool setup_of(const Picture& pic, MemoryRows* rows, MemoryFrames* memory, MemoryPitch* pitch,
              ViewSetup* setup, std::string* err) {
  FrameSource* frames = pic.frames;
  // An explicit frame source wins, then env and syn, then the image rows; the later ones are not
  // even checked when an earlier one is given.
  if (!frames && (!pic.env.empty() || !pic.syn.empty())) {
    if (pic.env.size() != pic.syn.size() || pic.env.size() % kChannels != 0) {
      *err = std::to_string(pic.env.size()) + " envelope and " + std::to_string(pic.syn.size()) +
             " synchrony values are not the same whole number of frames of 40";
      return false;
    }
    frames = memory;
  }
  if (!frames && (pic.image.empty() || pic.image.size() % kRowValues != 0)) {
    *err = std::to_string(pic.image.size()) + " image values are not a whole number of rows of 128";
    return false;
  }
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(pic.clock.frame_ms > 0 && pic.clock.frame_ms < 1e6)) {
    *err = "frame length of " + fmt("%g", pic.clock.frame_ms) + " ms is not usable";
    return false;
  }
  const int sp = earmodel::frame_samples(pic.clock.frame_ms);
  const int64_t count = frame_count(pic.clock);
  if (sp == 0) {
    *err = "frame length of " + fmt("%g", pic.clock.frame_ms) + " ms is not usable";
    return false;
  }
  if (count <= 0) {
    *err = "the clock gives no frames (" + std::to_string(pic.clock.samples) + " samples)";
    return false;
  }
  if (frames) {
    if (frames->frames() != count) {
      *err = std::to_string(frames->frames()) + " frames for a clock of " + std::to_string(count) + " frames";
      return false;
    }
  } else {
    // Held-back rows make short runs longer than their frame count: 2 frames need 4 rows, or 2
    // with raw_rows, while 10 frames need 10 either way.
    const int64_t due = pic.raw_rows ? count : std::max<int64_t>(count, kHeldBack);
    if (rows->rows() != due) {
      *err = std::to_string(rows->rows()) + " image rows for " + std::to_string(count) + " frames (" +
             std::to_string(due) + " rows expected)";
      return false;
    }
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
  setup->frame_data = frames;
  if (frames) {
    // Only frames need the model's rest; image rows already carry their levels. An exception other
    // than earmodel::Error passes on to the caller.
    try {
      setup->scale = &model_scale(pic.coefficients ? *pic.coefficients : earmodel::shipped_coefficients());
    } catch (const earmodel::Error& e) {
      *err = std::string("the model's rest cannot be worked out: ") + e.what();
      return false;
    }
  }
  setup->levels = pic.levels;
  setup->fr_size_sp = sp;
  setup->frames = count;
  setup->samples = pic.clock.samples;
  setup->raw_rows = pic.raw_rows;
  if (!pic.channel_hz.empty()) setup->cf = pic.channel_hz;
  if (pic.pitch_source || !pic.pitch.empty()) {
    // Read where they are, never copied: the top of the axis comes with the drawing's first
    // reading of them.
    PitchContour pc;
    // A source takes precedence over points held in pic.pitch.
    pc.source = pic.pitch_source ? pic.pitch_source : pitch;
    pc.top_hz = pic.pitch_top_hz;
    pc.f0_max = pic.pitch_f0_max;
    setup->pitch = std::move(pc);
  }
  setup->ramp = pic.ramp;
  setup->plot_width = pic.width;
  setup->bin_height = pic.bin_height;
  setup->title = !pic.title.empty()
                     ? pic.title
                     : default_title("", count, pic.clock.frame_ms,
                                     static_cast<double>(pic.clock.samples) / earmodel::input_rate);
  return true;
}

}  // namespace

int64_t frame_count(const FrameClock& clock) {
  // Samples must be positive before the cast below, since a negative count would become a huge
  // unsigned one.
  if (!(clock.frame_ms > 0 && clock.frame_ms < 1e6) || clock.samples <= 0) return 0;
  return static_cast<int64_t>(earmodel::frame_count(static_cast<std::size_t>(clock.samples),
                                                    earmodel::frame_samples(clock.frame_ms)));
}

bool write_picture(const Picture& pic, const std::string& path, std::string* err) {
  // The setup keeps pointers to these three adapters, so they must live until write_view returns.
  MemoryRows rows(pic.image);
  MemoryFrames memory(pic.env, pic.syn);
  MemoryPitch pitch(pic.pitch);
  ViewSetup setup;
  if (!setup_of(pic, &rows, &memory, &pitch, &setup, err)) return false;
  return write_view(setup, path, err);
}

int pitch_axis_top(const PitchSummary& summary, int f0_max) {
  // The whole of what was measured: a second speaker an octave up, or a tracker's octave
  // jump, is drawn at its value, never cut off at the top.
  const double highest = summary.highest_hz;
  // Nothing voiced: the fallback is clamped before rounding up in whole numbers, so 350 stays 350,
  // 0 gives 400 and 32767 gives 32800.
  if (highest <= 0) return (std::clamp(f0_max > 0 ? f0_max : 400, 1, 32767) + 49) / 50 * 50;
  // 331.5 Hz is 6.63 steps of 50, rounded up to 7, so the top is 350.
  return static_cast<int>(std::ceil(highest / 50)) * 50;
}

int pitch_axis_top(std::span<const PitchPoint> points, int f0_max) {
  MemoryPitch held(points);
  PitchSummary summary;
  summarise_pitch(held, &summary);
  return pitch_axis_top(summary, f0_max);
}

std::vector<PitchPoint> pitch_points(std::span<const int16_t> hz, double first_s, double step_s) {
  std::vector<PitchPoint> v(hz.size());
  // Each time is worked out from k, not by adding steps, so rounding errors do not pile up over a
  // long run.
  for (size_t k = 0; k < hz.size(); ++k) v[k] = {first_s + k * step_s, static_cast<double>(hz[k])};
  return v;
}

std::string default_title(const std::string& name, int64_t frames, double frame_ms, double seconds) {
  std::string span = fmt("%.2f", seconds) + " s";
  if (seconds >= 60) {
    // Rounded to whole seconds before the hour test and the split: 3599.6 becomes 3600 and reads
    // 1:00:00, and 7205.4 reads 2:00:05.
    const long s = std::lround(seconds);
    char clock[48];
    if (s >= 3600)
      std::snprintf(clock, sizeof clock, " (%ld:%02ld:%02ld)", s / 3600, s / 60 % 60, s % 60);
    else
      std::snprintf(clock, sizeof clock, " (%ld:%02ld)", s / 60, s % 60);
    span += clock;
  }
  return (name.empty() ? "" : name + ": ") + std::to_string(frames) + " frames of " + fmt("%g", frame_ms) +
         " ms, " + span;
}

}  // namespace amview
