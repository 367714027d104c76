// Fuzzes amview's command line: the input split at NUL bytes into words. Whatever the
// words, parsing ends in options within their documented ranges or in a message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/amview/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  std::string err;
  auto o = amview::parse_options(words, &err);
  if (!o) {
    if (err.empty()) std::abort();
    return 0;
  }
  if (o->help) return 0;
  if (o->input.empty() || o->frame_ms < 0 || o->frame_ms > amview::kMaxFrameMs || o->pitch_step_ms < 0 ||
      o->pitch_step_ms > amview::kMaxPitchStepMs || o->pitch_max < 0 || o->pitch_max > amview::kMaxPitchHz ||
      std::abs(o->pitch_lag) > 1000 || (o->width != 0 && (o->width < 16 || o->width > 20000)) ||
      o->bin_height < 1 || o->bin_height > 32 ||
      (o->levels != amview::Levels::Relative && o->levels != amview::Levels::Absolute))
    std::abort();
  return 0;
}
