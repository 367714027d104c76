// The four-lane helpers return 256-bit values, which code built for the baseline instruction set
// would pass in memory; here they are only inlined into the functions built for AVX2 (flatten).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "earmodel/wide.h"

#include <cmath>
#include <cstdint>

namespace earmodel::detail {

#if !defined(EARMODEL_WIDE)

bool wide_lanes_available() { return false; }

#else

bool wide_lanes_available() {
  // The check includes the system's saving of the 256-bit registers.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

namespace {

// For each pattern of four lanes (bit j: lane j positive), the 32-bit halves that split a
// register, the positive lanes to the front and the others after them, each in order (split),
// and those that bring every lane back to its own place (join); and for each count k, a mask of
// the lanes below k.
struct lane_patterns {
  alignas(32) int32_t split[16][8];
  alignas(32) int32_t join[16][8];
  alignas(32) int64_t front[5][4];
  constexpr lane_patterns() : split{}, join{}, front{} {
    for (int m = 0; m < 16; ++m)
      for (int positive = 1, s = 0; positive >= 0; --positive)
        for (int j = 0; j < 4; ++j)
          if ((m >> j & 1) == positive) {
            split[m][2 * s] = 2 * j;  // lane s of the split value is lane j
            split[m][2 * s + 1] = 2 * j + 1;
            join[m][2 * j] = 2 * s;
            join[m][2 * j + 1] = 2 * s + 1;
            ++s;
          }
    for (int k = 0; k <= 4; ++k)
      for (int j = 0; j < 4; ++j) front[k][j] = j < k ? -1 : 0;
  }
};
constexpr lane_patterns patterns;

EARMODEL_AVX2 inline __m256d move_lanes(__m256d v, const int32_t* halves) {
  const __m256i i = _mm256_load_si256(reinterpret_cast<const __m256i*>(halves));
  return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), i));
}

EARMODEL_AVX2 inline __m256d front_lanes(int k) {
  return _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(patterns.front[k])));
}

}  // namespace

// flatten: the spans' loops and every lane operation in them compiled for AVX2 here.
__attribute__((target("avx2"), flatten)) void ear_prefilter_block_wide_(const double* x, double* out, int n,
                                                                        EAR_MODEL* e_m) {
  ear_prefilter_block_in_<lanes4>(x, out, n, e_m);
}

__attribute__((target("avx2"), flatten)) void ear_cascade_rows_wide_(const double* pre, double* series, int stride,
                                                                     int a, int b, const double* h1, const double* h2,
                                                                     const EAR_MODEL* e_m, int16_t nf) {
  ear_cascade_rows_in_<lanes4>(pre, series, stride, a, b, h1, h2, e_m, nf);
}

// The transduction of four values at a time, split around its library calls.  Each four is
// normalised and split by sign in one permutation, its lanes times b_tr (the positive ones, atan's
// arguments) or a_tr * b_tr (exp's); the split register goes whole onto both lists, atan's
// growing up from its start and exp's down from its end, so that each list's new values follow
// its earlier ones and the lanes of the other kind are overwritten by the next four.  The calls
// then run over each list, and each four takes its outputs back from the same places, joined to
// their own lanes.  No branch follows the signal; every double is transduction_'s.
EARMODEL_AVX2 void transduction_row_wide_(double* r, long n, const EAR_SHARED& k) {
  // In runs that stay in the core's cache.
  constexpr int run = 256;
  double pos[run], rest[run];
  double* const rest_end = rest + run;
  unsigned char kind[run / 4];
  const __m256d b = _mm256_set1_pd(k.b_tr), ab = _mm256_set1_pd(k.a_tr * k.b_tr);
  const __m256d a = _mm256_set1_pd(k.a_tr), ghw = _mm256_set1_pd(k.ghw_tr), one = _mm256_set1_pd(1.0);
  const bool by_inverse = k.inv_max_amp_tr != 0;
  const __m256d scale = _mm256_set1_pd(by_inverse ? k.inv_max_amp_tr : k.max_amp_tr);
  for (long j = 0; j < n; j += run) {
    double* v = r + j;
    const int m = n - j < run ? static_cast<int>(n - j) : run;
    const int whole = m & ~3;
    int np = 0, nr = 0;
    for (int i = 0; i < whole; i += 4) {
      const __m256d x = _mm256_loadu_pd(v + i);
      // transduction_input_
      const __m256d y = by_inverse ? _mm256_mul_pd(x, scale) : _mm256_div_pd(x, scale);
      const int up = _mm256_movemask_pd(_mm256_cmp_pd(y, _mm256_setzero_pd(), _CMP_GT_OQ));
      kind[i / 4] = static_cast<unsigned char>(up);
      const int c = __builtin_popcount(static_cast<unsigned>(up));
      const __m256d arg = _mm256_mul_pd(_mm256_blendv_pd(ab, b, front_lanes(c)), move_lanes(y, patterns.split[up]));
      _mm256_storeu_pd(pos + np, arg);
      _mm256_storeu_pd(rest_end - nr - 4, arg);
      np += c;
      nr += 4 - c;
    }
    for (int i = 0; i < np; ++i) pos[i] = ::atan(pos[i]);
    for (double* e = rest_end - nr; e < rest_end; ++e) *e = ::exp(*e);
    np = 0;
    nr = 0;
    for (int i = 0; i < whole; i += 4) {
      const int up = kind[i / 4];
      const int c = __builtin_popcount(static_cast<unsigned>(up));
      const __m256d p = _mm256_loadu_pd(pos + np), q = _mm256_loadu_pd(rest_end - nr - 4);
      // transduction_positive_ and transduction_rest_ after their calls.
      const __m256d yp = _mm256_mul_pd(ghw, _mm256_add_pd(_mm256_mul_pd(a, p), one));
      const __m256d yr = _mm256_mul_pd(ghw, q);
      _mm256_storeu_pd(v + i, move_lanes(_mm256_blendv_pd(yr, yp, front_lanes(c)), patterns.join[up]));
      np += c;
      nr += 4 - c;
    }
    for (int i = whole; i < m; ++i) v[i] = transduction_(v[i], k);
  }
}

#endif

}  // namespace earmodel::detail
