/*
 * Steps one channel's series section, then feeds its output to the parallel one.
 */
#include "earmodel/filter.h"

namespace earmodel {

void filter_bank_(const double* xin, FILTERING_ELEMENT* x_fie, double* yout1, double* yout2) {
  *yout1 = filter_series_(*xin, *x_fie);
  *yout2 = filter_parallel_(*yout1, *x_fie);
}

}  // namespace earmodel
