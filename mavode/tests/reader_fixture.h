// Small files for the reader tests: a byte builder and a runner that puts the playback
// state, the header and the input stream where start-up would, then calls a reader.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "mavode/mavode.h"

namespace test {

using namespace mavode;

// Appends fields in the byte order each format uses.
class Bytes {
 public:
  Bytes& str(const std::string& s) {
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& u8(unsigned v) {
    data_.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Bytes& le16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  Bytes& le24(unsigned v) { return le16(v & 0xFFFF).u8((v >> 16) & 0xFF); }
  Bytes& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  Bytes& be16(unsigned v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }
  Bytes& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  Bytes& fill(std::size_t n, unsigned v = 0) {
    data_.insert(data_.end(), n, static_cast<unsigned char>(v));
    return *this;
  }
  Bytes& raw(const std::vector<unsigned char>& v) {
    data_.insert(data_.end(), v.begin(), v.end());
    return *this;
  }
  // Pads with v up to n bytes in all (start-up needs at least 132).
  Bytes& pad_to(std::size_t n, unsigned v = 0) {
    if (data_.size() < n) fill(n - data_.size(), v);
    return *this;
  }
  Bytes& put_le32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<unsigned char>(v >> (8 * i));
    return *this;
  }
  std::size_t size() const { return data_.size(); }
  const std::vector<unsigned char>& data() const { return data_; }
  operator const std::vector<unsigned char>&() const { return data_; }

 private:
  std::vector<unsigned char> data_;
};

// Pieces of a file, one after the other.
inline Bytes operator+(Bytes a, const Bytes& b) { return a.raw(b); }

// A folder of its own for the files of one test program, removed at the end.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavode-readers-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    std::filesystem::path p = made ? made : tmpl;
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(scratch_dir(), ec); });
    return p;
  }();
  return dir;
}

inline std::filesystem::path write_file(const std::string& name, const std::vector<unsigned char>& bytes) {
  const auto path = scratch_dir() / name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

// Start-up's values, plus the reader's own blocks released.
inline void clear_state() {
  reset_playback_state();
  release_format_blocks();
}

// The command-line presets -r and -s / -u.
struct Preset {
  std::uint16_t speed = 0;
  std::int16_t style = 0;
};

// What a run left behind.
struct Outcome {
  int claimed = 0;
  std::string type;  // "(null)" when none
  std::uint16_t speed = 0;
  std::int16_t style = 0;
  std::int16_t size = 0;
  std::int16_t stereo = 0;
  std::uint32_t data_bytes = 0;
  long position = 0;
};

inline bool operator==(const Outcome& a, const Outcome& b) {
  return a.claimed == b.claimed && a.type == b.type && a.speed == b.speed && a.style == b.style &&
         a.size == b.size && a.stereo == b.stereo && a.data_bytes == b.data_bytes &&
         a.position == b.position;
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{claimed " << o.claimed << ", type " << o.type << ", speed " << o.speed
            << ", style " << o.style << ", size " << o.size << ", stereo " << o.stereo
            << ", data_bytes " << o.data_bytes << ", position " << o.position << "}";
}

using reader_fn = int (*)();

// Opens the file as start-up does (132 header bytes, stream at byte 0) and runs one
// reader, or the program's recognition when reader is nullptr. The stream stays open in
// infile until the next call.
inline Outcome run(const std::filesystem::path& path, reader_fn reader, Preset preset = {}) {
  clear_state();
  if (infile != nullptr) std::fclose(infile);
  speed = preset.speed;
  style = preset.style;
  infile = std::fopen(path.c_str(), "rb");
  Outcome o;
  if (infile == nullptr) return o;
  static_cast<void>(read_header());
  if (reader != nullptr) {
    type = nullptr;
    std::fseek(infile, 0, SEEK_SET);
    o.claimed = reader();
  } else {
    o.claimed = recognise();
  }
  o.type = type ? type : "(null)";
  o.speed = speed;
  o.style = style;
  o.size = size;
  o.stereo = stereo;
  o.data_bytes = data_bytes;
  o.position = std::ftell(infile);
  return o;
}

}  // namespace test
