// AU audio reader: a 24-byte header of five numbers in the byte order its signature gives,
// then annotation text up to the header size, then the samples to the end of the file.
#include <cstring>

#include "mavode/mavode.h"
#include "mavode/readers.h"

namespace mavode {

std::uint32_t swapl(std::uint32_t ul) {
  return (ul >> 24) | ((ul >> 8) & 0xFF00u) | ((ul << 8) & 0xFF0000u) | (ul << 24);
}

std::uint32_t rlong(std::FILE* ft, int swap) {
  unsigned char raw[4] = {0, 0, 0, 0};
  // Bytes missing at the end of the file stay 0.
  const std::size_t got = std::fread(raw, 1, sizeof raw, ft);
  static_cast<void>(got);
  const std::uint32_t ul = readers::le32(raw);
  return swap ? swapl(ul) : ul;
}

int au() {
  const bool big_snd = std::memcmp(header, ".snd", 4) == 0;
  const bool little_snd = std::memcmp(header, "dns.", 4) == 0;
  const bool little_sd = header[0] == 0 && std::memcmp(header + 1, "ds.", 3) == 0;
  const bool big_sd = std::memcmp(header, ".sd", 3) == 0 && header[3] == 0;
  if (!big_snd && !little_snd && !little_sd && !big_sd) return 0;

  type = "au";
  const long long file_length = readers::stream_length(infile);
  unsigned char magic[4];
  readers::read_bytes(infile, magic, sizeof magic);
  const int swap =
      (std::memcmp(magic, ".snd", 4) == 0 || (std::memcmp(magic, ".sd", 3) == 0 && magic[3] == 0)) ? 1 : 0;

  const std::uint32_t hdr_size = rlong(infile, swap);
  if (hdr_size < 24) std::fputs(".AU header too small.", stdout);
  rlong(infile, swap);  // data size: playback runs to the end of the file

  const std::uint32_t encoding = rlong(infile, swap);
  switch (encoding) {
    case 1:
      style = kStyleMuLaw;
      break;
    case 2:
      style = kStyleSigned;
      break;
    case 3:
      style = kStyleSigned;
      size = kSize16BitMsbFirst;  // most significant byte first, whatever the signature's order
      break;
    default:
      std::fputs("Unsupported encoding in .AU header.\n", stdout);
      break;
  }

  const std::uint32_t sample_rate = rlong(infile, swap);
  if (speed == 0) speed = static_cast<std::uint16_t>(sample_rate);
  const std::uint32_t channels = rlong(infile, swap);
  if (channels == 2) stereo = 1;

  // A header size beyond the file leaves the stream at its end: nothing plays.
  const long long data_start = hdr_size < 24 ? 24 : hdr_size;
  if (!readers::seek_to(infile, data_start, file_length)) {
    std::fputs("Unexpected EOF in .AU header\n", stdout);
  }
  return 1;
}

}  // namespace mavode
