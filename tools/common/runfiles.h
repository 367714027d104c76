// Readers of the analysis programs' run files (parameter files, counters) and the
// frame counts those programs produce, computed by the programs' own rules.
// Used by amview (time axes) and amwatch (frames expected); the programs themselves
// are never linked.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace amtools {

constexpr int kEarRate = 16000;       // earmodel's fixed sample rate
constexpr int64_t kEarChunk = 32756;  // earmodel's input chunk, in samples

// am.par: sample count and frame length.
struct EarParams {
  uint32_t ns = 0;
  float fr_size_ms = 0.0f;
  int fr_size_sp = 0;  // frame length in samples, as earmodel rounds it
};

// Reads am.par. Returns nullopt and sets *err when the file cannot be read or
// its frame length rounds to a length earmodel cannot use (0, or over 32767 samples).
std::optional<EarParams> read_am_par(const std::string& path, std::string* err);

// earmodel's frame length in samples for a frame length in ms (0 when unusable).
int ear_frame_samples(float fr_size_ms);

// Frames earmodel writes for ns samples: every chunk of 32756 starts a new frame.
int64_t ear_frame_count(int64_t ns, int fr_size_sp);

// First sample of frame f, by the same chunk rule.
int64_t ear_frame_start(int64_t f, int fr_size_sp);

// amdf.ini: the fields that decide how many records pitchtrack writes and when.
struct PitchParams {
  std::string input_name;
  std::string text_name;
  long sample_rate = 0;
  int order = 0;
  float amdf_span_ms = 0, window_ms = 0, step_ms = 0;
  int f0_min = 0, f0_max = 0, preemph_percent = 0, preemph_on = 0;
  long step = 0;        // frame step in samples
  long window_len = 0;  // analysis window in samples
};

// Reads pitchtrack's parameter file with the program's own formats.
std::optional<PitchParams> read_pitch_params(const std::string& path, std::string* err);

// Records pitchtrack writes for an input of the given byte size: one per step,
// rounded up; none for a missing (size < 0) or empty input.
int64_t pitch_record_count(int64_t input_bytes, long step);

// pitchtrack's binary output name: text_name up to its first ".", then "pit".
std::string pitch_binary_name(const std::string& text_name);

// Progress counter file: one decimal number. nullopt if missing or not a number.
std::optional<long> read_counter(const std::string& path);
// The same for the file's text (its first 63 bytes, as read_counter reads them).
std::optional<long> parse_counter(std::string_view text);

// Size of a file in bytes, -1 when it does not exist.
int64_t file_size(const std::string& path);

// Directory part of a path ("." when none), and joining a name onto a directory.
std::string dir_of(const std::string& path);
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace amtools
