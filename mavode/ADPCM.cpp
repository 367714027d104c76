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
constexpr std::uint32_t kBlockAlignAt = 12;
constexpr std::uint32_t kSamplesPerBlockAt = 18;
constexpr std::uint32_t kNumCoefAt = 20;
constexpr std::uint32_t kCoefAt = 22;

inline std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::int16_t s16(const unsigned char* p) { return static_cast<std::int16_t>(u16(p)); }

// The low byte of the output record's wBitsPerSample; 8 when there is none.
std::uint8_t output_bits(const win16::PCMWAVEFORMAT* lpwfPCM) {
  if (lpwfPCM == nullptr) return 8;
  std::uint16_t bits;
  std::memcpy(&bits, reinterpret_cast<const unsigned char*>(lpwfPCM) + 14, 2);
  return static_cast<std::uint8_t>(bits);
}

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

// Blocks decoded side by side. Within a block every sample waits on the one before it
// (multiply, shift, add, clamp), but the blocks of a buffer are independent: K blocks of C
// channels give K * C chains whose steps the processor overlaps. Every block here is whole
// and its codes fill it exactly, so each lane takes the same count of code bytes.
struct Lane {
  const unsigned char* codes;
  unsigned char* dst;
};

template <unsigned C, unsigned K, bool Eight>
void decode_side_by_side(Channel (&ch)[K][C], const Lane (&lane)[K], std::size_t frames) {
  constexpr std::size_t S = Eight ? 1 : 2;
  if constexpr (C == 1) {
    const std::size_t pairs = frames / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
      for (unsigned k = 0; k < K; ++k) {
        const unsigned char b = lane[k].codes[i];
        put<Eight>(lane[k].dst + 2 * i * S, step(ch[k][0], high_bits(b)));
        put<Eight>(lane[k].dst + (2 * i + 1) * S, step(ch[k][0], low_bits(b)));
      }
    }
    if (frames & 1) {
      for (unsigned k = 0; k < K; ++k) put<Eight>(lane[k].dst + 2 * pairs * S, step(ch[k][0], high_bits(lane[k].codes[pairs])));
    }
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      for (unsigned k = 0; k < K; ++k) {
        const unsigned char b = lane[k].codes[i];
        put<Eight>(lane[k].dst + 2 * i * S, step(ch[k][0], high_bits(b)));
        put<Eight>(lane[k].dst + (2 * i + 1) * S, step(ch[k][1], low_bits(b)));
      }
    }
  }
}

// What one call of the decoder makes of a whole block whose codes it uses up in one pass:
// the frames after the header samples and the output bytes; false when the block needs the
// block-by-block decoder (codes left over for a second header, room cut short, a predictor
// outside the table).
struct Plain {
  std::size_t frames;
  std::uint32_t bytes;
};

template <unsigned C>
bool plain_block(const unsigned char* h, std::uint32_t len, unsigned bPredictors, unsigned usable,
                 std::uint16_t wSamplesPerBlock, std::uint32_t sampleBytes, std::uint32_t dwDstLen, Plain& p) {
  if (len < 7u * C) return false;
  const std::uint64_t codeBytes = len - 7u * C;
  const std::uint64_t named = wSamplesPerBlock > 2 ? wSamplesPerBlock - 2u : 0u;
  const std::uint64_t fit = codeBytes * 2 / C;  // frames the codes hold
  const std::uint64_t frames = std::min(named, fit);
  const std::uint64_t used = C == 1 ? (frames + 1) / 2 : frames;
  if (used != codeBytes) return false;
  const std::uint64_t bytes = (2 + frames) * C * sampleBytes;
  if (bytes > dwDstLen) return false;
  for (unsigned c = 0; c < C; ++c) {
    if (h[c] >= bPredictors || h[c] >= usable) return false;
  }
  p.frames = static_cast<std::size_t>(frames);
  p.bytes = static_cast<std::uint32_t>(bytes);
  return true;
}

