#include "earmodel/init.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "earmodel/errlog.h"

namespace earmodel {

namespace {

// Built-in constants of the hair-cell, adaptation and detector stages.
constexpr double scale_fi = 1.0e-5;
constexpr double a_tr = 10.0;
constexpr double b_tr = 65.0;
constexpr double ghw_tr = 2.35;
constexpr double max_amp_tr = 2048.0;
constexpr double s0_ad = 2.35;
constexpr float tau1_ad = 0.015f;  // the adaptation time constants are single precision
constexpr float tau2_ad = 0.12f;
constexpr double e_ad = 0.0001;
constexpr double tau_sr = 4.0e-5;
constexpr double k_ra = 0.002;
constexpr double tau_ra = 0.003;
constexpr double tau_ls = 0.01;
constexpr double tau_ed = 0.004;
constexpr double r_delta_di = 1.01;
constexpr double beta_di = 1.0;
constexpr double a0_tr = 4.0;

// Delays of the synchrony channels: half samples for channels 0, 2, ..., 20, samples otherwise.
constexpr double delay_tail[18] = {14, 15, 16, 17, 19, 21, 23, 25, 27, 30, 33, 37, 42, 49, 58, 70, 89, 123};

// A line is read the way a 300-character line buffer reads it: a longer line counts as several.
bool skip_line(std::FILE* f) {
  char buf[300];
  return std::fgets(buf, sizeof buf, f) != nullptr;
}

// The channel count as a whole number: white space, a sign, digits, read up to the first other
// character.  A count of any length comes out too large rather than wrapped into range.
bool read_count(std::FILE* f, long* count) {
  int c;
  while ((c = std::getc(f)) != EOF && std::isspace(c))
    ;
  const bool negative = c == '-';
  if (c == '+' || c == '-') c = std::getc(f);
  if (c == EOF || !std::isdigit(c)) return false;
  long v = 0;
  for (; c != EOF && std::isdigit(c); c = std::getc(f))
    if (v <= 1000) v = v * 10 + (c - '0');
  *count = negative ? -v : v;
  return true;
}

// The five coefficients of (1 - 2 r cos(theta) z^-1 + r^2 z^-2)^2.
void double_pair(double r, double theta, double* c) {
  double cs = ::cos(theta);
  c[0] = 1;
  c[1] = r * (-4) * cs;
  c[2] = r * r * 2 * (::pow(cs, 2.0) * 2 + 1);
  c[3] = ::pow(r, 3.0) * (-4) * cs;
  c[4] = ::pow(r, 4.0);
}

// Pass 1 finds fs and the channel count on line 41; pass 2 reads the channels as a free stream of
// numbers, then skips to the end of line 41 and reads the pre-filter zeros from the lines after it.
// Both passes read the text as the file would be read.
int read_coefficients(std::string_view text, coefficient_values& t) {
  if (text.empty()) return err_read_coeff;
  auto open = [&] { return ::fmemopen(const_cast<char*>(text.data()), text.size(), "r"); };
  std::FILE* f = open();
  if (!f) return err_read_coeff;
  for (int i = 0; i < 40; ++i)
    if (!skip_line(f)) {
      std::fclose(f);
      return err_read_coeff;
    }
  double fs;
  long l_fi;
  const bool got = std::fscanf(f, "%lf", &fs) == 1 && read_count(f, &l_fi);
  std::fclose(f);
  if (!got) return err_read_coeff;
  if (!(fs > 0) || !std::isfinite(fs)) return err_bad_fs;
  if (l_fi < 1 || l_fi > max_channels) return err_bad_channels;
  t.fs = fs;
  t.l_fi = static_cast<int>(l_fi);

  f = open();
  if (!f) return err_read_coeff;
  int rc = err_none;
  for (int i = 0; i < t.l_fi && rc == err_none; ++i) {
    channel_values& c = t.ch[i];
    if (std::fscanf(f, "%lf%lf%lf%lf%lf%lf%lf%lf%lf", &c.dcp_f, &c.dcp_p, &c.dcp_m, &c.scz_p, &c.scz_m,
                    &c.dcz_p, &c.dcz_m, &c.hm, &c.g) != 9)
      rc = err_read_coeff;
  }
  // The rest of the last channel line, then every line up to and including line 41.
  for (int i = 0; i < 1 + (41 - t.l_fi) && rc == err_none; ++i)
    if (!skip_line(f)) rc = err_read_coeff;
  if (rc == err_none &&
      (std::fscanf(f, "%lf%lf%lf%lf", &t.rz_m[0], &t.rz_m[1], &t.rz_m[2], &t.rz_m[3]) != 4 ||
       std::fscanf(f, "%lf%lf%lf%lf", &t.rz_p[0], &t.rz_p[1], &t.rz_p[2], &t.rz_p[3]) != 4))
    rc = err_read_coeff;
  std::fclose(f);
  return rc;
}

bool finite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Every number of the file that the model uses.
bool numbers_finite(const coefficient_values& t) {
  for (int i = 0; i < t.l_fi; ++i) {
    const channel_values& c = t.ch[i];
    const double v[] = {c.dcp_f, c.dcp_p, c.dcp_m, c.scz_p, c.scz_m, c.dcz_p, c.dcz_m, c.hm, c.g};
    if (!finite(v, 9)) return false;
  }
  return finite(t.rz_m, pre_sections) && finite(t.rz_p, pre_sections);
}

// Every coefficient the stages read, once initialised: finite numbers can still overflow.
bool records_finite(const EAR_MODEL* e_m, const ENVELOPE_DETECTOR* e_d, const SYNCHRONY_DETECTOR* s_d) {
  for (int k = 0; k < pre_sections; ++k)
    if (!finite(e_m->pfe[k].b_pf, 3)) return false;
  for (int c = 0; c < e_m->l_fi; ++c) {
    const FILTERING_ELEMENT& f = e_m->fie[c];
    if (!finite(f.b_s_fi, 3) || !finite(f.a_p_fi, 5) || !finite(f.b_p_fi, 5) || !finite(&f.ovg_fi, 1) ||
        !finite(&e_m->ade[c].cn_ad, 1))
      return false;
  }
  const double shared[] = {e_m->ts,      e_m->mua_ad,  e_m->mub_ad,  e_m->gain_sr,
                           e_m->gain_ra, e_d->gain_ls, s_d->gain_ed, s_d->delta_di};
  return finite(shared, sizeof shared / sizeof shared[0]) && finite(e_m->a_sr, 5) && finite(e_m->a_ra, 2) &&
         finite(e_d->a_ls, 3) && finite(s_d->a_ed, 3);
}

}  // namespace

int coefficients_from_text_(std::string_view text, coefficient_values* values) {
  *values = coefficient_values{};
  return read_coefficients(text, *values);
}

int coefficients_from_file_(const char* path, coefficient_values* values) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return err_open_coeff;
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return err_read_coeff;
  return coefficients_from_text_(text, values);
}

