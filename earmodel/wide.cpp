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
constexpr lane_patterns patterns;

EARMODEL_AVX2 inline __m256d move_lanes(__m256d v, const int32_t* halves) {
  const __m256i i = _mm256_load_si256(reinterpret_cast<const __m256i*>(halves));
  return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), i));
}

// The transduction of four values at a time, split around its library calls: each value is
// normalised as it comes and its argument (atan's for the positive values, exp's for the others)
// packed onto its kind's list; the calls then run over each list, and the outputs are taken in the
// order the values came.  No branch follows the signal; every double is transduction_'s.  A
// cursor goes through the lists once to fill them and once to take the outputs.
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

// The calls over the np atan arguments at pos and the nr exp arguments at rest, in place.
EARMODEL_AVX2 void transduction_calls(double* pos, int np, double* rest, int nr) {
  // What the last outputs taken read past a list is never kept, but is a defined value.
  for (int i = 0; i < 4; ++i) pos[np + i] = rest[nr + i] = 0.0;
  for (int i = 0; i < np; ++i) pos[i] = ::atan(pos[i]);
  for (int i = 0; i < nr; ++i) rest[i] = ::exp(rest[i]);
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

EARMODEL_AVX2 void transduction_row_wide_(double* r, long n, const EAR_SHARED& k) {
  // In runs that stay in the core's cache: pack a run, call over its lists, take its outputs.
  constexpr int run = 256;
  double pos[run + 4], rest[run + 4];
  unsigned char kind[run / 4];
  for (long j = 0; j < n; j += run) {
    double* v = r + j;
    const int m = n - j < run ? static_cast<int>(n - j) : run;
    const int whole = m & ~3;
    transduction_cursor in{pos, rest, kind};
    for (int i = 0; i < whole; i += 4) transduction_pack4(v + i, in, k);
    transduction_calls(pos, in.np, rest, in.nr);
    transduction_cursor out{pos, rest, kind};
    for (int i = 0; i < whole; i += 4) transduction_unpack4(v + i, out, k);
    for (int i = whole; i < m; ++i) v[i] = transduction_(v[i], k);
  }
}

#endif

}  // namespace earmodel::detail
