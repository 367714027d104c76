// WAVE ADPCM decoder: each block starts with a header per channel (predictor index, step,
// two samples), then 4-bit codes, high half first, alternating between the channels. Every
// sample is predicted from the two before it and corrected by code x step; the step adapts
// to each code.
#include "mavode/ADPCM.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Sixteen chains in 256-bit registers where the processor has AVX2, chosen when running;
// the build itself stays on the baseline instruction set.
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MAVODE_ADPCM_AVX2 1
#include <immintrin.h>
#endif

namespace mavode {

namespace {

constexpr std::int16_t gaiP4[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                    768, 614, 512, 409, 307, 230, 230, 230};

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

// Blocks decoded side by side. Within a block every sample waits on the one before it
// (multiply, shift, add, clamp), but the blocks of a buffer are independent: eight chains
// (eight mono blocks, or four stereo blocks of two channels) run in the eight 16-bit lanes
// of a vector register, with 8-bit output; sixteen in a 256-bit register where there is
// one. Every block here is whole and its codes fill it exactly, so each lane takes the same
// count of code bytes.
struct Lane {
  const unsigned char* codes;  // the block's first code byte
  unsigned char* dst;          // where its first sample after the header samples goes
};

#if defined(__SSE2__)
constexpr unsigned kLanes = 8;

struct Chains {
  __m128i s1, s2, d;   // aiSamp1, aiSamp2, aiDelta per lane
  __m128i c_lo, c_hi;  // (iCoef1, iCoef2) pairs of lanes 0-3 and 4-7
};

// One step of every chain from its 4-bit code (bits, 0 to 15 per lane); the new samples.
inline __m128i step8(Chains& v, __m128i bits) {
  const __m128i eight = _mm_set1_epi16(8);
  const __m128i code = _mm_sub_epi16(_mm_xor_si128(bits, eight), eight);
  // The adaptation factor from the code's magnitude: 230 up to 3, then 307, 409, 512, 614, 768.
  const __m128i m = _mm_max_epi16(code, _mm_sub_epi16(_mm_setzero_si128(), code));
  __m128i g = _mm_set1_epi16(230);
  g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(3)), _mm_set1_epi16(307 - 230)));
  g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(4)), _mm_set1_epi16(409 - 307)));
  g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(5)), _mm_set1_epi16(512 - 409)));
  g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(6)), _mm_set1_epi16(614 - 512)));
  g = _mm_add_epi16(g, _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(7)), _mm_set1_epi16(768 - 614)));
  // New step: the low 16 bits of (g x d) >> 8, at least 16.
  const __m128i gd_lo = _mm_mullo_epi16(g, v.d);
  const __m128i gd_hi = _mm_mulhi_epi16(g, v.d);
  __m128i next = _mm_or_si128(_mm_srli_epi16(gd_lo, 8), _mm_slli_epi16(gd_hi, 8));
  next = _mm_max_epi16(next, _mm_set1_epi16(16));
  // code x old step, in 32 bits.
  const __m128i cd_lo = _mm_mullo_epi16(code, v.d);
  const __m128i cd_hi = _mm_mulhi_epi16(code, v.d);
  const __m128i cd0 = _mm_unpacklo_epi16(cd_lo, cd_hi);
  const __m128i cd1 = _mm_unpackhi_epi16(cd_lo, cd_hi);
  // Prediction: (samp1 x coef1 + samp2 x coef2) >> 8, the sum wrapping in 32 bits.
  const __m128i p0 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(v.s1, v.s2), v.c_lo), 8);
  const __m128i p1 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(v.s1, v.s2), v.c_hi), 8);
  // The sum, clamped to 16 bits by the saturating pack.
  const __m128i samp = _mm_packs_epi32(_mm_add_epi32(cd0, p0), _mm_add_epi32(cd1, p1));
  v.s2 = v.s1;
  v.s1 = samp;
  v.d = next;
  return samp;
}

