// The viewer's server without a browser: the .npy reader's reasons, the token, and every route
// against a hand-made output folder, through a real HTTP client on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "soundio/soundio.h"
#include "speechkit/view/catalogue.h"
#include "speechkit/view/npy.h"
#include "speechkit/view/server.h"
#include "testsupport/testkit.h"

namespace fs = std::filesystem;
using namespace speechkit::view;
using nlohmann::json;

namespace {

std::string npy_bytes(const std::string& header_dict, const std::vector<double>& values, int version = 1) {
  std::string h = header_dict;
  const std::size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + h.size() + 1) % 64) h += ' ';
  h += '\n';
  std::string b = std::string("\x93NUMPY", 6) + static_cast<char>(version) + '\0';
  if (version == 1) {
    b += static_cast<char>(h.size() & 0xff);
    b += static_cast<char>(h.size() >> 8);
  } else {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((h.size() >> (8 * i)) & 0xff);
  }
  b += h;
  b.append(reinterpret_cast<const char*>(values.data()), values.size() * 8);
  return b;
}

std::string npy_of(std::size_t rows, std::size_t cols, const std::vector<double>& v) {
  return npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(cols) + "), }",
                   v);
}

// Frame f, channel c of panel 0 (the envelope); panel 1 (the synchrony) holds half of it.
// Channel 0 rises with the frame (a column's largest value is its last frame's) and channel 1
// falls (its first frame's), so that every column says which frames it took; channel 2 is below
// zero, which the picture takes as zero. Maxima: 12 and 6.
double value_at(int panel, std::size_t f, int c) {
  const double v = c == 0   ? static_cast<double>(f + 1)
                   : c == 1 ? static_cast<double>(12 - f)
                   : c == 2 ? -1.0
                            : static_cast<double>((f * 7 + static_cast<std::size_t>(c) * 3) % 10) / 2;
  return panel ? v / 2 : v;
}

std::vector<double> frames_of(int panel, std::size_t frames) {
  std::vector<double> v;
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < kChannels; ++c) v.push_back(value_at(panel, f, c));
  return v;
}

TEST(ViewNpy, ReadsWholeArraysAndSaysWhyOthersCannotBeShown) {
  const std::vector<double> six = {1, 2, 3, 4, 5, -6.5};
  Matrix m;
  std::string reason;
  ASSERT_TRUE(parse_npy(npy_of(3, 2, six), &m, &reason)) << reason;
  EXPECT_EQ(m.rows, 3u);
  EXPECT_EQ(m.cols, 2u);
  EXPECT_EQ(m.values, six);
  ASSERT_TRUE(parse_npy(npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }", six, 2), &m,
                        &reason))
      << reason;
  EXPECT_EQ(m.rows, 2u);

  const std::string good = npy_of(3, 2, six);
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "empty"},
      {"not npy", "RIFF....WAVEfmt ", "not a NumPy file"},
      {"cut in data", good.substr(0, good.size() - 8), "cut short: holds 40 data bytes"},
      {"cut in header", good.substr(0, 30), "cut short inside its header"},
      {"extra bytes", good + "xx", "has extra bytes"},
      {"float32", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }", six),
       "holds <f4 values"},
      {"big-endian", npy_bytes("{'descr': '>f8', 'fortran_order': False, 'shape': (3, 2), }", six),
       "holds >f8"},
      {"fortran", npy_bytes("{'descr': '<f8', 'fortran_order': True, 'shape': (3, 2), }", six), "Fortran"},
      {"1-d", npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (6,), }", six), "1-dimensional"},
      {"huge shape",
       npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999999999, 40), }", six),
       "cut short"},
      {"overflowing shape",
       npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (4611686018427387904, 4), }", six),
       "cut short"},
      {"no shape", npy_bytes("{'descr': '<f8', 'fortran_order': False, }", six), "no readable shape"},
      // 2305843009213693953 x 8 bytes is 2^64 + 8: a count that wraps to the 8 bytes there are.
      {"wrapping shape",
       npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2305843009213693953), }", {1.0}),
       "cut short: holds 8 data bytes, its header announces 1 x 2305843009213693953 values"},
      {"type without its quote", npy_bytes("{'descr': '<f8, 'fortran_order': False, 'shape': (3, 2), }", six),
       "its header names no data type"},
      {"version 9", std::string("\x93NUMPY\x09\x00\x10\x00", 10) + std::string(16, ' '), "version 9"},
  };
  for (const Case& c : cases) {
    reason.clear();
    EXPECT_FALSE(parse_npy(c.bytes, &m, &reason)) << c.what;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    EXPECT_EQ(reason.find("'shape'"), std::string::npos) << c.what << ": the header is echoed: " << reason;
  }
  EXPECT_FALSE(read_npy("/nonexistent/a.env.npy", &m, &reason));
  EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
}

