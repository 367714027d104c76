// The analyses' frame arrays as the front end writes them: NumPy format files holding a
// two-dimensional array of little-endian float64 in C order (frames x channels). The reader
// checks every length against the bytes that are there and says in plain words why a file
// cannot be shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace speechkit::view {

struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> values;  // rows x cols, row-major
  const double* row(std::size_t r) const { return values.data() + r * cols; }
};

// Parses the bytes of a .npy file. False, with *reason set ("not a NumPy file (no \x93NUMPY
// magic)", "cut short: ...", "holds >f8 values, ..."), when they are not a whole 2-d
// little-endian float64 array in C order.
bool parse_npy(std::string_view bytes, Matrix* out, std::string* reason);

// Reads and parses a file; a file that is not there or cannot be read gives its reason too.
bool read_npy(const std::string& path, Matrix* out, std::string* reason);

}  // namespace speechkit::view
