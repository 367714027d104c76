// Readers for what amview draws: earmodel's envsyn.am, pitchtrack's binary pitch
// file and the channel table of coeff.dat. Each reads exactly the bytes the file
// holds and rejects a file whose size does not fit its layout.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amview {

constexpr int kRowValues = 128;          // values per envsyn.am row
constexpr int kRowBytes = 2 * kRowValues;
constexpr int kHalf = 64;                // bins per panel: envelope 0..63, synchrony 64..127
constexpr int kChannels = 40;
constexpr int kHeldBack = 4;             // rows earmodel holds back and repeats at the end

struct EnvSyn {
  int64_t rows = 0;
  std::vector<int16_t> values;  // rows * 128, row after row
  int16_t at(int64_t row, int bin) const { return values[static_cast<size_t>(row * kRowValues + bin)]; }
};

std::optional<EnvSyn> read_envsyn(const std::string& path, std::string* err);

// Pitch values in Hz, one per record; 0 = no pitch.
std::optional<std::vector<int16_t>> read_pitch(const std::string& path, std::string* err);

// Characteristic frequency of each channel in Hz (channel 0 first), from the pole
// angle of each channel line and the sampling frequency of coeff.dat.
std::optional<std::vector<double>> read_channel_cf(const std::string& path, std::string* err);

// The envsyn bin on which channel c lands (bin 0 = channel 39).
inline int channel_bin(int c) { return (63 * (39 - c)) / 39; }

}  // namespace amview
