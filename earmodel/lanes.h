// The lane types the stages run on: one double, or two or four channels (or samples) side by side
// in a vector register.  Element-wise IEEE operations, so each element gets the very double that
// one lane alone gets (the build contracts nothing into fused operations).  Four lanes need a
// 256-bit register: only code compiled for AVX2 (wide.h) takes them.
#pragma once

#include <cstring>
#include <type_traits>

namespace earmodel {

typedef double lanes2 __attribute__((vector_size(16)));
typedef double lanes4 __attribute__((vector_size(32)));

template <class T>
constexpr int lane_count = std::is_same_v<T, double> ? 1 : static_cast<int>(sizeof(T) / sizeof(double));

// The same double in every lane.
template <class T>
inline T splat(double v) {
  if constexpr (std::is_same_v<T, double>)
    return v;
  else
    return T{} + v;
}

// Lane e of v.
template <class T>
inline double lane(const T& v, int e) {
  if constexpr (std::is_same_v<T, double>)
    return (void)e, v;
  else
    return v[e];
}

template <class T>
inline void set_lane(T& v, int e, double x) {
  if constexpr (std::is_same_v<T, double>)
    (void)e, v = x;
  else
    v[e] = x;
}

// lane_count<T> doubles at p, one per lane, and back.
template <class T>
inline T load_lanes(const double* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store_lanes(double* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// Lane e of the result is rows[e][t]: the same time from lane_count<T> rows; and back.
template <class T>
inline T lanes_across(const double* const* rows, long t) {
  if constexpr (std::is_same_v<T, double>)
    return rows[0][t];
  else if constexpr (lane_count<T> == 4)
    return T{rows[0][t], rows[1][t], rows[2][t], rows[3][t]};  // in registers, not through memory
  else {
    T v;
    for (int e = 0; e < lane_count<T>; ++e) v[e] = rows[e][t];
    return v;
  }
}

template <class T>
inline void store_across(double* const* rows, long t, const T& v) {
  for (int e = 0; e < lane_count<T>; ++e) rows[e][t] = lane(v, e);
}

template <class T>
inline T magnitude(T v) {
  return v < T{} ? -v : v;
}

}  // namespace earmodel
