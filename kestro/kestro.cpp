// kestro: records a number of seconds at a sample rate from the 16-bit sound card into one
// extended-memory block, block by block from the card's interrupt, then writes the block to a
// raw file of signed 16-bit samples.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestro/SBIO.h"
#include "kestro/XMS.h"
#include "pcdos/interrupts.h"
#include "pcdos/keyboard.h"
#include "pcdos/memory.h"

namespace kestro {

float time;
std::uint16_t rate;
char filename[64];
std::int32_t numsamples;
// Read by the block handler while the main program saves: atomics, so the two contexts may
// share them without locks.
std::atomic<std::int32_t> datasize;
std::atomic<std::int32_t> curoffset;
std::uint16_t handle;
// The driver finds these by far address, so they live in the data segment in real memory.
MOVEPARAMS& record_moveparams = pc::data_segment<MOVEPARAMS>();
MOVEPARAMS& save_moveparams = pc::data_segment<MOVEPARAMS>();
struct Chunk {
  std::uint8_t bytes[8192];
};
Chunk& chunk = pc::data_segment<Chunk>();
pc::farptr bufptr;

// The card's resources (its jumpers).
constexpr std::uint16_t sb_base = 0x220;
constexpr std::uint8_t sb_irq = 5;
constexpr std::uint8_t sb_dma16 = 6;
// Sample rates the 16-bit card takes.
constexpr long min_rate = 4000;
constexpr long max_rate = 48000;
// A recording whose byte count no longer fits the signed 32-bit counters is not a time.
constexpr float max_samples = 1073741823.0f;

void usage() {
  std::printf("Syntax:  kestro <time> <rate> <filename>\n");
  std::printf("Example: kestro 2.0 22050 test.raw\n");
}

int getparameters(int argc, char** argv, float* t, std::uint16_t* r, char* fname) {
  if (argc != 4) return 0;
  char* end = nullptr;
  errno = 0;
  double td = std::strtod(argv[1], &end);
  if (end == argv[1] || *end || errno == ERANGE) return 0;
  float tf = float(td);
  if (!std::isfinite(tf) || tf <= 0.0f) return 0;
  errno = 0;
  long rl = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end || errno == ERANGE) return 0;
  if (std::uint16_t(rl) == 0 || rl < min_rate || rl > max_rate) return 0;
  // The length counts whole samples: a time too short for one sample, or too long for the
  // counters, is not a recording.
  float samples = float(std::uint16_t(rl)) * tf;
  if (samples < 1.0f || samples > max_samples) return 0;
  if (std::strlen(argv[3]) == 0 || std::strlen(argv[3]) > 63) return 0;
  *t = tf;
  *r = std::uint16_t(rl);
  std::strcpy(fname, argv[3]);
  return 1;
}

void recordhandler() {
  const std::int32_t offset = curoffset.load();
  const std::int32_t size = datasize.load();
  if (offset >= size) return;
  std::int32_t length = size - offset < 512 ? size - offset : 512;
  record_moveparams.length = std::uint32_t(length);
  record_moveparams.sourcehandle = 0;
  record_moveparams.sourceoffset = pc::far_dword(pc::far_add(bufptr, std::uint16_t(curblock * 512)));
  record_moveparams.desthandle = handle;
  record_moveparams.destoffset = std::uint32_t(offset);
  xms_move(&record_moveparams);
  curoffset.store(offset + 512);
}

void shutdown() {
  shutdown_sb();
  sethandler(nullptr);
  freebuffer(&bufptr);
  xms_free(&handle);
}

void init() {
  getbuffer(&bufptr, 256);
  numsamples = std::int32_t(float(rate) * time);
  if (!xms_init()) {
    std::printf("ERROR:  No XMS driver installed!\n");
    std::exit(1);
  }
  datasize = 2 * numsamples;
  // The driver counts kilobytes in 16 bits: a larger recording cannot get its block.
  const std::uint32_t kilobytes = std::uint32_t(datasize) / 1024 + 1;
  if (kilobytes > 0xFFFF || !xms_allocate(&handle, std::uint16_t(kilobytes))) {
    std::printf("ERROR:  Not enough free XMS!\n");
    std::printf("        Bytes required:  %" PRIu32 "\n", std::uint32_t(datasize));
    std::printf("        Bytes free:      %" PRIu32 "\n", std::uint32_t(xms_getfreemem()) * 1024u);
    std::exit(1);
  }
  curoffset = 0;
  sethandler(recordhandler);
  if (!init_sb(sb_base, sb_irq, sb_dma16, input, rate)) {
    std::printf("ERROR:  No sound card answers at port %Xh!\n", unsigned(sb_base));
    sethandler(nullptr);
    freebuffer(&bufptr);
    xms_free(&handle);
    std::exit(1);
  }
  startio(std::uint32_t(numsamples));
}

// done is set at the interrupt of the block in which the count runs out; when the length is
// not a whole number of blocks, the last partial block is still being recorded then and is
// copied by the interrupt that follows. Wait for it, so the file never holds stale buffer.
bool waitlastblock() {
  const unsigned block_ms = unsigned(256u * 1000u / rate) + 1;
  for (unsigned waited = 0; curoffset.load() < datasize.load(); waited += 1) {
    if (waited > 4 * block_ms + 2000) return false;
    pc::delay(1);
  }
  return true;
}

void savedata() {
  std::FILE* f = std::fopen(filename, "wb");
  if (!f) {
    std::printf("Error opening %s!\n", filename);
    shutdown();  // releases the extended-memory block too
    std::exit(1);
  }
  std::memset(chunk.bytes, 0, sizeof chunk.bytes);
  save_moveparams.sourcehandle = handle;
  save_moveparams.sourceoffset = 0;
  save_moveparams.desthandle = 0;
  save_moveparams.destoffset = pc::far_dword(pc::far_address(chunk.bytes));
  while (datasize.load() != 0) {
    const std::int32_t length = datasize.load() < 8192 ? datasize.load() : 8192;
    save_moveparams.length = std::uint32_t(length);
    xms_move(&save_moveparams);
    std::fwrite(chunk.bytes, 1, std::size_t(length), f);
    save_moveparams.sourceoffset += std::uint32_t(length);
    datasize -= length;
  }
  std::fclose(f);
}

int run(int argc, char** argv) {
  std::printf("KESTRO - 16-bit sound card recorder\n");
  if (!getparameters(argc, argv, &time, &rate, filename)) {
    usage();
    return 1;
  }
  std::printf("Recording for %.2f seconds at %u HZ to %s\n", double(time), unsigned(rate), filename);
  std::fflush(stdout);
  init();
  bool key = false;
  while (!done) {
    if (pc::kbhit()) {
      key = true;
      break;
    }
  }
  if (!key) {
    if (!waitlastblock()) {
      std::printf("ERROR:  The sound card stopped before the recording was complete!\n");
      shutdown();
      return 1;
    }
    savedata();
  } else {
    std::printf("Recording canceled by keypress\n");
    pc::getch();
  }
  shutdown();
  std::printf("\n");
  return 0;
}

}  // namespace kestro

int main(int argc, char** argv) { return kestro::run(argc, argv); }