// The 8-bit unsigned output of two steps: 16 bytes, lanes of the first step, then the second.
inline __m128i out8(__m128i a, __m128i b) {
  return _mm_xor_si128(_mm_packs_epi16(_mm_srai_epi16(a, 8), _mm_srai_epi16(b, 8)),
                       _mm_set1_epi8(static_cast<char>(0x80)));
}

// Eight steps of output (four registers of two steps each) to the lanes' outputs. Mono:
// lane l's eight bytes to lane l; stereo: the byte pairs of lanes 2k and 2k+1 to block k.
template <unsigned C>
inline void store8(const __m128i (&r)[4], unsigned char* const (&dst)[kLanes / C], std::size_t at) {
  __m128i a[4];
  for (int q = 0; q < 4; ++q) {
    a[q] = C == 1 ? _mm_unpacklo_epi8(r[q], _mm_srli_si128(r[q], 8))
                  : _mm_unpacklo_epi16(r[q], _mm_srli_si128(r[q], 8));
  }
  if constexpr (C == 1) {
    // a[q]: per lane the two bytes of steps 2q, 2q+1.
    const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpackhi_epi16(a[0], a[1]);
    const __m128i b2 = _mm_unpacklo_epi16(a[2], a[3]), b3 = _mm_unpackhi_epi16(a[2], a[3]);
    const __m128i l01 = _mm_unpacklo_epi32(b0, b2), l23 = _mm_unpackhi_epi32(b0, b2);
    const __m128i l45 = _mm_unpacklo_epi32(b1, b3), l67 = _mm_unpackhi_epi32(b1, b3);
    const __m128i lanes[4] = {l01, l23, l45, l67};
    for (int q = 0; q < 4; ++q) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst[2 * q] + at), lanes[q]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst[2 * q + 1] + at), _mm_srli_si128(lanes[q], 8));
    }
  } else {
    // a[q]: per block the four bytes (two frames) of steps 2q, 2q+1.
    const __m128i b0 = _mm_unpacklo_epi32(a[0], a[1]), b1 = _mm_unpackhi_epi32(a[0], a[1]);
    const __m128i b2 = _mm_unpacklo_epi32(a[2], a[3]), b3 = _mm_unpackhi_epi32(a[2], a[3]);
    const __m128i blocks[4] = {_mm_unpacklo_epi64(b0, b2), _mm_unpackhi_epi64(b0, b2),
                               _mm_unpacklo_epi64(b1, b3), _mm_unpackhi_epi64(b1, b3)};
    for (int q = 0; q < 4; ++q) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[q] + 2 * at), blocks[q]);
  }
}

// The lanes' code bits for step pair i (mono: byte i of each block, high half then low half)
// or step i (stereo: byte i of each block, high half for channel 0, low half for channel 1).
template <unsigned C>
inline __m128i code_bytes(const unsigned char* const (&codes)[kLanes / C], std::size_t i) {
  if constexpr (C == 1) {
    return _mm_setr_epi16(codes[0][i], codes[1][i], codes[2][i], codes[3][i], codes[4][i], codes[5][i],
                          codes[6][i], codes[7][i]);
  } else {
    return _mm_setr_epi16(codes[0][i], codes[0][i], codes[1][i], codes[1][i], codes[2][i], codes[2][i],
                          codes[3][i], codes[3][i]);
  }
}

