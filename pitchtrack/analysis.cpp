// Frame analysis: window, reflection coefficients, low-pass and AMDF of one frame.
//
// Arrays are single precision throughout; the window's cosine and the AMDF differences are
// taken in double.
// Each sum runs over its terms in index order; where several sums are independent of one
// another they are interleaved in one loop, which leaves every sum's own order untouched.
#include "pitchtrack/analysis.h"
#include "pitchtrack/simd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if KIT_WIDE_CLONES
#include <immintrin.h>
#endif

namespace pitchtrack {

void make_lag_table(std::int16_t lag_table[kCandidates + 1]) {
  lag_table[0] = 0;
  for (int i = 1; i <= 20; ++i) {
    const int lag = 19 + i;
    lag_table[i] = static_cast<std::int16_t>(lag);
    lag_table[i + 20] = static_cast<std::int16_t>(2 * lag);
    lag_table[i + 40] = static_cast<std::int16_t>(4 * lag);
  }
}

void make_window(float* window, int window_len) {
  // 2 pi as 8 atan(1) in double, divided by the point count less one, kept as a float.
  const float d = static_cast<float>(8.0 * ::atan(1.0) / (window_len - 1));
  for (int i = 0; i < window_len; ++i) {
    // i x d is the product of an integer and a float, so it is formed in single precision;
    // cos and the rest run in double and the point is stored as a float.
    const float angle = static_cast<float>(i) * d;
    window[i] = static_cast<float>(0.54 - 0.46 * ::cos(static_cast<double>(angle)));
  }
}

void weight_frame(const AnalysisSetup& setup, const float* x, FrameAnalysis& fa) {
  const int n = setup.window_len;
  const float* window = fa.window;
  float* weighted = fa.weighted;
  weighted[0] = x[0] * window[0];
  if (setup.preemph_on) {
    // The percentage is an integer and the divisor the integer 100: all of it in single
    // precision, p x previous sample first, then / 100.
    const float p = static_cast<float>(setup.preemph_percent);
    for (int i = 1; i < n; ++i) weighted[i] = (x[i] - p * x[i - 1] / 100.0f) * window[i];
  } else {
    for (int i = 1; i < n; ++i) weighted[i] = x[i] * window[i];
  }
}

KIT_WIDE_VECTORS void weight_lanes(const AnalysisSetup& setup, const float* x, const float* window,
                                   float* weighted) {
  // The same single-precision operations as weight_frame, lane by lane.
  typedef float Lanes __attribute__((vector_size(4 * kLanes)));
  const int n = setup.window_len;
  Lanes here, before;
  std::memcpy(&here, x, sizeof here);
  here *= window[0];
  std::memcpy(weighted, &here, sizeof here);
  const float p = static_cast<float>(setup.preemph_percent);
  for (int i = 1; i < n; ++i) {
    std::memcpy(&here, x + kLanes * i, sizeof here);
    if (setup.preemph_on) {
      std::memcpy(&before, x + kLanes * (i - 1), sizeof before);
      here = (here - p * before / 100.0f) * window[i];
    } else {
      here *= window[i];
    }
    std::memcpy(weighted + kLanes * i, &here, sizeof here);
  }
}

namespace {

// Sets autocorr[0..2] from the frame's energy and lag sums; the lag sums are kept only for a
// frame that is not silent.
void keep_sums(const AnalysisSetup& setup, float energy, float r1, float r2, FrameAnalysis& fa) {
  // At most two lags exist; a larger order acts as 2.
  const int lags = std::min(setup.order, 2);
  const bool silent = !(energy > 50.0f);
  fa.autocorr[0] = silent ? 0.0f : energy;
  if (lags >= 1) fa.autocorr[1] = silent ? 0.0f : r1;
  if (lags >= 2) fa.autocorr[2] = silent ? 0.0f : r2;
}

}  // namespace

KIT_WIDE_VECTORS void autocorrelate(const AnalysisSetup& setup, FrameAnalysis& fa) {
  const int n = setup.window_len;
  const float* w = fa.weighted;
  // The energy and the two lag sums are accumulated in single precision, each in index order.
  // They are formed side by side.
  float energy = 0.0f, r1 = 0.0f, r2 = 0.0f;
  int j = 0;
  for (; j < n - 2; ++j) {
    energy += w[j] * w[j];
    r1 += w[j] * w[j + 1];
    r2 += w[j] * w[j + 2];
  }
  for (; j < n - 1; ++j) {
    energy += w[j] * w[j];
    r1 += w[j] * w[j + 1];
  }
  for (; j < n; ++j) energy += w[j] * w[j];
  keep_sums(setup, energy, r1, r2, fa);
}

KIT_WIDE_VECTORS void autocorrelation_sums(const float* w, int n, LaneSums& sums) {
  // One lane per frame: the same products and adds, in the same order, as autocorrelate. (The
  // lanes are loaded by a macro: a function taking or returning wide vectors would have a
  // different calling convention in the builds for different vector units.)
  typedef float Lanes __attribute__((vector_size(4 * kLanes)));
#define LANES_AT(v, j) std::memcpy(&(v), w + kLanes * (j), sizeof(v))
  Lanes energy = {}, r1 = {}, r2 = {};
  Lanes here, next, after;
  int j = 0;
  for (; j < n - 2; ++j) {
    LANES_AT(here, j);
    LANES_AT(next, j + 1);
    LANES_AT(after, j + 2);
    energy += here * here;
    r1 += here * next;
    r2 += here * after;
  }
  for (; j < n - 1; ++j) {
    LANES_AT(here, j);
    LANES_AT(next, j + 1);
    energy += here * here;
    r1 += here * next;
  }
  for (; j < n; ++j) {
    LANES_AT(here, j);
    energy += here * here;
  }
#undef LANES_AT
  std::memcpy(sums.energy, &energy, sizeof energy);
  std::memcpy(sums.r1, &r1, sizeof r1);
  std::memcpy(sums.r2, &r2, sizeof r2);
}

#if KIT_WIDE_CLONES
namespace {

// Eight places of eight rows at a time, turned with shuffles inside the wide registers.
__attribute__((target("avx2"))) void rows_to_lanes_wide(const float* const rows[kLanes], int count,
                                                        float* lanes) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 r[8];
    for (int f = 0; f < 8; ++f) r[f] = _mm256_loadu_ps(rows[f] + i);
    // Pairs of rows, then quarters: t holds rows 2k, 2k + 1 interleaved, u four rows' places
    // 0 and 4, 1 and 5, ..., and the halves of u make the eight places.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    float* out = lanes + kLanes * i;
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(out + 32, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(out + 40, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(out + 48, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(out + 56, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
  for (; i < count; ++i)
    for (int f = 0; f < kLanes; ++f) lanes[kLanes * i + f] = rows[f][i];
}

}  // namespace
#endif

KIT_WIDE_VECTORS void rows_to_lanes(const float* const rows[kLanes], int count, float* lanes) {
#if KIT_WIDE_CLONES
  static_assert(kLanes == 8, "the wide transpose turns blocks of eight rows");
  if (__builtin_cpu_supports("avx2")) {
    rows_to_lanes_wide(rows, count, lanes);
    return;
  }
#endif
  for (int i = 0; i < count; ++i)
    for (int f = 0; f < kLanes; ++f) lanes[kLanes * i + f] = rows[f][i];
}

void keep_autocorrelation(const AnalysisSetup& setup, const LaneSums& sums, int f, FrameAnalysis& fa) {
  keep_sums(setup, sums.energy[f], sums.r1[f], sums.r2[f], fa);
}

void reflection_pair(const AnalysisSetup& setup, FrameAnalysis& fa) {
  const float* r = fa.autocorr;
  if (r[0] == 0.0f) {
    // A silent frame: no correlation to speak of, so both coefficients read 0, as before the
    // first frame. The sum k1 + k2 is then 0 and neither veto on it applies.
    fa.k1 = 0.0f;
    if (setup.order >= 2) fa.k2 = 0.0f;
    return;
  }
  fa.k1 = -r[1] / r[0];
  if (setup.order >= 2) {
    // k1 squared as a float product; 1 - k1^2 and the whole quotient in single precision.
    const float denominator = r[0] * (1.0f - fa.k1 * fa.k1);
    // |k1| rounding to exactly 1 would leave nothing to divide by; no second coefficient then.
    fa.k2 = denominator != 0.0f ? -(r[2] + fa.k1 * r[1]) / denominator : 0.0f;
  }
}

void lowpass_frame(const AnalysisSetup& setup, const float* x, FrameAnalysis& fa) {
  lowpass_frame(setup, x, fa.lowpass_state, fa.lowpassed);
}

KIT_WIDE_VECTORS void lowpass_frame(const AnalysisSetup& setup, const float* x, LowpassState& st,
                                    float* lowpassed) {
  const int m = setup.amdf_span + setup.lag_max;
  if (m <= 0) return;
  // The three running sums are a ten-tap FIR; with the histories laid in front of each
  // stage's input, every output depends only on inputs, so the stages run one after another.
  // The first stage's input is the four previous inputs and then x: only its first four sums
  // reach back into the history, the rest read x itself.
  float in[8];
  // The stage sums live where the last stage's reads of s2 cannot be taken for reads of the
  // output it has just stored: s2 half a 4 KB page of addresses away from `lowpassed`. (A load
  // whose address matches a pending store's in the low 12 bits waits for it; where the stack
  // happened to fall, that made the whole filter up to a third slower.)
  float scratch[kFrameCapacity + 3 + kFrameCapacity + 2 + 1024];
  const auto page_place = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 4096; };
  const std::uintptr_t s2_first = page_place(scratch + kFrameCapacity + 3);
  const std::uintptr_t wanted = (page_place(lowpassed) + 2048) % 4096;
  float* s1 = scratch + (wanted + 4096 - s2_first) % 4096 / sizeof(float);
  float* s2 = s1 + kFrameCapacity + 3;
  const int lead = std::min(m, 4);
  for (int h = 0; h < 4; ++h) in[3 - h] = st.input[h];
  for (int i = 0; i < lead; ++i) in[i + 4] = x[i];
  for (int h = 0; h < 3; ++h) s1[2 - h] = st.first[h];
  for (int h = 0; h < 2; ++h) s2[1 - h] = st.second[h];
  // Each sum adds the newest value first, then the older ones from newest to oldest.
  for (int i = 0; i < lead; ++i) s1[i + 3] = in[i + 4] + in[i + 3] + in[i + 2] + in[i + 1] + in[i];
  for (int i = 4; i < m; ++i) s1[i + 3] = x[i] + x[i - 1] + x[i - 2] + x[i - 3] + x[i - 4];
  for (int i = 0; i < m; ++i) s2[i + 2] = s1[i + 3] + s1[i + 2] + s1[i + 1] + s1[i];
  for (int i = 0; i < m; ++i) lowpassed[i] = (s2[i + 2] + s2[i + 1] + s2[i]) / 60.0f;
  // The newest four inputs: from x, or from the history where the frame is shorter than four.
  for (int h = 0; h < 4; ++h) st.input[h] = m - 1 - h >= 0 ? x[m - 1 - h] : in[m + 3 - h];
  for (int h = 0; h < 3; ++h) st.first[h] = s1[m + 2 - h];
  for (int h = 0; h < 2; ++h) st.second[h] = s2[m + 1 - h];
}

namespace {

// Adds |here - run[k]| to sum[k] for the 20 lags of one run of the lag table. Each difference
// is taken in double; adding it to the single-precision sum happens in double and is rounded
// back to single after every term, as a float accumulator does.
inline void add_run(float* sum, double here, const double* run) {
  for (int k = 0; k < 20; ++k) {
    const double diff = here - run[k];
    sum[k] = static_cast<float>(static_cast<double>(sum[k]) + std::fabs(diff));
  }
}

#if KIT_WIDE_CLONES
// One term of four sums with the wide vector unit: each sum is held as a double whose value is
// always a float (rounded to single and widened again after every term, the same two roundings
// as above), four lags to a register, so that no value ever moves between lanes.
__attribute__((target("avx2"), always_inline)) inline void add_term(__m256d& sums, __m256d here,
                                                                    const double* run, __m256d magnitude) {
  const __m256d diff = _mm256_and_pd(_mm256_sub_pd(here, _mm256_loadu_pd(run)), magnitude);
  sums = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(sums, diff)));
}

// Where the places the runs read are laid out as doubles: by1[i] = v[i], by2[p][i] = v[2i + p],
// by4[p][i] = v[4i + p], for the values v of one frame or of several frames' places in a row.
struct RunsView {
  double* by1;
  double* by2[2];
  double* by4[4];
};

// by1 gets `count` places and then 16 zeros, so that the blocks of four below may read past the
// places they keep; by2 the places below `count2` of the phases below `phases2`, by4 all
// `count` places of the phases below `phases4`.
__attribute__((target("avx2"))) void lay_out_runs(const float* v, int count, int count2, int phases2,
                                                  int phases4, const RunsView& runs) {
  double* by1 = runs.by1;
  int i = 0;
  for (; i + 4 <= count; i += 4) _mm256_storeu_pd(by1 + i, _mm256_cvtps_pd(_mm_loadu_ps(v + i)));
  for (; i < count; ++i) by1[i] = v[i];
  for (int k = 0; k < 16; k += 4) _mm256_storeu_pd(by1 + count + k, _mm256_setzero_pd());
  for (int p = 0; p < phases2; ++p) {
    for (int i2 = 0; 2 * i2 + p < count2; i2 += 4) {
      // (a0 b0 a2 b2) -> (a0 a2 b0 b2): places 2 i2 + p, + 2, + 4, + 6.
      const __m256d pairs =
          _mm256_unpacklo_pd(_mm256_loadu_pd(by1 + 2 * i2 + p), _mm256_loadu_pd(by1 + 2 * i2 + p + 4));
      _mm256_storeu_pd(runs.by2[p] + i2, _mm256_permute4x64_pd(pairs, 0xd8));
    }
  }
  for (int p = 0; p < phases4; ++p) {
    for (int i4 = 0; 4 * i4 + p < count; i4 += 4) {
      const double* at = by1 + 4 * i4 + p;
      const __m256d ab = _mm256_unpacklo_pd(_mm256_loadu_pd(at), _mm256_loadu_pd(at + 4));
      const __m256d cd = _mm256_unpacklo_pd(_mm256_loadu_pd(at + 8), _mm256_loadu_pd(at + 12));
      _mm256_storeu_pd(runs.by4[p] + i4, _mm256_permute2f128_pd(ab, cd, 0x20));
    }
  }
}

// The 60 sums of the frame whose place j is place `at` + j of the laid-out runs, except its
// first nine, which `own` holds (as doubles), as floats into sum[1 ..], and their minimum into
// `amdf_min`; each sum over j in rising order.
// Two passes over j, lags 20 to 62 and then 64 to 156, eight and seven registers of sums, so that
// every sum stays in a register for its whole pass.
__attribute__((target("avx2"))) void amdf_sums_wide(const double* own, const RunsView& runs, int at, int span,
                                                    int d, float* sum, float& amdf_min) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));  // as fabs
  const auto n = static_cast<unsigned>(span);
  const auto step = static_cast<unsigned>(d);
  const auto first = static_cast<unsigned>(at);
  // Where the runs read for j (place q = at + j): by1 + q + 20, by2[q % 2] + q / 2 + 20 and
  // by4[q % 4] + q / 4 + 20.
  const auto run1 = [&](unsigned j) { return runs.by1 + (first + j) + 20; };
  const auto run2 = [&](unsigned j) { return runs.by2[(first + j) & 1] + ((first + j) >> 1) + 20; };
  const auto run3 = [&](unsigned j) { return runs.by4[(first + j) & 3] + ((first + j) >> 2) + 20; };
  const auto place = [&](unsigned j) { return j < 9 ? own + j : runs.by1 + first + j; };
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (unsigned j = 0; j < n; j += step) {
    const __m256d here = _mm256_broadcast_sd(place(j));
    const double* r1 = run1(j);
    const double* r2 = run2(j);
    add_term(a0, here, r1, magnitude);
    add_term(a1, here, r1 + 4, magnitude);
    add_term(a2, here, r1 + 8, magnitude);
    add_term(a3, here, r1 + 12, magnitude);
    add_term(a4, here, r1 + 16, magnitude);
    add_term(a5, here, r2, magnitude);
    add_term(a6, here, r2 + 4, magnitude);
    add_term(a7, here, r2 + 8, magnitude);
  }
  __m256d lowest = _mm256_set1_pd(1e10f);
  // Each sum's value is a float, so these conversions are exact.
