// The initialisation: the checking values at 16000 Hz, the coefficient formulas, the way
// coeff.dat is read, and what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include "earmodel/errlog.h"
#include "earmodel/init.h"
#include "earmodel/tests/material.h"

using namespace earmodel;

namespace {

// One block holds all three records, so a single memset reaches every byte of them. After init, a
// zero can therefore only come from the initialisation, and a byte still at 0xab is one it left
// alone or happened to set to that value.
struct records {
  EAR_MODEL e_m;
  ENVELOPE_DETECTOR e_d;
  SYNCHRONY_DETECTOR s_d;
  records() {
    std::memset(static_cast<void*>(this), 0xab, sizeof *this);  // what a fresh heap block may hold
  }
  // Writes coeff.dat into the current directory and returns the initialisation's code, 0 for
  // success. Callers must already stand in a scratch directory.
  int init(const std::string& coeff) {
    write_file("coeff.dat", coeff);
    return hearing_model_initialization_(&e_m, &e_d, &s_d);
  }
};

std::string replace_line(const std::string& text, int line, const std::string& with) {
  size_t pos = 0;
  for (int i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(0, pos) + with + text.substr(text.find('\n', pos));
}

// Counts from 0 as well and returns the line without its newline.
std::string line_of(const std::string& text, int line) {
  size_t pos = 0;
  for (int i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

}  // namespace

TEST(EarmodelInit, CheckingValuesAt16000Hz) {
  // InDir takes the path of dir, so dir is declared first; on leaving the test, `here` is
  // destroyed before it.
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  auto r = std::make_unique<records>();
  ASSERT_EQ(r->init(shipped_coeff()), 0);
  EXPECT_EQ(r->e_m.fs, 16000.0);
  EXPECT_EQ(r->e_m.l_fi, 40);
  EXPECT_EQ(r->e_m.ts, 6.25e-5);
  // The adaptation rates come from single-precision time constants, to the last bit.
  EXPECT_EQ(r->e_m.mua_ad, 58.33333463718497);
  EXPECT_EQ(r->e_m.mub_ad, 8.333333519597852);

  // Each tolerance is one unit in the last digit of its expected value. The alphas are recovered
  // from the stored coefficients: a_sr[4] is the fourth power of alpha, a_ra[1] is minus alpha,
  // and a_ls[1] and a_ed[1] are minus twice alpha.
  struct check {
    const char* what;
    double got, expected, tolerance;
  } checks[] = {
      {"alpha_sr", std::pow(r->e_m.a_sr[4], 0.25), 0.2096114, 1e-7},
      {"gain_sr", r->e_m.gain_sr, 0.3902678, 1e-7},
      {"alpha_ra", -r->e_m.a_ra[1], 0.9793822, 1e-7},
      {"gain_ra", r->e_m.gain_ra, 4.123564e-5, 1e-11},
      {"alpha_ls", -r->e_d.a_ls[1] / 2, 0.9938081, 1e-7},
      {"gain_ls", r->e_d.gain_ls, 3.834000e-5, 1e-11},
      {"alpha_ed", -r->s_d.a_ed[1] / 2, 0.9847331, 1e-7},
      {"gain_ed", r->s_d.gain_ed, 2.330775e-4, 1e-10},
      {"cn_ad", r->e_m.ade[0].cn_ad, 2.05615, 1e-5},
      {"delta_di", r->s_d.delta_di, 33.466614, 1e-6},
  };
  for (const check& c : checks) EXPECT_NEAR(c.got, c.expected, c.tolerance) << c.what;
  // Exact equality can be asked because multiplying and dividing by 2 loses no bits. The decays
  // correspond to time constants of 161 and 65 samples.
  EXPECT_EQ(-r->e_d.a_ls[1] / 2, std::exp(-1 / 161.0));
  EXPECT_EQ(-r->s_d.a_ed[1] / 2, std::exp(-1 / 65.0));
  EXPECT_EQ(r->e_m.ade[39].sn_ad, 2.35);
  EXPECT_EQ(r->s_d.beta_di, 1.0);
  EXPECT_EQ(r->s_d.a0_tr, 4.0);
  EXPECT_EQ(r->e_m.max_amp_tr, 2048.0);

  // Delays count taps, not samples. Even channels up to 20 run their line at twice the rate, so
  // channel 0's 5 taps are 2.5 samples, 16000 / 2.5 = 6400 Hz, while channel 1's 3 taps are 3
  // samples, 5333.3 Hz. From channel 21 on, a tap is one sample.
  const double delays[40] = {5,  3,  7,  4,  9,  5,  11, 6,  13, 7,  15, 8,  17, 9,  19, 10, 21, 11, 23, 12,
                             25, 13, 14, 15, 16, 17, 19, 21, 23, 25, 27, 30, 33, 37, 42, 49, 58, 70, 89, 123};
  for (int k = 0; k < 40; ++k) EXPECT_EQ(r->s_d.delay_de[k], delays[k]) << k;
}

// Each section's coefficients from its radius and angle, formed in the order written.
TEST(EarmodelInit, SectionsFromRadiiAndAngles) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  auto r = std::make_unique<records>();
  // After the frequency come angle and radius of the poles (0.3, 0.95), of the series zeros (0.7,
  // 0.99) and of the parallel zeros (0.2, 0.9), then hm = 4 and g = 2.
  std::string coeff = replace_line(shipped_coeff(), 7, "0 0.3 0.95 0.7 0.99 0.2 0.9 4 2");
  coeff = replace_line(coeff, 41, "0.5 0.6 0.7 0.8");
  coeff = replace_line(coeff, 42, "0.1 0.2 0.3 0.4");
  ASSERT_EQ(r->init(coeff), 0);
  const FILTERING_ELEMENT& f = r->e_m.fie[7];
  EXPECT_EQ(f.b_s_fi[1], -2 * 0.99 * std::cos(0.7));
  EXPECT_EQ(f.b_s_fi[2], 0.99 * 0.99);
  const double zc = std::cos(0.2), pc = std::cos(0.3);
  // The parallel section is a second-order section squared: (1 - 2rc z^-1 + r^2 z^-2)^2 has the
  // middle term 2r^2(2c^2 + 1). The comparison is to the last bit, so regrouping the products,
  // here or in the initialisation, can fail the test.
  const double bz[5] = {1, 0.9 * -4 * zc, 0.9 * 0.9 * 2 * (std::pow(zc, 2.0) * 2 + 1),
                        std::pow(0.9, 3.0) * -4 * zc, std::pow(0.9, 4.0)};
  const double ap[5] = {1, 0.95 * -4 * pc, 0.95 * 0.95 * 2 * (std::pow(pc, 2.0) * 2 + 1),
                        std::pow(0.95, 3.0) * -4 * pc, std::pow(0.95, 4.0)};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.b_p_fi[i], bz[i]) << i;
    EXPECT_EQ(f.a_p_fi[i], ap[i]) << i;
    EXPECT_EQ(f.d_p_fi[i], 0.0);
  }
  // g / hm = 2 / 4.
  EXPECT_EQ(f.ovg_fi, 0.5);
  const double rm[4] = {0.5, 0.6, 0.7, 0.8}, rp[4] = {0.1, 0.2, 0.3, 0.4};
  // Column k of the two pre-filter lines, radii first and angles second, belongs to section k.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(r->e_m.pfe[k].b_pf[0], 1.0);
    EXPECT_EQ(r->e_m.pfe[k].b_pf[1], -2 * rm[k] * std::cos(rp[k]));
    EXPECT_EQ(r->e_m.pfe[k].b_pf[2], rm[k] * rm[k]);
  }
  // (1 - a z^-1)^4 for the synchrony reduction.
  const double a = std::exp(-1 / (4.0e-5 * 16000.0));
  // The time constant is 4.0e-5 * 16000 = 0.64 samples, so a = exp(-1.5625), about 0.2096, the
  // alpha_sr of the checking values.
  EXPECT_EQ(r->e_m.a_sr[1], -4 * a);
  EXPECT_EQ(r->e_m.a_sr[2], 6 * a * a);
  EXPECT_EQ(r->e_m.a_sr[3], -4 * std::pow(a, 3.0));
  EXPECT_EQ(r->e_m.a_sr[4], std::pow(a, 4.0));
}

