#include "speechkit/view/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "earmodel/api.h"
#include "speechkit/view/annotations.h"
#include "speechkit/view/assets.h"
#include "speechkit/view/browser.h"
#include "speechkit/view/access.h"
#include "speechkit/view/gate.h"
#include "tools/amview/picture.h"
#include "tools/amview/view.h"

namespace speechkit::view {
namespace {

using nlohmann::json;

// JSON as text: a name that is not UTF-8 (a recording's bytes) is shown with U+FFFD in its place.
std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

// A whole number from the query, within lo..hi; false with the reason in the response.
bool number_param(const httplib::Request& req, httplib::Response& res, const char* name, long long lo,
                  long long hi, long long* out) {
  // The bounds are inclusive, and *out is written only on success, so callers can chain several
  // calls and use one value as the bound of the next.
  if (!req.has_param(name)) {
    fail(res, 400, std::string("missing parameter ") + name);
    return false;
  }
  const std::string v = req.get_param_value(name);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it otherwise, so a stale ERANGE would refuse
  // a good number.
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // The empty text needs its own test: strtoll gives 0 for it and leaves end on the terminating
  // zero, which would otherwise pass as the number 0.
  if (v.empty() || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
    fail(res, 400,
         std::string("parameter ") + name + " must be a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not \"" + v + "\"");
    return false;
  }
  *out = n;
  return true;
}

// n is the entry's position in the catalogue, the same number the /api/entry, /api/frames,
// /api/wave and /api/audio routes take. entry_facts starts from this object, so a key added here
// appears in both answers.
json entry_summary(std::size_t n, const Entry& e) {
  return {{"n", n},
          {"path", e.row.path},
          {"duration_s", e.row.duration_s},
          {"status", e.row.status},
          {"frames", e.row.frames},
          {"voiced_fraction", e.row.voiced_fraction},
          {"median_f0_hz", e.row.median_f0_hz},
          {"error", e.row.error},
          {"viewable", !e.base.empty()},
          {"note", e.note}};
}

// Computed at the first call and kept for the rest of the run. A function's static is initialised
// once even when several requests arrive together, so no lock is needed here.
const std::vector<double>& channel_cf() {
  static const std::vector<double> cf = earmodel::channel_frequencies(earmodel::shipped_coefficients());
  return cf;
}

// The model's input chunk in samples, as the frame clock has it: frames never run across a
// chunk, so with the longest frame a 16-bit frame length holds (longer than any chunk) the
// second frame starts the second chunk.
std::size_t chunk_samples() { return earmodel::frame_start(1, std::numeric_limits<std::int16_t>::max()); }

// The model's rest and full scale for a panel's array: the envelope's and the synchrony's, and
// for any other array a rest of 0 (and no full scale).
struct PanelScale {
  std::array<double, kChannels> rest{};
  double full = 0;
};
// entry_facts and serve_frames both build their PanelLevels from this, which keeps the page's
// readout in step with the level bytes it draws.
PanelScale panel_scale(std::string_view key) {
  PanelScale s;
  if (key != "env" && key != "syn") return s;
  const amview::ModelScale& m = amview::model_scale(earmodel::shipped_coefficients());
  s.rest = key == "env" ? m.rest_env : m.rest_syn;
  s.full = key == "env" ? m.full_env : m.full_syn;
  return s;
}

// What the legend's ends stand for on this scale.
json scale_json(const PictureSettings& picture) {
  return {{"levels", amview::levels_name(picture.levels)},
          {"top", picture.levels == amview::Levels::Absolute ? "a full-scale tone's response" : "the file's strongest response"},
          {"bottom", "at rest"}};
}

// The panels as the page draws them: what to call them, their levels and the colour of each level.
json panels_json() {
  json list = json::array();
  for (const Panel& p : kPanels) {
    json colours = json::array();
    // The colours are stored from the lowest level up, so level v has its colour at index v -
    // lowest_level(): if the lowest were -40, level -37 would be at index 3.
    for (int v = lowest_level(); v <= highest_level(); ++v) {
      const amview::Rgb c = amview::level_colour(v, p.ramp);
      colours.push_back({c.r, c.g, c.b});
    }
    list.push_back({{"key", p.key},
                    {"name", p.name},
                    {"label", p.label},
                    {"channels", kChannels},
                    {"levels", {lowest_level(), highest_level()}},
                    {"colours", colours}});
  }
  return list;
}

// Builds the one JSON object the page needs to lay out an entry. Parts that could not be read
// carry their error text beside whatever values there are, so one bad panel, pitch track or
// recording does not take the others away.
json entry_facts(std::size_t n, const Entry& e, const Analysis& a, const Audio& au, const PictureSettings& picture) {
  json j = entry_summary(n, e);
  json pitch_t = json::array(), pitch_f = json::array();
  for (const PitchPoint& p : a.pitch) {
    pitch_t.push_back(p.time_s);
    pitch_f.push_back(p.f0_hz);
  }
  // Replaces the count entry_summary took from the index row with the one from the analysis
  // itself, which is also the limit /api/frames checks against.
  j["frames"] = a.frames();
  j["channels"] = kChannels;
  j["cf_hz"] = channel_cf();
  j["cf_labels"] = amview::channel_labels(channel_cf());  // NAME.png's channel axis
  // a.panels and kPanels are matched by position, here and in serve_frames, so their order must
  // stay the same.
  for (std::size_t p = 0; p < a.panels.size(); ++p) {
    // Where its levels are measured from and what reaches level 0, for the page's readout.
    const PanelScale sc = panel_scale(kPanels[p].key);
    const amview::PanelLevels lv(sc.rest, sc.full, picture.levels, a.panels[p].channel_max);
    j[std::string(kPanels[p].key)] = {
        {"error", a.panels[p].error}, {"max", a.panels[p].max}, {"rest", sc.rest}, {"top", lv.top()}};
  }
  // Where the frames are, for the page to place them: runs of frames frame_samples apart.
  json run_frame = json::array(), run_sample = json::array();
  // Two parallel arrays: frame f of run i lies at sample[i] + (f - frame[i]) * frame_samples. With
  // a run from frame 10 at sample 4000 and frames 80 samples apart, frame 12 is at 4000 + 2 * 80 =
  // 4160.
  for (const FrameRun& r : a.runs) {
    run_frame.push_back(r.frame);
    run_sample.push_back(r.sample);
  }
  j["model"] = {{"samples", a.model_samples},
                {"rate", kModelRate},
                {"frame_samples", a.frame_samples},
                {"chunk_samples", chunk_samples()},
                {"frame_runs", {{"frame", run_frame}, {"sample", run_sample}}}};
  // The f0 axis as NAME.png draws it: every voiced point on it at its own value.
  std::vector<amview::PitchPoint> points;
  for (const PitchPoint& p : a.pitch) points.push_back({p.time_s, p.f0_hz});
  int f0_max = 0;
  // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
  // object, so the tests below fail in turn and f0_max stays 0.
  const json facts = json::parse(a.facts, nullptr, false);
  if (facts.is_object() && facts.contains("settings") && facts["settings"].is_object() &&
      facts["settings"].contains("f0_max_hz") && facts["settings"]["f0_max_hz"].is_number_integer())
    f0_max = facts["settings"]["f0_max_hz"].get<int>();
  // A top set in the picture settings wins; otherwise it is worked out from the voiced points and
  // the f0_max_hz found in the facts.
  const int top = picture.pitch_max > 0 ? picture.pitch_max : amview::pitch_axis_top(points, f0_max);
  j["pitch"] = {{"error", a.pitch_error}, {"t", pitch_t}, {"f0", pitch_f}, {"top_hz", top}};
  j["audio"] = {{"error", au.error},
                {"rate", au.rate},
                {"samples", au.samples},
                {"data_offset", au.data_offset},
                {"bytes", au.bytes},
                {"ready", au.ready},
                {"source", au.source},
                {"looked", e.looked}};
  j["view"] = {{"file", a.view}, {"note", a.view_note}};
  j["facts"] = json::parse(a.facts, nullptr, false);
  // A discarded value does not print as valid JSON and would spoil the whole answer, so the page
  // gets an empty object instead.
  if (j["facts"].is_discarded()) j["facts"] = json::object();
  return j;
}

// Also the size up to which send_shared and send_pieces build an ordinary body instead of a
// provider that is called piece by piece.
constexpr std::size_t kSendBytes = 256 << 10;  // bytes handed to the connection at a time

// A body that many answers share, handed to the connection in pieces rather than copied whole.
void send_shared(httplib::Response& res, std::shared_ptr<const std::string> text, const char* type) {
  if (text->size() <= kSendBytes) return res.set_content(*text, type);
  // The lambda's copy of the pointer keeps the text alive until the last piece is sent, after the
  // handler has returned. A call may write less than length; the library calls again from the new
  // offset, so 600 KiB go out as 256, 256 and 88.
  res.set_content_provider(text->size(), type, [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    return sink.write(text->data() + offset, std::min(length, kSendBytes));
  });
}

// The body holds one level byte per cell, then one float per cell in the same order: column, then
// panel, then channel. With 2 panels of 3 channels, column 4, panel 1, channel 2 is cell 4 * 6 + 3
// + 2 = 29, so its float starts 116 bytes into the second part. The caller has checked that f0 <
// f1.
void serve_frames(const Analysis& a, long long f0, long long f1, long long cols, const PictureSettings& picture,
                  httplib::Response& res) {
  const long long count = f1 - f0;
  // frame_columns needs no more columns than frames, so 50 frames asked for in 800 columns come
  // back as 50. X-Columns tells the page the number to unpack.
  const std::size_t columns = static_cast<std::size_t>(std::min(cols, count));
  const std::size_t per_column = a.panels.size() * kChannels;
  std::string body(columns * per_column * (1 + sizeof(float)), '\0');
  char* const out_levels = body.data();
  char* const values = body.data() + columns * per_column;
  // One buffer serves all panels in turn. A panel with an error leaves the previous panel's maxima
  // in it, which is why the error branch below does not read it.
  std::vector<double> mx(columns * kChannels);
  for (std::size_t p = 0; p < a.panels.size(); ++p) {
    const PanelData& panel = a.panels[p];
    // The panel's levels for this file: NAME.png's, above the model's rest.
    const PanelScale sc = panel_scale(kPanels[p].key);
    // These are the same arguments as in entry_facts; a change to one call has to be made in the
    // other.
    const amview::PanelLevels lv(sc.rest, sc.full, picture.levels, panel.channel_max);
    std::string why;
    if (panel.error.empty() &&
        !frame_columns(panel.series, static_cast<std::uint64_t>(f0), static_cast<std::uint64_t>(count), columns,
                       mx.data(), &why))
      return fail(res, 500, "the " + std::string(kPanels[p].name) + " cannot be read: " + why);
    for (std::size_t i = 0; i < columns; ++i) {
      const std::size_t at = i * per_column + p * kChannels;
      float v[kChannels];
      if (!panel.error.empty()) {
        std::fill(out_levels + at, out_levels + at + kChannels, static_cast<char>(-128));  // cannot be read
        // The floats say the same as the level bytes do: no value here, as opposed to a quiet one.
        std::fill(v, v + kChannels, std::numeric_limits<float>::quiet_NaN());
      } else {
        const double* m = mx.data() + i * kChannels;
        for (int ch = 0; ch < kChannels; ++ch) {
          // A level travels as one signed byte. -128 marks an unreadable panel, so the page can
          // tell the two apart only while real levels stay above it.
          out_levels[at + static_cast<std::size_t>(ch)] = static_cast<char>(lv.level(ch, m[ch]));
          v[ch] = static_cast<float>(m[ch]);
        }
      }
      // Copied as bytes because the floats begin right after the level bytes, at an offset that
      // need not be a multiple of four, where writing through a float pointer would be misaligned.
      std::memcpy(values + at * sizeof(float), v, sizeof v);
    }
  }
  res.set_header("X-First-Frame", std::to_string(f0));
  res.set_header("X-Frames", std::to_string(count));
  res.set_header("X-Columns", std::to_string(columns));
  res.set_content(std::move(body), "application/octet-stream");
}

// The body is c pairs of floats, lowest then highest, so column i starts at byte 8 * i. As in
// serve_frames, a span shorter than cols gives one column per sample, and the caller has checked
// that s0 < s1.
void serve_wave(const Audio& au, long long s0, long long s1, long long cols, httplib::Response& res) {
  const long long count = s1 - s0;
  const long long c = std::min(cols, count);
  std::vector<float> mm(static_cast<std::size_t>(c) * 2);
  std::string why;
  if (!sample_columns(au.series, static_cast<std::uint64_t>(s0), static_cast<std::uint64_t>(count),
                      static_cast<std::uint64_t>(c), mm.data(), &why))
    return fail(res, 500, "the recording cannot be read: " + why);
  res.set_header("X-First-Sample", std::to_string(s0));
  res.set_header("X-Samples", std::to_string(count));
  res.set_header("X-Columns", std::to_string(c));
  res.set_content(std::string(reinterpret_cast<const char*>(mm.data()), mm.size() * sizeof(float)),
                  "application/octet-stream");
}

// Bytes [first, first + n) of a body into out; false with the reason when they cannot be read.
using ReadBytes = std::function<bool(std::uint64_t first, std::size_t n, char* out, std::string* why)>;

// A body of pieces, each a text or a span of the bytes, handed to the connection as it takes
// them: a range costs its own bytes and no more, read when they are sent.
struct Piece {
  // An empty text is what marks a piece as a span of the bytes, so a text piece must hold at least
  // one character.
  std::string text;
  std::uint64_t first = 0, size = 0;  // of the bytes, when text is empty
};
// The two paths differ when a read fails. A short body is read before anything is sent, so the
// failure can still become a 500; a long one is read while it is being sent, when the headers are
// already out, and the provider can only return false to break the answer off.
void send_pieces(httplib::Response& res, std::vector<Piece> pieces, ReadBytes read, const std::string& type) {
  // The total is announced as the body's length before the pieces are read, so it has to match
  // what they will yield exactly.
  std::uint64_t total = 0;
  for (const Piece& p : pieces) total += p.text.empty() ? p.size : p.text.size();
  if (total <= kSendBytes) {  // a short body (a second of sound) read at once and sent whole
    std::string body;
    body.reserve(static_cast<std::size_t>(total));
    for (const Piece& p : pieces) {
      if (!p.text.empty()) {
        body += p.text;
        continue;
      }
      const std::size_t at = body.size();
      body.resize(at + static_cast<std::size_t>(p.size));
      std::string why;
      if (!read(p.first, static_cast<std::size_t>(p.size), body.data() + at, &why))
        return fail(res, 500, "the recording cannot be read: " + why);
    }
    return res.set_content(std::move(body), type);
  }
  // The provider runs after this function has returned and may be copied, so it shares one list of
  // pieces. Its copy of read keeps alive whatever that function holds.
  auto shared = std::make_shared<const std::vector<Piece>>(std::move(pieces));
  res.set_content_provider(
      static_cast<std::size_t>(total), type.c_str(),
      [shared, read](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // The piece that holds offset, and as much of it as may go at once.
        std::uint64_t at = 0;
        // Finds the piece by walking from the start on each call. With pieces of 90, 1000 and 60
        // bytes, offset 590 passes the first, leaving at = 90 and into = 500 in the second, of
        // which 500 bytes remain.
        for (const Piece& p : *shared) {
          const std::uint64_t size = p.text.empty() ? p.size : p.text.size();
          // The comparison includes equality so that a piece already sent to its end, or one of
          // size 0, is passed over rather than answered with no bytes.
          if (offset >= at + size) {
            at += size;
            continue;
          }
          const std::uint64_t into = offset - at;
          // Limited by the end of the piece, by what the connection wants and by the size of
          // buffer to allocate. One call stays within one piece; the next offset leads to the
          // following one.
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size - into, length, kSendBytes}));
          if (!p.text.empty()) return sink.write(p.text.data() + into, n);
          std::vector<char> buf(n);
          std::string why;
          return read(p.first + into, n, buf.data(), &why) && sink.write(buf.data(), n);
        }
        return false;
      });
}