#define KEEP_SUMS(acc, c)              \
  lowest = _mm256_min_pd(lowest, acc); \
  _mm_storeu_ps(sum + (c), _mm256_cvtpd_ps(acc))
  KEEP_SUMS(a0, 1);
  KEEP_SUMS(a1, 5);
  KEEP_SUMS(a2, 9);
  KEEP_SUMS(a3, 13);
  KEEP_SUMS(a4, 17);
  KEEP_SUMS(a5, 21);
  KEEP_SUMS(a6, 25);
  KEEP_SUMS(a7, 29);
  a0 = a1 = a2 = a3 = a4 = a5 = a6 = _mm256_setzero_pd();
  for (unsigned j = 0; j < n; j += step) {
    const __m256d here = _mm256_broadcast_sd(place(j));
    const double* r2 = run2(j);
    const double* r3 = run3(j);
    add_term(a0, here, r2 + 12, magnitude);
    add_term(a1, here, r2 + 16, magnitude);
    add_term(a2, here, r3, magnitude);
    add_term(a3, here, r3 + 4, magnitude);
    add_term(a4, here, r3 + 8, magnitude);
    add_term(a5, here, r3 + 12, magnitude);
    add_term(a6, here, r3 + 16, magnitude);
  }
  KEEP_SUMS(a0, 33);
  KEEP_SUMS(a1, 37);
  KEEP_SUMS(a2, 41);
  KEEP_SUMS(a3, 45);
  KEEP_SUMS(a4, 49);
  KEEP_SUMS(a5, 53);
  KEEP_SUMS(a6, 57);
