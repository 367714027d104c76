// The encodings of TextGrid files to and from the UTF-8 the parser and the writer work in.
#pragma once

#include <string>
#include <string_view>

#include "textgrid/textgrid.h"

namespace textgrid {

struct Decoded {
  std::string text;  // UTF-8, without the byte order mark
  Encoding encoding = Encoding::utf8;
};

// The file's encoding found and its text in UTF-8: a byte order mark says which; without one,
// a zero byte among the first two says UTF-16 of that order, else the bytes are UTF-8 if they
// are valid UTF-8 and Latin-1 if not. Throws ParseError (with the line) for UTF-16 that ends in
// the middle of a character or holds half a surrogate pair, and for bytes after a UTF-8 mark
// that are not UTF-8.
Decoded decode(std::string_view bytes);

// Whether the bytes are UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool is_utf8(std::string_view bytes);

// UTF-8 text (valid, as is_utf8 says) in the encoding, with its byte order mark; Latin-1 as
// UTF-16 big-endian when a character does not fit.
std::string encode(std::string_view utf8, Encoding encoding);

// A text for a message: line breaks shown as \n and \r, cut after about 40 bytes (at the start
// of a character) with "..." after it.
std::string shortened(std::string_view utf8);

}  // namespace textgrid
