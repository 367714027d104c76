#include "earmodel/ear.h"

#include <cmath>
#include <cstring>

namespace earmodel {

EAR_SHARED ear_shared_(const EAR_MODEL* e_m) {
  EAR_SHARED k;
  k.max_amp_tr = e_m->max_amp_tr;
  int e;
  const double inv = 1.0 / e_m->max_amp_tr;
  const bool power_of_two = std::frexp(e_m->max_amp_tr, &e) == 0.5 && std::isnormal(inv);
  k.inv_max_amp_tr = power_of_two ? inv : 0.0;
  k.a_tr = e_m->a_tr;
  k.b_tr = e_m->b_tr;
  k.ghw_tr = e_m->ghw_tr;
  k.mua_ad = e_m->mua_ad;
  k.mub_ad = e_m->mub_ad;
  k.ts = e_m->ts;
  std::memcpy(k.a_sr, e_m->a_sr, sizeof k.a_sr);
  std::memcpy(k.b_sr, e_m->b_sr, sizeof k.b_sr);
  k.gain_sr = e_m->gain_sr;
  std::memcpy(k.a_ra, e_m->a_ra, sizeof k.a_ra);
  std::memcpy(k.b_ra, e_m->b_ra, sizeof k.b_ra);
  k.gain_ra = e_m->gain_ra;
  return k;
}

void transduction_row_(double* r, long n, const EAR_SHARED& k_in) {
  // In runs: normalise the run, list which values take atan and which exp, then call each
  // function over its own list, so no branch depends on the signal.
  const EAR_SHARED k = k_in;  // held in registers: the stores below cannot touch it
  constexpr int run = 256;
  int pos[run], rest[run];
  for (long j = 0; j < n; j += run) {
    double* v = r + j;
    const int m = n - j < run ? static_cast<int>(n - j) : run;
    if (const double inv = k.inv_max_amp_tr; inv != 0) {
      // transduction_input_, two values to a register.
      const lanes2 inv2 = splat<lanes2>(inv);
      int i = 0;
      for (; i + 2 <= m; i += 2) store_lanes(v + i, load_lanes<lanes2>(v + i) * inv2);
      for (; i < m; ++i) v[i] = v[i] * inv;
    } else
      for (int i = 0; i < m; ++i) v[i] = transduction_input_(v[i], k);
    int np = 0, nr = 0;
    for (int i = 0; i < m; ++i) {
      const bool positive = v[i] > 0;
      pos[np] = i;
      rest[nr] = i;
      np += positive;
      nr += !positive;
    }
    for (int i = 0; i < np; ++i) v[pos[i]] = transduction_positive_(v[pos[i]], k);
    for (int i = 0; i < nr; ++i) v[rest[i]] = transduction_rest_(v[rest[i]], k);
  }
}

void ear_model_(double* xin, double* yn, EAR_MODEL* e_m, int16_t nf) {
  for (int i = 0; i < pre_sections; ++i) {
    double yout;
    direct02_(*xin, e_m->pfe[i].d_pf, e_m->pfe[i].b_pf, &yout);
    *xin = yout;
  }
  const EAR_SHARED k = ear_shared_(e_m);
  for (int j1 = 0; j1 < nf; ++j1) {
    double yout1, yout2;
    filter_bank_(xin, &e_m->fie[j1], &yout1, &yout2);
    *xin = yout1;
    yn[j1] = hair_cell_(yout2, e_m->ade[j1], e_m->sre[j1], e_m->rae[j1], k);
  }
}

void ear_prefilter_block_(const double* x, double* out, int n, EAR_MODEL* e_m) {
  ear_prefilter_block_in_<lanes2>(x, out, n, e_m);
}

void ear_cascade_inputs_(const double* pre, int a, const EAR_MODEL* e_m, int16_t nf, double* h1, double* h2) {
  // Before the block the inputs are the channels' state; inside it, a channel's input is the
  // previous channel's output, which depends on the two inputs before it: the last channel's two
  // values go back 2 * nf samples of the block.  That cone is recomputed here, with the very
  // operations the rows before a are formed by.
  if (a == 0 || nf <= 0) {
    for (int c = 0; c < nf; ++c) {
      h1[c] = e_m->fie[c].d_s_fi[1];
      h2[c] = e_m->fie[c].d_s_fi[2];
    }
    return;
  }
  constexpr int span = 2 * max_channels + 2;
  double w_in[span], w_out[span];  // index t - (a - span)
  const int o = a - span;
  int lo = a - 2 * nf;  // first input needed of the current channel
  if (lo < -2) lo = -2;
  for (int t = lo; t < a; ++t) w_in[t - o] = t >= 0 ? pre[t] : e_m->fie[0].d_s_fi[-t];
  for (int c = 0; c < nf; ++c) {
    h1[c] = w_in[a - 1 - o];
    h2[c] = w_in[a - 2 - o];
    if (c + 1 == nf) break;
    const double* bs = e_m->fie[c].b_s_fi;
    int lo_next = a - 2 * (nf - c - 1);
    if (lo_next < -2) lo_next = -2;
    for (int t = lo_next; t < a; ++t)
      w_out[t - o] = t >= 0 ? (w_in[t - o] * bs[0] + w_in[t - 1 - o] * bs[1]) + w_in[t - 2 - o] * bs[2]
                            : e_m->fie[c + 1].d_s_fi[-t];
    for (int t = lo_next; t < a; ++t) w_in[t - o] = w_out[t - o];
    lo = lo_next;
  }
}

void ear_cascade_rows_(const double* pre, double* series, int stride, int a, int b, const double* h1,
                       const double* h2, const EAR_MODEL* e_m, int16_t nf) {
  ear_cascade_rows_in_<lanes2>(pre, series, stride, a, b, h1, h2, e_m, nf);
}

void ear_cascade_slice_(const double* pre, double* series, int stride, int a, int b, const EAR_MODEL* e_m,
                        int16_t nf) {
  if (a >= b || nf <= 0) return;
  double h1[max_channels], h2[max_channels];
  ear_cascade_inputs_(pre, a, e_m, nf, h1, h2);
  ear_cascade_rows_(pre, series, stride, a, b, h1, h2, e_m, nf);
}

void ear_cascade_advance_(const double* pre, int n, EAR_MODEL* e_m, int16_t nf) {
  if (n <= 0 || nf <= 0) return;
  double h1[max_channels], h2[max_channels];
  ear_cascade_inputs_(pre, n, e_m, nf, h1, h2);
  for (int c = 0; c < nf; ++c) {
    double* d = e_m->fie[c].d_s_fi;
    d[2] = h2[c];
    d[1] = h1[c];
    d[0] = h1[c];
  }
}

void ear_cascade_block_(const double* pre, double* series, int stride, int n, EAR_MODEL* e_m, int16_t nf) {
  ear_cascade_slice_(pre, series, stride, 0, n, e_m, nf);
  ear_cascade_advance_(pre, n, e_m, nf);
}

}  // namespace earmodel
