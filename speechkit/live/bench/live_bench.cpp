// speechkit_live_bench: `speechkit live --input` on the shipped speech (looped to the length
// asked for), beside the real-time budget.
//
//   speechkit_live_bench [--seconds S] [--rate 16000|32000|48000] [--no-browser]
//   speechkit_live_bench --memory MINUTES [--pace X]
//
// The first (60 s by default) shows the live page in headless chromium, follows the stream as a
// page does itself, and prints the time from a sample's capture (when a paced file's sample is
// due) to its frame reaching the follower and to its frame being drawn by chromium's page (the
// page reports it; the program puts it on its own clock), and the program's share of one core
// over the live run (capture, both analyses, serving both; the saved recording's own analysis
// at the end excluded). At 32000/s or 48000/s each sample is held two or three times, so that
// the resampler to the model's rate works as it does for a sound card.
//
// The second plays MINUTES of speech X times (20 by default) faster than it is heard, with one
// follower, and prints the program's resident memory as the recording grows, before the save
// and during it.
#include <httplib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testkit.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in MB (VmRSS, VmHWM), or -1.
double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

std::string wav_header(std::size_t samples, long rate) {
  testkit::Bytes b;
  b.str("RIFF").le32(static_cast<std::uint32_t>(36 + samples * 2)).str("WAVE").str("fmt ").le32(16).le16(1).le16(1)
      .le32(static_cast<std::uint32_t>(rate)).le32(static_cast<std::uint32_t>(rate * 2)).le16(2).le16(16).str("data")
      .le32(static_cast<std::uint32_t>(samples * 2));
  return std::string(b.data().begin(), b.data().end());
}

// The shipped speech looped to `samples` at 16000/s, each sample held rate/16000 times, as a
// 16-bit mono WAV, written a loop at a time.
bool write_speech(const std::string& path, std::size_t samples, long rate) {
  const std::vector<std::int16_t> speech =
      testkit::samples_of(testkit::read_file(testkit::source_path("examples/speech16k.raw")));
  if (speech.empty()) return false;
  const std::size_t hold = static_cast<std::size_t>(rate / 16000);
  std::ofstream out(path, std::ios::binary);
  out << wav_header(samples * hold, rate);
  std::vector<std::int16_t> piece;
  for (std::size_t done = 0; done < samples;) {
    const std::size_t n = std::min(speech.size(), samples - done);
    piece.clear();
    for (std::size_t i = 0; i < n; ++i) piece.insert(piece.end(), hold, speech[i]);
    out << testkit::sample_bytes(piece);
    done += n;
  }
  return static_cast<bool>(out.flush());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

struct Address {
  int port = 0;
  std::string token;
};

// Starts `speechkit live --input wav`, and waits for its address.
bool start_live(testkit::Started& p, Address& a) {
  if (!testkit::eventually([&] { return p.out_so_far().find("?t=") != std::string::npos; })) {
    std::fprintf(stderr, "speechkit_live_bench: the program printed no address: %s\n", p.err_so_far().c_str());
    return false;
  }
  std::smatch m;
  const std::string out = p.out_so_far();
  std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))"));
  a.port = std::stoi(m[1]);
  a.token = m[2];
  return true;
}

testkit::RunOptions live_options(const std::string& wav, const std::string& outdir, double seconds) {
  testkit::RunOptions o;
  o.args = {"speechkit", "live", "--input", wav, "-o", outdir, "--no-browser", "--seconds", std::to_string(seconds)};
  o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  o.limit = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 600000);
  return o;
}

// Headless chromium showing the page, given a page of the bench's own folder that forwards to
// the address (so the token is on no command line).
std::unique_ptr<testkit::Started> start_chromium(const testkit::ScratchDir& dir, const Address& a) {
  const char* found = nullptr;
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(c, X_OK) == 0) found = c;
  if (!found) return nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(a.port) + "/?t=" + a.token;
  const std::string page = dir / "open.html";
  testkit::write_file(page, "<!doctype html><meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">\n");
  ::chmod(page.c_str(), 0600);
  testkit::RunOptions o;
  o.args = {found, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--window-size=1500,900",
            "--user-data-dir=" + (dir / "chromium"), "file://" + page};
  if (::geteuid() == 0) o.args.push_back("--no-sandbox");
  o.limit = std::chrono::hours(10);
  return std::make_unique<testkit::Started>(testkit::start(o));
}

