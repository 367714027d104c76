// The filter sections and the three stages, one sample at a time, on hand-made records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "earmodel/direct.h"
#include "earmodel/ear.h"
#include "earmodel/envelope.h"
#include "earmodel/synchro.h"

using namespace earmodel;

namespace {

std::mt19937_64 rng(12345);
double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

}  // namespace

// Each fixed-order member is the general member with its orders, value for value.
TEST(EarmodelDirect, FixedMembersMatchGeneralMember) {
  enum { d10, d20, d02, d40, d44 };
  struct order {
    int which, m, l;
  } orders[] = {{d10, 1, 0}, {d20, 2, 0}, {d02, 0, 2}, {d40, 4, 0}, {d44, 4, 4}};
  for (const order& o : orders) {
    SCOPED_TRACE(o.which);
    double a[5], b[5];
    for (int i = 0; i < 5; ++i) {
      a[i] = uniform(-0.3, 0.3);
      b[i] = uniform(-1, 1);
    }
    double d1[5] = {}, d2[5] = {};
    for (int n = 0; n < 200; ++n) {
      double x = uniform(-100, 100), y1, y2;
      direct_(x, d1, a, static_cast<int16_t>(o.m), b, static_cast<int16_t>(o.l), &y1);
      switch (o.which) {
        case d10:
          direct10_(x, d2, a, b, &y2);
          break;
        case d20:
          direct20_(x, d2, a, b, &y2);
          break;
        case d02:
          direct02_(x, d2, b, &y2);
          break;
        case d40:
          direct40_(x, d2, a, b, &y2);
          break;
        default:
          direct44_(x, d2, a, b, &y2);
          break;
      }
      ASSERT_EQ(y1, y2) << n;
      ASSERT_EQ(std::memcmp(d1, d2, sizeof d1), 0) << n;
    }
  }
}

TEST(EarmodelDirect, ImpulseResponsesAndRestState) {
  const double b[3] = {0.5, -0.25, 2};
  double d[3] = {};
  double y;
  const double expect[5] = {0.5, -0.25, 2, 0, 0};
  for (int n = 0; n < 5; ++n) {
    direct02_(n == 0 ? 1.0 : 0.0, d, b, &y);
    EXPECT_EQ(y, expect[n]);
  }
  const double a[2] = {99, -0.5}, one[1] = {1};
  double d1[2] = {};
  double p = 1;
  for (int n = 0; n < 6; ++n, p *= 0.5) {
    direct10_(n == 0 ? 1.0 : 0.0, d1, a, one, &y);  // a[0] is never read
    EXPECT_EQ(y, p);
  }
  // From rest: the first output is b[0] x, and d[0] = d[1] = x.
  double a4[5] = {1, 0.1, 0.2, 0.3, 0.4}, b4[5] = {3, 1, 1, 1, 1}, d4[5] = {};
  direct44_(2.0, d4, a4, b4, &y);
  EXPECT_EQ(y, 6.0);
  EXPECT_EQ(d4[0], 2.0);
  EXPECT_EQ(d4[1], 2.0);
  EXPECT_EQ(d4[2], 0.0);
  // No poles, no zeros: y = b[0] x and nothing moves.
  double d0[1] = {5};
  direct_(3.0, d0, a4, 0, b4, 0, &y);
  EXPECT_EQ(y, 9.0);
  EXPECT_EQ(d0[0], 3.0);
}

namespace {

// A small model: four channels with made-up stable sections and the built-in hair-cell values.
std::unique_ptr<EAR_MODEL> small_model() {
  auto m = std::make_unique<EAR_MODEL>();
  std::memset(static_cast<void*>(m.get()), 0, sizeof *m);
  for (auto& p : m->pfe) {
    p.b_pf[0] = 1;
    p.b_pf[1] = -0.3;
    p.b_pf[2] = 0.1;
  }
  for (int c = 0; c < 4; ++c) {
    FILTERING_ELEMENT& f = m->fie[c];
    f.b_s_fi[0] = 1;
    f.b_s_fi[1] = -1.2 + 0.1 * c;
    f.b_s_fi[2] = 0.8;
    const double a[5] = {1, -1.6, 1.5, -0.6, 0.12}, b[5] = {1, -0.5, 0.3, -0.1, 0.05};
    std::memcpy(f.a_p_fi, a, sizeof a);
    std::memcpy(f.b_p_fi, b, sizeof b);
    f.ovg_fi = 0.01 * (c + 1);
    m->ade[c].sn_ad = 2.35;
    m->ade[c].cn_ad = 2.05615;
  }
  m->a_tr = 10;
  m->b_tr = 65;
  m->ghw_tr = 2.35;
  m->max_amp_tr = 2048;
  m->mua_ad = 58.33333463718497;
  m->mub_ad = 8.333333519597852;
  m->ts = 1 / 16000.0;
  const double a_sr[5] = {1, -0.8, 0.24, -0.032, 0.0016};
  std::memcpy(m->a_sr, a_sr, sizeof a_sr);
  m->b_sr[0] = 1;
  m->gain_sr = std::pow(0.8, 4.0);
  m->a_ra[1] = -0.98;
  m->b_ra[0] = 1;
  m->gain_ra = 0.002 * 0.02;
  return m;
}

}  // namespace

