#include "speechkit/view/series.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace speechkit::view {
namespace {

std::size_t stored_bytes(Stored s) { return s == Stored::float64 ? 8 : s == Stored::float32 ? 4 : 2; }

// n stored values from bytes into out.
template <class T>
void decode(const char* bytes, std::size_t n, Stored stored, T* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const char* p = bytes + i * stored_bytes(stored);
    if (stored == Stored::float64) {
      std::uint64_t u = 0;
      for (int k = 7; k >= 0; --k) u = u << 8 | static_cast<unsigned char>(p[k]);
      out[i] = static_cast<T>(std::bit_cast<double>(u));
    } else if (stored == Stored::float32) {
      std::uint32_t u = 0;
      for (int k = 3; k >= 0; --k) u = u << 8 | static_cast<unsigned char>(p[k]);
      out[i] = static_cast<T>(std::bit_cast<float>(u));
    } else {
      const std::uint16_t u = static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                                         static_cast<unsigned char>(p[1]) << 8);
      out[i] = static_cast<T>(sample_of(static_cast<std::int16_t>(u)));
    }
  }
}

// Whether values stored so are this machine's own T, to be read as they are.
template <class T>
constexpr bool native(Stored stored) {
  return std::endian::native == std::endian::little && std::numeric_limits<T>::is_iec559 &&
         ((stored == Stored::float64 && sizeof(T) == 8) || (stored == Stored::float32 && sizeof(T) == 4));
}

template <class T>
void decode_fast(const char* bytes, std::size_t n, Stored stored, T* out) {
  if (n == 0) return;  // an empty level: no buffer at all
  if (native<T>(stored))
    std::memcpy(out, bytes, n * sizeof(T));
  else
    decode(bytes, n, stored, out);
}

// The rows of one level a request reads: a window of the file kept while the request goes on
// (they move only forward), or the held rows themselves.
template <class T>
class Window {
 public:
  explicit Window(std::size_t width) : width_(width) {}
  // Rows [j, j + n) of lv; when they must be read, at least `ahead` rows from j (as far as the
  // level goes), for the pieces the next columns take there.
  const T* rows(const Level<T>& lv, std::uint64_t j, std::uint64_t n, std::uint64_t ahead, std::string* reason) {
    if (!lv.file) return lv.held.data() + j * width_;
    if (j >= first_ && j + n <= first_ + count_) return buf_.data() + (j - first_) * width_;
    const std::uint64_t take = std::min(std::max(n, ahead), lv.rows - j);
    const std::size_t values = static_cast<std::size_t>(take) * width_;
    const std::uint64_t at = lv.offset + j * width_ * stored_bytes(lv.stored);
    buf_.resize(values);
    if (native<T>(lv.stored)) {
      if (!lv.file->read_at(at, values * sizeof(T), buf_.data(), reason)) return nullptr;
    } else {
      raw_.resize(values * stored_bytes(lv.stored));
      if (!lv.file->read_at(at, raw_.size(), raw_.data(), reason)) return nullptr;
      decode(raw_.data(), values, lv.stored, buf_.data());
    }
    first_ = j;
    count_ = take;
    return buf_.data();
  }

 private:
  std::size_t width_;
  std::vector<char> raw_;
  std::vector<T> buf_;
  std::uint64_t first_ = 0, count_ = 0;
};

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The largest of each of 40 channels over n frames: a frame's 40 values read together, the
// maxima of 16 channels at a time in registers. A tie keeps the value already there and NaN is
// passed over, m < v ? v : m, which is what maxpd(v, m) computes: the scan in frame order.
#if defined(__SSE2__)
// Channels c .. c + 15 (eight registers of two), then c + 16 .. c + 23 when wide.
void max16(const double* rows, std::uint64_t n, double* acc) {
  __m128d m0 = _mm_loadu_pd(acc), m1 = _mm_loadu_pd(acc + 2), m2 = _mm_loadu_pd(acc + 4), m3 = _mm_loadu_pd(acc + 6);
  __m128d m4 = _mm_loadu_pd(acc + 8), m5 = _mm_loadu_pd(acc + 10), m6 = _mm_loadu_pd(acc + 12),
          m7 = _mm_loadu_pd(acc + 14);
  for (std::uint64_t r = 0; r < n; ++r, rows += 40) {
    m0 = _mm_max_pd(_mm_loadu_pd(rows), m0);
    m1 = _mm_max_pd(_mm_loadu_pd(rows + 2), m1);
    m2 = _mm_max_pd(_mm_loadu_pd(rows + 4), m2);
    m3 = _mm_max_pd(_mm_loadu_pd(rows + 6), m3);
    m4 = _mm_max_pd(_mm_loadu_pd(rows + 8), m4);
    m5 = _mm_max_pd(_mm_loadu_pd(rows + 10), m5);
    m6 = _mm_max_pd(_mm_loadu_pd(rows + 12), m6);
    m7 = _mm_max_pd(_mm_loadu_pd(rows + 14), m7);
  }
  _mm_storeu_pd(acc, m0), _mm_storeu_pd(acc + 2, m1), _mm_storeu_pd(acc + 4, m2), _mm_storeu_pd(acc + 6, m3);
  _mm_storeu_pd(acc + 8, m4), _mm_storeu_pd(acc + 10, m5), _mm_storeu_pd(acc + 12, m6), _mm_storeu_pd(acc + 14, m7);
}

