// How fast adpcmDecode4Bit decodes: MB of compressed input per second, for mono and stereo
// blocks of the common sizes, with 8-bit output (as the player asks) and 16-bit output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mavode/ADPCM.h"
#include "mavode/tests/adpcm_format.h"

namespace {

using mavode::adpcmDecode4Bit;
using mavode::adpcmDecodeBlocks;

// side_by_side: the engine's way, 16 blocks per call of adpcmDecodeBlocks.
void run(const char* name, unsigned channels, unsigned align, unsigned bits, bool side_by_side) {
  const unsigned header = 7 * channels;
  const unsigned spb = (align - header) * 2 / channels + 2;
  const std::vector<unsigned char> fmt =
      mavode_test::adpcm_format(channels, spb, mavode_test::kStandardCoefs, align);
  // 8 MB of blocks with valid headers and pseudo-random codes.
  const std::size_t blocks = (8u << 20) / align;
  std::vector<unsigned char> src(blocks * align);
  std::uint32_t x = 1;
  for (auto& b : src) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    unsigned char* h = &src[b * align];
    for (unsigned c = 0; c < channels; ++c) {
      h[c] = static_cast<unsigned char>((b + c) % 7);
      h[channels + 2 * c] = 16;
      h[channels + 2 * c + 1] = 0;
    }
  }
  win16::PCMWAVEFORMAT pcm{};
  pcm.wBitsPerSample = static_cast<std::uint16_t>(bits);
  constexpr std::size_t kGroup = 16;
  std::vector<unsigned char> out(kGroup * 4 * align * (bits == 8 ? 1 : 2));
  const auto room = static_cast<std::uint32_t>(4 * align * (bits == 8 ? 1 : 2));
  const auto* wf = reinterpret_cast<const win16::ADPCMWAVEFORMAT*>(fmt.data());
  std::uint64_t produced = 0;
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    if (side_by_side) {
      for (std::size_t b = 0; b < blocks; b += kGroup) {
        const auto len = static_cast<std::uint32_t>(std::min(kGroup, blocks - b) * align);
        produced += adpcmDecodeBlocks(wf, &src[b * align], &pcm, out.data(), len,
                                      static_cast<std::uint32_t>(fmt.size()), room);
      }
    } else {
      for (std::size_t b = 0; b < blocks; ++b) {
        produced += adpcmDecode4Bit(wf, &src[b * align], &pcm, out.data(), align,
                                    static_cast<std::uint32_t>(fmt.size()), room);
      }
    }
    ++rounds;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 1.0);
  const double mb = double(src.size()) * rounds / 1e6;
  std::printf("%-28s %2u-bit output: %8.1f MB/s of ADPCM input (%6.1f MB/s output)\n", name, bits,
              mb / seconds, double(produced) / 1e6 / seconds);
}

}  // namespace

int main() {
  for (bool side_by_side : {false, true}) {
    std::printf(side_by_side ? "adpcmDecodeBlocks, 16 blocks per call, side by side\n"
                             : "adpcmDecode4Bit, one call per block\n");
    for (unsigned bits : {8u, 16u}) {
      run("mono, 256-byte blocks", 1, 256, bits, side_by_side);
      run("mono, 1024-byte blocks", 1, 1024, bits, side_by_side);
      run("stereo, 512-byte blocks", 2, 512, bits, side_by_side);
      run("stereo, 2048-byte blocks", 2, 2048, bits, side_by_side);
    }
  }
  return 0;
}
