// Fuzz target: any bytes as a parameter file, then, when the parameters pass their checks, the
// bytes after the first NUL as samples through the per-frame chain and the record decision.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pitchtrack/chain.h"
#include "pitchtrack/params.h"
#include "pitchtrack/track.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_size = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
  std::string text(reinterpret_cast<const char*>(data), text_size);
  std::FILE* f = ::fmemopen(text.data(), text.size() + 1, "r");
  if (f == nullptr) return 0;
  pitchtrack::PitchParams params;
  pitchtrack::PitchSizes sizes;
  try {
    params = pitchtrack::read_parameters(f);
    sizes = pitchtrack::derive_sizes(params);
  } catch (const pitchtrack::ParamError&) {
    std::fclose(f);
    return 0;
  }
  std::fclose(f);

  auto chain = std::make_unique<pitchtrack::FrameChain>();
  pitchtrack::start_chain(*chain, params, sizes);
  float frame[pitchtrack::kFrameCapacity] = {};
  const std::uint8_t* samples = nul != nullptr ? nul + 1 : data + size;
  std::size_t left = static_cast<std::size_t>(data + size - samples) / 2;
  for (int n = 0; n < 64 && left > 0; ++n) {
    // Each frame shifts in one step of samples (repeating the last bytes when they run out).
    std::memmove(frame, frame + sizes.step, sizeof(float) * static_cast<std::size_t>(sizes.frame_len - sizes.step));
    for (int i = 0; i < sizes.step; ++i) {
      const std::size_t k = static_cast<std::size_t>(n * sizes.step + i) % left;
      frame[sizes.frame_len - sizes.step + i] =
          static_cast<float>(static_cast<std::int16_t>(samples[2 * k] | (samples[2 * k + 1] << 8)));
    }
    pitchtrack::analyse_frame(*chain, frame);
    const int candidate = chain->tracker.traced[0];
    if (candidate < 1 || candidate > pitchtrack::kCandidates) __builtin_trap();
    for (int c = 1; c <= pitchtrack::kCandidates; ++c)
      if (chain->analysis.amdf[c] != chain->analysis.amdf[c]) __builtin_trap();  // NaN
  }
  return 0;
}