#undef KEEP_SUMS
  const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(lowest), _mm256_extractf128_pd(lowest, 1));
  // No sum is NaN or negative zero, so the order in which the minimum is taken does not matter.
  amdf_min = static_cast<float>(_mm_cvtsd_f64(_mm_min_sd(half, _mm_unpackhi_pd(half, half))));
}

// One frame: its own places laid out, then its sums.
__attribute__((target("avx2"))) void amdf_frame_wide(const float* lp, int span, int d, float* sum,
                                                     float& amdf_min) {
  alignas(32) double by1[kFrameCapacity + 16];
  alignas(32) double by2[2][kFrameCapacity / 2 + 4];
  alignas(32) double by4[4][kFrameCapacity / 4 + 4];
  const RunsView runs{by1, {by2[0], by2[1]}, {by4[0], by4[1], by4[2], by4[3]}};
  // Only the phases that j = 0, d, 2d, ... can take.
  lay_out_runs(lp, span + kLargestLag, span + 78, d % 2 == 0 ? 1 : 2, d % 4 == 0 ? 1 : 4, runs);
  amdf_sums_wide(by1, runs, 0, span, d, sum, amdf_min);
}

// kLanes frames a step apart. Past its first nine places a low-passed frame depends only on
// the ten samples up to each place, so place i of frame f + 1 is place i + step of frame f: one
// row of places, each taken from a frame that holds it past its first nine, serves every
// frame's lags, and it is laid out once. (A frame's own first places differ with the low-pass
// history; the lags never read them, and the terms take them from the frame's own row.)
__attribute__((target("avx2"))) void amdf_frames_wide(const AnalysisSetup& setup,
                                                      const float* const lp[kLanes], int step,
                                                      AmdfRuns& scratch, float (*amdf)[kCandidates + 1],
                                                      float* amdf_min) {
  const int span = setup.amdf_span;
  const int d = static_cast<int>(setup.sample_rate / 2000);
  const int count = (kLanes - 1) * step + span + kLargestLag;
  float* row = scratch.places;
  for (int f = 0; f < kLanes; ++f) {
    const int from = f == 0 ? 0 : f * step + 9;
    const int to = f == kLanes - 1 ? count : (f + 1) * step + 9;
    std::memcpy(row + from, lp[f] + (from - f * step), sizeof(float) * static_cast<std::size_t>(to - from));
  }
  const RunsView runs{scratch.by1,
                      {scratch.by2[0], scratch.by2[1]},
                      {scratch.by4[0], scratch.by4[1], scratch.by4[2], scratch.by4[3]}};
  // The phases that f x step + j can take.
  const int phases2 = d % 2 == 0 && step % 2 == 0 ? 1 : 2;
  const int phases4 = d % 4 == 0 && step % 4 == 0 ? 1 : 4;
  lay_out_runs(row, count, (kLanes - 1) * step + span + 78, phases2, phases4, runs);
  for (int f = 0; f < kLanes; ++f) {
    double own[9];
    for (int j = 0; j < 9; ++j) own[j] = lp[f][j];
    amdf_sums_wide(own, runs, f * step, span, d, amdf[f], amdf_min[f]);
  }
}
#endif

}  // namespace

