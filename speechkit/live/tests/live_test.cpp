// speechkit live on a generated tone played through --input and on a capture device of the
// test's own (ALSA's file plugin): the stream the page gets, the saved entry against
// `speechkit analyse` of the saved recording, stopping by SIGTERM and from the page, and the
// requests it refuses.
#include <algorithm>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "speechkit/index.h"
#include "speechkit/view/catalogue.h"
#include "testsupport/testkit.h"
#include "tools/amview/levels.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::RunOptions;
using testkit::ScratchDir;

// A harmonic tone (ten harmonics falling 1/k) whose f0 steps from 120 to 240 Hz at step_s, as
// 16-bit WAV, the same on both channels.
void write_tone(const std::string& path, long rate, int channels, double seconds, double step_s) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::size_t n = static_cast<std::size_t>(seconds * static_cast<double>(rate));
  std::vector<short> s(n * static_cast<std::size_t>(channels));
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f0 = static_cast<double>(i) / static_cast<double>(rate) < step_s ? 120 : 240;
    phase += 2 * M_PI * f0 / static_cast<double>(rate);
    double v = 0;
    for (int k = 1; k <= 10; ++k) v += std::sin(k * phase) / k;
    for (int c = 0; c < channels; ++c) s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = static_cast<short>(std::lround(v * 5000));
  }
  ASSERT_EQ(sf_writef_short(f, s.data(), static_cast<sf_count_t>(n)), static_cast<sf_count_t>(n));
  sf_close(f);
}

struct Event {
  std::string type;
  json data;
};

std::vector<Event> parse_events(const std::string& text) {
  std::vector<Event> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
    std::string type, data;
    std::istringstream lines(text.substr(at, end - at));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("event: ", 0) == 0) type = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data = line.substr(6);
    }
    if (!type.empty()) out.push_back({type, json::parse(data)});
  }
  return out;
}

// The program's address, once it has printed it.
struct Address {
  int port = 0;
  std::string token;
};
Address address_of(const testkit::Started& p) {
  Address a;
  EXPECT_TRUE(testkit::eventually([&] { return p.out_so_far().find("?t=") != std::string::npos; }));
  std::smatch m;
  const std::string out = p.out_so_far();
  if (std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{48}))"))) {
    a.port = std::stoi(m[1]);
    a.token = m[2];
  }
  return a;
}

std::string sse_of(const Address& a, std::chrono::seconds limit) {
  httplib::Client cli("127.0.0.1", a.port);
  cli.set_read_timeout(limit);
  std::string body;
  cli.Get("/api/live?t=" + a.token, [&](const char* d, std::size_t n) {
    body.append(d, n);
    return true;
  });
  return body;
}

std::vector<speechkit::IndexRow> index_of(const std::string& outdir) {
  std::string err;
  auto rows = speechkit::read_index(outdir + "/index.csv", &err);
  EXPECT_TRUE(rows) << err;
  return rows ? *rows : std::vector<speechkit::IndexRow>{};
}

std::vector<double> npy_values(const std::string& path) {
  const std::string b = testkit::read_file(path);
  if (b.size() < 10) return {};
  const std::size_t header = static_cast<unsigned char>(b[8]) | static_cast<unsigned char>(b[9]) << 8;
  return testkit::doubles_of(b.substr(10 + header));
}

