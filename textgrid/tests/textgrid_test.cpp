// textgrid against TextGrids Praat itself wrote (tests/data/make_fixtures.praat, both forms, in
// ASCII, UTF-16, UTF-8 and Latin-1) and ones written as aligners and Windows tools write them;
// damaged files, the checks of a TextGrid's times, the writer's bytes against Praat's, saving in
// place; and, where Praat is installed, Praat reading back what we wrote.
#include "textgrid/textgrid.h"
#include "testsupport/testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace textgrid;

namespace {

using testkit::read_file;
using testkit::ScratchDir;
using testkit::write_file;

std::string data_path(const std::string& name) { return testkit::source_path("textgrid/tests/data/" + name); }
// An empty result is reported here under the fixture's name. The expectation is not fatal, so the
// calling test goes on with the empty bytes.
std::string fixture(const std::string& name) {
  const std::string bytes = read_file(data_path(name));
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// The intervals are given without lines in most tests, while parse fills lines in. Comparing the
// two therefore counts on == leaving the line out.
Tier intervals(std::string name, double xmin, double xmax, std::vector<Interval> v) {
  Tier t;
  t.name = std::move(name);
  t.kind = TierKind::interval;
  t.xmin = xmin;
  t.xmax = xmax;
  t.intervals = std::move(v);
  return t;
}

Tier points(std::string name, double xmin, double xmax, std::vector<Point> v) {
  Tier t;
  t.name = std::move(name);
  t.kind = TierKind::point;
  t.xmin = xmin;
  t.xmax = xmax;
  t.points = std::move(v);
  return t;
}

// The annotation make_fixtures.praat makes, with its ASCII labels.
TextGrid praat_ascii() {
  // The times are spelled with all the digits a double needs, since the tests compare them
  // exactly: 0.30000000000000004 is what 0.1 + 0.2 gives, not 0.3. The labels bring in quotes, a
  // line break, empty texts and a text that is a single quote, and the last tier has no points.
  TextGrid g;
  g.xmin = 0;
  g.xmax = 2.5;
  g.tiers = {
      intervals("words", 0, 2.5,
                {{0, 0.30000000000000004, ""},
                 {0.30000000000000004, 0.3333333333333333, "say \"hi\""},
                 {0.3333333333333333, 1.25, "two\nlines"},
                 {1.25, 2.1, "end"},
                 {2.1, 2.5, ""}}),
      intervals("phones", 0, 2.5, {{0, 1e-05, "sil"}, {1e-05, 0.30000000000000004, ""}, {0.30000000000000004, 0.7, "s"}, {0.7, 2.5, "eI"}}),
      points("tones", 0, 2.5, {{0.5, "H*"}, {1.2345678, "\""}, {1.75, "L-%"}}),
      points("marks", 0, 2.5, {}),
  };
  return g;
}

// ... and with its non-ASCII ones.
TextGrid praat_unicode() {
  // Changes labels by position, so a tier or item inserted in praat_ascii would move them. The new
  // texts take two, three and four bytes a character in UTF-8; the emoji is also the one that
  // needs a surrogate pair in UTF-16, which the damaged UTF-16 cases rely on.
  TextGrid g = praat_ascii();
  g.tiers[0].name = "Wörter";
  g.tiers[0].intervals[3].text = "café";
  g.tiers[1].intervals[2].text = "ʃ";
  g.tiers[1].intervals[3].text = "eɪ";
  g.tiers[2].points[1].mark = "日本語";
  g.tiers[3].points = {{2, "😀"}};
  return g;
}

// ... and with the Latin-1 ones.
TextGrid praat_latin1() {
  // Replaces each text that Latin-1 cannot hold: the two phonetic labels, the Japanese mark and
  // the emoji. "Wörter" and "café" stay, as ö and é are single bytes there. One text left outside
  // Latin-1 would make the writer fall back to UTF-16.
  TextGrid g = praat_unicode();
  g.tiers[1].intervals[2].text = "ß";
  g.tiers[1].intervals[3].text = "æ";
  g.tiers[2].points[1].mark = "ñ";
  g.tiers[3].points.clear();
  return g;
}

// annotation is a function rather than a TextGrid, so each use builds a fresh copy and the table
// itself stays small.
struct PraatFile {
  const char* name;
  TextGrid (*annotation)();
  Layout layout;
};

const PraatFile kPraatFiles[] = {
    {"praat_long_ascii.TextGrid", praat_ascii, {Form::long_text, Encoding::utf8}},
    {"praat_short_ascii.TextGrid", praat_ascii, {Form::short_text, Encoding::utf8}},
    {"praat_long_utf16.TextGrid", praat_unicode, {Form::long_text, Encoding::utf16be}},
    {"praat_short_utf16.TextGrid", praat_unicode, {Form::short_text, Encoding::utf16be}},
    {"praat_long_utf8.TextGrid", praat_unicode, {Form::long_text, Encoding::utf8}},
    {"praat_short_utf8.TextGrid", praat_unicode, {Form::short_text, Encoding::utf8}},
    {"praat_long_latin1.TextGrid", praat_latin1, {Form::long_text, Encoding::latin1}},
};

// Goes round in both directions: the bytes must read as the expected annotation, and that
// annotation must write the same bytes. A fault that reading and writing share, and that would
// cancel out in a round trip, still shows against the fixture.
TEST(PraatFiles, ReadAsPraatWroteThemAndWrittenBackByteForByte) {
  for (const PraatFile& f : kPraatFiles) {
    SCOPED_TRACE(f.name);
    const std::string bytes = fixture(f.name);
    const TextGrid grid = parse(bytes);
    EXPECT_EQ(grid, f.annotation());
    EXPECT_EQ(grid.layout, f.layout);
    EXPECT_EQ(write(grid), bytes);
    // Written from the annotation alone, not from what was read.
    EXPECT_EQ(write(f.annotation(), f.layout), bytes);
  }
}

TEST(PraatFiles, ItemsKnowTheLineTheyWereReadFrom) {
  const TextGrid wide = parse(fixture("praat_long_ascii.TextGrid"));
  const TextGrid narrow = parse(fixture("praat_short_ascii.TextGrid"));
  EXPECT_EQ(wide.line, 4);
  EXPECT_EQ(wide.tiers[0].line, 10);            // class = "IntervalTier"
  EXPECT_EQ(wide.tiers[0].intervals[2].line, 24);  // its xmin, after the two-line text before
  // Interval 3 of the first tier holds a text over two lines, 26 and 27. Point 2 of the third tier
  // comes after it, so 68 is right only if that inner line break was counted; without it the
  // result would be 67.
  EXPECT_EQ(wide.tiers[2].points[1].line, 68);
  EXPECT_EQ(narrow.tiers[0].line, 8);
  EXPECT_EQ(narrow.tiers[0].intervals[2].line, 19);
  EXPECT_EQ(narrow.tiers[2].line, 46);
  // Line breaks inside texts count in UTF-16 as in UTF-8.
  EXPECT_EQ(parse(fixture("praat_long_utf16.TextGrid")).tiers[2].points[1].line, 68);
}

// Every encoding Praat reads, made from Praat's own files: the UTF-16 one with its bytes
// swapped, without its mark, the UTF-8 one with a mark.
TEST(Encodings, EveryOrderAndMarkReadsTheSameAndWritesBack) {
  const std::string be = fixture("praat_long_utf16.TextGrid");
  std::string le = be;
  // Swaps the two bytes of each UTF-16 unit, the mark included: FE FF at the front becomes FF FE,
  // which makes the file little-endian throughout.
  for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  const std::string utf8 = fixture("praat_long_utf8.TextGrid");
  struct Case {
    const char* name;
    std::string bytes;
    Encoding encoding;
    // A grid read without a mark keeps no trace of that in its layout, so writing it gives a file
    // two bytes longer than the one read. Those cases check the reading alone.
    bool written_back;  // a file without a mark comes back with one
  } cases[] = {
      {"UTF-16 little-endian with its mark", le, Encoding::utf16le, true},
      {"UTF-16 big-endian without a mark", be.substr(2), Encoding::utf16be, false},
      {"UTF-16 little-endian without a mark", le.substr(2), Encoding::utf16le, false},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8, Encoding::utf8_bom, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextGrid grid = parse(c.bytes);
    EXPECT_EQ(grid, praat_unicode());
    EXPECT_EQ(grid.layout.encoding, c.encoding);
    if (c.written_back) {
      EXPECT_EQ(write(grid), c.bytes);
    }
  }
  EXPECT_EQ(write(praat_unicode(), {Form::long_text, Encoding::utf16be}).substr(2), be.substr(2));
  // The literal is split because F is a hex digit and would be drawn into the escape before it.
  // The s suffix makes a std::string that keeps the NUL, the second byte of a little-endian "F".
  EXPECT_EQ(write(praat_unicode(), {Form::long_text, Encoding::utf16le}).substr(0, 4), "\xFF\xFE" "F\0"s);
}

TEST(Encodings, Latin1WhenEveryTextFitsElseUtf16AsPraatDoes) {
  const std::string latin = write(praat_latin1(), {Form::long_text, Encoding::latin1});
  EXPECT_EQ(latin, fixture("praat_long_latin1.TextGrid"));
  EXPECT_NE(latin.find("caf\xE9"), std::string::npos);
  // praat_unicode has texts Latin-1 cannot hold, so a request for Latin-1 gives the very bytes of
  // the big-endian UTF-16 fixture. The writer raises no error for this, which a caller asking for
  // Latin-1 has to expect.
  EXPECT_EQ(write(praat_unicode(), {Form::long_text, Encoding::latin1}), fixture("praat_long_utf16.TextGrid"));
  // Bytes that are not UTF-8 and carry no mark are Latin-1, as Praat reads them.
  const TextGrid grid = parse(latin);
  EXPECT_EQ(grid.layout.encoding, Encoding::latin1);
  EXPECT_EQ(grid.tiers[0].name, "Wörter");
}

// ---- As aligners and other tools write them ---------------------------------------------------

TEST(OtherWriters, AlignerUtf8LongFormWithManyTiersAndEmptyLabels) {
  // Goes through read, not parse, so opening and reading a real file is covered along the way.
  const TextGrid grid = read(data_path("aligner_long_utf8.TextGrid"));
  EXPECT_EQ(grid.layout, (Layout{Form::long_text, Encoding::utf8, Newline::lf}));
  ASSERT_EQ(grid.tiers.size(), 5u);
  EXPECT_EQ(grid.xmax, 3.2);
  const Tier& phones = grid.tiers[1];
  EXPECT_EQ(phones.name, "speaker1 - phones");
  ASSERT_EQ(phones.intervals.size(), 10u);
  EXPECT_EQ(phones.intervals[2], (Interval{0.53, 0.6, "ə"}));
  EXPECT_EQ(phones.intervals[9], (Interval{1.52, 3.2, ""}));
  EXPECT_EQ(grid.tiers[2].intervals[1].text, "日本");
  EXPECT_EQ(grid.tiers[4].intervals, (std::vector<Interval>{{0, 3.2, ""}}));
  // With a duration equal to the TextGrid's end, an empty result says that the neighbouring
  // intervals meet exactly, that each tier fills its bounds and that nothing runs past the
  // recording.
  EXPECT_TRUE(check(grid, 3.2).empty());
  // Written back in Praat's spelling ("0", a space after each value), read back the same.
  const std::string again = write(grid);
  // The bytes may differ from the file read, because the numbers are spelled anew from their
  // values. What has to hold is the annotation, so the second comparison is between TextGrids and
  // not between bytes.
  EXPECT_NE(again.find("\n            xmin = 0 \n            xmax = 0.46 \n            text = \"\" \n"), std::string::npos);
  EXPECT_EQ(parse(again), grid);
}

TEST(OtherWriters, WindowsToolWithMarkCrLfTabsAndAComment) {
  const std::string bytes = fixture("tool_bom_crlf.TextGrid");
  const TextGrid grid = parse(bytes);
  EXPECT_EQ(grid.layout, (Layout{Form::long_text, Encoding::utf8_bom, Newline::crlf}));
  // The expected text has a bare LF although the file has CR LF inside it: the parser turns the
  // pair into LF in a file whose first line ends in CR LF, and the writer puts the CR back.
  TextGrid expected;
  expected.xmin = 0;
  expected.xmax = 1.5;
  expected.tiers = {intervals("Sätze", 0, 1.5, {{0, 0.75, "erste \"Zeile\"\nzweite Zeile"}, {0.75, 1.5, ""}}),
                    points("Töne", 0, 1.5, {{0.4, "H*"}})};
  EXPECT_EQ(grid, expected);
  // Back in the same layout: the mark, CR LF at every line end and inside the text.
  const std::string again = write(grid);
  // Three bytes of mark, then the first two letters of the header. The literal is split so that
  // the F is not read as part of the hex escape.
  EXPECT_EQ(again.substr(0, 5), "\xEF\xBB\xBF" "Fi");
  EXPECT_NE(again.find("text = \"erste \"\"Zeile\"\"\r\nzweite Zeile\" \r\n"), std::string::npos);
  // The first LF of the file must sit one place after the first CR LF begins, so no bare LF comes
  // before it. Later line ends are covered by reading the bytes back below.
  EXPECT_EQ(again.find("\n"), again.find("\r\n") + 1);
  EXPECT_EQ(parse(again), grid);
  EXPECT_EQ(parse(again).layout, grid.layout);
}

TEST(OtherWriters, ThingsPraatAlsoReads) {
  // The header in the older spelling, shared by the cases of the short form. The case with other
  // keys brings a header of its own, as it also tests "=" without spaces around it.
  const std::string head = "File type = \"ooTextFile short\"\nObject class = \"TextGrid\"\n\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t tiers;
  } cases[] = {
      // What early Praat versions wrote for the short form.
      {"ooTextFile short", head + "0\n1\n<exists>\n1\n\"IntervalTier\"\n\"w\"\n0\n1\n1\n0\n1\n\"a\"\n", 1},
      {"values on one line, signs, exponents, a point without digits after it",
       head + "+0 1.e0 <exists> 1 \"IntervalTier\" \"w\" 0 1E+0 1 0.0 1. \"a\"", 1},
      {"keys that are not Praat's and no space after =",
       "File type =\"ooTextFile\"\nObject class =\"TextGrid\"\nstart =0\nend =1\ntiers? <exists>\ncount =0\n", 0},
      {"<absent> tiers", head + "0\n1\n<absent>\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextGrid grid = parse(c.bytes);
    EXPECT_EQ(grid.xmin, 0);
    EXPECT_EQ(grid.xmax, 1);
    ASSERT_EQ(grid.tiers.size(), c.tiers);
    // The cases without tiers end here; indexing tiers[0] for them would be out of bounds.
    if (c.tiers) {
      EXPECT_EQ(grid.tiers[0].intervals, (std::vector<Interval>{{0, 1, "a"}}));
    }
  }
}

// ---- Damaged files -----------------------------------------------------------------------------

struct Damage {
  // The steps are applied in the order of the fields: the replacement, then the cut to a number of
  // lines, then the bytes dropped from the end. line and reason are what the resulting ParseError
  // must carry.
  const char* name;
  const char* base;         // a fixture
  std::string find, put;    // the first `find` becomes `put`
  int keep_lines = 0;       // > 0: only so many lines of it are left
  std::size_t drop = 0;     // bytes cut off its end
  int line;
  std::string reason;
};

std::string damaged(const Damage& d) {
  std::string bytes = fixture(d.base);
  if (!d.find.empty()) {
    // Finds the first occurrence only, so find must be long enough to hit the right place:
    // "intervals: size = 5 " belongs to the first tier, while the second one has 4. A find that no
    // longer occurs is reported and leaves the bytes as they are.
    const std::size_t at = bytes.find(d.find);
    EXPECT_NE(at, std::string::npos) << d.name;
    if (at != std::string::npos) bytes.replace(at, d.find.size(), d.put);
  }
  if (d.keep_lines > 0) {
    std::size_t at = 0;
    // Each round moves at to the start of the next line, so 25 rounds leave 25 whole lines with
    // their line breaks. keep_lines must not exceed the lines there are: npos + 1 is 0, and the
    // count would start again at the top.
    for (int k = 0; k < d.keep_lines; ++k) at = bytes.find('\n', at) + 1;
    bytes.resize(at);
  }
  // The subtraction is unsigned, so drop must not exceed what is left. The case named "empty"
  // gives its number of bytes outright, and that has to be kept in step with the size of the long
  // ASCII fixture.
  bytes.resize(bytes.size() - d.drop);
  return bytes;
}

// The cases keep pointers into these strings through c_str(), so they have to live as long as the
// cases do and stay unchanged.
const std::string kLong = "praat_long_ascii.TextGrid", kShort = "praat_short_ascii.TextGrid";

TEST(Damaged, EachSaysItsLineAndWhatWasWrong) {
  const Damage cases[] = {
      {"cut after a value", kLong.c_str(), "", "", 25, 0, 25,
       "the file ends where the text of interval 3 of tier 1 (\"words\") should be"},
      {"cut after a key", kLong.c_str(), "", "", 23, 0, 23,
       "the file ends where the start time (xmin) of interval 3 of tier 1 (\"words\") should be"},
      {"cut inside a text", kLong.c_str(), "", "", 26, 0, 26, "a text whose closing quote never comes (it opens here)"},
      {"cut in the short form", kShort.c_str(), "", "", 20, 0, 20,
       "the file ends where the text of interval 3 of tier 1 (\"words\") should be"},
      {"nothing after the header", kLong.c_str(), "", "", 3, 0, 2,
       "the file ends where the start time (xmin) of the TextGrid should be"},
      {"empty", kLong.c_str(), "", "", 0, 1837, 1,
       "the file ends where File type = \"ooTextFile\" at the start of a TextGrid should be"},
      {"a tier more than there are", kLong.c_str(), "size = 4 ", "size = 5 ", 0, 0, 78,
       "the file ends where the class of tier 5 (\"IntervalTier\" or \"TextTier\") should be"},
      {"a tier fewer than there are", kLong.c_str(), "size = 4 ", "size = 3 ", 0, 0, 74,
       "more after the last of the 3 tiers the file announces: the text \"TextTier\""},
      {"an interval more than there are", kLong.c_str(), "intervals: size = 5 ", "intervals: size = 6 ", 0, 0, 37,
       "expected the start time (xmin) of interval 6 of tier 1 (\"words\"), found the text \"IntervalTier\""},
      {"an interval fewer than there are", kLong.c_str(), "intervals: size = 5 ", "intervals: size = 4 ", 0, 0, 33,
       "expected the class of tier 2 (\"IntervalTier\" or \"TextTier\"), found the number 2.1"},
      {"a point more than there are", kLong.c_str(), "points: size = 3 ", "points: size = 4 ", 0, 0, 74,
       "expected the time (number) of point 4 of tier 3 (\"tones\"), found the text \"TextTier\""},
      {"a point fewer (short form)", kShort.c_str(), "3\n0.5\n", "2\n0.5\n", 0, 0, 55,
       "expected the class of tier 4 (\"IntervalTier\" or \"TextTier\"), found the number 1.75"},
      {"a count that is not whole", kLong.c_str(), "size = 4 ", "size = 4.5 ", 0, 0, 7,
       "the number of tiers (size) is 4.5, not a count"},
      {"a negative count", kLong.c_str(), "intervals: size = 5 ", "intervals: size = -1 ", 0, 0, 14,
       "the number of intervals of tier 1 (\"words\") is -1, not a count"},
      {"a word for a time", kLong.c_str(), "xmax = 1.25 ", "xmax = abc ", 0, 0, 25,
       "expected the end time (xmax) of interval 3 of tier 1 (\"words\"), found \"abc\""},
      {"a text for a time", kLong.c_str(), "xmax = 1.25 ", "xmax = \"1.25\" ", 0, 0, 25,
       "expected the end time (xmax) of interval 3 of tier 1 (\"words\"), found the text \"1.25\""},
      {"a number with a unit", kLong.c_str(), "xmax = 1.25 ", "xmax = 1.25s ", 0, 0, 25, "\"1.25s\" is not a number"},
      {"a time beyond doubles", kLong.c_str(), "xmax = 1.25 ", "xmax = 1e999 ", 0, 0, 25,
       "1e999 is beyond the range of numbers a TextGrid can hold"},
      {"another class of object", kLong.c_str(), "\"TextGrid\"", "\"Pitch 1\"", 0, 0, 2,
       "not a TextGrid: the object class is \"Pitch 1\""},
      {"another file type", kLong.c_str(), "\"ooTextFile\"", "\"Praat Preferences\"", 0, 0, 1,
       "not a TextGrid: the file type is \"Praat Preferences\", not \"ooTextFile\""},
      {"a binary TextGrid", kLong.c_str(), "File type = \"ooTextFile\"", "ooBinaryFile\x08TextGrid", 0, 0, 1,
       "a binary TextGrid (ooBinaryFile), which is not read: save it from Praat as a text file"},
      {"a chronological TextGrid", kLong.c_str(), "File type = \"ooTextFile\"", "\"Praat chronological TextGrid text file\"",
       0, 0, 1, "a chronological TextGrid, which is not read: save it from Praat as a text file"},
      {"an unknown tier class", kLong.c_str(), "\"IntervalTier\"", "\"IntervalTeir\"", 0, 0, 10,
       "tier 1 is of class \"IntervalTeir\", not \"IntervalTier\" or \"TextTier\""},
      {"neither <exists> nor <absent>", kLong.c_str(), "<exists>", "<maybe>", 0, 0, 6,
       "expected <exists> before the tiers, found <maybe>"},
      {"UTF-16 cut inside a character", "praat_long_utf16.TextGrid", "", "", 0, 1, 81,
       "the UTF-16 text ends in the middle of a character"},
      {"UTF-16 with half a surrogate pair", "praat_long_utf16.TextGrid", "\xD8\x3D\xDE\x00"s, "\xD8\x3D\x00x"s, 0, 0, 81,
       "half a UTF-16 surrogate pair (a high surrogate alone)"},
      {"UTF-16 with the other half alone", "praat_long_utf16.TextGrid", "\xD8\x3D\xDE\x00"s, "\x00x\xDE\x00"s, 0, 0, 81,
       "half a UTF-16 surrogate pair (a low surrogate alone)"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    try {
      parse(damaged(d));
      // Reached only when parse did not throw; without it a damaged file that happens to parse
      // would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.line(), d.line);
      EXPECT_EQ(e.reason(), d.reason);
      // parse was given bytes and no path, so the message starts at "line".
      EXPECT_EQ(std::string(e.what()), "line " + std::to_string(d.line) + ": " + d.reason);
    }
  }
  // After UTF-8's mark the bytes must be UTF-8.
  std::string latin = fixture("praat_long_latin1.TextGrid");
  try {
    parse("\xEF\xBB\xBF" + latin);
    ADD_FAILURE() << "parsed";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.line(), 11);
    EXPECT_EQ(e.reason(), "not UTF-8, though the file starts with UTF-8's byte order mark");
  }
}

TEST(Damaged, ReadNamesTheFile) {
  ScratchDir dir("textgrid");
  const std::string path = dir / "cut.TextGrid";
  write_file(path, fixture(kLong).substr(0, 300));
  try {
    read(path);
    ADD_FAILURE() << "read";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(std::string(e.what()),
              path + ": line 16: the file ends where the end time (xmax) of interval 1 of tier 1 (\"words\") should be");
  }
  // The second path is the folder itself. Whether opening or reading is what fails for it, the
  // outcome has to be a FileError that names the path.
  for (const std::string& missing : {dir / "none.TextGrid", dir.path()}) {
    try {
      read(missing);
      ADD_FAILURE() << "read " << missing;
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), missing);
      // Only the start is compared, because the rest is the system's own error text, which differs
      // between systems and locales.
      EXPECT_EQ(e.reason().rfind("cannot read: ", 0), 0u) << e.reason();
    }
  }
}