template <unsigned C>
void decode_side_by_side(const Channel (*ch)[C], const Lane* lane, std::size_t frames) {
  constexpr unsigned K = kLanes / C;
  alignas(16) std::int16_t s1[kLanes], s2[kLanes], d[kLanes], c[2 * kLanes];
  for (unsigned l = 0; l < kLanes; ++l) {
    const Channel& x = ch[l / C][l % C];
    s1[l] = static_cast<std::int16_t>(x.samp1);
    s2[l] = static_cast<std::int16_t>(x.samp2);
    d[l] = static_cast<std::int16_t>(x.delta);
    c[2 * l] = static_cast<std::int16_t>(x.coef1);
    c[2 * l + 1] = static_cast<std::int16_t>(x.coef2);
  }
  Chains v;
  v.s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(s1));
  v.s2 = _mm_load_si128(reinterpret_cast<const __m128i*>(s2));
  v.d = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
  v.c_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(c));
  v.c_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(c + kLanes));
  const unsigned char* codes[K];
  unsigned char* dst[K];
  for (unsigned k = 0; k < K; ++k) {
    codes[k] = lane[k].codes;
    dst[k] = lane[k].dst;
  }
  const __m128i nibble = _mm_set1_epi16(0x0F);
  // Stereo: channel 0 (even lanes) takes the high half, channel 1 (odd lanes) the low half.
  const __m128i even = _mm_setr_epi16(0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0);
  const __m128i odd = _mm_setr_epi16(0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F);
  auto stereo_bits = [&](std::size_t i) {
    const __m128i b = code_bytes<C>(codes, i);
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(b, 4), even), _mm_and_si128(b, odd));
  };

  // Steps in groups of eight, then the rest lane by lane. A group's code bytes are
  // gathered by transposing: the eight steps of all lanes from one load per block.
  const std::size_t groups = frames / 8;
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t gi = 0; gi < groups; ++gi) {
    __m128i rows[kLanes];  // the code bytes of each step (mono: each step pair), one per lane
    if constexpr (C == 1) {
      __m128i x[K];
      for (unsigned k = 0; k < K; ++k) {
        std::int32_t four;
        std::memcpy(&four, codes[k] + 4 * gi, 4);
        x[k] = _mm_cvtsi32_si128(four);
      }
      const __m128i v0 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(x[0], x[1]), _mm_unpacklo_epi8(x[2], x[3]));
      const __m128i v1 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(x[4], x[5]), _mm_unpacklo_epi8(x[6], x[7]));
      const __m128i w0 = _mm_unpacklo_epi32(v0, v1), w1 = _mm_unpackhi_epi32(v0, v1);
      rows[0] = _mm_unpacklo_epi8(w0, zero);
      rows[1] = _mm_unpackhi_epi8(w0, zero);
      rows[2] = _mm_unpacklo_epi8(w1, zero);
      rows[3] = _mm_unpackhi_epi8(w1, zero);
    } else {
      __m128i x[K];
      for (unsigned k = 0; k < K; ++k)
        x[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes[k] + 8 * gi));
      const __m128i u01 = _mm_unpacklo_epi8(x[0], x[1]), u23 = _mm_unpacklo_epi8(x[2], x[3]);
      const __m128i lo = _mm_unpacklo_epi16(u01, u23), hi = _mm_unpackhi_epi16(u01, u23);
      const __m128i four[kLanes] = {lo, _mm_srli_si128(lo, 4), _mm_srli_si128(lo, 8), _mm_srli_si128(lo, 12),
                                    hi, _mm_srli_si128(hi, 4), _mm_srli_si128(hi, 8), _mm_srli_si128(hi, 12)};
      for (unsigned j = 0; j < kLanes; ++j) {
        const __m128i words = _mm_unpacklo_epi8(four[j], zero);
        const __m128i b = _mm_unpacklo_epi16(words, words);
        rows[j] = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(b, 4), even), _mm_and_si128(b, odd));
      }
    }
    __m128i r[4];
    for (int q = 0; q < 4; ++q) {
      __m128i a, b;
      if constexpr (C == 1) {
        a = step8(v, _mm_srli_epi16(rows[q], 4));
        b = step8(v, _mm_and_si128(rows[q], nibble));
      } else {
        a = step8(v, rows[2 * q]);
        b = step8(v, rows[2 * q + 1]);
      }
      r[q] = out8(a, b);
    }
    store8<C>(r, dst, gi * 8);
  }
  alignas(16) unsigned char last[16];
  for (std::size_t f = groups * 8; f < frames; ++f) {
    __m128i bits;
    if constexpr (C == 1) {
      const __m128i bytes = code_bytes<C>(codes, f / 2);
      bits = f % 2 == 0 ? _mm_srli_epi16(bytes, 4) : _mm_and_si128(bytes, nibble);
    } else {
      bits = stereo_bits(f);
    }
    const __m128i samp = step8(v, bits);
    _mm_store_si128(reinterpret_cast<__m128i*>(last), out8(samp, samp));
    for (unsigned l = 0; l < kLanes; ++l) dst[l / C][f * C + l % C] = last[l];
  }
}

