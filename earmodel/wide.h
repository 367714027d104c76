// Four channels to a register where the processor has AVX2 (256-bit registers of four doubles),
// chosen when running: the build itself stays on the baseline instruction set, and only the
// functions marked for AVX2 use it.  Element-wise IEEE operations as on any lane type, nothing
// fused (AVX2 without FMA), so every double is the one the narrower lanes give; the C library's
// atan and exp are still called once per value.
#pragma once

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
// transduction_row_ over n values in place, four at a time around the library calls.
EARMODEL_AVX2 void transduction_row_wide_(double* r, long n, const EAR_SHARED& k);

// ear_prefilter_block_ and ear_cascade_rows_, four samples to a register.
EARMODEL_AVX2 void ear_prefilter_block_wide_(const double* x, double* out, int n, EAR_MODEL* e_m);
EARMODEL_AVX2 void ear_cascade_rows_wide_(const double* pre, double* series, int stride, int a, int b,
                                          const double* h1, const double* h2, const EAR_MODEL* e_m, int16_t nf);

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
