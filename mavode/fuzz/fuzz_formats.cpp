// Arbitrary bytes as a sound file, played as the program plays it: the 132-byte header,
// recognition in the fixed order, the device opened by start-up's three ways on a wav:
// sink, and the device's messages dispatched to the engine's window procedure (the fills,
// the refills, the end, and the stop request of a second start) until the quit request.
// Built as a libFuzzer target (clang) and as a plain program that replays files given on
// its command line (the corpus and the regressions).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mavode/engine.h"
#include "mavode/tests/playthrough.h"

namespace {

// One file per process, in memory-backed storage when there is some: the engine reads
// through the file services by name.
std::string scratch(const char* suffix) {
  const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                        ? std::filesystem::path("/dev/shm")
                                        : std::filesystem::temp_directory_path();
  return (dir / ("mavode-fuzz-" + std::to_string(::getpid()) + suffix)).string();
}

const std::string& input_path() {
  static const std::string path = scratch(".snd");
  return path;
}

const std::string& sink_path() {
  static const std::string path = scratch(".out.wav");
  return path;
}

struct remove_input {
  ~remove_input() {
    std::remove(input_path().c_str());
    std::remove(sink_path().c_str());
  }
} remove_at_exit;

// The readers' diagnostic lines would drown the fuzzer's own report (on standard error).
struct quiet_stdout {
  quiet_stdout() { static_cast<void>(std::freopen("/dev/null", "w", stdout)); }
} quiet;

// The input's length picks the device and its failures, so that every way of opening, each
// failure path of the engine and the stop request get their share.
std::string sink_flags(std::size_t size) {
  std::string flags = (size & 1) != 0 ? "" : ",mono";
  if ((size & 6) == 6) flags += ",sync";
  switch ((size >> 3) & 7) {
    case 5:
      flags += ",fail-write=" + std::to_string(1 + ((size >> 6) & 3));
      break;
    case 6:
      flags += ",fail-prepare=" + std::to_string(1 + ((size >> 6) & 1));
      break;
    case 7:
      flags += ",fail-alloc=" + std::to_string(1 + (size >> 6) % 6);
      break;
    default:
      break;
  }
  return flags;
}

int stop_after(std::size_t size) { return (size >> 9) & 1 ? static_cast<int>(1 + ((size >> 10) & 3)) : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(input_path().c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  playthrough::play_through_device(input_path(), sink_path(), sink_flags(size), stop_after(size));
  // However the run went, nothing of it is left: the engine's blocks released, the device
  // closed.
  if (mavode::lpData[0] != nullptr || mavode::lpData[1] != nullptr || mavode::lpWaveHdr[0] != nullptr ||
      mavode::lpWaveHdr[1] != nullptr || mavode::filbuf != nullptr || mavode::hWaveOut != nullptr)
    std::abort();
  playthrough::release_state();
  return 0;
}