TEST(EarmodelEar, RestAndTransduction) {
  auto m = small_model();
  EAR_SHARED k = ear_shared_(m.get());
  // y = 0 takes the exp branch: 1, times ghw_tr.
  ADAPTATION_ELEMENT ad{0, 10};
  SYNCHRONY_REDUCTION_ELEMENT sr{};
  RAPID_ADAPTATION_ELEMENT ra{};
  hair_cell_(0.0, ad, sr, ra, k);
  EXPECT_EQ(ad.sn_ad, 2.35);
  hair_cell_(-0.0, ad, sr, ra, k);
  EXPECT_EQ(ad.sn_ad, 2.35);
  hair_cell_(2048.0 * 0.01, ad, sr, ra, k);
  EXPECT_EQ(ad.sn_ad, 2.35 * (10 * std::atan(65 * 0.01) + 1.0));
  hair_cell_(-2048.0 * 0.001, ad, sr, ra, k);
  EXPECT_EQ(ad.sn_ad, 2.35 * std::exp(650 * -0.001));

  // s equal to c: no output and the content decays.
  ADAPTATION_ELEMENT eq{1.5, 1.5};
  SYNCHRONY_REDUCTION_ELEMENT sr2{};
  RAPID_ADAPTATION_ELEMENT ra2{};
  EXPECT_EQ(hair_cell_(0.0, eq, sr2, ra2, k), 0.0);
  EXPECT_EQ(eq.cn_ad, 1.5 * (1 - k.mub_ad * k.ts));
}

// A step shows in the adaptation output one sample after it reaches the transduction.
TEST(EarmodelEar, AdaptationIsOneSampleLate) {
  auto m = small_model();
  EAR_SHARED k = ear_shared_(m.get());
  ADAPTATION_ELEMENT ad{2.35, 2.35};  // at rest: input equals content
  SYNCHRONY_REDUCTION_ELEMENT sr{};
  RAPID_ADAPTATION_ELEMENT ra{};
  EXPECT_EQ(hair_cell_(4096.0, ad, sr, ra, k), 0.0);  // the big step is only stored
  EXPECT_GT(hair_cell_(0.0, ad, sr, ra, k), 1.0);
}

// Channel k depends on the cascade up to k only; nf = 0 runs the pre-filter alone.
TEST(EarmodelEar, ChannelOrderAndCascade) {
  auto a = small_model(), b = small_model();
  b->fie[2].b_s_fi[1] = 0.7;
  b->fie[2].ovg_fi = 5;
  double ya[4], yb[4];
  for (int n = 0; n < 300; ++n) {
    double x = 1000 * std::sin(0.3 * n), xa = x, xb = x;
    ear_model_(&xa, ya, a.get(), 4);
    ear_model_(&xb, yb, b.get(), 4);
    ASSERT_EQ(ya[0], yb[0]);
    ASSERT_EQ(ya[1], yb[1]);
  }
  EXPECT_NE(ya[2], yb[2]);
  EXPECT_NE(ya[3], yb[3]);

  auto c = small_model();
  double x = 100, out[4] = {-1, -1, -1, -1};
  ear_model_(&x, out, c.get(), 0);
  EXPECT_EQ(x, 100 * 1.0);  // pre-filter from rest: b0 = 1
  EXPECT_EQ(out[0], -1);
}

