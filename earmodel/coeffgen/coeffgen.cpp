// earmodel_coeffgen: designs the 40-channel filter bank of earmodel and writes it as coeff.dat.
//
//   earmodel_coeffgen [out-file]     writes the file (default: standard output)
//   earmodel_coeffgen --report       prints each channel's peak and -3 dB band instead
//
// The design is described in README.md beside this file.  Everything here is deterministic, so
// the shipped earmodel/data/coeff.dat is exactly what this program writes.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

namespace {

constexpr int channels = 40;
constexpr double fs = 16000.0;
constexpr double pi = 3.14159265358979323846;

// Design parameters (see README.md beside this file).
// Pole-pair bandwidth in Hz: bw_high * cf + bw_floor above split_hz, bw_low * cf + bw_floor
// below it, never more than bw_max.
constexpr double split_hz = 1500.0;
constexpr double bw_high = 0.2, bw_low = 0.12, bw_floor = 40.0, bw_max = 500.0;
// Twofold zero pair: above split_hz at low_zero_ratio * cf, with radius low_zero_r at the top
// channel (6400 Hz) and low_zero_r_slope less per octave below it; below split_hz at
// (edge_zero_ratio + edge_zero_slope * octaves below split_hz) * cf with radius edge_zero_r.
constexpr double top_hz = 6400.0;
constexpr double low_zero_ratio = 0.4, low_zero_r = 0.8, low_zero_r_slope = 0.27;
constexpr double edge_zero_ratio = 1.55, edge_zero_slope = 0.5, edge_zero_r = 0.995;
// Series zero pair at series_ratio * cf (at most the Nyquist frequency); on the unit circle from
// series_knee_hz up, below it with radius (f / series_knee_hz)^series_pow.
constexpr double series_ratio = 1.6, series_knee_hz = 4000.0, series_pow = 2.0;

// Channel gain at its characteristic frequency: a full-scale 16-bit sinusoid at the channel's
// frequency reaches the transduction stage at about 1.0 (its input is divided by 2048).
constexpr double channel_gain = 1.0 / 16.0;

// Pre-filter: four zero pairs (radius, frequency in Hz).  A double zero just inside 0 Hz (its
// corner near 50 Hz) rises 12 dB per octave: it gives every channel the same share of its
// low-frequency skirt, 24 dB from a quarter of the characteristic frequency up to it, and takes
// out any DC offset.  Three pairs at 7.8 kHz and the Nyquist frequency cut what lies above the top
// channel.
constexpr double pre_r[4] = {0.98, 1.0, 1.0, 0.9};
constexpr double pre_f[4] = {0.0, 7800.0, 8000.0, 8000.0};

// The delay, in samples, that the synchrony detector uses for channel k: the channel's period.
double delay_samples(int k) {
  static const double tail[18] = {14, 15, 16, 17, 19, 21, 23, 25, 27, 30, 33, 37, 42, 49, 58, 70, 89, 123};
  if (k < 22) return k % 2 == 0 ? (k + 5) / 2.0 : k / 2 + 3;
  return tail[k - 22];
}

double cf(int k) { return fs / delay_samples(k); }

struct channel {
  double cf;            // characteristic frequency, Hz (written as the unused first number)
  double dcp_p, dcp_m;  // twofold pole pair: angle, radius
  double scz_p, scz_m;  // series zero pair
  double dcz_p, dcz_m;  // twofold zero pair
  double hm, g;         // reference gain (response at cf before the gain) and channel gain
};

using cplx = std::complex<double>;

// 1 - 2 r cos(theta) z^-1 + r^2 z^-2 at z = e^{jw}
cplx pair(double r, double theta, double w) {
  cplx z1 = std::polar(1.0, -w);
  return 1.0 - 2.0 * r * std::cos(theta) * z1 + r * r * z1 * z1;
}

// Response of channel k at frequency f without its gain: pre-filter, series sections 0..k,
// parallel section of k.
cplx raw_response(const channel* ch, int k, double f) {
  double w = 2 * pi * f / fs;
  cplx h = 1.0;
  for (int i = 0; i < 4; ++i) h *= pair(pre_r[i], 2 * pi * pre_f[i] / fs, w);
  for (int i = 0; i <= k; ++i) h *= pair(ch[i].scz_m, ch[i].scz_p, w);
  cplx zp = pair(ch[k].dcz_m, ch[k].dcz_p, w);
  cplx pp = pair(ch[k].dcp_m, ch[k].dcp_p, w);
  return h * zp * zp / (pp * pp);
}

double peak_frequency(const channel* ch, int k, double lo = 20, double hi = 7990) {
  double best_f = 0, best = -1;
  for (double f = lo; f < hi; f *= 1.0005) {
    double m = std::abs(raw_response(ch, k, f));
    if (m > best) {
      best = m;
      best_f = f;
    }
  }
  return best_f;
}

void design(channel* ch) {
  for (int k = 0; k < channels; ++k) {
    channel& c = ch[k];
    c.cf = cf(k);
    // Pole bandwidth grows with frequency, with a floor so the low channels still overlap and a
    // ceiling so the top channels keep their peak.
    double bw = std::fmin((c.cf >= split_hz ? bw_high : bw_low) * c.cf + bw_floor, bw_max);
    c.dcp_m = std::exp(-pi * bw / fs);
    c.dcp_p = 2 * pi * c.cf / fs;
    // The twofold zero pair.  In the upper channels it sits well below the pole pair, where it
    // deepens the low skirt of the wide upper resonances, less and less towards split_hz (its
    // radius shrinks), so that the skirt there is as deep as in the channels below; the
    // series zeros give the sharp upper edge.  In the lower channels it sits above the pole
    // pair, close to the unit circle: a deep notch above the characteristic frequency, the
    // channel's sharp high-frequency edge.  Such a notch also lifts everything below it, the
    // more the closer it lies, so it moves further out (in multiples of cf) down the bank,
    // where the channels are relatively wider; the pre-filter's zero at 0 Hz and the poles'
    // own skirt shape the rest of the low side.
    const bool upper = c.cf >= split_hz;
    double fz = upper ? low_zero_ratio * c.cf
                      : (edge_zero_ratio + edge_zero_slope * std::log2(split_hz / c.cf)) * c.cf;
    if (fz > fs / 2 * 0.995) fz = fs / 2 * 0.995;
    c.dcz_m = upper ? low_zero_r - low_zero_r_slope * std::log2(top_hz / c.cf) : edge_zero_r;
    c.dcz_p = 2 * pi * fz / fs;
    // The series zero pair lies on the unit circle above the channel.  Every lower channel is
    // fed through it; in the upper half of the band such a pair is a low-pass for all lower
    // channels.  Further down it would tilt the lower channels towards high frequencies, so
    // there its radius shrinks with its frequency and it only shapes its own neighbourhood.
    double sf = series_ratio * c.cf;
    if (sf > fs / 2) sf = fs / 2;
    c.scz_p = 2 * pi * sf / fs;
    c.scz_m = sf >= series_knee_hz ? 1.0 : std::pow(sf / series_knee_hz, series_pow);
    c.g = channel_gain;
    c.hm = 1.0;
  }
  // Tune every pole angle so the channel's peak lands on its characteristic frequency.  Channel
  // k depends on the series zeros of channels 0..k only, which stay fixed while tuning.
  for (int k = 0; k < channels; ++k) {
    for (int it = 0; it < 30; ++it) {
      double pk = peak_frequency(ch, k, 0.6 * ch[k].cf, std::fmin(1.6 * ch[k].cf, 7990.0));
      double ratio = ch[k].cf / pk;
      if (std::fabs(ratio - 1) < 1e-4) break;
      double p = ch[k].dcp_p * ratio;
      if (p > pi * 0.999) p = pi * 0.999;
      ch[k].dcp_p = p;
    }
    ch[k].hm = std::abs(raw_response(ch, k, ch[k].cf));
  }
}

void report(const channel* ch) {
  std::printf("chan      cf     peak   -3dB lo  -3dB hi  >2cf dB  cf/4 dB\n");
  for (int k = 0; k < channels; ++k) {
    double pk = peak_frequency(ch, k);
    double top = std::abs(raw_response(ch, k, pk));
    double lo = pk, hi = pk;
    while (lo > 10 && std::abs(raw_response(ch, k, lo)) > top / std::sqrt(2.0)) lo /= 1.001;
    while (hi < 7999 && std::abs(raw_response(ch, k, hi)) > top / std::sqrt(2.0)) hi *= 1.001;
    double stop = 0;
    for (double f = 2 * ch[k].cf; f < 7999; f *= 1.01)
      stop = std::fmax(stop, std::abs(raw_response(ch, k, f)));
    double tail = std::abs(raw_response(ch, k, 0.25 * ch[k].cf));
    std::printf("%4d %7.1f %8.1f %8.1f %8.1f %7.1f %7.1f\n", k, ch[k].cf, pk, lo, hi,
                20 * std::log10(stop / top), 20 * std::log10(tail / top));
  }
  // Coverage: at every frequency from the lowest to the highest characteristic frequency, the
  // best channel's response relative to its own peak.
  double worst = 0, worst_f = 0;
  for (double f = cf(channels - 1); f <= cf(0); f *= 1.001) {
    double best = -1e9;
    for (int k = 0; k < channels; ++k)
      best = std::fmax(best, 20 * std::log10(std::abs(raw_response(ch, k, f)) / ch[k].hm));
    if (best < worst) {
      worst = best;
      worst_f = f;
    }
  }
  std::printf(
      "coverage: every frequency from %.1f to %.1f Hz within %.2f dB of a channel's peak (worst at %.1f "
      "Hz)\n",
      cf(channels - 1), cf(0), worst, worst_f);
}

void write(std::FILE* out, const channel* ch) {
  for (int k = 0; k < channels; ++k) {
    const channel& c = ch[k];
    std::fprintf(out, "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", c.cf, c.dcp_p, c.dcp_m,
                 c.scz_p, c.scz_m, c.dcz_p, c.dcz_m, c.hm, c.g);
  }
  std::fprintf(out, "%.17g %d\n", fs, channels);
  std::fprintf(out, "%.17g %.17g %.17g %.17g\n", pre_r[0], pre_r[1], pre_r[2], pre_r[3]);
  std::fprintf(out, "%.17g %.17g %.17g %.17g\n", 2 * pi * pre_f[0] / fs, 2 * pi * pre_f[1] / fs,
               2 * pi * pre_f[2] / fs, 2 * pi * pre_f[3] / fs);
}

}  // namespace

int main(int argc, char** argv) {
  static channel ch[channels];
  design(ch);
  if (argc > 1 && std::strcmp(argv[1], "--report") == 0) {
    report(ch);
    return 0;
  }
  std::FILE* out = stdout;
  if (argc > 1) {
    out = std::fopen(argv[1], "w");
    if (!out) {
      std::perror(argv[1]);
      return 1;
    }
  }
  write(out, ch);
  if (out != stdout && std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
