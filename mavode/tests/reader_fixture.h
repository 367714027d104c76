// Small files for the reader tests (built with testkit's byte builder) and a runner that puts
// the playback state, the header and the input stream where start-up would, then calls a
// reader.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "mavode/mavode.h"
#include "mavode/tests/playthrough.h"
#include "testsupport/testkit.h"

namespace test {

using namespace mavode;

using testkit::Bytes;

// A folder of its own for the files of one test program, removed at the end.
inline const testkit::ScratchDir& scratch_dir() {
  static const testkit::ScratchDir dir("mavode-readers");
  return dir;
}

inline std::filesystem::path write_file(const std::string& name, const std::vector<unsigned char>& bytes) {
  const std::string path = scratch_dir() / name;
  testkit::write_file(path, bytes);
  return path;
}

// Start-up's values, plus the reader's own blocks released.
inline void clear_state() { playthrough::release_state(); }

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
         a.size == b.size && a.stereo == b.stereo && a.data_bytes == b.data_bytes && a.position == b.position;
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{claimed " << o.claimed << ", type " << o.type << ", speed " << o.speed << ", style "
            << o.style << ", size " << o.size << ", stereo " << o.stereo << ", data_bytes " << o.data_bytes
            << ", position " << o.position << "}";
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
