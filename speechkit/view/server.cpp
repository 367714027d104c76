#include "speechkit/view/server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "earmodel/api.h"
#include "speechkit/view/assets.h"
#include "tools/amview/view.h"

extern char** environ;

namespace speechkit::view {
namespace {

using nlohmann::json;

void fail(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  // A message may quote a name that is not UTF-8: shown with U+FFFD in its place.
  res.set_content(json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                  "application/json");
}

// A whole number from the query, within lo..hi; false with the reason in the response.
bool number_param(const httplib::Request& req, httplib::Response& res, const char* name, long long lo,
                  long long hi, long long* out) {
  if (!req.has_param(name)) {
    fail(res, 400, std::string("missing parameter ") + name);
    return false;
  }
  const std::string v = req.get_param_value(name);
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
    fail(res, 400,
         std::string("parameter ") + name + " must be a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not \"" + v + "\"");
    return false;
  }
  *out = n;
  return true;
}

// The entry a request names by number; false with a 404 when the index has no such entry.
bool entry_of(const httplib::Request& req, httplib::Response& res, const Catalogue& cat, std::size_t* n) {
  const std::string s = req.matches[1];
  const std::size_t count = cat.entries().size();
  if (s.size() > 9 || std::stoull(s) >= count) {
    fail(res, 404, "no entry " + s + " in the index (it has " + std::to_string(count) + ")");
    return false;
  }
  *n = std::stoull(s);
  return true;
}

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

const std::vector<double>& channel_cf() {
  static const std::vector<double> cf = earmodel::channel_frequencies(earmodel::shipped_coefficients());
  return cf;
}

// The model's input chunk in samples, as the frame clock has it: frames never run across a
// chunk, so with the longest frame a 16-bit frame length holds (longer than any chunk) the
// second frame starts the second chunk.
std::size_t chunk_samples() { return earmodel::frame_start(1, std::numeric_limits<std::int16_t>::max()); }

// The panels as the page draws them: what to call them, their levels and the colour of each level.
json panels_json() {
  json list = json::array();
  for (const Panel& p : kPanels) {
    json colours = json::array();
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

json entry_facts(std::size_t n, const Entry& e, const Analysis& a, const Audio& au) {
  json j = entry_summary(n, e);
  json pitch_t = json::array(), pitch_f = json::array();
  for (const PitchPoint& p : a.pitch) {
    pitch_t.push_back(p.time_s);
    pitch_f.push_back(p.f0_hz);
  }
  j["frames"] = a.frames();
  j["channels"] = kChannels;
  j["cf_hz"] = channel_cf();
  for (std::size_t p = 0; p < a.panels.size(); ++p)
    j[std::string(kPanels[p].key)] = {{"error", a.panels[p].error}, {"max", a.panels[p].max}};
  // Where the frames are, for the page to place them: runs of frames frame_samples apart.
  json run_frame = json::array(), run_sample = json::array();
  for (const FrameRun& r : a.runs) {
    run_frame.push_back(r.frame);
    run_sample.push_back(r.sample);
  }
  j["model"] = {{"samples", a.model_samples},
                {"rate", kModelRate},
                {"frame_samples", a.frame_samples},
                {"chunk_samples", chunk_samples()},
                {"frame_runs", {{"frame", run_frame}, {"sample", run_sample}}}};
  j["pitch"] = {{"error", a.pitch_error}, {"t", pitch_t}, {"f0", pitch_f}};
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
  if (j["facts"].is_discarded()) j["facts"] = json::object();
  return j;
}

// JSON as text: a name that is not UTF-8 (a recording's bytes) is shown with U+FFFD in its place.
std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

constexpr std::size_t kSendBytes = 256 << 10;  // bytes handed to the connection at a time

// A body that many answers share, handed to the connection in pieces rather than copied whole.
void send_shared(httplib::Response& res, std::shared_ptr<const std::string> text, const char* type) {
  if (text->size() <= kSendBytes) return res.set_content(*text, type);
  res.set_content_provider(text->size(), type, [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    return sink.write(text->data() + offset, std::min(length, kSendBytes));
  });
}

void serve_frames(const Analysis& a, long long f0, long long f1, long long cols, httplib::Response& res) {
  const long long count = f1 - f0;
  const long long c = std::min(cols, count);
  const std::size_t per_column = a.panels.size() * kChannels;
  const std::size_t columns = static_cast<std::size_t>(c);
  std::string body(columns * per_column * (1 + sizeof(float)), '\0');
  char* const levels = body.data();
  char* const values = body.data() + columns * per_column;
  std::vector<double> mx(columns * kChannels);
  for (std::size_t p = 0; p < a.panels.size(); ++p) {
    const PanelData& panel = a.panels[p];
    std::string why;
    if (panel.error.empty() &&
        !frame_columns(panel.series, static_cast<std::uint64_t>(f0), static_cast<std::uint64_t>(count), columns,
                       mx.data(), &why))
      return fail(res, 500, "the " + std::string(kPanels[p].name) + " cannot be read: " + why);
    for (std::size_t i = 0; i < columns; ++i) {
      const std::size_t at = i * per_column + p * kChannels;
      float v[kChannels];
      if (!panel.error.empty()) {
        std::fill(levels + at, levels + at + kChannels, static_cast<char>(-128));  // cannot be read
        std::fill(v, v + kChannels, std::numeric_limits<float>::quiet_NaN());
      } else {
        for (int ch = 0; ch < kChannels; ++ch) {
          const double m = mx[i * kChannels + static_cast<std::size_t>(ch)];
          levels[at + static_cast<std::size_t>(ch)] = static_cast<char>(level_of(m, panel.max));
          v[ch] = static_cast<float>(m);
        }
      }
      std::memcpy(values + at * sizeof(float), v, sizeof v);
    }
  }
  res.set_header("X-First-Frame", std::to_string(f0));
  res.set_header("X-Frames", std::to_string(count));
  res.set_header("X-Columns", std::to_string(c));
  res.set_content(std::move(body), "application/octet-stream");
}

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

// Bytes first..last of the recording's WAV as a body, read as the connection takes them.
void send_wav(httplib::Response& res, std::shared_ptr<const Audio> au, std::uint64_t first, std::uint64_t last,
              const std::string& type) {
  res.set_content_provider(static_cast<std::size_t>(last - first + 1), type.c_str(),
                           [au, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min(length, kSendBytes));
                             std::string why;
                             return au->wav_bytes(first + offset, buf.size(), buf.data(), &why) &&
                                    sink.write(buf.data(), buf.size());
                           });
}

// The recording as a WAV: whole, or the byte ranges asked for (as the HTTP library parsed them:
// -1 for an end not given), each range read from its own bytes alone.
void serve_recording(const httplib::Request& req, httplib::Response& res, std::shared_ptr<const Audio> au) {
  res.set_header("Accept-Ranges", "bytes");
  const std::uint64_t size = au->bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& [a, b] : req.ranges) {
    std::uint64_t first = 0, last = size - 1;
    if (a < 0) {  // the last b bytes
      if (b <= 0) continue;
      first = size - std::min<std::uint64_t>(static_cast<std::uint64_t>(b), size);
    } else {
      first = static_cast<std::uint64_t>(a);
      if (b >= 0) last = std::min<std::uint64_t>(static_cast<std::uint64_t>(b), size - 1);
    }
    if (first >= size || first > last) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return fail(res, 416, "the range asked for lies outside the " + std::to_string(size) + " bytes");
    }
    spans.push_back({first, last});
  }
  // The library would cut the body again for the ranges: they are answered here.
  const_cast<httplib::Request&>(req).ranges.clear();  // the server's own request object
  if (spans.empty()) return send_wav(res, au, 0, size - 1, "audio/wav");
  auto content_range = [&](std::uint64_t first, std::uint64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
  };
  res.status = 206;
  if (spans.size() == 1) {
    res.set_header("Content-Range", content_range(spans[0].first, spans[0].second));
    return send_wav(res, au, spans[0].first, spans[0].second, "audio/wav");
  }
  std::string boundary = "speechkit-" + make_token().substr(0, 24), body;
  for (const auto& [first, last] : spans) {
    body += "--" + boundary + "\r\nContent-Type: audio/wav\r\nContent-Range: " + content_range(first, last) + "\r\n\r\n";
    const std::size_t at = body.size();
    body.resize(at + static_cast<std::size_t>(last - first + 1));
    std::string why;
    if (!au->wav_bytes(first, static_cast<std::size_t>(last - first + 1), body.data() + at, &why))
      return fail(res, 500, "the recording cannot be read: " + why);
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  res.set_content(std::move(body), "multipart/byteranges; boundary=" + boundary);
}

}  // namespace

