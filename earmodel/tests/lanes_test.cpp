// The four-lane kernel (256-bit registers, where the processor has AVX2) against the two-lane
// kernel and the plain per-sample computation, on the same input: every double the same; so too
// the pre-filter, the cascade and the transduction four to a register.  The lengths end blocks,
// spans and the four-at-a-time turns of the rows at every remainder, the channel counts leave
// groups of eight, four, two and one, on one worker and several.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "earmodel/analysis.h"
#include "earmodel/ear.h"
#include "earmodel/engine.h"
#include "earmodel/init.h"
#include "earmodel/tests/material.h"
#include "earmodel/tests/reference.h"
#include "earmodel/wide.h"

namespace {

using namespace earmodel;
using namespace earmodel::detail;

class samples_source : public sample_source {
 public:
  explicit samples_source(const std::vector<int16_t>& s) : s_(s) {}
  bool next_chunk(int32_t n) override {
    base_ += used_;
    used_ = n;
    return base_ + n <= static_cast<long>(s_.size());
  }
  void get(int32_t from, int n, double* x) const override {
    for (int t = 0; t < n; ++t) x[t] = s_[base_ + from + t];
  }

 private:
  const std::vector<int16_t>& s_;
  long base_ = 0, used_ = 0;
};

struct frames : frame_sink {
  std::vector<double> env, syn;
  int frame(const double* e, const double* s) override {
    env.insert(env.end(), e, e + max_channels);
    syn.insert(syn.end(), s, s + max_channels);
    return 0;
  }
};

// The widest lanes for the runs of one scope.
struct lanes_limit {
  explicit lanes_limit(int widest) { limit_lanes(widest); }
  ~lanes_limit() { limit_lanes(0); }
};

// coeff.dat with line 41 saying n channels.
std::string with_channels(int n) {
  std::string c = shipped_coeff();
  size_t pos = 0;
  for (int i = 0; i < 40; ++i) pos = c.find('\n', pos) + 1;
  return c.substr(0, pos) + "16000 " + std::to_string(n) + c.substr(c.find('\n', pos));
}

frames run(const std::vector<int16_t>& in, const std::string& coeff, int fr, int workers, int block,
           int widest) {
  const lanes_limit limit(widest);
  auto e_m = std::make_unique<EAR_MODEL>();
  auto e_d = std::make_unique<ENVELOPE_DETECTOR>();
  auto s_d = std::make_unique<SYNCHRONY_DETECTOR>();
  coefficient_values v;
  EXPECT_EQ(coefficients_from_text_(coeff, &v), 0);
  EXPECT_EQ(hearing_model_from_values_(v, e_m.get(), e_d.get(), s_d.get()), 0);
  samples_source src(in);
  frames out;
  engine_options o;
  o.workers = workers;
  o.block = block;
  EXPECT_EQ(run_model({e_m.get(), e_d.get(), s_d.get()}, static_cast<int32_t>(in.size()), fr, o, src, out),
            0);
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::vector<int16_t> speech(size_t n) {
  const std::vector<int16_t> s = example_speech();
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = s[(i + 3000) % s.size()];
  return out;
}

}  // namespace

TEST(EarmodelLanes, FourLanesGiveTheSameDoubles) {
  if (!wide_lanes_available())
    GTEST_SKIP() << "no AVX2 on this processor: only the two-lane kernel runs here";
  struct run_case {
    int channels;
    long ns;
    int fr;
    int block;
    std::vector<int> workers;
  } cases[] = {
      // Blocks of 1001: spans of 256, 256, 256 and 233 (one sample after the last four); the
      // chunk ends inside a block, and the last block is 2 samples.
      {40, 32756 + 1003, 160, 1001, {1, 4, 15}},
      {37, 5003, 7, 1002, {1, 3}},  // eights, a four and a one; spans end 2 after a four
      {15, 2050, 1, 1023, {1, 2}},  // an eight, a four, a two and a one; every sample a frame
      {7, 3001, 80, 4096, {1, 6}},  // a four, a two and a one
      {12, 1100, 33, 257, {1, 3}},  // blocks of one span and one sample
  };
  for (const run_case& rc : cases) {
    const std::vector<int16_t> in = speech(static_cast<size_t>(rc.ns));
    const std::string coeff = with_channels(rc.channels);
    const reference_result ref = reference_run(in, rc.ns, rc.fr, coeff);
    for (int workers : rc.workers) {
      SCOPED_TRACE(testing::Message()
                   << rc.channels << " channels, " << rc.ns << " samples, frames of " << rc.fr
                   << ", blocks of " << rc.block << ", " << workers << " workers");
      const frames two = run(in, coeff, rc.fr, workers, rc.block, 2);
      const frames four = run(in, coeff, rc.fr, workers, rc.block, 4);
      ASSERT_EQ(four.env.size(), static_cast<size_t>(ref.frames) * max_channels);
      EXPECT_TRUE(same_bits(four.env, two.env));
      EXPECT_TRUE(same_bits(four.syn, two.syn));
      EXPECT_TRUE(same_bits(four.env, ref.env));
      EXPECT_TRUE(same_bits(four.syn, ref.syn));
    }
  }
}

// The pre-filter and the cascade's rows, four samples to a register, against the two-lane forms:
// blocks one after another of every length around the fours and the pieces of 512 (the state
// carried from each to the next), rows a padded stride apart, slices starting inside the block;
// nothing outside a slice's rows written.
#if defined(EARMODEL_WIDE)
TEST(EarmodelLanes, WidePrefilterAndCascadeAreTheTwoLanes) {
  if (!wide_lanes_available())
    GTEST_SKIP() << "no AVX2 on this processor: only the two-lane kernel runs here";
  auto two = std::make_unique<EAR_MODEL>();
  auto four = std::make_unique<EAR_MODEL>();
  {
    auto e_d = std::make_unique<ENVELOPE_DETECTOR>();
    auto s_d = std::make_unique<SYNCHRONY_DETECTOR>();
    coefficient_values cv;
    ASSERT_EQ(coefficients_from_text_(shipped_coeff(), &cv), 0);
    ASSERT_EQ(hearing_model_from_values_(cv, two.get(), e_d.get(), s_d.get()), 0);
    std::memcpy(static_cast<void*>(four.get()), two.get(), sizeof(EAR_MODEL));
  }
  const auto nf = static_cast<int16_t>(two->l_fi);
  const std::vector<int16_t> in = speech(20000);
  size_t at = 0;
  for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 9, 511, 512, 513, 1030, 4096}) {
    SCOPED_TRACE(testing::Message() << "block of " << n);
    std::vector<double> x(n), pre_two(n), pre_four(n);
    for (int t = 0; t < n; ++t) x[t] = in[at++];
    ear_prefilter_block_(x.data(), pre_two.data(), n, two.get());
    ear_prefilter_block_wide_(x.data(), pre_four.data(), n, four.get());
    ASSERT_TRUE(same_bits(pre_two, pre_four));
    ASSERT_EQ(std::memcmp(two->pfe, four->pfe, sizeof two->pfe), 0);

    const int stride = n + 8;
    double h1[max_channels], h2[max_channels];
    ear_cascade_inputs_(pre_two.data(), 0, two.get(), nf, h1, h2);
    for (int a : {0, 1, 5, 600}) {
      if (a > n) continue;
      SCOPED_TRACE(testing::Message() << "rows from " << a);
      double s1[max_channels], s2[max_channels];
      ear_cascade_inputs_(pre_two.data(), a, two.get(), nf, s1, s2);
      std::vector<double> rows_two(static_cast<size_t>(stride) * nf, -7.0), rows_four(rows_two);
      ear_cascade_rows_(pre_two.data(), rows_two.data(), stride, a, n, s1, s2, two.get(), nf);
      ear_cascade_rows_wide_(pre_two.data(), rows_four.data(), stride, a, n, s1, s2, four.get(), nf);
      ASSERT_TRUE(same_bits(rows_two, rows_four));
      for (int c = 0; c < nf; ++c)
        for (int t = 0; t < stride; ++t)
          if (t < a || t >= n) {
            ASSERT_EQ(rows_four[static_cast<size_t>(c) * stride + t], -7.0) << c << " " << t;
          }
    }
    ear_cascade_advance_(pre_two.data(), n, two.get(), nf);
    ear_cascade_advance_(pre_four.data(), n, four.get(), nf);
  }
  ASSERT_EQ(std::memcmp(two.get(), four.get(), sizeof(EAR_MODEL)), 0);
}
#endif