TEST(ViewToken, MatchesOnlyItself) {
  const std::string t = make_token();
  EXPECT_EQ(t.size(), 48u);
  EXPECT_NE(t, make_token());
  EXPECT_TRUE(token_matches(t, t));
  for (const std::string& other : {std::string(), t.substr(0, 47), t + "0", std::string(48, '0'),
                                   t.substr(0, 47) + (t[47] == 'a' ? "b" : "a")})
    EXPECT_FALSE(token_matches(other, t)) << other;
}

TEST(ViewLevels, AreThoseOfTheModelPicture) {
  // -80 at zero and below, 0 at the maximum and above, truncated towards zero in between.
  struct Case {
    double v, max;
    int level;
  } cases[] = {{0.0, 4.0, -80}, {-1.0, 4.0, -80}, {4.0, 4.0, 0},  {1.0, 4.0, -60}, {1.01, 4.0, -59},
               {2.0, 4.0, -40}, {3.99, 4.0, 0},   {8.0, 4.0, 0},  {0.005, 4.0, -79},
               {3.0, 0.0, -80},  // a panel that never rose above zero
               {3.0, -2.0, -80}};
  for (const Case& c : cases) EXPECT_EQ(level_of(c.v, c.max), c.level) << c.v << " of " << c.max;
  EXPECT_EQ(lowest_level(), -80);
  EXPECT_EQ(highest_level(), 0);
}

TEST(ViewFrames, RunFromChunkToChunk) {
  // A new run at the first frame of every 32756-sample chunk: 205 frames of 160 samples a chunk.
  struct Case {
    std::size_t frames;
    int frame_samples;
    std::vector<FrameRun> runs;
  } cases[] = {
      {0, 160, {}},
      {1, 160, {{0, 0}}},
      {205, 160, {{0, 0}}},
      {206, 160, {{0, 0}, {205, 32756}}},
      {251, 160, {{0, 0}, {205, 32756}}},
      {411, 160, {{0, 0}, {205, 32756}, {410, 65512}}},
      {700, 100, {{0, 0}, {328, 32756}, {656, 65512}}},
      {5, 32756, {{0, 0}}},    // every frame a chunk, all alike
      {40000, 1, {{0, 0}}},    // every sample a frame
      {3, 20000, {{0, 0}, {2, 32756}}},  // two frames a chunk, the second shorter
  };
  for (const Case& c : cases) {
    const std::vector<FrameRun> runs = frame_runs(c.frames, c.frame_samples);
    ASSERT_EQ(runs.size(), c.runs.size()) << c.frames << " frames of " << c.frame_samples;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].frame, c.runs[i].frame) << c.frames << " frames of " << c.frame_samples << ", run " << i;
      EXPECT_EQ(runs[i].sample, c.runs[i].sample) << c.frames << " frames of " << c.frame_samples << ", run " << i;
    }
  }
}

