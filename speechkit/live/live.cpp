#include "speechkit/live/live.h"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "earmodel/api.h"
#include "speechkit/analyse.h"
#include "speechkit/files.h"
#include "speechkit/index.h"
#include "speechkit/live/capture.h"
#include "speechkit/live/pipeline.h"
#include "speechkit/view/access.h"
#include "speechkit/view/assets.h"
#include "speechkit/view/browser.h"
#include "speechkit/view/catalogue.h"
#include "speechkit/view/gate.h"
#include "speechkit/view/server.h"
#include "tools/amview/view.h"
#include "tools/amview/levels.h"


namespace speechkit::live {

std::span<const view::Asset> page_assets();

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Drawing reports a page may send at once (it sends a few a second, one entry per animation frame).
constexpr std::size_t kDrawnPerReport = 256;
// Pages that may follow the stream at once.
constexpr std::size_t kPages = 4;
// Blocks (10 ms each) the analysis may fall behind the capture before the display skips.
constexpr std::size_t kBehindBlocks = 20;

using view::fail;

// ---- the recording on disk ----

// The captured frames as they come, under a temporary name beside the final one: 16-bit WAV or
// FLAC through libsndfile.
class RecordingFile {
 public:
  RecordingFile(const std::string& path, long rate, int channels, bool flac)
      : path_(path), temp_(path + ".tmp-" + std::to_string(::getpid())) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = (flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    file_ = sf_open(temp_.c_str(), SFM_WRITE, &info);
    if (!file_) throw WriteError("cannot write " + temp_ + ": " + sf_strerror(nullptr));
    channels_ = channels;
  }
  ~RecordingFile() {
    if (file_) sf_close(file_);
    if (!kept_) ::unlink(temp_.c_str());
  }
  void write(std::span<const std::int16_t> s) {
    const sf_count_t frames = static_cast<sf_count_t>(s.size() / static_cast<std::size_t>(channels_));
    if (sf_writef_short(file_, s.data(), frames) != frames)
      throw WriteError("cannot write " + temp_ + ": " + sf_strerror(file_));
    frames_ += static_cast<std::size_t>(frames);
  }
  // Closed and under its final name.
  void keep() {
    const int rc = sf_close(file_);
    file_ = nullptr;
    if (rc != 0) throw WriteError("cannot write " + temp_ + ": " + sf_error_number(rc));
    if (std::rename(temp_.c_str(), path_.c_str()) != 0)
      throw WriteError("cannot rename " + temp_ + " to " + path_ + ": " + std::strerror(errno));
    kept_ = true;
  }
  std::size_t frames() const { return frames_; }

 private:
  std::string path_, temp_;
  SNDFILE* file_ = nullptr;
  int channels_ = 1;
  std::size_t frames_ = 0;
  bool kept_ = false;
};

// A name by date and time, not taken yet in outdir.
std::string new_stem(const std::string& outdir, const std::string& suffix) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "live-%Y%m%d-%H%M%S", &tm);
  std::string stem = buf;
  for (int n = 2; fs::exists(fs::path(outdir) / (stem + suffix)) || fs::exists(fs::path(outdir) / (stem + ".json"));
       ++n)
    stem = std::string(buf) + "-" + std::to_string(n);
  return stem;
}

// The index with this row in it (a row of the same path replaced), sorted by path, written whole.
void add_to_index(const std::string& outdir, const IndexRow& row) {
  const std::string path = (fs::path(outdir) / "index.csv").string();
  std::vector<IndexRow> rows;
  if (fs::exists(path)) {
    std::string err;
    auto read = read_index(path, &err);
    if (!read) throw WriteError(err);
    rows = *read;
  }
  std::erase_if(rows, [&](const IndexRow& r) { return r.path == row.path; });
  rows.push_back(row);
  std::sort(rows.begin(), rows.end(), [](const IndexRow& a, const IndexRow& b) { return a.path < b.path; });
  write_file_atomically(path, index_text(rows));
}

