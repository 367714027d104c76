// Fuzzes amview's picture over any rows, frame clock and pitch contour that the
// program can hand it: no read or write outside the picture, no undefined arithmetic.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools/amview/view.h"

namespace {

uint32_t take(const uint8_t*& p, size_t& n, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v |= static_cast<uint32_t>(*p) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t n = size;
  amview::ViewSpec spec;
  // The same limits the program's option and file checks leave.
  spec.fr_size_sp = static_cast<int>(take(p, n, 2) % 32767) + 1;
  spec.frames = take(p, n, 2);
  spec.samples = take(p, n, 4) % 20000000;
  uint32_t flags = take(p, n, 1);
  spec.raw_rows = flags & 1;
  spec.ramp = (flags & 2) ? amview::Ramp::Heat : amview::Ramp::Grey;
  spec.plot_width = static_cast<int>(take(p, n, 1)) + 16;
  spec.bin_height = static_cast<int>(take(p, n, 1) % 8) + 1;
  if (flags & 4) {
    amview::PitchContour pc;
    pc.first_s = static_cast<int8_t>(take(p, n, 1)) / 100.0;
    pc.step_s = take(p, n, 1) / 1000.0;
    pc.top_hz = static_cast<int>(take(p, n, 2) % 2000) + 1;
    size_t values = take(p, n, 1);
    for (size_t i = 0; i < values && n >= 2; ++i) pc.hz.push_back(static_cast<int16_t>(take(p, n, 2)));
    spec.pitch = std::move(pc);
  }
  if (flags & 8) {
    spec.cf.emplace(40);
    for (int c = 0; c < 40; ++c) (*spec.cf)[static_cast<size_t>(c)] = take(p, n, 2) * 1.5;
  }
  spec.data.rows = static_cast<int64_t>(n / amview::kRowBytes);
  if (spec.data.rows == 0 || spec.frames == 0 || spec.samples == 0) return 0;
  spec.data.values.resize(static_cast<size_t>(spec.data.rows) * amview::kRowValues);
  std::memcpy(spec.data.values.data(), p, spec.data.values.size() * 2);
  spec.title = "fuzz";
  amview::Layout lay = amview::layout(spec);
  amview::Image img = amview::render(spec, lay);
  return img.width() == lay.width ? 0 : 1;
}
