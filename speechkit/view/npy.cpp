/*
 * Turns the bytes of an array file into a shape and an offset, and from there into doubles. A
 * header is judged in two stages: npy_header_size finds its length from the fixed prefix, then
 * parse_npy_header picks three keys out of the dictionary text by search and weighs the shape
 * against the file's size. parse_npy runs this over bytes already in memory; read_npy goes through
 * read_npy_layout, which fetches just the header, before it reads the values. The decoding steps
 * do no bounds checks of their own, so they must come after a header that passed.
 */
#include "speechkit/view/npy.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include "speechkit/view/file.h"

namespace speechkit::view {
namespace {

// The value of key in the header's dictionary text, as the characters after "'key':".
bool find_key(std::string_view header, std::string_view key, std::string_view* rest) {
  // The quotes are part of the search, so a key does not match inside a longer name.
  const std::string quoted = "'" + std::string(key) + "'";
  const std::size_t at = header.find(quoted);
  if (at == std::string_view::npos) return false;
  std::size_t p = at + quoted.size();
  while (p < header.size() && header[p] == ' ') ++p;
  if (p >= header.size() || header[p] != ':') return false;
  ++p;
  while (p < header.size() && header[p] == ' ') ++p;
  *rest = header.substr(p);
  return true;
}

// Reads a tuple of decimal numbers: "(120, 40)" gives 120 and 40, and "(5,)" gives 5 because a
// closing bracket may follow a comma. "()" succeeds with no dimensions, which the caller then
// refuses by count.
bool parse_shape(std::string_view s, std::vector<std::uint64_t>* dims) {
  if (s.empty() || s[0] != '(') return false;
  std::size_t p = 1;
  while (true) {
    while (p < s.size() && s[p] == ' ') ++p;
    if (p < s.size() && s[p] == ')') return true;
    if (p >= s.size() || s[p] < '0' || s[p] > '9') return false;
    std::uint64_t v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Below this bound v * 10 + 9 still fits 64 bits, so the next digit cannot wrap the value
      // into a small, plausible dimension.
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<std::uint64_t>(s[p] - '0');
      ++p;
    }
    dims->push_back(v);
    while (p < s.size() && s[p] == ' ') ++p;
    if (p < s.size() && s[p] == ',')
      ++p;
    else if (p < s.size() && s[p] == ')')
      return true;
    else
      return false;
  }
}

// A header longer than this is not one NumPy writes (it pads its few keys to 64 bytes).
constexpr std::size_t kLongestHeader = 1 << 20;

}  // namespace

bool npy_header_size(std::string_view b, std::uint64_t file_size, std::size_t* header_bytes, std::string* reason) {
  static const char kMagic[] = "\x93NUMPY";
  // Ten bytes are the shortest prefix: six of magic, two of version and two of length.
  if (file_size < 10 || b.size() < 10 || b.substr(0, 6) != std::string_view(kMagic, 6)) {
    *reason = file_size == 0 ? "empty: the file holds no bytes" : "not a NumPy file (no NUMPY magic at its start)";
    return false;
  }
  const int major = static_cast<unsigned char>(b[6]);
  std::uint64_t header_len = 0, prefix = 0;
  if (major == 1) {
    // The length is little-endian: bytes 0x76 0x00 give 118, so the values start at 10 + 118 =
    // 128.
    header_len = static_cast<unsigned char>(b[8]) | static_cast<std::uint64_t>(static_cast<unsigned char>(b[9])) << 8;
    prefix = 10;
  } else if (major == 2 || major == 3) {
    if (file_size < 12 || b.size() < 12) {
      *reason = "cut short inside its header";
      return false;
    }
    // Four length bytes here, taken from the highest down so that b[8] ends lowest.
    for (int i = 3; i >= 0; --i) header_len = header_len << 8 | static_cast<unsigned char>(b[8 + i]);
    prefix = 12;
  } else {
    *reason = "NumPy format version " + std::to_string(major) + " is not one this viewer reads (1 to 3)";
    return false;
  }
  // The size checks above keep file_size at or over prefix, so this subtraction cannot wrap.
  if (header_len > file_size - prefix) {
    *reason = "cut short inside its header (" + std::to_string(file_size) + " bytes)";
    return false;
  }
  // This also bounds the buffer read_npy_layout allocates from the announced length.
  if (header_len > kLongestHeader) {
    *reason = "its header of " + std::to_string(header_len) + " bytes is longer than any NumPy writes";
    return false;
  }
  *header_bytes = static_cast<std::size_t>(prefix + header_len);
  return true;
}