// Answers a GET of bytes (the whole, or the ranges its Range header asks for, merged; 416 with
// the length for ranges it cannot or will not serve). The library's own range handling is kept
// out: the gate hands the header on under kRangeHeader, and ranges it parsed anyway are dropped.
void serve_bytes(const httplib::Request& req, httplib::Response& res, std::uint64_t size, ReadBytes read,
                 const std::string& type) {
  res.set_header("Accept-Ranges", "bytes");
  const std::string header =
      req.has_header(kRangeHeader) ? req.get_header_value(kRangeHeader) : req.get_header_value("Range");
  const_cast<httplib::Request&>(req).ranges.clear();  // the server's own request object
  std::vector<ByteRange> ranges;
  std::string why;
  const std::string total = std::to_string(size);
  switch (byte_ranges(header, static_cast<std::size_t>(size), &ranges, &why)) {
    case RangeAnswer::whole:
      // Also the answer to an absent header and to a unit other than bytes, so the status is left
      // as for an ordinary GET.
      return send_pieces(res, {{{}, 0, size}}, std::move(read), type);
    case RangeAnswer::refused:
      res.set_header("Content-Range", "bytes */" + total);
      return fail(res, 416, why);
    case RangeAnswer::part:
      break;
  }
  auto span = [&](const ByteRange& r) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + total;
  };
  res.status = 206;
  if (ranges.size() == 1) {
    // last is inclusive, hence the + 1 in the size below: bytes 0-499 of 1000 are announced as
    // \"bytes 0-499/1000\" and sent as 500 bytes from 0.
    res.set_header("Content-Range", span(ranges[0]));
    return send_pieces(res, {{{}, ranges[0].first, ranges[0].last - ranges[0].first + 1}}, std::move(read), type);
  }
  // The boundary must not turn up inside the recording's bytes; 24 random hex digits make that
  // practically impossible.
  const std::string boundary = "speechkit-" + make_token().substr(0, 24);
  std::vector<Piece> pieces;
  for (const ByteRange& r : ranges) {
    // The line break before each later boundary belongs to the separator and not to the data
    // before it, so the first part goes without one.
    pieces.push_back({(pieces.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + type +
                          "\r\nContent-Range: " + span(r) + "\r\n\r\n",
                      0, 0});
    pieces.push_back({{}, r.first, r.last - r.first + 1});
  }
  pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  send_pieces(res, std::move(pieces), std::move(read), "multipart/byteranges; boundary=" + boundary);
}

}  // namespace