// An output folder as `speechkit analyse` leaves it, with one good entry, one whose envelope is
// damaged, one failed input and one whose outputs are gone; and a server on it.
class ViewServer : public ::testing::Test {
 protected:
  static constexpr std::size_t kFrames = 12;
  testkit::ScratchDir dir{"view"};
  std::string out = dir / "out";
  std::vector<float> samples;
  std::string token = make_token();
  std::unique_ptr<Catalogue> cat;
  httplib::Server svr;
  std::thread thread;
  int port = 0;

  void SetUp() override {
    fs::create_directories(out + "/sub");
    fs::create_directories(dir / "rec/sub");
    // 16-bit values, so that the WAV holds them exactly.
    for (int i = 0; i < 8000; ++i)
      samples.push_back(
          static_cast<float>(std::lround(std::sin(i * 0.05) * 16000 * (i % 7 ? 1 : -1)) / 32768.0));
    std::size_t offset = 0;
    testkit::write_file(dir / "rec/sub/a.wav", wav_of(samples, 8000, &offset));
    testkit::write_file(dir / "rec/b.wav", wav_of(samples, 8000, &offset));
    const std::string a = dir / "rec/sub/a.wav", b = dir / "rec/b.wav";
    auto facts = [&](const std::string& path, json settings) {
      return json{{"input", {{"path", path}, {"bytes", fs::file_size(path)}}},
                  {"settings", settings},
                  {"model", {{"samples", 1920}}}}
          .dump();
    };
    // a's NAME.json does not say its frame length (10 ms, then); b's says 12.5 ms.
    testkit::write_file(out + "/sub/a.json", facts(a, {{"channel", "mean"}}));
    testkit::write_file(out + "/sub/a.env.npy", npy_of(kFrames, 40, frames_of(0, kFrames)));
    testkit::write_file(out + "/sub/a.syn.npy", npy_of(kFrames, 40, frames_of(1, kFrames)));
    testkit::write_file(out + "/sub/a.pitch.csv", "time_s,f0_hz,voiced\n0.015000,0,0\n0.025000,120.5,1\n");
    testkit::write_file(out + "/b.json", facts(b, {{"channel", "mean"}, {"earmodel", {{"frame_ms", 12.5}}}}));
    const std::string env = npy_of(kFrames, 40, frames_of(0, kFrames));
    testkit::write_file(out + "/b.env.npy", env.substr(0, env.size() - 100));
    testkit::write_file(out + "/b.syn.npy", npy_of(kFrames, 40, frames_of(1, kFrames)));
    testkit::write_file(out + "/b.pitch.csv", "time_s,f0_hz,voiced\n");
    testkit::write_file(
        out + "/index.csv",
        "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n" + (dir / "rec/broken.wav") +
            ",,failed,,,,\"cannot read: Format not recognised.\"\n" + a + ",1.000,done,12,0.5000,120.50,\n" +
            b + ",1.000,done,12,0.0000,0.00,\n" + (dir / "rec/gone.wav") + ",1.000,done,12,0.0000,0.00,\n");
    CatalogueOptions options;
    options.scratch = dir.path();  // the recordings read in the background are kept here
    cat = std::make_unique<Catalogue>(out, options);
    port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    install_routes(svr, *cat, token, port);
    thread = std::thread([this] { svr.listen_after_bind(); });
    ASSERT_TRUE(testkit::eventually([this] { return svr.is_running(); }));
  }
  void TearDown() override {
    svr.stop();
    if (thread.joinable()) thread.join();
  }
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port);
    const char sep = path.find('?') == std::string::npos ? '?' : '&';
    return c.Get(path + sep + "t=" + token, headers);
  }
  // The entry number of an input path.
  std::size_t entry(const std::string& name) {
    for (std::size_t n = 0; n < cat->entries().size(); ++n)
      if (cat->entries()[n].row.path.ends_with(name)) return n;
    return 999;
  }
};

