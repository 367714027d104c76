// WAVE ADPCM decoder: each block starts with a header per channel (predictor index, step,
// two samples), then 4-bit codes, high half first, alternating between the channels. Every
// sample is predicted from the two before it and corrected by code x step; the step adapts
// to each code.
#include "mavode/ADPCM.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr std::int16_t gaiP4[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                    768, 614, 512, 409, 307, 230, 230, 230};

// Offsets in the format record (ADPCMWAVEFORMAT, packed).
constexpr std::uint32_t kChannelsAt = 2;
constexpr std::uint32_t kSamplesPerBlockAt = 18;
constexpr std::uint32_t kNumCoefAt = 20;
constexpr std::uint32_t kCoefAt = 22;

inline std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::int16_t s16(const unsigned char* p) { return static_cast<std::int16_t>(u16(p)); }

// The block loop for C channels and one output width, so that both are constants in the
// inner loop.
template <unsigned C, bool Eight>
std::uint32_t decode_blocks(const unsigned char* fmt, unsigned bPredictors, unsigned usable,
                            std::uint16_t wSamplesPerBlock, const unsigned char* hpSrc,
                            unsigned char* hpDst, std::uint32_t dwSrcLen, std::uint32_t dwDstLen) {
  constexpr std::uint32_t sampleBytes = Eight ? 1 : 2;
  constexpr std::uint64_t wBlockHeaderBytes = 7u * C;

  std::int16_t aiCoef1[C], aiCoef2[C], aiDelta[C], aiSamp1[C], aiSamp2[C];
  std::uint64_t dwTotalPos = 0;  // wide: a header added near 4 GB must not wrap
  std::uint32_t dwDecoded = 0;
  std::uint32_t out = 0;

  auto put = [&](std::int32_t s) {
    if constexpr (Eight) {
      hpDst[out++] = static_cast<unsigned char>((s >> 8) + 128);
    } else {
      hpDst[out++] = static_cast<unsigned char>(s & 0xFF);
      hpDst[out++] = static_cast<unsigned char>((s >> 8) & 0xFF);
    }
  };

  while (dwTotalPos < dwSrcLen) {
    const unsigned char* h = hpSrc + dwTotalPos;
    dwTotalPos += wBlockHeaderBytes;
    if (dwTotalPos > dwSrcLen) break;
    for (unsigned c = 0; c < C; ++c) {
      const unsigned bPredictor = h[c];
      if (bPredictor >= bPredictors || bPredictor >= usable) return 0;
      const unsigned char* coef = fmt + kCoefAt + 4 * bPredictor;
      aiCoef1[c] = s16(coef);
      aiCoef2[c] = s16(coef + 2);
    }
    for (unsigned c = 0; c < C; ++c) aiDelta[c] = s16(h + C + 2 * c);
    for (unsigned c = 0; c < C; ++c) aiSamp1[c] = s16(h + 3 * C + 2 * c);
    for (unsigned c = 0; c < C; ++c) aiSamp2[c] = s16(h + 5 * C + 2 * c);

    // The two header samples, older first; only whole frames go out.
    if (std::uint64_t{out} + 2ull * C * sampleBytes > dwDstLen) break;
    for (unsigned c = 0; c < C; ++c) put(aiSamp2[c]);
    for (unsigned c = 0; c < C; ++c) put(aiSamp1[c]);
    dwDecoded += 2;

    // The frames this block can give: as many as it names, as far as the input and the
    // room go (one code byte holds 2 / C frames).
    const std::uint64_t codeBytes = dwSrcLen - dwTotalPos;
    std::uint64_t frames = wSamplesPerBlock > 2 ? wSamplesPerBlock - 2u : 0u;
    frames = std::min<std::uint64_t>(frames, codeBytes * 2 / C);
    const std::uint64_t roomFrames = (dwDstLen - out) / (C * sampleBytes);
    bool cut = false;  // the room ends inside the block
    if (frames > roomFrames) {
      frames = roomFrames;
      cut = true;
    }
    bool high = true;
    int saved = 0;
    for (std::uint64_t n = 0; n < frames; ++n) {
      for (unsigned c = 0; c < C; ++c) {
        int code;
        if (high) {
          const auto b = static_cast<std::int8_t>(hpSrc[dwTotalPos++]);
          code = b >> 4;
          saved = ((b & 0x0F) ^ 0x08) - 0x08;
        } else {
          code = saved;
        }
        high = !high;

        const std::int16_t d = aiDelta[c];
        std::int16_t next = static_cast<std::int16_t>((gaiP4[code & 15] * std::int32_t{d}) >> 8);
        if (next < 16) next = 16;
        aiDelta[c] = next;

        // 32-bit arithmetic as stored files were decoded with it: the sum wraps.
        const auto sum = static_cast<std::uint32_t>(std::int32_t{aiSamp1[c]} * aiCoef1[c]) +
                         static_cast<std::uint32_t>(std::int32_t{aiSamp2[c]} * aiCoef2[c]);
        const std::int32_t lPrediction = static_cast<std::int32_t>(sum) >> 8;
        std::int32_t lSamp = code * std::int32_t{d} + lPrediction;
        if (lSamp > 32767) lSamp = 32767;
        if (lSamp < -32768) lSamp = -32768;

        put(lSamp);
        aiSamp2[c] = aiSamp1[c];
        aiSamp1[c] = static_cast<std::int16_t>(lSamp);
      }
      dwDecoded += 1;
    }
    // The block's codes ran out at the end of the input, or the room did: done.
    if (cut || frames + 2 < wSamplesPerBlock) break;
  }
  return dwDecoded * sampleBytes * C;
}

}  // namespace

std::uint32_t adpcmDecode4Bit(const win16::ADPCMWAVEFORMAT* lpwfADPCM,
                              const unsigned char* hpSrc, const win16::PCMWAVEFORMAT* lpwfPCM,
                              unsigned char* hpDst, std::uint32_t dwSrcLen,
                              std::uint32_t dwFormatBytes, std::uint32_t dwDstLen) {
  if (lpwfADPCM == nullptr || hpSrc == nullptr || hpDst == nullptr) return 0;
  if (dwFormatBytes < kCoefAt) return 0;
  const auto* fmt = reinterpret_cast<const unsigned char*>(lpwfADPCM);
  const unsigned bChannels = fmt[kChannelsAt];
  const unsigned bPredictors = fmt[kNumCoefAt];
  const std::uint16_t wSamplesPerBlock = u16(fmt + kSamplesPerBlockAt);
  // The predictors a block may name: those listed, as far as the copied record holds them.
  const unsigned usable = std::min<std::uint32_t>(bPredictors, (dwFormatBytes - kCoefAt) / 4);
  std::uint8_t bBitsPerSample = 8;
  if (lpwfPCM != nullptr) {
    std::uint16_t bits;
    std::memcpy(&bits, reinterpret_cast<const unsigned char*>(lpwfPCM) + 14, 2);
    bBitsPerSample = static_cast<std::uint8_t>(bits);
  }
  const bool eight = bBitsPerSample == 8;
  // The decoder keeps state for at most two channels; with none it would never advance.
  if (bChannels == 1) {
    return eight ? decode_blocks<1, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen, dwDstLen)
                 : decode_blocks<1, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen, dwDstLen);
  }
  if (bChannels == 2) {
    return eight ? decode_blocks<2, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen, dwDstLen)
                 : decode_blocks<2, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen, dwDstLen);
  }
  return 0;
}
