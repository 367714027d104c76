// The XMS module against the emulated driver: results, handles and the checks of a move.
#include "kestro/XMS.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcdos/memory.h"

namespace {

using namespace kestro;

// Runs during static initialisation, before main and so before xms_init. An inherited PC_XMS_KB
// has to go because the tests count on exactly 65535 kilobytes free.
const bool default_driver = [] {
  ::unsetenv("PC_XMS_KB");
  ::setenv("PC_SOUNDCARD", "absent", 1);
  return true;
}();

MOVEPARAMS& params = pc::data_segment<MOVEPARAMS>();

// Fills the one shared parameter record and returns xms_move's result, 1 for success and 0 for
// failure. With handle 0 the offset is a real-mode far address packed into a dword; otherwise it
// counts bytes from the start of the block.
std::uint16_t move(std::uint32_t length, std::uint16_t sh, std::uint32_t so, std::uint16_t dh,
                   std::uint32_t dof) {
  params = {length, sh, so, dh, dof};
  return xms_move(&params);
}

struct Xms : ::testing::Test {
  // The driver is set up once for the whole suite, so each test must free its blocks: others
  // expect all 65535 kilobytes and all 32 handles to be available.
  static void SetUpTestSuite() { ASSERT_EQ(xms_init(), 1); }
};

TEST_F(Xms, DriverAnswersWithVersionAndFreeMemory) {
  EXPECT_FALSE(xms_driver.null());
  EXPECT_EQ(xms_getversion(), 0x0300);
  EXPECT_EQ(xms_getfreemem(), 65535);
}

TEST_F(Xms, AllocateAndFreeKeepTheCountAndClearTheHandle) {
  std::uint16_t h = 0, other = 77;
  ASSERT_EQ(xms_allocate(&h, 87), 1);
  EXPECT_NE(h, 0);
  EXPECT_EQ(xms_getfreemem(), 65535 - 87);
  // Only 65535 - 87 = 65448 kilobytes are left, so this request is too large.
  EXPECT_EQ(xms_allocate(&other, 65535), 0);
  EXPECT_EQ(other, 77) << "a failed allocation gives no handle";
  EXPECT_EQ(xms_free(&h), 1);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(xms_getfreemem(), 65535);
  EXPECT_EQ(xms_free(&h), 0);  // handle 0 is no block
}

TEST_F(Xms, HandlesRunOutAtThirtyTwo) {
  std::vector<std::uint16_t> hs(32);
  for (auto& h : hs) ASSERT_EQ(xms_allocate(&h, 1), 1);
  std::uint16_t one_more = 0;
  // The 32 blocks take just 32 kilobytes, so it is the handles that run out here, not the memory.
  EXPECT_EQ(xms_allocate(&one_more, 1), 0);
  for (auto& h : hs) xms_free(&h);
}

TEST_F(Xms, MovesBetweenConventionalMemoryAndABlockBothWays) {
  std::uint16_t h = 0;
  ASSERT_EQ(xms_allocate(&h, 4), 1);
  pc::farptr a = pc::farmalloc(1024), b = pc::farmalloc(1024);
  // As 7 is odd, any 256 neighbouring bytes all differ, so a copy that lands a few bytes off fails
  // the comparison.
  for (int i = 0; i < 1024; ++i) pc::host(a)[i] = std::uint8_t(i * 7 + 3);
  std::memset(pc::host(b), 0, 1024);
  ASSERT_EQ(move(512, 0, pc::far_dword(a), h, 1000), 1);  // a real-mode address as source offset
  ASSERT_EQ(move(512, h, 1000, h, 3000), 1);              // inside the block
  ASSERT_EQ(move(512, h, 3000, 0, pc::far_dword(pc::far_add(b, 256))), 1);
  EXPECT_EQ(std::memcmp(pc::host(a), pc::host(b) + 256, 512), 0);
  // The copy fills bytes 256 to 767 of b; its neighbours on both sides must still be zero.
  EXPECT_EQ(pc::host(b)[255], 0);
  EXPECT_EQ(pc::host(b)[768], 0);
  pc::farfree(a);
  pc::farfree(b);
  xms_free(&h);
}

TEST_F(Xms, BadMovesFailAndTouchNothing) {
  std::uint16_t h = 0;
  ASSERT_EQ(xms_allocate(&h, 1), 1);
  pc::farptr conv = pc::farmalloc(2048);
  std::memset(pc::host(conv), 0x5A, 2048);
  const std::uint32_t src = pc::far_dword(conv);
  struct Case {
    const char* what;
    std::uint32_t length;
    std::uint16_t sh;
    std::uint32_t so;
    std::uint16_t dh;
    std::uint32_t dof;
  };
  // The block is 1 kilobyte and h is the only handle in use. For example, offset 1022 plus length
  // 4 ends at 1026, two bytes past the end.
  const Case cases[] = {
      {"odd length", 3, 0, src, h, 0},
      {"unknown source handle", 2, std::uint16_t(h + 9), 0, h, 0},
      {"unknown destination handle", 2, 0, src, std::uint16_t(h + 9), 0},
      {"destination offset past the block", 2, 0, src, h, 1026},
      {"length past the block's end", 4, 0, src, h, 1022},
      {"longer than the block", 2048, 0, src, h, 0},
      {"source past the block", 4, h, 1022, 0, src},
      {"conventional memory past one megabyte", 32, 0, pc::far_dword({0xFFF0, 0xFFFF}), h, 0},
      {"into conventional memory past one megabyte", 32, h, 0, 0, pc::far_dword({0xFFF0, 0xFFFF})},
  };
  // What the block holds before: zeros, read back through a good move.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(move(c.length, c.sh, c.so, c.dh, c.dof), 0);
    // Overwrites the read-back area first, so that the zeros checked below can only have come from
    // the block.
    std::memset(pc::host(conv) + 1024, 0x77, 1024);
    ASSERT_EQ(move(1024, h, 0, 0, pc::far_dword(pc::far_add(conv, 1024))), 1);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(pc::host(conv)[1024 + i], 0) << "block changed at " << i;
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(pc::host(conv)[i], 0x5A);
  }
  EXPECT_EQ(pc::host({0xFFF0, 0xFFFF})[0], 0) << "nothing wrapped round to low memory";
  pc::farfree(conv);
  xms_free(&h);
}

