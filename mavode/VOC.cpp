// VOC reader: walks the blocks from the offset in the file header until the first sound
// block (type 1 or 2), taking the rate and channels from a sound or extended block.
#include <cstring>

#include "mavode/mavode.h"
#include "mavode/readers.h"

namespace mavode {

namespace {

std::uint16_t low16(std::int32_t value) { return static_cast<std::uint16_t>(value); }

}  // namespace

int voc() {
  if (std::memcmp(header, "Creative Voice File", 19) != 0) return 0;
  type = "voc";
  const long long file_length = readers::stream_length(infile);

  // The offset is a signed 16-bit value; one that is negative or beyond the file has no
  // blocks to show, so the file is claimed at its end and nothing plays.
  const auto first_block = static_cast<std::int16_t>(readers::le16(header + 20));
  if (first_block < 0 || !readers::seek_to(infile, first_block, file_length)) {
    readers::seek_to(infile, file_length, file_length);
    return 1;
  }

  // Every block moves the stream forward, so the walk ends at the end of the file at
  // the latest; repeat blocks are passed over, never followed.
  for (;;) {
    const int block_type = std::fgetc(infile);
    if (block_type == EOF || block_type == 0) return 1;
    unsigned char len[3];
    if (!readers::read_bytes(infile, len, sizeof len)) return 1;
    const long long sblen = len[0] | (len[1] << 8) | (len[2] << 16);

    bool inside = true;
    switch (block_type) {
      case 1: {
        unsigned char f[2];
        if (readers::read_bytes(infile, f, sizeof f) && speed == 0) {
          const std::int32_t v = readers::le16(f);
          const std::int32_t time_constant = f[0];
          speed = v > 0x500 ? low16(256000000 / (65536 - v)) : low16(1000000 / (256 - time_constant));
        }
        return 1;
      }
      case 2:
        return 1;
      case 3:
        inside = readers::skip(infile, 3, file_length);
        break;
      case 4:
      case 6:
        inside = readers::skip(infile, 2, file_length);
        break;
      case 5:
        inside = readers::skip(infile, sblen, file_length);
        break;
      case 7:
        break;
      case 8: {
        unsigned char f[4];
        inside = readers::read_bytes(infile, f, sizeof f);
        if (!inside) break;
        const std::int32_t t = readers::le16(f);
        const std::int32_t rate = 256000000 / (65536 - t);
        if (f[3] != 0) {
          stereo = 1;
          if (speed == 0) speed = low16(rate / 2);
        } else {
          stereo = 0;
          if (speed == 0) speed = low16(rate);
        }
        break;
      }
      default:
        break;  // 9 and above: the next byte is taken for the next block's type
    }
    if (!inside) return 1;
  }
}

}  // namespace mavode
