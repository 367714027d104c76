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

// per_call 0: one adpcmDecode4Bit call per block; else that many blocks per call of
// adpcmDecodeBlocks (the engine's way is 16).
void run(const char* name, unsigned channels, unsigned align, unsigned bits, std::size_t per_call) {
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
    if (per_call != 0) {
      for (std::size_t b = 0; b < blocks; b += per_call) {
        const auto len = static_cast<std::uint32_t>(std::min(per_call, blocks - b) * align);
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
  for (std::size_t per_call : {std::size_t{0}, std::size_t{16}}) {
    std::printf(per_call != 0 ? "adpcmDecodeBlocks, 16 blocks per call, side by side\n"
                              : "adpcmDecode4Bit, one call per block\n");
    for (unsigned bits : {8u, 16u}) {
      run("mono, 256-byte blocks", 1, 256, bits, per_call);
      run("mono, 1024-byte blocks", 1, 1024, bits, per_call);
      run("stereo, 512-byte blocks", 2, 512, bits, per_call);
      run("stereo, 2048-byte blocks", 2, 2048, bits, per_call);
    }
  }
  // Runs too short for sixteen lanes: the eight-lane form (SSE2), which processors without
  // AVX2 take for the engine's 16 blocks too.
  std::printf("adpcmDecodeBlocks, 8 mono or 4 stereo blocks per call, the eight-lane form\n");
  run("mono, 256-byte blocks", 1, 256, 8, 8);
  run("mono, 1024-byte blocks", 1, 1024, 8, 8);
  run("stereo, 512-byte blocks", 2, 512, 8, 4);
  run("stereo, 2048-byte blocks", 2, 2048, 8, 4);
  return 0;
}
