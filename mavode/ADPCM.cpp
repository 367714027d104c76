// WAVE ADPCM decoder: each block starts with a header per channel (predictor index, step,
// two samples), then 4-bit codes, high half first, alternating between the channels. Every
// sample is predicted from the two before it and corrected by code x step; the step adapts
// to each code.
#include "mavode/ADPCM.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

// Many whole blocks go side by side in vector registers (ADPCM_lanes.h): eight chains on the
// baseline instruction set (SSE2), sixteen where the processor has AVX2, asked when running.
// Only ADPCM_avx2.cpp is built for AVX2; the build defines MAVODE_ADPCM_AVX2 where it is.
#include "mavode/ADPCM_lanes.h"

namespace mavode {

namespace {

using adpcm::Channel;
using adpcm::gaiP4;

// Offsets in the format record (ADPCMWAVEFORMAT, packed).
constexpr std::uint32_t kChannelsAt = 2;
constexpr std::uint32_t kBlockAlignAt = 12;
constexpr std::uint32_t kSamplesPerBlockAt = 18;
constexpr std::uint32_t kNumCoefAt = 20;
constexpr std::uint32_t kCoefAt = 22;

inline std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::int16_t s16(const unsigned char* p) { return static_cast<std::int16_t>(u16(p)); }

// The low byte of the output record's wBitsPerSample; 8 when there is none.
std::uint8_t output_bits(const win16::PCMWAVEFORMAT* lpwfPCM) {
  if (lpwfPCM == nullptr) return 8;
  std::uint16_t bits;
  std::memcpy(&bits, reinterpret_cast<const unsigned char*>(lpwfPCM) + 14, 2);
  return static_cast<std::uint8_t>(bits);
}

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
  const auto sum =
      static_cast<std::uint32_t>(ch.samp1 * ch.coef1) + static_cast<std::uint32_t>(ch.samp2 * ch.coef2);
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
                            std::uint16_t wSamplesPerBlock, const unsigned char* hpSrc, unsigned char* hpDst,
                            std::uint32_t dwSrcLen, std::uint32_t dwDstLen) {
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

#if defined(__SSE2__)
// The eight-lane form's register: the baseline instruction set (SSE2), one half.
struct V128 {
  using reg = __m128i;
  static constexpr unsigned halves = 1;
  static reg load(const std::int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(unsigned char* p, reg x) { _mm_store_si128(reinterpret_cast<__m128i*>(p), x); }
  template <class F>
  static reg gather(F half) {
    return half(0u);
  }
  template <class F>
  static void scatter(reg x, F half) {
    half(0u, x);
  }
  static reg zero() { return _mm_setzero_si128(); }
  static reg set1_8(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static reg set1_16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static reg set1_32(int v) { return _mm_set1_epi32(v); }
  static reg and_(reg a, reg b) { return _mm_and_si128(a, b); }
  static reg or_(reg a, reg b) { return _mm_or_si128(a, b); }
  static reg xor_(reg a, reg b) { return _mm_xor_si128(a, b); }
  static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
  static reg max16(reg a, reg b) { return _mm_max_epi16(a, b); }
  static reg mullo16(reg a, reg b) { return _mm_mullo_epi16(a, b); }
  static reg mulhi16(reg a, reg b) { return _mm_mulhi_epi16(a, b); }
  static reg madd16(reg a, reg b) { return _mm_madd_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
  static reg packs16(reg a, reg b) { return _mm_packs_epi16(a, b); }
  static reg packs32(reg a, reg b) { return _mm_packs_epi32(a, b); }
  template <int n>
  static reg srli16(reg a) {
    return _mm_srli_epi16(a, n);
  }
  template <int n>
  static reg slli16(reg a) {
    return _mm_slli_epi16(a, n);
  }
  template <int n>
  static reg srai16(reg a) {
    return _mm_srai_epi16(a, n);
  }
  template <int n>
  static reg srai32(reg a) {
    return _mm_srai_epi32(a, n);
  }
  template <int n>
  static reg srli_bytes(reg a) {
    return _mm_srli_si128(a, n);
  }
  static reg unpacklo8(reg a, reg b) { return _mm_unpacklo_epi8(a, b); }
  static reg unpackhi8(reg a, reg b) { return _mm_unpackhi_epi8(a, b); }
  static reg unpacklo16(reg a, reg b) { return _mm_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm_unpackhi_epi16(a, b); }
  static reg unpacklo32(reg a, reg b) { return _mm_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm_unpackhi_epi64(a, b); }
  // The adaptation factor from the code's magnitude, without a table (SSE2 has no byte
  // shuffle): 230 up to 3, then 307, 409, 512, 614, 768.
  static reg gain(reg, reg code) {
    const reg m = _mm_max_epi16(code, _mm_sub_epi16(_mm_setzero_si128(), code));
    reg g = _mm_set1_epi16(230);
    g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(3)), _mm_set1_epi16(307 - 230)));
    g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(4)), _mm_set1_epi16(409 - 307)));
    g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(5)), _mm_set1_epi16(512 - 409)));
    g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(6)), _mm_set1_epi16(614 - 512)));
    g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(7)), _mm_set1_epi16(768 - 614)));
    return g;
  }
};