#if defined(MAVODE_ADPCM_AVX2)
// The same chains sixteen at a time: lanes 0-7 in the low half of each register, 8-15 in the
// high half, so that every in-half operation (unpacking, packing, madd) does for each half
// what the eight-lane form does. The adaptation factor is a table lookup per lane.
constexpr unsigned kWideLanes = 16;

// The adaptation factors' bytes, once for each half of a register.
struct GainBytes {
  alignas(32) unsigned char lo[32];
  alignas(32) unsigned char hi[32];
  constexpr GainBytes() : lo(), hi() {
    for (int i = 0; i < 32; ++i) {
      lo[i] = static_cast<unsigned char>(gaiP4[i % 16] & 0xFF);
      hi[i] = static_cast<unsigned char>(gaiP4[i % 16] >> 8);
    }
  }
};
constexpr GainBytes gain_bytes;

struct WideChains {
  __m256i s1, s2, d;
  __m256i c_lo, c_hi;  // per half: the (iCoef1, iCoef2) pairs of its lanes 0-3, then 4-7
};

__attribute__((target("avx2"))) inline __m256i step16(WideChains& v, __m256i bits) {
  const __m256i eight = _mm256_set1_epi16(8);
  const __m256i code = _mm256_sub_epi16(_mm256_xor_si256(bits, eight), eight);
  // The factor's low and high bytes, looked up by the 4 bits (the high byte of each 16-bit
  // index is 0, whose entry the mask and the shift drop).
  const __m256i lo_bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(gain_bytes.lo));
  const __m256i hi_bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(gain_bytes.hi));
  const __m256i g =
      _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(lo_bytes, bits), _mm256_set1_epi16(0xFF)),
                      _mm256_slli_epi16(_mm256_shuffle_epi8(hi_bytes, bits), 8));
  const __m256i gd_lo = _mm256_mullo_epi16(g, v.d);
  const __m256i gd_hi = _mm256_mulhi_epi16(g, v.d);
  __m256i next = _mm256_or_si256(_mm256_srli_epi16(gd_lo, 8), _mm256_slli_epi16(gd_hi, 8));
  next = _mm256_max_epi16(next, _mm256_set1_epi16(16));
  const __m256i cd_lo = _mm256_mullo_epi16(code, v.d);
  const __m256i cd_hi = _mm256_mulhi_epi16(code, v.d);
  const __m256i cd0 = _mm256_unpacklo_epi16(cd_lo, cd_hi);
  const __m256i cd1 = _mm256_unpackhi_epi16(cd_lo, cd_hi);
  const __m256i p0 = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(v.s1, v.s2), v.c_lo), 8);
  const __m256i p1 = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(v.s1, v.s2), v.c_hi), 8);
  const __m256i samp = _mm256_packs_epi32(_mm256_add_epi32(cd0, p0), _mm256_add_epi32(cd1, p1));
  v.s2 = v.s1;
  v.s1 = samp;
  v.d = next;
  return samp;
}

__attribute__((target("avx2"))) inline __m256i out16(__m256i a, __m256i b) {
  return _mm256_xor_si256(_mm256_packs_epi16(_mm256_srai_epi16(a, 8), _mm256_srai_epi16(b, 8)),
                          _mm256_set1_epi8(static_cast<char>(0x80)));
}

