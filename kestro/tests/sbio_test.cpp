// SBIO against the emulated card, DMA controller and interrupt controllers, with the port
// tracer checking every port, value and order.
#include "kestro/SBIO.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pcdos/interrupts.h"
#include "pcdos/ports.h"
#include "pcdos/tracer.h"
#include "testsupport/testkit.h"

namespace {

using namespace kestro;
using namespace std::chrono_literals;
using pc::testing::PortAccess;

// The file is removed at once and reached through the open descriptor, so nothing is left
// behind however the test process ends.
const bool input_ready = [] {
  char path[] = "/tmp/kestro-sbio-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  std::vector<std::uint8_t> bytes(2 * 200000, 0x11);
  [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::setenv("PC_SOUNDCARD", ("raw:/proc/self/fd/" + std::to_string(fd)).c_str(), 1);
  return true;
}();

std::vector<PortAccess> writes_to(const std::vector<PortAccess>& t,
                                  std::initializer_list<std::uint16_t> ports, bool from_interrupt = false) {
  std::vector<PortAccess> w;
  for (const PortAccess& a : t)
    if (a.write && a.from_interrupt == from_interrupt)
      for (std::uint16_t p : ports)
        if (a.port == p) w.push_back(a);
  return w;
}

PortAccess out(std::uint16_t port, std::uint8_t value, bool isr = false) { return {true, port, value, isr}; }

TEST(InitSb, DerivesPortsInterruptAndDmaValuesAndHooksTheLine) {
  struct Case {
    std::uint8_t irq, dma16;
    mode io;
    std::uint16_t pic_maskport;
    std::uint8_t vector, stopmask, startmask;
    std::uint16_t addr, count, page;
    std::uint8_t dma_stop, dma_start, dma_mode;
  };
  const Case cases[] = {
      {5, 6, input, 0x21, 0x0D, 0x20, 0xDF, 0xC8, 0xCA, 0x89, 6, 2, 0x56},
      {10, 5, output, 0xA1, 0x72, 0x04, 0xFB, 0xC4, 0xC6, 0x8B, 5, 1, 0x59},
      {7, 7, input, 0x21, 0x0F, 0x80, 0x7F, 0xCC, 0xCE, 0x8A, 7, 3, 0x57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("irq " + std::to_string(c.irq) + " dma " + std::to_string(c.dma16));
    const std::uint8_t mask_before = pc::inportb(c.pic_maskport);
    const pc::farptr vector_before = pc::getvect(c.vector);
    pc::testing::trace_start();
    ASSERT_EQ(init_sb(0x220, c.irq, c.dma16, c.io, 11025), 1);
    pc::testing::trace_stop();
    EXPECT_EQ(resetport, 0x226);
    EXPECT_EQ(readport, 0x22A);
    EXPECT_EQ(writeport, 0x22C);
    EXPECT_EQ(pollport, 0x22E);
    EXPECT_EQ(poll16port, 0x22F);
    EXPECT_EQ(pic_maskport, c.pic_maskport);
    EXPECT_EQ(irq_intvector, c.vector);
    EXPECT_EQ(irq_stopmask, c.stopmask);
    EXPECT_EQ(irq_startmask, c.startmask);
    EXPECT_EQ(dma_maskport, 0xD4);
    EXPECT_EQ(dma_clrptrport, 0xD8);
    EXPECT_EQ(dma_modeport, 0xD6);
    EXPECT_EQ(dma_baseaddrport, c.addr);
    EXPECT_EQ(dma_countport, c.count);
    EXPECT_EQ(dma_pageport, c.page);
    EXPECT_EQ(dma_stopmask, c.dma_stop);
    EXPECT_EQ(dma_startmask, c.dma_start);
    EXPECT_EQ(dma_mode, c.dma_mode);
    EXPECT_EQ(samplingrate, 11025);
    EXPECT_EQ(handlerinstalled, 1);
    // The line is masked while its vector changes, then unmasked.
    EXPECT_EQ(writes_to(pc::testing::trace(), {0x21, 0xA1}),
              (std::vector<PortAccess>{out(c.pic_maskport, mask_before | c.stopmask),
                                       out(c.pic_maskport, (mask_before | c.stopmask) & c.startmask)}));
    EXPECT_EQ(pc::getvect(c.vector), pc::code_address(inthandler));
    EXPECT_EQ(oldintvector, vector_before);

    shutdown_sb();
    EXPECT_EQ(handlerinstalled, 0);
    EXPECT_EQ(pc::getvect(c.vector), vector_before);
    EXPECT_EQ(pc::inportb(c.pic_maskport) & c.stopmask, c.stopmask) << "left masked";
    pc::outportb(c.pic_maskport, mask_before);
  }
}

TEST(Getbuffer, KeepsTheBufferInsideOneHundredTwentyEightKilobytePage) {
  // w + 2 * length exactly 65536: the buffer stays at the start of the area.
  pc::testing::farheap_reset(0x1FC00, 0x40000);
  pc::farptr p;
  getbuffer(&p, 256);
  EXPECT_EQ(memareasize, 2048);
  EXPECT_EQ(getlinearaddr(p), 0x1FC00u);
  EXPECT_EQ(buf_addr, 0x1FC00u);
  EXPECT_EQ(buf_page, 0x01);
  EXPECT_EQ(buf_ofs, 0xFE00);
  EXPECT_EQ(buf_length, 512);
  EXPECT_EQ(block_length, 256);
  freebuffer(&p);
  EXPECT_TRUE(p.null());
  // One word more and it would cross: it moves 4 * length bytes up, into the next page.
  pc::testing::farheap_reset(0x1FC02, 0x40000);
  getbuffer(&p, 256);
  EXPECT_EQ(getlinearaddr(memarea), 0x1FC02u);
  EXPECT_EQ(getlinearaddr(p), 0x1FC02u + 1024);
  EXPECT_EQ(buf_page, 0x02);
  EXPECT_EQ(buf_ofs, 0x0001);
  freebuffer(&p);
  // Wherever the area lands, the buffer lies inside it and inside one page.
  for (std::uint32_t at = 0x1F000; at < 0x21000; at += 2) {
    pc::testing::farheap_reset(at, 0x40000);
    getbuffer(&p, 256);
    const std::uint32_t area = getlinearaddr(memarea), buf = getlinearaddr(p);
    ASSERT_GE(buf, area);
    ASSERT_LE(buf + 1024, area + 2048);
    ASSERT_EQ(buf >> 17, (buf + 1023) >> 17) << std::hex << at;
    freebuffer(&p);
  }
  pc::testing::farheap_reset(0x20000, 0xA0000);
}

TEST(GetbufferDeathTest, EndsTheProgramWithStatusOneAndNoMessageWhenTheFarHeapIsFull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pc::testing::farheap_reset(0x20000, 0x20400);  // 1 KiB: less than the 2 KiB area
        pc::farptr p;
        getbuffer(&p, 256);
      },
      ::testing::ExitedWithCode(1), "^$");
}

std::atomic<int> calls{0}, calls_before_done{0};
void counting_handler() {
  ++calls;
  if (!done) ++calls_before_done;
}

struct Transfer : ::testing::Test {
  pc::farptr buf;
  void SetUp() override {
    calls = 0;
    calls_before_done = 0;
    getbuffer(&buf, 256);
    sethandler(counting_handler);
  }
  void TearDown() override {
    shutdown_sb();
    sethandler(nullptr);
    freebuffer(&buf);
  }
  // Runs a transfer to its end (the card stops one block after the count ran out) and takes
  // the handler out again, so the interrupt side is finished when this returns.
  void run_transfer(std::uint32_t length) {
    ASSERT_EQ(init_sb(0x220, 5, 6, input, 22050), 1);
    startio(length);
    ASSERT_TRUE(testkit::eventually([] { return done.load() == 1; }, 3000ms));
    int seen = -1;
    ASSERT_TRUE(testkit::eventually(
        [&] {
          int now = calls.load();
          bool settled = now == seen;
          seen = now;
          if (!settled) std::this_thread::sleep_for(20ms);
          return settled;
        },
        3000ms));
    shutdown_sb();
  }
};

TEST_F(Transfer, DoneIsSetAtTheInterruptOfTheBlockInWhichTheCountRunsOut) {
  struct Case {
    std::uint32_t length;
    int done_at;
  };
  for (Case c : {Case{8, 1}, Case{255, 1}, Case{256, 1}, Case{257, 1}, Case{511, 1}, Case{512, 2},
                 Case{513, 2}, Case{1000, 3}}) {
    SCOPED_TRACE(c.length);
    calls = 0;
    calls_before_done = 0;
    run_transfer(c.length);
    EXPECT_EQ(calls_before_done.load(), c.done_at);
    EXPECT_EQ(calls.load(), c.done_at + 1) << "one more block after 0xD9, then the card stops";
  }
}

TEST_F(Transfer, StartioProgramsDmaThenDspInOrderAndEachInterruptAcknowledges) {
  pc::testing::trace_start();
  run_transfer(1000);
  pc::testing::trace_stop();
  auto t = pc::testing::trace();
  const std::uint8_t lo = std::uint8_t(buf_ofs), hi = std::uint8_t(buf_ofs >> 8);
  EXPECT_EQ(
      writes_to(t, {0xD4, 0xD8, 0xD6, 0xC8, 0xCA, 0x89}),
      (std::vector<PortAccess>{out(0xD4, 6), out(0xD8, 0), out(0xD6, 0x56), out(0xC8, lo), out(0xC8, hi),
                               out(0xCA, 0xFF), out(0xCA, 0x01), out(0x89, buf_page), out(0xD4, 2)}));
  // 22050 Hz is 5622h; blocks of 256 samples: FFh, 00h.
  EXPECT_EQ(writes_to(t, {0x22C}),
            (std::vector<PortAccess>{out(0x22C, 0x42), out(0x22C, 0x56), out(0x22C, 0x22), out(0x22C, 0xBE),
                                     out(0x22C, 0x10), out(0x22C, 0xFF), out(0x22C, 0x00)}));
  // Every command byte waits for the DSP: a status read with bit 7 clear comes just before it.
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].write && t[i].port == 0x22C) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(t[i - 1].port, 0x22C);
      EXPECT_FALSE(t[i - 1].write);
      EXPECT_EQ(t[i - 1].value & 0x80, 0);
    }
  // Interrupt side: the count of 1000 samples runs out at the third interrupt, which stops
  // auto-initialise (and so does each one after it); each interrupt acknowledges the card and
  // both controllers. The fourth block is the last.
  std::vector<PortAccess> isr;
  for (const PortAccess& a : t)
    if (a.from_interrupt && (a.write || a.port == 0x22F)) isr.push_back(a);
  std::vector<PortAccess> expected;
  for (int i = 1; i <= 4; ++i) {
    if (i >= 3) expected.push_back(out(0x22C, 0xD9, true));
    expected.push_back({false, 0x22F, 0xFF, true});
    expected.push_back(out(0x20, 0x20, true));
    expected.push_back(out(0xA0, 0x20, true));
  }
  EXPECT_EQ(isr, expected);
}

