// The shipped coeff.dat: every channel peaks near its characteristic frequency, falls steeply
// above it and smoothly below, the bank covers its range without gaps, every section is stable,
// and the design tool writes exactly this file.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <sstream>

#include "earmodel/tests/material.h"

namespace {

struct bank {
  double ch[40][9];
  double rz_m[4], rz_p[4];
};

bank load() {
  std::istringstream in(shipped_coeff());
  bank b{};
  for (auto& row : b.ch)
    for (double& v : row) in >> v;
  double fs;
  int n;
  in >> fs >> n;
  EXPECT_EQ(fs, 16000.0);
  EXPECT_EQ(n, 40);
  for (double& v : b.rz_m) in >> v;
  for (double& v : b.rz_p) in >> v;
  EXPECT_FALSE(in.fail());
  return b;
}

using cplx = std::complex<double>;
cplx pair(double r, double th, double w) {
  cplx z = std::polar(1.0, -w);
  return 1.0 - 2.0 * r * std::cos(th) * z + r * r * z * z;
}

// Channel k's gain at f as the program runs it: pre-filter, series sections 0..k, parallel
// section, channel gain.
double gain(const bank& b, int k, double f) {
  double w = 2 * M_PI * f / 16000.0;
  cplx h = 1.0;
  for (int i = 0; i < 4; ++i) h *= pair(b.rz_m[i], b.rz_p[i], w);
  for (int i = 0; i <= k; ++i) h *= pair(b.ch[i][4], b.ch[i][3], w);
  cplx z = pair(b.ch[k][6], b.ch[k][5], w), p = pair(b.ch[k][2], b.ch[k][1], w);
  return std::abs(h * z * z / (p * p)) * b.ch[k][8] / b.ch[k][7];
}

double characteristic(int k) {
  const double tail[18] = {14, 15, 16, 17, 19, 21, 23, 25, 27, 30, 33, 37, 42, 49, 58, 70, 89, 123};
  double d = k < 22 ? (k % 2 == 0 ? (k + 5) / 2.0 : k / 2 + 3) : tail[k - 22];
  return 16000.0 / d;
}

}  // namespace

TEST(EarmodelCoeff, PeaksNearCharacteristicFrequencies) {
  bank b = load();
  for (int k = 0; k < 40; ++k) {
    double best = 0, best_f = 0;
    for (double f = 30; f < 7990; f *= 1.001) {
      double g = gain(b, k, f);
      if (g > best) {
        best = g;
        best_f = f;
      }
    }
    double cf = characteristic(k);
    EXPECT_NEAR(best_f / cf, 1.0, 0.02) << "channel " << k << " peaks at " << best_f << " Hz, not " << cf;
    // Steeper above than below: one octave up lies further down than one octave below.
    if (2 * cf < 7990) {
      EXPECT_LT(gain(b, k, 2 * cf), gain(b, k, cf / 2)) << k;
    }
    // Poles inside the unit circle.
    EXPECT_LT(b.ch[k][2], 1.0);
    EXPECT_GT(b.ch[k][2], 0.0);
  }
}

// Every channel has a low-frequency skirt of the same kind: two octaves below its characteristic
// frequency it lies at least 20 dB down, and from one channel to the next that depth changes by
// a few dB only (no channel a near low-pass beside band-passes; the widest step, 0.47 octave
// between the two lowest channels, changes it by about 6 dB).  The top channel, whose band the
// Nyquist zeros close, is the one exception to the small steps.
TEST(EarmodelCoeff, LowSkirtIsDeepAndAlike) {
  bank b = load();
  double previous = 0;
  for (int k = 0; k < 40; ++k) {
    const double cf = characteristic(k);
    const double quarter = 20 * std::log10(gain(b, k, cf / 4) / gain(b, k, cf));
    EXPECT_LT(quarter, -20.0) << "channel " << k;
    // Falling all the way: an octave further down lies lower still.
    EXPECT_LT(gain(b, k, cf / 8), gain(b, k, cf / 2)) << "channel " << k;
    if (k >= 2) {
      EXPECT_NEAR(quarter, previous, 7.0) << "channel " << k;
    }
    previous = quarter;
  }
}

TEST(EarmodelCoeff, BankCoversItsRange) {
  bank b = load();
  for (double f = characteristic(39); f <= characteristic(0); f *= 1.002) {
    double best = 0;
    for (int k = 0; k < 40; ++k) best = std::fmax(best, gain(b, k, f) / gain(b, k, characteristic(k)));
    ASSERT_GT(20 * std::log10(best), -6.0) << "gap at " << f << " Hz";
  }
}

TEST(EarmodelCoeff, ToolWritesTheShippedFile) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  ASSERT_EQ(testkit::run({"earmodel_coeffgen", "generated.dat"}).status, 0);
  EXPECT_TRUE(read_file("generated.dat") == shipped_coeff());
}
