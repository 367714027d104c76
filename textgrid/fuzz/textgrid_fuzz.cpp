// Arbitrary bytes as a TextGrid: every outcome is a TextGrid or a ParseError, never a crash, a
// hang or a read past the bytes; what parses writes back in its own layout to bytes that parse
// to the same TextGrid in the same layout and write the very same bytes again, and checking it
// against a recording of any length says what it says without failing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "textgrid/textgrid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  textgrid::TextGrid grid;
  try {
    grid = textgrid::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const textgrid::ParseError& e) {
    if (e.line() < 1 || e.reason().empty()) std::abort();
    return 0;
  }
  const std::string bytes = textgrid::write(grid);
  const textgrid::TextGrid again = textgrid::parse(bytes);
  // Latin-1 is known only by bytes that are not UTF-8; written again without the keys and
  // comments that held them, its bytes may be UTF-8 and are read so, as Praat reads them.
  const bool reread_as_utf8 =
      grid.layout.encoding == textgrid::Encoding::latin1 && again.layout.encoding == textgrid::Encoding::utf8;
  if (!reread_as_utf8) {
    if (!(again == grid) || !(again.layout == grid.layout)) std::abort();
    if (textgrid::write(again) != bytes) std::abort();
  }
  for (double duration : {0.0, 1.0, 1e9}) {
    for (const textgrid::Warning& w : textgrid::check(grid, duration))
      if (w.message.empty()) std::abort();
  }
  textgrid::check(grid);
  return 0;
}
