// The viewer serving from NAME.view and reading only what a damaged folder really holds: columns
// from the levels against the rules of hand-made frames and against a scan of the samples, a set
// with NAME.view and the same set without it answering alike, an entry opened once for all the
// requests that wait for it, the recording served without decoding (or read in the background
// while the rest is served), moved results finding their recordings, and a damaged folder shown
// by the program itself, on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "speechkit/files.h"
#include "speechkit/view/catalogue.h"
#include "speechkit/view/file.h"
#include "speechkit/view/server.h"
#include "speechkit/view/series.h"
#include "speechkit/view/viewfile.h"
#include "testsupport/testkit.h"

namespace fs = std::filesystem;
using namespace speechkit::view;
using nlohmann::json;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- The hand-made frames ---------------------------------------------------------------------
// 805 frames: three whole blocks of 256 frames and more, so that a column takes values, blocks of
// 16 and blocks of 256. Channel 0 rises (a column's largest is its last frame's, b), channel 1
// falls (its first's, 805 - a), channel 2 holds 1000 at frames 300 and 500 and f % 7 elsewhere,
// channel 3 is +0 at even frames and -0 at odd ones (the first of a tie stays: the sign of the
// column's first frame), channel 4 is NaN but for 5 at frame 400 (-inf in a column without it),
// the others -6, -7, ... The synchrony is half of each.
constexpr std::size_t kFrames = 805;

double frame_value(std::size_t f, int c) {
  switch (c) {
    case 0: return static_cast<double>(f + 1);
    case 1: return static_cast<double>(kFrames - f);
    case 2: return f == 300 || f == 500 ? 1000.0 : static_cast<double>(f % 7);
    case 3: return f % 2 ? -0.0 : 0.0;
    case 4: return f == 400 ? 5.0 : kNaN;
    default: return -1.0 - c;
  }
}

std::vector<double> panel_values(int panel) {
  std::vector<double> v;
  for (std::size_t f = 0; f < kFrames; ++f)
    for (int c = 0; c < kChannels; ++c) v.push_back(frame_value(f, c) * (panel ? 0.5 : 1.0));
  return v;
}

// What column [a, b) of channel c must hold, by the rules above (the envelope's; half for the
// synchrony).
double expected_max(std::size_t a, std::size_t b, int c) {
  switch (c) {
    case 0: return static_cast<double>(b);
    case 1: return static_cast<double>(kFrames - a);
    case 2: {
      if ((a <= 300 && 300 < b) || (a <= 500 && 500 < b)) return 1000.0;
      double m = 0;
      for (std::size_t f = a; f < b && f < a + 7; ++f) m = std::max(m, static_cast<double>(f % 7));
      return m;
    }
    case 3: return a % 2 ? -0.0 : 0.0;
    case 4: return a <= 400 && 400 < b ? 5.0 : -kInf;
    default: return -1.0 - c;
  }
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }
bool same_bits(float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// ---- The hand-made recording ------------------------------------------------------------------
// 3000 samples at 8000/s, 16-bit values scattered over -2000..2000 (so a 16-bit WAV and NAME.view
// hold them exactly), the loudest at 1234 (+29491) and the softest at 2000 (-30000).
std::vector<float> recording_samples() {
  std::vector<float> x;
  for (int i = 0; i < 3000; ++i) {
    const int v = i == 1234 ? 29491 : i == 2000 ? -30000 : (i * 7919) % 4001 - 2000;
    x.push_back(static_cast<float>(v) / 32768.0f);
  }
  return x;
}

// The lowest and highest of x[a, b), as the viewer has always given them.
std::pair<float, float> scan(const std::vector<float>& x, std::size_t a, std::size_t b) {
  const auto [lo, hi] = std::minmax_element(x.begin() + static_cast<long>(a), x.begin() + static_cast<long>(b));
  return {*lo, *hi};
}

// A WAV of interleaved frames through libsndfile, as a user's recorder writes it.
void write_wav(const std::string& path, const std::vector<float>& frames, int channels, int rate, int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size()) / channels);
  sf_close(f);
}

// NAME.view for the hand-made frames and these samples, as `speechkit analyse` writes it.
void write_view(const std::string& path, const std::vector<float>& samples, long rate, int channel,
                std::uint64_t npy_bytes) {
  bool exact = true;
  std::int16_t v = 0;
  for (float x : samples) exact = exact && exact_in_int16(x, &v);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ViewWriter w(fd, 2, exact ? SampleType::int16 : SampleType::float32, static_cast<std::uint64_t>(rate), channel);
  std::string why;
  ASSERT_TRUE(w.add_samples(samples.data(), samples.size(), &why)) << why;
  FrameMaxima env(kChannels), syn(kChannels);
  const std::vector<double> e = panel_values(0), s = panel_values(1);
  env.add(e.data(), kFrames);
  syn.add(s.data(), kFrames);
  ASSERT_TRUE(w.finish({{"env", npy_bytes, &env}, {"syn", npy_bytes, &syn}}, kFrames, &why)) << why;
  ::close(fd);
}

