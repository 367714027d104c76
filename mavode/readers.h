// What the format readers share besides the playback state: the AU number readers, the
// end-of-program hook of the IFF reader, and bounded moves on the input stream.
//
// Every reader checks a length against the bytes that are really there before it skips
// or copies: a header field never moves the stream past the end of the file, backwards,
// or into an allocation larger than the file.
#pragma once
#include <cstdint>
#include <cstdio>

namespace mavode {

// AU numbers: rlong reads 4 bytes as a little-endian value, or big-endian when swap is
// not 0; bytes missing at the end of the file count as 0. swapl reverses the byte order.
std::uint32_t rlong(std::FILE* ft, int swap);
std::uint32_t swapl(std::uint32_t ul);

// Called by svx() with status 1 for a compressed 8SVX file, after the diagnostic line.
// Ends the program by default; a harness that must survive may throw instead. Never
// returns to the reader.
using reader_exit_fn = void (*)(int status);
extern reader_exit_fn reader_exit;

namespace readers {

// Length of the stream in bytes (its position is kept).
inline long long stream_length(std::FILE* f) {
  const long here = std::ftell(f);
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(f);
  std::fseek(f, here, SEEK_SET);
  return end < 0 ? 0 : end;
}

inline long long position(std::FILE* f) {
  const long here = std::ftell(f);
  return here < 0 ? 0 : here;
}

// Moves to offset pos, or to the end of the file when pos lies beyond it. Returns false
// when the move was cut short at the end.
inline bool seek_to(std::FILE* f, long long pos, long long file_length) {
  if (pos < 0) pos = 0;
  const bool inside = pos <= file_length;
  std::fseek(f, static_cast<long>(inside ? pos : file_length), SEEK_SET);
  return inside;
}

// Passes over count bytes; false when the end of the file came first (the stream is then
// at the end).
inline bool skip(std::FILE* f, long long count, long long file_length) {
  return seek_to(f, position(f) + count, file_length);
}

// Reads exactly count bytes; false when fewer were there.
inline bool read_bytes(std::FILE* f, void* to, std::size_t count) {
  return std::fread(to, 1, count, f) == count;
}

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

}  // namespace readers
}  // namespace mavode
