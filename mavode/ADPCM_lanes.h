// The WAVE ADPCM decoder's blocks side by side, written once for both register widths. Within
// a block every sample waits on the one before it (multiply, shift, add, clamp), but the
// blocks of a buffer are independent: eight chains (eight mono blocks, or four stereo blocks
// of two channels) run in the eight 16-bit lanes of a 128-bit register, and sixteen in the two
// halves of a 256-bit one, each half doing what the 128-bit form does. Every operation here
// works within a half (unpacking, packing, madd, byte shifts), so one body serves both; the
// register type V says how wide it is and brings what only it can do (the adaptation factor:
// a compare chain on SSE2, a byte shuffle on AVX2).
//
// Included by ADPCM.cpp (V128, the baseline instruction set) and ADPCM_avx2.cpp (V256,
// compiled for AVX2 and called only where the processor has it). Everything defined here is
// private to the file that includes it, and nothing here calls an inline function of the
// standard library: a copy compiled for AVX2 must never be the one the linker keeps for the
// baseline file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mavode::adpcm {

namespace {

constexpr std::int16_t gaiP4[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                    768, 614, 512, 409, 307, 230, 230, 230};

}  // namespace

// One channel's decoder state; 16-bit values held in ints.
struct Channel {
  std::int32_t coef1, coef2, delta, samp1, samp2;
};

// A block decoded side by side: every block here is whole and its codes fill it exactly, so
// each lane takes the same count of code bytes.
struct Lane {
  const unsigned char* codes;  // the block's first code byte
  unsigned char* dst;          // where its first sample after the header samples goes
};

// Chains per 128-bit half.
inline constexpr unsigned kHalfLanes = 8;

// The sixteen-lane form (ADPCM_avx2.cpp): 16 / C blocks of C channels, 8-bit output.
template <unsigned C>
void decode_side_by_side_avx2(const Channel (*ch)[C], const Lane* lane, std::size_t frames);