void max8(const double* rows, std::uint64_t n, double* acc) {
  __m128d m0 = _mm_loadu_pd(acc), m1 = _mm_loadu_pd(acc + 2), m2 = _mm_loadu_pd(acc + 4), m3 = _mm_loadu_pd(acc + 6);
  for (std::uint64_t r = 0; r < n; ++r, rows += 40) {
    m0 = _mm_max_pd(_mm_loadu_pd(rows), m0);
    m1 = _mm_max_pd(_mm_loadu_pd(rows + 2), m1);
    m2 = _mm_max_pd(_mm_loadu_pd(rows + 4), m2);
    m3 = _mm_max_pd(_mm_loadu_pd(rows + 6), m3);
  }
  _mm_storeu_pd(acc, m0), _mm_storeu_pd(acc + 2, m1), _mm_storeu_pd(acc + 4, m2), _mm_storeu_pd(acc + 6, m3);
}

void max_rows40(const double* rows, std::uint64_t n, double* acc) {
  max16(rows, n, acc);
  max16(rows + 16, n, acc + 16);
  max8(rows + 32, n, acc + 32);
}
#else
void max_rows40(const double* rows, std::uint64_t n, double* acc) {
  for (std::uint64_t r = 0; r < n; ++r, rows += 40)
    for (int c = 0; c < 40; ++c) acc[c] = acc[c] < rows[c] ? rows[c] : acc[c];
}
#endif

void max_rows(const double* rows, std::uint64_t n, std::size_t width, double* acc) {
  if (width == 40) return max_rows40(rows, n, acc);
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < width; ++c) acc[c] = acc[c] < rows[r * width + c] ? rows[r * width + c] : acc[c];
}

// std::minmax_element over a column fed in pieces: the same pairs, compared the same way, so the
// same answer even where NaN makes the order of comparisons matter.
class MinMaxScan {
 public:
  void add(float x) {
    if (n_ == 0) {
      lo_ = hi_ = x;
    } else if (n_ == 1) {
      if (x < lo_) lo_ = x;
      else hi_ = x;
    } else if (!pending_) {
      held_ = x;
      pending_ = true;
    } else {
      const float first = held_, next = x;
      if (next < first) {
        if (next < lo_) lo_ = next;
        if (!(first < hi_)) hi_ = first;
      } else {
        if (first < lo_) lo_ = first;
        if (!(next < hi_)) hi_ = next;
      }
      pending_ = false;
    }
    ++n_;
  }
  void finish(float* lo, float* hi) {
    if (pending_) {
      if (held_ < lo_) lo_ = held_;
      else if (!(held_ < hi_)) hi_ = held_;
    }
    *lo = lo_;
    *hi = hi_;
  }

 private:
  std::uint64_t n_ = 0;
  float lo_ = 0, hi_ = 0, held_ = 0;
  bool pending_ = false;
};

constexpr std::uint64_t kScanRows = 16384;  // values read at once where a column is scanned whole

}  // namespace

template <class T>
bool level_from_file(std::shared_ptr<const ReadFile> file, std::uint64_t offset, std::uint64_t rows,
                     std::size_t width, Stored stored, Level<T>* out, std::string* reason) {
  Level<T> lv;
  lv.rows = rows;
  lv.stored = stored;
  const std::uint64_t bytes = rows * width * stored_bytes(stored);
  if (bytes <= kHeldLevelBytes) {
    std::vector<char> raw(static_cast<std::size_t>(bytes));
    if (!file->read_at(offset, raw.size(), raw.data(), reason)) return false;
    lv.held.resize(static_cast<std::size_t>(rows) * width);
    decode_fast(raw.data(), lv.held.size(), stored, lv.held.data());
  } else {
    lv.file = std::move(file);
    lv.offset = offset;
  }
  *out = std::move(lv);
  return true;
}
template bool level_from_file(std::shared_ptr<const ReadFile>, std::uint64_t, std::uint64_t, std::size_t, Stored,
                              Level<double>*, std::string*);