// The channels are one stream of numbers: a tenth number on a channel line shifts every later
// value, while the skips that find line 41 and the pre-filter follow the lines.
TEST(EarmodelInit, ChannelValuesAreAFreeStream) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  const std::string coeff = shipped_coeff();
  auto plain = std::make_unique<records>();
  ASSERT_EQ(plain->init(coeff), 0);
  auto shifted = std::make_unique<records>();
  ASSERT_EQ(shifted->init(replace_line(coeff, 0, line_of(coeff, 0) + " 3.0")), 0);
  // Channel 0 has taken its nine values before the extra number comes. Comparing raw bytes works
  // because both records started from the same fill.
  EXPECT_EQ(std::memcmp(&plain->e_m.fie[0], &shifted->e_m.fie[0], sizeof(FILTERING_ELEMENT)), 0);
  // Channel 1 now reads 3.0 as dcp_f, so its g is what was its hm, and its hm its dcz_m.
  std::istringstream line1(line_of(coeff, 1));
  double v[9];
  for (double& x : v) line1 >> x;
  EXPECT_EQ(shifted->e_m.fie[1].ovg_fi, v[7] / v[6]);
  EXPECT_EQ(std::memcmp(plain->e_m.pfe, shifted->e_m.pfe, sizeof plain->e_m.pfe), 0);
}