// The header of a plain block: the channels' state and the two samples, older first.
template <unsigned C, bool Eight>
void start_block(const unsigned char* fmt, const unsigned char* h, Channel (&ch)[C], unsigned char* dst) {
  constexpr std::size_t S = Eight ? 1 : 2;
  for (unsigned c = 0; c < C; ++c) {
    const unsigned char* coef = fmt + kCoefAt + 4 * h[c];
    ch[c].coef1 = s16(coef);
    ch[c].coef2 = s16(coef + 2);
    ch[c].delta = s16(h + C + 2 * c);
    ch[c].samp1 = s16(h + 3 * C + 2 * c);
    ch[c].samp2 = s16(h + 5 * C + 2 * c);
  }
  for (unsigned c = 0; c < C; ++c) put<Eight>(dst + c * S, ch[c].samp2);
  for (unsigned c = 0; c < C; ++c) put<Eight>(dst + (C + c) * S, ch[c].samp1);
}

template <unsigned C, bool Eight>
std::uint32_t decode_many(const unsigned char* fmt, unsigned bPredictors, unsigned usable,
                          std::uint16_t wSamplesPerBlock, const unsigned char* src, std::uint32_t srcLen,
                          std::uint32_t blockAlign, unsigned char* dst, std::uint32_t dwDstLen) {
  constexpr unsigned K = C == 1 ? 4 : 2;  // four chains either way
  constexpr std::uint32_t sampleBytes = Eight ? 1 : 2;
  std::uint32_t out = 0;
  std::uint32_t at = 0;
  // The one-block decoder for a block that is not plain, or a piece at the end.
  auto single = [&](std::uint32_t len) {
    out += decode_blocks<C, Eight>(fmt, bPredictors, usable, wSamplesPerBlock, src + at, dst + out, len, dwDstLen);
    at += len;
  };
  while (at < srcLen) {
    // Up to K plain whole blocks of the same shape go side by side.
    Channel ch[K][C];
    Lane lane[K];
    Plain first{};
    unsigned k = 0;
    std::uint32_t lane_out = out;
    std::uint32_t next = at;
    while (k < K && srcLen - next >= blockAlign) {
      Plain p{};
      if (!plain_block<C>(src + next, blockAlign, bPredictors, usable, wSamplesPerBlock, sampleBytes, dwDstLen, p)) break;
      if (k == 0) first = p;
      start_block<C, Eight>(fmt, src + next, ch[k], dst + lane_out);
      lane[k] = {src + next + 7 * C, dst + lane_out + 2 * C * sampleBytes};
      lane_out += p.bytes;
      next += blockAlign;
      ++k;
    }
    if (k == K) {
      decode_side_by_side<C, K, Eight>(ch, lane, first.frames);
      out = lane_out;
      at = next;
      continue;
    }
    // Fewer than K in a row: the first of them (or the block that is not plain) alone.
    single(std::min(blockAlign, srcLen - at));
  }
  return out;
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
  const bool eight = output_bits(lpwfPCM) == 8;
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

std::uint32_t adpcmDecodeBlocks(const win16::ADPCMWAVEFORMAT* lpwfADPCM, const unsigned char* hpSrc,
                                const win16::PCMWAVEFORMAT* lpwfPCM, unsigned char* hpDst, std::uint32_t dwSrcLen,
                                std::uint32_t dwFormatBytes, std::uint32_t dwDstLenPerBlock) {
  if (lpwfADPCM == nullptr || hpSrc == nullptr || hpDst == nullptr) return 0;
  if (dwFormatBytes < kCoefAt) return 0;
  const auto* fmt = reinterpret_cast<const unsigned char*>(lpwfADPCM);
  const std::uint32_t blockAlign = u16(fmt + kBlockAlignAt);
  if (blockAlign == 0) return 0;  // nothing a block could be read into
  const unsigned bChannels = fmt[kChannelsAt];
  const unsigned bPredictors = fmt[kNumCoefAt];
  const std::uint16_t wSamplesPerBlock = u16(fmt + kSamplesPerBlockAt);
  const unsigned usable = std::min<std::uint32_t>(bPredictors, (dwFormatBytes - kCoefAt) / 4);
  const bool eight = output_bits(lpwfPCM) == 8;
  const std::uint32_t room = dwDstLenPerBlock;
  if (bChannels == 1) {
    return eight ? decode_many<1, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen, blockAlign, hpDst, room)
                 : decode_many<1, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen, blockAlign, hpDst, room);
  }
  if (bChannels == 2) {
    return eight ? decode_many<2, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen, blockAlign, hpDst, room)
                 : decode_many<2, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen, blockAlign, hpDst, room);
  }
  return 0;
}