bool leftovers(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

// The saved set beside what `speechkit analyse` writes for the saved recording (into ref):
// the arrays, pitch table and picture byte for byte, NAME.json but for its timings and the live
// facts. Returns the live facts.
json expect_set_as_analyse(const std::string& out, const std::string& path, const std::string& ref) {
  testkit::RunResult an = testkit::run({"speechkit", "analyse", path, "-o", ref});
  EXPECT_EQ(an.status, 0) << an.err;
  const std::string stem = fs::path(path).stem().string(), base = out + "/" + stem, rbase = ref + "/" + stem;
  for (const char* suffix : {".env.npy", ".syn.npy", ".pitch.csv", ".png"}) {
    const std::string mine = testkit::read_file(base + suffix);
    EXPECT_FALSE(mine.empty()) << suffix;
    EXPECT_TRUE(mine == testkit::read_file(rbase + suffix)) << suffix;
  }
  json mine = json::parse(testkit::read_file(base + ".json")), theirs = json::parse(testkit::read_file(rbase + ".json"));
  const json facts = mine["live"];
  for (json* j : {&mine, &theirs}) {
    j->erase("timings_s");
    j->erase("live");
  }
  EXPECT_EQ(mine, theirs);
  return facts;
}

class Live : public ::testing::Test {
 protected:
  ScratchDir dir{"live"};
  std::string out = dir / "out";
  RunOptions live(std::vector<std::string> args) {
    RunOptions o;
    o.args = {"speechkit", "live", "-o", out, "--no-browser"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    o.limit = std::chrono::milliseconds(60000);
    return o;
  }
};

TEST_F(Live, ATonePlayedInStreamsItsFramesAndPitchAndSavesWhatAnalyseWrites) {
  const std::string tone = dir / "tone.wav";
  write_tone(tone, 22050, 2, 3.0, 1.0);
  testkit::Started p = testkit::start(live({"--input", tone, "--seconds", "2"}));
  const Address a = address_of(p);
  ASSERT_GT(a.port, 0) << p.out_so_far() << p.err_so_far();
  const std::vector<Event> events = parse_events(sse_of(a, std::chrono::seconds(20)));
  testkit::RunResult r = p.wait();
  ASSERT_EQ(r.status, 0) << r.err;

  // One entry, 2 s of the tone, whole.
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(rows[0].duration_s, "2.000");
  EXPECT_EQ(rows[0].frames, "200");
  const std::string path = rows[0].path;
  ASSERT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex(R"(live-\d{8}-\d{6}\.wav)"))) << path;
  EXPECT_EQ(rows[0].name, fs::path(path).stem().string());
  EXPECT_EQ(rows[0].path_from_outdir, fs::path(path).filename().string());
  EXPECT_FALSE(leftovers(out));

  // The saved set is what the front door writes for the saved recording, byte for byte.
  const json facts = expect_set_as_analyse(out, path, dir / "ref");
  EXPECT_EQ(facts["source"], "file");
  const std::string base = out + "/" + fs::path(path).stem().string();

  // The stream: every frame once, in order, with the levels of the saved envelope and synchrony
  // on the fixed scale; the waveform's range of every frame; the tracker's records. (A machine
  // loaded enough to fall behind skips frames of the display, said in NAME.json: the frames that
  // came are still the saved ones, and with the skipped they make the whole.)
  std::vector<json> frames, pitch;
  std::size_t waves = 0;
  std::vector<std::string> types;
  for (const Event& e : events) {
    if (types.empty() || types.back() != e.type) types.push_back(e.type);
    if (e.type != "frames") continue;
    for (const json& f : e.data["frames"]) frames.push_back(f);
    for (const json& p : e.data["pitch"]) pitch.push_back(p);
    waves += e.data["wave"].size();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "frames", "saved", "end"}));
  const std::size_t skipped = static_cast<std::size_t>(std::lround(facts["skipped_s"].get<double>() * 100));
  EXPECT_EQ(facts["overruns"] == 0, skipped == 0) << facts.dump();
  ASSERT_EQ(frames.size() + skipped, 200u) << facts.dump();
  EXPECT_EQ(waves, frames.size());
  const std::vector<double> env = npy_values(base + ".env.npy"), syn = npy_values(base + ".syn.npy");
  ASSERT_EQ(env.size(), 200u * 40);
  // The saved arrays' values on the fixed scale (--levels absolute).
  const amview::ModelScale& scale = amview::model_scale(earmodel::shipped_coefficients());
  const amview::PanelLevels env_levels(scale.rest_env, scale.full_env, amview::Levels::Absolute, {});
  const amview::PanelLevels syn_levels(scale.rest_syn, scale.full_syn, amview::Levels::Absolute, {});
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t f = frames[i]["n"];
    ASSERT_TRUE(f < 200 && (i == 0 ? f <= skipped : f > frames[i - 1]["n"].get<std::size_t>())) << i << " " << f;
    if (skipped == 0) ASSERT_EQ(f, i);
    for (int c = 0; c < 40; c += 13) {
      EXPECT_EQ(frames[i]["l"][c], env_levels.level(c, env[f * 40 + c])) << f << " " << c;
      EXPECT_EQ(frames[i]["l"][40 + c], syn_levels.level(c, syn[f * 40 + c])) << f << " " << c;
    }
  }
  // Of a tone this loud the envelope reaches well up the scale somewhere in a frame.
  int loudest = -80;
  for (const json& f : frames)
    for (int v : f["l"]) loudest = std::max(loudest, v);
  EXPECT_GT(loudest, -40);
  // The pitch: the saved table's rows, record for record; 120 Hz (8000/66) before the step and
  // another pitch within five records (50 ms) after it. (The tracker takes this tone's 240 Hz for
  // its third subharmonic, 80 Hz: the lag of three whole periods, 100 samples, fits best.)
  std::vector<std::pair<double, double>> table;
  {
    std::istringstream csv(testkit::read_file(base + ".pitch.csv"));
    std::string line;
    std::getline(csv, line);
    while (std::getline(csv, line)) table.emplace_back(std::stod(line), std::stod(line.substr(line.find(',') + 1)));
  }
  // A streamed record is the table's row of its time.
  if (skipped == 0) ASSERT_EQ(pitch.size(), table.size());
  for (std::size_t i = 0; i < pitch.size(); ++i) {
    const double t = pitch[i][1];
    const auto row = std::lower_bound(table.begin(), table.end(), t - 1e-6,
                                      [](const std::pair<double, double>& r, double v) { return r.first < v; });
    ASSERT_TRUE(row != table.end()) << i << " " << t;
    const std::size_t n = static_cast<std::size_t>(row - table.begin());
    if (i > 0) ASSERT_GT(pitch[i][0].get<std::size_t>(), pitch[i - 1][0].get<std::size_t>()) << i;
    if (skipped == 0) ASSERT_EQ(n, i);
    EXPECT_NEAR(pitch[i][1].get<double>(), table[n].first, 1e-6) << i;
    EXPECT_NEAR(pitch[i][2].get<double>(), table[n].second, 1e-3) << i;
  }
  double first_other = -1;
  for (const auto& [t, f0] : table) {
    if (t > 0.05 && t < 0.99) {
      EXPECT_NEAR(f0, 121.21, 0.01) << t;
    }
    if (first_other < 0 && t > 0.05 && std::fabs(f0 - 121.21) > 1) first_other = t;
  }
  EXPECT_GE(first_other, 0.99);
  EXPECT_LE(first_other, 1.05);
}