// ---- What check() says ------------------------------------------------------------------------

// Two tiers on a 2.3 s recording, with the lines they would have been read from.
TextGrid annotated() {
  // Has no faults of its own, so each warning a case sees comes from its edit or its duration. The
  // lines are set by hand and all differ, which makes an expected message show whose line was
  // taken: 4 for the TextGrid, 10 and 26 for the tiers, 16, 20, 30 and 33 for the items.
  TextGrid g;
  g.xmin = 0;
  g.xmax = 2.3;
  g.line = 4;
  g.tiers = {intervals("words", 0, 2.3, {{0, 1, "a", 16}, {1, 2.3, "b", 20}}),
             points("tones", 0, 2.3, {{0.5, "H", 30}, {1.5, "L", 33}})};
  g.tiers[0].line = 10;
  g.tiers[1].line = 26;
  return g;
}

TEST(Check, SaysWhatIsWrongWithTheTimesAndWhere) {
  // expected is compared as a whole, in order, so a case fails on a missing warning, an additional
  // one or one in the wrong place. Two cases pin the default tolerance from either side: an end of
  // 2.3 s passes with a duration of 2.295, which it exceeds by 0.005, and is reported with 2.2.
  struct Case {
    const char* name;
    std::function<void(TextGrid&)> edit;
    std::optional<double> duration;
    std::vector<std::string> expected;
  } cases[] = {
      {"as it should be", [](TextGrid&) {}, 2.3, {}},
      {"without a recording", [](TextGrid&) {}, std::nullopt, {}},
      {"rounded a little beyond the recording", [](TextGrid&) {}, 2.295, {}},
      {"beyond the recording: said once for the TextGrid, its tier and last interval", [](TextGrid&) {}, 2.2,
       {"line 4: the TextGrid ends at 2.3 s, after the end of the recording (2.2 s)"}},
      {"an interval and a point beyond the recording", [](TextGrid&) {}, 0.9,
       {"line 4: the TextGrid ends at 2.3 s, after the end of the recording (0.9 s)",
        "line 16: interval 1 of tier 1 (\"words\") ends at 1 s, after the end of the recording (0.9 s)",
        "line 33: point 2 of tier 2 (\"tones\") at 1.5 s lies after the end of the recording (0.9 s)"}},
      {"before the recording",
       [](TextGrid& g) {
         // The second tier shares the new start with the TextGrid, so only the TextGrid's is
         // reported. The first tier still starts at 0. The point at -0.2 lies inside its tier and
         // draws just the one warning about the recording.
         g.xmin = -0.5;
         g.tiers[1].xmin = -0.5;
         g.tiers[1].points[0].time = -0.2;
       },
       2.3,
       {"line 4: the TextGrid starts at -0.5 s, before the recording",
        "line 30: point 1 of tier 2 (\"tones\") at -0.2 s lies before the recording"}},
      {"a gap", [](TextGrid& g) { g.tiers[0].intervals[1].xmin = 1.2; }, 2.3,
       {"line 20: interval 2 of tier 1 (\"words\") starts at 1.2 s, after interval 1 ends (1 s): a gap between them"}},
      {"an overlap", [](TextGrid& g) { g.tiers[0].intervals[1].xmin = 0.8; }, 2.3,
       {"line 20: interval 2 of tier 1 (\"words\") starts at 0.8 s, before interval 1 ends (1 s): they overlap"}},
      {"an interval backwards",
       [](TextGrid& g) {
         // Moving the second interval's start to 0.4 as well keeps the neighbours joined, so no
         // gap or overlap mixes in. What remains is an interval from 0.6 to 0.4, which is
         // backwards and does not start with its tier.
         g.tiers[0].intervals[0].xmax = 0.4;
         g.tiers[0].intervals[1].xmin = 0.4;
         g.tiers[0].intervals[0].xmin = 0.6;
       },
       2.3,
       {"line 16: interval 1 of tier 1 (\"words\") goes backwards: it ends at 0.4 s, before it starts at 0.6 s",
        "line 16: interval 1 of tier 1 (\"words\") starts at 0.6 s, not where its tier starts (0 s)"}},
      {"an interval without length",
       [](TextGrid& g) {
         // Both times become 0, so the second interval begins where the first one ends and fills
         // the tier; the missing length is the only fault left.
         g.tiers[0].intervals[0].xmax = 0;
         g.tiers[0].intervals[1].xmin = 0;
       },
       2.3, {"line 16: interval 1 of tier 1 (\"words\") has no length: it starts and ends at 0 s"}},
      {"intervals short of their tier's ends",
       [](TextGrid& g) {
         g.tiers[0].intervals[0].xmin = 0.1;
         g.tiers[0].intervals[1].xmax = 2.2;
       },
       2.3,
       {"line 16: interval 1 of tier 1 (\"words\") starts at 0.1 s, not where its tier starts (0 s)",
        "line 20: interval 2 of tier 1 (\"words\") ends at 2.2 s, not where its tier ends (2.3 s)"}},
      {"a tier beyond the TextGrid and the recording",
       [](TextGrid& g) {
         // The tier and its last interval move together to 2.5. The tier is reported twice,
         // against the TextGrid's 2.3 and against the recording, while the interval stays silent
         // because it ends where its tier does.
         g.tiers[0].xmax = 2.5;
         g.tiers[0].intervals[1].xmax = 2.5;
       },
       2.3,
       {"line 10: tier 1 (\"words\") runs from 0 s to 2.5 s, beyond the TextGrid (0 s to 2.3 s)",
        "line 10: tier 1 (\"words\") ends at 2.5 s, after the end of the recording (2.3 s)"}},
      {"the TextGrid backwards", [](TextGrid& g) { g.xmax = -1; }, std::nullopt,
       {"line 4: the TextGrid goes backwards: it ends at -1 s, before it starts at 0 s",
        "line 10: tier 1 (\"words\") runs from 0 s to 2.3 s, beyond the TextGrid (0 s to -1 s)",
        "line 26: tier 2 (\"tones\") runs from 0 s to 2.3 s, beyond the TextGrid (0 s to -1 s)"}},
      {"points backwards, together and outside their tier",
       [](TextGrid& g) {
         // The second point goes back from 1.5 to 0.5 and the third stands at the same 0.5. The
         // fourth follows in order but lies past the tier's 2.3; without a duration that is its
         // only warning.
         g.tiers[1].points = {{1.5, "a", 30}, {0.5, "b", 31}, {0.5, "c", 32}, {2.4, "d", 33}};
       },
       std::nullopt,
       {"line 31: point 2 of tier 2 (\"tones\") at 0.5 s comes before point 1 (1.5 s): the points go backwards",
        "line 32: point 3 of tier 2 (\"tones\") is at the same time as point 2 (0.5 s)",
        "line 33: point 4 of tier 2 (\"tones\") at 2.4 s lies outside its tier (0 s to 2.3 s)"}},
      {"an interval tier without intervals", [](TextGrid& g) { g.tiers[0].intervals.clear(); }, 2.3,
       {"line 10: tier 1 (\"words\") has no intervals"}},
      {"many faults in one tier: ten, then a count",
       [](TextGrid& g) {
         g.tiers[0].intervals.clear();
         // Each interval fills half of its step of 0.125, so a gap follows it. The numbers are
         // binary fractions, exact as doubles, and print in few digits. The last interval, from
         // 1.75 to 2.3, closes the tier. Fifteen intervals have 14 gaps between them, of which 10
         // are shown and 4 counted.
         for (int k = 0; k < 14; ++k) g.tiers[0].intervals.push_back({k * 0.125, k * 0.125 + 0.0625, "", 100 + k});
         g.tiers[0].intervals.push_back({1.75, 2.3, "", 114});
       },
       2.3,
       {"line 101: interval 2 of tier 1 (\"words\") starts at 0.125 s, after interval 1 ends (0.0625 s): a gap between them",
        "line 102: interval 3 of tier 1 (\"words\") starts at 0.25 s, after interval 2 ends (0.1875 s): a gap between them",
        "line 103: interval 4 of tier 1 (\"words\") starts at 0.375 s, after interval 3 ends (0.3125 s): a gap between them",
        "line 104: interval 5 of tier 1 (\"words\") starts at 0.5 s, after interval 4 ends (0.4375 s): a gap between them",
        "line 105: interval 6 of tier 1 (\"words\") starts at 0.625 s, after interval 5 ends (0.5625 s): a gap between them",
        "line 106: interval 7 of tier 1 (\"words\") starts at 0.75 s, after interval 6 ends (0.6875 s): a gap between them",
        "line 107: interval 8 of tier 1 (\"words\") starts at 0.875 s, after interval 7 ends (0.8125 s): a gap between them",
        "line 108: interval 9 of tier 1 (\"words\") starts at 1 s, after interval 8 ends (0.9375 s): a gap between them",
        "line 109: interval 10 of tier 1 (\"words\") starts at 1.125 s, after interval 9 ends (1.0625 s): a gap between them",
        "line 110: interval 11 of tier 1 (\"words\") starts at 1.25 s, after interval 10 ends (1.1875 s): a gap between them",
        "tier 1 (\"words\"): 4 more warnings of this tier not shown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a new copy, so no edit reaches the next case.
    TextGrid g = annotated();
    c.edit(g);
    std::vector<std::string> said;
    for (const Warning& w : check(g, c.duration)) said.push_back(to_string(w));
    EXPECT_EQ(said, c.expected);
  }
}

TEST(Check, LinesComeFromTheFileRead) {
  std::string text = fixture(kLong);
  text.replace(text.find("xmin = 1.25 "), 12, "xmin = 1.2 ");
  std::vector<std::string> said;
  for (const Warning& w : check(parse(text), 2.5)) said.push_back(to_string(w));
  EXPECT_EQ(said, (std::vector<std::string>{"line 29: interval 4 of tier 1 (\"words\") starts at 1.2 s, before "
                                            "interval 3 ends (1.25 s): they overlap"}));
}

// ---- Writing -----------------------------------------------------------------------------------

TEST(Write, TimesAsPraatWritesThem) {
  // Each as Praat 6.3 wrote it.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {0.00001, "1e-05"},
      {-0.000012, "-1.2e-05"},
      {2.5e-7, "2.5e-07"},
      {0.0001, "0.0001"},
      {1234567.125, "1234567.125"},
      {1e15, "1e+15"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e20, "1e+20"},
  };
  // The list marks where the spelling turns to an exponent: 0.0001 is still written out and
  // 0.00001 is not, 1234567.125 is and 1e15 is not. The exponent has at least two digits and a
  // sign.
  for (const auto& [t, spelt] : cases) EXPECT_EQ(format_time(t), spelt);
}

TEST(Write, NoTiersAsPraatWritesThem) {
  TextGrid g;
  // xmin is left alone, and the expected "xmin = 0" shows that a new TextGrid starts at 0.
  g.xmax = 1;
  EXPECT_EQ(write(g, {Form::long_text}),
            "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0 \nxmax = 1 \ntiers? <exists> \n"
            "size = 0 \nitem []: (empty)\n");
  EXPECT_EQ(write(g, {Form::short_text}),
            "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n1\n<exists>\n0\n");
  // The long form ends in "item []: (empty)" after the last value. finish takes these words for
  // keys and passes over them; a number, a quoted text or a flag there would be an error.
  EXPECT_EQ(parse(write(g)), g);
}

// Here the TextGrid is at fault and no file is involved, so the error is std::invalid_argument and
// not a ParseError or FileError. Each case breaks one rule, and the message has to name the item
// that broke it.
TEST(Write, RefusesWhatNoFileCanHold) {
  struct Case {
    const char* name;
    std::function<void(TextGrid&)> edit;
    std::string message;
  } cases[] = {
      {"a time not a number", [](TextGrid& g) { g.tiers[0].intervals[1].xmax = std::nan(""); },
       "the end time of interval 2 of tier 1 (\"words\") is nan, not a time a TextGrid can hold"},
      {"an endless time", [](TextGrid& g) { g.xmax = std::numeric_limits<double>::infinity(); },
       "the TextGrid's end time is inf, not a time a TextGrid can hold"},
      {"a text not UTF-8", [](TextGrid& g) { g.tiers[1].points[0].mark = "caf\xE9"; },
       "the mark of point 1 of tier 2 (\"tones\") is not UTF-8"},
      {"a name not UTF-8", [](TextGrid& g) { g.tiers[1].name = "\xC3"; }, "the name of tier 2 is not UTF-8"},
      {"points in an interval tier", [](TextGrid& g) { g.tiers[0].points = {{1, "x"}}; },
       "tier 1 (\"words\") is an interval tier but holds points"},
      {"intervals in a point tier", [](TextGrid& g) { g.tiers[1].intervals = {{0, 1, "x"}}; },
       "tier 2 (\"tones\") is a point tier but holds intervals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextGrid g = annotated();
    c.edit(g);
    try {
      write(g);
      ADD_FAILURE() << "written";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Every layout of every annotation here reads back as it was written.
TEST(Write, EveryLayoutReadsBackTheSame) {
  std::vector<TextGrid> grids = {praat_ascii(), praat_unicode(), read(data_path("aligner_long_utf8.TextGrid")),
                                 read(data_path("tool_bom_crlf.TextGrid"))};
  TextGrid awkward = annotated();
  // Mixes CR LF, CR CR LF and a bare LF with a pair of quotes. In a CR LF file the parser drops
  // just the CR before each LF, so the text comes back only if the writer adds one CR per LF and
  // leaves the others in place.
  awkward.tiers[0].intervals[0].text = "\r\n\r\r\n\"\"\n";
  // Outside quotes these characters would open a text, a comment, a flag and a value. Coming back
  // unchanged shows that none of them has a meaning inside a text except the quote, which is
  // doubled.
  awkward.tiers[1].name = "\"!<exists> = 1";
  // The length is given because a constructor without it would stop at the NUL. The nine
  // characters are "nul", the NUL itself and "in it".
  awkward.tiers[1].points[0].mark = std::string("nul\0in it", 9);
  grids.push_back(awkward);
  for (const TextGrid& grid : grids) {
    for (Form form : {Form::long_text, Form::short_text})
      for (Encoding encoding : {Encoding::utf8, Encoding::utf8_bom, Encoding::utf16be, Encoding::utf16le, Encoding::latin1})
        for (Newline newline : {Newline::lf, Newline::crlf}) {
          const Layout layout{form, encoding, newline};
          SCOPED_TRACE(std::string(name(form)) + " " + std::string(name(encoding)) + (newline == Newline::crlf ? " crlf" : ""));
          const TextGrid back = parse(write(grid, layout));
          // The annotation is compared apart from the layout it was read with, since grid may
          // carry another layout than the one asked for here.
          EXPECT_EQ(back, grid);
          EXPECT_EQ(back.layout.form, form);
          EXPECT_EQ(back.layout.newline, newline);
          // Latin-1 need not come back as Latin-1. Texts that do not fit are written as UTF-16,
          // and bytes that happen to be valid UTF-8, such as plain ASCII, are read as UTF-8. The
          // annotation has to match all the same.
          if (encoding != Encoding::latin1) {
            EXPECT_EQ(back.layout.encoding, encoding);
          }
        }
  }
}

TEST(Write, NamesOfTheLayouts) {
  // Turns each name back into its value, which ties form_named and encoding_named to the two name
  // functions. Unknown words give an empty optional and no exception.
  for (Form f : {Form::long_text, Form::short_text}) EXPECT_EQ(form_named(name(f)), f);
  for (Encoding e : {Encoding::utf8, Encoding::utf8_bom, Encoding::utf16be, Encoding::utf16le, Encoding::latin1})
    EXPECT_EQ(encoding_named(name(e)), e);
  EXPECT_EQ(name(Encoding::utf16be), "utf-16");
  EXPECT_EQ(form_named("chronological"), std::nullopt);
  EXPECT_EQ(encoding_named("utf-32"), std::nullopt);
}

// ---- Saving in place ---------------------------------------------------------------------------

std::set<std::string> names_in(const std::string& dir) {
  // A set, so the order in which the folder is listed does not matter. It holds the names of the
  // folder itself and does not go into folders below, and it is how the saving tests notice a
  // temporary file left behind.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits and drops the file type. st starts out zeroed, so a failed stat is
  // reported and gives 0 rather than stray bits.
  return st.st_mode & 07777;
}

TEST(Save, ReplacesInOneStepKeepingTheEarlierFile) {
  ScratchDir dir("textgrid");
  const std::string path = dir / "a.TextGrid";
  const TextGrid first = praat_ascii();
  TextGrid second = praat_unicode();
  second.layout = {Form::short_text, Encoding::utf16be};
  save(path, first);
  EXPECT_EQ(read_file(path), fixture(kLong));
  // The first save has nothing to keep, so there must be no "a.TextGrid~" yet, nor any other file
  // beside the new one.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.TextGrid"}));
  // A new file gets what any new file gets here.
  write_file(dir / "plain", "x");
  // Compared with a file written the ordinary way, so the test does not depend on the umask it
  // runs under.
  EXPECT_EQ(mode_of(path), mode_of(dir / "plain"));
  std::filesystem::remove(dir / "plain");

  // 0640 is a mode set on purpose, and the save that follows must carry it over to the file that
  // takes the old one's place.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  save(path, second);
  EXPECT_EQ(read_file(path), fixture("praat_short_utf16.TextGrid"));
  EXPECT_EQ(read_file(path + "~"), fixture(kLong));
  EXPECT_EQ(mode_of(path), 0640u);
  // The layout given here wins over the one held by the grid. The backup now has the second
  // version and no longer the first: one earlier file is kept, not a row of them.
  save(path, first, {Form::short_text, Encoding::utf8});
  EXPECT_EQ(read_file(path), fixture(kShort));
  EXPECT_EQ(read_file(path + "~"), fixture("praat_short_utf16.TextGrid"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.TextGrid", "a.TextGrid~"}));
}

TEST(Save, ThroughALinkTheFileItNamesIsReplaced) {
  ScratchDir dir("textgrid");
  fs::create_directory(dir / "real");
  const std::string target = dir / "real/a.TextGrid";
  write_file(target, "earlier");
  // The link's target is relative, so it is resolved from the folder the link is in and not from
  // the folder the test runs in.
  fs::create_symlink("real/a.TextGrid", dir / "a.TextGrid");
  save(dir / "a.TextGrid", praat_ascii());
  EXPECT_TRUE(fs::is_symlink(dir / "a.TextGrid"));
  EXPECT_EQ(read_file(target), fixture(kLong));
  // The backup stands beside the real file, in its folder. Next to the link nothing is added, as
  // the list of names below shows.
  EXPECT_EQ(read_file(target + "~"), "earlier");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.TextGrid", "real"}));
}

TEST(Save, AFailureChangesNothing) {
  ScratchDir dir("textgrid");
  write_file(dir / "file", "not a folder");
  fs::create_directory(dir / "folder.TextGrid");
  const std::string kept = dir / "kept.TextGrid";
  write_file(kept, "earlier");
  struct Case {
    const char* name;
    std::string path;
    std::string reason_starts;
  } cases[] = {
      {"no such folder", dir / "none/a.TextGrid", "cannot save"},
      {"a file where its folder should be", dir / "file/a.TextGrid", "cannot save"},
      {"a folder where the file should be", dir / "folder.TextGrid", "cannot save: it is not a plain file"},
      {"a link that leads nowhere", dir / "dangling.TextGrid", "cannot save: the link leads nowhere"},
  };
  // Made before the names are listed, so that the dangling link belongs to the state every failure
  // has to leave behind.
  fs::create_symlink("nowhere/at/all", dir / "dangling.TextGrid");
  const std::set<std::string> before = names_in(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      save(c.path, praat_ascii());
      ADD_FAILURE() << "saved";
    } catch (const FileError& e) {
      // The error names the path the caller gave, for the link too, and not the place the link
      // points to.
      EXPECT_EQ(e.path(), c.path);
      EXPECT_EQ(e.reason().rfind(c.reason_starts, 0), 0u) << e.reason();
    }
  }
  // What cannot be written is refused before the file is touched.
  TextGrid bad = praat_ascii();
  bad.xmin = std::nan("");
  // The error comes from the check of the times, so it is std::invalid_argument and not the
  // FileError of the cases above. The earlier content must still be there, with no backup and no
  // temporary file beside it.
  EXPECT_THROW(save(kept, bad), std::invalid_argument);
  EXPECT_EQ(read_file(kept), "earlier");
  EXPECT_EQ(names_in(dir.path()), before);
  // The list of names covers only the outer folder, so a file left inside the folder that was
  // named as the target would otherwise go unseen.
  EXPECT_TRUE(fs::is_empty(dir / "folder.TextGrid"));
}

// ---- With Praat itself, where it is installed ----------------------------------------------------

std::string praat_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Walks through the entries between colons. For "/usr/bin:/bin" it tries 0 to 8, then 9 to 13,
  // and from = 14 ends the loop. The last entry has no colon after it, so its end is the size of
  // the string.
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string candidate = dirs.substr(from, to - from) + "/praat";
    // An empty entry, as in "a::b", is passed over; it would otherwise turn into "/praat" at the
    // root.
    if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

// Praat run on a script, its preferences kept in a scratch home of its own.
testkit::RunResult run_praat(const std::string& praat, const std::vector<std::string>& script_and_args) {
  // home has to outlive the run, since Praat is told to use it as its home folder; it goes out of
  // scope only after testkit::run has returned. The time limit keeps a Praat that hangs from
  // holding up the tests.
  ScratchDir home("praat_home");
  testkit::RunOptions o;
  o.args = {praat, "--run"};
  o.args.insert(o.args.end(), script_and_args.begin(), script_and_args.end());
  o.env["HOME"] = home.path();
  o.limit = std::chrono::seconds(120);
  return testkit::run(o);
}

TEST(WithPraat, TheFixturesAreWhatPraatWrites) {
  const std::string praat = praat_program();
  if (praat.empty()) GTEST_SKIP() << "praat is not installed: the kept fixtures are not made again";
  ScratchDir dir("textgrid");
  const testkit::RunResult r = run_praat(praat, {data_path("make_fixtures.praat"), dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Covers the files of kPraatFiles only. The aligner's and the Windows tool's files are not made
  // by this script and are not compared here.
  for (const PraatFile& f : kPraatFiles) EXPECT_EQ(read_file(dir / f.name), fixture(f.name)) << f.name;
}

TEST(WithPraat, PraatReadsBackWhatWeWrite) {
  const std::string praat = praat_program();
  if (praat.empty()) GTEST_SKIP() << "praat is not installed: nothing to read our files back";
  ScratchDir dir("textgrid");
  const TextGrid grids[] = {praat_unicode(), read(data_path("aligner_long_utf8.TextGrid")),
                            read(data_path("tool_bom_crlf.TextGrid"))};
  // The pointers refer to elements of grids, a fixed array that lives to the end of the test. They
  // let the check at the end rebuild what each file should have become.
  std::vector<std::pair<std::string, const TextGrid*>> written;
  for (const TextGrid& grid : grids)
    for (Form form : {Form::long_text, Form::short_text})
      for (Encoding encoding : {Encoding::utf8, Encoding::utf8_bom, Encoding::utf16be, Encoding::utf16le, Encoding::latin1})
        for (Newline newline : {Newline::lf, Newline::crlf}) {
          // Numbered by the files written so far, so it has to be taken before push_back. Three
          // grids in two forms, five encodings and two kinds of line end give 60 files, g0 to g59.
          const std::string stem = "g" + std::to_string(written.size());
          write_file(dir / (stem + ".TextGrid"), write(grid, {form, encoding, newline}));
          written.push_back({stem, &grid});
        }
  // The script gets the folder and leaves a ".back" file for each stem. Whatever layout a file was
  // written in, the expected result is the same long UTF-16 text, so a difference points at how
  // Praat understood our bytes.
  const testkit::RunResult r = run_praat(praat, {data_path("read_back.praat"), dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Praat saves each as its text file: UTF-16, since every one holds non-ASCII texts.
  for (const auto& [stem, grid] : written)
    EXPECT_EQ(read_file(dir / (stem + ".back")), write(*grid, {Form::long_text, Encoding::utf16be})) << stem;
}

}  // namespace