TEST_F(ViewServer, AnswersOnlyWithTheTokenAndOnlyGetAndHead) {
  httplib::Client c("127.0.0.1", port);
  struct Case {
    std::string what, path;
    int status;
  } cases[] = {
      {"no token", "/", 403},
      {"no token, api", "/api/index", 403},
      {"wrong token", "/api/index?t=" + std::string(48, 'a'), 403},
      {"token cut short", "/api/index?t=" + token.substr(0, 47), 403},
      {"token", "/api/index?t=" + token, 200},
      {"page", "/?t=" + token, 200},
  };
  for (const Case& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    if (k.status == 403) {
      EXPECT_NE(r->body.find("token"), std::string::npos) << k.what;
      EXPECT_EQ(r->body.find("sub/a"), std::string::npos) << k.what;
    }
  }
  auto page = c.Get("/?t=" + token);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

  auto rebound = c.Get("/api/index?t=" + token, {{"Host", "evil.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound->status, 403);

  const std::string api = "/api/index?t=" + token;
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = api;
    auto r = c.send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
  }
  auto head = c.Head("/api/index?t=" + token);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(ViewServer, ThePageIsItsModulesAndThePanelsTheServerLists) {
  httplib::Client c("127.0.0.1", port);
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/", "text/html; charset=utf-8"},         {"/page.js", "text/javascript; charset=utf-8"},
               {"/scale.js", "text/javascript; charset=utf-8"}, {"/draw.js", "text/javascript; charset=utf-8"},
               {"/api.js", "text/javascript; charset=utf-8"},   {"/sound.js", "text/javascript; charset=utf-8"},
               {"/page.css", "text/css; charset=utf-8"}};
  for (const Case& k : cases) {
    auto r = get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200) << k.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), k.type) << k.path;
    EXPECT_EQ(r->body.find("@TOKEN@"), std::string::npos) << k.path;
    EXPECT_EQ(c.Get(k.path)->status, 403) << k.path;
  }
  // The modules name each other with the token, which the server puts in.
  EXPECT_NE(get("/page.js")->body.find("./scale.js?t=" + token + "'"), std::string::npos);
  EXPECT_NE(get("/")->body.find("<script type=\"module\" src=\"page.js?t=" + token + "\">"), std::string::npos);
  for (const char* path : {"/pageXjs", "/scale.json", "/package.json", "/index.html"})
    EXPECT_EQ(get(path)->status, 404) << path;

  const json panels = json::parse(get("/api/index")->body)["panels"];
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0]["key"], "env");
  EXPECT_EQ(panels[0]["name"], "envelope");
  EXPECT_EQ(panels[0]["label"], "Envelope (mean rate)");
  EXPECT_EQ(panels[1]["key"], "syn");
  EXPECT_EQ(panels[1]["label"], "Synchrony");
  for (const json& p : panels) {
    EXPECT_EQ(p["channels"], 40);
    EXPECT_EQ(p["levels"], json({-80, 0}));
    // One colour a level, -80 first: amview's heat ramp.
    ASSERT_EQ(p["colours"].size(), 81u);
    EXPECT_EQ(p["colours"][0], json({0, 0, 0}));
    EXPECT_EQ(p["colours"][20], json({30, 20, 110}));
    EXPECT_EQ(p["colours"][30], json({110, 30, 100}));
    EXPECT_EQ(p["colours"][40], json({190, 40, 90}));
    EXPECT_EQ(p["colours"][80], json({255, 245, 180}));
  }
}