// The machine falls behind: the analysis is held 0.7 s at 0.6 s into the recording while the
// capture goes on. Nothing is lost from the recording or its set; the display skips the blocks
// it fell behind by and says so; NAME.json counts the overrun.
TEST_F(Live, AnOverrunSkipsTheDisplayButLosesNothingSaved) {
  const std::string tone = dir / "tone.wav";
  write_tone(tone, 22050, 2, 3.0, 1.0);
  RunOptions o = live({"--input", tone, "--seconds", "2.5"});
  o.env["SPEECHKIT_LIVE_TEST_STALL"] = "60:700";
  testkit::Started p = testkit::start(o);
  const Address a = address_of(p);
  ASSERT_GT(a.port, 0) << p.err_so_far();
  const std::vector<Event> events = parse_events(sse_of(a, std::chrono::seconds(20)));
  testkit::RunResult r = p.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].duration_s, "2.500");
  const std::size_t total = std::stoul(rows[0].frames);
  const json facts = expect_set_as_analyse(out, rows[0].path, dir / "ref");
  // One overrun for the hold (a loaded machine may add its own), at least the hold less the
  // 0.2 s the display may fall behind, more while it catches up, never the whole.
  const std::size_t overruns = facts["overruns"];
  EXPECT_GE(overruns, 1u);
  EXPECT_GE(facts["skipped_s"].get<double>(), 0.45);
  EXPECT_LT(facts["skipped_s"].get<double>(), 2.5);

  // The display: frames in order with a gap for each overrun, each gap the frames its event
  // says it skipped, the hold's at least 40 of them, and the frames up to the end after it.
  std::vector<std::size_t> shown, said;
  std::size_t skipped = 0;
  for (const Event& e : events) {
    if (e.type != "frames") continue;
    if (e.data["skipped"] > 0) {
      said.push_back(e.data["skipped"].get<std::size_t>());
      skipped += said.back();
      EXPECT_EQ(e.data["overruns"], said.size());
    }
    for (const json& f : e.data["frames"]) shown.push_back(f["n"]);
  }
  EXPECT_EQ(said.size(), overruns);
  ASSERT_FALSE(said.empty());
  EXPECT_GE(*std::max_element(said.begin(), said.end()), 40u);
  EXPECT_NEAR(facts["skipped_s"].get<double>(), static_cast<double>(skipped) / 100, 0.0051);
  ASSERT_EQ(shown.size() + skipped, total);
  std::vector<std::size_t> gaps;
  for (std::size_t i = 0; i + 1 < shown.size(); ++i)
    if (shown[i + 1] != shown[i] + 1) gaps.push_back(shown[i + 1] - shown[i] - 1);
  EXPECT_EQ(gaps, said);
  EXPECT_EQ(shown.front(), 0u);
  EXPECT_EQ(shown.back(), total - 1);
}