// Fewer channels: line 41 gives the count, the unused channel lines stay in place and the
// pre-filter still comes from lines 42 and 43.  Entries from the count on are never touched.
TEST(EarmodelInit, FewerChannels) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  const std::string coeff = shipped_coeff();
  auto full = std::make_unique<records>();
  ASSERT_EQ(full->init(coeff), 0);
  auto part = std::make_unique<records>();
  ASSERT_EQ(part->init(replace_line(coeff, 40, "16000 20")), 0);
  EXPECT_EQ(part->e_m.l_fi, 20);
  EXPECT_EQ(std::memcmp(full->e_m.pfe, part->e_m.pfe, sizeof full->e_m.pfe), 0);
  EXPECT_EQ(std::memcmp(full->e_m.fie, part->e_m.fie, 20 * sizeof(FILTERING_ELEMENT)), 0);
  // The delay table does not depend on the channel count: all 40 entries are set even when 20
  // channels run.
  EXPECT_EQ(std::memcmp(full->s_d.delay_de, part->s_d.delay_de, sizeof full->s_d.delay_de), 0);
  const unsigned char* untouched = reinterpret_cast<const unsigned char*>(&part->e_m.fie[20]);
  // ASSERT stops at the first changed byte instead of reporting thousands.
  for (size_t i = 0; i < 20 * sizeof(FILTERING_ELEMENT); ++i) ASSERT_EQ(untouched[i], 0xab);
  const unsigned char* lse = reinterpret_cast<const unsigned char*>(&part->e_d.lse[20]);
  for (size_t i = 0; i < 20 * sizeof(LINEAR_SMOOTHING_ELEMENT); ++i) ASSERT_EQ(lse[i], 0xab);
}

TEST(EarmodelInit, RefusesBadFiles) {
  const std::string coeff = shipped_coeff();
  // The texts are cut or altered at one place each. "40 lines only" ends before the line with fs
  // and the count, "no pre-filter" just after it; hm is the eighth number of a channel line.
  struct bad_case {
    const char* what;
    std::string text;
    int code;
  } cases[] = {
      {"empty", "", err_read_coeff},
      {"40 lines only", coeff.substr(0, coeff.find("16000 40")), err_read_coeff},
      {"no pre-filter", coeff.substr(0, coeff.find('\n', coeff.find("16000 40")) + 1), err_read_coeff},
      {"a channel value that is no number", replace_line(coeff, 3, "0 x 1 1 1 1 1 1 1"), err_read_coeff},
      {"fs zero", replace_line(coeff, 40, "0 40"), err_bad_fs},
      {"fs infinite", replace_line(coeff, 40, "inf 40"), err_bad_fs},
      {"no channels", replace_line(coeff, 40, "16000 0"), err_bad_channels},
      {"41 channels", replace_line(coeff, 40, "16000 41"), err_bad_channels},
      {"negative channels", replace_line(coeff, 40, "16000 -3"), err_bad_channels},
      {"hm zero", replace_line(coeff, 39, "130 0.05 0.98 0.09 0.01 0.06 0.99 0 0.0625"), err_zero_hm},
  };
  for (const bad_case& bc : cases) {
    SCOPED_TRACE(bc.what);
    testkit::ScratchDir dir("earmodel-test");
    testkit::InDir here(dir.path());
    auto r = std::make_unique<records>();
    EXPECT_EQ(r->init(bc.text), bc.code);
  }
  // This directory has no coeff.dat, so the initialisation is called directly: records::init would
  // write one first.
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  auto r = std::make_unique<records>();
  EXPECT_EQ(hearing_model_initialization_(&r->e_m, &r->e_d, &r->s_d), err_open_coeff);
}
