// kestro: records a number of seconds at a sample rate from the 16-bit sound card into one
// extended-memory block, block by block from the card's interrupt, then writes the block to a
// raw file of signed 16-bit samples.
#include "kestro/kestro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

#include "kestro/SBIO.h"
#include "kestro/XMS.h"
#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/keyboard.h"
#include "pcdos/memory.h"

namespace kestro {

float time;
std::uint16_t rate;
// Any name the system takes: the historical 63-character limit turned away absolute paths.
std::string filename;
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

int getparameters(int argc, char** argv, float* t, std::uint16_t* r, std::string* fname) {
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
  if (argv[3][0] == 0) return 0;
  *t = tf;
  *r = std::uint16_t(rl);
  *fname = argv[3];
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

// The recording is written under a temporary name of our own beside the output and renamed
// onto it when complete: a failed write or a signal during the save never leaves a partial
// recording under the output's name, and an earlier file there is replaced only at the rename.
// An output that exists and is not a regular file (a device, a FIFO) is written in place.
struct Output {
  std::string target;  // the name renamed onto (a symbolic link's file)
  std::string temp;    // empty when writing in place, or once renamed
  dev_t dev = 0;       // the temporary file's identity, to remove only that file
  ino_t ino = 0;
  int fd = -1;
};
Output outfile;

// Removes the temporary file if it is still the one we created. Also an exit procedure, so
// that a signal or a fault during the save takes it away.
void discard_output() {
  if (!outfile.temp.empty()) {
    struct stat there;
    if (::lstat(outfile.temp.c_str(), &there) == 0 && there.st_dev == outfile.dev &&
        there.st_ino == outfile.ino)
      ::unlink(outfile.temp.c_str());
    outfile.temp.clear();
  }
  if (outfile.fd >= 0) ::close(outfile.fd);
  outfile.fd = -1;
}

bool open_output() {
  struct stat st;
  const bool exists = ::stat(filename.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    outfile.target = filename;
    outfile.fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return outfile.fd >= 0;
  }
  outfile.target = filename;
  if (exists) {
    if (char* real = ::realpath(filename.c_str(), nullptr)) {
      outfile.target = real;
      std::free(real);
    }
  }
  const std::size_t slash = outfile.target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : outfile.target.substr(0, slash + 1);
  std::random_device seed;
  std::mt19937 pick(seed());
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + ".kestro-";
    for (int i = 0; i < 8; ++i) name += letters[pick() % 36];
    // The mode a plain create gives; over an existing file, that file's permissions, as a
    // write over it kept them.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    struct stat ours;
    if (::fstat(fd, &ours) != 0) {
      ::close(fd);
      ::unlink(name.c_str());  // just created by us
      return false;
    }
    outfile.fd = fd;
    outfile.temp = name;
    outfile.dev = ours.st_dev;
    outfile.ino = ours.st_ino;
    if (exists) ::fchmod(fd, st.st_mode & 0777);
    return true;
  }
  return false;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

[[noreturn]] void save_failed() {
  std::printf("Error writing %s: %s!\n", filename.c_str(), std::strerror(errno));
  discard_output();
  shutdown();
  std::exit(1);
}

void savedata() {
  pc::register_exitproc(discard_output);
  if (!open_output()) {
    std::printf("Error opening %s!\n", filename.c_str());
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
    if (!xms_move(&save_moveparams)) {
      errno = EIO;
      save_failed();
    }
    if (!write_all(outfile.fd, chunk.bytes, std::size_t(length))) save_failed();
    save_moveparams.sourceoffset += std::uint32_t(length);
    datasize -= length;
  }
  const int fd = outfile.fd;
  // The recording on disk before it takes the name: after a crash the name holds the whole
  // recording or the earlier file, never a short one.
  if (!outfile.temp.empty() && ::fsync(fd) != 0) save_failed();
  outfile.fd = -1;
  if (::close(fd) != 0) save_failed();
  if (outfile.temp.empty()) return;
  if (::rename(outfile.temp.c_str(), outfile.target.c_str()) != 0) save_failed();
  outfile.temp.clear();  // the file is the output now: nothing of ours to remove
  // And the folder's new entry (a file system that cannot sync a folder says EINVAL).
  const std::size_t slash = outfile.target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : outfile.target.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || (::fsync(dir) != 0 && errno != EINVAL)) save_failed();
  ::close(dir);
}

int record(int argc, char** argv) {
  std::printf("KESTRO - 16-bit sound card recorder\n");
  if (!getparameters(argc, argv, &time, &rate, &filename)) {
    usage();
    return 1;
  }
  std::printf("Recording for %.2f seconds at %u HZ to %s\n", double(time), unsigned(rate), filename.c_str());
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

// Memory or threads the host cannot give are a failure like any other: a message and status 1,
// not an abort.
int run(int argc, char** argv) {
  try {
    return record(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "kestro: %s\n", e.what());
    return 1;
  }
}

}  // namespace kestro
