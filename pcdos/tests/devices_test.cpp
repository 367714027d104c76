// Each device driven alone through its ports, as a program would, checking what a real one
// answers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pcdos/dma.h"
#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/keyboard.h"
#include "pcdos/memory.h"
#include "pcdos/ports.h"
#include "pcdos/tracer.h"
#include "testsupport/testkit.h"

namespace {

using namespace std::chrono_literals;

std::int16_t input_sample(std::size_t i) { return std::int16_t(i * 3 + 1); }

// The card hears a known ramp: set before the machine powers on.
// The file is removed at once and reached through the open descriptor, so nothing is left
// behind however the test process ends.
const bool input_ready = [] {
  char path[] = "/tmp/pcdos-devices-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < 100000; ++i) {
    std::uint16_t s = std::uint16_t(input_sample(i));
    bytes.push_back(std::uint8_t(s));
    bytes.push_back(std::uint8_t(s >> 8));
  }
  [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::setenv("PC_SOUNDCARD", ("raw:/proc/self/fd/" + std::to_string(fd)).c_str(), 1);
  return true;
}();

void program_channel6(std::uint32_t linear_address, std::uint16_t words, std::uint8_t mode) {
  pc::outportb(0xD4, 0x04 | 2);  // mask channel 6
  pc::outportb(0xD8, 0);
  pc::outportb(0xD6, mode);
  std::uint16_t word_address = std::uint16_t(linear_address >> 1);
  pc::outportb(0xC8, std::uint8_t(word_address));
  pc::outportb(0xC8, std::uint8_t(word_address >> 8));
  pc::outportb(0xCA, std::uint8_t(words - 1));
  pc::outportb(0xCA, std::uint8_t((words - 1) >> 8));
  pc::outportb(0x89, std::uint8_t(linear_address >> 16));
  pc::outportb(0xD4, 2);  // unmask
}

std::size_t dma_write(const std::vector<std::uint16_t>& w) {
  std::lock_guard g(pc::bus::lock());
  return pc::dma::write_to_memory(6, w.data(), w.size());
}

std::uint16_t word_at(std::uint32_t linear_address) {
  const std::uint8_t* p = pc::host(linear_address);
  return std::uint16_t(p[0] | p[1] << 8);
}

std::uint16_t current_address() {
  pc::outportb(0xD8, 0);
  return std::uint16_t(pc::inportb(0xC8) | pc::inportb(0xC8) << 8);
}

// One row per behaviour of channel 6: where the words land, how many the controller takes,
// the current address afterwards, and the status register's terminal-count bit for the
// channel (bit 2 of port D0h), which a read clears.
TEST(DmaController, MovesWordsAsProgrammed) {
  struct Row {
    const char* what;
    std::uint32_t at;  // linear address of the buffer
    std::uint16_t words;
    std::uint8_t mode;
    bool masked;  // masked again after programming
    std::vector<std::uint16_t> data;
    std::size_t taken;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> memory;  // linear address, word
    std::uint16_t address_after;
    std::uint8_t status;  // first read; the second reads 0
  };
  const Row rows[] = {
      {"auto-initialise reloads at terminal count",
       0x52000,
       4,
       0x56,
       false,
       {1, 2, 3, 4, 5, 6},
       6,
       {{0x52000, 5}, {0x52002, 6}, {0x52004, 3}, {0x52006, 4}, {0x52008, 0}},
       0x9002,
       0x04},
      {"no terminal count, no status bit",
       0x58000,
       8,
       0x56,
       false,
       {1, 2, 3},
       3,
       {{0x58000, 1}, {0x58004, 3}, {0x58006, 0}},
       0xC003,
       0x00},
      {"single cycle stops and masks itself at terminal count",
       0x54000,
       2,
       0x46,
       false,
       {7, 8, 9},
       2,
       {{0x54000, 7}, {0x54002, 8}, {0x54004, 0}},
       0xA002,
       0x04},
      {"the address wraps inside its 128-kilobyte page",
       0x5FFFC,
       4,
       0x56,
       false,
       {0xA1, 0xA2, 0xA3, 0xA4},
       4,
       {{0x5FFFC, 0xA1}, {0x5FFFE, 0xA2}, {0x40000, 0xA3}, {0x40002, 0xA4}, {0x60000, 0}},
       0xFFFE,
       0x04},
      {"decrement mode counts the address down",
       0x56006,
       4,
       0x76,
       false,
       {1, 2, 3, 4},
       4,
       {{0x56006, 1}, {0x56004, 2}, {0x56002, 3}, {0x56000, 4}, {0x56008, 0}},
       0xB003,
       0x04},
      {"masked: nothing taken", 0x5A000, 4, 0x56, true, {7}, 0, {{0x5A000, 0}}, 0xD000, 0x00},
      {"read from memory: nothing goes in", 0x5C000, 4, 0x5A, false, {7}, 0, {{0x5C000, 0}}, 0xE000, 0x00},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    program_channel6(r.at, r.words, r.mode);
    if (r.masked) pc::outportb(0xD4, 0x04 | 2);
    pc::inportb(0xD0);  // clears what earlier rows left
    EXPECT_EQ(dma_write(r.data), r.taken);
    for (auto [at, word] : r.memory) EXPECT_EQ(word_at(at), word) << std::hex << at;
    EXPECT_EQ(current_address(), r.address_after);
    EXPECT_EQ(pc::inportb(0xD0) & 0x0F, r.status);
    EXPECT_EQ(pc::inportb(0xD0) & 0x0F, 0) << "terminal-count bits clear on reading";
  }
  // After terminal count in single cycle the channel is masked: nothing more goes in.
  program_channel6(0x54000, 2, 0x46);
  EXPECT_EQ(dma_write({7, 8, 9}), 2u);
  EXPECT_EQ(dma_write({9}), 0u);
  pc::outportb(0xD4, 0x04 | 2);
}

// ---- interrupt controllers ----

std::atomic<int> served{0};
std::atomic<bool> served_in_interrupt{false};
bool send_eoi = true;  // read only in the interrupt context while no test changes it
std::atomic<int> eoi_ports{1};

void test_isr() {
  served_in_interrupt = pc::in_interrupt();
  ++served;
  if (send_eoi) {
    pc::outportb(0x20, 0x20);
    if (eoi_ports.load() == 2) pc::outportb(0xA0, 0x20);
  }
}

// The line goes active as a device raises it, from the test's thread.
void raise(int irq) {
  std::unique_lock g(pc::bus::lock());
  pc::cpu::raise_irq_and_serve(irq, g);
}

struct PicFixture : ::testing::Test {
  std::uint8_t saved_master = 0, saved_slave = 0;
  pc::farptr saved_d = {}, saved_72 = {};
  void SetUp() override {
    pc::disable();
    saved_master = pc::inportb(0x21);
    saved_slave = pc::inportb(0xA1);
    saved_d = pc::getvect(0x0D);
    saved_72 = pc::getvect(0x72);
    pc::setvect(0x0D, pc::code_address(test_isr));
    pc::setvect(0x72, pc::code_address(test_isr));
    pc::enable();
    served = 0;
    eoi_ports = 1;
  }
  void TearDown() override {
    pc::disable();
    pc::outportb(0x21, saved_master);
    pc::outportb(0xA1, saved_slave);
    pc::setvect(0x0D, saved_d);
    pc::setvect(0x72, saved_72);
    pc::enable();
  }
};

TEST_F(PicFixture, MaskedLineWaitsUntilUnmaskedThenRunsInTheInterruptContext) {
  EXPECT_EQ(pc::inportb(0x21) & 0x20, 0x20);  // line 5 masked at power-on
  raise(5);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.load(), 0);
  pc::outportb(0x21, pc::inportb(0x21) & ~0x20);
  ASSERT_TRUE(testkit::eventually([] { return served.load() == 1; }, 2000ms));
  EXPECT_TRUE(served_in_interrupt.load());
  EXPECT_FALSE(pc::in_interrupt());
}