TEST_F(Xms, ReallocateKeepsTheContentsAndRespectsFreeMemory) {
  std::uint16_t h = 0;
  ASSERT_EQ(xms_allocate(&h, 1), 1);
  pc::farptr conv = pc::farmalloc(1024);
  std::memset(pc::host(conv), 0x3C, 1024);
  ASSERT_EQ(move(1024, 0, pc::far_dword(conv), h, 0), 1);
  ASSERT_EQ(xms_reallocate(h, 2), 1);
  EXPECT_EQ(xms_getfreemem(), 65533);
  // Cleared so that the 0x3C bytes must come out of the block again.
  std::memset(pc::host(conv), 0, 1024);
  ASSERT_EQ(move(1024, h, 0, 0, pc::far_dword(conv)), 1);
  EXPECT_EQ(pc::host(conv)[1023], 0x3C);
  // 2046 + 2 = 2048, the very end of the block's new second kilobyte.
  EXPECT_EQ(move(2, 0, pc::far_dword(conv), h, 2046), 1) << "the grown part is usable";
  std::uint16_t other = 0;
  ASSERT_EQ(xms_allocate(&other, 10), 1);
  EXPECT_EQ(xms_reallocate(h, 65535), 0);  // 65533 more kilobytes, 65523 free
  xms_free(&other);
  EXPECT_EQ(xms_reallocate(std::uint16_t(h + 5), 1), 0);
  pc::farfree(conv);
  xms_free(&h);
}

}  // namespace
