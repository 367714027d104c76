/*
 * Runs one filter step for pole and zero counts chosen at run time.
 */
#include "earmodel/direct.h"

namespace earmodel {

void direct_(double x, double* d, const double* a, int16_t m, const double* b, int16_t l, double* y) {
  int16_t max = m > l ? m : l;
  double dd = x;
  for (int k = 1; k <= m; ++k) dd = dd - d[k] * a[k];
  d[0] = dd;
  double yy = dd * b[0];
  for (int k = 1; k <= l; ++k) yy = yy + d[k] * b[k];
  *y = yy;
  // Shifts from the oldest cell down; going upward would copy d[0] into every cell.
  for (int k = max - 1; k >= 0; --k) d[k + 1] = d[k];
}

}  // namespace earmodel