#if defined(__SSE2__)
namespace {

// The lanes' code bytes (one half, as 16-bit values) for step pair i (mono: byte i of each of
// the eight blocks, high half then low half) or step i (stereo: byte i of each of the four
// blocks, twice: the high half for channel 0, the low half for channel 1).
template <unsigned C>
inline __m128i code_bytes(const unsigned char* const* codes, std::size_t i) {
  if constexpr (C == 1) {
    return _mm_setr_epi16(codes[0][i], codes[1][i], codes[2][i], codes[3][i], codes[4][i], codes[5][i],
                          codes[6][i], codes[7][i]);
  } else {
    return _mm_setr_epi16(codes[0][i], codes[0][i], codes[1][i], codes[1][i], codes[2][i], codes[2][i],
                          codes[3][i], codes[3][i]);
  }
}

template <class V>
struct Chains {
  typename V::reg s1, s2, d;   // aiSamp1, aiSamp2, aiDelta per lane
  typename V::reg c_lo, c_hi;  // per half: the (iCoef1, iCoef2) pairs of its lanes 0-3, then 4-7
};

// One step of every chain from its 4-bit code (bits, 0 to 15 per lane); the new samples.
template <class V>
inline typename V::reg step_lanes(Chains<V>& v, typename V::reg bits) {
  const auto eight = V::set1_16(8);
  const auto code = V::sub16(V::xor_(bits, eight), eight);
  const auto g = V::gain(bits, code);
  // New step: the low 16 bits of (g x d) >> 8, at least 16.
  const auto gd_lo = V::mullo16(g, v.d);
  const auto gd_hi = V::mulhi16(g, v.d);
  auto next = V::or_(V::template srli16<8>(gd_lo), V::template slli16<8>(gd_hi));
  next = V::max16(next, V::set1_16(16));
  // code x old step, in 32 bits.
  const auto cd_lo = V::mullo16(code, v.d);
  const auto cd_hi = V::mulhi16(code, v.d);
  const auto cd0 = V::unpacklo16(cd_lo, cd_hi);
  const auto cd1 = V::unpackhi16(cd_lo, cd_hi);
  // Prediction: (samp1 x coef1 + samp2 x coef2) >> 8, the sum wrapping in 32 bits.
  const auto p0 = V::template srai32<8>(V::madd16(V::unpacklo16(v.s1, v.s2), v.c_lo));
  const auto p1 = V::template srai32<8>(V::madd16(V::unpackhi16(v.s1, v.s2), v.c_hi));
  // The sum, clamped to 16 bits by the saturating pack.
  const auto samp = V::packs32(V::add32(cd0, p0), V::add32(cd1, p1));
  v.s2 = v.s1;
  v.s1 = samp;
  v.d = next;
  return samp;
}

// The 8-bit unsigned output of two steps: per half 16 bytes, lanes of the first step, then
// the second.
template <class V>
inline typename V::reg out8(typename V::reg a, typename V::reg b) {
  return V::xor_(V::packs16(V::template srai16<8>(a), V::template srai16<8>(b)), V::set1_8(0x80));
}

// Mono: one group of eight steps of every block, gathered, decoded and scattered in whole
// registers, so that nothing passes through memory on the way: the four code bytes of each
// block transposed into one row per byte, and the output of each step pair transposed back
// into eight bytes per block.
template <class V>
inline void mono_group(Chains<V>& v, const unsigned char* const (&codes)[V::halves][kHalfLanes],
                       unsigned char* const (&dst)[V::halves][kHalfLanes], std::size_t gi) {
  using reg = typename V::reg;
  // Written out block by block: the compiler keeps them in registers.
  const auto four = [&](unsigned k) {
    return V::gather([&](unsigned h) {
      std::int32_t bytes;
      std::memcpy(&bytes, codes[h][k] + 4 * gi, 4);
      return _mm_cvtsi32_si128(bytes);
    });
  };
  const reg x0 = four(0), x1 = four(1), x2 = four(2), x3 = four(3);
  const reg x4 = four(4), x5 = four(5), x6 = four(6), x7 = four(7);
  const reg v0 = V::unpacklo16(V::unpacklo8(x0, x1), V::unpacklo8(x2, x3));
  const reg v1 = V::unpacklo16(V::unpacklo8(x4, x5), V::unpacklo8(x6, x7));
  const reg w0 = V::unpacklo32(v0, v1), w1 = V::unpackhi32(v0, v1);
  const reg zero = V::zero();
  const reg nibble = V::set1_16(0x0F);
  const reg rows[4] = {V::unpacklo8(w0, zero), V::unpackhi8(w0, zero), V::unpacklo8(w1, zero),
                       V::unpackhi8(w1, zero)};
  reg r[4];
  for (int q = 0; q < 4; ++q) {
    const reg a = step_lanes(v, V::template srli16<4>(rows[q]));
    const reg b = step_lanes(v, V::and_(rows[q], nibble));
    r[q] = out8<V>(a, b);
  }
  // r[q], per half: the lanes' bytes of steps 2q, then of 2q+1. a[q]: per lane those two.
  reg a[4];
  for (int q = 0; q < 4; ++q) a[q] = V::unpacklo8(r[q], V::template srli_bytes<8>(r[q]));
  const reg b0 = V::unpacklo16(a[0], a[1]), b1 = V::unpackhi16(a[0], a[1]);
  const reg b2 = V::unpacklo16(a[2], a[3]), b3 = V::unpackhi16(a[2], a[3]);
  const reg lanes[4] = {V::unpacklo32(b0, b2), V::unpackhi32(b0, b2), V::unpacklo32(b1, b3),
                        V::unpackhi32(b1, b3)};
  for (int q = 0; q < 4; ++q) {
    // Per half: the eight bytes of lane 2q, then of lane 2q+1.
    V::scatter(lanes[q], [&](unsigned h, __m128i two) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst[h][2 * q] + 8 * gi), two);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst[h][2 * q + 1] + 8 * gi), _mm_unpackhi_epi64(two, two));
    });
  }
}

// Stereo, the same for the blocks of two channels: eight code bytes of each block, one row per
// byte (channel 0 from the high half, channel 1 from the low half), and the output transposed
// back into sixteen bytes (eight frames) per block.
template <class V>
inline void stereo_group(Chains<V>& v, const unsigned char* const (&codes)[V::halves][kHalfLanes],
                         unsigned char* const (&dst)[V::halves][kHalfLanes], std::size_t gi) {
  using reg = typename V::reg;
  const auto eight = [&](unsigned k) {
    return V::gather(
        [&](unsigned h) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes[h][k] + 8 * gi)); });
  };
  const reg x0 = eight(0), x1 = eight(1), x2 = eight(2), x3 = eight(3);
  const reg u01 = V::unpacklo8(x0, x1), u23 = V::unpacklo8(x2, x3);
  const reg lo = V::unpacklo16(u01, u23), hi = V::unpackhi16(u01, u23);
  const reg zero = V::zero();
  const reg even = V::set1_32(0x0F);
  const reg odd = V::set1_32(0x0F << 16);
  const reg four[8] = {
      lo, V::template srli_bytes<4>(lo), V::template srli_bytes<8>(lo), V::template srli_bytes<12>(lo),
      hi, V::template srli_bytes<4>(hi), V::template srli_bytes<8>(hi), V::template srli_bytes<12>(hi)};
  reg rows[8];
  for (int j = 0; j < 8; ++j) {
    const reg words = V::unpacklo8(four[j], zero);
    const reg b = V::unpacklo16(words, words);
    rows[j] = V::or_(V::and_(V::template srli16<4>(b), even), V::and_(b, odd));
  }
  reg r[4];
  for (int q = 0; q < 4; ++q) {
    const reg a = step_lanes(v, rows[2 * q]);
    const reg b = step_lanes(v, rows[2 * q + 1]);
    r[q] = out8<V>(a, b);
  }
  // r[q], per half: the lanes' bytes of steps 2q, then of 2q+1; a[q]: per block those four.
  reg a[4];
  for (int q = 0; q < 4; ++q) a[q] = V::unpacklo16(r[q], V::template srli_bytes<8>(r[q]));
  const reg b0 = V::unpacklo32(a[0], a[1]), b1 = V::unpackhi32(a[0], a[1]);
  const reg b2 = V::unpacklo32(a[2], a[3]), b3 = V::unpackhi32(a[2], a[3]);
  const reg blocks[4] = {V::unpacklo64(b0, b2), V::unpackhi64(b0, b2), V::unpacklo64(b1, b3),
                         V::unpackhi64(b1, b3)};
  for (int q = 0; q < 4; ++q) {
    V::scatter(blocks[q], [&](unsigned h, __m128i frames) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[h][q] + 16 * gi), frames);
    });
  }
}