#if defined(MAVODE_ADPCM_AVX2)
#define MAVODE_ADPCM_SIXTEEN 1
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif
#endif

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
                 std::uint16_t wSamplesPerBlock, std::uint32_t sampleBytes, std::uint32_t dwDstLen,
                 Plain& p) {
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
  std::uint32_t out = 0;
  std::uint32_t at = 0;
  while (at < srcLen) {
#if defined(__SSE2__)
    if constexpr (Eight) {
      // 8 / C plain whole blocks in a row go side by side, twice as many where the
      // processor takes sixteen lanes.
      constexpr unsigned K = adpcm::kHalfLanes / C;
#if defined(MAVODE_ADPCM_SIXTEEN)
      constexpr unsigned kMost = 2 * K;
      const unsigned most = have_avx2() ? kMost : K;
#else
      constexpr unsigned kMost = K;
      const unsigned most = K;
#endif
      Channel ch[kMost][C];
      adpcm::Lane lane[kMost];
      Plain first{};
      unsigned k = 0;
      std::uint32_t lane_out = out;
      std::uint32_t next = at;
      while (k < most && srcLen - next >= blockAlign) {
        Plain p{};
        if (!plain_block<C>(src + next, blockAlign, bPredictors, usable, wSamplesPerBlock, 1, dwDstLen, p))
          break;
        if (k == 0) first = p;
        start_block<C, true>(fmt, src + next, ch[k], dst + lane_out);
        lane[k] = {src + next + 7 * C, dst + lane_out + 2 * C};
        lane_out += p.bytes;
        next += blockAlign;
        ++k;
      }
      if (k >= K) {
        // Every plain block of one shape gives the same frames and bytes.
        unsigned used = K;
#if defined(MAVODE_ADPCM_SIXTEEN)
        if (k == kMost) {
          adpcm::decode_side_by_side_avx2<C>(ch, lane, first.frames);
          used = kMost;
        } else
#endif
        {
          adpcm::side_by_side<V128, C>(ch, lane, first.frames);
        }
        out += used * first.bytes;
        at += used * blockAlign;
        continue;
      }
    }
#endif
    // A block that is not plain, one of the last few, or a piece at the end: alone.
    const std::uint32_t len = std::min(blockAlign, srcLen - at);
    out += decode_blocks<C, Eight>(fmt, bPredictors, usable, wSamplesPerBlock, src + at, dst + out, len,
                                   dwDstLen);
    at += len;
  }
  return out;
}

}  // namespace

std::uint32_t adpcmDecode4Bit(const win16::ADPCMWAVEFORMAT* lpwfADPCM, const unsigned char* hpSrc,
                              const win16::PCMWAVEFORMAT* lpwfPCM, unsigned char* hpDst,
                              std::uint32_t dwSrcLen, std::uint32_t dwFormatBytes, std::uint32_t dwDstLen) {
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
    return eight ? decode_blocks<1, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen,
                                          dwDstLen)
                 : decode_blocks<1, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen,
                                           dwDstLen);
  }
  if (bChannels == 2) {
    return eight ? decode_blocks<2, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen,
                                          dwDstLen)
                 : decode_blocks<2, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, hpDst, dwSrcLen,
                                           dwDstLen);
  }
  return 0;
}

std::uint32_t adpcmDecodeBlocks(const win16::ADPCMWAVEFORMAT* lpwfADPCM, const unsigned char* hpSrc,
                                const win16::PCMWAVEFORMAT* lpwfPCM, unsigned char* hpDst,
                                std::uint32_t dwSrcLen, std::uint32_t dwFormatBytes,
                                std::uint32_t dwDstLenPerBlock) {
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
    return eight ? decode_many<1, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen,
                                        blockAlign, hpDst, room)
                 : decode_many<1, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen,
                                         blockAlign, hpDst, room);
  }
  if (bChannels == 2) {
    return eight ? decode_many<2, true>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen,
                                        blockAlign, hpDst, room)
                 : decode_many<2, false>(fmt, bPredictors, usable, wSamplesPerBlock, hpSrc, dwSrcLen,
                                         blockAlign, hpDst, room);
  }
  return 0;
}

}  // namespace mavode
