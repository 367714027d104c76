// IFF reader for 8SVX voices and AIFF sounds: walks the chunks of the "FORM", takes the
// rate, channels and width from "VHDR" or "COMM", and stops at the first sample byte of
// "BODY" or "SSND". Both formats hold signed samples; AIFF rates are 80-bit extended.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mavode/IEEE.h"
#include "mavode/mavode.h"
#include "mavode/readers.h"

namespace mavode {

namespace {

[[noreturn]] void end_program(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// The AIFF rate as a sample rate, or false when it is not one: not finite, negative, or
// too large for 32 bits after truncation (the stored infinity reads as the largest double).
bool rate_from_extended(const unsigned char* bytes, std::uint16_t& rate) {
  const double value = ConvertFromIeeeExtended(bytes);
  if (!std::isfinite(value) || !(value > -1.0) || !(value < 4294967296.0)) return false;
  rate = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value));
  return true;
}

}  // namespace

reader_exit_fn reader_exit = end_program;

int svx() {
  if (std::memcmp(header, "FORM", 4) != 0) return 0;
  if (std::memcmp(header + 8, "AIFF", 4) == 0) {
    type = "aiff";
  } else if (std::memcmp(header + 8, "8SVX", 4) == 0) {
    type = "8svx";
  } else {
    return 0;
  }
  style = kStyleSigned;
  const long long file_length = readers::stream_length(infile);
  std::fseek(infile, 12, SEEK_SET);

  // The chunk identifiers land in the first bytes of header, which is scratch from here.
  bool body = false;
  bool ssnd = false;
  for (;;) {
    if (std::fread(header, 1, 4, infile) != 4) break;
    body = std::memcmp(header, "BODY", 4) == 0;
    ssnd = std::memcmp(header, "SSND", 4) == 0;
    if (body || ssnd) break;

    unsigned char raw[4];
    if (!readers::read_bytes(infile, raw, 4)) break;
    long long length = readers::be32(raw);
    if (length & 1) ++length;

    if (std::memcmp(header, "VHDR", 4) == 0) {
      // Exactly 20 bytes, whatever the length says.
      unsigned char vhdr[20];
      if (!readers::read_bytes(infile, vhdr, sizeof vhdr)) break;
      if (speed == 0) speed = readers::be16(vhdr + 12);
      if (vhdr[15] != 0) {
        std::fputs("Unsupported compression\n", stdout);
        reader_exit(1);
        end_program(1);
      }
    } else if (std::memcmp(header, "COMM", 4) == 0) {
      if (length != 18) return 0;  // type stays: the file was an AIFF form
      unsigned char comm[18];
      if (!readers::read_bytes(infile, comm, sizeof comm)) break;
      if (comm[1] == 2) stereo = 1;
      if (comm[7] == 16) size = kSize16BitMsbFirst;
      // Overrides -r. A rate that is no rate keeps what was set before.
      std::uint16_t rate = 0;
      if (rate_from_extended(comm + 8, rate)) speed = rate;
    } else if (!readers::skip(infile, length, file_length)) {
      break;
    }
  }

  if (body || ssnd) {
    readers::skip(infile, body ? 4 : 12, file_length);
    return 1;
  }
  type = nullptr;
  return 0;
}

}  // namespace mavode
