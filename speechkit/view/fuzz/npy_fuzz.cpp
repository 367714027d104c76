// Arbitrary bytes as an analysis array: the reader must refuse or accept without reading past
// the bytes it has.
#include <cstddef>
#include <cstdint>
#include <string>

#include "speechkit/view/npy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  speechkit::view::Matrix m;
  std::string reason;
  if (speechkit::view::parse_npy(std::string_view(reinterpret_cast<const char*>(data), size), &m, &reason) &&
      m.values.size() != m.rows * m.cols)
    __builtin_trap();
  return 0;
}
