// The viewer as the page meets it, on one long recording: `speechkit view` started as a user
// starts it, asked over loopback what the page asks, each figure printed beside a floor measured
// in the same run (a plain read of the bytes the answer is made from).
//
//   speechkit_view_bench [MINUTES] [--mono] [--reps N] [--baseline PROGRAM] [--dir FOLDER]
//
// MINUTES (default 60) of speech at 44.1 kHz, stereo FLAC (--mono: a 16-bit mono WAV), made by
// espeak-ng and sox and analysed by `speechkit analyse`; then, for this build's viewer on the
// set as analyse writes it, on the same set without NAME.view (a set analysed before it
// existed), and for PROGRAM (an earlier build's speechkit) on the set:
//   - the first opening of the entry (/api/entry, a new viewer each time);
//   - the whole recording's frames and waveform in 1400 columns (best and median of N);
//   - the first byte of a 1 s range of the WAV (best and median of N, at N places);
//   - 8 clients at once, each fetching what a page does (the entry, whole-file frames and
//     waveform, zoomed frames, 1 s ranges, and the whole WAV once), with the server's peak
//     resident memory.
// The files are made in FOLDER (kept) or in a temporary folder removed at the end.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "speechkit/tests/corpus.h"

using namespace speechkit_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::hours kLong{24};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double load_average() {
  double l = 0;
  std::sscanf(read_file("/proc/loadavg").c_str(), "%lf", &l);
  return l;
}

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double best() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

std::string ms(double s) {
  char b[32];
  std::snprintf(b, sizeof b, s < 0.01 ? "%.2f ms" : s < 1 ? "%.1f ms" : "%.2f s", s < 1 ? s * 1000 : s);
  return b;
}

// A plain read of a file's bytes [offset, offset + n) (all of it when n is 0), the second of two
// reads, so that both it and the server find the file in the page cache.
double plain_read(const std::string& path, std::uint64_t offset = 0, std::uint64_t n = 0) {
  double best = 1e30;
  std::vector<char> buf(1 << 20);
  for (int k = 0; k < 3; ++k) {
    const auto t = Clock::now();
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::uint64_t left = n ? n : ~std::uint64_t{0};
    while (left > 0 && in) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size())));
      left -= static_cast<std::uint64_t>(in.gcount());
      if (in.gcount() == 0) break;
    }
    if (k > 0) best = std::min(best, since(t));
  }
  return best;
}