TEST_F(ViewServer, ServesOnlyTheIndexsEntriesByNumber) {
  auto r = get("/api/index");
  ASSERT_EQ(r->status, 200);
  json idx = json::parse(r->body);
  ASSERT_EQ(idx["entries"].size(), 4u);
  const json& failed = idx["entries"][entry("broken.wav")];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["viewable"], false);
  EXPECT_EQ(failed["note"], "cannot read: Format not recognised.");
  EXPECT_EQ(idx["entries"][entry("a.wav")]["viewable"], true);
  EXPECT_EQ(idx["entries"][entry("gone.wav")]["viewable"], false);

  for (const char* path :
       {"/api/entry/4", "/api/entry/99999999999999999999", "/api/entry/-1", "/api/entry/0/../../index.csv",
        "/index.csv", "/sub/a.env.npy", "/api/frames/x", "/api/audio/4.wav", "/api/file?name=index.csv",
        "/etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/page.js/../index.csv"}) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("path,duration_s"), std::string::npos) << path;
    EXPECT_EQ(res->body.find("NUMPY"), std::string::npos) << path;
  }
}

TEST_F(ViewServer, FramesComeDecimatedWithTheModelPicturesLevels) {
  const std::size_t a = entry("a.wav");
  auto facts = json::parse(get("/api/entry/" + std::to_string(a))->body);
  EXPECT_EQ(facts["frames"], kFrames);
  EXPECT_EQ(facts["env"]["max"], 12.0);
  EXPECT_EQ(facts["syn"]["max"], 6.0);
  EXPECT_EQ(facts["env"]["error"], "");
  EXPECT_EQ(facts["cf_hz"].size(), 40u);
  EXPECT_EQ(facts["cf_hz"][0], 6400.0);  // coeff.dat's first number of channel 0's line
  EXPECT_GT(facts["cf_hz"][0].get<double>(), facts["cf_hz"][39].get<double>());  // channel 0 is the highest
  EXPECT_EQ(facts["model"],
            json({{"samples", 1920},
                  {"rate", 16000},
                  {"frame_samples", 160},
                  {"chunk_samples", 32756},
                  {"frame_runs", {{"frame", {0}}, {"sample", {0}}}}}));
  EXPECT_EQ(facts["pitch"]["f0"], json({0.0, 120.5}));
  EXPECT_EQ(facts["audio"]["rate"], 8000);
  EXPECT_EQ(facts["audio"]["samples"], samples.size());

  // Column i of C over frames f0..f1 takes the largest value of each channel over its frames:
  // channel 0 that of the column's last frame, channel 1 that of its first.
  struct Case {
    long f0, f1, cols;
    std::vector<double> ch0, ch1;  // the envelope's values, column by column
    std::vector<int> level0, level1;
  } cases[] = {
      {2, 5, 10, {3, 4, 5}, {10, 9, 8}, {-60, -53, -46}, {-13, -20, -26}},
      {0, 12, 5, {2, 4, 7, 9, 12}, {12, 10, 8, 5, 3}, {-66, -53, -33, -20, 0}, {0, -13, -26, -46, -60}},
      {1, 12, 2, {6, 12}, {11, 6}, {-40, 0}, {-6, -40}},
      {11, 12, 1, {12}, {1}, {0}, {-73}},
      {0, 12, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       {-73, -66, -60, -53, -46, -40, -33, -26, -20, -13, -6, 0}, {0, -6, -13, -20, -26, -33, -40, -46, -53, -60, -66, -73}},
  };
  for (const Case& k : cases) {
    const std::string q = std::to_string(k.f0) + ".." + std::to_string(k.f1) + " in " + std::to_string(k.cols);
    auto r = get("/api/frames/" + std::to_string(a) + "?f0=" + std::to_string(k.f0) +
                 "&f1=" + std::to_string(k.f1) + "&cols=" + std::to_string(k.cols));
    ASSERT_EQ(r->status, 200) << r->body;
    const std::size_t columns = k.ch0.size();
    ASSERT_EQ(r->get_header_value("X-Columns"), std::to_string(columns)) << q;
    ASSERT_EQ(r->body.size(), columns * 80 * 5) << q;
    auto level = [&](std::size_t i, int p, int c) {
      return static_cast<std::int8_t>(r->body[i * 80 + static_cast<std::size_t>(p * 40 + c)]);
    };
    auto value = [&](std::size_t i, int p, int c) {
      float v;
      std::memcpy(&v, r->body.data() + columns * 80 + (i * 80 + static_cast<std::size_t>(p * 40 + c)) * 4, 4);
      return v;
    };
    for (std::size_t i = 0; i < columns; ++i)
      for (int p = 0; p < 2; ++p) {  // the synchrony: half the values, the same levels
        const float half = p ? 0.5f : 1.0f;
        EXPECT_EQ(value(i, p, 0), half * static_cast<float>(k.ch0[i])) << q << " column " << i << " panel " << p;
        EXPECT_EQ(value(i, p, 1), half * static_cast<float>(k.ch1[i])) << q << " column " << i << " panel " << p;
        EXPECT_EQ(value(i, p, 2), -half) << q << " column " << i << " panel " << p;
        EXPECT_EQ(level(i, p, 0), k.level0[i]) << q << " column " << i << " panel " << p;
        EXPECT_EQ(level(i, p, 1), k.level1[i]) << q << " column " << i << " panel " << p;
        EXPECT_EQ(level(i, p, 2), -80) << q << " column " << i << " panel " << p;
      }
  }
  // Channel 6 of frames 0..4 in 2 columns (0-1, 2-4) holds 4, 2.5 | 1, 4.5, 3: the largest lies
  // inside a column as well.
  auto r = get("/api/frames/" + std::to_string(a) + "?f0=0&f1=5&cols=2");
  ASSERT_EQ(r->status, 200);
  float v[4];
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < 2; ++p) std::memcpy(&v[i * 2 + p], r->body.data() + 2 * 80 + (i * 80 + p * 40 + 6) * 4, 4);
  EXPECT_EQ(std::vector<float>(v, v + 4), std::vector<float>({4.0f, 2.0f, 4.5f, 2.25f}));
  EXPECT_EQ(static_cast<std::int8_t>(r->body[6]), -53);       // 4 of 12: -53.3
  EXPECT_EQ(static_cast<std::int8_t>(r->body[80 + 6]), -50);  // 4.5 of 12

  for (const char* q : {"f0=0&f1=13&cols=5", "f0=5&f1=5&cols=5", "f0=0&f1=4&cols=0", "f0=a&f1=4&cols=2",
                        "f1=4&cols=2", "f0=0&f1=4&cols=99999"}) {
    auto bad = get("/api/frames/" + std::to_string(a) + "?" + q);
    EXPECT_EQ(bad->status, 400) << q;
    EXPECT_NE(bad->body.find("parameter"), std::string::npos) << q << ": " << bad->body;
  }
}