int latency_run(double seconds, long rate, bool browser) {
  testkit::ScratchDir dir("live-bench");
  if (!write_speech(dir / "speech.wav", static_cast<std::size_t>(seconds * 16000), rate)) {
    std::fprintf(stderr, "speechkit_live_bench: cannot write the speech from examples/speech16k.raw\n");
    return 1;
  }
  testkit::Started p = testkit::start(live_options(dir / "speech.wav", dir / "out", seconds));
  Address a;
  if (!start_live(p, a)) return 1;
  std::unique_ptr<testkit::Started> chromium;
  if (browser) {
    chromium = start_chromium(dir, a);
    if (!chromium) std::fprintf(stderr, "speechkit_live_bench: no chromium; only the follower's figures\n");
  }

  std::vector<double> received, drawn, captured;  // captured[n]: frame n's capture time
  std::size_t records = 0;
  double cpu_live = -1, wall_start = now_ms(), wall_live = 0, first_report = -1;
  std::string pending;
  httplib::Client cli("127.0.0.1", a.port);
  cli.set_read_timeout(std::chrono::seconds(30));
  cli.Get("/api/live?t=" + a.token, [&](const char* d, std::size_t n) {
    const double t = now_ms();
    pending.append(d, n);
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
      const std::string ev = pending.substr(0, end);
      const std::size_t data = ev.find("data: ");
      if (data == std::string::npos) continue;
      if (ev.find("event: drawn") != std::string::npos) {
        // The frames the page drew that were captured after it was up (not those it was given
        // from the kept seconds as it joined).
        if (first_report < 0) first_report = t;
        const nlohmann::json j = nlohmann::json::parse(ev.substr(data + 6));
        for (const auto& f : j["frames"])
          for (std::size_t k = f[0].get<std::size_t>(); k <= f[1].get<std::size_t>() && k < captured.size(); ++k)
            if (captured[k] > first_report) drawn.push_back(f[2].get<double>() - captured[k]);
        continue;
      }
      if (ev.find("event: frames") == std::string::npos) continue;
      const nlohmann::json j = nlohmann::json::parse(ev.substr(data + 6));
      for (const auto& f : j["frames"]) {
        const std::size_t k = f["n"];
        if (captured.size() <= k) captured.resize(k + 1, 0);
        captured[k] = f["c"].get<double>();
        received.push_back(t - captured[k]);
      }
      records += j["pitch"].size();
      // Before the end, where the saved recording's own analysis begins.
      if (cpu_live < 0 && j["seconds"].get<double>() >= seconds - 0.05) {
        cpu_live = cpu_seconds(p.pid());
        wall_live = (t - wall_start) / 1000.0;
      }
    }
    return true;
  });
  const testkit::RunResult r = p.wait();
  chromium.reset();
  if (r.status != 0) {
    std::fprintf(stderr, "speechkit_live_bench: speechkit live failed (%d): %s\n", r.status, r.err.c_str());
    return 1;
  }
  std::printf("speechkit live --input, %.0f s of speech at %ld/s, %s\n", seconds, rate,
              drawn.empty() ? "one follower" : "the page in headless chromium and one follower");
  std::printf("  frames received          %zu, pitch records %zu, frames drawn and reported %zu\n", received.size(),
              records, drawn.size());
  std::printf("  capture -> follower      median %6.1f ms   99th %6.1f ms   max %6.1f ms\n", percentile(received, 50),
              percentile(received, 99), percentile(received, 100));
  if (!drawn.empty())
    std::printf("  capture -> drawn         median %6.1f ms   99th %6.1f ms   max %6.1f ms\n", percentile(drawn, 50),
                percentile(drawn, 99), percentile(drawn, 100));
  std::printf("                  budget   median <= 100 ms  99th <= 200 ms\n");
  std::printf("  processor while live     %6.2f %% of one core (%.2f s over %.1f s; budget <= 5 %%)\n",
              100.0 * cpu_live / wall_live, cpu_live, wall_live);
  std::printf("  whole run with the save  %.1f s wall\n", r.elapsed.count());
  return 0;
}