TEST_F(Transfer, ExitProcedureSilencesTheCardAndUnhooksTheLine) {
  ASSERT_EQ(init_sb(0x220, 5, 6, input, 22050), 1);
  const std::uint8_t mask = pc::inportb(0x21);
  pc::testing::trace_start();
  sb_exitproc();
  pc::testing::trace_stop();
  auto t = pc::testing::trace();
  EXPECT_EQ(writes_to(t, {0x20, 0xA0, 0x22C, 0xD4, 0x21, 0x226}),
            (std::vector<PortAccess>{out(0x20, 0x20), out(0xA0, 0x20), out(0x22C, 0xD5), out(0xD4, 6),
                                     out(0x21, mask | 0x20), out(0x226, 1), out(0x226, 0)}));
  EXPECT_EQ(handlerinstalled, 0);
}

TEST(ResetDsp, SucceedsOnTheCardAndShutdownWithoutHandlerOnlyResets) {
  resetport = 0x226;
  readport = 0x22A;
  pollport = 0x22E;
  EXPECT_EQ(reset_dsp(), 1);
  handlerinstalled = 0;
  pc::testing::trace_start();
  shutdown_sb();
  pc::testing::trace_stop();
  EXPECT_EQ(writes_to(pc::testing::trace(), {0x21, 0xA1, 0x226}),
            (std::vector<PortAccess>{out(0x226, 1), out(0x226, 0)}));
}

}  // namespace
