// Reading a TextGrid: the file's text decoded to UTF-8, cut into values (numbers, quoted texts,
// <flags>) and the words around them, and the values taken in the order the format gives them.
// The long form is the short one with a key before each value; keys are skipped, so one reader
// serves both, and the form is known by whether the TextGrid's first value had a key.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "textgrid/textgrid.h"
#include "textgrid/unicode.h"

namespace textgrid {

// The base class is initialised first, so its message is built from reason and path before the two
// are moved into the members. With an empty path the message starts at "line".
ParseError::ParseError(int line, std::string reason, std::string path)
    : std::runtime_error((path.empty() ? "" : path + ": ") + "line " + std::to_string(line) + ": " + reason),
      line_(line),
      reason_(std::move(reason)),
      path_(std::move(path)) {}

FileError::FileError(std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(std::move(reason)) {}

std::string_view name(Form form) { return form == Form::long_text ? "long" : "short"; }

std::string_view name(Encoding encoding) {
  switch (encoding) {
    case Encoding::utf8:
      return "utf-8";
    case Encoding::utf8_bom:
      return "utf-8-sig";
    case Encoding::utf16be:
      return "utf-16";
    case Encoding::utf16le:
      return "utf-16-le";
    case Encoding::latin1:
      return "latin-1";
  }
  return "?";
}

std::optional<Form> form_named(std::string_view n) {
  if (n == "long") return Form::long_text;
  if (n == "short") return Form::short_text;
  return std::nullopt;
}

// Goes through name(), so the words accepted are those it returns. A new encoding has to be added
// both to that switch and to this list.
std::optional<Encoding> encoding_named(std::string_view n) {
  for (Encoding e : {Encoding::utf8, Encoding::utf8_bom, Encoding::utf16be, Encoding::utf16le, Encoding::latin1})
    if (n == name(e)) return e;
  return std::nullopt;
}

namespace {

enum class Kind { number, text, flag, key, equals, end };

struct Token {
  Kind kind = Kind::end;
  std::string value;  // a text's content (quotes undoubled), a flag's or key's word, a number's spelling
  double number = 0;
  int line = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number as the files write them: [+-]digits[.digits][e[+-]digits], or [+-].digits[...].
bool is_number_spelling(std::string_view s) {
  // i is shared with digits, which moves it past a run of digits and returns how many there were.
  // "1.e0" passes: one mantissa digit, the point, no digit after it, then an exponent of one
  // digit.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Refuses "." and "-", while "1." and ".5" have a digit on one side of the point.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over spoils the number: "1.25s" stops at index 4 of 5.
  return i == s.size();
}

// Cuts the text into tokens one call at a time, counting lines as it goes. It keeps a view, so the
// text has to outlive it.
class Tokens {
 public:
  Tokens(std::string_view text, bool crlf) : s_(text), crlf_(crlf) {}

  Token next() {
    // Spaces and comments may alternate, so both are skipped until neither is left. A comment
    // stops before its line feed, which the space loop then counts. A "!" inside a word does not
    // open one.
    for (;;) {
      while (i_ < s_.size() && is_space(s_[i_])) line_ += s_[i_++] == '\n';
      if (i_ < s_.size() && s_[i_] == '!') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      break;
    }
    Token t;
    t.line = line_;
    if (i_ == s_.size()) return t;
    const char c = s_[i_];
    if (c == '"') return text(t);
    if (c == '=') {
      ++i_;
      t.kind = Kind::equals;
      return t;
    }
    // c is no space, quote or equals sign here, so the word takes at least one character and
    // repeated calls move forward.
    const std::size_t from = i_;
    while (i_ < s_.size() && !is_space(s_[i_]) && s_[i_] != '"' && s_[i_] != '=') ++i_;
    t.value = std::string(s_.substr(from, i_ - from));
    // "<>" is too short for a flag and comes out as a key.
    if (c == '<' && t.value.size() > 2 && t.value.back() == '>') {
      t.kind = Kind::flag;
      t.value = t.value.substr(1, t.value.size() - 2);
      return t;
    }
    // No key starts as a number does, so such a word is a number that went wrong.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return number(t);
    t.kind = Kind::key;
    return t;
  }


 private:
  // A doubled quote stands for one quote: "a""b" gives a"b. The first search stops at the quote
  // after a, finds another right behind it, adds one to the text and goes on. t.line stays at the
  // opening quote however many lines the text spans.
  Token text(Token& t) {
    t.kind = Kind::text;
    ++i_;
    for (;;) {
      const std::size_t close = s_.find('"', i_);
      if (close == std::string_view::npos)
        throw ParseError(t.line, "a text whose closing quote never comes (it opens here)");
      append(t.value, s_.substr(i_, close - i_));
      i_ = close + 1;
      if (i_ < s_.size() && s_[i_] == '"') {
        t.value += '"';
        ++i_;
        continue;
      }
      return t;
    }
  }

  // A text's characters; in a file whose lines end in CR LF, so do the line breaks inside texts.
  void append(std::string& out, std::string_view part) {
    for (std::size_t k = 0; k < part.size(); ++k) {
      if (part[k] == '\n') ++line_;
      // Drops only a CR directly before an LF, so CR CR LF becomes CR LF and a lone CR stays.
      if (crlf_ && part[k] == '\r' && k + 1 < part.size() && part[k + 1] == '\n') continue;
      out += part[k];
    }
  }

  Token number(Token& t) {
    if (!is_number_spelling(t.value)) throw ParseError(t.line, "\"" + shortened(t.value) + "\" is not a number");
    std::string_view digits = t.value;
    // std::from_chars takes a minus sign but no plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.number);
    if (ec != std::errc() || end != digits.data() + digits.size())
      throw ParseError(t.line, t.value + " is beyond the range of numbers a TextGrid can hold");
    t.kind = Kind::number;
    return t;
  }

  std::string_view s_;
  bool crlf_;
  std::size_t i_ = 0;
  int line_ = 1;
};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Kind::number:
      return "the number " + t.value;
    case Kind::text:
      return "the text \"" + shortened(t.value) + "\"";
    case Kind::flag:
      return "<" + t.value + ">";
    case Kind::key:
      return "\"" + shortened(t.value) + "\"";
    case Kind::equals:
      return "=";
    case Kind::end:
      break;
  }
  return "the end of the file";
}

class Parser {
 public:
  Parser(std::string_view text, bool crlf) : tokens_(text, crlf) {}

  // The next value, of the kind wanted; keys before it are passed over. `what` names it for
  // the messages.
  Token take(Kind kind, const std::string& what) {
    // After "=" the next token must be a value: in "xmax = abc" the word abc is refused. Without a
    // "=" before them words are passed over freely, as in "intervals [1]:".
    bool after_equals = false;
    for (;;) {
      Token t = tokens_.next();
      // Gives the line of the last token read, not of the end itself, which trailing blank lines
      // would push further down.
      if (t.kind == Kind::end) throw ParseError(last_line_, "the file ends where " + what + " should be");
      last_line_ = t.line;
      if (t.kind == Kind::key || t.kind == Kind::equals) {
        // A key's "=" is always followed by its value.
        if (after_equals) throw ParseError(t.line, "expected " + what + ", found " + describe(t));
        after_equals = t.kind == Kind::equals;
        keyed_ = true;
        continue;
      }
      if (t.kind != kind) throw ParseError(t.line, "expected " + what + ", found " + describe(t));
      return t;
    }
  }

  double time(const std::string& what, int* line = nullptr) {
    const Token t = take(Kind::number, what);
    if (line) *line = t.line;
    return t.number;
  }

  std::string text(const std::string& what) { return take(Kind::text, what).value; }

  std::size_t count(const std::string& what) {
    const Token t = take(Kind::number, what);
    // The range is tested first, since converting a double that long long cannot hold is
    // undefined. -1 fails the range; 4.5 passes it but turns into 4 and no longer matches.
    if (!(t.number >= 0 && t.number <= std::numeric_limits<int>::max()) ||
        t.number != static_cast<double>(static_cast<long long>(t.number)))
      throw ParseError(t.line, what + " is " + t.value + ", not a count");
    return static_cast<std::size_t>(t.number);
  }

  // Whether a key came before any value since the last call.
  bool keyed() {
    const bool k = keyed_;
    keyed_ = false;
    return k;
  }

  // After the last tier: comments and words may follow, values may not.
  void finish(std::size_t tiers) {
    // Reads on to the end of the file, so a malformed number or an unclosed quote after the last
    // tier is an error too.
    for (Token t = tokens_.next(); t.kind != Kind::end; t = tokens_.next())
      if (t.kind == Kind::number || t.kind == Kind::text || t.kind == Kind::flag)
        throw ParseError(t.line, "more after the last of the " + std::to_string(tiers) +
                                     " tiers the file announces: " + describe(t));
  }

 private:
  Tokens tokens_;
  int last_line_ = 1;  // of the last token read
  bool keyed_ = false;
};

std::string tier_named(std::size_t i, const std::string& name) {
  return "tier " + std::to_string(i + 1) + " (\"" + shortened(name) + "\")";
}

// The caller has already set tier.kind and tier.name, which choose the loop and the wording. An
// item's line is that of its first time. No space is reserved from n, so a count far too large
// ends in take's error once the values run out.
void read_tier(Parser& p, Tier& tier, std::size_t i) {
  int line = 0;
  const std::string own = tier_named(i, tier.name);
  tier.xmin = p.time("the start time (xmin) of " + own);
  tier.xmax = p.time("the end time (xmax) of " + own);
  if (tier.kind == TierKind::interval) {
    const std::size_t n = p.count("the number of intervals of " + own);
    for (std::size_t k = 0; k < n; ++k) {
      const std::string which = "interval " + std::to_string(k + 1) + " of " + own;
      Interval in;
      in.xmin = p.time("the start time (xmin) of " + which, &line);
      in.line = line;
      in.xmax = p.time("the end time (xmax) of " + which);
      in.text = p.text("the text of " + which);
      tier.intervals.push_back(std::move(in));
    }
  } else {
    const std::size_t n = p.count("the number of points of " + own);
    for (std::size_t k = 0; k < n; ++k) {
      const std::string which = "point " + std::to_string(k + 1) + " of " + own;
      Point pt;
      pt.time = p.time("the time (number) of " + which, &line);
      pt.line = line;
      pt.mark = p.text("the mark of " + which);
      tier.points.push_back(std::move(pt));
    }
  }
}

}  // namespace

TextGrid parse(std::string_view bytes) {
  // Tested on the raw bytes, before decode has a chance to take them for text.
  if (bytes.substr(0, 12) == "ooBinaryFile")
    throw ParseError(1, "a binary TextGrid (ooBinaryFile), which is not read: save it from Praat as a text file");
  Decoded decoded = decode(bytes);
  // The first line break settles crlf for the whole file. decoded has to stay alive as long as p,
  // whose tokens view its text.
  const std::size_t first_break = decoded.text.find('\n');
  const bool crlf = first_break != std::string::npos && first_break > 0 && decoded.text[first_break - 1] == '\r';
  Parser p(decoded.text, crlf);

  const Token type = p.take(Kind::text, "File type = \"ooTextFile\" at the start of a TextGrid");
  if (type.value == "Praat chronological TextGrid text file")
    throw ParseError(type.line, "a chronological TextGrid, which is not read: save it from Praat as a text file");
  if (type.value != "ooTextFile" && type.value != "ooTextFile short")
    throw ParseError(type.line, "not a TextGrid: the file type is \"" + shortened(type.value) + "\", not \"ooTextFile\"");
  const Token cls = p.take(Kind::text, "Object class = \"TextGrid\"");
  if (cls.value != "TextGrid")
    throw ParseError(cls.line, "not a TextGrid: the object class is \"" + shortened(cls.value) + "\"");
  // Forgets the header's keys, so that the next call of keyed() speaks of xmin alone. Without
  // this, a short file starting with "File type =" would be taken for the long form.
  p.keyed();

  TextGrid grid;
  grid.layout.encoding = decoded.encoding;
  grid.layout.newline = crlf ? Newline::crlf : Newline::lf;
  grid.xmin = p.time("the start time (xmin) of the TextGrid", &grid.line);
  grid.layout.form = p.keyed() ? Form::long_text : Form::short_text;
  grid.xmax = p.time("the end time (xmax) of the TextGrid");
  const Token exists = p.take(Kind::flag, "<exists> before the tiers");
  if (exists.value == "absent") {
    p.finish(0);
    return grid;
  }
  if (exists.value != "exists")
    throw ParseError(exists.line, "expected <exists> before the tiers, found <" + shortened(exists.value) + ">");
  const std::size_t tiers = p.count("the number of tiers (size)");
  for (std::size_t i = 0; i < tiers; ++i) {
    Tier tier;
    const Token cls = p.take(Kind::text, "the class of tier " + std::to_string(i + 1) + " (\"IntervalTier\" or \"TextTier\")");
    tier.line = cls.line;
    if (cls.value == "IntervalTier")
      tier.kind = TierKind::interval;
    else if (cls.value == "TextTier")
      tier.kind = TierKind::point;
    else
      throw ParseError(cls.line, "tier " + std::to_string(i + 1) + " is of class \"" + shortened(cls.value) +
                                     "\", not \"IntervalTier\" or \"TextTier\"");
    tier.name = p.text("the name of tier " + std::to_string(i + 1));
    read_tier(p, tier, i);
    grid.tiers.push_back(std::move(tier));
  }
  p.finish(tiers);
  return grid;
}

TextGrid read(const std::string& path) {
  // errno is read when the lambda is called, so the call has to come before anything that may
  // change errno. For that reason e is built before ::close below.
  const auto failed = [&] { return FileError(path, std::string("cannot read: ") + std::strerror(errno)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failed();
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A signal can interrupt the read before it delivers anything; the call is simply made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const FileError e = failed();
      ::close(fd);
      throw e;
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  try {
    return parse(bytes);
  } catch (const ParseError& e) {
    // parse knows no path, so its error is made anew with the path in front, line and reason
    // unchanged.
    throw ParseError(e.line(), e.reason(), path);
  }
}

}  // namespace textgrid