TEST_F(ViewServer, ADamagedArrayShowsItsReasonAndTheRestStillServes) {
  const std::size_t b = entry("b.wav");
  auto facts = json::parse(get("/api/entry/" + std::to_string(b))->body);
  EXPECT_NE(facts["env"]["error"].get<std::string>().find("cut short: holds 3740 data bytes"),
            std::string::npos)
      << facts["env"];
  EXPECT_EQ(facts["syn"]["error"], "");
  EXPECT_EQ(facts["frames"], kFrames);
  auto r = get("/api/frames/" + std::to_string(b) + "?f0=0&f1=12&cols=12");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(static_cast<std::int8_t>(r->body[0]), -128);         // envelope: unreadable
  EXPECT_EQ(static_cast<std::int8_t>(r->body[11 * 80 + 40]), 0);  // synchrony's maximum, channel 0 of frame 11
  EXPECT_EQ(static_cast<std::int8_t>(r->body[11 * 80 + 41]), -73);
  // Its NAME.json says 12.5 ms: frames of 200 samples.
  EXPECT_EQ(facts["model"]["frame_samples"], 200);

  const std::size_t gone = entry("gone.wav");
  facts = json::parse(get("/api/entry/" + std::to_string(gone))->body);
  EXPECT_NE(facts["env"]["error"].get<std::string>().find("no outputs"), std::string::npos) << facts["env"];
  EXPECT_NE(facts["audio"]["error"].get<std::string>().find("not there"), std::string::npos)
      << facts["audio"];
  EXPECT_EQ(get("/api/frames/" + std::to_string(gone) + "?f0=0&f1=1&cols=1")->status, 404);
}