std::size_t status_kb(pid_t pid, const char* field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtoul(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  return 0;
}

// A viewer running on a folder, stopped (SIGTERM) when this goes.
struct Viewer {
  testkit::Started run;
  int port = 0;
  std::string token;
  static testkit::RunOptions options(const std::string& program, const std::string& outdir) {
    testkit::RunOptions o;
    o.args = {program, "view", outdir, "--no-browser"};
    o.limit = kLong;
    return o;
  }
  Viewer(const std::string& program, const std::string& outdir) : run(testkit::start(options(program, outdir))) {
    const std::string lead = "http://127.0.0.1:";
    for (int i = 0; i < 2000; ++i) {
      const std::string out = run.out_so_far();
      const std::size_t at = out.find(lead), slash = out.find("/?t=", at);
      if (at != std::string::npos && slash != std::string::npos && out.find('\n', slash) != std::string::npos) {
        port = std::atoi(out.c_str() + at + lead.size());
        token = out.substr(slash + 4, out.find('\n', slash) - slash - 4);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the viewer printed no address: " + run.err_so_far());
  }
  ~Viewer() {
    ::kill(run.pid(), SIGTERM);
    run.wait(std::chrono::seconds(30));
  }
  std::string url(const std::string& path) const {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "t=" + token;
  }
  // A connection kept open from one request to the next, as a browser keeps its few.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_read_timeout(600, 0);
    c->set_keep_alive(true);
    return c;
  }
  // The time to the answer's first byte of body and to its end, on a new connection; throws
  // unless the status is ok.
  std::pair<double, double> time(const std::string& path, httplib::Headers headers = {}, int ok = 200,
                                 std::string* body = nullptr) const {
    return time(*client(), path, std::move(headers), ok, body);
  }
  std::pair<double, double> time(httplib::Client& c, const std::string& path, httplib::Headers headers = {},
                                 int ok = 200, std::string* body = nullptr) const {
    double first = -1;
    const auto t = Clock::now();
    auto r = c.Get(url(path), headers, [&](const char* data, std::size_t n) {
      if (first < 0) first = since(t);
      if (body) body->append(data, n);
      return true;
    });
    const double all = since(t);
    if (!r || r->status != ok)
      throw std::runtime_error(path + ": " + (r ? std::to_string(r->status) : httplib::to_string(r.error())));
    return {first, all};
  }
  nlohmann::json json(const std::string& path) const {
    std::string body;
    time(path, {}, 200, &body);
    return nlohmann::json::parse(body);
  }
};

struct Figures {
  double opening = 0, wave_ready = 0;
  Stats frames, wave, range_first;
  double rest_mb = 0, peak_mb = 0, eight_s = 0;
  std::string frames_body, wave_body, range_body;  // the answers, to set beside another build's
};

Figures measure(const std::string& program, const std::string& outdir, int reps, bool background) {
  Figures f;
  {
    // The first opening, a new viewer each time.
    Stats open;
    for (int k = 0; k < 3; ++k) {
      Viewer v(program, outdir);
      open.add(v.time("/api/entry/0").second);
    }
    f.opening = open.median();
  }
  Viewer v(program, outdir);
  const auto t = Clock::now();
  const nlohmann::json e = v.json("/api/entry/0");
  const long long frames = e["frames"], samples = e["audio"]["samples"], offset = e["audio"]["data_offset"],
                  rate = e["audio"]["rate"];
  const std::string whole_frames = "/api/frames/0?f0=0&f1=" + std::to_string(frames) + "&cols=1400";
  const std::string whole_wave = "/api/wave/0?s0=0&s1=" + std::to_string(samples) + "&cols=1400";
  // For a set without NAME.view: how long after the opening the waveform can be drawn.
  v.time(whole_wave);
  if (background) f.wave_ready = since(t);
  for (int k = 0; k < reps; ++k) f.frames.add(v.time(whole_frames).second);
  for (int k = 0; k < reps; ++k) f.wave.add(v.time(whole_wave).second);
  v.time(whole_frames, {}, 200, &f.frames_body);
  v.time(whole_wave, {}, 200, &f.wave_body);
  v.time("/api/audio/0.wav", {{"Range", "bytes=" + std::to_string(offset + samples) + "-" + std::to_string(offset + samples + 2 * rate - 1)}},
         206, &f.range_body);
  for (int k = 0; k < reps; ++k) {
    const long long s = (samples - rate) * (k + 1) / (reps + 1);
    const long long a = offset + 2 * s, b = a + 2 * rate - 1;
    f.range_first.add(
        v.time("/api/audio/0.wav", {{"Range", "bytes=" + std::to_string(a) + "-" + std::to_string(b)}}, 206).first);
  }

  // Eight clients at once, from the peak as it stands after the requests above.
  f.rest_mb = static_cast<double>(status_kb(v.run.pid(), "VmRSS:")) / 1024;
  write_file("/proc/" + std::to_string(v.run.pid()) + "/clear_refs", "5");
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  const auto t8 = Clock::now();
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      try {
        // One connection each, kept open (the viewer caps the connections one user holds).
        const auto conn = v.client();
        v.time(*conn, "/api/entry/0");
        v.time(*conn, whole_frames);
        v.time(*conn, whole_wave);
        for (int k = 0; k < 20; ++k) {
          const long long f0 = frames * (c * 20 + k) / 170;
          v.time(*conn, "/api/frames/0?f0=" + std::to_string(f0) + "&f1=" + std::to_string(std::min(f0 + 600, frames)) +
                 "&cols=1400");
          const long long s = (samples - rate) * (c * 20 + k) / 170, a = offset + 2 * s;
          v.time(*conn, "/api/audio/0.wav",
                 {{"Range", "bytes=" + std::to_string(a) + "-" + std::to_string(a + 2 * rate - 1)}}, 206);
        }
        v.time(*conn, "/api/audio/0.wav");
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "a client failed: %s\n", ex.what());
        failed = true;
      }
    });
  for (std::thread& c : clients) c.join();
  f.eight_s = since(t8);
  f.peak_mb = static_cast<double>(status_kb(v.run.pid(), "VmHWM:")) / 1024;
  if (failed) throw std::runtime_error("a client's request failed");
  return f;
}

