/*
 * Advances the first nf synchrony channels by one sample, updating their state in place, so
 * samples must come in time order.
 */
#include "earmodel/synchro.h"

namespace earmodel {

void synchrony_detector_(const double* xn, double* yn, SYNCHRONY_DETECTOR* s_d, int16_t nf) {
  for (int j = 0; j < nf; ++j) {
    // Initialised delays are whole numbers from 3 to 123, so the cast loses nothing.
    int j2 = static_cast<int>(s_d->delay_de[j]);
    // With beta_di at 1, the weight is 1 whatever the delay.
    double weight = ::pow(s_d->beta_di, s_d->delay_de[j]);
    double ysum, ydif;
    synchrony_step_(xn[j], s_d->dee[j], s_d->ede[j], j2, synchrony_midpoint_(j), weight, s_d->a_ed, s_d->b_ed,
                    &ysum, &ydif);
    yn[j] = synchrony_output_(ysum, ydif, s_d->gain_ed, s_d->delta_di, s_d->a0_tr);
  }
}

}  // namespace earmodel