__attribute__((target("avx2"))) inline __m256i join(__m128i low, __m128i high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Mono, one group of eight steps of all sixteen blocks, gathered, decoded and scattered in
// whole registers (each half as the eight-lane form does it), so that nothing passes
// through memory on the way: the four code bytes of each block, transposed into one row
// per byte; the output of each step pair, transposed back into eight bytes per block.
__attribute__((target("avx2"))) inline __m256i four_codes(const unsigned char* lo, const unsigned char* hi,
                                                          std::size_t gi) {
  std::int32_t a, b;
  std::memcpy(&a, lo + 4 * gi, 4);
  std::memcpy(&b, hi + 4 * gi, 4);
  return join(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
}

__attribute__((target("avx2"))) inline void wide_mono_group(WideChains& v, const unsigned char* const* lo,
                                                            const unsigned char* const* hi, std::size_t gi,
                                                            __m256i (&r)[4]) {
  const __m256i x0 = four_codes(lo[0], hi[0], gi), x1 = four_codes(lo[1], hi[1], gi);
  const __m256i x2 = four_codes(lo[2], hi[2], gi), x3 = four_codes(lo[3], hi[3], gi);
  const __m256i x4 = four_codes(lo[4], hi[4], gi), x5 = four_codes(lo[5], hi[5], gi);
  const __m256i x6 = four_codes(lo[6], hi[6], gi), x7 = four_codes(lo[7], hi[7], gi);
  const __m256i v0 = _mm256_unpacklo_epi16(_mm256_unpacklo_epi8(x0, x1), _mm256_unpacklo_epi8(x2, x3));
  const __m256i v1 = _mm256_unpacklo_epi16(_mm256_unpacklo_epi8(x4, x5), _mm256_unpacklo_epi8(x6, x7));
  const __m256i w0 = _mm256_unpacklo_epi32(v0, v1), w1 = _mm256_unpackhi_epi32(v0, v1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i nibble = _mm256_set1_epi16(0x0F);
  const __m256i rows[4] = {_mm256_unpacklo_epi8(w0, zero), _mm256_unpackhi_epi8(w0, zero),
                           _mm256_unpacklo_epi8(w1, zero), _mm256_unpackhi_epi8(w1, zero)};
  for (int q = 0; q < 4; ++q) {
    const __m256i a = step16(v, _mm256_srli_epi16(rows[q], 4));
    const __m256i b = step16(v, _mm256_and_si256(rows[q], nibble));
    r[q] = out16(a, b);
  }
}

__attribute__((target("avx2"))) inline void put_two(__m128i lanes, unsigned char* first,
                                                    unsigned char* second) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(first), lanes);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(second), _mm_unpackhi_epi64(lanes, lanes));
}

__attribute__((target("avx2"))) inline void wide_mono_store(const __m256i (&r)[4], unsigned char* const* lo,
                                                            unsigned char* const* hi, std::size_t at) {
  __m256i a[4];
  for (int q = 0; q < 4; ++q) a[q] = _mm256_unpacklo_epi8(r[q], _mm256_srli_si256(r[q], 8));
  const __m256i b0 = _mm256_unpacklo_epi16(a[0], a[1]), b1 = _mm256_unpackhi_epi16(a[0], a[1]);
  const __m256i b2 = _mm256_unpacklo_epi16(a[2], a[3]), b3 = _mm256_unpackhi_epi16(a[2], a[3]);
  const __m256i lanes[4] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2),
                            _mm256_unpacklo_epi32(b1, b3), _mm256_unpackhi_epi32(b1, b3)};
  for (int q = 0; q < 4; ++q) {
    put_two(_mm256_castsi256_si128(lanes[q]), lo[2 * q] + at, lo[2 * q + 1] + at);
    put_two(_mm256_extracti128_si256(lanes[q], 1), hi[2 * q] + at, hi[2 * q + 1] + at);
  }
}