TEST_F(PicFixture, DisabledInterruptsHoldTheRoutineOffUntilEnabled) {
  pc::outportb(0x21, pc::inportb(0x21) & ~0x20);
  pc::disable();
  raise(5);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.load(), 0);
  pc::enable();
  EXPECT_TRUE(testkit::eventually([] { return served.load() == 1; }, 2000ms));
}

TEST_F(PicFixture, SlaveLineTenNeedsBothControllersAndItsVectorIs72h) {
  eoi_ports = 2;
  pc::outportb(0xA1, pc::inportb(0xA1) & ~0x04);
  pc::outportb(0x21, pc::inportb(0x21) | 0x04);  // cascade masked: nothing gets through
  raise(10);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.load(), 0);
  pc::outportb(0x21, pc::inportb(0x21) & ~0x04);
  ASSERT_TRUE(testkit::eventually([] { return served.load() == 1; }, 2000ms));
  // Both controllers acknowledged: the next request is served too.
  raise(10);
  EXPECT_TRUE(testkit::eventually([] { return served.load() == 2; }, 2000ms));
}

TEST_F(PicFixture, NoNewInterruptOnTheLineBeforeEndOfInterrupt) {
  pc::disable();
  send_eoi = false;
  pc::enable();
  pc::outportb(0x21, pc::inportb(0x21) & ~0x20);
  raise(5);
  ASSERT_TRUE(testkit::eventually([] { return served.load() == 1; }, 2000ms));
  raise(5);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.load(), 1);  // still in service
  // Read the in-service register through OCW3.
  pc::outportb(0x20, 0x0B);
  EXPECT_EQ(pc::inportb(0x20) & 0x20, 0x20);
  pc::outportb(0x20, 0x0A);
  pc::disable();
  send_eoi = true;
  pc::enable();
  pc::outportb(0x20, 0x20);
  EXPECT_TRUE(testkit::eventually([] { return served.load() == 2; }, 2000ms));
}