TEST_F(Live, SigtermSavesAWholeEntry) {
  const std::string tone = dir / "tone.wav";
  write_tone(tone, 16000, 1, 20.0, 10.0);
  testkit::Started p = testkit::start(live({"--input", tone, "--format", "flac"}));
  ASSERT_TRUE(testkit::eventually([&] { return p.err_so_far().find("recording ") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ::kill(p.pid(), SIGTERM);
  testkit::RunResult r = p.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(fs::path(rows[0].path).extension(), ".flac");
  const double seconds = std::stod(rows[0].duration_s);
  // How much was played before the signal depends on the machine's load; any of it saved whole.
  EXPECT_GT(seconds, 0.0);
  EXPECT_LT(seconds, 10.0);
  const std::string base = out + "/" + fs::path(rows[0].path).stem().string();
  for (const char* suffix : {".env.npy", ".syn.npy", ".pitch.csv", ".png", ".json"})
    EXPECT_TRUE(testkit::file_exists(base + suffix)) << suffix;
  EXPECT_FALSE(leftovers(out));

  // The entry opens in the viewer like any analysed file.
  RunOptions v;
  v.args = {"speechkit", "view", out, "--no-browser"};
  v.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  testkit::Started viewer = testkit::start(v);
  const Address a = address_of(viewer);
  ASSERT_GT(a.port, 0) << viewer.err_so_far();
  httplib::Client cli("127.0.0.1", a.port);
  auto index = cli.Get("/api/index?t=" + a.token);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  const json entries = json::parse(index->body)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["viewable"], true) << entries[0];
  auto entry = cli.Get("/api/entry/0?t=" + a.token);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->status, 200);
  EXPECT_EQ(json::parse(entry->body)["frames"], std::stoul(rows[0].frames));
  ::kill(viewer.pid(), SIGTERM);
  viewer.wait();
}

// A page that stops reading (its socket's buffers tiny and full) is dropped once it is 600
// events (6 s) behind; the recording and the page that reads on never wait for it.
TEST_F(Live, APageThatReadsTooSlowlyIsDroppedNotWaitedFor) {
  const std::string tone = dir / "tone.wav";
  write_tone(tone, 16000, 1, 12.0, 6.0);
  testkit::Started p = testkit::start(live({"--input", tone, "--seconds", "11"}));
  const Address a = address_of(p);
  ASSERT_GT(a.port, 0) << p.err_so_far();
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(slow, 0);
  const int small = 1024;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(a.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string get = "GET /api/live?t=" + a.token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) + "\r\n\r\n";
  ASSERT_EQ(::send(slow, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  const std::vector<Event> events = parse_events(sse_of(a, std::chrono::seconds(30)));
  testkit::RunResult r = p.wait();
  ::close(slow);
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t frames = 0;
  for (const Event& e : events)
    if (e.type == "frames") frames += e.data["frames"].size();
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].duration_s, "11.000");
  const json facts = json::parse(testkit::read_file(out + "/" + fs::path(rows[0].path).stem().string() + ".json"));
  EXPECT_EQ(facts["live"]["pages_dropped"], 1);
  // The page that reads gets every frame, but those a loaded machine made the display skip.
  const auto skipped = static_cast<std::size_t>(std::lround(facts["live"]["skipped_s"].get<double>() * 100));
  EXPECT_EQ(frames + skipped, std::stoul(rows[0].frames)) << facts["live"].dump();
}

// SIGTERM while the analysis is held (0.6 s in, for 2 s): what was captured before it, waiting
// in the queue, is saved with the rest.
TEST_F(Live, AStopWhileBehindSavesWhatWasCapturedBeforeIt) {
  const std::string tone = dir / "tone.wav";
  write_tone(tone, 16000, 1, 10.0, 5.0);
  RunOptions o = live({"--input", tone});
  o.env["SPEECHKIT_LIVE_TEST_STALL"] = "60:2000";
  testkit::Started p = testkit::start(o);
  ASSERT_TRUE(testkit::eventually([&] { return p.err_so_far().find("recording ") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(p.pid(), SIGTERM);
  testkit::RunResult r = p.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  // More than the 0.6 s before the hold (the queued blocks are kept), and the stop was taken
  // before the tone's end (how much sooner depends on the machine's load).
  EXPECT_GE(std::stod(rows[0].duration_s), 1.3);
  EXPECT_LT(std::stod(rows[0].duration_s), 9.0);
}

// The browser is handed a page only this user can read, never the address with its token:
// a command line is readable by every user of the machine.
TEST_F(Live, TheBrowserIsNeverGivenTheToken) {
  const std::string tone = dir / "tone.wav";
  write_tone(tone, 16000, 1, 1.0, 1.0);
  const std::string bin = dir / "bin", said = dir / "xdg-open.args";
  fs::create_directories(bin);
  testkit::write_file(bin + "/xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + said + "\ncat \"$1\" >> " + said + ".page\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  RunOptions o = live({"--input", tone, "--seconds", "1"});
  o.args.erase(std::find(o.args.begin(), o.args.end(), "--no-browser"));
  o.env = {{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", std::nullopt}, {"PATH", bin + ":/usr/bin:/bin"}};
  const testkit::RunResult r = testkit::run(o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t at = r.out.find("/?t=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string token = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
  ASSERT_TRUE(testkit::eventually([&] { return testkit::file_exists(said); }));
  const std::string args = testkit::read_file(said);
  EXPECT_EQ(args.find(token), std::string::npos) << args;
  EXPECT_NE(testkit::read_file(said + ".page").find(token), std::string::npos) << "the page forwards to the address";
}

TEST_F(Live, StopIsTakenOnlyFromThisServersPageAndEachStopSavesAnEntry) {
  const std::string tone = dir / "tone.wav";
  write_tone(tone, 16000, 1, 30.0, 15.0);
  testkit::Started p = testkit::start(live({"--input", tone}));
  const Address a = address_of(p);
  ASSERT_GT(a.port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(a.port), origin = "http://" + host;
  httplib::Client cli("127.0.0.1", a.port);
  cli.set_read_timeout(std::chrono::seconds(10));
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  const std::string t = "?t=" + a.token;
  const Case refused[] = {
      {"no token", "POST", "/api/stop", {{"Origin", origin}}, 403},
      {"a wrong token", "POST", "/api/stop?t=" + std::string(48, '0'), {{"Origin", origin}}, 403},
      {"another site's page", "POST", "/api/stop" + t, {{"Origin", "http://evil.example"}}, 403},
      {"another port's page", "POST", "/api/stop" + t, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"no Origin", "POST", "/api/stop" + t, {}, 403},
      {"a foreign Host", "POST", "/api/stop" + t, {{"Origin", origin}, {"Host", "evil.example"}}, 403},
      {"GET", "GET", "/api/stop" + t, {{"Origin", origin}}, 405},
      {"POST elsewhere", "POST", "/api/config" + t, {{"Origin", origin}}, 405},
      {"a drawing report from another site", "POST", "/api/drawn" + t, {{"Origin", "http://evil.example"}}, 403},
      {"a drawing report without the token", "POST", "/api/drawn", {{"Origin", origin}}, 403},
      {"a drawing report by GET", "GET", "/api/drawn" + t, {{"Origin", origin}}, 405},
  };
  for (const Case& c : refused) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
  }
  EXPECT_EQ(p.err_so_far().find("saved"), std::string::npos) << "nothing stopped the recording";

  // The page's report of what it drew, put on the server's clock: a frame drawn 40 ms before the
  // report was sent was drawn about 40 ms before it came, which is no later than now.
  const Case reports[] = {
      {"not JSON", "POST", "", {}, 400},
      {"no frames", "POST", R"({"now": 5000})", {}, 400},
      {"drawn after it was sent", "POST", R"({"now": 5000, "frames": [[3, 7, 5001]]})", {}, 400},
      {"last before first", "POST", R"({"now": 5000, "frames": [[7, 3, 4960]]})", {}, 400},
      {"a good one", "POST", R"({"now": 5000, "frames": [[3, 7, 4960]]})", {}, 204},
  };
  for (const Case& c : reports) {
    auto res = cli.Post("/api/drawn" + t, httplib::Headers{{"Origin", origin}}, c.path, "text/plain");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
  }
  const double sent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  json drawn;
  {
    httplib::Client follower("127.0.0.1", a.port);
    follower.set_read_timeout(std::chrono::seconds(10));
    std::string body;
    follower.Get("/api/live?t=" + a.token, [&](const char* d, std::size_t n) {
      body.append(d, n);
      for (const Event& e : parse_events(body))
        if (e.type == "drawn") drawn = e.data;
      return drawn.is_null();
    });
  }
  ASSERT_FALSE(drawn.is_null());
  ASSERT_EQ(drawn["frames"].size(), 1u);
  EXPECT_EQ(drawn["frames"][0][0], 3);
  EXPECT_EQ(drawn["frames"][0][1], 7);
  EXPECT_LT(drawn["frames"][0][2].get<double>(), sent - 40 + 0.01);
  EXPECT_GT(drawn["frames"][0][2].get<double>(), sent - 40 - 2000);

  // The page's stop with ?next=1 saves and records on; the plain one saves and ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto res = cli.Post("/api/stop" + t + "&next=1", httplib::Headers{{"Origin", origin}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  ASSERT_TRUE(testkit::eventually([&] { return p.err_so_far().find("saved") != std::string::npos; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next entry gets a name of its own
  res = cli.Post("/api/stop" + t, httplib::Headers{{"Origin", "http://localhost:" + std::to_string(a.port)}}, "",
                 "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  testkit::RunResult r = p.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].path, rows[1].path);
  for (const auto& row : rows) EXPECT_EQ(row.status, "done") << row.path;
}

// A capture device of the test's own: ALSA's file plugin reading a raw file, over the null
// device (which keeps no time).
TEST_F(Live, RecordsFromTheDefaultCaptureDevice) {
  std::vector<std::int16_t> samples(48000 * 2 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 200.0 * static_cast<double>(i / 2) / 44100.0));
  testkit::write_file(dir / "in.raw", testkit::sample_bytes(samples));
  testkit::write_file(dir / "asound.conf", "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
                                           "  infile \"" + dir / "in.raw" + "\"\n  format \"raw\"\n}\n");
  RunOptions o = live({"--seconds", "1"});
  o.env["ALSA_CONFIG_PATH"] = dir / "asound.conf";
  testkit::RunResult r = testkit::run(o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(rows[0].duration_s, "1.000");
  json facts = json::parse(testkit::read_file(out + "/" + fs::path(rows[0].path).stem().string() + ".json"));
  EXPECT_EQ(facts["live"]["source"], "device");
}

// The device goes away after 150 blocks (1.5 s at 44100/s) while the analysis is held back,
// so that a page is following when it does: the message on standard error and on the page,
// exit 1, and the 1.5 s recorded until then saved whole.
TEST_F(Live, ADeviceThatGoesAwaySaysSoAndSavesWhatItRecorded) {
  std::vector<std::int16_t> samples(44100 * 2 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 150.0 * static_cast<double>(i / 2) / 44100.0));
  testkit::write_file(dir / "in.raw", testkit::sample_bytes(samples));
  testkit::write_file(dir / "asound.conf", "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
                                           "  infile \"" + dir / "in.raw" + "\"\n  format \"raw\"\n}\n");
  RunOptions o = live({});
  o.env["ALSA_CONFIG_PATH"] = dir / "asound.conf";
  o.env["SPEECHKIT_LIVE_TEST_DEVICE_FAILS_AFTER"] = "150";
  o.env["SPEECHKIT_LIVE_TEST_STALL"] = "0:2000";
  testkit::Started p = testkit::start(o);
  const Address a = address_of(p);
  ASSERT_GT(a.port, 0) << p.err_so_far();
  const std::vector<Event> events = parse_events(sse_of(a, std::chrono::seconds(30)));
  testkit::RunResult r = p.wait();
  EXPECT_EQ(r.status, 1) << r.err;
  // It ended in order, having said all it had to.
  EXPECT_TRUE(r.err.ends_with("speechkit live: stopped\n")) << r.err;
  EXPECT_NE(r.err.find("speechkit live: the input device default failed: Device unavailable; what was recorded "
                       "until then is saved\n"),
            std::string::npos)
      << r.err;
  std::vector<std::string> types;
  std::string told;
  for (const Event& e : events) {
    if (types.empty() || types.back() != e.type) types.push_back(e.type);
    if (e.type == "problem") told = e.data["message"];
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "frames", "problem", "saved", "end"}));
  EXPECT_EQ(told, "the input device default failed: Device unavailable");
  const std::vector<speechkit::IndexRow> rows = index_of(out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(rows[0].duration_s, "1.500");
  EXPECT_FALSE(leftovers(out));
  const json facts = expect_set_as_analyse(out, rows[0].path, dir / "ref");
  EXPECT_EQ(facts["source"], "device");
  EXPECT_EQ(facts["overruns"], 1);  // the held analysis
}

TEST_F(Live, NoInputDeviceSaysSoAndSuggestsInput) {
  testkit::write_file(dir / "asound.conf", "pcm.!default {\n  type hw\n  card 9\n}\n");
  RunOptions o = live({});
  o.env["ALSA_CONFIG_PATH"] = dir / "asound.conf";
  testkit::RunResult r = testkit::run(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("speechkit live: no input device", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("--input FILE"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(testkit::file_exists(out + "/index.csv"));
}

}  // namespace