std::string make_token() {
  unsigned char b[24];
  std::size_t got = 0;
  while (got < sizeof b) {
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
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

bool token_matches(std::string_view given, std::string_view token) {
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

void install_routes(httplib::Server& svr, Catalogue& cat, const std::string& token, int port) {
  svr.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"},
                           {"Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                            "media-src 'self' blob:; img-src 'self' data:; frame-ancestors 'none'"}});
  const std::string hosts[2] = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  svr.set_pre_routing_handler([token, hosts](const httplib::Request& req, httplib::Response& res) {
    // A page elsewhere that makes the browser ask under another name (DNS rebinding) is refused
    // before the token is even looked at.
    const std::string host = req.get_header_value("Host");
    if (host != hosts[0] && host != hosts[1]) {
      fail(res, 403, "this server answers only requests for " + hosts[0]);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!token_matches(req.get_param_value("t"), token)) {
      fail(res, 403,
           "the request does not carry this session's token (open the address speechkit view printed)");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      fail(res, 405, "only GET and HEAD are answered, not " + req.method);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty() && res.status == 404) fail(res, 404, "nothing is served at " + req.path);
  });

  // The page names its modules and style with the token, which it is served only to holders of.
  for (const Asset& a : page_assets()) {
    std::string route = "/";
    if (a.name != "index.html")
      for (char ch : a.name) route += ch == '.' ? std::string("\\.") : std::string(1, ch);
    svr.Get(route, [&a, token](const httplib::Request&, httplib::Response& res) {
      std::string body(a.body);
      for (std::size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, token);
      res.set_content(body, std::string(a.type).c_str());
    });
  }

  svr.Get("/api/index", [&cat](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (std::size_t n = 0; n < cat.entries().size(); ++n) list.push_back(entry_summary(n, cat.entries()[n]));
    res.set_content(json_text(json{{"outdir", cat.outdir()}, {"entries", list}, {"panels", panels_json()}}),
                    "application/json");
  });
  svr.Get(R"(/api/entry/(\d+))", [&cat](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    const Entry& e = cat.entries()[n];
    send_shared(res, cat.answer(n, [&](const Analysis& a, const Audio& au) { return json_text(entry_facts(n, e, a, au)); }),
                "application/json");
  });
  svr.Get(R"(/api/frames/(\d+))", [&cat](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    auto a = cat.analysis(n);
    const long long frames = static_cast<long long>(a->frames());
    if (frames == 0)
      return fail(res, 404, "entry " + std::to_string(n) + " has no frames to show: " + a->panels.front().error);
    long long f0 = 0, f1 = 0, cols = 0;
    if (!number_param(req, res, "f0", 0, frames - 1, &f0) ||
        !number_param(req, res, "f1", f0 + 1, frames, &f1) ||
        !number_param(req, res, "cols", 1, 16384, &cols))
      return;
    serve_frames(*a, f0, f1, cols, res);
  });
  svr.Get(R"(/api/wave/(\d+))", [&cat](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = 0;
    if (!entry_of(req, res, cat, &n)) return;
    auto au = cat.ready_audio(n);
    if (!au->error.empty() || au->samples == 0) return fail(res, 404, "no recording to show: " + au->error);
    const long long samples = static_cast<long long>(au->samples);
    long long s0 = 0, s1 = 0, cols = 0;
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
    serve_recording(req, res, au);
  });
}

const char* const kViewUsage =
    "usage: speechkit view OUTDIR [--port N] [--no-browser]\n"
    "  Shows the analyses in OUTDIR (the output folder of speechkit analyse, with its index.csv)\n"
    "  in the browser, from a server on 127.0.0.1 that ends with Ctrl-C.\n"
    "  --port N       listen on port N (default: a free port)\n"
    "  --no-browser   only print the address; do not open a browser\n";

namespace {

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Opens the address in the desktop's browser; the helper's output goes nowhere.
void open_browser(const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ) == 0)
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

}  // namespace

int run_view(const std::vector<std::string>& args) {
  std::string outdir;
  int port = 0;
  bool no_browser = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kViewUsage;
      return 0;
    }
    if (a == "--no-browser")
      no_browser = true;
    else if (a == "--port" || a.rfind("--port=", 0) == 0) {
      std::string v = a == "--port" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(7);
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 1 || p > 65535) {
        std::cerr << "speechkit view: --port needs a port number from 1 to 65535, not \"" << v << "\"\n"
                  << kViewUsage;
        return 2;
      }
      port = static_cast<int>(p);
    } else if (!a.empty() && a[0] == '-') {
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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server svr;
  if (port == 0)
    port = svr.bind_to_any_port("127.0.0.1");
  else if (!svr.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port <= 0) {
    std::cerr << "speechkit view: cannot listen on 127.0.0.1"
              << (port < 0 ? " at that port (is it in use?)" : "") << "\n";
    return 1;
  }
  const std::string token = make_token();
  install_routes(svr, *cat, token, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
  std::size_t viewable = 0;
  for (const Entry& e : cat->entries()) viewable += !e.base.empty();
  std::cout << "speechkit view: " << url << "\n"
            << "speechkit view: " << cat->entries().size() << " entries in " << outdir << "/index.csv, "
            << viewable << " with analyses; Ctrl-C ends\n"
            << std::flush;
  if (!no_browser && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) && on_path("xdg-open"))
    open_browser(url);

  std::atomic<int> stopped_by{0};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopped_by = sig;
    cat->stop();  // a recording read in the background ends, and the requests waiting for it with it
    svr.stop();
  });
  const bool ok = svr.listen_after_bind();
  if (!stopped_by) {
    // The server ended on its own: wake the waiter.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  if (!ok && !stopped_by) {
    std::cerr << "speechkit view: the server stopped\n";
    return 1;
  }
  std::cerr << "speechkit view: stopped\n";
  return 0;
}

}  // namespace speechkit::view
