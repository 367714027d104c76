// Four channels to a register where the processor has AVX2 (256-bit registers of four doubles),
// chosen when running: the build itself stays on the baseline instruction set, and only the
// functions marked for AVX2 use it.  Element-wise IEEE operations as on any lane type, nothing
// fused (AVX2 without FMA), so every double is the one the narrower lanes give; the C library's
// atan and exp are still called once per value.
#pragma once

#include <cstdint>

#include "earmodel/ear.h"
#include "earmodel/lanes.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define EARMODEL_WIDE 1
#define EARMODEL_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#endif

namespace earmodel::detail {

// Whether this processor (and its system) runs AVX2.
bool wide_lanes_available();

#if defined(EARMODEL_WIDE)
// For each pattern of four lanes (bit j: lane j taken), the 32-bit halves that move the taken
// lanes to the front in order (pack) and those that bring them back to their own places
// (unpack), and a mask of the taken lanes.
struct lane_patterns {
  alignas(32) int32_t pack[16][8];
  alignas(32) int32_t unpack[16][8];
  alignas(32) int64_t taken[16][4];
  constexpr lane_patterns() : pack{}, unpack{}, taken{} {
    for (int m = 0; m < 16; ++m) {
      for (int j = 0; j < 8; ++j) pack[m][j] = unpack[m][j] = j % 2;
      for (int j = 0, s = 0; j < 4; ++j)
        if (m >> j & 1) {
          pack[m][2 * s] = 2 * j;  // lane s of the packed value is lane j
          pack[m][2 * s + 1] = 2 * j + 1;
          unpack[m][2 * j] = 2 * s;
          unpack[m][2 * j + 1] = 2 * s + 1;
          taken[m][j] = -1;
          ++s;
        }
    }
  }
};
inline constexpr lane_patterns patterns;

EARMODEL_AVX2 inline __m256d move_lanes(__m256d v, const int32_t* halves) {
  const __m256i i = _mm256_load_si256(reinterpret_cast<const __m256i*>(halves));
  return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), i));
}

// The transduction of four values at a time, split around its library calls: each value is
// normalised as it comes and its argument (atan's for the positive values, exp's for the others)
// packed onto its kind's list; the calls then run over each list, and the outputs are taken in the
// order the values came.  No branch follows the signal; every double is transduction_'s.  A
// cursor goes through the lists once to fill them and once to take the outputs; it is meant to
// live in registers, so the kernel keeps it to itself.
struct transduction_cursor {
  double* pos;          // atan's arguments, then its values; room for every value and 4 more
  double* rest;         // exp's
  unsigned char* kind;  // per four values, which lanes were positive
  int np = 0, nr = 0, n = 0;
};

EARMODEL_AVX2 inline void transduction_pack4(const double* x, transduction_cursor& q, const EAR_SHARED& k) {
  const __m256d v = _mm256_loadu_pd(x);
  const __m256d y = k.inv_max_amp_tr != 0 ? _mm256_mul_pd(v, _mm256_set1_pd(k.inv_max_amp_tr))
                                          : _mm256_div_pd(v, _mm256_set1_pd(k.max_amp_tr));
  const int up = _mm256_movemask_pd(_mm256_cmp_pd(y, _mm256_setzero_pd(), _CMP_GT_OQ));
  q.kind[q.n++] = static_cast<unsigned char>(up);
  _mm256_storeu_pd(q.pos + q.np, move_lanes(_mm256_mul_pd(_mm256_set1_pd(k.b_tr), y), patterns.pack[up]));
  _mm256_storeu_pd(q.rest + q.nr,
                   move_lanes(_mm256_mul_pd(_mm256_set1_pd(k.a_tr * k.b_tr), y), patterns.pack[up ^ 15]));
  const int taken = __builtin_popcount(static_cast<unsigned>(up));
  q.np += taken;
  q.nr += 4 - taken;
}

// transduction_row_ over n values in place: four at a time around the library calls.
EARMODEL_AVX2 void transduction_row_wide_(double* r, long n, const EAR_SHARED& k);

// The calls over the np atan arguments at pos and the nr exp arguments at rest, in place.
EARMODEL_AVX2 void transduction_calls(double* pos, int np, double* rest, int nr);

EARMODEL_AVX2 inline void transduction_unpack4(double* out, transduction_cursor& q, const EAR_SHARED& k) {
  const int up = q.kind[q.n++];
  const __m256d p = move_lanes(_mm256_loadu_pd(q.pos + q.np), patterns.unpack[up]);
  const __m256d r = move_lanes(_mm256_loadu_pd(q.rest + q.nr), patterns.unpack[up ^ 15]);
  const __m256d ghw = _mm256_set1_pd(k.ghw_tr);
  // transduction_positive_ and transduction_rest_ after their calls.
  const __m256d yp =
      _mm256_mul_pd(ghw, _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(k.a_tr), p), _mm256_set1_pd(1.0)));
  const __m256d yr = _mm256_mul_pd(ghw, r);
  const __m256d taken =
      _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(patterns.taken[up])));
  _mm256_storeu_pd(out, _mm256_blendv_pd(yr, yp, taken));
  const int n = __builtin_popcount(static_cast<unsigned>(up));
  q.np += n;
  q.nr += 4 - n;
}

// Four times of four rows turned to four registers, one per time: element e of out[i] is
// rows[e][t + i] (out holds 4 x 4 doubles, register after register).  store_across4 is the
// way back.  Pointers only, so a caller built for any instruction set passes nothing in a
// 256-bit register.
EARMODEL_AVX2 inline void across4(const double* const* rows, long t, double* out) {
  const __m256d r0 = _mm256_loadu_pd(rows[0] + t), r1 = _mm256_loadu_pd(rows[1] + t);
  const __m256d r2 = _mm256_loadu_pd(rows[2] + t), r3 = _mm256_loadu_pd(rows[3] + t);
  const __m256d a = _mm256_unpacklo_pd(r0, r1), b = _mm256_unpackhi_pd(r0, r1);
  const __m256d c = _mm256_unpacklo_pd(r2, r3), d = _mm256_unpackhi_pd(r2, r3);
  _mm256_storeu_pd(out, _mm256_permute2f128_pd(a, c, 0x20));
  _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(b, d, 0x20));
  _mm256_storeu_pd(out + 8, _mm256_permute2f128_pd(a, c, 0x31));
  _mm256_storeu_pd(out + 12, _mm256_permute2f128_pd(b, d, 0x31));
}

// rows[e][t + i] = element e of in[i * stride .. i * stride + 3], i = 0..3.
EARMODEL_AVX2 inline void store_across4(double* const* rows, long t, const double* in, long stride) {
  const __m256d v0 = _mm256_loadu_pd(in), v1 = _mm256_loadu_pd(in + stride);
  const __m256d v2 = _mm256_loadu_pd(in + 2 * stride), v3 = _mm256_loadu_pd(in + 3 * stride);
  const __m256d a = _mm256_unpacklo_pd(v0, v1), b = _mm256_unpackhi_pd(v0, v1);
  const __m256d c = _mm256_unpacklo_pd(v2, v3), d = _mm256_unpackhi_pd(v2, v3);
  _mm256_storeu_pd(rows[0] + t, _mm256_permute2f128_pd(a, c, 0x20));
  _mm256_storeu_pd(rows[1] + t, _mm256_permute2f128_pd(b, d, 0x20));
  _mm256_storeu_pd(rows[2] + t, _mm256_permute2f128_pd(a, c, 0x31));
  _mm256_storeu_pd(rows[3] + t, _mm256_permute2f128_pd(b, d, 0x31));
}
#endif

}  // namespace earmodel::detail