// An output folder with one entry, NAME "take", of the hand-made frames, made from `recording`.
void write_set(const std::string& out, const std::string& recording, const std::vector<float>& samples, long rate,
               bool view, const std::string& index_path = "", const std::string& from_outdir = "") {
  fs::create_directories(out);
  const std::string env = speechkit::npy_float64(panel_values(0), kFrames, kChannels);
  testkit::write_file(out + "/take.env.npy", env);
  testkit::write_file(out + "/take.syn.npy", speechkit::npy_float64(panel_values(1), kFrames, kChannels));
  testkit::write_file(out + "/take.pitch.csv", "time_s,f0_hz,voiced\n0.015000,0,0\n0.025000,120.5,1\n");
  const std::string path = index_path.empty() ? recording : index_path;
  json input = {{"path", path}, {"sample_rate", rate}, {"frames", samples.size()}, {"bytes", fs::file_size(recording)}};
  testkit::write_file(out + "/take.json",
                      json{{"input", input}, {"settings", {{"channel", "mean"}}}, {"model", {{"samples", 128000}}}}.dump());
  if (view) write_view(out + "/take.view", samples, rate, -1, env.size());
  // The index as analyse writes it, with the entry's NAME and its path relative to OUTDIR, when
  // one is given; else as an index before those columns.
  if (from_outdir.empty())
    testkit::write_file(out + "/index.csv", "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n" +
                                                path + ",0.375,done,805,0.5000,120.50,\n");
  else
    testkit::write_file(out + "/index.csv",
                        "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error,name,path_from_outdir,warnings\n" +
                            path + ",0.375,done,805,0.5000,120.50,,take," + from_outdir + ",\n");
}

// A server on a catalogue, on loopback, stopped with the test.
struct Served {
  std::unique_ptr<Catalogue> cat;
  std::string token = make_token();
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  explicit Served(const std::string& out, CatalogueOptions options = {}) {
    // Recordings read in the background are kept in the test's own folder.
    if (options.scratch.empty()) options.scratch = fs::path(out).parent_path().string();
    cat = std::make_unique<Catalogue>(out, std::move(options));
    port = svr.bind_to_any_port("127.0.0.1");
    install_routes(svr, *cat, token, port);
    thread = std::thread([this] { svr.listen_after_bind(); });
    testkit::eventually([this] { return svr.is_running(); });
  }
  ~Served() {
    cat->stop();
    svr.stop();
    if (thread.joinable()) thread.join();
  }
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c.Get(path + (path.find('?') == std::string::npos ? "?" : "&") + "t=" + token, headers);
  }
  json entry() const { return json::parse(get("/api/entry/0")->body); }
};

// The entry's facts without what tells where they came from.
json facts_only(json j) {
  for (const char* k : {"ready", "source", "looked"}) j["audio"].erase(k);
  j.erase("view");
  return j;
}

// ---- Columns from the levels ------------------------------------------------------------------

struct Span {
  std::size_t first, count, columns;
};
const Span kSpans[] = {
    {0, 805, 1},   {0, 805, 7},    {3, 797, 5},    {17, 512, 3},  {256, 256, 1}, {255, 258, 2},
    {400, 1, 1},   {0, 805, 805},  {1, 803, 40},   {0, 805, 401}, {299, 203, 2}, {511, 294, 9},
    {768, 37, 37}, {20, 700, 700}, {0, 805, 100},
};

// The hand-made frames' arrays as the viewer reads them: held levels, or read from NAME.view.
TEST(ViewColumns, AreWhatAScanOfTheFramesInOrderGives) {
  testkit::ScratchDir dir("columns");
  const std::vector<float> samples = recording_samples();
  testkit::write_file(dir / "out/take.env.npy", speechkit::npy_float64(panel_values(0), kFrames, kChannels));
  write_view(dir / "out/take.view", samples, 8000, -1, fs::file_size(dir / "out/take.env.npy"));
  std::string why;
  std::shared_ptr<const ReadFile> npy = ReadFile::open(dir / "out/take.env.npy", &why);
  std::shared_ptr<const ReadFile> view = ReadFile::open(dir / "out/take.view", &why);
  ASSERT_TRUE(npy && view) << why;
  NpyLayout layout;
  ViewLayout v;
  ASSERT_TRUE(read_npy_layout(*npy, &layout, &why) && read_view_layout(*view, &v, &why)) << why;
  ASSERT_EQ(v.frame_levels, 2);  // blocks of 16 and of 256 frames
  ASSERT_EQ(v.sample_levels, 2);  // of 64 and of 1024 samples

  FrameSeries held, read;
  held.channels = read.channels = kChannels;
  held.values = read.values = {kFrames, {}, npy, layout.data_offset, Stored::float64};
  FrameMaxima maxima(kChannels);
  const std::vector<double> values = panel_values(0);
  maxima.add(values.data(), kFrames);
  for (int k = 1; k <= 2; ++k) {
    held.levels.push_back({maxima.level(k).size() / kChannels, maxima.level(k), nullptr, 0, Stored::float64});
    read.levels.push_back({kFrames / level_block(kFrameBlock, k), {}, view,
                           v.panels[0].level_offsets[static_cast<std::size_t>(k - 1)], Stored::float64});
  }
  EXPECT_EQ(maxima.max(), 1000.0);
  EXPECT_EQ(v.panels[0].max, 1000.0);
  EXPECT_EQ(v.panels[1].max, 500.0);
  for (const FrameSeries* s : {&held, &read})
    for (const Span& sp : kSpans) {
      std::vector<double> out(sp.columns * kChannels);
      ASSERT_TRUE(frame_columns(*s, sp.first, sp.count, sp.columns, out.data(), &why)) << why;
      for (std::size_t i = 0; i < sp.columns; ++i) {
        const std::size_t a = sp.first + i * sp.count / sp.columns, b = sp.first + (i + 1) * sp.count / sp.columns;
        for (int c = 0; c < 6; ++c)
          ASSERT_TRUE(same_bits(out[i * kChannels + static_cast<std::size_t>(c)], expected_max(a, b, c)))
              << (s == &held ? "held" : "read") << " frames " << a << ".." << b << " channel " << c << ": "
              << out[i * kChannels + static_cast<std::size_t>(c)];
      }
    }

  // The samples from NAME.view (16-bit there), their levels held and read.
  EXPECT_EQ(v.type, SampleType::int16);
  SampleSeries sh, sr;
  sh.values = sr.values = {v.samples, {}, view, v.samples_offset, Stored::int16};
  SampleExtremes extremes;
  extremes.add(samples.data(), samples.size());
  for (int k = 1; k <= 2; ++k) {
    sh.levels.push_back({extremes.level(k).size() / 2, extremes.level(k), nullptr, 0, Stored::float32});
    sr.levels.push_back({v.samples / level_block(kSampleBlock, k), {}, view,
                         v.sample_level_offsets[static_cast<std::size_t>(k - 1)], Stored::float32});
  }
  const Span sample_spans[] = {{0, 3000, 1}, {0, 3000, 7}, {1, 2998, 3}, {1234, 1, 1}, {1000, 1025, 2},
                               {0, 3000, 3000}, {64, 2048, 1}, {63, 2050, 4}, {5, 2990, 1400}};
  for (const SampleSeries* s : {&sh, &sr})
    for (const Span& sp : sample_spans) {
      std::vector<float> out(2 * sp.columns);
      ASSERT_TRUE(sample_columns(*s, sp.first, sp.count, sp.columns, out.data(), &why)) << why;
      for (std::size_t i = 0; i < sp.columns; ++i) {
        const std::size_t a = sp.first + i * sp.count / sp.columns, b = sp.first + (i + 1) * sp.count / sp.columns;
        const auto [lo, hi] = scan(samples, a, b);
        ASSERT_EQ(out[2 * i], lo) << "samples " << a << ".." << b;
        ASSERT_EQ(out[2 * i + 1], hi) << "samples " << a << ".." << b;
      }
    }
  // Fixed points: the whole recording, and its first half, which holds the loudest.
  std::vector<float> two(4);
  ASSERT_TRUE(sample_columns(sr, 0, 3000, 2, two.data(), &why));
  EXPECT_EQ(two, (std::vector<float>{-2000 / 32768.0f, 29491 / 32768.0f, -30000 / 32768.0f, 2000 / 32768.0f}));
}