TEST_F(ViewServer, TheRecordingComesAsWavWithByteRanges) {
  const std::size_t a = entry("a.wav");
  const std::string url = "/api/audio/" + std::to_string(a) + ".wav";
  auto whole = get(url);
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  testkit::write_file(dir / "served.wav", whole->body);
  const soundio::Sound<float> back = soundio::read_float(dir / "served.wav");
  EXPECT_EQ(back.rate, 8000);
  ASSERT_EQ(back.frames, samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back.samples[i], samples[i]) << i;

  auto facts = json::parse(get("/api/entry/" + std::to_string(a))->body);
  const std::size_t data = facts["audio"]["data_offset"];
  EXPECT_EQ(whole->body.size(), data + 2 * samples.size());
  EXPECT_EQ(whole->body.substr(data - 8, 4), "data");

  // The span of samples 1000..1999 is bytes data + 2000 .. data + 3999.
  const std::string range = "bytes=" + std::to_string(data + 2000) + "-" + std::to_string(data + 3999);
  auto part = get(url, {{"Range", range}});
  ASSERT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole->body.substr(data + 2000, 2000));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes " + std::to_string(data + 2000) + "-" +
                                                         std::to_string(data + 3999) + "/" +
                                                         std::to_string(whole->body.size()));
  const std::size_t size = whole->body.size();
  struct Case {
    std::string range;
    int status;
    std::size_t first, last;  // of the bytes sent
  } cases[] = {
      {"bytes=100-", 206, 100, size - 1},
      {"bytes=100-99999999", 206, 100, size - 1},
      {"bytes=-500", 206, size - 500, size - 1},
      {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size - 1), 206, size - 1, size - 1},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"bytes=" + std::to_string(size + 10) + "-" + std::to_string(size + 20), 416, 0, 0},
      {"bytes=9-2", 416, 0, 0},
  };
  for (const Case& k : cases) {
    auto r = get(url, {{"Range", k.range}});
    ASSERT_TRUE(r) << k.range;
    EXPECT_EQ(r->status, k.status) << k.range;
    if (k.status != 206) continue;
    EXPECT_EQ(r->body, whole->body.substr(k.first, k.last - k.first + 1)) << k.range;
    EXPECT_EQ(r->get_header_value("Content-Range"),
              "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) + "/" + std::to_string(size))
        << k.range;
  }

  auto wave = get("/api/wave/" + std::to_string(a) + "?s0=100&s1=300&cols=4");
  ASSERT_EQ(wave->status, 200);
  ASSERT_EQ(wave->body.size(), 4u * 2 * 4);
  float mm[8];
  std::memcpy(mm, wave->body.data(), sizeof mm);
  for (int i = 0; i < 4; ++i) {
    const auto [lo, hi] = std::minmax_element(samples.begin() + 100 + 50 * i, samples.begin() + 150 + 50 * i);
    EXPECT_EQ(mm[2 * i], *lo);
    EXPECT_EQ(mm[2 * i + 1], *hi);
  }
}

TEST(ViewCommand, RefusesWhatItCannotShow) {
  testkit::ScratchDir dir("viewcmd");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"speechkit", "view"}, 2, "no output folder"},
      {{"speechkit", "view", dir.path(), "--port", "0"}, 2, "--port needs a port number"},
      {{"speechkit", "view", dir.path(), "--bogus"}, 2, "unknown option --bogus"},
      {{"speechkit", "view", dir.path(), "--no-browser"}, 1, "cannot read"},
  };
  for (const Case& c : cases) {
    testkit::RunResult r = testkit::run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(testkit::run({"speechkit", "view", "--help"}).status, 0);
}

}  // namespace
