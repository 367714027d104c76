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

// One channel's decoder state; 16-bit values held in ints.
struct Channel {
  std::int32_t coef1, coef2, delta, samp1, samp2;
};

// The adaptation factors, widened once, so that the step's product needs no extension.
struct Gains {
  std::int32_t v[16];
  constexpr Gains() : v() {
    for (int i = 0; i < 16; ++i) v[i] = gaiP4[i];
  }
};
constexpr Gains gains;

// A code's 4 bits (the table index) and its value (-8 to 7).
inline unsigned high_bits(unsigned char b) { return b >> 4; }
inline unsigned low_bits(unsigned char b) { return b & 0x0F; }
inline int code_of(unsigned bits) { return static_cast<int>(bits ^ 8) - 8; }

// One sample from a code: the step adapts, the prediction is corrected by code x old step.
inline std::int32_t step(Channel& ch, unsigned bits) {
  const int code = code_of(bits);
  const std::int32_t d = ch.delta;
  std::int32_t next = static_cast<std::int16_t>((gains.v[bits] * d) >> 8);
  if (next < 16) next = 16;
  ch.delta = next;
  // 32-bit arithmetic as stored files were decoded with it: the sum wraps.
  const auto sum = static_cast<std::uint32_t>(ch.samp1 * ch.coef1) + static_cast<std::uint32_t>(ch.samp2 * ch.coef2);
  const std::int32_t lPrediction = static_cast<std::int32_t>(sum) >> 8;
  std::int32_t lSamp = code * d + lPrediction;
  lSamp = lSamp > 32767 ? 32767 : lSamp;
  lSamp = lSamp < -32768 ? -32768 : lSamp;
  ch.samp2 = ch.samp1;
  ch.samp1 = lSamp;
  return lSamp;
}

template <bool Eight>
inline void put(unsigned char* p, std::int32_t s) {
  if constexpr (Eight) {
    p[0] = static_cast<unsigned char>((s >> 8) + 128);
  } else {
    p[0] = static_cast<unsigned char>(s & 0xFF);
    p[1] = static_cast<unsigned char>((s >> 8) & 0xFF);
  }
}

// The block loop for C channels and one output width, so that both are constants in the
// inner loops. Each block's count of frames is settled before its codes are decoded, so the
// inner loops take whole code bytes without checks.
template <unsigned C, bool Eight>
std::uint32_t decode_blocks(const unsigned char* fmt, unsigned bPredictors, unsigned usable,
                            std::uint16_t wSamplesPerBlock, const unsigned char* hpSrc,
                            unsigned char* hpDst, std::uint32_t dwSrcLen, std::uint32_t dwDstLen) {
  constexpr std::uint32_t sampleBytes = Eight ? 1 : 2;
  constexpr std::uint64_t wBlockHeaderBytes = 7u * C;
  constexpr std::size_t S = sampleBytes;
  static_assert(C == 1 || C == 2);

  Channel ch[C];
  std::uint64_t dwTotalPos = 0;  // wide: a header added near 4 GB must not wrap
  std::uint32_t dwDecoded = 0;
  std::uint32_t out = 0;

  while (dwTotalPos < dwSrcLen) {
    const unsigned char* h = hpSrc + dwTotalPos;
    dwTotalPos += wBlockHeaderBytes;
    if (dwTotalPos > dwSrcLen) break;
    for (unsigned c = 0; c < C; ++c) {
      const unsigned bPredictor = h[c];
      if (bPredictor >= bPredictors || bPredictor >= usable) return 0;
      const unsigned char* coef = fmt + kCoefAt + 4 * bPredictor;
      ch[c].coef1 = s16(coef);
      ch[c].coef2 = s16(coef + 2);
    }
    for (unsigned c = 0; c < C; ++c) ch[c].delta = s16(h + C + 2 * c);
    for (unsigned c = 0; c < C; ++c) ch[c].samp1 = s16(h + 3 * C + 2 * c);
    for (unsigned c = 0; c < C; ++c) ch[c].samp2 = s16(h + 5 * C + 2 * c);

    // The two header samples, older first; only whole frames go out.
    if (std::uint64_t{out} + 2ull * C * sampleBytes > dwDstLen) break;
    for (unsigned c = 0; c < C; ++c) put<Eight>(hpDst + out + c * S, ch[c].samp2);
    for (unsigned c = 0; c < C; ++c) put<Eight>(hpDst + out + (C + c) * S, ch[c].samp1);
    out += 2 * C * sampleBytes;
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
    const unsigned char* codes = hpSrc + dwTotalPos;
    unsigned char* dst = hpDst + out;
    if constexpr (C == 1) {
      // Two frames per byte, high half first; an odd count ends on a high half, and the
      // byte is used up.
      Channel m = ch[0];
      const std::size_t pairs = static_cast<std::size_t>(frames / 2);
      for (std::size_t i = 0; i < pairs; ++i) {
        const unsigned char b = codes[i];
        put<Eight>(dst + 2 * i * S, step(m, high_bits(b)));
        put<Eight>(dst + (2 * i + 1) * S, step(m, low_bits(b)));
      }
      if (frames & 1) put<Eight>(dst + 2 * pairs * S, step(m, high_bits(codes[pairs])));
      dwTotalPos += (frames + 1) / 2;
    } else {
      // One frame per byte: the high half for channel 0, the low half for channel 1.
      Channel left = ch[0], right = ch[1];
      const std::size_t count = static_cast<std::size_t>(frames);
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = codes[i];
        put<Eight>(dst + 2 * i * S, step(left, high_bits(b)));
        put<Eight>(dst + (2 * i + 1) * S, step(right, low_bits(b)));
      }
      dwTotalPos += frames;
    }
    out += static_cast<std::uint32_t>(frames) * C * sampleBytes;
    dwDecoded += static_cast<std::uint32_t>(frames);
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