// The split form (pre-filter and cascade for a block, then each channel alone) is the stage,
// for blocks shorter than the cascade's reach of 2 * nf samples too; the state after the block,
// which the cascade's advance forms without the rows, is the stage's.
TEST(EarmodelEar, BlockFormIsTheStage) {
  auto a = small_model(), b = small_model();
  // Up to and across the pieces of 512 the block form takes at a time.
  for (int n : {1, 2, 3, 7, 8, 9, 257, 511, 512, 513, 1300}) {
    std::vector<double> x(n), pre(n), series(4 * n);
    for (int t = 0; t < n; ++t) x[t] = uniform(-20000, 20000);
    ear_prefilter_block_(x.data(), pre.data(), n, b.get());
    ear_cascade_block_(pre.data(), series.data(), n, n, b.get(), 4);
    EAR_SHARED k = ear_shared_(b.get());
    std::vector<double> blocked(4 * n);
    for (int c = 0; c < 4; ++c)
      for (int t = 0; t < n; ++t)
        blocked[c * n + t] =
            hair_cell_(filter_parallel_(series[c * n + t], b->fie[c]), b->ade[c], b->sre[c], b->rae[c], k);
    for (int t = 0; t < n; ++t) {
      double xin = x[t], yn[4];
      ear_model_(&xin, yn, a.get(), 4);
      for (int c = 0; c < 4; ++c) ASSERT_EQ(yn[c], blocked[c * n + t]) << n << " " << t << " " << c;
    }
    ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(EAR_MODEL)), 0) << n;
  }
}

