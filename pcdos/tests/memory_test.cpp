/*
 * Checks far pointer arithmetic, the far heap and the data segment against known linear addresses.
 * Each heap test first calls farheap_reset with its own bounds, so the addresses it expects do not
 * depend on earlier allocations.
 */
#include "pcdos/memory.h"

#include <gtest/gtest.h>

namespace {

TEST(FarPointer, LinearAddressIsSegmentTimesSixteenPlusOffset) {
  // The initialiser gives the offset first: segment 1234h times 16 is 12340h, and adding 10h gives
  // 12350h.
  EXPECT_EQ(pc::linear({0x0010, 0x1234}), 0x12350u);
  EXPECT_EQ(pc::linear({0xFFFF, 0xF000}), 0xFFFFFu);
  EXPECT_EQ(pc::linear({0x0010, 0xFFFF}), 0x00000u);  // wraps at one megabyte
  EXPECT_EQ(pc::far_dword({0x5678, 0x1234}), 0x12345678u);
  EXPECT_EQ(pc::far_from_dword(0x12345678u), (pc::farptr{0x5678, 0x1234}));
  // Arithmetic moves the offset only, and wraps inside the segment.
  EXPECT_EQ(pc::far_add({0xFF00, 0x2000}, 0x200), (pc::farptr{0x0100, 0x2000}));
}

TEST(FarHeap, AllocatesFirstFitAndReusesFreedRoom) {
  pc::testing::farheap_reset(0x30000, 0x31000);
  pc::farptr a = pc::farmalloc(100);  // rounded up to 112
  pc::farptr b = pc::farmalloc(16);
  ASSERT_FALSE(a.null());
  ASSERT_FALSE(b.null());
  EXPECT_EQ(pc::linear(a), 0x30000u);
  EXPECT_EQ(pc::linear(b), 0x30070u);
  EXPECT_TRUE(pc::farmalloc(0x1000).null());  // more than is left
  pc::farfree(a);
  // 64 bytes fit in the 112 just freed at the bottom, so first fit returns that address again
  // rather than room above b.
  EXPECT_EQ(pc::linear(pc::farmalloc(64)), 0x30000u);
  EXPECT_TRUE(pc::farmalloc(0).null());
}

TEST(FarHeap, StartsAtAnyEvenAddressATestChooses) {
  pc::testing::farheap_reset(0x1FC02, 0x30000);
  pc::farptr a = pc::farmalloc(2048);
  EXPECT_EQ(pc::linear(a), 0x1FC02u);
  EXPECT_EQ(a.off, 2);  // normalised: segment 1FC0h, offset 2
}

TEST(DataSegment, RecordsHaveFarAddressesThatReachTheSameBytes) {
  struct Rec {
    std::uint32_t a;
    std::uint16_t b;
  };
  Rec& r = pc::data_segment<Rec>();
  r.a = 0x11223344;
  pc::farptr p = pc::far_address(&r);
  ASSERT_FALSE(p.null());
  EXPECT_EQ(pc::host(p), reinterpret_cast<std::uint8_t*>(&r));
  // The low byte of 11223344h comes first in memory.
  EXPECT_EQ(pc::host(p)[0], 0x44);
  int outside = 0;
  EXPECT_TRUE(pc::far_address(&outside).null());
}

}  // namespace