template bool level_from_file(std::shared_ptr<const ReadFile>, std::uint64_t, std::uint64_t, std::size_t, Stored,
                              Level<float>*, std::string*);

bool frame_columns(const FrameSeries& s, std::uint64_t first, std::uint64_t count, std::uint64_t c, double* out,
                   std::string* reason) {
  const std::size_t w = s.channels;
  std::vector<Window<double>> windows(s.levels.size() + 1, Window<double>(w));
  // Narrow columns read the frames in long runs; wide ones only the block around each boundary.
  const std::uint64_t ahead = count / c < 2 * kFrameBlock ? 1024 : kFrameBlock;
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::uint64_t a = first + i * count / c, b = first + (i + 1) * count / c;
    double* acc = out + i * w;
    std::fill(acc, acc + w, kMinusInf);
    const bool ok = walk_span(a, b, kFrameBlock, static_cast<int>(s.levels.size()),
                              [&](int k, std::uint64_t j, std::uint64_t n) {
                                const Level<double>& lv = k == 0 ? s.values : s.levels[static_cast<std::size_t>(k - 1)];
                                const double* rows = windows[static_cast<std::size_t>(k)].rows(
                                    lv, j, n, k == 0 ? ahead : kLevelFactor, reason);
                                if (rows) max_rows(rows, n, w, acc);
                                return rows != nullptr;
                              });
    if (!ok) return false;
  }
  return true;
}

bool sample_columns(const SampleSeries& s, std::uint64_t first, std::uint64_t count, std::uint64_t c, float* out,
                    std::string* reason) {
  std::vector<Window<float>> windows(s.levels.size() + 1, Window<float>(1));
  for (std::size_t k = 1; k < windows.size(); ++k) windows[k] = Window<float>(2);
  if (s.has_nan) {
    // NaN among the samples: every column a scan of all its samples, in the standard's pairs.
    for (std::uint64_t i = 0; i < c; ++i) {
      const std::uint64_t a = first + i * count / c, b = first + (i + 1) * count / c;
      MinMaxScan scan;
      for (std::uint64_t j = a; j < b;) {
        const std::uint64_t n = std::min(b - j, kScanRows);
        const float* x = windows[0].rows(s.values, j, n, kScanRows, reason);
        if (!x) return false;
        for (std::uint64_t r = 0; r < n; ++r) scan.add(x[r]);
        j += n;
      }
      scan.finish(&out[2 * i], &out[2 * i + 1]);
    }
    return true;
  }
  const std::uint64_t ahead = count / c < 2 * kSampleBlock ? 4096 : kSampleBlock;
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::uint64_t a = first + i * count / c, b = first + (i + 1) * count / c;
    // The first of the lowest value and the last of the highest, as std::minmax_element.
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    const bool ok = walk_span(a, b, kSampleBlock, static_cast<int>(s.levels.size()),
                              [&](int k, std::uint64_t j, std::uint64_t n) {
                                if (k == 0) {
                                  const float* x = windows[0].rows(s.values, j, n, ahead, reason);
                                  if (!x) return false;
                                  for (std::uint64_t r = 0; r < n; ++r) {
                                    lo = x[r] < lo ? x[r] : lo;
                                    hi = x[r] < hi ? hi : x[r];
                                  }
                                  return true;
                                }
                                const Level<float>& lv = s.levels[static_cast<std::size_t>(k - 1)];
                                const float* p = windows[static_cast<std::size_t>(k)].rows(lv, j, n, kLevelFactor, reason);
                                if (!p) return false;
                                for (std::uint64_t r = 0; r < n; ++r) {
                                  lo = p[2 * r] < lo ? p[2 * r] : lo;
                                  hi = p[2 * r + 1] < hi ? hi : p[2 * r + 1];
                                }
                                return true;
                              });
    if (!ok) return false;
    out[2 * i] = lo;
    out[2 * i + 1] = hi;
  }
  return true;
}

bool read_samples(const SampleSeries& s, std::uint64_t first, std::size_t n, float* out, std::string* reason) {
  Window<float> w(1);
  const float* x = w.rows(s.values, first, n, n, reason);
  if (!x) return false;
  std::memcpy(out, x, n * sizeof(float));
  return true;
}

}  // namespace speechkit::view