int hearing_model_initialization_(EAR_MODEL* e_m, ENVELOPE_DETECTOR* e_d, SYNCHRONY_DETECTOR* s_d) {
  coefficient_values t;
  if (int rc = coefficients_from_file_("coeff.dat", &t)) return rc;
  return hearing_model_from_values_(t, e_m, e_d, s_d);
}

int hearing_model_from_values_(const coefficient_values& t, EAR_MODEL* e_m, ENVELOPE_DETECTOR* e_d,
                               SYNCHRONY_DETECTOR* s_d) {
  if (!(t.fs > 0) || !std::isfinite(t.fs)) return err_bad_fs;
  if (t.l_fi < 1 || t.l_fi > max_channels) return err_bad_channels;
  for (int i = 0; i < t.l_fi; ++i)
    if (t.ch[i].hm == 0) return err_zero_hm;
  if (!numbers_finite(t)) return err_not_finite;
  e_m->fs = t.fs;
  e_m->l_fi = static_cast<int16_t>(t.l_fi);
  e_m->ts = 1.0 / t.fs;
  const int nf = e_m->l_fi;
  const double fs = e_m->fs;

  for (int k = 0; k < pre_sections; ++k) {
    PRE_FILTERING_ELEMENT& p = e_m->pfe[k];
    p.b_pf[0] = 1;
    p.b_pf[1] = -2 * t.rz_m[k] * ::cos(t.rz_p[k]);
    p.b_pf[2] = t.rz_m[k] * t.rz_m[k];
    p.a_pf[0] = 1;
    p.a_pf[1] = p.a_pf[2] = 0;
    p.d_pf[0] = p.d_pf[1] = p.d_pf[2] = 0;
  }

  for (int c = 0; c < nf; ++c) {
    FILTERING_ELEMENT& f = e_m->fie[c];
    f.b_s_fi[0] = 1;
    f.b_s_fi[1] = -2 * t.ch[c].scz_m * ::cos(t.ch[c].scz_p);
    f.b_s_fi[2] = t.ch[c].scz_m * t.ch[c].scz_m;
    f.a_s_fi[0] = 1;
    f.a_s_fi[1] = f.a_s_fi[2] = 0;
    f.d_s_fi[0] = f.d_s_fi[1] = f.d_s_fi[2] = 0;
    double_pair(t.ch[c].dcz_m, t.ch[c].dcz_p, f.b_p_fi);
    double_pair(t.ch[c].dcp_m, t.ch[c].dcp_p, f.a_p_fi);
    for (double& d : f.d_p_fi) d = 0;
    f.ovg_fi = t.ch[c].g / t.ch[c].hm;
  }

  e_m->scale_fi = scale_fi;
  e_m->a_tr = a_tr;
  e_m->b_tr = b_tr;
  e_m->ghw_tr = ghw_tr;
  e_m->max_amp_tr = max_amp_tr;

  const double tau1 = tau1_ad;
  const double tau2 = tau2_ad;
  e_m->mua_ad = 1 / tau1 - 1 / tau2;
  e_m->mub_ad = 1 / tau2;
  // The reservoir is scaled by 1 - (mua + mub) ts at every sample; past -1 it grows without
  // bound and the run turns to infinities: fs below 33.3 Hz cannot be run.
  if (!((e_m->mua_ad + e_m->mub_ad) * e_m->ts <= 2)) return err_bad_fs;
  for (int c = 0; c < nf; ++c) {
    e_m->ade[c].sn_ad = s0_ad;
    e_m->ade[c].cn_ad = e_m->mua_ad / (e_m->mua_ad + e_m->mub_ad) * s0_ad - e_ad;
  }

  const double n_tau_sr = tau_sr * fs;
  const double alpha_sr = ::exp(-1 / n_tau_sr);
  e_m->gain_sr = ::pow(1 - alpha_sr, 4.0);
  e_m->a_sr[0] = 1;
  e_m->a_sr[1] = -4 * alpha_sr;
  e_m->a_sr[2] = 6 * alpha_sr * alpha_sr;
  e_m->a_sr[3] = -4 * ::pow(alpha_sr, 3.0);
  e_m->a_sr[4] = ::pow(alpha_sr, 4.0);
  e_m->b_sr[0] = 1;
  for (int i = 1; i < 5; ++i) e_m->b_sr[i] = 0;
  for (int c = 0; c < nf; ++c)
    for (double& d : e_m->sre[c].d_sr) d = 0;

  const double n_tau_ra = tau_ra * fs;
  const double alpha_ra = ::exp(-1 / n_tau_ra);
  e_m->gain_ra = k_ra * (1 - alpha_ra);
  e_m->a_ra[0] = 1;
  e_m->a_ra[1] = -alpha_ra;
  e_m->b_ra[0] = 1;
  e_m->b_ra[1] = 0;
  for (int c = 0; c < nf; ++c) e_m->rae[c].d_ra[0] = e_m->rae[c].d_ra[1] = 0;

  const double n_tau_ls = tau_ls * fs;
  const double alpha_ls = ::exp(-1 / (n_tau_ls + 1));
  e_d->gain_ls = (1 - alpha_ls) * (1 - alpha_ls);
  e_d->a_ls[0] = 1;
  e_d->a_ls[1] = -2 * alpha_ls;
  e_d->a_ls[2] = alpha_ls * alpha_ls;
  e_d->b_ls[0] = 1;
  e_d->b_ls[1] = e_d->b_ls[2] = 0;
  for (int c = 0; c < nf; ++c) e_d->lse[c].d_ls[0] = e_d->lse[c].d_ls[1] = e_d->lse[c].d_ls[2] = 0;

  for (int k = 0; k <= 10; ++k) {
    s_d->delay_de[2 * k] = 2 * k + 5;
    s_d->delay_de[2 * k + 1] = k + 3;
  }
  for (int k = 0; k < 18; ++k) s_d->delay_de[22 + k] = delay_tail[k];
  for (int c = 0; c < nf; ++c) {
    std::memset(s_d->dee[c].d_de, 0, sizeof s_d->dee[c].d_de);
    s_d->dee[c].head = 0;
  }
  const double n_tau_ed = tau_ed * fs;
  const double alpha_ed = ::exp(-1 / (n_tau_ed + 1));
  s_d->gain_ed = (1 - alpha_ed) * (1 - alpha_ed);
  s_d->a_ed[0] = 1;
  s_d->a_ed[1] = -2 * alpha_ed;
  s_d->a_ed[2] = alpha_ed * alpha_ed;
  s_d->b_ed[0] = 1;
  s_d->b_ed[1] = s_d->b_ed[2] = 0;
  for (int c = 0; c < nf; ++c)
    for (int i = 0; i < 3; ++i) s_d->ede[c].d_sum_ed[i] = s_d->ede[c].d_dif_ed[i] = 0;
  const double xn0 = (e_m->mua_ad * e_m->mub_ad / (e_m->mua_ad + e_m->mub_ad)) * s0_ad;
  s_d->delta_di = 2 * (xn0 / (k_ra * xn0 + 1)) * r_delta_di;
  s_d->beta_di = beta_di;
  s_d->a0_tr = a0_tr;
  return records_finite(e_m, e_d, s_d) ? err_none : err_not_finite;
}

}  // namespace earmodel
