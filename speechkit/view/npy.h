// The analyses' frame arrays as the front end writes them: NumPy format files holding a
// two-dimensional array of little-endian float64 in C order (frames x channels). The reader
// checks every length against the bytes that are there and says in plain words why a file
// cannot be shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace speechkit::view {

struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> values;  // rows x cols, row-major
  const double* row(std::size_t r) const { return values.data() + r * cols; }
};

// Where a file's array lies: its shape and the offset of its first value.
struct NpyLayout {
  std::uint64_t rows = 0, cols = 0;
  std::uint64_t data_offset = 0;
};

// The bytes a header takes, from the file's first min(size, 12) bytes: false, with *reason, when
// they already show the file is not one (no magic, a version it does not read, a header longer
// than the file or than any NumPy writes).
bool npy_header_size(std::string_view first, std::uint64_t file_size, std::size_t* header_bytes,
                     std::string* reason);

// Parses the header of a file of file_size bytes from its first bytes (at least npy_header_size's
// count, or the whole file when it is shorter): false, with *reason, when the file is not a whole
// 2-d little-endian float64 array in C order of exactly file_size bytes. Every size is computed
// without overflow.
bool parse_npy_header(std::string_view head, std::uint64_t file_size, NpyLayout* out, std::string* reason);

// Parses the bytes of a .npy file. False, with *reason set ("not a NumPy file (no \x93NUMPY
// magic)", "cut short: ...", "holds >f8 values, ..."), when they are not a whole 2-d
// little-endian float64 array in C order.
bool parse_npy(std::string_view bytes, Matrix* out, std::string* reason);

// Reads and parses a file; a file that is not there, is not a regular file or cannot be read gives
// its reason too.
bool read_npy(const std::string& path, Matrix* out, std::string* reason);

class ReadFile;
// The layout of an opened file's array, reading only its header.
bool read_npy_layout(const ReadFile& file, NpyLayout* out, std::string* reason);

// n little-endian float64 values from bytes into out.
void decode_float64(const char* bytes, std::size_t n, double* out);

}  // namespace speechkit::view