// Gives 24 random bytes as 48 hex digits, which can stand in a URL or a multipart boundary without
// escaping. When neither source yields enough bytes it throws, rather than return a token that is
// partly uninitialised.
std::string make_token() {
  unsigned char b[24];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from got; any other failure leaves the rest to /dev/urandom.
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  if (got < sizeof b) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && got < sizeof b) {
      const ssize_t n = ::read(fd, b + got, sizeof b - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got < sizeof b) throw std::runtime_error("no random bytes for the session's token");
  }
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    // High half first, so the byte 0xa7 becomes \"a7\".
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

// Goes through the whole token whatever was given, so the time taken does not tell how many
// leading characters agree. A different length sets diff from the start: with the token \"abc\",
// \"abcd\" matches at each position compared and is still rejected.
bool token_matches(std::string_view given, std::string_view token) {
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

// Turns a Range header into sorted, separate, inclusive ranges inside the body. For 1000 bytes,
// \"bytes=0-99, 50-199, -100\" is read as 0-99, 50-199 and 900-999, and gives 0-199 and 900-999.
// *out holds ranges only with RangeAnswer::part, and *why is set only with RangeAnswer::refused.
RangeAnswer byte_ranges(std::string_view header, std::size_t size, std::vector<ByteRange>* out,
                        std::string* why) {
  out->clear();
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  header = trim(header);
  if (header.empty()) return RangeAnswer::whole;
  const std::size_t eq = header.find('=');
  std::string unit(trim(header.substr(0, std::min(eq, header.size()))));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (eq == std::string_view::npos || unit != "bytes") return RangeAnswer::whole;  // not a unit served here
  // A number of the header, saturating: a position past any body is as good as the largest.
  auto number = [](std::string_view v, std::size_t* n) {
    // Refusing the empty text is what makes a lone \"-\" an error: it is taken as a suffix without
    // a length.
    if (v.empty()) return false;
    *n = 0;
    // The limit is tested before multiplying, so that * 10 + 9 cannot overflow. Once at the
    // maximum, the number stays there however many digits follow.
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      *n = *n > (std::numeric_limits<std::size_t>::max() - 9) / 10 ? std::numeric_limits<std::size_t>::max()
                                                                    : *n * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::vector<ByteRange> asked;
  std::string_view rest = header.substr(eq + 1);
  bool any = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view one = trim(rest.substr(0, comma));
    // Empty items, as in \"0-1,,5-6\", are skipped; a header made of nothing else is refused after
    // the loop.
    if (!one.empty()) {
      any = true;
      const std::size_t dash = one.find('-');
      std::size_t first = 0, last = 0;
      // Without a dash the whole item lands in a, only to be refused by the first test below.
      // Spaces are trimmed around the item but not around the dash, so \"0 - 5\" is refused too.
      const std::string_view a = dash == std::string_view::npos ? one : one.substr(0, dash);
      const std::string_view b = dash == std::string_view::npos ? std::string_view() : one.substr(dash + 1);
      const bool suffix = a.empty();
      if (dash == std::string_view::npos || (suffix ? !number(b, &last) : !number(a, &first)) ||
          (!suffix && !b.empty() && !number(b, &last))) {
        *why = "the range \"" + std::string(one) + "\" is not first-last, first- or -length";
        return RangeAnswer::refused;
      }
      // One malformed or reversed range refuses the whole header, while a well-formed one beyond
      // the end is merely left out.
      if (!suffix && !b.empty() && last < first) {
        *why = "the range \"" + std::string(one) + "\" ends before it starts";
        return RangeAnswer::refused;
      }
      if (suffix) {  // the last `last` bytes
        // A suffix longer than the body means all of it: -500 of 300 bytes gives 0-299. A length
        // of 0 or an empty body asks for nothing, and the test also keeps size - 1 from wrapping
        // round.
        if (last > 0 && size > 0) asked.push_back({size - std::min(last, size), size - 1});
      } else if (first < size) {
        // first < size ensures there is at least one byte, so size - 1 is valid. The end is cut to
        // the body: 900-2000 of 1000 bytes becomes 900-999.
        asked.push_back({first, b.empty() ? size - 1 : std::min(last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) {
    *why = "the Range header names no range";
    return RangeAnswer::refused;
  }
  // Overlapping and adjacent ranges become one, in order: no byte is sent twice.
  std::sort(asked.begin(), asked.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  // After sorting by first, a range can only touch the latest one in *out. The + 1 joins
  // neighbours, so 0-99 and 100-199 become 0-199, and the max keeps the end when a range lies
  // inside the one before, as 50-99 does in 0-199.
  for (const ByteRange& r : asked) {
    if (!out->empty() && r.first <= out->back().last + 1)
      out->back().last = std::max(out->back().last, r.last);
    else
      out->push_back(r);
  }
  if (out->empty()) {
    *why = "no range lies within the " + std::to_string(size) + " bytes";
    return RangeAnswer::refused;
  }
  // Counted after merging, so many small ranges that overlap or adjoin still pass.
  if (out->size() > kMaxRanges) {
    *why = "more than " + std::to_string(kMaxRanges) + " separate ranges are not served";
    out->clear();
    return RangeAnswer::refused;
  }
  return RangeAnswer::part;
}

// Must run after the port is known, since the check on each request compares against it, and
// before the server starts. The token, port and settings are copied into the handlers; cat is held
// by reference.
void install_routes(httplib::Server& svr, Catalogue& cat, const std::string& token, int port,
                    const PictureSettings& picture) {
  // The policy lets the browser load scripts, styles and data from this server only, with blob:
  // added for media and data: for images. An inline script or style, or a resource from another
  // host, will not work on the page unless this list changes.
  svr.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"},
                           {"Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                            "media-src 'self' blob:; img-src 'self' data:; frame-ancestors 'none'"}});
  // Runs before any route is looked up, and Handled ends the request there, so the route handlers
  // need no check of their own. The token is tested before the method, so a request without it
  // gets the refusal and not the list of allowed methods.
  svr.set_pre_routing_handler([token, port](const httplib::Request& req, httplib::Response& res) {
    if (const Refusal r = check_host_and_token(req, token, port, "speechkit view"); r.status) {
      fail(res, r.status, r.message);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && !(req.method == "POST" && takes_post(req.path))) {
      res.set_header("Allow", takes_post(req.path) ? "GET, HEAD, POST" : "GET, HEAD");
      fail(res, 405, "only GET and HEAD are answered, not " + req.method);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The reasons written by fail come through here as well; the test for an empty body keeps them,
  // and only a path that matched no route gets this text.
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty() && res.status == 404) fail(res, 404, "nothing is served at " + req.path);
  });

  // The page names its modules and style with the token, which it is served only to holders of.
  for (const Asset& a : page_assets()) {
    // The route is a regular expression, so dots in a name are escaped: app.js becomes /app\\.js,
    // which would otherwise also match other characters in the dot's place. index.html is served
    // at / itself.
    std::string route = "/";
    if (a.name != "index.html")
      for (char ch : a.name) route += ch == '.' ? std::string("\\.") : std::string(1, ch);
    // The asset is captured by reference, so the list behind page_assets() has to last as long as
    // the server.
    svr.Get(route, [&a, token](const httplib::Request&, httplib::Response& res) {
      std::string body(a.body);
      // Replaces the seven characters of each placeholder. The loop ends because a token of hex
      // digits cannot contain the placeholder again.
      for (std::size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, token);
      res.set_content(body, std::string(a.type).c_str());
    });
  }

  svr.Get("/api/index", [&cat, picture](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    // The position in this list is the entry's number in the later requests, so the order of the
    // entries must not change while the server runs.
    for (std::size_t n = 0; n < cat.entries().size(); ++n) list.push_back(entry_summary(n, cat.entries()[n]));
    res.set_content(
        json_text(json{{"outdir", cat.outdir()}, {"entries", list}, {"panels", panels_json()}, {"scale", scale_json(picture)}}),
        "application/json");
  });
  svr.Get(R"(/api/entry/(\d+))", [&cat, picture](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    const Entry& e = cat.entries()[n];
    // levels and pitch_max are the two settings entry_facts reads, so the key names both. A
    // further setting that alters the text belongs in the key as well.
    const std::string key = std::string(amview::levels_name(picture.levels)) + " " + std::to_string(picture.pitch_max);
    send_shared(res,
                cat.answer(n, key,
                           [&](const Analysis& a, const Audio& au) { return json_text(entry_facts(n, e, a, au, picture)); }),
                "application/json");
  });
  svr.Get(R"(/api/frames/(\d+))", [&cat, picture](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    auto a = cat.analysis(n);
    const long long frames = static_cast<long long>(a->frames());
    // Has to come before the parameters: with no frames, the range for f0 would be 0 to -1 and
    // each request would fail with a misleading message.
    if (frames == 0)
      return fail(res, 404, "entry " + std::to_string(n) + " has no frames to show: " + a->panels.front().error);
    long long f0 = 0, f1 = 0, cols = 0;
    // The span is half open. With 500 frames, f0 may be 0 to 499 and f1 from f0 + 1 to 500, so at
    // least one frame is left for serve_frames; the limit on cols bounds the size of the answer.
    if (!number_param(req, res, "f0", 0, frames - 1, &f0) ||
        !number_param(req, res, "f1", f0 + 1, frames, &f1) ||
        !number_param(req, res, "cols", 1, 16384, &cols))
      return;
    serve_frames(*a, f0, f1, cols, picture, res);
  });
  svr.Get(R"(/api/wave/(\d+))", [&cat](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    auto au = cat.ready_audio(n);
    if (!au->error.empty() || au->samples == 0) return fail(res, 404, "no recording to show: " + au->error);
    const long long samples = static_cast<long long>(au->samples);
    long long s0 = 0, s1 = 0, cols = 0;
    // Half open like the frames' span, and read in order because s1's lower bound uses s0. At
    // 16384 columns the answer is at most 128 KiB, however long the recording.
    if (!number_param(req, res, "s0", 0, samples - 1, &s0) ||
        !number_param(req, res, "s1", s0 + 1, samples, &s1) ||
        !number_param(req, res, "cols", 1, 16384, &cols))
      return;
    serve_wave(*au, s0, s1, cols, res);
  });
  svr.Get(R"(/api/audio/(\d+)\.wav)", [&cat](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    auto au = cat.ready_audio(n);
    if (!au->error.empty() || au->bytes == 0) return fail(res, 404, "no recording to play: " + au->error);
    // Capturing au by value keeps the recording alive while a long body is still being sent, after
    // this handler has returned. Inside the lambda n is a number of bytes, not the entry's number.
    serve_bytes(req, res, au->bytes,
                [au](std::uint64_t first, std::size_t n, char* out, std::string* why) {
                  return au->wav_bytes(first, n, out, why);
                },
                "audio/wav");
  });
  install_annotation_routes(svr, cat, port);  // the TextGrids: the one route that writes
}

// Printed on standard output for --help and on standard error after a mistake. The options are
// parsed by hand in run_view, so a new one has to be added in both places.
const char* const kViewUsage =
    "usage: speechkit view OUTDIR [--port N] [--no-browser] [--levels WORD] [--pitch-max HZ]\n"
    "  Shows the analyses in OUTDIR (the output folder of speechkit analyse, with its index.csv)\n"
    "  in the browser, from a server on 127.0.0.1 that ends with Ctrl-C.\n"
    "  --port N         listen on port N (default: a free port)\n"
    "  --no-browser     only print the address; do not open a browser\n"
    "  --levels WORD    relative (default) or absolute, as speechkit analyse draws NAME.png\n"
    "  --pitch-max HZ   top of the f0 axis (default: the highest f0, rounded up to 50)\n";

// Returns 2 for a mistake on the command line and 1 when the folder cannot be loaded or the port
// cannot be opened. The steps after parsing depend on their order: signals are blocked before any
// thread starts here, the port is opened before the token and port go into the routes, and the
// address is printed before the call that blocks.
int run_view(const std::vector<std::string>& args) {
  std::string outdir;
  int port = 0;
  bool no_browser = false;
  PictureSettings picture;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kViewUsage;
      return 0;
    }
    if (a == "--no-browser")
      no_browser = true;
    else if (a == "--port" || a.rfind("--port=", 0) == 0) {
      // Takes both \"--port N\" and \"--port=N\", where 7 is the length of \"--port=\"; --levels
      // and --pitch-max work the same way. A missing value becomes the empty text, which is then
      // refused.
      std::string v = a == "--port" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(7);
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      // errno need not be looked at: on overflow strtol returns the largest or smallest long, and
      // both lie outside the range.
      if (v.empty() || *end || p < 1 || p > 65535) {
        std::cerr << "speechkit view: --port needs a port number from 1 to 65535, not \"" << v << "\"\n"
                  << kViewUsage;
        return 2;
      }
      port = static_cast<int>(p);
    } else if (a == "--levels" || a.rfind("--levels=", 0) == 0) {
      const std::string v = a == "--levels" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(9);
      if (!amview::parse_levels(v, &picture.levels)) {
        std::cerr << "speechkit view: --levels needs relative or absolute, not \"" << v << "\"\n" << kViewUsage;
        return 2;
      }
    } else if (a == "--pitch-max" || a.rfind("--pitch-max=", 0) == 0) {
      const std::string v = a == "--pitch-max" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(12);
      char* end = nullptr;
      const long hz = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || hz < 1 || hz > 32767) {
        std::cerr << "speechkit view: --pitch-max needs a whole number of Hz from 1 to 32767, not \"" << v
                  << "\"\n"
                  << kViewUsage;
        return 2;
      }
      picture.pitch_max = static_cast<int>(hz);
    } else if (!a.empty() && a[0] == '-') {
      // A folder whose name begins with a dash also ends up here; it can be given as ./-name.
      std::cerr << "speechkit view: unknown option " << a << "\n" << kViewUsage;
      return 2;
    } else if (outdir.empty())
      outdir = a;
    else {
      std::cerr << "speechkit view: one output folder only (" << outdir << " and " << a << ")\n"
                << kViewUsage;
      return 2;
    }
  }
  if (outdir.empty()) {
    std::cerr << "speechkit view: no output folder\n" << kViewUsage;
    return 2;
  }
  // Loaded before the signals are blocked, so Ctrl-C can still end the program while a large
  // folder is being read. It is declared before gate, and so destroyed after it, because the
  // routes refer to it.
  std::unique_ptr<Catalogue> cat;
  try {
    cat = std::make_unique<Catalogue>(outdir);
  } catch (const std::exception& e) {
    std::cerr << "speechkit view: " << e.what() << "\n";
    return 1;
  }

  // Ctrl-C and SIGTERM go to one thread that stops the server; the others never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so it must be set before the first is started. A thread without
  // it could receive the signal and end the process at once, without an orderly stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A browser that drops a connection halfway through an answer should make that write fail, not
  // kill the whole process.
  signal(SIGPIPE, SIG_IGN);

  Gate gate;
  std::string why;
  // A port of 0 asks for a free one. The value returned is the real port, which the address and
  // the check on each request both need.
  port = gate.listen(port, &why);
  if (port <= 0) {
    std::cerr << "speechkit view: cannot listen on 127.0.0.1: " << why << "\n";
    return 1;
  }
  const std::string token = make_token();
  install_routes(gate.server(), *cat, token, port, picture);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
  std::size_t viewable = 0;
  for (const Entry& e : cat->entries()) viewable += !e.base.empty();
  // Flushed because gate.run blocks below: with output going to a pipe, the address would
  // otherwise stay in the buffer until the end.
  std::cout << "speechkit view: " << url << "\n"
            << "speechkit view: " << cat->entries().size() << " entries in " << outdir << "/index.csv, "
            << viewable << " with analyses; Ctrl-C ends\n"
            << std::flush;
  // The browser gets a private page that forwards to the address, never the address itself.
  std::unique_ptr<ForwardPage> forward;
  if (!no_browser && desktop_browser()) {
    try {
      // Held until run_view returns, since the browser may read the page well after it was
      // started. A failure here is only reported, as the printed address still works.
      forward = std::make_unique<ForwardPage>(url);
      if (!open_in_browser(forward->path())) std::cerr << "speechkit view: cannot start xdg-open\n";
    } catch (const std::exception& e) {
      std::cerr << "speechkit view: not opening the browser: " << e.what() << "\n";
    }
  }

  std::atomic<int> stopped_by{0};
  std::thread waiter([&] {
    int sig = 0;
    // A signal that came after the mask was set but before this thread started is still pending,
    // and is picked up here.
    sigwait(&stop_signals, &sig);
    // Set before the server is told to stop, so that the main thread finds it set when gate.run
    // returns because of a signal.
    stopped_by = sig;
    cat->stop();  // a recording read in the background ends, and the requests waiting for it with it
    gate.stop();
  });
  const bool ok = gate.run(&why);
  if (!stopped_by) {
    // The server ended on its own: wake the waiter.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  // The waiter uses this function's variables by reference, so it has to finish before they go,
  // and destroying a thread that was not joined would end the program.
  waiter.join();
  if (!ok && !stopped_by) {
    std::cerr << "speechkit view: the server stopped: " << why << "\n";
    return 1;
  }
  std::cerr << "speechkit view: stopped\n";
  return 0;
}

}  // namespace speechkit::view
