// Arbitrary bytes as a sound file, the whole way to 16-bit samples at 16000/s: every outcome is
// frames or a soundio::Error, never a crash, a hang or a read past the data, the lengths are
// those promised, and the stream gives what the whole file at once gives, warnings included.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "soundio/soundio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One scratch file for the whole run, removed at exit.
  static const struct Scratch {
    std::string path;
    Scratch() {
      char tmpl[] = "/tmp/soundio_fuzz.XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd < 0) std::abort();
      close(fd);
      path = tmpl;
    }
    ~Scratch() { std::remove(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  // The stream first: what it gives, or that it failed.
  std::vector<std::int16_t> streamed;
  std::size_t streamed_clipped = 0;
  std::vector<std::string> streamed_warnings;
  bool stream_failed = false;
  try {
    // A header that claims a rate below any recording's is refused here, before the way up to
    // 16000/s could ask for memory by the ratio.
    soundio::Stream stream(path, 16000);
    if (stream.source_rate() < soundio::lowest_rate) std::abort();
    for (std::span<const std::int16_t> b; !(b = stream.next()).empty();)
      streamed.insert(streamed.end(), b.begin(), b.end());
    streamed_clipped = stream.clipping().clipped;
    streamed_warnings = stream.warnings();
  } catch (const soundio::Error&) {
    stream_failed = true;
  }
  // The whole file at once gives the same samples, or fails as well.
  try {
    soundio::Sound<float> sound = soundio::read_float(path);
    if (sound.frames == 0 || sound.samples.size() != sound.frames * sound.channels) std::abort();
    std::vector<float> one = soundio::mono(sound, -1);
    std::vector<float> at_rate = soundio::resample(std::span<const float>(one), sound.rate, 16000);
    if (at_rate.size() != soundio::resampled_frames(sound.frames, sound.rate, 16000)) std::abort();
    soundio::Int16 pcm = soundio::to_int16(std::span<const float>(at_rate));
    if (pcm.samples.size() != at_rate.size() || pcm.clipped > at_rate.size()) std::abort();
    if (stream_failed || pcm.samples != streamed || pcm.clipped != streamed_clipped ||
        sound.warnings != streamed_warnings)
      std::abort();
  } catch (const soundio::Error&) {
    if (!stream_failed) std::abort();
  }
  return 0;
}