void compute_amdf(const AnalysisSetup& setup, FrameAnalysis& fa) { compute_amdf(setup, fa.lowpassed, fa); }

namespace {

KIT_WIDE_VECTORS void amdf_of_frame(const AnalysisSetup& setup, const float* lp, float* amdf,
                                    float& amdf_min) {
  const int d = static_cast<int>(setup.sample_rate / 2000);
  const int span = setup.amdf_span;
#if KIT_WIDE_CLONES
  if (__builtin_cpu_supports("avx2")) {
    amdf_frame_wide(lp, span, d, amdf, amdf_min);
    return;
  }
#endif
  // The lag table is three runs of 20 lags: 20 to 39 by 1, 40 to 78 by 2, 80 to 156 by 4. For
  // each run the places it reads are laid out once per frame as doubles, split by place modulo
  // the run's spacing, so that every run reads consecutive values:
  //   by1[i] = lp[i],  by2[p][i] = lp[2i + p],  by4[p][i] = lp[4i + p].
  // Only the phases that j = 0, d, 2d, ... can take are filled.
  double by1[kFrameCapacity];
  double by2[2][kFrameCapacity / 2];
  double by4[4][kFrameCapacity / 4];
  for (int i = 0; i < span + 39; ++i) by1[i] = lp[i];
  for (int p = 0; p < 2; ++p) {
    if (p != 0 && d % 2 == 0) break;
    for (int i = 0; 2 * i + p < span + 78; ++i) by2[p][i] = lp[2 * i + p];
  }
  for (int p = 0; p < 4; ++p) {
    if (p != 0 && d % 4 == 0) break;
    for (int i = 0; 4 * i + p < span + kLargestLag; ++i) by4[p][i] = lp[4 * i + p];
  }

  // The 60 sums are independent: run them side by side, each still over j in rising order.
  float sum[kCandidates + 1];
  std::fill(sum, sum + kCandidates + 1, 0.0f);
  for (int j = 0; j < span; j += d) {
    const double here = lp[j];
    add_run(sum + 1, here, by1 + j + 20);
    add_run(sum + 21, here, by2[j % 2] + j / 2 + 20);
    add_run(sum + 41, here, by4[j % 4] + j / 4 + 20);
  }
  float lowest = 1e10f;
  for (int c = 1; c <= kCandidates; ++c) {
    amdf[c] = sum[c];
    if (sum[c] < lowest) lowest = sum[c];
  }
  amdf_min = lowest;
}

}  // namespace

