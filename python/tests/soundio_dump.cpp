// soundio_dump PATH RATE [CHANNEL]: the 16-bit mono samples soundio::prepare makes of a sound
// file, raw little-endian on standard output, for the module's tests to compare against.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "soundio/soundio.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: soundio_dump PATH RATE [CHANNEL]\n");
    return 2;
  }
  try {
    auto p = soundio::prepare(argv[1], std::atol(argv[2]), argc > 3 ? std::atoi(argv[3]) : -1);
    std::fwrite(p.pcm.samples.data(), sizeof(std::int16_t), p.pcm.samples.size(), stdout);
    std::fprintf(stderr, "%zu clipped\n", p.pcm.clipped);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
