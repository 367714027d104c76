// TextGrids: the annotations of a recording as Praat and the forced aligners write them, tiers of
// labelled intervals and of labelled points on the recording's time axis. Read from Praat's two
// text forms (long, with a key before every value, and short, the values alone) in every
// encoding they come in; written back byte for byte as Praat writes that form; checked against
// the recording they belong to.
//
// Texts (tier names, interval texts, point marks) are UTF-8 in memory, whatever the file's
// encoding; a line break inside a text is "\n" however the file ends its lines.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace textgrid {

// Praat's two text forms: "text file" (long) and "short text file" (short).
enum class Form { long_text, short_text };

// The encodings TextGrids come in. Praat writes ASCII when every text is ASCII (utf8 gives the
// same bytes), UTF-16 big-endian with a byte order mark otherwise, UTF-8 without one under its
// UTF-8 preference, and Latin-1 under its Latin-1 preference; aligners write UTF-8, Windows
// tools often with the mark.
enum class Encoding {
  utf8,      // no byte order mark
  utf8_bom,  // EF BB BF first
  utf16be,   // FE FF first, as Praat writes
  utf16le,   // FF FE first
  latin1,    // ISO 8859-1; written as Praat does: UTF-16 (big-endian) when a text does not fit
};

enum class Newline { lf, crlf };

// How a file is laid out: what read() found, what write() makes.
struct Layout {
  Form form = Form::long_text;
  Encoding encoding = Encoding::utf8;
  Newline newline = Newline::lf;
  bool operator==(const Layout&) const = default;
};

// The names the Python module and the messages use: "long", "short"; "utf-8", "utf-8-sig",
// "utf-16" (big-endian), "utf-16-le", "latin-1"; "\n", "\r\n".
std::string_view name(Form form);
std::string_view name(Encoding encoding);
std::optional<Form> form_named(std::string_view name);
std::optional<Encoding> encoding_named(std::string_view name);

enum class TierKind { interval, point };  // Praat's IntervalTier and TextTier

// `line` is where the item was read (the line of its first value), 0 when it was not read from
// a file; it is not part of equality. Times are in seconds.
struct Interval {
  double xmin = 0, xmax = 0;
  std::string text;
  int line = 0;
  bool operator==(const Interval& o) const { return xmin == o.xmin && xmax == o.xmax && text == o.text; }
};

struct Point {
  double time = 0;  // Praat's "number"
  std::string mark;
  int line = 0;
  bool operator==(const Point& o) const { return time == o.time && mark == o.mark; }
};

// An interval tier holds intervals only, a point tier points only.
struct Tier {
  std::string name;
  TierKind kind = TierKind::interval;
  double xmin = 0, xmax = 0;
  std::vector<Interval> intervals;
  std::vector<Point> points;
  int line = 0;  // of its class
  bool operator==(const Tier& o) const {
    return name == o.name && kind == o.kind && xmin == o.xmin && xmax == o.xmax &&
           intervals == o.intervals && points == o.points;
  }
};

// Equal TextGrids hold the same annotation; how each was laid out is not compared.
struct TextGrid {
  double xmin = 0, xmax = 0;
  std::vector<Tier> tiers;
  Layout layout;  // as read; what save(path, grid) writes
  int line = 0;   // of its xmin
  bool operator==(const TextGrid& o) const { return xmin == o.xmin && xmax == o.xmax && tiers == o.tiers; }
};

// Bytes that are not a TextGrid. what() is "[PATH: ]line N: REASON".
class ParseError : public std::runtime_error {
 public:
  ParseError(int line, std::string reason, std::string path = "");
  int line() const { return line_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }

 private:
  int line_;
  std::string reason_, path_;
};

// A file that cannot be read or saved. what() is "PATH: REASON".
class FileError : public std::runtime_error {
 public:
  FileError(std::string path, std::string reason);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_, reason_;
};

// The TextGrid in a file's bytes, in either form and any of the encodings above (the encoding
// by its byte order mark; without one UTF-16 by its zero bytes, else UTF-8, else Latin-1, as
// Praat reads). Keys are not checked, as Praat does not: values are read in their order, a "!"
// starts a comment to the end of its line. Times must be finite, counts whole. Throws
// ParseError with the line and what was expected there. Times out of order are read as they
// are: check() says what is wrong with them.
TextGrid parse(std::string_view bytes);
// The same from a file: FileError when it cannot be read, ParseError naming it.
TextGrid read(const std::string& path);

// The file Praat writes for the TextGrid in that layout: its keys, spacing, number format
// (the fewest of 15, 16 or 17 significant digits that give the time back exactly) and
// encoding. Throws std::invalid_argument for what no TextGrid file can hold: a time that is
// not finite, a text that is not UTF-8, an interval tier holding points or a point tier
// intervals.
std::string write(const TextGrid& grid, const Layout& layout);
std::string write(const TextGrid& grid);  // in grid.layout

// Writes the file in place of PATH as one step: the bytes go to a new file in the same folder,
// are flushed to the disk and renamed over PATH, and the folder is flushed too; a file that was
// there is kept first as PATH~ (itself replaced in one step), and the new file takes its
// permissions. A link is followed: the file it names is replaced. Throws FileError (nothing
// changed, no temporary file left) or std::invalid_argument as write() does.
void save(const std::string& path, const TextGrid& grid, const Layout& layout);
void save(const std::string& path, const TextGrid& grid);  // in grid.layout

// What is wrong with a TextGrid that parsed: an interval or tier that ends before it starts
// (or where it starts), intervals that overlap or leave a gap (also before the first and after
// the last of a tier), points out of order or outside their tier, a tier beyond the TextGrid;
// and given the recording's duration, times before 0 or after its end by more than tolerance_s
// (the default, one 10 ms frame, lets rounded times pass). At most 10 warnings a tier, then one
// that counts the rest.
struct Warning {
  int line = 0;  // where the item was read, 0 when unknown
  std::string message;
};
std::vector<Warning> check(const TextGrid& grid, std::optional<double> duration_s = std::nullopt,
                           double tolerance_s = 0.01);
std::string to_string(const Warning& warning);  // "line N: MESSAGE", or MESSAGE alone

// A time as the files hold it: the fewest of 15, 16 and 17 significant digits that read back
// as the same double, in C's %g notation ("0.30000000000000004", "1e-05", "1e+20").
std::string format_time(double seconds);

}  // namespace textgrid