void compute_amdf(const AnalysisSetup& setup, const float* lp, FrameAnalysis& fa) {
  amdf_of_frame(setup, lp, fa.amdf, fa.amdf_min);
}

KIT_WIDE_VECTORS void compute_amdf_frames(const AnalysisSetup& setup, const float* const lowpassed[kLanes],
                                          int step, AmdfRuns& runs, float (*amdf)[kCandidates + 1],
                                          float* amdf_min) {
#if KIT_WIDE_CLONES
  // One row of places serves all frames when every place a lag reads was written by the
  // low-pass (lag_max reaches the largest lag) and every place is some frame's past its ninth.
  const int written = setup.amdf_span + setup.lag_max;
  if (__builtin_cpu_supports("avx2") && setup.lag_max >= kLargestLag && step + 9 <= written) {
    amdf_frames_wide(setup, lowpassed, step, runs, amdf, amdf_min);
    return;
  }
#endif
  (void)runs;
  for (int f = 0; f < kLanes; ++f) amdf_of_frame(setup, lowpassed[f], amdf[f], amdf_min[f]);
}

// ---- Measures of a frame's AMDF ----------------------------------------------------------------

PeriodicityRun periodicity_run(const std::int16_t lag_table[kCandidates + 1], int lag_min, int lag_max,
                               int reach) {
  // The lags rise along the table, so the candidates in the range are one run.
  PeriodicityRun run;
  for (int c = 1; c <= kCandidates; ++c) {
    run.first += lag_table[c] <= lag_min;
    run.last += lag_table[c] < lag_max;
    run.reached += lag_table[c] <= reach;
  }
  return run;
}

