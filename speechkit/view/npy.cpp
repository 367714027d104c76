/*
 * Turns the bytes of a NumPy file into a Matrix, or into a plain reason why it cannot. read_npy
 * loads the whole file and hands its bytes to parse_npy, which works front to back: magic,
 * version, header length, the dictionary's three keys, then the data. Each stage reads only where
 * an earlier length check has shown there are bytes. The Matrix is written after the last check,
 * so a refusal leaves it as it was.
 */
#include "speechkit/view/npy.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace speechkit::view {
namespace {

// The value of key in the header's dictionary text, as the characters after "'key':".
bool find_key(std::string_view header, std::string_view key, std::string_view* rest) {
  // The header is searched as text, not parsed as a dictionary. The quotes stop a key from
  // matching inside a longer word, and only its first occurrence is tried.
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

// Reads a tuple such as "(120, 40)" into dims as 120 and 40; "(5,)" gives one number and "()"
// none. It stops at the closing parenthesis and ignores what follows. On false, dims may already
// hold the numbers read so far.
bool parse_shape(std::string_view s, std::vector<std::uint64_t>* dims) {
  if (s.empty() || s[0] != '(') return false;
  std::size_t p = 1;
  while (true) {
    while (p < s.size() && s[p] == ' ') ++p;
    if (p < s.size() && s[p] == ')') return true;
    if (p >= s.size() || s[p] < '0' || s[p] > '9') return false;
    std::uint64_t v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Tested before the multiplication: a v that passes still fits in 64 bits after times ten
      // plus a digit of up to 9.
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

}  // namespace

bool parse_npy(std::string_view b, Matrix* out, std::string* reason) {
  static const char kMagic[] = "\x93NUMPY";
  // Ten bytes cover the magic, the two version bytes and a two-byte length, so b[6] to b[9] can be
  // read below.
  if (b.size() < 10 || b.substr(0, 6) != std::string_view(kMagic, 6)) {
    *reason = b.empty() ? "empty: the file holds no bytes" : "not a NumPy file (no NUMPY magic at its start)";
    return false;
  }
  const int major = static_cast<unsigned char>(b[6]);
  std::size_t header_len = 0, prefix = 0;
  if (major == 1) {
    header_len = static_cast<unsigned char>(b[8]) | static_cast<std::size_t>(static_cast<unsigned char>(b[9]))
                                                        << 8;
    prefix = 10;
  } else if (major == 2 || major == 3) {
    if (b.size() < 12) {
      *reason = "cut short inside its header";
      return false;
    }
    // Versions 2 and 3 store the length in four bytes, lowest first, so the loop starts from the
    // highest.
    for (int i = 3; i >= 0; --i) header_len = header_len << 8 | static_cast<unsigned char>(b[8 + i]);
    prefix = 12;
  } else {
    *reason = "NumPy format version " + std::to_string(major) + " is not one this viewer reads (1 to 3)";
    return false;
  }
  if (header_len > b.size() - prefix) {
    *reason = "cut short inside its header (" + std::to_string(b.size()) + " bytes)";
    return false;
  }
  const std::string_view header = b.substr(prefix, header_len);
  std::string_view v;
  if (!find_key(header, "descr", &v) || v.size() < 2 || v[0] != '\'') {
    *reason = "its header names no data type";
    return false;
  }
  // For "'<f8', ..." the closing quote is at 4, so 4 - 1 = 3 characters are taken: <f8.
  const std::string_view descr = v.substr(1, v.find('\'', 1) - 1);
  if (descr != "<f8") {
    *reason = "holds " + std::string(descr) + " values, not little-endian float64 (<f8)";
    return false;
  }
  if (!find_key(header, "fortran_order", &v) || !(v.substr(0, 5) == "False" || v.substr(0, 4) == "True")) {
    *reason = "its header has no fortran_order";
    return false;
  }
  // Matrix::row steps by whole rows, so column order would hand out the wrong values without any
  // error.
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
  const std::size_t have = b.size() - prefix - header_len;
  // With 640 data bytes and 40 columns the limit is 640 / 8 / 40 + 1 = 3 rows. Two rows fit; three
  // get past here and are refused by the exact comparison below.
  if (cols != 0 && rows > have / 8 / cols + 1) {
    *reason = "cut short: holds " + std::to_string(have) + " data bytes, its header announces " +
              std::to_string(rows) + " x " + std::to_string(cols) + " values";
    return false;
  }
  const std::uint64_t want = rows * cols * 8;
  if (have != want) {
    *reason = (have < want ? "cut short: holds " : "has extra bytes: holds ") + std::to_string(have) +
              " data bytes, its header announces " + std::to_string(rows) + " x " + std::to_string(cols) +
              " values (" + std::to_string(want) + " bytes)";
    return false;
  }
  out->rows = rows;
  out->cols = cols;
  out->values.resize(rows * cols);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data()) + prefix + header_len;
  for (std::size_t i = 0; i < out->values.size(); ++i, p += 8) {
    std::uint64_t u = 0;
    // Builds the number from its highest byte down, so the result does not depend on the host's
    // byte order; memcpy then moves the bits into the double unchanged.
    for (int k = 7; k >= 0; --k) u = u << 8 | p[k];
    std::memcpy(&out->values[i], &u, 8);
  }
  return true;
}

bool read_npy(const std::string& path, Matrix* out, std::string* reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *reason = errno == ENOENT ? "missing: there is no " + path
                              : "cannot be read: " + std::string(std::strerror(errno));
    return false;
  }
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it goes on to parse_npy, which has its
  // own message for it.
  ss << in.rdbuf();
  if (in.bad()) {
    *reason = "cannot be read: " + std::string(std::strerror(errno));
    return false;
  }
  return parse_npy(ss.str(), out, reason);
}

}  // namespace speechkit::view
