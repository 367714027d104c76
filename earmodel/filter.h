// One channel of the filter bank: a series zero pair that also feeds the next channel (the
// cascade), and a parallel section, a twofold pole pair over a twofold zero pair, tapped off after
// it.  The parallel output, times the channel gain, is the channel's filter-bank output.
#pragma once

#include "earmodel/direct.h"
#include "earmodel/model.h"

namespace earmodel {

// The series section alone: what the next channel of the cascade is fed.
inline double filter_series_(double x, FILTERING_ELEMENT& f) {
  double yout1;
  direct02_(x, f.d_s_fi, f.b_s_fi, &yout1);
  return yout1;
}

// The parallel section alone, fed from the channel's own series output, with the channel gain:
// one channel, or one channel per lane with its own coefficients.
template <class T>
inline T filter_parallel_(T yout1, T* d_p, const T* a_p, const T* b_p, T ovg) {
  T yout2;
  direct44_(yout1, d_p, a_p, b_p, &yout2);
  return yout2 * ovg;
}

inline double filter_parallel_(double yout1, FILTERING_ELEMENT& f) {
  return filter_parallel_(yout1, f.d_p_fi, f.a_p_fi, f.b_p_fi, f.ovg_fi);
}

void filter_bank_(const double* xin, FILTERING_ELEMENT* x_fie, double* yout1, double* yout2);

}  // namespace earmodel
