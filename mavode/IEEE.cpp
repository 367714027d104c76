// Extended-to-double conversion for the AIFF sample rate. The two mantissa halves are
// each scaled exactly by a power of two; only their sum is rounded.
#include "mavode/IEEE.h"

#include <cmath>
#include <cstdint>

namespace mavode {

double ConvertFromIeeeExtended(const unsigned char* bytes) {
  const int expon = ((bytes[0] & 0x7F) << 8) | bytes[1];
  const std::uint32_t hiMant =
      (static_cast<std::uint32_t>(bytes[2]) << 24) | (bytes[3] << 16) | (bytes[4] << 8) | bytes[5];
  const std::uint32_t loMant =
      (static_cast<std::uint32_t>(bytes[6]) << 24) | (bytes[7] << 16) | (bytes[8] << 8) | bytes[9];
  double f;
  if (expon == 0 && hiMant == 0 && loMant == 0) {
    f = 0;
  } else if (expon == 0x7FFF) {
    f = 1.7976931348623157e308;
  } else {
    f = std::ldexp(static_cast<double>(hiMant), expon - 16383 - 31);
    f += std::ldexp(static_cast<double>(loMant), expon - 16383 - 63);
  }
  return (bytes[0] & 0x80) ? -f : f;
}

}  // namespace mavode