bool parse_npy_header(std::string_view b, std::uint64_t file_size, NpyLayout* out, std::string* reason) {
  std::size_t end = 0;
  if (!npy_header_size(b, file_size, &end, reason)) return false;
  // The file may be long enough while the caller passed too few of its bytes.
  if (b.size() < end) {
    *reason = "cut short inside its header (" + std::to_string(b.size()) + " bytes)";
    return false;
  }
  // Only versions 1 to 3 get this far, so anything but 1 has the 12-byte prefix.
  const std::size_t prefix = static_cast<unsigned char>(b[6]) == 1 ? 10 : 12;
  const std::string_view header = b.substr(prefix, end - prefix);
  std::string_view v;
  // The type's name stands between quotes and is made of a type's characters ('<f8', '|u1',
  // '<M8[ns]'); anything else names no type (and the header is never echoed back).
  std::size_t close = std::string_view::npos;
  if (find_key(header, "descr", &v) && v.size() >= 2 && v[0] == '\'') {
    std::size_t p = 1;
    // At most 16 characters are taken, which bounds what the refusal below can quote. For '<f8'
    // the scan stops with p at 4, the closing quote, and descr becomes the three characters before
    // it.
    while (p < v.size() && p <= 16 && (std::isalnum(static_cast<unsigned char>(v[p])) || v[p] == '<' || v[p] == '>' ||
                                       v[p] == '|' || v[p] == '=' || v[p] == '[' || v[p] == ']'))
      ++p;
    if (p < v.size() && v[p] == '\'' && p > 1) close = p;
  }
  if (close == std::string_view::npos) {
    *reason = "its header names no data type";
    return false;
  }
  const std::string_view descr = v.substr(1, close - 1);
  if (descr != "<f8") {
    *reason = "holds " + std::string(descr) + " values, not little-endian float64 (<f8)";
    return false;
  }
  if (!find_key(header, "fortran_order", &v) || !(v.substr(0, 5) == "False" || v.substr(0, 4) == "True")) {
    *reason = "its header has no fortran_order";
    return false;
  }
  if (v.substr(0, 4) == "True") {
    *reason = "is in Fortran (column) order, not the frames-by-channels rows the analyses write";
    return false;
  }
  std::vector<std::uint64_t> dims;
  if (!find_key(header, "shape", &v) || !parse_shape(v, &dims)) {
    *reason = "its header has no readable shape";
    return false;
  }
  if (dims.size() != 2) {
    *reason = "holds a " + std::to_string(dims.size()) + "-dimensional array, not frames x channels";
    return false;
  }
  const std::uint64_t rows = dims[0], cols = dims[1];
  // npy_header_size has ensured that end is within the file.
  const std::uint64_t have = file_size - end;
  std::uint64_t values = 0, want = 0;
  // A byte count that does not fit 64 bits is more than any file holds.
  const bool overflows = __builtin_mul_overflow(rows, cols, &values) || __builtin_mul_overflow(values, 8, &want);
  // Dividing by cols needs the zero test first. The + 1 leaves near misses to the exact comparison
  // below: 100 x 40 with 31992 bytes gives 99 + 1, so 100 rows pass here and are refused there
  // against 32000.
  if (overflows || (cols != 0 && rows > have / 8 / cols + 1)) {
    *reason = "cut short: holds " + std::to_string(have) + " data bytes, its header announces " +
              std::to_string(rows) + " x " + std::to_string(cols) + " values";
    return false;
  }
  if (have != want) {
    *reason = (have < want ? "cut short: holds " : "has extra bytes: holds ") + std::to_string(have) +
              " data bytes, its header announces " + std::to_string(rows) + " x " + std::to_string(cols) +
              " values (" + std::to_string(want) + " bytes)";
    return false;
  }
  // The layout is written only once every check has passed; a refusal leaves it untouched.
  out->rows = rows;
  out->cols = cols;
  out->data_offset = end;
  return true;
}

bool parse_npy(std::string_view b, Matrix* out, std::string* reason) {
  NpyLayout layout;
  if (!parse_npy_header(b, b.size(), &layout, reason)) return false;
  out->rows = static_cast<std::size_t>(layout.rows);
  out->cols = static_cast<std::size_t>(layout.cols);
  // The product cannot wrap: the header check matched eight times it to the bytes present.
  out->values.resize(out->rows * out->cols);
  decode_float64(b.data() + layout.data_offset, out->values.size(), out->values.data());
  return true;
}

bool read_npy_layout(const ReadFile& file, NpyLayout* out, std::string* reason) {
  // Twelve bytes cover the prefix of either layout; a shorter file is read only to its end.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 12)), '\0');
  if (!file.read_at(0, head.size(), head.data(), reason)) return false;
  std::size_t header_bytes = 0;
  if (!npy_header_size(head, file.size(), &header_bytes, reason)) return false;
  // The second read starts again at 0, since parse_npy_header expects the prefix as well as the
  // text.
  head.resize(header_bytes);
  if (!file.read_at(0, head.size(), head.data(), reason)) return false;
  return parse_npy_header(head, file.size(), out, reason);
}

bool read_npy(const std::string& path, Matrix* out, std::string* reason) {
  std::unique_ptr<ReadFile> file = ReadFile::open(path, reason);
  NpyLayout layout;
  // The null test comes first, because the layout call dereferences the file.
  if (!file || !read_npy_layout(*file, &layout, reason)) return false;
  // The header has checked the size: rows x cols values are there, and nothing more.
  std::string data(static_cast<std::size_t>(file->size() - layout.data_offset), '\0');
  if (!file->read_at(layout.data_offset, data.size(), data.data(), reason)) {
    *reason = "cannot be read: " + *reason;
    return false;
  }
  // The matrix changes only after the values have been read, so a failed read leaves the caller's
  // as it was.
  out->rows = static_cast<std::size_t>(layout.rows);
  out->cols = static_cast<std::size_t>(layout.cols);
  out->values.resize(out->rows * out->cols);
  decode_float64(data.data(), out->values.size(), out->values.data());
  return true;
}

void decode_float64(const char* bytes, std::size_t n, double* out) {
  if (n == 0) return;  // an array of no frames: out may be no buffer at all
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, bytes, n * sizeof(double));
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i, p += 8) {
      std::uint64_t u = 0;
      // Going from p[7] down puts p[0] in the lowest byte on any machine: 00 00 00 00 00 00 F0 3F
      // becomes 0x3FF0000000000000, which is 1.0.
      for (int k = 7; k >= 0; --k) u = u << 8 | p[k];
      std::memcpy(&out[i], &u, 8);
    }
  }
}

}  // namespace speechkit::view
