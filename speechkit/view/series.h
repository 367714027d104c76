// Columns of a series as the server reads them: a panel's frames (the largest of each channel
// per column) and a recording's samples (the lowest and highest per column), from the values
// themselves at a column's two ends and from the whole blocks of NAME.view's levels between, so
// that a column costs about the same whatever its width. Every value is the one a scan of the
// column's frames or samples in order gives, bit for bit.
#pragma once

#include <cstddef>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speechkit/view/file.h"
#include "speechkit/view/viewfile.h"

namespace speechkit::view {

// How a level's values are stored in its file.
enum class Stored { float64, float32, int16 };

// The rows of one level: held in memory, or read from a file where they start at `offset`.
template <class T>
struct Level {
  std::uint64_t rows = 0;
  std::vector<T> held;  // rows x width, when held
  std::shared_ptr<const ReadFile> file;
  std::uint64_t offset = 0;
  Stored stored = Stored::float64;
};

// A level read from a file is held when it takes at most this many bytes.
constexpr std::uint64_t kHeldLevelBytes = std::uint64_t{32} << 20;

// Level k's rows of `width` values in file at offset, held when small enough; false with *reason
// when they cannot be read.
template <class T>
bool level_from_file(std::shared_ptr<const ReadFile> file, std::uint64_t offset, std::uint64_t rows,
                     std::size_t width, Stored stored, Level<T>* out, std::string* reason);

// One panel's frames: level 0 the array itself (NAME.<key>.npy), then the maxima by blocks.
struct FrameSeries {
  std::size_t channels = 0;
  Level<double> values;
  std::vector<Level<double>> levels;  // level k at [k - 1]
};

// A recording's samples: level 0 the samples, then the pairs (lowest, highest) by blocks.
struct SampleSeries {
  Level<float> values;
  std::vector<Level<float>> levels;
  bool has_nan = false;  // then every column is a scan of its samples as std::minmax_element makes it
};

// Columns i = 0 .. c - 1 of [first, first + count), column i from first + i * count / c up to
// the next one's first (c <= count).
// out: c x channels, the largest value of each channel in each column (-inf where a column holds
// only NaN). False, with *reason, when a file cannot be read.
bool frame_columns(const FrameSeries& s, std::uint64_t first, std::uint64_t count, std::uint64_t c, double* out,
                   std::string* reason);
// out: c pairs, the lowest and highest sample of each column.
bool sample_columns(const SampleSeries& s, std::uint64_t first, std::uint64_t count, std::uint64_t c, float* out,
                    std::string* reason);

// Samples [first, first + n) into out.
bool read_samples(const SampleSeries& s, std::uint64_t first, std::size_t n, float* out, std::string* reason);

// The pieces that cover [a, b) in order, for levels of blocks base x 16^(k-1): visit(level,
// first, n) with level 0 for the values themselves (n of them from first) at the two ends and
// whole blocks of the higher levels (n blocks from block first) between, each level as high
// as fits. Stops at the first visit that returns false.
template <class Visit>
bool walk_span(std::uint64_t a, std::uint64_t b, std::uint64_t base, int levels, Visit&& visit) {
  std::array<std::uint64_t, 16> size{};  // values in a block of each level
  levels = std::min(levels, 15);
  size[0] = 1;
  for (int k = 1; k <= levels; ++k) size[k] = k == 1 ? base : size[k - 1] * kLevelFactor;
  // The highest level with a whole block inside the span.
  int top = 0;
  for (int k = levels; k >= 1 && top == 0; --k)
    if ((a + size[k] - 1) / size[k] * size[k] + size[k] <= b) top = k;
  std::uint64_t pos = a;
  auto piece = [&](int k, std::uint64_t end) {
    const bool ok = end <= pos || visit(k, pos / size[k], (end - pos) / size[k]);
    pos = std::max(pos, end);
    return ok;
  };
  // Up to the top level's first block, each level as far as the next one's boundary ...
  for (int k = 0; k < top; ++k)
    if (!piece(k, (pos + size[k + 1] - 1) / size[k + 1] * size[k + 1])) return false;
  // ... the top level's blocks ...
  if (!piece(top, top == 0 ? b : b / size[top] * size[top])) return false;
  // ... and down again to the span's end.
  for (int k = top - 1; k >= 0; --k)
    if (!piece(k, k == 0 ? b : b / size[k] * size[k])) return false;
  return true;
}

}  // namespace speechkit::view