// ---- the sound card ----

constexpr std::uint16_t base = 0x220;

bool dsp_write(std::uint8_t v) {
  for (int i = 0; i < 1000; ++i)
    if (!(pc::inportb(base + 0xC) & 0x80)) {
      pc::outportb(base + 0xC, v);
      return true;
    }
  return false;
}

int dsp_read() {
  for (int i = 0; i < 1000; ++i)
    if (pc::inportb(base + 0xE) & 0x80) return pc::inportb(base + 0xA);
  return -1;
}

void dsp_reset() {
  pc::outportb(base + 0x6, 1);
  pc::outportb(base + 0x6, 0);
}

TEST(SoundCard, AnswersTheResetWithAAAndReportsItsVersion) {
  dsp_reset();
  EXPECT_EQ(pc::inportb(base + 0xE) & 0x80, 0x80);
  EXPECT_EQ(pc::inportb(base + 0xA), 0xAA);
  EXPECT_EQ(pc::inportb(base + 0xE) & 0x80, 0);  // nothing more waiting
  ASSERT_TRUE(dsp_write(0xE1));
  EXPECT_EQ(dsp_read(), 4);
  EXPECT_EQ(dsp_read(), 5);
  // Busy right after taking a byte, ready on the next look.
  ASSERT_TRUE(dsp_write(0xE0));
  EXPECT_EQ(pc::inportb(base + 0xC) & 0x80, 0x80);
  EXPECT_EQ(pc::inportb(base + 0xC) & 0x80, 0);
  pc::outportb(base + 0xC, 0x5A);
  EXPECT_EQ(dsp_read(), 0xA5);
}

// Counts the card's interrupts and, like a program, acknowledges each one.
std::atomic<int> blocks{0};
std::atomic<bool> ack{true};
std::atomic<bool> card_isr_outside_interrupt{false};
void card_isr() {
  if (!pc::in_interrupt()) card_isr_outside_interrupt = true;
  ++blocks;
  if (ack) pc::inportb(base + 0xF);
  pc::outportb(0x20, 0x20);
}

struct CardFixture : PicFixture {
  static constexpr std::uint32_t buffer = 0x60000;
  void SetUp() override {
    PicFixture::SetUp();
    pc::disable();
    pc::setvect(0x0D, pc::code_address(card_isr));
    pc::enable();
    blocks = 0;
    ack = true;
    dsp_reset();
    ASSERT_EQ(dsp_read(), 0xAA);
    pc::outportb(0x21, pc::inportb(0x21) & ~0x20);
    program_channel6(buffer, 2 * 16, 0x56);
  }
  void TearDown() override {
    dsp_reset();
    dsp_read();
    pc::outportb(0xD4, 0x04 | 2);
    PicFixture::TearDown();
  }
  static void start(std::uint16_t block) {
    for (std::uint8_t b : {std::uint8_t(0x42), std::uint8_t(0x1F), std::uint8_t(0x40), std::uint8_t(0xBE),
                           std::uint8_t(0x10), std::uint8_t(block - 1), std::uint8_t((block - 1) >> 8)})
      ASSERT_TRUE(dsp_write(b));
  }
};

TEST_F(CardFixture, RecordsBlocksIntoTheDmaBufferOneInterruptEachUntilExitAutoInitialise) {
  ack = false;  // the test acknowledges by hand, one block at a time
  start(16);
  ASSERT_TRUE(testkit::eventually([] { return blocks.load() == 1; }, 2000ms));
  ASSERT_TRUE(dsp_write(0xD9));  // leave auto-initialise after the block being worked on
  pc::inportb(base + 0xF);
  ASSERT_TRUE(testkit::eventually([] { return blocks.load() == 2; }, 2000ms));
  pc::inportb(base + 0xF);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(blocks.load(), 2);
  // The two blocks are consecutive stretches of the input, the first at the buffer's start.
  std::int16_t s0 = std::int16_t(word_at(buffer));
  std::size_t first = std::size_t((s0 - 1) / 3);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(std::int16_t(word_at(buffer + 2 * i)), input_sample(first + i)) << i;
}