KIT_WIDE_VECTORS float amdf_periodicity(const float amdf[kCandidates + 1], const PeriodicityRun& run) {
  const int first = run.first, last = run.last;
  if (first > last) return 0.0f;
  // The run with a neighbour on either side, v[i] for candidate first - 1 + i; a neighbour
  // outside the table or beyond the reach is higher than any value. Past the run, places that
  // neither dip nor add (for the blocks of four below).
  constexpr float kHigher = __builtin_inff();
  const int n = last - first + 1;
  float v[kCandidates + 6];
  v[0] = first > 1 ? amdf[first - 1] : kHigher;
  for (int i = 1; i <= n; ++i) v[i] = amdf[first - 1 + i];
  v[n + 1] = last + 1 <= run.reached ? amdf[last + 1] : kHigher;
  // Four at a time, without branches (which candidates dip is as good as random on noise):
  // the least dip of each of four lanes, and four sums of the values, the run's i-th value in
  // lane (i - 1) % 4; the lanes' minima are one minimum whatever their order, and the sums are
  // added pairwise. The mean is in double.
  float dips[4] = {kHigher, kHigher, kHigher, kHigher};
  double sums[4] = {};
  for (int i = 1; i <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const int at = i + k;
      const bool inside = at <= n;
      const float here = v[inside ? at : 1];
      const bool is_dip = inside & (here <= v[at - 1]) & (here <= v[inside ? at + 1 : 1]);
      const float value = is_dip ? here : kHigher;
      dips[k] = value < dips[k] ? value : dips[k];
      sums[k] += inside ? static_cast<double>(here) : 0.0;
    }
  }
  const float dip = std::min(std::min(dips[0], dips[1]), std::min(dips[2], dips[3]));
  const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  if (dip == kHigher || !(sum > 0.0)) return 0.0f;
  // A dip above the mean is no sign of a period either.
  return static_cast<float>(std::max(0.0, 1.0 - static_cast<double>(dip) / (sum / n)));
}

