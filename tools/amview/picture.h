// amview's picture of an earmodel run, drawn from data held in memory: the envelope panel
// above the synchrony panel, time from left to right under each, the channels up the side
// (lowest characteristic frequency at the bottom), the -80..0 level legend and, when given,
// the pitch contour against an F0 axis on the right. amview draws its files through the same
// code, so a picture from memory is byte for byte the one amview writes for the same data.
//
// Library target amview_core. Example, after earmodel::analyse and pitchtrack::track:
//
//   amview::Picture pic;
//   pic.env = frames.env;                           // frames x 40 each, as out_env.am
//   pic.syn = frames.syn;                           //   and out_syn.am
//   pic.clock = {static_cast<int64_t>(samples.size()), 10.0};
//   pic.coefficients = &coefficients;               // their rest (nullptr: the shipped bank's)
//   pic.levels = amview::Levels::Relative;          // or Absolute: the same scale for every file
//   pic.channel_hz = earmodel::channel_frequencies(coefficients);  // or read_channel_cf (files.h)
//   for (const auto& r : records)
//     pic.pitch.push_back({pitchtrack::window_centre_seconds(params, r.number), r.pitch});
//   pic.pitch_f0_max = params.f0_max;
//   pic.title = "speech.wav";
//   std::string err;
//   if (!amview::write_picture(pic, "out/speech.png", &err)) ... err says why
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "tools/amview/levels.h"
#include "tools/amview/raster.h"
#include "tools/amview/view.h"

namespace amview {

// earmodel's frame clock: the samples the run analysed (at 16000 a second; am.par's count)
// and its frame length in ms (am.par's second value). Frames follow earmodel's own rule:
// every 32756-sample input chunk starts a new frame, so they are not all alike.
struct FrameClock {
  int64_t samples = 0;
  double frame_ms = 10.0;
};

// Frames earmodel writes for this clock; 0 when the frame length rounds to no usable
// number of samples (under one, or over 32767).
int64_t frame_count(const FrameClock& clock);

struct Picture {
  // What is drawn, the first of these that is given. Not copied: it must outlive the call.
  //
  // The frames, read as they are drawn (amview::FrameFiles over out_env.am and out_syn.am, or
  // the .npy arrays of speechkit analyse): levels above the model's rest (levels.h).
  FrameSource* frames = nullptr;
  // The frames in memory, frames x 40 values each, channel 0 first, as earmodel::Frames::env
  // and ::syn hold them: the same levels.
  std::span<const double> env, syn;
  // The image rows, frames x 128 values, exactly as earmodel writes them to envsyn.am (and
  // as earmodel::Frames::image holds them): the first four frames held back, the last
  // repeated four times, so max(frames, 4) rows. Drawn with the levels earmodel gave them
  // (0 = the run's maximum, silence not set apart).
  std::span<const int16_t> image;
  FrameClock clock;
  Levels levels = Levels::Relative;  // with frames: 0 = the file's strongest response, or full scale
  // The coefficients the frames were made with, for the model's rest and full scale (levels.h);
  // nullptr: the bank that ships with earmodel.
  const earmodel::Coefficients* coefficients = nullptr;
  // Characteristic frequency in Hz of each of the 40 channels, channel 0 first, as
  // earmodel::channel_frequencies gives them (the frequency each channel was designed to peak
  // at). Empty: the channels are labelled by number.
  std::vector<double> channel_hz;
  // The pitch contour, in time order: time in seconds on the picture's axis (0 = the
  // first sample), F0 in Hz, 0 where the frame has no pitch (the contour breaks there).
  // Empty: no contour and no F0 axis.
  std::vector<PitchPoint> pitch;
  // Or the contour read as it is drawn (a long run's, from the pitch table written beside it),
  // in time order as pitch would hold it: not copied, it must outlive the call. Given, the F0
  // axis is drawn even when it has no point.
  PitchSource* pitch_source = nullptr;
  int pitch_top_hz = 0;    // top of the F0 axis, 1..32767; 0: pitch_axis_top of the points and pitch_f0_max
  int pitch_f0_max = 0;    // the tracker's f0_max: the axis top when no point is voiced
  std::string title;       // over the picture; empty: default_title("", ...)
  Ramp ramp = Ramp::Heat;  // Heat: bright is strong; Grey: dark is strong
  int width = 0;           // pixels of the time axis, 16..20000; 0: at least 1000, whole per frame
  int bin_height = 5;      // pixels per bin, 1..32 (64 bins a panel)
  bool raw_rows = false;   // row r at frame r, without putting the held-back frames back
};

// Draws the picture and writes it as an 8-bit RGB PNG at path. The file is written under a
// new temporary name beside path (created exclusively, never through a link) and renamed
// over path when complete, so a failure leaves whatever was there. path must not be an
// existing folder, device, FIFO or symbolic link. False, with *err saying why, when the
// data does not fit (no rows, rows that are not whole, a row or frame count other than the
// clock's, an unusable frame length, 40 channel frequencies not given, sizes out of range) or
// the file cannot be written. Safe to call from several threads on different paths; a thread
// keeps its picture's memory for the next picture it draws.
bool write_picture(const Picture& picture, const std::string& path, std::string* err);

// Top of the F0 axis: the highest voiced F0 rounded up to 50 Hz, so that every voiced record
// lies on the axis at its own value; f0_max (else 400) when nothing is voiced.
int pitch_axis_top(std::span<const PitchPoint> points, int f0_max);

// Pitch points for records at a fixed step: record k at first_s + k * step_s.
std::vector<PitchPoint> pitch_points(std::span<const int16_t> hz, double first_s, double step_s);

// amview's title: "NAME: 676 frames of 10 ms, 6.76 s" (without "NAME: " when name is empty),
// and from a minute on the span as a clock reads it: "..., 1860.00 s (31:00)".
std::string default_title(const std::string& name, int64_t frames, double frame_ms, double seconds);

}  // namespace amview
