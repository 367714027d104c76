/*
 * Recomputes a whole run from the coefficient text and the samples. After parsing, each sample
 * passes through the pre-filter, the channel cascade, the envelope smoothing and the synchrony
 * stage, and state is carried from sample to sample and across chunks. Envelope and synchrony
 * share one output array, so the envelope must be stored before the synchrony stage overwrites it.
 * The image comes last because its scale needs the maxima of the whole run. Results are compared
 * bit for bit, so even the grouping of a sum or product matters.
 */
#include "earmodel/tests/reference.h"

#include <math.h>
#include <stdlib.h>

#include <sstream>

namespace {

// A channel row keeps the file's column order; reference_run does not use column 0. rz_m and rz_p
// are the radii and angles of the four pre-filter sections.
struct coeffs {
  double ch[40][9];
  double fs;
  int nf;
  double rz_m[4], rz_p[4];
};

// Works by line and needs at least 43 of them. A tenth number on a channel line is ignored here
// instead of shifting later values.
coeffs parse(const std::string& text) {
  coeffs c{};
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  for (int i = 0; i < 40; ++i) {
    const char* p = lines[i].c_str();
    for (int k = 0; k < 9; ++k) {
      char* end;
      c.ch[i][k] = strtod(p, &end);
      p = end;
    }
  }
  {
    const char* p = lines[40].c_str();
    char* end;
    c.fs = strtod(p, &end);
    // Goes on from where strtod stopped, so the count is the second number on the line. It must
    // not exceed 40, the size of the channel arrays.
    c.nf = static_cast<int>(strtol(end, nullptr, 10));
  }
  for (int row = 0; row < 2; ++row) {
    const char* p = lines[41 + row].c_str();
    for (int k = 0; k < 4; ++k) {
      char* end;
      (row == 0 ? c.rz_m : c.rz_p)[k] = strtod(p, &end);
      p = end;
    }
  }
  return c;
}

double mag(double v) { return v < 0 ? -v : v; }

// Maps 0..max to -80..0, cutting towards zero: half the maximum gives -40, and 0.99 of it gives 0,
// not -1. A maximum that is not positive gives the floor and avoids the division.
int scale(double v, double max) {
  if (!(max > 0)) return -80;
  return static_cast<int>(trunc((v / max - 1.0) * 80));
}

}  // namespace

std::string reference_envsyn(const std::vector<double>& env, const std::vector<double>& syn, long frames,
                             double env_max, double syn_max) {
  std::string out;
  // Declared outside the loop because the last frame's row is needed again after it.
  short row[128] = {};
  for (long n = 0; n < frames; ++n) {
    double e[40], s[40];
    for (int i = 0; i < 40; ++i) {
      // Channels are reversed, so channel 39 comes first. Negative values become 0, which keeps
      // the scaled result from going below -80.
      e[i] = env[n * 40 + 39 - i];
      s[i] = syn[n * 40 + 39 - i];
      if (e[i] < 0) e[i] = 0;
      if (s[i] < 0) s[i] = 0;
    }
    double v[128] = {};
    for (int half = 0; half < 2; ++half) {
      const double* src = half == 0 ? e : s;
      double mx = half == 0 ? env_max : syn_max;
      int base = 64 * half;
      int prev = base;
      for (int j = 0; j < 40; ++j) {
        // Integer division spreads 40 channels over 64 columns: j = 1 gives 1, j = 2 gives 3 and j
        // = 39 gives 63. The skipped column 2 is filled by the line below, halfway between its
        // neighbours. At j = 0, k equals prev, but that loop does not run, so nothing is divided
        // by zero.
        int k = base + 63 * j / 39;
        v[k] = src[j];
        for (int m = prev + 1; m < k; ++m) v[m] = v[prev] + ((v[k] - v[prev]) * (m - prev)) / (k - prev);
        prev = k;
      }
      for (int i = base; i < base + 64; ++i) row[i] = static_cast<short>(scale(v[i], mx));
    }
    // The first four rows are dropped and the last is written four times at the end. Ten frames
    // give rows 4 to 9 plus four copies of row 9, ten in all; two frames give four copies of row
    // 1.
    if (n >= 4)
      for (int i = 0; i < 128; ++i) {
        // Low byte first on any host: -80 is written as b0 ff.
        out.push_back(static_cast<char>(row[i] & 0xff));
        out.push_back(static_cast<char>((row[i] >> 8) & 0xff));
      }
  }
  if (frames > 0)
    for (int r = 0; r < 4; ++r)
      for (int i = 0; i < 128; ++i) {
        out.push_back(static_cast<char>(row[i] & 0xff));
        out.push_back(static_cast<char>((row[i] >> 8) & 0xff));
      }
  return out;
}