// The blocks of lane (V::halves x 8 / C of them, C channels each) from the channels' state
// after their headers, frames steps each.
template <class V, unsigned C>
void side_by_side(const Channel (*ch)[C], const Lane* lane, std::size_t frames) {
  using reg = typename V::reg;
  constexpr unsigned H = V::halves;
  constexpr unsigned L = H * kHalfLanes;  // chains
  constexpr unsigned K = kHalfLanes / C;  // blocks per half
  alignas(32) std::int16_t s1[L], s2[L], d[L], c[2 * L];
  for (unsigned l = 0; l < L; ++l) {
    const Channel& x = ch[l / C][l % C];
    s1[l] = static_cast<std::int16_t>(x.samp1);
    s2[l] = static_cast<std::int16_t>(x.samp2);
    d[l] = static_cast<std::int16_t>(x.delta);
    // Coefficient pairs in the order each half's unpacking takes them: its lanes 0-3 (c_lo),
    // then 4-7 (c_hi).
    const unsigned half = l / kHalfLanes, within = l % kHalfLanes;
    const unsigned at = (within < 4 ? 0 : L) + half * kHalfLanes + 2 * (within % 4);
    c[at] = static_cast<std::int16_t>(x.coef1);
    c[at + 1] = static_cast<std::int16_t>(x.coef2);
  }
  Chains<V> v;
  v.s1 = V::load(s1);
  v.s2 = V::load(s2);
  v.d = V::load(d);
  v.c_lo = V::load(c);
  v.c_hi = V::load(c + L);
  const unsigned char* codes[H][kHalfLanes];
  unsigned char* dst[H][kHalfLanes];
  for (unsigned h = 0; h < H; ++h) {
    for (unsigned k = 0; k < K; ++k) {
      codes[h][k] = lane[h * K + k].codes;
      dst[h][k] = lane[h * K + k].dst;
    }
  }

  // Steps in groups of eight, then the rest step by step.
  const std::size_t groups = frames / 8;
  for (std::size_t gi = 0; gi < groups; ++gi) {
    if constexpr (C == 1) {
      mono_group(v, codes, dst, gi);
    } else {
      stereo_group(v, codes, dst, gi);
    }
  }
  const reg nibble = V::set1_16(0x0F);
  // Stereo: channel 0 (even lanes) takes the high half, channel 1 (odd lanes) the low half.
  const reg even = V::set1_32(0x0F);
  const reg odd = V::set1_32(0x0F << 16);
  alignas(32) unsigned char last[16 * H];
  for (std::size_t f = groups * 8; f < frames; ++f) {
    reg bits;
    if constexpr (C == 1) {
      const reg bytes = V::gather([&](unsigned h) { return code_bytes<C>(codes[h], f / 2); });
      bits = f % 2 == 0 ? V::template srli16<4>(bytes) : V::and_(bytes, nibble);
    } else {
      const reg b = V::gather([&](unsigned h) { return code_bytes<C>(codes[h], f); });
      bits = V::or_(V::and_(V::template srli16<4>(b), even), V::and_(b, odd));
    }
    const reg samp = step_lanes(v, bits);
    V::store(last, out8<V>(samp, samp));
    // Per half the first eight bytes are this step's lanes.
    for (unsigned l = 0; l < L; ++l) {
      const unsigned half = l / kHalfLanes, within = l % kHalfLanes;
      dst[half][within / C][f * C + within % C] = last[16 * half + within];
    }
  }
}

}  // namespace
#endif
}  // namespace mavode::adpcm
