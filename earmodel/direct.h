// Direct-form II filter sections: every linear filter of the model advances one sample at a time
// through these.  Each call takes the new input, the section's delay line and its coefficients,
// writes the output through y and advances the delay line in place.  a[0] is never read (taken as
// 1); the terms are summed in exactly the order written, so every caller gets the same doubles.
// The fixed members take any lane type: one double, or several channels side by side in a vector
// register (element-wise IEEE operations, so each element is the double one lane alone gives).
#pragma once

#include <cstdint>

namespace earmodel {

// General member: m poles, l zeros, delay line of max(m, l) + 1 cells.
void direct_(double x, double* d, const double* a, int16_t m, const double* b, int16_t l, double* y);

template <class T>
inline void direct10_(T x, T* d, const T* a, const T* b, T* y) {
  T w = x - d[1] * a[1];
  d[0] = w;
  *y = w * b[0];
  d[1] = d[0];
}

template <class T>
inline void direct20_(T x, T* d, const T* a, const T* b, T* y) {
  T w = (x - d[1] * a[1]) - d[2] * a[2];
  d[0] = w;
  *y = w * b[0];
  d[2] = d[1];
  d[1] = d[0];
}

template <class T>
inline void direct02_(T x, T* d, const T* b, T* y) {
  d[0] = x;
  *y = (x * b[0] + d[1] * b[1]) + d[2] * b[2];
  d[2] = d[1];
  d[1] = d[0];
}

template <class T>
inline void direct40_(T x, T* d, const T* a, const T* b, T* y) {
  T w = x - d[1] * a[1] - d[2] * a[2] - d[3] * a[3] - d[4] * a[4];
  d[0] = w;
  *y = w * b[0];
  d[4] = d[3];
  d[3] = d[2];
  d[2] = d[1];
  d[1] = d[0];
}

template <class T>
inline void direct44_(T x, T* d, const T* a, const T* b, T* y) {
  T w = x - d[1] * a[1] - d[2] * a[2] - d[3] * a[3] - d[4] * a[4];
  d[0] = w;
  *y = w * b[0] + d[1] * b[1] + d[2] * b[2] + d[3] * b[3] + d[4] * b[4];
  d[4] = d[3];
  d[3] = d[2];
  d[2] = d[1];
  d[1] = d[0];
}

}  // namespace earmodel