// Slices of a block, cut anywhere (inside the cascade's reach of 2 * nf samples too), give the
// rows the whole block gives; so do blocks whose rows are formed from their starting inputs after
// the state has moved on past them.
TEST(EarmodelEar, CascadeSlicesAreTheBlock) {
  auto whole = small_model(), sliced = small_model(), ahead = small_model();
  // Slices shorter and longer than the pieces of 512 the rows are formed in.
  const int n = 1100;
  const std::vector<std::vector<int>> cuts = {
      {0, 1, 2, 3, 5, 9, 300, 1100}, {0, 7, 8, 150, 299, 513, 1099, 1100}, {0, 1100}};
  std::vector<double> x(n), pre(n), rows_whole(4 * n), rows_sliced(4 * n), rows_ahead(4 * n);
  for (const std::vector<int>& cut : cuts) {
    for (int t = 0; t < n; ++t) x[t] = uniform(-20000, 20000);
    ear_prefilter_block_(x.data(), pre.data(), n, whole.get());
    ear_prefilter_block_(x.data(), pre.data(), n, sliced.get());
    ear_prefilter_block_(x.data(), pre.data(), n, ahead.get());
    ear_cascade_block_(pre.data(), rows_whole.data(), n, n, whole.get(), 4);
    for (size_t i = 1; i < cut.size(); ++i)
      ear_cascade_slice_(pre.data(), rows_sliced.data(), n, cut[i - 1], cut[i], sliced.get(), 4);
    ear_cascade_advance_(pre.data(), n, sliced.get(), 4);
    double h1[4], h2[4];
    ear_cascade_inputs_(pre.data(), 0, ahead.get(), 4, h1, h2);
    ear_cascade_advance_(pre.data(), n, ahead.get(), 4);
    ear_cascade_rows_(pre.data(), rows_ahead.data(), n, 0, n, h1, h2, ahead.get(), 4);
    ASSERT_EQ(std::memcmp(rows_whole.data(), rows_sliced.data(), rows_whole.size() * sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(rows_whole.data(), rows_ahead.data(), rows_whole.size() * sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(whole.get(), sliced.get(), sizeof(EAR_MODEL)), 0);
    ASSERT_EQ(std::memcmp(whole.get(), ahead.get(), sizeof(EAR_MODEL)), 0);
  }
}

TEST(EarmodelEnvelope, TwoStepsPerSample) {
  auto e = std::make_unique<ENVELOPE_DETECTOR>();
  std::memset(static_cast<void*>(e.get()), 0, sizeof *e);
  const double alpha = 0.99;
  e->a_ls[0] = 1;
  e->a_ls[1] = -2 * alpha;
  e->a_ls[2] = alpha * alpha;
  e->b_ls[0] = 1;
  e->gain_ls = (1 - alpha) * (1 - alpha);
  double xn[3] = {3.0, 0.0, -2.0}, yn[3];
  envelope_detector_(xn, yn, e.get(), 3);
  EXPECT_EQ(e->lse[0].d_ls[2], 3.0);                       // first step: w = x
  EXPECT_EQ(e->lse[0].d_ls[1], 3.0 - 3.0 * (-2 * alpha));  // second: x (1 + 2 alpha)
  EXPECT_EQ(yn[0], (3.0 - 3.0 * (-2 * alpha)) * e->gain_ls);
  EXPECT_EQ(yn[1], 0.0);
  // A negative value: magnitude first, then the value itself.
  EXPECT_EQ(e->lse[2].d_ls[2], 2.0);
  EXPECT_EQ(e->lse[2].d_ls[1], -2.0 - 2.0 * (-2 * alpha));

  // A held constant input settles to itself: gain 1 at zero frequency.
  for (int n = 0; n < 20000; ++n) {
    double c[3] = {5.0, 5.0, 5.0};
    envelope_detector_(c, yn, e.get(), 1);
  }
  EXPECT_NEAR(yn[0], 5.0, 1e-9);
}

namespace {

// The delay line as a plain array shifted every time, for comparison with the ring.
struct plain_line {
  double d[124] = {};
  void step(double x, int j2, bool midpoint, double* dj2) {
    if (midpoint) {
      d[0] = x - (x - d[0]) / 2.0;
      for (int t = j2; t >= 1; --t) d[t] = d[t - 1];
    }
    d[0] = x;
    *dj2 = d[j2];
    for (int t = j2; t >= 1; --t) d[t] = d[t - 1];
  }
};

}  // namespace

// The ring gives every channel the delayed value a shifted line gives, at every delay.
TEST(EarmodelSynchrony, RingMatchesShiftedLine) {
  const double a[3] = {1, 0, 0}, b[3] = {1, 0, 0};
  for (int j2 : {0, 1, 2, 3, 5, 25, 64, 122, 123})
    for (bool mid : {false, true}) {
      SCOPED_TRACE(std::to_string(j2) + (mid ? " midpoint" : ""));
      DELAYING_ELEMENT de{};
      ENVELOPE_DETECTOR_ELEMENT ed{};
      plain_line pl;
      for (int n = 0; n < 600; ++n) {
        double x = uniform(-5, 5), expect, ysum, ydif;
        pl.step(x, j2, mid, &expect);
        // With a pass-through smoother the sum reveals the delayed value.
        synchrony_step_(x, de, ed, j2, mid, 1.0, a, b, &ysum, &ydif);
        double v = x + expect;
        ASSERT_EQ(ysum, v < 0 ? -v : v) << n;
        double w = x - expect;
        ASSERT_EQ(ydif, w < 0 ? -w : w) << n;
      }
    }
}

TEST(EarmodelSynchrony, RestAndMidpoint) {
  auto s = std::make_unique<SYNCHRONY_DETECTOR>();
  std::memset(static_cast<void*>(s.get()), 0, sizeof *s);
  for (int k = 0; k < 40; ++k) s->delay_de[k] = 5;
  const double alpha = 0.98;
  s->a_ed[0] = 1;
  s->a_ed[1] = -2 * alpha;
  s->a_ed[2] = alpha * alpha;
  s->b_ed[0] = 1;
  s->gain_ed = (1 - alpha) * (1 - alpha);
  s->delta_di = 33.466614;
  s->beta_di = 1;
  s->a0_tr = 4;
  double xn[40] = {}, yn[40];
  synchrony_detector_(xn, yn, s.get(), 40);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(yn[k], 4 * std::atan(-33.466614 / 1e-11 / 4));
  // Channel 0 inserts the midpoint x/2 ahead of x; channel 1 does not.
  xn[0] = xn[1] = 6;
  synchrony_detector_(xn, yn, s.get(), 2);
  EXPECT_EQ(delay_tap_(s->dee[0], 1), 6.0);
  EXPECT_EQ(delay_tap_(s->dee[0], 2), 3.0);
  EXPECT_EQ(delay_tap_(s->dee[1], 1), 6.0);
  EXPECT_EQ(delay_tap_(s->dee[1], 2), 0.0);
  // Channels 21 and above never take the midpoint, whatever their index parity.
  EXPECT_TRUE(synchrony_midpoint_(20));
  EXPECT_FALSE(synchrony_midpoint_(21));
  EXPECT_FALSE(synchrony_midpoint_(22));
}