int amdf_reach(const AnalysisSetup& setup) {
  const int d = static_cast<int>(setup.sample_rate / 2000);
  const int last = (setup.amdf_span - 1) / d * d;  // the last place the sums start from
  return setup.amdf_span + setup.lag_max - 1 - last;
}

namespace {

// The first places of a low-passed frame that still hold the filter's history: the low-pass
// runs on from where the previous frame's pass ended, which lies a frame later in the signal
// than this frame's start, so a place depends on this frame's samples alone from the tenth on.
constexpr int kLowpassHistory = 9;

// The AMDF at `count` whole lags from `lag` on, over places kLowpassHistory .. end - 1, in
// double, into sum[0 .. count). Each lag's terms run in four sums, place j in the sum of
// (j - kLowpassHistory) % 4, then the sums are added pairwise and the last places after them;
// the same order on every processor.
template <int count>
KIT_WIDE_VECTORS void fine_amdf(const float* lowpassed, int lag, int end, double sum[count]) {
  typedef float Four __attribute__((vector_size(16)));
  typedef double Quad __attribute__((vector_size(32)));
  typedef std::int64_t Words __attribute__((vector_size(32)));
  const Words magnitude = Words{} + 0x7fffffffffffffffLL;  // as fabs: the sign bit cleared
  Quad acc[count] = {};
  int j = kLowpassHistory;
  for (; j + 4 <= end; j += 4) {
    Four here;
    std::memcpy(&here, lowpassed + j, sizeof here);
    const Quad a = __builtin_convertvector(here, Quad);
    for (int k = 0; k < count; ++k) {
      Four there;
      std::memcpy(&there, lowpassed + j + lag + k, sizeof there);
      acc[k] += reinterpret_cast<Quad>(reinterpret_cast<Words>(a - __builtin_convertvector(there, Quad)) &
                                       magnitude);
    }
  }
  for (int k = 0; k < count; ++k) {
    double total = (acc[k][0] + acc[k][1]) + (acc[k][2] + acc[k][3]);
    for (int i = j; i < end; ++i)
      total += std::fabs(static_cast<double>(lowpassed[i]) - static_cast<double>(lowpassed[i + lag + k]));
    sum[k] = total;
  }
}

}  // namespace