__attribute__((target("avx2"))) inline __m256i eight_codes(const unsigned char* lo, const unsigned char* hi,
                                                           std::size_t gi) {
  return join(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo + 8 * gi)),
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi + 8 * gi)));
}

// Stereo, the same for eight blocks of two channels: eight code bytes of each block, one
// row per byte (channel 0 from the high half, channel 1 from the low half), and the output
// transposed back into sixteen bytes (eight frames) per block.
__attribute__((target("avx2"))) inline void wide_stereo_group(WideChains& v, const unsigned char* const* lo,
                                                              const unsigned char* const* hi, std::size_t gi,
                                                              __m256i (&r)[4]) {
  const __m256i x0 = eight_codes(lo[0], hi[0], gi), x1 = eight_codes(lo[1], hi[1], gi);
  const __m256i x2 = eight_codes(lo[2], hi[2], gi), x3 = eight_codes(lo[3], hi[3], gi);
  const __m256i u01 = _mm256_unpacklo_epi8(x0, x1), u23 = _mm256_unpacklo_epi8(x2, x3);
  const __m256i l = _mm256_unpacklo_epi16(u01, u23), h = _mm256_unpackhi_epi16(u01, u23);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i even = _mm256_set1_epi32(0x0F);
  const __m256i odd = _mm256_set1_epi32(0x0F << 16);
  const __m256i four[8] = {l, _mm256_srli_si256(l, 4), _mm256_srli_si256(l, 8), _mm256_srli_si256(l, 12),
                           h, _mm256_srli_si256(h, 4), _mm256_srli_si256(h, 8), _mm256_srli_si256(h, 12)};
  __m256i rows[8];
  for (int j = 0; j < 8; ++j) {
    const __m256i words = _mm256_unpacklo_epi8(four[j], zero);
    const __m256i b = _mm256_unpacklo_epi16(words, words);
    rows[j] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(b, 4), even), _mm256_and_si256(b, odd));
  }
  for (int q = 0; q < 4; ++q) {
    const __m256i a = step16(v, rows[2 * q]);
    const __m256i b = step16(v, rows[2 * q + 1]);
    r[q] = out16(a, b);
  }
}

__attribute__((target("avx2"))) inline void wide_stereo_store(const __m256i (&r)[4], unsigned char* const* lo,
                                                              unsigned char* const* hi, std::size_t at) {
  __m256i a[4];
  for (int q = 0; q < 4; ++q) a[q] = _mm256_unpacklo_epi16(r[q], _mm256_srli_si256(r[q], 8));
  const __m256i b0 = _mm256_unpacklo_epi32(a[0], a[1]), b1 = _mm256_unpackhi_epi32(a[0], a[1]);
  const __m256i b2 = _mm256_unpacklo_epi32(a[2], a[3]), b3 = _mm256_unpackhi_epi32(a[2], a[3]);
  const __m256i blocks[4] = {_mm256_unpacklo_epi64(b0, b2), _mm256_unpackhi_epi64(b0, b2),
                             _mm256_unpacklo_epi64(b1, b3), _mm256_unpackhi_epi64(b1, b3)};
  for (int q = 0; q < 4; ++q) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo[q] + 2 * at), _mm256_castsi256_si128(blocks[q]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi[q] + 2 * at), _mm256_extracti128_si256(blocks[q], 1));
  }
}

