#include "earmodel/wide.h"

#include <cmath>

namespace earmodel::detail {

#if !defined(EARMODEL_WIDE)

bool wide_lanes_available() { return false; }

#else

bool wide_lanes_available() {
  // The check includes the system's saving of the 256-bit registers.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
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

EARMODEL_AVX2 void transduction_calls(double* pos, int np, double* rest, int nr) {
  // What the last outputs taken read past a list is never kept, but is a defined value.
  for (int i = 0; i < 4; ++i) pos[np + i] = rest[nr + i] = 0.0;
  for (int i = 0; i < np; ++i) pos[i] = ::atan(pos[i]);
  for (int i = 0; i < nr; ++i) rest[i] = ::exp(rest[i]);
}

#endif

}  // namespace earmodel::detail