double refined_lag(const AnalysisSetup& setup, const std::int16_t lag_table[kCandidates + 1],
                   const float* lowpassed, int candidate) {
  const int lag = lag_table[candidate];
  const int lowest = candidate > 1 ? lag_table[candidate - 1] : lag - 1;
  const int highest = candidate < kCandidates ? lag_table[candidate + 1] : lag + 1;
  // Places j + lag up to highest + 1 must all have been written.
  const int terms = std::min(setup.amdf_span, setup.amdf_span + setup.lag_max - (highest + 1));
  if (terms <= kLowpassHistory) return lag;
  int m = lag;
  double three[3];
  fine_amdf<3>(lowpassed, m - 1, terms, three);
  double below = three[0], here = three[1], above = three[2];
  // Downhill, one whole lag at a time, within the neighbouring candidates.
  while (below < here && m > lowest) {
    --m;
    above = here;
    here = below;
    fine_amdf<1>(lowpassed, m - 1, terms, &below);
  }
  while (above < here && m < highest) {
    ++m;
    below = here;
    here = above;
    fine_amdf<1>(lowpassed, m + 1, terms, &above);
  }
  const double rise = std::max(below, above) - here;
  if (!(rise > 0.0)) return m;  // flat
  // Where the walk stopped at a bound still falling, the minimum lies at least halfway on.
  const double offset = std::clamp((below - above) / (2.0 * rise), -0.5, 0.5);
  return m + offset;
}

}  // namespace pitchtrack
