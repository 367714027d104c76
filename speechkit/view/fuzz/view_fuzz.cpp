// Arbitrary bytes as NAME.view: the layout refuses them or describes exactly the bytes there
// are, and every level and column read by it stays inside them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speechkit/view/file.h"
#include "speechkit/view/series.h"
#include "speechkit/view/viewfile.h"

using namespace speechkit::view;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz.view", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // A write may take only part of the bytes, so it goes on from where the last one stopped. Empty
  // input skips the loop and leaves an empty file.
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  std::string why;
  // From here the descriptor is adopt's to close, whether it succeeds or not.
  std::shared_ptr<const ReadFile> file = ReadFile::adopt(fd, "fuzz.view", &why);
  ViewLayout v;
  if (!file || !read_view_layout(*file, &v, &why)) return 0;
  // What the layout describes is there: every part reads whole.
  SampleSeries s;
  s.values = {v.samples, {}, file, v.samples_offset, v.type == SampleType::int16 ? Stored::int16 : Stored::float32};
  s.has_nan = v.has_nan;
  for (int k = 1; k <= v.sample_levels; ++k) {
    Level<float> lv;
    // Levels count from 1 but their offsets are stored from 0, hence k - 1. The integer division
    // counts whole blocks only. A failure here contradicts the accepted layout, so it traps.
    if (!level_from_file(file, v.sample_level_offsets[static_cast<std::size_t>(k - 1)],
                         v.samples / level_block(kSampleBlock, k), 2, Stored::float32, &lv, &why))
      __builtin_trap();
    s.levels.push_back(std::move(lv));
  }
  if (v.samples > 0) {
    // Asks for at most five columns of two floats, and never more columns than samples: 3 samples
    // give 6 floats and 3 columns.
    std::vector<float> out(2 * std::min<std::uint64_t>(v.samples, 5));
    if (!sample_columns(s, 0, v.samples, out.size() / 2, out.data(), &why)) __builtin_trap();
  }
  for (const ViewLayout::Panel& p : v.panels)
    for (int k = 1; k <= v.frame_levels; ++k) {
      Level<double> lv;
      // Same check for each panel, with one double per channel in place of the samples' two
      // floats; lv is dropped, as only success matters.
      if (!level_from_file(file, p.level_offsets[static_cast<std::size_t>(k - 1)], v.frames / level_block(kFrameBlock, k),
                           static_cast<std::size_t>(v.channels), Stored::float64, &lv, &why))
        __builtin_trap();
    }
  return 0;
}