template <unsigned C>
__attribute__((target("avx2"))) void decode_side_by_side_wide(const Channel (*ch)[C], const Lane* lane,
                                                              std::size_t frames) {
  constexpr unsigned K = kLanes / C;  // the blocks of one half
  alignas(32) std::int16_t s1[kWideLanes], s2[kWideLanes], d[kWideLanes], c[2 * kWideLanes];
  for (unsigned l = 0; l < kWideLanes; ++l) {
    const Channel& x = ch[l / C][l % C];
    s1[l] = static_cast<std::int16_t>(x.samp1);
    s2[l] = static_cast<std::int16_t>(x.samp2);
    d[l] = static_cast<std::int16_t>(x.delta);
    // Coefficient pairs in the order the halves' unpacking takes them: lanes 0-3 and 8-11
    // (c_lo), then 4-7 and 12-15 (c_hi).
    const unsigned half = l / kLanes, within = l % kLanes;
    const unsigned at = (within < 4 ? 0 : kWideLanes) + half * kLanes + 2 * (within % 4);
    c[at] = static_cast<std::int16_t>(x.coef1);
    c[at + 1] = static_cast<std::int16_t>(x.coef2);
  }
  WideChains v;
  v.s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s1));
  v.s2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s2));
  v.d = _mm256_load_si256(reinterpret_cast<const __m256i*>(d));
  v.c_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
  v.c_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(c + kWideLanes));
  const unsigned char* codes_lo[K];
  const unsigned char* codes_hi[K];
  unsigned char* dst_lo[K];
  unsigned char* dst_hi[K];
  for (unsigned k = 0; k < K; ++k) {
    codes_lo[k] = lane[k].codes;
    codes_hi[k] = lane[K + k].codes;
    dst_lo[k] = lane[k].dst;
    dst_hi[k] = lane[K + k].dst;
  }
  const __m256i nibble = _mm256_set1_epi16(0x0F);
  const __m128i even = _mm_setr_epi16(0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0);
  const __m128i odd = _mm_setr_epi16(0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F);

  const std::size_t groups = frames / 8;
  for (std::size_t gi = 0; gi < groups; ++gi) {
    __m256i r[4];
    if constexpr (C == 1) {
      wide_mono_group(v, codes_lo, codes_hi, gi, r);
      wide_mono_store(r, dst_lo, dst_hi, gi * 8);
    } else {
      wide_stereo_group(v, codes_lo, codes_hi, gi, r);
      wide_stereo_store(r, dst_lo, dst_hi, gi * 8);
    }
  }
  alignas(32) unsigned char last[32];
  for (std::size_t f = groups * 8; f < frames; ++f) {
    __m256i bits;
    if constexpr (C == 1) {
      const __m256i bytes = join(code_bytes<C>(codes_lo, f / 2), code_bytes<C>(codes_hi, f / 2));
      bits = f % 2 == 0 ? _mm256_srli_epi16(bytes, 4) : _mm256_and_si256(bytes, nibble);
    } else {
      const __m128i b_lo = code_bytes<C>(codes_lo, f), b_hi = code_bytes<C>(codes_hi, f);
      const __m128i lo = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(b_lo, 4), even), _mm_and_si128(b_lo, odd));
      const __m128i hi = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(b_hi, 4), even), _mm_and_si128(b_hi, odd));
      bits = join(lo, hi);
    }
    const __m256i samp = step16(v, bits);
    _mm256_store_si256(reinterpret_cast<__m256i*>(last), out16(samp, samp));
    // Per half the first eight bytes are this step's lanes.
    for (unsigned l = 0; l < kWideLanes; ++l) {
      const unsigned half = l / kLanes, within = l % kLanes;
      const unsigned char b = last[16 * half + within];
      (half == 0 ? dst_lo : dst_hi)[within / C][f * C + within % C] = b;
    }
  }
}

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
      // kLanes / C plain whole blocks in a row go side by side, twice as many where the
      // processor takes sixteen lanes.
      constexpr unsigned K = kLanes / C;
#if defined(MAVODE_ADPCM_AVX2)
      constexpr unsigned kMost = kWideLanes / C;
      const unsigned most = have_avx2() ? kMost : K;
#else
      constexpr unsigned kMost = K;
      const unsigned most = K;
#endif
      Channel ch[kMost][C];
      Lane lane[kMost];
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
#if defined(MAVODE_ADPCM_AVX2)
        if (k == kMost) {
          decode_side_by_side_wide<C>(ch, lane, first.frames);
          used = kMost;
        } else
#endif
        {
          decode_side_by_side<C>(ch, lane, first.frames);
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
