// Byte order marks, UTF-16 of either order and Latin-1, to and from UTF-8.
#include "textgrid/unicode.h"

#include <algorithm>
#include <cstdint>

namespace textgrid {
namespace {

// Callers must pass a real code point, since nothing is checked here: utf16_to_utf8 joins or
// refuses surrogates first, and Latin-1 bytes stay below 0x100. U+00E9 gives C3 A9: 0xE9 >> 6 is
// 3, and its low six bits are 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when it is not one.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& c) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms of ASCII, and F5 and above
  // because they lie beyond U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  // This must come before the loop, which reads up to n - 1 bytes past the lead.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and what lies beyond Unicode are not UTF-8.
  if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  return n;
}

// The text decoded so far ends just before the bad character, so its line breaks plus one give
// that character's line.
int lines_before(const std::string& decoded) {
  int line = 1;
  for (char ch : decoded) line += ch == '\n';
  return line;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  // Only whole two-byte units are taken. An odd last byte leaves i one short of the size, which
  // the check after the loop reports.
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate with no whole unit after it gets 0 here, which is no low surrogate, so
      // the same error covers it.
      const char32_t low = i + 3 < bytes.size() ? unit(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF)
        throw ParseError(lines_before(out), "half a UTF-16 surrogate pair (a high surrogate alone)");
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // The loop's own step covers the high surrogate, this one the low.
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      throw ParseError(lines_before(out), "half a UTF-16 surrogate pair (a low surrogate alone)");
    }
    append_utf8(out, c);
  }
  if (i < bytes.size()) throw ParseError(lines_before(out), "the UTF-16 text ends in the middle of a character");
  return out;
}

void append_utf16(std::string& out, char32_t unit, bool big_endian) {
  const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
  out += big_endian ? hi : lo;
  out += big_endian ? lo : hi;
}

std::string utf8_to_utf16(std::string_view utf8, bool big_endian) {
  std::string out;
  out.reserve(2 + utf8.size() * 2);
  // The mark is written as an ordinary unit, so it comes out as FE FF or FF FE to match the byte
  // order of the text after it.
  append_utf16(out, 0xFEFF, big_endian);
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_at(utf8, i, c);
    i += n ? n : 1;
    if (c >= 0x10000) {
      // The reverse of the joining in utf16_to_utf8: U+1F600 less 0x10000 is 0xF600, whose upper
      // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      append_utf16(out, 0xD800 + ((c - 0x10000) >> 10), big_endian);
      append_utf16(out, 0xDC00 + ((c - 0x10000) & 0x3FF), big_endian);
    } else {
      append_utf16(out, c, big_endian);
    }
  }
  return out;
}

bool starts_with(std::string_view bytes, std::string_view mark) { return bytes.substr(0, mark.size()) == mark; }

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_at(bytes, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Decoded decode(std::string_view bytes) {
  if (starts_with(bytes, "\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    // The same walk as is_utf8, but the position of the first bad byte is needed to count the
    // lines before it.
    for (std::size_t i = 0; i < bytes.size();) {
      char32_t c = 0;
      const std::size_t n = utf8_at(bytes, i, c);
      if (n == 0) {
        int line = 1;
        for (char ch : bytes.substr(0, i)) line += ch == '\n';
        throw ParseError(line, "not UTF-8, though the file starts with UTF-8's byte order mark");
      }
      i += n;
    }
    return {std::string(bytes), Encoding::utf8_bom};
  }
  if (starts_with(bytes, "\xFE\xFF")) return {utf16_to_utf8(bytes.substr(2), true), Encoding::utf16be};
  if (starts_with(bytes, "\xFF\xFE")) return {utf16_to_utf8(bytes.substr(2), false), Encoding::utf16le};
  // A first character in ASCII has one zero byte in UTF-16: "F" is 00 46 big-endian and 46 00
  // little-endian. Two zero bytes, or none, decide nothing here.
  if (bytes.size() >= 2 && (bytes[0] == 0) != (bytes[1] == 0))
    return bytes[0] == 0 ? Decoded{utf16_to_utf8(bytes, true), Encoding::utf16be}
                         : Decoded{utf16_to_utf8(bytes, false), Encoding::utf16le};
  if (is_utf8(bytes)) return {std::string(bytes), Encoding::utf8};
  std::string out;
  out.reserve(bytes.size() * 2);
  // Each Latin-1 byte is its own code point. Without the cast a byte such as E9 would be negative
  // where char is signed, and widen to a huge value.
  for (char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return {std::move(out), Encoding::latin1};
}

std::string shortened(std::string_view utf8) {
  constexpr std::size_t kShown = 40;
  // The loop below moves the cut back while it would fall inside a character: with a two-byte
  // character at offsets 39 and 40, the cut goes from 40 to 39.
  std::size_t cut = std::min(utf8.size(), kShown);
  while (cut < utf8.size() && cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  for (char c : utf8.substr(0, cut)) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  if (cut < utf8.size()) out += "...";
  return out;
}

std::string encode(std::string_view utf8, Encoding encoding) {
  switch (encoding) {
    case Encoding::utf8:
      return std::string(utf8);
    case Encoding::utf8_bom:
      return "\xEF\xBB\xBF" + std::string(utf8);
    case Encoding::utf16be:
      return utf8_to_utf16(utf8, true);
    case Encoding::utf16le:
      return utf8_to_utf16(utf8, false);
    case Encoding::latin1:
      break;
  }
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_at(utf8, i, c);
    i += n ? n : 1;
    // One character above U+00FF discards what was built and encodes the whole text again, so a
    // file never mixes the two encodings.
    if (c > 0xFF) return utf8_to_utf16(utf8, true);
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace textgrid
