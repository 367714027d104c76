// speechkit_live_bench: a 60 s live run of `speechkit live --input` on the shipped speech (looped
// to the length asked for, 16000/s), read as a page reads it, printing the latency from a
// sample's capture to its frame reaching the page and the program's share of one core, beside
// the real-time budget.
//
//   speechkit_live_bench [--seconds S] [--rate 16000|32000|48000]
//
// At 32000/s or 48000/s each sample is held two or three times, so that the resampler to the
// model's rate works as it does for a sound card.
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

std::string wav16(const std::vector<std::int16_t>& s, long rate) {
  testkit::Bytes b;
  b.str("RIFF").le32(static_cast<std::uint32_t>(36 + s.size() * 2)).str("WAVE").str("fmt ").le32(16).le16(1).le16(1)
      .le32(static_cast<std::uint32_t>(rate)).le32(static_cast<std::uint32_t>(rate * 2)).le16(2).le16(16).str("data")
      .le32(static_cast<std::uint32_t>(s.size() * 2));
  std::string out(b.data().begin(), b.data().end());
  return out + testkit::sample_bytes(s);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  long rate = 16000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (std::string(argv[i]) == "--rate" && i + 1 < argc)
      rate = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: speechkit_live_bench [--seconds S] [--rate 16000|32000|48000]\n");
      return 2;
    }
  }
  testkit::ScratchDir dir("live-bench");
  const std::vector<std::int16_t> speech = testkit::samples_of(testkit::read_file(testkit::source_path("examples/speech16k.raw")));
  if (speech.empty()) {
    std::fprintf(stderr, "speechkit_live_bench: cannot read examples/speech16k.raw\n");
    return 1;
  }
  std::vector<std::int16_t> samples;
  while (samples.size() < static_cast<std::size_t>(seconds * 16000)) samples.insert(samples.end(), speech.begin(), speech.end());
  samples.resize(static_cast<std::size_t>(seconds * 16000));
  if (rate != 16000 && rate != 32000 && rate != 48000) {
    std::fprintf(stderr, "speechkit_live_bench: --rate must be 16000, 32000 or 48000\n");
    return 2;
  }
  std::vector<std::int16_t> held;
  for (std::int16_t v : samples) held.insert(held.end(), static_cast<std::size_t>(rate / 16000), v);
  testkit::write_file(dir / "speech.wav", wav16(held, rate));

  testkit::RunOptions o;
  o.args = {"speechkit", "live", "--input", dir / "speech.wav", "-o", dir / "out", "--no-browser", "--seconds",
            std::to_string(seconds)};
  o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  o.limit = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 120000);
  testkit::Started p = testkit::start(o);
  if (!testkit::eventually([&] { return p.out_so_far().find("?t=") != std::string::npos; })) {
    std::fprintf(stderr, "speechkit_live_bench: the program printed no address: %s\n", p.err_so_far().c_str());
    return 1;
  }
  std::smatch m;
  const std::string out = p.out_so_far();
  std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))"));
  const int port = std::stoi(m[1]);
  const std::string token = m[2];

  std::vector<double> latency;
  std::size_t frames = 0, records = 0;
  double cpu_live = -1, wall_start = now_ms(), wall_live = 0;
  std::string pending;
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  cli.Get("/api/live?t=" + token, [&](const char* d, std::size_t n) {
    const double t = now_ms();
    pending.append(d, n);
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
      const std::string ev = pending.substr(0, end);
      if (ev.find("event: frames") == std::string::npos) continue;
      const nlohmann::json j = nlohmann::json::parse(ev.substr(ev.find("data: ") + 6));
      for (const auto& f : j["frames"]) {
        latency.push_back(t - f["c"].get<double>());
        ++frames;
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
  if (r.status != 0) {
    std::fprintf(stderr, "speechkit_live_bench: speechkit live failed (%d): %s\n", r.status, r.err.c_str());
    return 1;
  }
  std::printf("speechkit live --input, %.0f s of speech at %ld/s, one page following\n", seconds, rate);
  std::printf("  frames received          %zu, pitch records %zu\n", frames, records);
  std::printf("  latency capture -> page  median %6.1f ms   (budget <= 100 ms)\n", percentile(latency, 50));
  std::printf("                           99th   %6.1f ms   (budget <= 200 ms)\n", percentile(latency, 99));
  std::printf("                           max    %6.1f ms\n", percentile(latency, 100));
  std::printf("  processor while live     %6.2f %% of one core (%.2f s over %.1f s; budget <= 5 %%)\n",
              100.0 * cpu_live / wall_live, cpu_live, wall_live);
  std::printf("  whole run with the save  %.1f s wall\n", r.elapsed.count());
  return 0;
}
