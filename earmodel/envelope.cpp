/*
 * Takes one sample for each of nf channels and writes its gained envelope value.
 */
#include "earmodel/envelope.h"

namespace earmodel {

void envelope_detector_(const double* xn, double* yn, ENVELOPE_DETECTOR* e_d, int16_t nf) {
  double yout;
  for (int j = 0; j < nf; ++j)
    direct20_(xn[j] < 0 ? -xn[j] : xn[j], e_d->lse[j].d_ls, e_d->a_ls, e_d->b_ls, &yout);
  for (int j = 0; j < nf; ++j) {
    // Overwrites the first step's yout; only d_ls carries that step on.
    direct20_(xn[j], e_d->lse[j].d_ls, e_d->a_ls, e_d->b_ls, &yout);
    yn[j] = yout * e_d->gain_ls;
  }
}

}  // namespace earmodel
