// The sixteen-lane form of the ADPCM decoder's blocks side by side: ADPCM_lanes.h with 256-bit
// registers, lanes 0-7 in the low half of each register and 8-15 in the high half. This file
// alone is built for AVX2 (-mavx2); ADPCM.cpp calls it only where the processor has AVX2.
#if !defined(__AVX2__)
#error "ADPCM_avx2.cpp is built with -mavx2"
#endif
#include <immintrin.h>

#include "mavode/ADPCM_lanes.h"

namespace mavode::adpcm {

namespace {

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

struct V256 {
  using reg = __m256i;
  static constexpr unsigned halves = 2;
  static reg load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(unsigned char* p, reg x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }
  template <class F>
  static reg gather(F half) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(half(0u)), half(1u), 1);
  }
  template <class F>
  static void scatter(reg x, F half) {
    half(0u, _mm256_castsi256_si128(x));
    half(1u, _mm256_extracti128_si256(x, 1));
  }
  static reg zero() { return _mm256_setzero_si256(); }
  static reg set1_8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static reg set1_16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static reg set1_32(int v) { return _mm256_set1_epi32(v); }
  static reg and_(reg a, reg b) { return _mm256_and_si256(a, b); }
  static reg or_(reg a, reg b) { return _mm256_or_si256(a, b); }
  static reg xor_(reg a, reg b) { return _mm256_xor_si256(a, b); }
  static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg max16(reg a, reg b) { return _mm256_max_epi16(a, b); }
  static reg mullo16(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
  static reg mulhi16(reg a, reg b) { return _mm256_mulhi_epi16(a, b); }
  static reg madd16(reg a, reg b) { return _mm256_madd_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  static reg packs16(reg a, reg b) { return _mm256_packs_epi16(a, b); }
  static reg packs32(reg a, reg b) { return _mm256_packs_epi32(a, b); }
  template <int n>
  static reg srli16(reg a) {
    return _mm256_srli_epi16(a, n);
  }
  template <int n>
  static reg slli16(reg a) {
    return _mm256_slli_epi16(a, n);
  }
  template <int n>
  static reg srai16(reg a) {
    return _mm256_srai_epi16(a, n);
  }
  template <int n>
  static reg srai32(reg a) {
    return _mm256_srai_epi32(a, n);
  }
  template <int n>
  static reg srli_bytes(reg a) {
    return _mm256_srli_si256(a, n);
  }
  static reg unpacklo8(reg a, reg b) { return _mm256_unpacklo_epi8(a, b); }
  static reg unpackhi8(reg a, reg b) { return _mm256_unpackhi_epi8(a, b); }
  static reg unpacklo16(reg a, reg b) { return _mm256_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm256_unpackhi_epi16(a, b); }
  static reg unpacklo32(reg a, reg b) { return _mm256_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm256_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm256_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm256_unpackhi_epi64(a, b); }
  // The factor's low and high bytes, looked up by the 4 bits (the high byte of each 16-bit
  // index is 0, whose entry the mask and the shift drop).
  static reg gain(reg bits, reg) {
    const reg lo_bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(gain_bytes.lo));
    const reg hi_bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(gain_bytes.hi));
    return _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(lo_bytes, bits), _mm256_set1_epi16(0xFF)),
                           _mm256_slli_epi16(_mm256_shuffle_epi8(hi_bytes, bits), 8));
  }
};

}  // namespace

template <unsigned C>
void decode_side_by_side_avx2(const Channel (*ch)[C], const Lane* lane, std::size_t frames) {
  side_by_side<V256, C>(ch, lane, frames);
}

template void decode_side_by_side_avx2<1>(const Channel (*ch)[1], const Lane* lane, std::size_t frames);
template void decode_side_by_side_avx2<2>(const Channel (*ch)[2], const Lane* lane, std::size_t frames);

}  // namespace mavode::adpcm
