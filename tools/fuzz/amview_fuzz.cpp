// Fuzzes amview's picture over any rows or frames, frame clock, level scale and pitch contour
// that the program can hand it: no read or write outside the picture, no undefined arithmetic.
// Some inputs go through the in-memory picture's checks instead, and small pictures are
// written through the PNG writer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/amview/picture.h"
#include "tools/amview/view.h"

namespace {

uint32_t take(const uint8_t*& p, size_t& n, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v |= static_cast<uint32_t>(*p) << (8 * i);
  return v;
}

// Where small pictures are written: a folder of the fuzzer's own, removed at exit.
const std::string& picture_path() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/amview_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  static const std::string path = dir + "/p.png";
  static const bool removed_at_exit = (std::atexit([] {
                                         ::unlink(path.c_str());
                                         ::rmdir(dir.c_str());
                                       }),
                                       true);
  (void)removed_at_exit;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t n = size;
  amview::ViewSetup setup;
  // The same limits the program's option and file checks leave.
  setup.fr_size_sp = static_cast<int>(take(p, n, 2) % 32767) + 1;
  setup.frames = take(p, n, 2);
  setup.samples = take(p, n, 4) % 20000000;
  uint32_t flags = take(p, n, 1);
  setup.raw_rows = flags & 1;
  setup.ramp = (flags & 2) ? amview::Ramp::Heat : amview::Ramp::Grey;
  setup.plot_width = static_cast<int>(take(p, n, 1)) + 16;
  setup.bin_height = static_cast<int>(take(p, n, 1) % 8) + 1;
  if (flags & 4) {
    amview::PitchContour pc;
    const double first_s = static_cast<int8_t>(take(p, n, 1)) / 100.0;
    const double step_s = take(p, n, 1) / 1000.0;
    pc.top_hz = static_cast<int>(take(p, n, 2) % 2000) + 1;
    size_t values = take(p, n, 1);
    std::vector<int16_t> hz;
    for (size_t i = 0; i < values && n >= 2; ++i) hz.push_back(static_cast<int16_t>(take(p, n, 2)));
    pc.points = amview::pitch_points(hz, first_s, step_s);
    setup.pitch = std::move(pc);
  }
  if (flags & 8) {
    setup.cf.emplace(40);
    for (int c = 0; c < 40; ++c) (*setup.cf)[static_cast<size_t>(c)] = take(p, n, 2) * 1.5;
  }
  std::vector<int16_t> values(n / amview::kRowBytes * amview::kRowValues);
  if (values.empty() || setup.frames == 0 || setup.samples == 0) return 0;
  std::memcpy(values.data(), p, values.size() * 2);
  amview::MemoryRows rows(values);
  setup.rows = &rows;
  // The same bytes as frames: half the doubles the envelope's, half the synchrony's, any values
  // (NaN and infinities too).
  const size_t frames = n / (2 * amview::kFrameBytes);
  std::vector<double> env(frames * amview::kChannels), syn(frames * amview::kChannels);
  if (frames > 0) {
    std::memcpy(env.data(), p, env.size() * 8);
    std::memcpy(syn.data(), p + env.size() * 8, syn.size() * 8);
  }
  amview::MemoryFrames memory(env, syn);
  if ((flags & 128) && frames > 0) {
    setup.frame_data = &memory;
    setup.frames = std::min<int64_t>(setup.frames, static_cast<int64_t>(frames));
    setup.levels = (flags & 64) ? amview::Levels::Absolute : amview::Levels::Relative;
  }
  setup.title = "fuzz";
  amview::Layout lay = amview::layout(setup);
  const bool small = static_cast<int64_t>(lay.width) * lay.height < 400000;
  if ((flags & 32) && small) {
    // The same data as a caller of the in-memory picture would give it.
    amview::Picture pic;
    pic.image = values;
    if (setup.frame_data) {
      pic.env = env;
      pic.syn = syn;
      pic.levels = setup.levels;
    }
    pic.clock = {setup.samples, setup.fr_size_sp / 16.0};
    if (setup.pitch) {
      pic.pitch = setup.pitch->points;
      pic.pitch_top_hz = (flags & 64) ? setup.pitch->top_hz : 0;
      pic.pitch_f0_max = setup.pitch->top_hz * 37;
    }
    if (setup.cf) pic.channel_hz = *setup.cf;
    pic.raw_rows = setup.raw_rows;
    pic.width = setup.plot_width;
    pic.bin_height = setup.bin_height;
    std::string err;
    return amview::write_picture(pic, picture_path(), &err) || !err.empty() ? 0 : 1;
  }
  if ((flags & 16) && small) {
    std::string err;
    return amview::write_view(setup, picture_path(), &err) ? 0 : 1;
  }
  amview::Image img = amview::render(setup, lay);
  return img.width() == lay.width ? 0 : 1;
}
