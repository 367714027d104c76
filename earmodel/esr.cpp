#include "earmodel/esr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "earmodel/errlog.h"
#include "earmodel/fd_io.h"
#include "earmodel/pool.h"

namespace earmodel {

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

// A row as the file holds it: 16-bit little-endian values.
void put_row(const int16_t* fft_i, unsigned char* b) {
  for (int i = 0; i < fft_points; ++i) {
    uint16_t u = static_cast<uint16_t>(fft_i[i]);
    b[2 * i] = static_cast<unsigned char>(u & 0xff);
    b[2 * i + 1] = static_cast<unsigned char>(u >> 8);
  }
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

int esr_write(double env_max, double syn_max, int32_t n_AM_frames, detail::channel_pool& pool) {
  std::FILE* fenv = std::fopen("out_env.am", "rb");
  if (!fenv) return err_esr_open_env;
  std::FILE* fsyn = std::fopen("out_syn.am", "rb");
  if (!fsyn) {
    std::fclose(fenv);
    return err_esr_open_syn;
  }
  // The image is written over the earlier one in place and then cut to its length, rather than
  // emptied first: emptying a file makes the file system release (and the disk discard) every
  // block at once, and flush the file again at close, which can take longer than the image.  A
  // failure cuts the file after the rows that were written, as emptying first would leave it.
  const int fd = ::open("envsyn.am", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fclose(fenv);
    std::fclose(fsyn);
    return err_esr_open_envsyn;
  }
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t earlier = regular ? st.st_size : 0;
  off_t written = 0;
  auto put = [&](const unsigned char* p, std::size_t n) {
    const std::size_t done = detail::write_full(fd, p, n);
    written += static_cast<off_t>(done);
    return done == n;
  };
  auto cut = [&] { return written >= earlier || ::ftruncate(fd, written) == 0; };
  auto fail = [&](int code) {
    (void)cut();
    ::close(fd);
    std::fclose(fenv);
    std::fclose(fsyn);
    return code;
  };

  // The frames go through in runs.  Each worker reads its share of a run from both files (when
  // they are regular files; else the run is read here in turn) and forms its rows, each of which
  // depends on its frame alone; then the rows are written in order.
  constexpr int32_t run = 2048;
  constexpr std::size_t frame_bytes = 8 * filter_bank_size, row_bytes = 2 * fft_points;
  const std::unique_ptr<unsigned char[]> benv(new unsigned char[run * frame_bytes]),
      bsyn(new unsigned char[run * frame_bytes]), rows(new unsigned char[run * row_bytes]);
  unsigned char last[row_bytes];
  struct stat se, ss;
  const bool positional = ::fstat(::fileno(fenv), &se) == 0 && S_ISREG(se.st_mode) &&
                          ::fstat(::fileno(fsyn), &ss) == 0 && S_ISREG(ss.st_mode);
  const int parts = pool.size();
  std::vector<std::size_t> got_env(parts), got_syn(parts);  // bytes each share found
  int32_t first = 0, want = 0;
  auto share = [&](int part, int32_t* lo, int32_t* hi) {
    *lo = static_cast<int32_t>(static_cast<long>(want) * part / parts);
    *hi = static_cast<int32_t>(static_cast<long>(want) * (part + 1) / parts);
  };
  const std::function<void(int)> job = [&](int part) {
    int32_t lo, hi;
    share(part, &lo, &hi);
    if (positional) {
      const std::size_t bytes = static_cast<std::size_t>(hi - lo) * frame_bytes;
      const off_t at = (static_cast<off_t>(first) + lo) * static_cast<off_t>(frame_bytes);
      got_env[part] = detail::read_full_at(::fileno(fenv), &benv[lo * frame_bytes], bytes, at);
      got_syn[part] = detail::read_full_at(::fileno(fsyn), &bsyn[lo * frame_bytes], bytes, at);
    }
    const std::size_t env_bytes = got_env[part], syn_bytes = got_syn[part];
    const std::size_t complete = (env_bytes < syn_bytes ? env_bytes : syn_bytes) / frame_bytes;
    const int32_t end = lo + static_cast<int32_t>(complete) < hi ? lo + static_cast<int32_t>(complete) : hi;
    for (int32_t i = lo; i < end; ++i) {
      double env[filter_bank_size], syn[filter_bank_size];
      for (int j = 0; j < filter_bank_size; ++j) {
        env[j] = le_double(&benv[i * frame_bytes + 8 * j]);
        syn[j] = le_double(&bsyn[i * frame_bytes + 8 * j]);
      }
      int16_t row[fft_points];
      esr_row(env, syn, env_max, syn_max, row);
      put_row(row, &rows[static_cast<std::size_t>(i) * row_bytes]);
    }
  };
  for (first = 0; first < n_AM_frames; first += run) {
    want = n_AM_frames - first < run ? n_AM_frames - first : run;
    if (!positional) {
      // Read here in turn; each share then finds what of it the files held.
      const std::size_t env_read = std::fread(benv.get(), 8, want * filter_bank_size, fenv) * 8;
      const std::size_t syn_read = std::fread(bsyn.get(), 8, want * filter_bank_size, fsyn) * 8;
      for (int part = 0; part < parts; ++part) {
        int32_t lo, hi;
        share(part, &lo, &hi);
        const std::size_t from = lo * frame_bytes, bytes = static_cast<std::size_t>(hi - lo) * frame_bytes;
        got_env[part] = env_read > from ? std::min(env_read - from, bytes) : 0;
        got_syn[part] = syn_read > from ? std::min(syn_read - from, bytes) : 0;
      }
    }
    pool.run(job);
    // What each file holds of the run: up to the first share that found less than it asked for.
    std::size_t ne = static_cast<std::size_t>(want) * filter_bank_size, ns = ne;
    bool env_short = false, syn_short = false;
    for (int part = 0; part < parts; ++part) {
      int32_t lo, hi;
      share(part, &lo, &hi);
      const std::size_t bytes = static_cast<std::size_t>(hi - lo) * frame_bytes;
      if (!env_short && got_env[part] < bytes) {
        env_short = true;
        ne = (lo * frame_bytes + got_env[part]) / 8;
      }
      if (!syn_short && got_syn[part] < bytes) {
        syn_short = true;
        ns = (lo * frame_bytes + got_syn[part]) / 8;
      }
    }
    // Values are taken a frame of each file at a time, so the first frame either file lacks
    // ends the image there, and of the two the one with fewer of that frame's values is named.
    const std::size_t whole = (ne < ns ? ne : ns) / filter_bank_size;
    const auto count = static_cast<int32_t>(whole);
    const int32_t from = first >= esr_skipped_frames ? 0 : esr_skipped_frames - first;
    if (count > from && !put(&rows[static_cast<std::size_t>(from) * row_bytes],
                             static_cast<std::size_t>(count - from) * row_bytes))
      return fail(err_esr_write_row);
    if (count < want) {
      const std::size_t at = whole * filter_bank_size;
      const std::size_t pe = ne - at < filter_bank_size ? ne - at : filter_bank_size;
      const std::size_t ps = ns - at < filter_bank_size ? ns - at : filter_bank_size;
      return fail(pe <= ps ? err_esr_read_env : err_esr_read_syn);
    }
    if (count > 0) std::memcpy(last, &rows[static_cast<std::size_t>(count - 1) * row_bytes], row_bytes);
  }
  // The last row stands in for the frames held back at the start; without frames there is no row.
  if (n_AM_frames > 0)
    for (int i = 0; i < esr_skipped_frames; ++i)
      if (!put(last, row_bytes)) return fail(err_esr_write_last);
  if (!cut()) return fail(err_esr_write_last);
  const bool closed = ::close(fd) == 0;
  std::fclose(fenv);
  std::fclose(fsyn);
  return closed ? err_none : err_esr_write_last;
}

void esr(double env_max, double syn_max, int32_t n_AM_frames) {
  // Without a log the image is still written; failures then have nowhere to go.
  std::FILE* err = std::fopen("out_err.am", "a");
  detail::channel_pool alone(1);
  const int rc = esr_write(env_max, syn_max, n_AM_frames, alone);
  if (rc != err_none)
    log_error_and_close(err, rc);
  else if (err)
    std::fclose(err);
}

}  // namespace earmodel
