// 80-bit IEEE 754 extended numbers, as AIFF stores its sample rate.
#pragma once

namespace mavode {

// bytes: 10 bytes, most significant first (sign, 15-bit exponent, 64-bit mantissa with
// an explicit integer bit). Infinity and not-a-number give the largest finite double.
double ConvertFromIeeeExtended(const unsigned char* bytes);

}  // namespace mavode