// The live facts in NAME.json, beside what the analysis wrote.
void add_live_facts(const std::string& json_path, const ordered_json& facts) {
  std::ifstream in(json_path);
  ordered_json j = ordered_json::parse(in);
  j["live"] = facts;
  write_file_atomically(json_path, j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

// ---- what the page is told once ----

std::string config_json(const Source& src, const pitchtrack::PitchParams& pitch) {
  ordered_json panels = ordered_json::array();
  struct P {
    const char* key;
    const char* name;
    const char* label;
    double top;
  };
  // The fixed scale (`--levels absolute`): levels above the model's rest against a full-scale
  // tone's, since a live display cannot know the recording's strongest value in advance.
  const amview::ModelScale& scale = amview::model_scale(earmodel::shipped_coefficients());
  for (const P& p : {P{"env", "envelope", "Envelope (mean rate)", scale.full_env},
                     P{"syn", "synchrony", "Synchrony", scale.full_syn}}) {
    ordered_json colours = ordered_json::array();
    for (int v = view::lowest_level(); v <= view::highest_level(); ++v) {
      const amview::Rgb c = amview::level_colour(v, amview::Ramp::Heat);
      colours.push_back({c.r, c.g, c.b});
    }
    panels.push_back({{"key", p.key},
                      {"name", p.name},
                      {"label", p.label},
                      {"top", p.top},
                      {"levels", {view::lowest_level(), view::highest_level()}},
                      {"colours", colours}});
  }
  return ordered_json{{"source", src.description()},
                      {"rate", src.rate()},
                      {"channels", src.channels()},
                      {"model_rate", earmodel::input_rate},
                      {"frame_samples", kFrameSamples},
                      {"pitch_rate", pitch.sample_rate},
                      {"pitch_step_s", pitch.step_ms / 1000.0},
                      {"f0_min_hz", pitch.f0_min},
                      {"f0_max_hz", pitch.f0_max},
                      {"cf_hz", earmodel::channel_frequencies(earmodel::shipped_coefficients())},
                      {"panels", panels}}
             .dump();
}

// How the recording is going, in every frames event.
struct Progress {
  double seconds = 0;                // of sound recorded
  std::size_t overruns = 0;          // times the analysis fell behind and the display skipped
  std::size_t skipped = 0;           // frames left out of the display just before this event
  std::size_t device_overflows = 0;  // of the device's own buffer
  std::size_t behind = 0;            // blocks captured, not yet analysed
};

// Numbers into JSON text, each in its shortest form that reads back the same.
template <typename T>
void put(std::string& out, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) {
      out += "null";
      return;
    }
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A frames event's body, written out directly: a hundred of these a second for every page
// would otherwise be most of the serving's work.
std::string update_json(const Update& u, const Progress& p) {
  std::string j;
  j.reserve(64 + u.frames.size() * 360 + u.wave.size() * 48 + u.pitch.size() * 40);
  j += "{\"frames\":[";
  for (std::size_t i = 0; i < u.frames.size(); ++i) {
    const FrameOut& f = u.frames[i];
    j += i ? ",{\"n\":" : "{\"n\":";
    put(j, f.frame);
    j += ",\"t\":";
    put(j, earmodel::frame_time(f.frame, kFrameSamples));
    j += ",\"c\":";
    put(j, f.captured_ms);
    j += ",\"l\":[";
    for (int k = 0; k < 2 * kChannels; ++k) {
      if (k) j += ',';
      put(j, static_cast<int>(f.levels[k]));
    }
    j += "]}";
  }
  j += "],\"wave\":[";
  for (std::size_t i = 0; i < u.wave.size(); ++i) {
    j += i ? ",[" : "[";
    put(j, u.wave[i].frame);
    j += ',';
    put(j, u.wave[i].low);
    j += ',';
    put(j, u.wave[i].high);
    j += ']';
  }
  j += "],\"pitch\":[";
  for (std::size_t i = 0; i < u.pitch.size(); ++i) {
    j += i ? ",[" : "[";
    put(j, u.pitch[i].record);
    j += ',';
    put(j, u.pitch[i].t);
    j += ',';
    put(j, u.pitch[i].f0);
    j += ']';
  }
  j += "],\"peak\":";
  put(j, u.peak);
  j += ",\"clipped\":";
  put(j, u.clipped);
  j += ",\"seconds\":";
  put(j, p.seconds);
  j += ",\"overruns\":";
  put(j, p.overruns);
  j += ",\"skipped\":";
  put(j, p.skipped);
  j += ",\"device_overflows\":";
  put(j, p.device_overflows);
  j += ",\"behind\":";
  put(j, p.behind);
  j += '}';
  return j;
}

// Knobs for tests and the benchmark only, from the environment: SPEECHKIT_LIVE_TEST_STALL=B:MS
// holds the analysis MS ms before block B of the run (a machine that falls behind);
// SPEECHKIT_LIVE_TEST_PACE=X plays --input X times faster than it would be heard.
struct TestKnobs {
  std::size_t stall_block = 0;
  long stall_ms = 0;
};

TestKnobs test_knobs() {
  TestKnobs k;
  if (const char* v = std::getenv("SPEECHKIT_LIVE_TEST_STALL")) {
    char* end = nullptr;
    k.stall_block = std::strtoul(v, &end, 10);
    if (end && *end == ':') k.stall_ms = std::strtol(end + 1, nullptr, 10);
  }
  return k;
}

// ---- the capture, on a thread of its own, into a queue nothing is dropped from ----

class Capture {
 public:
  explicit Capture(Source& src) : src_(src), thread_([this] { run(); }) {}
  ~Capture() {
    quit_ = true;
    thread_.join();
  }
  // The next block; false when the source has ended (error() says whether it failed) or
  // `wake` is set.
  bool next(Block& b, const std::atomic<bool>& wake) {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (!q_.empty()) {
        b = std::move(q_.front());
        q_.pop_front();
        return true;
      }
      if (ended_ || wake) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(m_);
    return q_.size();
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(m_);
    return error_;
  }

 private:
  void run() {
    try {
      while (!quit_) {
        Block b;
        if (!src_.read(b)) break;
        std::lock_guard<std::mutex> lock(m_);
        q_.push_back(std::move(b));
        cv_.notify_one();
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(m_);
      error_ = e.what();
    }
    std::lock_guard<std::mutex> lock(m_);
    ended_ = true;
    cv_.notify_one();
  }
  Source& src_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Block> q_;
  std::string error_;
  bool ended_ = false;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

void install_routes(httplib::Server& svr, Hub& hub, const std::string& token, int port, const std::string& config,
                    std::function<void(bool)> stop) {
  svr.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"},
                           {"Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                            "img-src 'self' data:; frame-ancestors 'none'"}});
  svr.set_pre_routing_handler([token, port](const httplib::Request& req, httplib::Response& res) {
    if (const view::Refusal r = view::check_host_and_token(req, token, port, "speechkit live"); r.status) {
      fail(res, r.status, r.message);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/api/stop" || req.path == "/api/drawn") {
      if (req.method != "POST") {
        res.set_header("Allow", "POST");
        fail(res, 405, req.path + " takes POST only, not " + req.method);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (const view::Refusal r = view::check_origin(req, port); r.status) {
        fail(res, r.status, r.message);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      fail(res, 405, "only GET and HEAD are answered here, not " + req.method);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty() && res.status == 404) fail(res, 404, "nothing is served at " + req.path);
  });
  for (const view::Asset& a : page_assets()) {
    std::string route = "/";
    if (a.name != "index.html")
      for (char ch : a.name) route += ch == '.' ? std::string("\\.") : std::string(1, ch);
    svr.Get(route, [&a, token](const httplib::Request&, httplib::Response& res) {
      std::string body(a.body);
      for (std::size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, token);
      res.set_content(body, std::string(a.type).c_str());
    });
  }
  svr.Get("/api/config", [config](const httplib::Request&, httplib::Response& res) {
    res.set_content(config + "\n", "application/json");
  });
  svr.Post("/api/stop", [stop](const httplib::Request& req, httplib::Response& res) {
    const bool next = req.get_param_value("next") == "1";
    stop(next);
    res.status = 202;
    res.set_content(ordered_json{{"stopping", true}, {"next", next}}.dump() + "\n", "application/json");
  });
  // The page says when it drew frames: [first, last, t] in its own clock beside its clock's
  // `now` as it sent them. Put on this clock by the moment the report came (so a drawing time
  // is late, never early, by the report's way here) and passed on as a `drawn` event, where a
  // benchmark pairs it with the frames' capture times.
  svr.Post("/api/drawn", [&hub](const httplib::Request& req, httplib::Response& res) {
    const double came = steady_ms(Clock::now());
    const auto j = ordered_json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("now") || !j["now"].is_number() || !j.contains("frames") ||
        !j["frames"].is_array() || j["frames"].size() > kDrawnPerReport)
      return fail(res, 400, "a report of drawn frames is {now, frames: [[first, last, t]]}, at most " +
                                std::to_string(kDrawnPerReport) + " of them");
    const double now = j["now"].get<double>();
    ordered_json out = ordered_json::array();
    for (const auto& f : j["frames"]) {
      if (!f.is_array() || f.size() != 3 || !f[0].is_number_unsigned() || !f[1].is_number_unsigned() ||
          !f[2].is_number() || f[2].get<double>() > now || f[0].get<std::uint64_t>() > f[1].get<std::uint64_t>())
        return fail(res, 400, "a drawn frame is [first, last, t], first <= last, t not after now");
      out.push_back({f[0], f[1], came - (now - f[2].get<double>())});
    }
    if (!out.empty()) hub.publish("drawn", ordered_json{{"frames", out}}.dump());
    res.status = 204;
  });
  svr.Get("/api/live", [&hub](const httplib::Request& req, httplib::Response& res) {
    // A few pages at a time: each holds one of the server's threads.
    if (hub.listeners() >= kPages) return fail(res, 503, std::to_string(kPages) + " pages are following already");
    std::uint64_t last = 0;
    const std::string from = req.get_header_value("Last-Event-ID");
    if (!from.empty()) last = std::strtoull(from.c_str(), nullptr, 10);
    auto listener = hub.join(last);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, listener](std::size_t, httplib::DataSink& sink) {
          std::string text;
          if (!hub.next(*listener, text, std::chrono::milliseconds(250))) {
            sink.done();
            return true;
          }
          // A comment line keeps the connection open (and tells a vanished page) while nothing happens.
          if (text.empty()) text = ":\n\n";
          return sink.write(text.data(), text.size());
        },
        [&hub, listener](bool) { hub.leave(listener); });
  });
}

int run_live(const LiveOptions& o) {
  AnalyseOptions defaults;
  Settings settings = settings_for(defaults);
  settings.model_workers = 1;
  std::error_code ec;
  fs::create_directories(o.outdir, ec);
  if (ec || !fs::is_directory(o.outdir)) {
    std::cerr << "speechkit live: cannot create the output folder " << o.outdir << ": "
              << (ec ? ec.message() : "a file of that name is there") << "\n";
    return 1;
  }
  std::unique_ptr<Source> src;
  try {
    src = o.input.empty() ? open_device(o.device) : open_file(o.input);
  } catch (const SourceError& e) {
    std::cerr << "speechkit live: " << e.what()
              << (o.device.empty() ? "; to play a sound file through the same path, give --input FILE" : "")
              << "\n";
    return 1;
  } catch (const soundio::Error& e) {
    std::cerr << "speechkit live: " << e.what() << "\n";
    return 1;
  }

  // Ctrl-C and SIGTERM go to one thread; the others never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::atomic<bool> cut{false}, quit{false}, next_after{false}, ending{false};
  Hub hub(/*history=*/1200, /*queue=*/600);
  // The viewer's accept layer: each request read whole within its limits before a route sees
  // it. Every page's stream holds one of its workers, so there are enough for four pages and
  // the page's other requests.
  view::GateLimits limits;
  limits.workers = kPages + 4;
  // A page that stops reading fills this in a second or so; then its queue here fills, and it
  // is dropped (rather than the system holding a minute of events for it).
  limits.send_buffer = 32768;
  view::Gate gate(limits);
  std::string why;
  const int port = gate.listen(o.port, &why);
  if (port <= 0) {
    std::cerr << "speechkit live: cannot listen on 127.0.0.1: " << why << "\n";
    return 1;
  }
  const std::string token = view::make_token();
  install_routes(gate.server(), hub, token, port, config_json(*src, settings.pitch), [&](bool next) {
    next_after = next;
    cut = true;
    if (!next) quit = true;
  });
  std::thread server([&] {
    std::string reason;
    if (!gate.run(&reason)) std::cerr << "speechkit live: the server stopped: " << reason << "\n";
  });
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (ending) return;  // the program ends by itself
    quit = true;
    cut = true;
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
  std::cout << "speechkit live: " << url << "\n"
            << "speechkit live: recording from " << src->description() << " at " << src->rate() << "/s, "
            << src->channels() << (src->channels() == 1 ? " channel" : " channels") << " into " << o.outdir
            << "; Ctrl-C stops and saves\n"
            << std::flush;
  // The browser gets a private page that forwards to the address, never the address itself
  // (a command line is readable by every user of the machine).
  std::unique_ptr<view::ForwardPage> forward;
  if (!o.no_browser && view::desktop_browser()) {
    try {
      forward = std::make_unique<view::ForwardPage>(url);
      if (!view::open_in_browser(forward->path())) std::cerr << "speechkit live: cannot start xdg-open\n";
    } catch (const std::exception& e) {
      std::cerr << "speechkit live: not opening the browser: " << e.what() << "\n";
    }
  }

  const std::string suffix = o.format == "flac" ? ".flac" : ".wav";
  const std::size_t limit =
      o.seconds > 0 ? static_cast<std::size_t>(std::llround(o.seconds * static_cast<double>(src->rate()))) : 0;
  const std::size_t ch = static_cast<std::size_t>(src->channels());
  int status = 0;
  Capture capture(*src);
  const TestKnobs knobs = test_knobs();
  std::size_t blocks = 0;
  std::string device_error;
  bool source_over = false;
  while (!source_over && status == 0) {
    const std::string stem = new_stem(o.outdir, suffix);
    const std::string path = (fs::path(o.outdir) / (stem + suffix)).string();
    std::optional<RecordingFile> file;
    try {
      file.emplace(path, src->rate(), src->channels(), o.format == "flac");
    } catch (const WriteError& e) {
      std::cerr << "speechkit live: " << e.what() << "\n";
      status = 1;
      break;
    }
    Pipeline pipeline(src->rate(), src->channels(), settings.pitch);
    hub.publish("start", ordered_json{{"name", stem}, {"path", path}}.dump());
    std::cerr << "speechkit live: recording " << path << "\n";
    Progress progress;
    const std::size_t overflows_before = src->overruns();
    double skipped_s = 0;
    bool skipping = false;
    auto publish = [&](const Update& u) {
      progress.seconds = static_cast<double>(file->frames()) / static_cast<double>(src->rate());
      progress.device_overflows = src->overruns() - overflows_before;
      progress.behind = capture.waiting();
      hub.publish("frames", update_json(u, progress));
      skipped_s += static_cast<double>(progress.skipped) * kFrameSamples / earmodel::input_rate;
      progress.skipped = 0;
    };
    Block b;
    try {
      // A stop that ends the program still takes what was captured before it and waits in the
      // queue (a machine that fell behind holds seconds there); a stop that records on leaves it
      // to the next recording.
      std::optional<std::size_t> drain;
      bool at_limit = false;
      for (;;) {
        if (at_limit) break;
        if (cut && !drain) {
          if (!quit) break;
          drain = capture.waiting();
        }
        if (drain && (*drain)-- == 0) break;
        if (!capture.next(b, cut)) {
          if (!cut) source_over = true;
          break;
        }
        if (knobs.stall_ms > 0 && blocks++ == knobs.stall_block)
          std::this_thread::sleep_for(std::chrono::milliseconds(knobs.stall_ms));
        std::span<const std::int16_t> s(b.samples);
        if (limit > 0 && file->frames() + s.size() / ch >= limit) {
          s = s.first((limit - file->frames()) * ch);
          quit = cut = at_limit = true;
        }
        file->write(s);
        // Every block is analysed (the model and the tracker cannot leave any out), but when the
        // analysis has fallen this far behind, the display skips to the present: the frames of
        // the blocks until the queue is empty again are not sent, and the next event says how
        // many were left out.
        const std::size_t waiting = capture.waiting();
        if (!skipping && waiting > kBehindBlocks) {
          skipping = true;
          ++progress.overruns;
        }
        Update u = pipeline.push(s, b.captured);
        if (skipping && waiting > 0) {
          progress.skipped += u.frames.size();
          continue;
        }
        skipping = false;
        publish(u);
      }
      publish(pipeline.finish());
    } catch (const std::exception& e) {
      std::cerr << "speechkit live: " << e.what() << "\n";
      status = 1;
    }
    device_error = capture.error();
    if (!device_error.empty()) {
      std::cerr << "speechkit live: " << device_error << "; what was recorded until then is saved\n";
      hub.publish("problem", ordered_json{{"message", device_error}}.dump());
      status = 1;
      source_over = true;
    }
    if (file->frames() == 0) {
      std::cerr << "speechkit live: nothing was recorded, nothing saved\n";
      if (!cut && device_error.empty()) status = 1;
    } else {
      // The set is written by the front door's own analysis of the saved recording.
      try {
        file->keep();
        Input in;
        in.path = path;
        in.stem = stem;
        FileResult r = analyse_input(in, o.outdir, settings, /*force=*/true);
        // As the front door's batch names the row; the recording lies in OUTDIR itself.
        r.row.name = stem;
        r.row.path_from_outdir = stem + suffix;
        if (!r.failed)
          add_live_facts((fs::path(o.outdir) / (stem + ".json")).string(),
                         {{"source", o.input.empty() ? "device" : "file"},
                          {"device", src->description()},
                          {"overruns", progress.overruns},
                          {"skipped_s", std::round(skipped_s * 100) / 100},
                          {"device_overflows", src->overruns() - overflows_before},
                          {"pages_dropped", hub.dropped()}});
        add_to_index(o.outdir, r.row);
        if (r.failed) {
          std::cerr << "speechkit live: " << path << " could not be analysed: " << r.row.error << "\n";
          status = 1;
        } else {
          std::cerr << "speechkit live: saved " << path << " (" << r.row.duration_s << " s, " << r.row.frames
                    << " frames, median f0 " << r.row.median_f0_hz << " Hz)\n";
        }
        hub.publish("saved", ordered_json{{"name", stem},
                                          {"path", path},
                                          {"duration_s", r.row.duration_s},
                                          {"status", r.row.status},
                                          {"error", r.row.error}}
                                 .dump());
      } catch (const std::exception& e) {
        std::cerr << "speechkit live: " << path << " not saved: " << e.what() << "\n";
        hub.publish("problem", ordered_json{{"message", std::string("not saved: ") + e.what()}}.dump());
        status = 1;
      }
    }
    if (quit || !next_after) break;
    cut = false;
    next_after = false;
  }
  hub.publish("end", "{}");
  hub.close();
  hub.wait_empty(std::chrono::seconds(2));
  gate.stop();
  server.join();
  ending = true;
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::cerr << "speechkit live: stopped\n";
  return status;
}

}  // namespace speechkit::live