reference_result reference_run(const std::vector<int16_t>& input, long ns, int fr,
                               const std::string& coeff_text) {
  const coeffs c = parse(coeff_text);
  const int nf = c.nf;
  const double fs = c.fs;
  const double ts = 1.0 / fs;

  // Pre-filter and filter-bank coefficients.
  double pb[4][3];
  for (int k = 0; k < 4; ++k) {
    pb[k][0] = 1;
    pb[k][1] = -2 * c.rz_m[k] * cos(c.rz_p[k]);
    pb[k][2] = c.rz_m[k] * c.rz_m[k];
  }
  double sb[40][3], pa[40][5], pzb[40][5], gain[40];
  for (int i = 0; i < nf; ++i) {
    const double* r = c.ch[i];
    sb[i][0] = 1;
    sb[i][1] = -2 * r[4] * cos(r[3]);
    sb[i][2] = r[4] * r[4];
    // The first pass builds the zeros' polynomial and the second the poles', each a second-order
    // section squared.
    for (int which = 0; which < 2; ++which) {
      double m = which == 0 ? r[6] : r[2];
      double th = which == 0 ? r[5] : r[1];
      double* o = which == 0 ? pzb[i] : pa[i];
      o[0] = 1;
      o[1] = m * -4 * cos(th);
      o[2] = m * m * 2 * (pow(cos(th), 2.0) * 2 + 1);
      o[3] = pow(m, 3.0) * -4 * cos(th);
      o[4] = pow(m, 4.0);
    }
    gain[i] = r[8] / r[7];
  }
  // Given as literals because they stem from single-precision constants; working them out in
  // double would change the last bits.
  const double mua = 58.33333463718497, mub = 8.333333519597852;
  const double asr = exp(-1 / (4.0e-5 * fs));
  const double gsr = pow(1 - asr, 4.0);
  const double sra[5] = {1, -4 * asr, 6 * asr * asr, -4 * pow(asr, 3.0), pow(asr, 4.0)};
  const double ara = exp(-1 / (0.003 * fs));
  const double gra = 0.002 * (1 - ara);
  const double als = exp(-1 / (0.01 * fs + 1));
  const double gls = (1 - als) * (1 - als);
  const double aed = exp(-1 / (0.004 * fs + 1));
  const double ged = (1 - aed) * (1 - aed);
  // xn0 is the adaptation output at rest, about 17.135. delta is twice its value after the gain
  // control, plus one percent, about 33.467, so a steady resting input gives a negative synchrony.
  const double xn0 = (mua * mub / (mua + mub)) * 2.35;
  const double delta = 2 * (xn0 / (0.002 * xn0 + 1)) * 1.01;
  const int delays[40] = {5,  3,  7,  4,  9,  5,  11, 6,  13, 7,  15, 8,  17, 9,  19, 10, 21, 11, 23, 12,
                          25, 13, 14, 15, 16, 17, 19, 21, 23, 25, 27, 30, 33, 37, 42, 49, 58, 70, 89, 123};

  // State: every delay line as the equations name it, newest first.
  double pd[4][3] = {};
  double sd[40][3] = {}, pdl[40][5] = {};
  double sn[40], cn[40];
  double srd[40][5] = {}, rad[40][2] = {};
  double lsd[40][3] = {};
  // Static storage outlives the call, so the loop below must clear it or an earlier run's samples
  // would leak in. The 124 places hold the current sample and the longest delay, 123.
  static double line[40][124];
  for (auto& l : line)
    for (double& v : l) v = 0;
  double sumd[40][3] = {}, difd[40][3] = {};
  for (int i = 0; i < 40; ++i) {
    sn[i] = 2.35;
    // 2.35 * mua / (mua + mub) is where the update below would settle for a constant 2.35;
    // starting 0.0001 lower makes sn > cn true on the first sample.
    cn[i] = mua / (mua + mub) * 2.35 - 0.0001;
  }

  reference_result res;
  long remaining = ns;
  long pos = 0;
  for (;;) {
    long chunk = remaining >= 32756 ? 32756 : remaining;
    for (long j = 0; j < chunk; ++j, ++pos) {
      double x = input[pos];
      for (int k = 0; k < 4; ++k) {
        double y = (x * pb[k][0] + pd[k][1] * pb[k][1]) + pd[k][2] * pb[k][2];
        pd[k][2] = pd[k][1];
        pd[k][1] = x;
        x = y;
      }
      double out[40] = {};
      for (int i = 0; i < nf; ++i) {
        double s = (x * sb[i][0] + sd[i][1] * sb[i][1]) + sd[i][2] * sb[i][2];
        sd[i][2] = sd[i][1];
        sd[i][1] = x;
        // The next channel is fed by this second-order section, not by the resonator output p, so
        // channels must run in ascending order.
        x = s;
        double* d = pdl[i];
        double w = s - d[1] * pa[i][1] - d[2] * pa[i][2] - d[3] * pa[i][3] - d[4] * pa[i][4];
        double p = w * pzb[i][0] + d[1] * pzb[i][1] + d[2] * pzb[i][2] + d[3] * pzb[i][3] + d[4] * pzb[i][4];
        d[4] = d[3];
        d[3] = d[2];
        d[2] = d[1];
        d[1] = w;
        p = p * gain[i];

        double y = p / 2048.0;
        // At y = 0 the exponential branch gives 1, the same value the arctangent branch
        // approaches, so silence rests at 2.35.
        y = y > 0 ? 10.0 * atan(65.0 * y) + 1.0 : exp((10.0 * 65.0) * y);
        y = 2.35 * y;
        double a;
        // sn still holds the previous sample's value here and is replaced only afterwards, so the
        // adaptation lags its input by one sample.
        if (sn[i] > cn[i]) {
          a = mua * (sn[i] - cn[i]);
          cn[i] = mua * ts * sn[i] + cn[i] * (1 - (mua + mub) * ts);
        } else {
          a = 0;
          cn[i] = cn[i] * (1 - mub * ts);
        }
        sn[i] = y;

        double* q = srd[i];
        double v = a - q[1] * sra[1] - q[2] * sra[2] - q[3] * sra[3] - q[4] * sra[4];
        q[4] = q[3];
        q[3] = q[2];
        q[2] = q[1];
        q[1] = v;
        double z = v * gsr;

        // For a steady z, gra * u settles at 0.002 * z, the same form that delta uses.
        double u = z - rad[i][1] * -ara;
        rad[i][1] = u;
        out[i] = z / (1 + gra * u);
      }

      double yn[40] = {};
      for (int i = 0; i < nf; ++i) {
        // The recursion runs twice per sample on the same state, first on the magnitude and then
        // on the signed value, and only the second step gives an output. From rest with a positive
        // input r, w1 is r and w2 is r + 2 * als * r.
        double w1 = (mag(out[i]) - lsd[i][1] * (-2 * als)) - lsd[i][2] * (als * als);
        lsd[i][2] = lsd[i][1];
        lsd[i][1] = w1;
      }
      for (int i = 0; i < nf; ++i) {
        double w2 = (out[i] - lsd[i][1] * (-2 * als)) - lsd[i][2] * (als * als);
        lsd[i][2] = lsd[i][1];
        lsd[i][1] = w2;
        yn[i] = w2 * gls;
      }
      // j restarts in each chunk, so a chunk opens a new frame: 33000 samples at 160 per frame
      // give 205 + 2.
      bool frame = j % fr == 0;
      if (frame) {
        ++res.frames;
        for (int i = 0; i < 40; ++i) {
          res.env.push_back(yn[i]);
          if (yn[i] > res.env_max) res.env_max = yn[i];
        }
      }

      for (int i = 0; i < nf; ++i) {
        double* d = line[i];
        int n = delays[i];
        double xv = out[i];
        // Inserts the midpoint between the last sample and this one before the normal shift, so
        // d[n] lies n / 2 samples back.
        if (i % 2 == 0 && i < 21) {
          d[0] = xv - (xv - d[0]) / 2.0;
          for (int t = n; t >= 1; --t) d[t] = d[t - 1];
        }
        d[0] = xv;
        double ysum = mag(xv + d[n]);
        double ydif = mag(xv - pow(1.0, static_cast<double>(n)) * d[n]);
        for (int t = n; t >= 1; --t) d[t] = d[t - 1];
        double ws = (ysum - sumd[i][1] * (-2 * aed)) - sumd[i][2] * (aed * aed);
        sumd[i][2] = sumd[i][1];
        sumd[i][1] = ws;
        double wd = (ydif - difd[i][1] * (-2 * aed)) - difd[i][2] * (aed * aed);
        difd[i][2] = difd[i][1];
        difd[i][1] = wd;
        // The small constant keeps the quotient finite when the difference is 0, and the
        // arctangent then holds the result within 2 pi either side of 0.
        double r = (ws * ged - delta) / (wd * ged + 1e-11);
        yn[i] = 4.0 * atan(r / 4.0);
      }
      if (frame)
        for (int i = 0; i < 40; ++i) {
          res.syn.push_back(yn[i]);
          if (yn[i] > res.syn_max) res.syn_max = yn[i];
        }
    }
    // Strictly greater, so exactly 32756 samples make one chunk with no empty one after it.
    if (remaining > 32756)
      remaining -= 32756;
    else
      break;
  }
  res.envsyn = reference_envsyn(res.env, res.syn, res.frames, res.env_max, res.syn_max);
  return res;
}
