// A small bitmap font for axis labels and titles: 5 x 9 cells (7 rows above the
// base line, 2 for descenders), printable ASCII.
#pragma once

namespace amview {

constexpr int kGlyphW = 5;
constexpr int kGlyphH = 9;
constexpr int kGlyphAdvance = 6;  // one blank column between letters

// Row r (0 = top) of character c as 5 bits, bit 4 the leftmost pixel.
// Characters outside printable ASCII draw as '?'.
unsigned glyph_row(char c, int r);

}  // namespace amview
