#include "earmodel/esr.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "earmodel/errlog.h"

namespace {

constexpr int filter_bank_size = 40;
constexpr int fft_size = 256;
constexpr int fft_points = fft_size / 2;
constexpr int MinFA_dB = -80;

double le_double(const unsigned char* b) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | b[i];
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

bool write_row(std::FILE* f, const int16_t* fft_i) {
  unsigned char b[2 * fft_points];
  for (int i = 0; i < fft_points; ++i) {
    uint16_t u = static_cast<uint16_t>(fft_i[i]);
    b[2 * i] = static_cast<unsigned char>(u & 0xff);
    b[2 * i + 1] = static_cast<unsigned char>(u >> 8);
  }
  return std::fwrite(b, 2, fft_points, f) == static_cast<size_t>(fft_points);
}

// One half of a row: the 40 channel values on their anchor bins, the bins between them
// interpolated, all scaled against the half's maximum.
void spread(const double* ch, double max, double* fft, int16_t* fft_i, int base) {
  int kp = base;
  for (int j = 0; j < filter_bank_size; ++j) {
    int k = ((fft_points / 2 - 1) * j) / (filter_bank_size - 1) + base;
    fft[k] = ch[j];
    fft_i[k] = esr_scale(fft[k], max);
    for (int m = kp + 1; m < k; ++m) {
      fft[m] = fft[kp] + ((fft[k] - fft[kp]) * (m - kp)) / (k - kp);
      fft_i[m] = esr_scale(fft[m], max);
    }
    kp = k;
  }
}

}  // namespace

int16_t esr_scale(double v, double max) {
  // A maximum of 0 or below means no value rose above 0: every bin is at the bottom.
  if (!(max > 0)) return MinFA_dB;
  double t = (v / max - 1.0) * -MinFA_dB;
  if (std::isnan(t)) return MinFA_dB;
  t = std::trunc(t);
  if (t > 32767) return 32767;
  if (t < -32768) return -32768;
  return static_cast<int16_t>(t);
}

void esr_row(const double* env_frame, const double* syn_frame, double env_max, double syn_max, int16_t* row) {
  double env[filter_bank_size], syn[filter_bank_size];
  for (int j = 0; j < filter_bank_size; ++j) {
    int h = filter_bank_size - 1 - j;
    env[h] = env_frame[j];
    syn[h] = syn_frame[j];
    if (env[h] < 0) env[h] = 0;
    if (syn[h] < 0) syn[h] = 0;
  }
  double fft[fft_points];
  for (int i = 0; i < fft_points; ++i) {
    fft[i] = 0.0;
    row[i] = 0;
  }
  spread(env, env_max, fft, row, 0);
  spread(syn, syn_max, fft, row, fft_points / 2);
}

int esr_write(double env_max, double syn_max, int32_t n_AM_frames) {
  std::FILE* fenv = std::fopen("out_env.am", "rb");
  if (!fenv) return err_esr_open_env;
  std::FILE* fsyn = std::fopen("out_syn.am", "rb");
  if (!fsyn) {
    std::fclose(fenv);
    return err_esr_open_syn;
  }
  std::FILE* fout = std::fopen("envsyn.am", "wb");
  if (!fout) {
    std::fclose(fenv);
    std::fclose(fsyn);
    return err_esr_open_envsyn;
  }
  // Large buffers: the files pass through in a few system calls.
  std::vector<char> buffers(3 << 16);
  std::setvbuf(fenv, buffers.data(), _IOFBF, 1 << 16);
  std::setvbuf(fsyn, buffers.data() + (1 << 16), _IOFBF, 1 << 16);
  std::setvbuf(fout, buffers.data() + (2 << 16), _IOFBF, 1 << 16);
  auto fail = [&](int code) {
    if (fout) std::fclose(fout);
    std::fclose(fenv);
    std::fclose(fsyn);
    return code;
  };

  double env[filter_bank_size], syn[filter_bank_size];
  int16_t fft_i[fft_points];
  unsigned char benv[8 * filter_bank_size], bsyn[8 * filter_bank_size];
  for (int32_t n = 0; n < n_AM_frames; ++n) {
    // A frame of each file at a time.  The values are taken in turn, an envelope value and
    // then the synchrony value of the same channel, so the first one missing names the file.
    const size_t ne = std::fread(benv, 8, filter_bank_size, fenv);
    const size_t ns = std::fread(bsyn, 8, filter_bank_size, fsyn);
    if (ne < static_cast<size_t>(filter_bank_size) || ns < static_cast<size_t>(filter_bank_size))
      return fail(ne <= ns ? err_esr_read_env : err_esr_read_syn);
    for (int j = 0; j < filter_bank_size; ++j) {
      env[j] = le_double(benv + 8 * j);
      syn[j] = le_double(bsyn + 8 * j);
    }
    esr_row(env, syn, env_max, syn_max, fft_i);
    if (n >= esr_skipped_frames && !write_row(fout, fft_i)) return fail(err_esr_write_row);
  }
  if (std::fflush(fout) != 0) return fail(err_esr_write_row);
  // The last row stands in for the frames held back at the start; without frames there is no row.
  if (n_AM_frames > 0)
    for (int i = 0; i < esr_skipped_frames; ++i)
      if (!write_row(fout, fft_i)) return fail(err_esr_write_last);
  const bool closed = std::fclose(fout) == 0;
  fout = nullptr;
  return fail(closed ? err_none : err_esr_write_last);
}

void esr(double env_max, double syn_max, int32_t n_AM_frames) {
  // Without a log the image is still written; failures then have nowhere to go.
  std::FILE* err = std::fopen("out_err.am", "a");
  const int rc = esr_write(env_max, syn_max, n_AM_frames);
  if (rc != err_none)
    log_error_and_close(err, rc);
  else if (err)
    std::fclose(err);
}