int memory_run(double minutes, double pace) {
  testkit::ScratchDir dir("live-bench");
  const double seconds = minutes * 60;
  if (!write_speech(dir / "speech.wav", static_cast<std::size_t>(seconds * 16000), 16000)) {
    std::fprintf(stderr, "speechkit_live_bench: cannot write the speech from examples/speech16k.raw\n");
    return 1;
  }
  testkit::RunOptions o = live_options(dir / "speech.wav", dir / "out", seconds);
  o.env["SPEECHKIT_LIVE_TEST_PACE"] = std::to_string(pace);
  testkit::Started p = testkit::start(o);
  Address a;
  if (!start_live(p, a)) return 1;
  struct Sample {
    double seconds, rss;
  };
  std::vector<Sample> samples;
  double next_at = 0, live_peak = 0, last_seconds = 0;
  std::size_t overruns = 0;
  std::string pending;
  httplib::Client cli("127.0.0.1", a.port);
  cli.set_read_timeout(std::chrono::seconds(60));
  std::thread save_watch;
  double save_peak = 0;
  bool saving = false;
  cli.Get("/api/live?t=" + a.token, [&](const char* d, std::size_t n) {
    pending.append(d, n);
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
      const std::size_t at = pending.find("\"seconds\":");
      if (at > end) continue;
      last_seconds = std::atof(pending.c_str() + at + 10);
      const std::size_t ov = pending.find("\"overruns\":");
      if (ov < end) overruns = std::strtoul(pending.c_str() + ov + 11, nullptr, 10);
      // The last event comes as the save begins: only those before it.
      const double rss = last_seconds < seconds - 0.05 ? status_mb(p.pid(), "VmRSS") : -1;
      live_peak = std::max(live_peak, rss);
      if (rss > 0 && last_seconds >= next_at) {
        samples.push_back({last_seconds, rss});
        next_at += seconds / 6;
      }
      if (!saving && last_seconds >= seconds - 0.05) {
        saving = true;
        save_watch = std::thread([&] {
          for (double m; (m = status_mb(p.pid(), "VmRSS")) > 0; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            save_peak = std::max(save_peak, m);
        });
      }
    }
    return true;
  });
  const testkit::RunResult r = p.wait();
  if (save_watch.joinable()) save_watch.join();
  if (r.status != 0) {
    std::fprintf(stderr, "speechkit_live_bench: speechkit live failed (%d): %s\n", r.status, r.err.c_str());
    return 1;
  }
  std::printf("speechkit live --input, %.0f min of speech at 16000/s played %.0fx faster, one follower\n", minutes, pace);
  std::printf("  resident memory while recording, by minutes recorded:\n");
  for (const Sample& s : samples) std::printf("    %6.1f min  %6.1f MB\n", s.seconds / 60, s.rss);
  std::printf("  largest while recording  %.1f MB (display overruns %zu)\n", live_peak, overruns);
  std::printf("  largest while saving     %.1f MB (the recording's set, by speechkit analyse's own function)\n",
              save_peak);
  std::printf("  whole run                %.1f s wall\n", r.elapsed.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60, minutes = 0, pace = 20;
  long rate = 16000;
  bool browser = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--rate" && i + 1 < argc)
      rate = std::atol(argv[++i]);
    else if (a == "--memory" && i + 1 < argc)
      minutes = std::atof(argv[++i]);
    else if (a == "--pace" && i + 1 < argc)
      pace = std::atof(argv[++i]);
    else if (a == "--no-browser")
      browser = false;
    else {
      std::fprintf(stderr,
                   "usage: speechkit_live_bench [--seconds S] [--rate 16000|32000|48000] [--no-browser]\n"
                   "       speechkit_live_bench --memory MINUTES [--pace X]\n");
      return 2;
    }
  }
  if (rate != 16000 && rate != 32000 && rate != 48000) {
    std::fprintf(stderr, "speechkit_live_bench: --rate must be 16000, 32000 or 48000\n");
    return 2;
  }
  return minutes > 0 ? memory_run(minutes, pace) : latency_run(seconds, rate, browser);
}
