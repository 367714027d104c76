// The envelope detector: smooths each channel of the ear model into its envelope, the model's
// mean-rate picture.  Each channel's critically damped two-pole low-pass steps twice per input
// sample, first on the magnitude of the channel output, then on the output itself.
#pragma once

#include "earmodel/direct.h"
#include "earmodel/lanes.h"
#include "earmodel/model.h"

namespace earmodel {

// Both steps of one channel (or one channel per lane) for one sample; returns the second step's
// output before the gain.
template <class T>
inline T envelope_step_(T x, T* d_ls, const T* a_ls, const T* b_ls) {
  T yout;
  direct20_(magnitude(x), d_ls, a_ls, b_ls, &yout);
  direct20_(x, d_ls, a_ls, b_ls, &yout);
  return yout;
}

void envelope_detector_(const double* xn, double* yn, ENVELOPE_DETECTOR* e_d, int16_t nf);

}  // namespace earmodel
