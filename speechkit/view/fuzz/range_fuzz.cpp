// Arbitrary Range headers against bodies of arbitrary size: the ranges served lie within the
// body, ascending, apart from each other, and never more than the server serves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "speechkit/view/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t body = (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 37;  // 0 .. 2.4 MB
  const std::string_view header(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<speechkit::view::ByteRange> ranges;
  std::string why;
  const auto answer = speechkit::view::byte_ranges(header, body, &ranges, &why);
  if (answer != speechkit::view::RangeAnswer::part) {
    if (!ranges.empty() || (answer == speechkit::view::RangeAnswer::refused && why.empty())) __builtin_trap();
    return 0;
  }
  if (ranges.empty() || ranges.size() > speechkit::view::kMaxRanges) __builtin_trap();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].last || ranges[i].last >= body) __builtin_trap();
    if (i > 0 && ranges[i].first <= ranges[i - 1].last + 1) __builtin_trap();  // merged when they touch
  }
  return 0;
}
