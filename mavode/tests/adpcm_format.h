// A WAVE ADPCM format record as a file's format chunk holds it: the header fields, then the
// coefficient pairs. Shared by the decoder's tests, the engine's tests and the benchmark.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace mavode_test {

// The seven predictor pairs that ADPCM writers put in every file.
inline const std::vector<std::pair<int, int>> kStandardCoefs = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                                                {240, 0}, {460, -208}, {392, -232}};

inline std::vector<unsigned char> adpcm_format(unsigned channels, unsigned samples_per_block,
                                               const std::vector<std::pair<int, int>>& coefs,
                                               unsigned block_align = 256) {
  std::vector<unsigned char> f(22 + 4 * coefs.size());
  auto p16 = [&](std::size_t at, unsigned v) {
    f[at] = static_cast<unsigned char>(v);
    f[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  p16(0, 2);
  p16(2, channels);
  p16(12, block_align);
  p16(14, 4);
  p16(16, 4 + 4 * static_cast<unsigned>(coefs.size()));
  p16(18, samples_per_block);
  p16(20, static_cast<unsigned>(coefs.size()));
  for (std::size_t i = 0; i < coefs.size(); ++i) {
    p16(22 + 4 * i, static_cast<unsigned>(coefs[i].first) & 0xFFFF);
    p16(24 + 4 * i, static_cast<unsigned>(coefs[i].second) & 0xFFFF);
  }
  return f;
}

}  // namespace mavode_test
