// The synchrony detector: measures how strongly each channel repeats itself after one period of
// its own characteristic frequency.  The channel output is compared with a copy of itself delayed
// by that period; the smoothed magnitude of their sum over the smoothed magnitude of their
// difference, less a resting offset, goes through a soft limiter.  Channels 0, 2, ..., 20 run their
// delay line at twice the sample rate, inserting the midpoint of successive inputs.
#pragma once

#include <cmath>

#include "earmodel/direct.h"
#include "earmodel/lanes.h"
#include "earmodel/model.h"

namespace earmodel {

// Ring form of the delay line.  Tap 0 is the value being processed; tap k >= 1 is the k-th most
// recent value shifted into the line.  Shifting writes one cell instead of moving up to 123.
inline double delay_tap_(const DELAYING_ELEMENT& de, int k) {
  int i = de.head + k - 1;
  if (i >= delay_places) i -= delay_places;
  return de.d_de[i];
}

inline void delay_shift_(DELAYING_ELEMENT& de, double v) {
  de.head = static_cast<int16_t>(de.head == 0 ? delay_places - 1 : de.head - 1);
  de.d_de[de.head] = v;
}

// The value a line running at twice the rate inserts between the previous input and x.
template <class T>
inline T synchrony_midpoint_value_(T x, T prev) {
  return x - (x - prev) / 2.0;
}

// The rectified sum and difference of the input and its delayed copy dj2.  `weight` is beta_di
// raised to the delay.
template <class T>
inline void synchrony_compare_(T x, T dj2, T weight, T* ysum, T* ydif) {
  *ysum = magnitude(x + dj2);
  *ydif = magnitude(x - weight * dj2);
}

// One step of both smoothers; their outputs before the gain go to *ysum_out and *ydif_out.
template <class T>
inline void synchrony_smooth_(T ysum, T ydif, T* d_sum, T* d_dif, const T* a_ed, const T* b_ed, T* ysum_out,
                              T* ydif_out) {
  direct20_(ysum, d_sum, a_ed, b_ed, ysum_out);
  direct20_(ydif, d_dif, a_ed, b_ed, ydif_out);
}

// Runs the line of one channel for one sample and steps both smoothers.  j2 is the channel's
// delay in taps, `midpoint` whether the line runs at twice the rate, `weight` beta_di raised to
// the delay.  Leaves the smoothers' outputs, before the gain, in *ysum_out and *ydif_out.
inline void synchrony_step_(double x, DELAYING_ELEMENT& de, ENVELOPE_DETECTOR_ELEMENT& ed, int j2,
                            bool midpoint, double weight, const double* a_ed, const double* b_ed,
                            double* ysum_out, double* ydif_out) {
  // The previous input is the last value shifted in.
  if (midpoint) delay_shift_(de, synchrony_midpoint_value_(x, delay_tap_(de, 1)));
  const double dj2 = j2 == 0 ? x : delay_tap_(de, j2);
  double ysum, ydif;
  synchrony_compare_(x, dj2, weight, &ysum, &ydif);
  delay_shift_(de, x);
  synchrony_smooth_(ysum, ydif, ed.d_sum_ed, ed.d_dif_ed, a_ed, b_ed, ysum_out, ydif_out);
}

// The detector's output from the two smoothers' outputs.
inline double synchrony_output_(double ysum, double ydif, double gain_ed, double delta_di, double a0_tr) {
  double youtsum = ysum * gain_ed;
  double youtdif = ydif * gain_ed;
  double r = (youtsum - delta_di) / (youtdif + 1e-11);
  return a0_tr * ::atan(r / a0_tr);
}

// Whether channel j runs its delay line at twice the sample rate.
inline bool synchrony_midpoint_(int j) { return j % 2 == 0 && j < 21; }

void synchrony_detector_(const double* xn, double* yn, SYNCHRONY_DETECTOR* s_d, int16_t nf);

}  // namespace earmodel