// The transduction of a row, four values at a time around the library calls, is each value's:
// every pattern of signs in a four, zeros of both signs (the exp branch), values that saturate
// or vanish, infinities and NaN, rows that end anywhere in a four and across the runs of 256;
// by the exact inverse of 2048 and by division.
#if defined(EARMODEL_WIDE)
TEST(EarmodelLanes, TransductionRowIsEachValues) {
  if (!wide_lanes_available())
    GTEST_SKIP() << "no AVX2 on this processor: only the two-lane kernel runs here";
  auto e_m = std::make_unique<EAR_MODEL>();
  auto e_d = std::make_unique<ENVELOPE_DETECTOR>();
  auto s_d = std::make_unique<SYNCHRONY_DETECTOR>();
  coefficient_values cv;
  ASSERT_EQ(coefficients_from_text_(shipped_coeff(), &cv), 0);
  ASSERT_EQ(hearing_model_from_values_(cv, e_m.get(), e_d.get(), s_d.get()), 0);
  const EAR_SHARED by_inverse = ear_shared_(e_m.get());
  ASSERT_NE(by_inverse.inv_max_amp_tr, 0.0);
  e_m->max_amp_tr = 3000.0;
  const EAR_SHARED by_division = ear_shared_(e_m.get());
  ASSERT_EQ(by_division.inv_max_amp_tr, 0.0);

  const double inf = std::numeric_limits<double>::infinity();
  const double special[] = {0.0,   -0.0, 4e-320, -4e-320, 1e-9,   -1e-9, 1.0,  -1.0,         2048.0,
                            -2048, 31.5, -31.5,  1e300,   -1e300, inf,   -inf, std::nan(""), -std::nan("")};
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  for (const EAR_SHARED* k : {&by_inverse, &by_division}) {
    for (long n : {0L, 1L, 2L, 3L, 4L, 5L, 7L, 8L, 64L, 255L, 256L, 257L, 263L, 1000L}) {
      SCOPED_TRACE(testing::Message()
                   << n << " values, " << (k->inv_max_amp_tr != 0 ? "inverse" : "division"));
      std::vector<double> row(n);
      for (long i = 0; i < n; ++i) {
        const uint32_t r = next();
        row[i] = r % 5 == 0 ? special[(r >> 8) % std::size(special)]
                            : ((r >> 8) % 20001 - 10000.0) * (r % 7 == 1 ? 1e-3 : 1.0);
      }
      std::vector<double> expected(row);
      for (double& v : expected) v = transduction_(v, *k);
      transduction_row_wide_(row.data(), n, *k);
      ASSERT_TRUE(same_bits(row, expected));
    }
  }
  // A few by value: rest (both zeros take exp: 2.35 * 1), saturation and the sign's branches.
  double fixed[8] = {0.0, -0.0, inf, -inf, -1e300, 0.0, 0.0, 0.0};
  transduction_row_wide_(fixed, 8, by_inverse);
  EXPECT_EQ(fixed[0], 2.35);
  EXPECT_EQ(fixed[1], 2.35);
  EXPECT_DOUBLE_EQ(fixed[2], 2.35 * (10.0 * M_PI / 2 + 1.0));
  EXPECT_EQ(fixed[3], 0.0);
  EXPECT_EQ(fixed[4], 0.0);
}
#endif
