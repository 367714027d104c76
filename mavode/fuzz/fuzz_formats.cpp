// Arbitrary bytes as a sound file: the 132-byte header, recognition in the fixed order and
// every fill of the playback pipeline until it yields nothing.
// Built as a libFuzzer target (clang) and as a plain program that replays files given on
// its command line (the corpus and the regressions).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mavode/tests/playthrough.h"

namespace {

// One file per process, in memory-backed storage when there is some: the engine reads
// through the file services by name.
const std::string& input_path() {
  static const std::string path = [] {
    const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                          ? std::filesystem::path("/dev/shm")
                                          : std::filesystem::temp_directory_path();
    return (dir / ("mavode-fuzz-" + std::to_string(::getpid()) + ".snd")).string();
  }();
  return path;
}

struct remove_input {
  ~remove_input() { std::remove(input_path().c_str()); }
} remove_at_exit;

// The readers' diagnostic lines would drown the fuzzer's own report (on standard error).
struct quiet_stdout {
  quiet_stdout() { static_cast<void>(std::freopen("/dev/null", "w", stdout)); }
} quiet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(input_path().c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  // The input's length picks how the device was opened, so that every way gets its share.
  playthrough::Device device;
  device.stereo = (size & 1) != 0;
  device.single_buffer = (size & 6) == 6;
  playthrough::play_file(input_path(), false, device);
  playthrough::release_state();
  return 0;
}
