// `speechkit view`: the analyses of an output folder in the browser, served on 127.0.0.1 only.
//
// Every request carries the session's token (?t=...), or gets 403; only GET and HEAD are
// answered (405 otherwise), and POST of an entry's TextGrid (annotations.h); the only files
// read (and the one written) are those of the index's entries, named by their number, so
// nothing from a request becomes a path. The command serves them through its
// own accept layer (gate.h), which bounds what any client can make the server hold.
//
//   /                         the page (HTML, CSS, JavaScript built into the program)
//   /page.js, /page.css
//   /api/index                the index's entries (JSON)
//   /api/entry/N              entry N's facts: frames, channel CFs, level maxima, pitch, audio, errors
//   /api/frames/N?f0=&f1=&cols=   frames f0..f1-1 decimated to at most cols columns (binary, below)
//   /api/wave/N?s0=&s1=&cols=     the recording's samples s0..s1-1 as min/max per column (float32 pairs)
//   /api/audio/N.wav          the recording as 16-bit mono WAV, with byte ranges (merged; 416 with its length)
//
// /api/frames body, for C columns (C = min(cols, f1 - f0); column i covers frames
// f0 + floor(i (f1-f0) / C) up to the next column's first): C x 80 int8 levels (-80..0 on the
// model picture's scale, NAME.png's: how far each channel is driven above the model's rest,
// envelope channels 0..39 then synchrony 0..39; -128 where a panel cannot be read), then C x 80
// little-endian float32 values, the largest of each channel over the column's frames.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <vector>

#include "speechkit/view/catalogue.h"
#include "tools/amview/levels.h"

namespace speechkit::view {

// A fresh token: 24 bytes from getrandom (or /dev/urandom), as 48 hex digits.
std::string make_token();

// True when given equals token, taking the same time for every given of the token's length.
bool token_matches(std::string_view given, std::string_view token);

// What a Range header asks of a body of `size` bytes: the whole of it (no header, or a unit
// other than bytes), the ranges in `out` (ascending, overlapping and adjacent ones merged), or
// nothing (why says what is wrong: a range that is not one, none within the body, or more than
// kMaxRanges separate ones).
struct ByteRange {
  std::size_t first, last;  // inclusive
};
enum class RangeAnswer { whole, part, refused };
inline constexpr std::size_t kMaxRanges = 16;
RangeAnswer byte_ranges(std::string_view header, std::size_t size, std::vector<ByteRange>* out, std::string* why);

// How the panels' levels and the f0 axis are drawn, as `speechkit analyse` draws NAME.png.
struct PictureSettings {
  amview::Levels levels = amview::Levels::Relative;
  int pitch_max = 0;  // the f0 axis's top in Hz; 0: the highest f0 rounded up (amview::pitch_axis_top)
};

// Sets up the routes of the viewer on server. port is the port the server listens on (for the
// Host check: requests must name 127.0.0.1:port or localhost:port).
void install_routes(httplib::Server& server, Catalogue& catalogue, const std::string& token, int port,
                    const PictureSettings& picture = {});

extern const char* const kViewUsage;

// The command: speechkit view OUTDIR [--port N] [--no-browser] [--levels WORD] [--pitch-max HZ].
// Returns the exit status.
int run_view(const std::vector<std::string>& args);

}  // namespace speechkit::view
