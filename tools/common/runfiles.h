// Readers of the analysis programs' run files (parameter files, counters) for amview (time axes)
// and amwatch (frames expected). The rules are the programs' own: the frame clock is earmodel's
// (earmodel/api.h), and pitchtrack's parameter file is read by pitchtrack's reader into its
// record, with the sizes pitchtrack derives from it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pitchtrack/track.h"

namespace amtools {

// am.par: sample count and frame length.
struct EarParams {
  uint32_t ns = 0;
  float fr_size_ms = 0.0f;
  int fr_size_sp = 0;  // frame length in samples, as earmodel rounds it
};

// Reads am.par. Returns nullopt and sets *err when the file cannot be read or
// its frame length rounds to a length earmodel cannot use (0, or over 32767 samples).
std::optional<EarParams> read_am_par(const std::string& path, std::string* err);

// pitchtrack's parameter file as pitchtrack takes it: its values and the sizes in samples.
struct PitchRun {
  pitchtrack::PitchParams params;
  pitchtrack::PitchSizes sizes;
};

// Reads the parameter file with pitchtrack's reader. nullopt and *err ("PATH: " and pitchtrack's
// message) when it cannot be opened or read, or holds values pitchtrack refuses to run with.
std::optional<PitchRun> load_pitch_params(const std::string& path, std::string* err);

// Records pitchtrack writes for an input of the given byte size: one per step,
// rounded up; none for a missing (size < 0) or empty input.
int64_t pitch_record_count(int64_t input_bytes, long step);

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