// Ties of +0 and -0 and NaN among float samples: what std::minmax_element gives, bit for bit.
TEST(ViewColumns, SamplesWithSignedZerosAndNaNAreWhatTheStandardScanGives) {
  testkit::ScratchDir dir("zeros");
  std::vector<float> x;
  for (int i = 0; i < 2500; ++i) x.push_back(i % 2 ? -0.0f : 0.0f);
  std::vector<float> with_nan = x;
  for (int i : {3, 70, 71, 1500}) with_nan[static_cast<std::size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
  with_nan[100] = 0.25f;
  for (const std::vector<float>* data : {&x, &with_nan}) {
    SCOPED_TRACE(data == &x ? "zeros" : "NaN");
    std::string bytes(data->size() * 4, '\0');
    std::memcpy(bytes.data(), data->data(), bytes.size());  // little-endian float32, as this machine has them
    testkit::write_file(dir / "x.f32", bytes);
    std::string why;
    SampleSeries s;
    s.values = {data->size(), {}, ReadFile::open(dir / "x.f32", &why), 0, Stored::float32};
    SampleExtremes e;
    e.add(data->data(), data->size());
    s.has_nan = e.has_nan();
    for (int k = 1; k <= e.levels(); ++k) s.levels.push_back({e.level(k).size() / 2, e.level(k), nullptr, 0, Stored::float32});
    EXPECT_EQ(s.has_nan, data == &with_nan);
    for (const Span& sp : {Span{0, 2500, 1}, Span{0, 2500, 3}, Span{1, 2499, 2}, Span{3, 1, 1}, Span{2, 3, 1},
                           Span{69, 4, 2}, Span{0, 2500, 1250}, Span{1, 1024, 1}}) {
      std::vector<float> out(2 * sp.columns);
      ASSERT_TRUE(sample_columns(s, sp.first, sp.count, sp.columns, out.data(), &why)) << why;
      for (std::size_t i = 0; i < sp.columns; ++i) {
        const std::size_t a = sp.first + i * sp.count / sp.columns, b = sp.first + (i + 1) * sp.count / sp.columns;
        const auto [lo, hi] = scan(*data, a, b);
        EXPECT_TRUE(same_bits(out[2 * i], lo) || (std::isnan(out[2 * i]) && std::isnan(lo))) << a << ".." << b;
        EXPECT_TRUE(same_bits(out[2 * i + 1], hi) || (std::isnan(out[2 * i + 1]) && std::isnan(hi))) << a << ".." << b;
      }
    }
  }
  // Zeros alone: the lowest is the first zero (+0), the highest the last (-0 at an odd end).
  std::vector<float> out(2);
  std::string why;
  SampleSeries s;
  testkit::write_file(dir / "z.f32", std::string(reinterpret_cast<const char*>(x.data()), 16));
  s.values = {4, {}, ReadFile::open(dir / "z.f32", &why), 0, Stored::float32};
  ASSERT_TRUE(sample_columns(s, 0, 4, 1, out.data(), &why));
  EXPECT_FALSE(std::signbit(out[0]));
  EXPECT_TRUE(std::signbit(out[1]));
}

// NAME.view as analyse streams it: the samples written as float32 as they come, in pieces, then
// narrowed in place, the levels made from the file and the arrays. The file must be the one made
// from everything held at once, byte for byte.
void write_view_streamed(const std::string& path, const std::vector<float>& samples, long rate, int channel,
                         std::uint64_t npy_bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ViewWriter w(fd, 2, SampleType::float32, 0, channel, true);
  std::string why;
  for (std::size_t at = 0, piece = 7; at < samples.size(); at += piece, piece = piece * 3 + 1) {
    const std::size_t n = std::min(piece, samples.size() - at);
    ASSERT_TRUE(w.add_samples(samples.data() + at, n, &why)) << why;
  }
  w.set_rate(static_cast<std::uint64_t>(rate));
  std::vector<ViewPanel> panels;
  for (int panel : {0, 1}) {
    ViewPanel p{panel == 0 ? "env" : "syn", npy_bytes, nullptr, nullptr, kChannels};
    p.feed = [panel](FrameMaxima* m, std::string*) {
      const std::vector<double> v = panel_values(panel);
      for (std::size_t f = 0; f < kFrames; ++f) m->add(v.data() + f * kChannels);
      return true;
    };
    panels.push_back(std::move(p));
  }
  ASSERT_TRUE(w.finish(panels, kFrames, &why)) << why;
  ::close(fd);
}

TEST(ViewFileLayout, WrittenAsItComesItIsTheFileMadeFromEverythingAtOnce) {
  testkit::ScratchDir dir("streamed");
  const std::vector<float> exact = recording_samples();  // 16-bit values: narrowed
  std::vector<float> inexact = exact, with_nan = exact, loud = exact;
  inexact[2999] = 0.1f;  // the very last is not a 16-bit value: float32 throughout
  with_nan[1500] = std::numeric_limits<float>::quiet_NaN();
  loud[0] = 1.0f;  // one past the 16-bit range
  struct Case {
    const char* what;
    std::vector<float> samples;
    SampleType type;
  } cases[] = {{"16-bit values", exact, SampleType::int16},
               {"the last sample not one", inexact, SampleType::float32},
               {"NaN among them", with_nan, SampleType::float32},
               {"full scale", loud, SampleType::float32},
               {"no samples", {}, SampleType::int16},
               {"one block and a piece", std::vector<float>(exact.begin(), exact.begin() + 100), SampleType::int16}};
  for (const Case& c : cases) {
    write_view(dir / "whole.view", c.samples, 8000, -1, 4321);
    write_view_streamed(dir / "streamed.view", c.samples, 8000, -1, 4321);
    const std::string whole = testkit::read_file(dir / "whole.view"), streamed = testkit::read_file(dir / "streamed.view");
    EXPECT_EQ(streamed.size(), whole.size()) << c.what;
    EXPECT_TRUE(streamed == whole) << c.what;
    std::string why;
    ViewLayout v;
    ASSERT_TRUE(read_view_layout(*ReadFile::open(dir / "streamed.view", &why), &v, &why)) << c.what << ": " << why;
    EXPECT_EQ(v.type, c.type) << c.what;
    EXPECT_EQ(v.samples, c.samples.size()) << c.what;
    EXPECT_EQ(v.rate, 8000u) << c.what;
  }
}

TEST(ViewFileLayout, RefusesWhatIsNotWholeAndReadsWhatIs) {
  testkit::ScratchDir dir("layout");
  const std::vector<float> samples = recording_samples();
  write_view(dir / "good.view", samples, 8000, 1, 12345);
  const std::string good = testkit::read_file(dir / "good.view");
  std::string why;
  ViewLayout v;
  ASSERT_TRUE(read_view_layout(*ReadFile::open(dir / "good.view", &why), &v, &why)) << why;
  EXPECT_EQ(v.frames, kFrames);
  EXPECT_EQ(v.samples, 3000u);
  EXPECT_EQ(v.rate, 8000u);
  EXPECT_EQ(v.channel, 1);
  ASSERT_EQ(v.panels.size(), 2u);
  EXPECT_EQ(v.panels[1].key, "syn");
  EXPECT_EQ(v.panels[0].npy_bytes, 12345u);
  // 128 + 2 x 32 bytes of header and panels, 3000 16-bit samples, 46 + 2 blocks of samples,
  // 50 + 3 blocks of 40 doubles a panel.
  EXPECT_EQ(good.size(), 192u + 6000 + (46 + 2) * 8 + 2 * (50 + 3) * 320);

  auto with = [&](std::size_t at, std::uint64_t v64) {
    std::string b = good;
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v64 >> (8 * i) & 0xff);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "not a view file"},
      {"not one", "RIFF....WAVEfmt ", "not a view file"},
      {"another version", good.substr(0, 7) + '\x02' + good.substr(8), "another version (2)"},
      {"cut in its header", good.substr(0, 100), "cut short inside its header"},
      {"cut in its data", good.substr(0, good.size() - 1), "cut short: holds"},
      {"extra bytes", good + "x", "has extra bytes: holds"},
      {"a size it does not have", with(120, good.size() + 8), "damaged: its parts do not add up"},
      {"more frames than levels", with(8, kFrames * 16), "its levels do not fit"},
      {"overflowing samples", with(56, std::uint64_t{1} << 62), "more values than any recording"},
      {"no channels", with(16, 0), "channels or panels"},
      {"other blocks", with(32, 8), "blocks are not those"},
      {"unknown samples", with(80, 3), "no type it knows"},
      {"unknown flags", with(112, 6), "flags"},
  };
  for (const Case& c : cases) {
    testkit::write_file(dir / "bad.view", c.bytes);
    why.clear();
    std::unique_ptr<ReadFile> f = ReadFile::open(dir / "bad.view", &why);
    ASSERT_TRUE(f) << why;
    EXPECT_FALSE(read_view_layout(*f, &v, &why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

TEST(ViewWav, TheHeaderIsLibsndfilesOwn) {
  for (long rate : {8000L, 44100L, 96000L})
    for (std::size_t n : {0u, 1u, 2u, 1000u, 44101u}) {
      std::size_t offset = 0;
      const std::string whole = wav_of(std::vector<float>(n, 0.25f), rate, &offset);
      EXPECT_EQ(wav_header(rate, n), whole.substr(0, offset)) << rate << " " << n;
    }
  EXPECT_THROW(wav_header(8000, std::uint64_t{1} << 31), std::runtime_error);
}

// ---- Sets served ------------------------------------------------------------------------------

// One recording, its set as analyse writes it (with NAME.view) and the same set without it.
class ViewSets : public ::testing::Test {
 protected:
  testkit::ScratchDir dir{"sets"};
  std::vector<float> samples = recording_samples();
  void SetUp() override {
    std::size_t offset = 0;
    testkit::write_file(dir / "rec/take.wav", wav_of(samples, 8000, &offset));
    write_set(dir / "with", dir / "rec/take.wav", samples, 8000, true);
    write_set(dir / "bare", dir / "rec/take.wav", samples, 8000, false);
  }
};

TEST_F(ViewSets, AnswerAlikeWithAndWithoutTheViewFile) {
  Served with(dir / "with"), bare(dir / "bare");
  const json w = with.entry(), b = bare.entry();
  EXPECT_EQ(facts_only(w), facts_only(b));
  EXPECT_EQ(w["audio"]["source"], dir / "with/take.view");
  EXPECT_EQ(b["audio"]["source"], dir / "rec/take.wav");
  EXPECT_EQ(w["env"]["max"], 1000.0);
  EXPECT_EQ(w["syn"]["max"], 500.0);
  EXPECT_EQ(w["audio"]["samples"], 3000);
  EXPECT_EQ(w["audio"]["bytes"], 6044);
  std::vector<std::string> paths;
  for (const Span& sp : kSpans)
    paths.push_back("/api/frames/0?f0=" + std::to_string(sp.first) + "&f1=" + std::to_string(sp.first + sp.count) +
                    "&cols=" + std::to_string(sp.columns));
  for (const char* q : {"s0=0&s1=3000&cols=1400", "s0=0&s1=3000&cols=2", "s0=1000&s1=1001&cols=1", "s0=7&s1=2999&cols=5"})
    paths.push_back(std::string("/api/wave/0?") + q);
  for (const std::string& p : paths) {
    auto rw = with.get(p), rb = bare.get(p);
    ASSERT_TRUE(rw && rb) << p;
    EXPECT_EQ(rw->status, 200) << p << ": " << rw->body;
    EXPECT_EQ(rw->body, rb->body) << p;
  }
  // Column 1 of 2 over the whole recording: its lowest is the softest sample, at 2000.
  float mm[4];
  const std::string wave = with.get("/api/wave/0?s0=0&s1=3000&cols=2")->body;
  ASSERT_EQ(wave.size(), sizeof mm);
  std::memcpy(mm, wave.data(), sizeof mm);
  EXPECT_EQ(mm[2], -30000 / 32768.0f);
  // Frames 0..805 in 7 columns, channel 2 of column 2 (230..345, with frame 300): 1000, the
  // strongest, level 0; column 3 (345..460) holds 6, below the channel's rest (16.57): -80.
  const std::string frames = with.get("/api/frames/0?f0=0&f1=805&cols=7")->body;
  EXPECT_EQ(static_cast<std::int8_t>(frames[2 * 80 + 2]), 0);
  EXPECT_EQ(static_cast<std::int8_t>(frames[3 * 80 + 2]), -80);
  EXPECT_NEAR(w["env"]["top"].get<double>(), 1000 - 16.5676, 1e-3);
  // The WAV and its ranges, byte for byte as the recording's own WAV.
  const std::string wav = testkit::read_file(dir / "rec/take.wav");
  for (const std::string& range : {std::string(), std::string("bytes=0-43"), std::string("bytes=40-47"),
                                   std::string("bytes=1001-2000"), std::string("bytes=-3"), std::string("bytes=6000-")}) {
    httplib::Headers h;
    if (!range.empty()) h.insert({"Range", range});
    auto rw = with.get("/api/audio/0.wav", h), rb = bare.get("/api/audio/0.wav", h);
    ASSERT_TRUE(rw && rb) << range;
    EXPECT_EQ(rw->status, range.empty() ? 200 : 206) << range;
    EXPECT_EQ(rw->body, rb->body) << range;
    EXPECT_EQ(rw->get_header_value("Content-Range"), rb->get_header_value("Content-Range")) << range;
    if (range.empty()) {
      EXPECT_EQ(rw->body, wav);
    }
  }
  EXPECT_EQ(with.get("/api/audio/0.wav", {{"Range", "bytes=1001-2000"}})->body, wav.substr(1001, 1000));
}

TEST_F(ViewSets, TheViewFileServesTheRecordingWithoutIt) {
  fs::remove(dir / "rec/take.wav");
  Served with(dir / "with"), bare(dir / "bare");
  const json w = with.entry();
  EXPECT_EQ(w["audio"]["error"], "");
  EXPECT_EQ(w["audio"]["samples"], 3000);
  EXPECT_NE(bare.entry()["audio"]["error"].get<std::string>().find("not there"), std::string::npos);
  std::size_t offset = 0;
  const std::string wav = wav_of(samples, 8000, &offset);
  auto r = with.get("/api/audio/0.wav", {{"Range", "bytes=44-6043"}});
  ASSERT_EQ(r->status, 206);
  EXPECT_EQ(r->body, wav.substr(44));
  EXPECT_EQ(with.get("/api/wave/0?s0=0&s1=3000&cols=3")->status, 200);
  EXPECT_EQ(bare.get("/api/wave/0?s0=0&s1=3000&cols=3")->status, 404);
}

TEST_F(ViewSets, AChangedRecordingIsReadAgainAndAForeignViewFileIsNotTaken) {
  // The recording is now another one (other samples, another size): NAME.view no longer holds it.
  std::vector<float> other(4000, 0.5f);
  std::size_t offset = 0;
  testkit::write_file(dir / "rec/take.wav", wav_of(other, 8000, &offset));
  // And the envelope is another array than the one NAME.view was made from.
  std::vector<double> env = panel_values(0);
  for (double& x : env) x = std::isnan(x) ? x : x + 1;
  testkit::write_file(dir / "with/take.env.npy", speechkit::npy_float64(env, kFrames, kChannels));
  Served with(dir / "with");
  json w = with.entry();
  EXPECT_EQ(w["audio"]["source"], dir / "rec/take.wav");
  EXPECT_EQ(with.cat->ready_audio(0)->samples, 4000u);
  EXPECT_EQ(w["env"]["max"], 1001.0);  // from the array itself
  EXPECT_EQ(w["syn"]["max"], 500.0);   // from NAME.view, made from this very array
  float mm[2];
  std::memcpy(mm, with.get("/api/wave/0?s0=0&s1=4000&cols=1")->body.data(), sizeof mm);
  EXPECT_EQ(mm[0], 0.5f);
  const std::string frames = with.get("/api/frames/0?f0=0&f1=805&cols=1")->body;
  float ch0 = 0;
  std::memcpy(&ch0, frames.data() + 80, sizeof ch0);
  EXPECT_EQ(ch0, 806.0f);
}

TEST_F(ViewSets, AnEntryIsOpenedOnceForAllTheRequestsThatWaitForIt) {
  for (const char* set : {"with", "bare"}) {
    CatalogueOptions o;
    o.scratch = dir.path();
    Catalogue cat(dir / set, o);
    const auto make = [](const Analysis& a, const Audio& au) {
      return std::to_string(a.frames()) + " frames, " + std::to_string(au.samples) + " samples";
    };
    // Fifty requests at once for an entry no one has opened: half its answer, half its frames.
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 50; ++i)
      answers.push_back(std::async(std::launch::async, [&cat, &make, i] {
        if (i % 2) return *cat.answer(0, "", make);
        std::vector<double> out(3 * kChannels);
        std::string why;
        const bool ok = frame_columns(cat.analysis(0)->panels[0].series, 0, kFrames, 3, out.data(), &why);
        return ok ? std::to_string(out[2 * kChannels]) : why;
      }));
    for (std::size_t i = 0; i < answers.size(); ++i)
      EXPECT_EQ(answers[i].get(), i % 2 ? "805 frames, 3000 samples" : "805.000000") << set << " " << i;
    EXPECT_EQ(cat.openings(), 1u) << set;
  }
}

// Lets the held background reading go, however the test ends (before the server it holds stops).
struct Release {
  std::promise<void> promise;
  bool done = false;
  void now() {
    if (!done) promise.set_value();
    done = true;
  }
  ~Release() { now(); }
};

TEST_F(ViewSets, ASetWithoutTheViewFileShowsWhatItHasWhileItsRecordingIsRead) {
  std::atomic<int> reading{0};
  std::promise<void> go;
  CatalogueOptions o;
  o.scratch = dir.path();
  o.before_reading = [&reading, released = go.get_future().share()](std::size_t) {
    ++reading;
    released.wait();
  };
  Served bare(dir / "bare", o);
  Release gate{std::move(go)};
  const json early = bare.entry();
  EXPECT_TRUE(testkit::eventually([&] { return reading.load() == 1; }));
  EXPECT_EQ(early["audio"]["ready"], false);
  // The facts NAME.json gives for this very file: those of the recording read.
  EXPECT_EQ(early["audio"]["rate"], 8000);
  EXPECT_EQ(early["audio"]["samples"], 3000);
  EXPECT_EQ(early["audio"]["bytes"], 6044);
  EXPECT_EQ(early["frames"], kFrames);
  EXPECT_EQ(bare.get("/api/frames/0?f0=0&f1=805&cols=7")->status, 200);
  auto wave = std::async(std::launch::async, [&] { return bare.get("/api/wave/0?s0=0&s1=3000&cols=2")->body; });
  EXPECT_EQ(wave.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate.now();
  float mm[4];
  const std::string w = wave.get();
  ASSERT_EQ(w.size(), sizeof mm);
  std::memcpy(mm, w.data(), sizeof mm);
  EXPECT_EQ(mm[2], -30000 / 32768.0f);
  const json late = bare.entry();
  EXPECT_EQ(late["audio"]["ready"], true);
  EXPECT_EQ(facts_only(late), facts_only(early));
  EXPECT_EQ(reading.load(), 1);
}

// Results moved with their recordings: the path as given no longer leads there; the path from
// OUTDIR that NAME.json keeps does.
TEST_F(ViewSets, MovedResultsFindTheirRecordingsAndSayWhereTheyLooked) {
  testkit::ScratchDir elsewhere("moved");
  std::size_t offset = 0;
  testkit::write_file(elsewhere / "project/rec/take.wav", wav_of(samples, 8000, &offset));
  write_set(elsewhere / "project/out", elsewhere / "project/rec/take.wav", samples, 8000, false,
            "/no/longer/rec/take.wav", "../rec/take.wav");
  {
    Served s(elsewhere / "project/out");
    const json e = s.entry();
    EXPECT_EQ(e["audio"]["error"], "");
    EXPECT_EQ(e["audio"]["source"], elsewhere / "project/rec/take.wav");
    EXPECT_EQ(e["audio"]["looked"], json({"/no/longer/rec/take.wav", elsewhere / "project/rec/take.wav"}));
    EXPECT_EQ(s.cat->ready_audio(0)->samples, 3000u);
  }
  fs::remove(elsewhere / "project/rec/take.wav");
  Served s(elsewhere / "project/out");
  EXPECT_EQ(s.entry()["audio"]["error"], "the recording /no/longer/rec/take.wav is not there (looked at "
                                         "/no/longer/rec/take.wav and " + (elsewhere / "project/rec/take.wav") + ")");
}

TEST_F(ViewSets, ThePitchTableReadsAsItAlwaysHas) {
  // The lines the analysis writes, and others the table has always accepted or refused.
  struct Case {
    std::string lines;
    std::vector<double> t, f0;
    const char* error;
  } cases[] = {
      {"0.015000,0,0\n0.025000,120.5,1\n1e-2,99.25,1\n", {0.015, 0.025, 0.01}, {0, 120.5, 99.25}, ""},
      {"0.015000,0,0\r\n+0.5, 100,1 trailing\n", {0.015, 0.5}, {0, 100}, ""},
      {"0.015000,0,0\n\n", {}, {}, "line 3 is not time,f0,voiced"},
      {"0.015000,inf,1\n", {}, {}, "line 2 is not time,f0,voiced"},
      {"0.015000,nan,1\n", {}, {}, "line 2 is not time,f0,voiced"},
      {"0x1p-4,1,1\n", {}, {}, "line 2 is not time,f0,voiced"},
      {"0.5,100\n", {}, {}, "line 2 is not time,f0,voiced"},
  };
  for (const Case& c : cases) {
    testkit::write_file(dir / "with/take.pitch.csv", "time_s,f0_hz,voiced\n" + c.lines);
    Served s(dir / "with");
    const json p = s.entry()["pitch"];
    EXPECT_EQ(p["t"], json(c.t)) << c.lines;
    EXPECT_EQ(p["f0"], json(c.f0)) << c.lines;
    EXPECT_EQ(p["error"], c.error) << c.lines;
  }
}

// What `speechkit analyse` writes, served: NAME.view holds 16-bit samples where they are exactly
// that, and the float32 values where they are not (the mean of two channels, a float recording),
// and the viewer serves from it every number it serves from the recording itself.
TEST(ViewAnalysed, TheViewFileServesWhatTheRecordingServes) {
  testkit::ScratchDir dir("analysed");
  std::vector<float> mono, stereo, floats;
  for (int i = 0; i < 24000; ++i) {
    const double t = i / 16000.0;
    const float v = static_cast<float>(std::lround(9000 * std::sin(2 * M_PI * 180 * t) * (1 + std::sin(7 * t))) / 32768.0);
    mono.push_back(v);
    stereo.push_back(v);
    stereo.push_back(static_cast<float>(std::lround(5000 * std::sin(2 * M_PI * 97 * t)) / 32768.0));
    floats.push_back(v * 0.7f + 1e-6f);
  }
  fs::create_directories(dir / "rec");
  write_wav(dir / "rec/mono16.wav", mono, 1, 16000, SF_FORMAT_PCM_16);
  write_wav(dir / "rec/stereo16.wav", stereo, 2, 16000, SF_FORMAT_PCM_16);
  write_wav(dir / "rec/float.wav", floats, 1, 16000, SF_FORMAT_FLOAT);
  const testkit::RunResult r = testkit::run({"speechkit", "analyse", dir / "rec", "-o", dir / "with"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::create_directories(dir / "bare");
  for (const auto& e : fs::directory_iterator(dir.path() + "/with"))
    if (e.path().extension() != ".view") fs::copy_file(e.path(), dir / ("bare/" + e.path().filename().string()));
  struct Case {
    const char* name;
    SampleType type;
  } cases[] = {{"mono16", SampleType::int16}, {"stereo16", SampleType::float32}, {"float", SampleType::float32}};
  for (const Case& c : cases) {
    std::string why;
    ViewLayout v;
    ASSERT_TRUE(read_view_layout(*ReadFile::open(dir / ("with/" + std::string(c.name) + ".view"), &why), &v, &why))
        << c.name << ": " << why;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.samples, 24000u) << c.name;
    EXPECT_EQ(v.frames, 150u) << c.name;
    EXPECT_EQ(v.frame_levels, 1) << c.name;
    EXPECT_EQ(v.sample_levels, 3) << c.name;  // blocks of 64, 1024 and 16384 samples
  }
  Served with(dir / "with"), bare(dir / "bare");
  ASSERT_EQ(with.cat->entries().size(), 3u);
  for (std::size_t n = 0; n < 3; ++n) {
    const std::string e = std::to_string(n);
    const json w = json::parse(with.get("/api/entry/" + e)->body), b = json::parse(bare.get("/api/entry/" + e)->body);
    EXPECT_EQ(facts_only(w), facts_only(b)) << n;
    EXPECT_NE(w["audio"]["source"].get<std::string>().find(".view"), std::string::npos) << n;
    for (const std::string& p :
         {"/api/frames/" + e + "?f0=0&f1=150&cols=1", "/api/frames/" + e + "?f0=3&f1=150&cols=7",
          "/api/wave/" + e + "?s0=0&s1=24000&cols=1", "/api/wave/" + e + "?s0=0&s1=24000&cols=1400",
          "/api/wave/" + e + "?s0=1001&s1=23999&cols=97", "/api/wave/" + e + "?s0=500&s1=700&cols=200"}) {
      auto rw = with.get(p), rb = bare.get(p);
      ASSERT_TRUE(rw && rb) << p;
      EXPECT_EQ(rw->status, 200) << p;
      EXPECT_EQ(rw->body, rb->body) << p;
    }
    for (const char* range : {"bytes=0-", "bytes=44-143", "bytes=45-47", "bytes=-1001"}) {
      auto rw = with.get("/api/audio/" + e + ".wav", {{"Range", range}});
      auto rb = bare.get("/api/audio/" + e + ".wav", {{"Range", range}});
      ASSERT_TRUE(rw && rb) << range;
      EXPECT_EQ(rw->status, 206) << range;
      EXPECT_EQ(rw->body, rb->body) << n << " " << range;
    }
  }
}

// ---- A damaged folder, through the program --------------------------------------------------

// The port and token of the address `speechkit view` prints: "http://127.0.0.1:PORT/?t=TOKEN".
bool address_of(const std::string& out, int* port, std::string* token) {
  const std::string lead = "http://127.0.0.1:";
  const std::size_t at = out.find(lead), slash = out.find("/?t=", at);
  if (at == std::string::npos || slash == std::string::npos || out.find('\n', slash) == std::string::npos) return false;
  *port = std::atoi(out.c_str() + at + lead.size());
  *token = out.substr(slash + 4, out.find('\n', slash) - slash - 4);
  return *port > 0 && token->size() == 48;
}

// The viewer started as a user starts it, stopped with SIGTERM at the end (or killed).
struct Program {
  testkit::Started run;
  int port = 0;
  std::string token;
  static testkit::RunOptions options(const std::string& out) {
    testkit::RunOptions o;
    o.args = {"speechkit", "view", out, "--no-browser"};
    o.env["TMPDIR"] = fs::path(out).parent_path().string();  // recordings read in the background go there
    // Reading a device whole would run into this at once rather than take the machine.
    if (!kSanitized) o.address_space = std::size_t{2} << 30;
    o.limit = std::chrono::seconds(60);
    return o;
  }
  explicit Program(const std::string& out) : run(testkit::start(options(out))) {
    testkit::eventually([&] { return address_of(run.out_so_far(), &port, &token); });
  }
  httplib::Result get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c.Get(path + "?t=" + token);
  }
};

TEST(ViewDamagedFolder, ShowsEachReasonAndNeverHangs) {
  testkit::ScratchDir dir("damaged");
  const std::string out = dir / "out";
  fs::create_directories(out);
  std::size_t offset = 0;
  const std::string rec = dir / "r\xff\xfe.wav";  // a name that is not UTF-8
  testkit::write_file(rec, wav_of(recording_samples(), 8000, &offset));
  std::string index = "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n";
  const std::string good_env = speechkit::npy_float64(panel_values(0), kFrames, kChannels);
  const std::string good_syn = speechkit::npy_float64(panel_values(1), kFrames, kChannels);
  // Each entry NAME: its recording named after it, its NAME.json, its arrays as the case has them.
  auto entry = [&](const std::string& name, const std::string& env_kind, const std::string& syn_bytes) {
    const std::string path = name == "bytes" ? rec : dir / (name + ".wav");
    if (name != "bytes") testkit::write_file(path, testkit::read_file(rec));
    testkit::write_file(out + "/" + (name == "bytes" ? "r\xff\xfe" : name) + ".json",
                        json{{"input", {{"path", path}}}, {"settings", {{"channel", "mean"}}}}.dump(
                            -1, ' ', false, json::error_handler_t::replace));
    const std::string base = out + "/" + (name == "bytes" ? std::string("r\xff\xfe") : name);
    if (env_kind == "fifo")
      ASSERT_EQ(::mkfifo((base + ".env.npy").c_str(), 0600), 0);
    else if (env_kind == "zero")
      fs::create_symlink("/dev/zero", base + ".env.npy");
    else
      testkit::write_file(base + ".env.npy", env_kind);
    testkit::write_file(base + ".syn.npy", syn_bytes);
    testkit::write_file(base + ".pitch.csv", "time_s,f0_hz,voiced\n");
    index += path + ",0.375,done,805,0,0,\n";
  };
  // An array file of this header and data, the header padded as NumPy pads it.
  auto npy_with = [](std::string header, const std::string& data) {
    while ((10 + header.size() + 1) % 64) header += ' ';
    header += '\n';
    return std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(header.size()) + '\0' + header + data;
  };
  const std::string wrapping =
      npy_with("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2305843009213693953), }", std::string(8, '\0'));
  const std::string unquoted = npy_with("{'descr': '<f8, 'fortran_order': False, 'shape': (805, 40), }",
                                        std::string(805 * 40 * 8, '\0'));
  entry("fifo", "fifo", good_syn);
  entry("zero", good_env, "");
  fs::remove(out + "/zero.syn.npy");
  fs::create_symlink("/dev/zero", out + "/zero.syn.npy");
  entry("wrap", wrapping, good_syn);
  entry("unquoted", unquoted, good_syn);
  entry("bytes", good_env, good_syn);
  testkit::write_file(out + "/index.csv", index);

  Program p(out);
  ASSERT_GT(p.port, 0) << p.run.err_so_far();
  auto idx = p.get("/api/index");
  ASSERT_TRUE(idx) << httplib::to_string(idx.error());
  ASSERT_EQ(idx->status, 200) << idx->body;
  const json list = json::parse(idx->body)["entries"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4]["path"], (dir / "r\xef\xbf\xbd\xef\xbf\xbd.wav"));  // U+FFFD for each byte
  EXPECT_EQ(list[4]["viewable"], true);
  struct Case {
    std::size_t n;
    const char* panel;
    const char* reason;
  } cases[] = {
      {0, "env", "is not a regular file (a FIFO)"},
      {1, "syn", "is not a regular file (a character device)"},
      {2, "env", "cut short: holds 8 data bytes, its header announces 1 x 2305843009213693953 values"},
      {3, "env", "its header names no data type"},
      {4, "env", ""},
  };
  for (const Case& c : cases) {
    auto r = p.get("/api/entry/" + std::to_string(c.n));
    ASSERT_TRUE(r) << c.n << ": " << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200) << c.n << ": " << r->body;
    const json e = json::parse(r->body);
    EXPECT_EQ(e[c.panel]["error"], c.reason) << c.n;
    EXPECT_EQ(e["frames"], kFrames) << c.n;
    EXPECT_EQ(e["audio"]["error"], "") << c.n;
  }
  ::kill(p.run.pid(), SIGTERM);
  const testkit::RunResult r = p.run.wait(std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("speechkit view: stopped"), std::string::npos) << r.err;
  // (the FIFO's writer side is never opened: nothing ever waits on it)
}

}  // namespace