void print(const char* what, const Figures& f, bool background) {
  std::printf("%s\n", what);
  std::printf("  %-44s %s\n", "first opening (/api/entry, new viewer)", ms(f.opening).c_str());
  if (background) std::printf("  %-44s %s\n", "the waveform ready after the opening", ms(f.wave_ready).c_str());
  std::printf("  %-44s best %s, median %s\n", "whole-file frames, 1400 columns", ms(f.frames.best()).c_str(),
              ms(f.frames.median()).c_str());
  std::printf("  %-44s best %s, median %s\n", "whole-file waveform, 1400 columns", ms(f.wave.best()).c_str(),
              ms(f.wave.median()).c_str());
  std::printf("  %-44s best %s, median %s\n", "1 s range of the WAV: first byte", ms(f.range_first.best()).c_str(),
              ms(f.range_first.median()).c_str());
  std::printf("  %-44s %.0f MB at rest before, peak %.0f MB (%.1f s)\n", "8 clients at once: resident memory",
              f.rest_mb, f.peak_mb, f.eight_s);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  int reps = 9;
  bool mono = false;
  std::string baseline, dir_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mono")
      mono = true;
    else if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else if (a == "--dir" && i + 1 < argc)
      dir_arg = argv[++i];
    else if (!a.empty() && a[0] != '-' && std::atof(a.c_str()) > 0)
      minutes = std::atof(a.c_str());
    else {
      std::fprintf(stderr,
                   "usage: speechkit_view_bench [MINUTES] [--mono] [--reps N] [--baseline PROGRAM] [--dir FOLDER]\n");
      return 2;
    }
  }
  try {
    ScratchDir temp("view_bench");
    const fs::path dir = dir_arg.empty() ? fs::path(temp.path()) : fs::path(dir_arg);
    fs::create_directories(dir);
    const std::string rec = (dir / (mono ? "long.wav" : "long.flac")).string();
    const std::string out = (dir / "out").string(), bare = (dir / "without-view").string();
    const std::string program = testkit::bin_path("speechkit");
    if (!fs::exists(rec)) {
      std::printf("making %.0f minutes of speech at 44.1 kHz %s in %s ...\n", minutes, mono ? "mono" : "stereo",
                  dir.c_str());
      const std::vector<std::string> voice = speech_files(dir / "voice", 1, 60.0);
      // The minute of speech over and over, a little noise under it, the channels apart.
      RunResult r = shell("sox " + quote(voice[0]) + " -r 44100 -b 16 " + quote((dir / "minute.wav").string()) +
                          (mono ? " remix 1" : " remix 1 1v0.8") + " dither -s");
      if (r.status == 0)
        r = shell("sox " + quote((dir / "minute.wav").string()) + " " + quote(rec) + " repeat " +
                  std::to_string(static_cast<int>(std::ceil(minutes)) - 1) + " trim 0 " + std::to_string(minutes * 60));
      if (r.status != 0) throw std::runtime_error("sox failed: " + r.out);
    }
    if (!fs::exists(out + "/index.csv")) {
      std::printf("speechkit analyse ...\n");
      const auto t = Clock::now();
      RunResult r = shell(quote(program) + " analyse " + quote(rec) + " -o " + quote(out) + " 2>&1", "", kLong);
      if (r.status != 0) throw std::runtime_error("speechkit analyse failed: " + r.out);
      std::printf("  %.1f s\n", since(t));
    }
    // The same set as one analysed before NAME.view: the other files linked, not copied.
    if (!fs::exists(bare)) {
      fs::create_directories(bare);
      for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() != ".view") fs::create_hard_link(e.path(), bare / e.path().filename());
    }
    const std::string stem = fs::path(rec).stem().string(), base = out + "/" + stem;
    const nlohmann::json facts = nlohmann::json::parse(read_file(base + ".json"));
    std::printf("\n%.0f minutes, %s; NAME.view %.0f MB, written in %.2f s of the analysis's %.1f s; load %.1f\n\n",
                minutes, facts["input"]["format"].get<std::string>().c_str(),
                static_cast<double>(fs::file_size(base + ".view")) / 1e6, facts["timings_s"]["view"].get<double>(),
                facts["timings_s"]["total"].get<double>(), load_average());

    // The floors: plain reads of what each answer is made from.
    const double npy = plain_read(base + ".env.npy") + plain_read(base + ".syn.npy");
    const double view = plain_read(base + ".view");
    const double small = plain_read(base + ".json") + plain_read(base + ".pitch.csv");
    const double range = plain_read(base + ".view", fs::file_size(base + ".view") / 2, 2 * 44100);
    std::printf("floors (a plain read of the files, from the page cache):\n");
    std::printf("  %-44s %s\n", "NAME.json and NAME.pitch.csv", ms(small).c_str());
    std::printf("  %-44s %s\n", "the two frame arrays (a scan of every frame)", ms(npy).c_str());
    std::printf("  %-44s %s\n", "NAME.view whole (every sample)", ms(view).c_str());
    std::printf("  %-44s %s\n\n", "1 s of samples (88 200 bytes)", ms(range).c_str());

    const Figures with = measure(program, out, reps, false), without = measure(program, bare, reps, true);
    print("this build, the set as speechkit analyse writes it:", with, false);
    print("this build, the same set without NAME.view:", without, true);
    auto same = [&](const Figures& a, const Figures& b) {
      return std::string(a.frames_body == b.frames_body ? "frames same" : "frames DIFFER") +
             (a.wave_body == b.wave_body ? ", waveform same" : ", waveform DIFFERS") +
             (a.range_body == b.range_body ? ", 1 s range same" : ", 1 s range DIFFERS");
    };
    std::printf("  %-44s %s\n", "answers beside the set with NAME.view", same(with, without).c_str());
    if (!baseline.empty()) {
      const Figures before = measure(baseline, out, reps, false);
      print(("baseline " + baseline + ":").c_str(), before, false);
      std::printf("  %-44s %s\n", "answers beside this build's", same(with, before).c_str());
    }
    std::printf("\nload %.1f at the end\n", load_average());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speechkit_view_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
