// The extended-to-double conversion on the rates AIFF files carry and its special values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mavode/IEEE.h"

namespace {

using mavode::ConvertFromIeeeExtended;

struct Case {
  std::vector<unsigned char> bytes;
  double value;
};

TEST(ConvertFromIeeeExtended, Values) {
  const Case cases[] = {
      {{0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}, 8000.0},
      {{0x40, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 11025.0},
      {{0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 22050.0},
      {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100.0},
      {{0x40, 0x0D, 0xAC, 0x45, 0, 0, 0, 0, 0, 0}, 22050.5},
      {{0xC0, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}, -8000.0},
      {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1.0},
      // the low mantissa half counts: 1 + 2^-63 rounds to 1, 1 + 2^-32 does not
      {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}, 1.0},
      {{0x3F, 0xFF, 0x80, 0, 0, 0, 0x80, 0, 0, 0}, 1.0 + std::ldexp(1.0, -32)},
      // a clear integer bit takes the same formula: 0.5 × 2
      {{0x40, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0}, 1.0},
      {{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1.7976931348623157e308},
      {{0xFF, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}, -1.7976931348623157e308},
      {{0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0.0},  // far below the smallest double
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertFromIeeeExtended(c.bytes.data()), c.value) << "for " << c.value;
  }
}

TEST(ConvertFromIeeeExtended, SignedZero) {
  const unsigned char zero[10] = {};
  const unsigned char negative_zero[10] = {0x80};
  EXPECT_EQ(ConvertFromIeeeExtended(zero), 0.0);
  EXPECT_FALSE(std::signbit(ConvertFromIeeeExtended(zero)));
  EXPECT_EQ(ConvertFromIeeeExtended(negative_zero), 0.0);
  EXPECT_TRUE(std::signbit(ConvertFromIeeeExtended(negative_zero)));
}

}  // namespace