TEST_F(CardFixture, WaitsForTheAcknowledgeBeforeTheNextBlock) {
  ack = false;
  start(16);
  ASSERT_TRUE(testkit::eventually([] { return blocks.load() >= 1; }, 2000ms));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(blocks.load(), 1);
  ack = true;
  pc::inportb(base + 0xF);
  EXPECT_TRUE(testkit::eventually([] { return blocks.load() >= 3; }, 2000ms));
}

TEST_F(CardFixture, PauseHoldsTheTransferAndResetStopsIt) {
  ack = false;
  start(16);
  ASSERT_TRUE(testkit::eventually([] { return blocks.load() >= 1; }, 2000ms));
  ASSERT_TRUE(dsp_write(0xD5));
  ack = true;
  pc::inportb(base + 0xF);
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(blocks.load(), 2);
  int held = blocks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(blocks.load(), held);
  ASSERT_TRUE(dsp_write(0xD6));
  ASSERT_TRUE(testkit::eventually([&] { return blocks.load() > held + 2; }, 2000ms));
  dsp_reset();
  EXPECT_EQ(dsp_read(), 0xAA);
  std::this_thread::sleep_for(20ms);
  int stopped = blocks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(blocks.load(), stopped);
}

// The card serves its interrupt on its own thread when it can; while the main context has
// interrupts disabled the block waits, and is served (in the interrupt context) once they are
// enabled again.
TEST_F(CardFixture, WhileInterruptsAreDisabledNoBlockIsServedAndTheWaitingOneFollowsEnable) {
  start(16);
  ASSERT_TRUE(testkit::eventually([] { return blocks.load() >= 2; }, 2000ms));
  pc::disable();
  const int held = blocks.load();
  std::this_thread::sleep_for(30ms);
  const int while_disabled = blocks.load();
  pc::enable();
  EXPECT_EQ(while_disabled, held);
  EXPECT_TRUE(testkit::eventually([&] { return blocks.load() > held + 2; }, 2000ms));
  EXPECT_FALSE(card_isr_outside_interrupt.load());
}

// An idle main context is woken by an interrupt, not by the end of its longest idle.
TEST_F(PicFixture, AnInterruptEndsTheMainContextsIdle) {
  pc::outportb(0x21, pc::inportb(0x21) & ~0x20);
  std::thread device([] {
    std::this_thread::sleep_for(5ms);
    raise(5);
  });
  auto t0 = std::chrono::steady_clock::now();
  while (served.load() == 0 && std::chrono::steady_clock::now() - t0 < 1s) pc::kbhit();
  const auto waited = std::chrono::steady_clock::now() - t0;
  device.join();
  EXPECT_EQ(served.load(), 1);
  EXPECT_LT(waited, 45ms);
}

TEST(Bus, UnmappedPortsFloatHighAndTheTracerSeesEveryAccessInOrder) {
  pc::testing::trace_start();
  EXPECT_EQ(pc::inportb(0x300), 0xFF);
  pc::outportb(0x300, 0x12);
  pc::testing::trace_stop();
  pc::inportb(0x301);
  auto t = pc::testing::trace();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], (pc::testing::PortAccess{false, 0x300, 0xFF, false}));
  EXPECT_EQ(t[1], (pc::testing::PortAccess{true, 0x300, 0x12, false}));
}

// ---- keyboard ----

TEST(Keyboard, StandardInputThatIsNotATerminalHasNoKeysAndIsNeverRead) {
  int saved = ::dup(STDIN_FILENO);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::dup2(p[0], STDIN_FILENO);
  ::close(p[0]);
  ASSERT_EQ(::write(p[1], "q", 1), 1);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pc::kbhit());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(pc::getch(), -1);  // at once: no key will ever come
  char c = 0;
  EXPECT_EQ(::read(STDIN_FILENO, &c, 1), 1);
  EXPECT_EQ(c, 'q') << "the byte is still the pipe's";
  ::close(p[1]);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

// ---- program end ----

void marker_exitproc() { std::fprintf(stderr, "exit procedure ran\n"); }

TEST(ExitProcedureDeathTest, RunsWhenASignalEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pc::register_exitproc(marker_exitproc);
        ::raise(SIGINT);
        for (int i = 0; i < 500; ++i) pc::kbhit();
        std::exit(3);
      },
      ::testing::KilledBySignal(SIGINT), "exit procedure ran");
}

TEST(ExitProcedureDeathTest, ADeviceFaultEndsTheProgramWithStatusOneAfterTheExitProcedures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pc::register_exitproc(marker_exitproc);
        pc::fault("capture device went away");
        for (int i = 0; i < 500; ++i) pc::kbhit();
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "capture device went away\nexit procedure ran");
}

}  // namespace
