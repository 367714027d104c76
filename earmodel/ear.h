// The ear model stage: turns each input sample into one hair-cell output per channel.  The sample
// goes through the four-section pre-filter and down the filter-bank cascade; each channel's
// filter-bank output is then normalised and passed through transduction (a saturating half-wave
// nonlinearity), adaptation (a two-rate reservoir), synchrony reduction (a fourth-order low-pass)
// and rapid adaptation (division by one plus a smoothed copy of itself).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "earmodel/direct.h"
#include "earmodel/filter.h"
#include "earmodel/lanes.h"
#include "earmodel/model.h"

namespace earmodel {

// The coefficients every channel shares, copied out of EAR_MODEL so that a channel's loop keeps
// them in registers; in every lane of T when several channels run side by side.
template <class T>
struct ear_shared {
  T max_amp_tr, a_tr, b_tr, ghw_tr;
  T inv_max_amp_tr;  // 1 / max_amp_tr when that is exact (a power of two), else 0
  T mua_ad, mub_ad, ts;
  T a_sr[5], b_sr[5], gain_sr;
  T a_ra[2], b_ra[2], gain_ra;
};
using EAR_SHARED = ear_shared<double>;

EAR_SHARED ear_shared_(const EAR_MODEL* e_m);

template <class T>
ear_shared<T> ear_lanes_(const EAR_SHARED& k) {
  ear_shared<T> v;
  v.max_amp_tr = splat<T>(k.max_amp_tr);
  v.a_tr = splat<T>(k.a_tr);
  v.b_tr = splat<T>(k.b_tr);
  v.ghw_tr = splat<T>(k.ghw_tr);
  v.inv_max_amp_tr = splat<T>(k.inv_max_amp_tr);
  v.mua_ad = splat<T>(k.mua_ad);
  v.mub_ad = splat<T>(k.mub_ad);
  v.ts = splat<T>(k.ts);
  for (int i = 0; i < 5; ++i) {
    v.a_sr[i] = splat<T>(k.a_sr[i]);
    v.b_sr[i] = splat<T>(k.b_sr[i]);
  }
  v.gain_sr = splat<T>(k.gain_sr);
  for (int i = 0; i < 2; ++i) {
    v.a_ra[i] = splat<T>(k.a_ra[i]);
    v.b_ra[i] = splat<T>(k.b_ra[i]);
  }
  v.gain_ra = splat<T>(k.gain_ra);
  return v;
}

// Transduction of one channel for one sample: the filter-bank output, normalised, through the
// saturating half-wave nonlinearity.  Holds no state, so a block of samples can take it apart
// from the recursive steps around it.  The three parts are apart so that a row can be normalised
// at once and its two kinds of value taken one kind at a time.
inline double transduction_input_(double yout2, const EAR_SHARED& k) {
  // Dividing by a power of two is multiplying by its inverse: the same double, far cheaper.
  return k.inv_max_amp_tr != 0 ? yout2 * k.inv_max_amp_tr : yout2 / k.max_amp_tr;
}

inline double transduction_positive_(double y, const EAR_SHARED& k) {
  return k.ghw_tr * (k.a_tr * ::atan(k.b_tr * y) + 1.0);
}

inline double transduction_rest_(double y, const EAR_SHARED& k) {
  return k.ghw_tr * ::exp((k.a_tr * k.b_tr) * y);
}

inline double transduction_(double yout2, const EAR_SHARED& k) {
  const double y = transduction_input_(yout2, k);
  return y > 0 ? transduction_positive_(y, k) : transduction_rest_(y, k);
}

// transduction_ over n values in place.
void transduction_row_(double* r, long n, const EAR_SHARED& k);

// Adaptation, synchrony reduction and rapid adaptation of one channel (or one channel per lane)
// for one sample, from the transduction output to the value the detectors see.  sn and cn are
// the adaptation's previous input and reservoir content, d_sr and d_ra the delay lines of the
// two filters.
template <class T>
inline T adaptation_(T y, T& sn, T& cn, T* d_sr, T* d_ra, const ear_shared<T>& k) {
  // The output comes from the previous sample's input and content: a step shows one sample late.
  const T s = sn;
  const T c = cn;
  const auto inflow = s > c;
  const T cnp1_ad =
      inflow ? k.mua_ad * k.ts * s + c * (1.0 - (k.mua_ad + k.mub_ad) * k.ts) : c * (1.0 - k.mub_ad * k.ts);
  const T out = inflow ? k.mua_ad * (s - c) : T{};
  sn = y;
  cn = cnp1_ad;

  T yout;
  direct40_(out, d_sr, k.a_sr, k.b_sr, &yout);
  y = yout * k.gain_sr;

  direct10_(y, d_ra, k.a_ra, k.b_ra, &yout);
  return y / (1.0 + k.gain_ra * yout);
}

inline double adaptation_(double y, ADAPTATION_ELEMENT& ad, SYNCHRONY_REDUCTION_ELEMENT& sr,
                          RAPID_ADAPTATION_ELEMENT& ra, const EAR_SHARED& k) {
  return adaptation_(y, ad.sn_ad, ad.cn_ad, sr.d_sr, ra.d_ra, k);
}

// The whole chain after the filter bank, for one channel and one sample.
inline double hair_cell_(double yout2, ADAPTATION_ELEMENT& ad, SYNCHRONY_REDUCTION_ELEMENT& sr,
                         RAPID_ADAPTATION_ELEMENT& ra, const EAR_SHARED& k) {
  return adaptation_(transduction_(yout2, k), ad, sr, ra, k);
}

// One sample through the whole stage: *xin is the input and is left holding the series output of
// channel nf - 1 (the pre-filtered sample when nf is 0); yn[0..nf-1] receive the channel outputs.
void ear_model_(double* xin, double* yn, EAR_MODEL* e_m, int16_t nf);

// The same stage split for blocks of n samples.  The pre-filter and the cascade of series
// sections run first, for all channels (row c of `series`, `stride` apart, receives channel c's
// series output); every channel's parallel section and hair-cell chain can then run on its own.
void ear_prefilter_block_(const double* x, double* out, int n, EAR_MODEL* e_m);
void ear_cascade_block_(const double* pre, double* series, int stride, int n, EAR_MODEL* e_m, int16_t nf);

// One series section over m samples of its input x, whose two samples before x[0] are h1
// (x[-1]) and h2 (x[-2]), into y; h1 and h2 become the two samples before the next span.  A
// zeros-only section's output depends on its inputs alone, so each output is formed on its own
// (several at a time in the lanes of T, element-wise the operations of direct02_).
template <class T = lanes2>
inline void ear_series_span_(const double* x, int m, double* h1, double* h2, const double* bs, double* y) {
  if (m <= 0) return;
  const double b0 = bs[0], b1 = bs[1], b2 = bs[2];
  y[0] = (x[0] * b0 + *h1 * b1) + *h2 * b2;
  if (m >= 2) y[1] = (x[1] * b0 + x[0] * b1) + *h1 * b2;
  constexpr int step = lane_count<T>;
  const T B0 = splat<T>(b0), B1 = splat<T>(b1), B2 = splat<T>(b2);
  int t = 2;
  for (; t + step <= m; t += step) {
    const T v = (load_lanes<T>(x + t) * B0 + load_lanes<T>(x + t - 1) * B1) + load_lanes<T>(x + t - 2) * B2;
    store_lanes(y + t, v);
  }
  for (; t < m; ++t) y[t] = (x[t] * b0 + x[t - 1] * b1) + x[t - 2] * b2;
  if (m >= 2) {
    *h2 = x[m - 2];
    *h1 = x[m - 1];
  } else {
    *h2 = *h1;
    *h1 = x[0];
  }
}

// ear_cascade_rows_ with the series sections in the lanes of T.  The rows go in pieces of time,
// every row's piece after the one before, so that the row a section reads was just written and
// is still in the core's cache; a piece's two samples before it are its input row's.
template <class T>
inline void ear_cascade_rows_in_(const double* pre, double* series, int stride, int a, int b, const double* h1,
                                 const double* h2, const EAR_MODEL* e_m, int16_t nf) {
  constexpr int piece = 512;
  for (int a0 = a; a0 < b; a0 += piece) {
    const int m = b - a0 < piece ? b - a0 : piece;
    const double* in = pre + a0;
    for (int c = 0; c < nf; ++c) {
      double* out = series + static_cast<long>(c) * stride + a0;
      double x1 = a0 == a ? h1[c] : in[-1], x2 = a0 == a ? h2[c] : in[-2];
      ear_series_span_<T>(in, m, &x1, &x2, e_m->fie[c].b_s_fi, out);
      in = out;
    }
  }
}

// ear_prefilter_block_ with the sections in the lanes of T.  Each section has zeros only, so it
// runs as a series span, section after section over pieces of the block that stay in the core's
// cache; its two last inputs are its state.
template <class T>
inline void ear_prefilter_block_in_(const double* x, double* out, int n, EAR_MODEL* e_m) {
  constexpr int piece = 512;
  double h1[pre_sections], h2[pre_sections];
  for (int i = 0; i < pre_sections; ++i) {
    h1[i] = e_m->pfe[i].d_pf[1];
    h2[i] = e_m->pfe[i].d_pf[2];
  }
  double a[piece], b[piece];
  for (int t0 = 0; t0 < n; t0 += piece) {
    const int m = n - t0 < piece ? n - t0 : piece;
    const double* in = x + t0;
    for (int i = 0; i < pre_sections; ++i) {
      double* y = i + 1 == pre_sections ? out + t0 : i % 2 == 0 ? a : b;
      ear_series_span_<T>(in, m, &h1[i], &h2[i], e_m->pfe[i].b_pf, y);
      in = y;
    }
  }
  if (n <= 0) return;
  for (int i = 0; i < pre_sections; ++i) {
    double* d = e_m->pfe[i].d_pf;
    d[2] = h2[i];
    d[1] = h1[i];
    d[0] = h1[i];
  }
}

// The cascade split in time.  ear_cascade_inputs_ gives what every channel was fed at a - 1 and
// a - 2 (h1, h2) from the block's pre-filtered input and the state before the block alone;
// ear_cascade_rows_ then forms samples a .. b - 1 of every row from them, so slices of one block,
// and blocks whose starting inputs were taken in turn, can run at the same time.
// ear_cascade_slice_ is the two together.  ear_cascade_advance_ moves the series sections' state
// past the block's n samples without its rows.
void ear_cascade_inputs_(const double* pre, int a, const EAR_MODEL* e_m, int16_t nf, double* h1, double* h2);
void ear_cascade_rows_(const double* pre, double* series, int stride, int a, int b, const double* h1,
                       const double* h2, const EAR_MODEL* e_m, int16_t nf);
void ear_cascade_slice_(const double* pre, double* series, int stride, int a, int b, const EAR_MODEL* e_m,
                        int16_t nf);
void ear_cascade_advance_(const double* pre, int n, EAR_MODEL* e_m, int16_t nf);

}  // namespace earmodel
