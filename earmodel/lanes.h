// The lane types the stages run on: one double, or two channels (or two samples) side by side in
// a vector register.  Element-wise IEEE operations, so each element gets the very double that one
// lane alone gets (the build contracts nothing into fused operations).
#pragma once

#include <cstring>
#include <type_traits>

typedef double lanes2 __attribute__((vector_size(16)));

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

template <class T>
inline T magnitude(T v) {
  return v < T{} ? -v : v;
}
