// The viewer's server without a browser: the .npy reader's reasons, the token, and every route
// against a hand-made output folder, through a real HTTP client on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "soundio/soundio.h"
#include "speechkit/view/catalogue.h"
#include "speechkit/view/gate.h"
#include "speechkit/view/npy.h"
#include "speechkit/view/server.h"
#include "earmodel/api.h"
#include "tools/amview/levels.h"
#include "testsupport/testkit.h"

namespace fs = std::filesystem;
using namespace speechkit::view;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Builds a .npy file in memory: six magic bytes, two version bytes, the header's length (two
// bytes, or four when version is not 1), the padded header, then the raw doubles. It does not
// check that the dictionary fits the values, and the damaged cases below depend on that to
// describe the same 48 data bytes wrongly.
std::string npy_bytes(const std::string& header_dict, const std::vector<double>& values, int version = 1) {
  std::string h = header_dict;
  // Magic, version and length field take 6 + 2 + 2 = 10 bytes, or 6 + 2 + 4 = 12. Spaces then
  // bring prefix, dictionary and closing newline to a multiple of 64. The 59-character dictionary
  // of a (3, 2) array gives 10 + 59 + 1 = 70, so 58 spaces are added and the data begins at byte
  // 128.
  const std::size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + h.size() + 1) % 64) h += ' ';
  h += '\n';
  // The length 6 is given so that the string holds exactly the magic; the major version and a zero
  // minor version follow it as single bytes.
  std::string b = std::string("\x93NUMPY", 6) + static_cast<char>(version) + '\0';
  if (version == 1) {
    // The length is little-endian and counts the padding and the newline: 118 for the (3, 2)
    // header, so the bytes are 118 and 0.
    b += static_cast<char>(h.size() & 0xff);
    b += static_cast<char>(h.size() >> 8);
  } else {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((h.size() >> (8 * i)) & 0xff);
  }
  b += h;
  // The doubles are copied as they lie in memory, so '<f8' describes them truly on a little-endian
  // machine. A different descr in the dictionary changes the claim and not the bytes.
  b.append(reinterpret_cast<const char*>(values.data()), values.size() * 8);
  return b;
}

// The well-formed case: little-endian doubles, row by row, in a version 1 file. The caller has to
// pass rows * cols values, since nothing here compares the two.
std::string npy_of(std::size_t rows, std::size_t cols, const std::vector<double>& v) {
  return npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(cols) + "), }",
                   v);
}

// The model's resting envelope of channel c, which the picture's levels are measured above (the
// synchrony rests below zero, at zero for the picture). It lies between 16 and 32, so the
// fixture's envelope (rest + whole and half numbers up to 12) holds them exactly.
double env_rest(int c) {
  // The rest is worked out from the shipped coefficients on each call, so the expected values
  // follow the model if its coefficients change. c indexes the channels directly and must be a
  // valid channel number.
  return amview::model_scale(earmodel::shipped_coefficients()).rest_env[static_cast<std::size_t>(c)];
}

// Frame f, channel c of panel 0 (the envelope, that far above its rest); panel 1 (the synchrony)
// holds half of it. Channel 0 rises with the frame (a column's largest value is its last frame's)
// and channel 1 falls (its first frame's), so that every column says which frames it took;
// channel 2 is below zero, which the picture takes as zero. Maxima above rest: 12 and 6.
double value_at(int panel, std::size_t f, int c) {
  // Channel 2 is stored without the rest added, so in the envelope its -1.0 lies far below rest.
  // Its level has to be the lowest, while the value itself is still served as -1.0.
  if (c == 2) return panel ? -0.5 : -1.0;
  // Frame 2 gives 3 on channel 0 and 10 on channel 1. The other channels repeat over ten steps:
  // channel 6 starts with 18 % 10 / 2 = 4, then 25 % 10 / 2 = 2.5, and never goes above 4.5. f is
  // unsigned, so it must not pass 12, or 12 - f would wrap round to a huge number.
  const double v = c == 0   ? static_cast<double>(f + 1)
                   : c == 1 ? static_cast<double>(12 - f)
                            : static_cast<double>((f * 7 + static_cast<std::size_t>(c) * 3) % 10) / 2;
  // The synchrony is half the height above rest with no rest added, so both panels have the same
  // ratio of value to maximum and therefore the same relative levels.
  return panel ? v / 2 : env_rest(c) + v;
}

// Writes the values frame by frame, with all channels of one frame side by side, which is the row
// order npy_of declares. Twelve frames of 40 channels make 480 values, or 3840 data bytes.
std::vector<double> frames_of(int panel, std::size_t frames) {
  std::vector<double> v;
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < kChannels; ++c) v.push_back(value_at(panel, f, c));
  return v;
}

// Reads a version 1 and a version 2 file, then goes through files that must each be turned down
// with a reason a user can act on. The same Matrix is used throughout, so the second read also
// shows that the earlier 3 by 2 shape is replaced.
TEST(ViewNpy, ReadsWholeArraysAndSaysWhyOthersCannotBeShown) {
  const std::vector<double> six = {1, 2, 3, 4, 5, -6.5};
  Matrix m;
  std::string reason;
  ASSERT_TRUE(parse_npy(npy_of(3, 2, six), &m, &reason)) << reason;
  EXPECT_EQ(m.rows, 3u);
  EXPECT_EQ(m.cols, 2u);
  // Six different values, one of them negative with a fraction, would show up a swapped order or a
  // lost sign.
  EXPECT_EQ(m.values, six);
  ASSERT_TRUE(parse_npy(npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }", six, 2), &m,
                        &reason))
      << reason;
  EXPECT_EQ(m.rows, 2u);

  // The good file that the cut and lengthened cases start from: 128 bytes of header and 48 of
  // data. Without its last 8 bytes it holds 40 data bytes, and its first 30 bytes end inside the
  // header.
  const std::string good = npy_of(3, 2, six);
  // reason is a part of the expected message. The two large shapes guard the size arithmetic:
  // 4611686018427387904 is 2^62, and times 4 it would wrap to 0 in 64 bits, while
  // 99999999999999999 * 40 still fits but its count of bytes does not. Both must be reported as
  // cut short, not as arrays that happen to fit.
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
      {"version 9", std::string("\x93NUMPY\x09\x00\x10\x00", 10) + std::string(16, ' '), "version 9"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a message left by the case before cannot satisfy the search
    // when parse_npy says nothing.
    reason.clear();
    EXPECT_FALSE(parse_npy(c.bytes, &m, &reason)) << c.what;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
  }
  // read_npy takes a path instead of bytes, so it has one more way to fail: a file that is not
  // there is reported as missing, not as empty.
  EXPECT_FALSE(read_npy("/nonexistent/a.env.npy", &m, &reason));
  EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
}

TEST(ViewToken, MatchesOnlyItself) {
  const std::string t = make_token();
  EXPECT_EQ(t.size(), 48u);
  // Two tokens made one after the other must differ; a token that came out the same on each start
  // would still pass the length check above.
  EXPECT_NE(t, make_token());
  EXPECT_TRUE(token_matches(t, t));
  // The near misses: nothing at all, one character short, one too many, all zeros, and a last
  // character that is changed. The choice between "a" and "b" makes sure that the last one really
  // differs from t. A comparison that stopped at the shorter length would accept the 47-character
  // prefix.
  for (const std::string& other : {std::string(), t.substr(0, 47), t + "0", std::string(48, '0'),
                                   t.substr(0, 47) + (t[47] == 'a' ? "b" : "a")})
    EXPECT_FALSE(token_matches(other, t)) << other;
}

TEST(ViewLevels, AreThoseOfTheModelPicture) {
  // With nothing at rest: -80 at zero and below, 0 at the maximum and above, truncated towards
  // zero in between, as the model's image scales.
  struct Case {
    // The level is 80 * (v / max - 1), held between -80 and 0 and cut towards zero. So 1.01 of 4
    // gives -59.8 and becomes -59, 3.99 gives -0.2 and becomes 0, and 0.005 gives -79.9 and
    // becomes -79. Rounding down would fail on all three.
    double v, max;
    int level;
  } cases[] = {{0.0, 4.0, -80}, {-1.0, 4.0, -80}, {4.0, 4.0, 0},  {1.0, 4.0, -60}, {1.01, 4.0, -59},
               {2.0, 4.0, -40}, {3.99, 4.0, 0},   {8.0, 4.0, 0},  {0.005, 4.0, -79},
               {3.0, 0.0, -80},  // a panel that never rose above zero
               {3.0, -2.0, -80}};
  // With a rest of zero on all 40 channels the value counts as it stands, so the cases test the
  // scale alone.
  const std::array<double, 40> at_rest{};
  for (const Case& c : cases) {
    // One channel's maximum stands for the whole panel here. At zero or below there is nothing to
    // divide by sensibly, and the level expected then is -80 whatever the value.
    const double channel_max[1] = {c.max};
    const amview::PanelLevels lv(at_rest, 0.0, amview::Levels::Relative, channel_max);
    EXPECT_EQ(lv.level(0, c.v), c.level) << c.v << " of " << c.max;
  }
  EXPECT_EQ(lowest_level(), -80);
  EXPECT_EQ(highest_level(), 0);
}

TEST(ViewFrames, RunFromChunkToChunk) {
  // A new run at the first frame of every 32756-sample chunk: 205 frames of 160 samples a chunk.
  struct Case {
    // Frames start anew at each chunk, so the last frame of a chunk may be short. At 160 samples,
    // frame 204 starts at 32640 and has 116 left; frame 205 then starts at 32756, not at 205 * 160
    // = 32800, and needs a run of its own. Where the frame length divides the chunk, as 32756 and
    // 1 do, the plain spacing holds throughout and one run is enough.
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
    // Has to stop the test when the counts differ, since the loop below indexes the expected runs
    // with the position in the returned ones.
    ASSERT_EQ(runs.size(), c.runs.size()) << c.frames << " frames of " << c.frame_samples;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].frame, c.runs[i].frame) << c.frames << " frames of " << c.frame_samples << ", run " << i;
      EXPECT_EQ(runs[i].sample, c.runs[i].sample) << c.frames << " frames of " << c.frame_samples << ", run " << i;
    }
  }
}

// ---- byte ranges --------------------------------------------------------------------------------

TEST(ViewRanges, OverlapsMergeAndWhatCannotBeServedIsRefused) {
  // 2701 copies of the open range 0-, a header of some 8000 characters that comes down to one
  // range after merging. It shows that the limit of 16 applies to what is left after merging and
  // not to what was written.
  std::string overlapping = "bytes=0-";
  for (int i = 0; i < 2700; ++i) overlapping += ",0-";
  // Single bytes two apart (0, 2, 4 and so on up to 32) never touch, so none of them merge. The
  // copy taken at i == 16, before that range is added, holds exactly 16 ranges, the most that is
  // accepted; the finished string holds one more.
  std::string seventeen = "bytes=0-0", sixteen;
  for (int i = 1; i < 17; ++i) {
    if (i == 16) sixteen = seventeen;
    seventeen += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  // The bounds in ranges are inclusive at both ends, sorted and merged: 0-9 with 5-20 is 0-20, and
  // 10-19 with 0-9 is 0-19. A unit other than bytes is ignored and gives the whole file, while a
  // bytes header that cannot be read is refused. A suffix longer than the file means all of it.
  // For whole and refused the list has to stay empty.
  struct Case {
    std::string header;
    std::size_t size;
    RangeAnswer answer;
    R ranges;
    const char* why;
  } cases[] = {
      {"", 100, RangeAnswer::whole, {}, ""},
      {"items=0-5", 100, RangeAnswer::whole, {}, ""},
      {"bytes=0-9", 100, RangeAnswer::part, {{0, 9}}, ""},
      {" BYTES = 3-4 ", 100, RangeAnswer::part, {{3, 4}}, ""},
      {"bytes=90-", 100, RangeAnswer::part, {{90, 99}}, ""},
      {"bytes=-10", 100, RangeAnswer::part, {{90, 99}}, ""},
      {"bytes=-200", 100, RangeAnswer::part, {{0, 99}}, ""},
      {"bytes=95-200", 100, RangeAnswer::part, {{95, 99}}, ""},
      {overlapping, 100, RangeAnswer::part, {{0, 99}}, ""},
      {"bytes=50-59, 0-9,5-20", 100, RangeAnswer::part, {{0, 20}, {50, 59}}, ""},
      {"bytes=10-19,0-9,,", 100, RangeAnswer::part, {{0, 19}}, ""},  // adjacent: one
      {"bytes=-5,0-0", 100, RangeAnswer::part, {{0, 0}, {95, 99}}, ""},
      {"bytes=200-300,0-1", 100, RangeAnswer::part, {{0, 1}}, ""},  // what lies outside is left out
      {sixteen, 100, RangeAnswer::part, {{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 12}, {14, 14},
                                          {16, 16}, {18, 18}, {20, 20}, {22, 22}, {24, 24}, {26, 26}, {28, 28}, {30, 30}}, ""},
      {seventeen, 100, RangeAnswer::refused, {}, "more than 16 separate ranges"},
      {"bytes=100-", 100, RangeAnswer::refused, {}, "no range lies within the 100 bytes"},
      {"bytes=99999999999999999999999-", 100, RangeAnswer::refused, {}, "no range lies within"},
      {"bytes=-0", 100, RangeAnswer::refused, {}, "no range lies within"},
      {"bytes=0-", 0, RangeAnswer::refused, {}, "no range lies within the 0 bytes"},
      {"bytes=9-2", 100, RangeAnswer::refused, {}, "ends before it starts"},
      {"bytes=abc", 100, RangeAnswer::refused, {}, "\"abc\" is not first-last"},
      {"bytes=1-2-3", 100, RangeAnswer::refused, {}, "is not first-last"},
      {"bytes=-", 100, RangeAnswer::refused, {}, "is not first-last"},
      {"bytes=", 100, RangeAnswer::refused, {}, "names no range"},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> got;
    std::string why;
    // The label is cut to 40 characters, because a failure would otherwise print the whole of the
    // overlapping header.
    const std::string what = c.header.substr(0, 40) + " of " + std::to_string(c.size);
    EXPECT_EQ(byte_ranges(c.header, c.size, &got, &why), c.answer) << what;
    // Turned into pairs so that the test can compare the lists in one step and print them when
    // they differ.
    R pairs;
    for (const ByteRange& r : got) pairs.emplace_back(r.first, r.last);
    EXPECT_EQ(pairs, c.ranges) << what;
    // An empty c.why is found in any string, so the message matters for the refused cases alone.
    EXPECT_NE(why.find(c.why), std::string::npos) << what << ": " << why;
  }
}

// An output folder as `speechkit analyse` leaves it, with one good entry, one whose envelope is
// damaged, one failed input and one whose outputs are gone; and a server on it.
class ViewServer : public ::testing::Test {
 protected:
  // Twelve frames make channel 0 peak at 12 in the last frame and keep 12 - f in value_at from
  // going below 1. The expected levels below are all fractions of that 12.
  static constexpr std::size_t kFrames = 12;
  testkit::ScratchDir dir{"view"};
  // Initialised from dir, so it has to stay declared after it: members are set up in the order of
  // their declaration.
  std::string out = dir / "out";
  std::vector<float> samples;
  std::string token = make_token();
  std::unique_ptr<Catalogue> cat;
  Gate gate;
  std::thread thread;
  int port = 0;

  // Order matters here. The recordings come first, since facts asks for their size on disk; the
  // folder must be complete before the Catalogue is made on it; and the routes need the port that
  // listen returns. gate.run starts last, on its own thread, when the routes are in place.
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
    // Writes the parts of a NAME.json that these tests use: the input's path and size, the
    // settings, and the count of model samples. 1920 samples are 12 frames of 160, which is 10 ms
    // at 16000 samples a second.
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
    // One unvoiced and one voiced point, so that the f0 axis rests on the 120.5 Hz alone.
    testkit::write_file(out + "/sub/a.pitch.csv", "time_s,f0_hz,voiced\n0.015000,0,0\n0.025000,120.5,1\n");
    testkit::write_file(out + "/b.json", facts(b, {{"channel", "mean"}, {"earmodel", {{"frame_ms", 12.5}}}}));
    const std::string env = npy_of(kFrames, 40, frames_of(0, kFrames));
    // Takes 100 bytes off the end, which leaves 3840 - 100 = 3740 data bytes under a header that
    // is whole. The reader must therefore notice the loss by comparing the shape with the data.
    testkit::write_file(out + "/b.env.npy", env.substr(0, env.size() - 100));
    testkit::write_file(out + "/b.syn.npy", npy_of(kFrames, 40, frames_of(1, kFrames)));
    testkit::write_file(out + "/b.pitch.csv", "time_s,f0_hz,voiced\n");
    // Four rows for the four situations. gone.wav is listed as done, yet neither its recording nor
    // its outputs exist, so being viewable cannot rest on the status column alone.
    testkit::write_file(
        out + "/index.csv",
        "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n" + (dir / "rec/broken.wav") +
            ",,failed,,,,\"cannot read: Format not recognised.\"\n" + a + ",1.000,done,12,0.5000,120.50,\n" +
            b + ",1.000,done,12,0.0000,0.00,\n" + (dir / "rec/gone.wav") + ",1.000,done,12,0.0000,0.00,\n");
    CatalogueOptions options;
    options.scratch = dir.path();  // the recordings read in the background are kept here
    cat = std::make_unique<Catalogue>(out, options);
    std::string why;
    // Port 0 lets the system pick a free port, so that tests running side by side do not collide.
    port = gate.listen(0, &why);
    ASSERT_GT(port, 0) << why;
    install_routes(gate.server(), *cat, token, port);
    thread = std::thread([this] { gate.run(); });
  }
  void TearDown() override {
    // stop comes before join, because the thread ends when gate.run returns. The check for
    // joinable covers a SetUp that failed before it started the thread: GoogleTest calls TearDown
    // even then.
    gate.stop();
    if (thread.joinable()) thread.join();
  }
  // Adds the token with ? or &, depending on whether the path already has a query. Each call makes
  // its own client and so its own connection. The Result is empty when the request itself failed,
  // so a caller that reads it without a check relies on the server being up.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port);
    const char sep = path.find('?') == std::string::npos ? '?' : '&';
    return c.Get(path + sep + "t=" + token, headers);
  }
  // The entry number of an input path.
  std::size_t entry(const std::string& name) {
    // Compares the end of the path, since the front is the scratch folder and differs from run to
    // run. When nothing matches, 999 lies far beyond the four entries, so the request built from
    // it will not hit another entry by chance.
    for (std::size_t n = 0; n < cat->entries().size(); ++n)
      if (cat->entries()[n].row.path.ends_with(name)) return n;
    return 999;
  }
};

TEST_F(ViewServer, AnswersOnlyWithTheTokenAndOnlyGetAndHead) {
  // A client without the token, unlike get, so that each case decides for itself what it sends.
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
    // A refusal may speak of the token but must not give away anything about the folder, such as
    // the name of an entry.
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
  // These requests carry a valid token, so the 405 is due to the method and not to a missing
  // right. They are built by hand because the method is the loop's variable.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = api;
    auto r = c.send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
  }
  // HEAD gets the status of the GET with no body behind it.
  auto head = c.Head("/api/index?t=" + token);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(ViewServer, ThePageIsItsModulesAndThePanelsTheServerLists) {
  httplib::Client c("127.0.0.1", port);
  // Each file is fetched twice below, with the token through get and without it through c. The
  // page's own scripts and styles are behind the token too, not just the data.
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
    // @TOKEN@ is the mark that the files carry where the token belongs. If it were left in, the
    // browser would ask for the next module with a useless token and get 403.
    EXPECT_EQ(r->body.find("@TOKEN@"), std::string::npos) << k.path;
    EXPECT_EQ(c.Get(k.path)->status, 403) << k.path;
  }
  // The modules name each other with the token, which the server puts in.
  EXPECT_NE(get("/page.js")->body.find("./scale.js?t=" + token + "'"), std::string::npos);
  // A relative address does not take over the query of the page it stands in, so the script's
  // address has to carry the token itself.
  EXPECT_NE(get("/")->body.find("<script type=\"module\" src=\"page.js?t=" + token + "\">"), std::string::npos);
  // Near misses of the names that are served. /pageXjs would match if the dot of page.js were read
  // as a pattern's "any character", and /scale.json if a name were compared by its beginning only.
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
    // Colour i belongs to level i - 80, so index 20 is level -60 and index 80 is level 0. Index 30
    // lies halfway between the points at 20 and 40, and its colour is their mean: (30 + 190) / 2 =
    // 110, (20 + 40) / 2 = 30, (110 + 90) / 2 = 100.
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
  // The check on the count stops the test before the entries are indexed by number.
  ASSERT_EQ(idx["entries"].size(), 4u);
  const json& failed = idx["entries"][entry("broken.wav")];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["viewable"], false);
  EXPECT_EQ(failed["note"], "cannot read: Format not recognised.");
  EXPECT_EQ(idx["entries"][entry("a.wav")]["viewable"], true);
  EXPECT_EQ(idx["entries"][entry("gone.wav")]["viewable"], false);

  // Entry 4 is one past the last of the four, and 99999999999999999999 does not fit in 64 bits, so
  // the number must be refused and not wrapped onto a real entry. The other paths name files
  // directly or climb out of a route with "..", plain or percent-encoded.
  for (const char* path :
       {"/api/entry/4", "/api/entry/99999999999999999999", "/api/entry/-1", "/api/entry/0/../../index.csv",
        "/index.csv", "/sub/a.env.npy", "/api/frames/x", "/api/audio/4.wav", "/api/file?name=index.csv",
        "/etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/page.js/../index.csv"}) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    // The status alone would not show a leak in the body, so the index's heading and the magic of
    // the arrays are looked for as well.
    EXPECT_EQ(res->body.find("path,duration_s"), std::string::npos) << path;
    EXPECT_EQ(res->body.find("NUMPY"), std::string::npos) << path;
  }
}

TEST_F(ViewServer, FramesComeDecimatedWithTheModelPicturesLevels) {
  const std::size_t a = entry("a.wav");
  auto facts = json::parse(get("/api/entry/" + std::to_string(a))->body);
  EXPECT_EQ(facts["frames"], kFrames);
  // max is the raw value as the file holds it, rest included. The synchrony has no rest added in
  // the fixture, so its maximum is plainly half of 12.
  EXPECT_EQ(facts["env"]["max"], env_rest(0) + 12.0);
  EXPECT_EQ(facts["syn"]["max"], 6.0);
  EXPECT_EQ(facts["env"]["error"], "");
  EXPECT_EQ(facts["cf_hz"].size(), 40u);
  EXPECT_EQ(facts["cf_hz"][0], 6400.0);  // coeff.dat's first number of channel 0's line
  EXPECT_GT(facts["cf_hz"][0].get<double>(), facts["cf_hz"][39].get<double>());  // channel 0 is the highest
  // 1920 samples are less than one chunk, so there is a single run, which begins at frame 0 and
  // sample 0.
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
    // Column i of C over n frames begins at f0 + i * n / C, rounded down. Twelve frames in 5
    // columns begin at 0, 2, 4, 7 and 9, so channel 0 gives 2, 4, 7, 9, 12 and channel 1 gives 12,
    // 10, 8, 5, 3. Asking for 10 columns over 3 frames gives 3, since a column holds at least one
    // frame. Value 2 has the level 80 * (2 / 12 - 1) = -66.7, cut to -66.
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
    // The body has one signed byte of level for each of the 80 channels of each column, then one
    // 4-byte float for each of the same. Three columns make 3 * 80 * 5 = 1200 bytes.
    ASSERT_EQ(r->body.size(), columns * 80 * 5) << q;
    // Within a column the 40 envelope channels come before the 40 synchrony channels, so channel 1
    // of the synchrony in column 2 is byte 2 * 80 + 41 = 201.
    auto level = [&](std::size_t i, int p, int c) {
      return static_cast<std::int8_t>(r->body[i * 80 + static_cast<std::size_t>(p * 40 + c)]);
    };
    // The floats begin after all the levels, at columns * 80, and follow the same order. memcpy
    // takes the four bytes out of the character buffer without treating that buffer as an array of
    // floats.
    auto value = [&](std::size_t i, int p, int c) {
      float v;
      std::memcpy(&v, r->body.data() + columns * 80 + (i * 80 + static_cast<std::size_t>(p * 40 + c)) * 4, 4);
      return v;
    };
    for (std::size_t i = 0; i < columns; ++i)
      for (int p = 0; p < 2; ++p) {  // the synchrony: half the values, the same levels
        // Channel 2 holds the same negative value in every frame, so its largest value in a column
        // is still -1, or -0.5 for the synchrony. The value is served as it is, even though the
        // level is held at -80.
        const float half = p ? 0.5f : 1.0f;
        // Does the sum in double and narrows it to float last, which is what an exact comparison
        // with the served floats needs.
        auto as_served = [&](int c, double v) { return static_cast<float>(p ? v / 2 : env_rest(c) + v); };
        EXPECT_EQ(value(i, p, 0), as_served(0, k.ch0[i])) << q << " column " << i << " panel " << p;
        EXPECT_EQ(value(i, p, 1), as_served(1, k.ch1[i])) << q << " column " << i << " panel " << p;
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
  // Filled in the order column 0 envelope, column 0 synchrony, column 1 envelope, column 1
  // synchrony. The offset skips the 2 * 80 levels and then counts floats to channel 6 of the
  // panel.
  float v[4];
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < 2; ++p) std::memcpy(&v[i * 2 + p], r->body.data() + 2 * 80 + (i * 80 + p * 40 + 6) * 4, 4);
  EXPECT_EQ(std::vector<float>(v, v + 4), std::vector<float>({static_cast<float>(env_rest(6) + 4.0), 2.0f,
                                                               static_cast<float>(env_rest(6) + 4.5), 2.25f}));
  EXPECT_EQ(static_cast<std::int8_t>(r->body[6]), -53);       // 4 of 12: -53.3
  EXPECT_EQ(static_cast<std::int8_t>(r->body[80 + 6]), -50);  // 4.5 of 12

  // A span past the twelfth frame, an empty span, no columns, a value that is no number, a
  // parameter left out, and more columns than are allowed. Each must be a 400 that speaks of the
  // parameter. Having more columns than frames is no error in itself, as the 10 columns over 3
  // frames above show.
  for (const char* q : {"f0=0&f1=13&cols=5", "f0=5&f1=5&cols=5", "f0=0&f1=4&cols=0", "f0=a&f1=4&cols=2",
                        "f1=4&cols=2", "f0=0&f1=4&cols=99999"}) {
    auto bad = get("/api/frames/" + std::to_string(a) + "?" + q);
    EXPECT_EQ(bad->status, 400) << q;
    EXPECT_NE(bad->body.find("parameter"), std::string::npos) << q << ": " << bad->body;
  }
}

// One damaged array must not take the entry down with it. The envelope gives its reason, while the
// synchrony, the count of frames and the levels still arrive.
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
  // -128 lies outside the levels -80 to 0, so the page can tell "cannot be read" from "at rest".
  EXPECT_EQ(static_cast<std::int8_t>(r->body[0]), -128);         // envelope: unreadable
  EXPECT_EQ(static_cast<std::int8_t>(r->body[11 * 80 + 40]), 0);  // synchrony's maximum, channel 0 of frame 11
  // Channel 1 of frame 11 holds (12 - 11) / 2 = 0.5 of the synchrony's 6, so its level is 80 *
  // (0.5 / 6 - 1) = -73.3, cut to -73.
  EXPECT_EQ(static_cast<std::int8_t>(r->body[11 * 80 + 41]), -73);
  // Its NAME.json says 12.5 ms: frames of 200 samples.
  EXPECT_EQ(facts["model"]["frame_samples"], 200);

  // With no outputs and no recording the entry still answers with JSON that explains both, but its
  // frames are a 404: there is nothing to draw.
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
  // The answer is stored and read back through soundio, which shows that it is a WAV others can
  // open and not just the bytes expected here.
  testkit::write_file(dir / "served.wav", whole->body);
  const soundio::Sound<float> back = soundio::read_float(dir / "served.wav");
  EXPECT_EQ(back.rate, 8000);
  ASSERT_EQ(back.frames, samples.size());
  // Equality is exact because the fixture's samples are whole multiples of 1/32768, which 16 bits
  // hold without loss. ASSERT stops at the first difference, where EXPECT could report thousands.
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back.samples[i], samples[i]) << i;

  auto facts = json::parse(get("/api/entry/" + std::to_string(a))->body);
  // data_offset is where the samples begin. The page can work out byte ranges from it, as long as
  // the samples are 2 bytes each and nothing follows them, which the next line checks.
  const std::size_t data = facts["audio"]["data_offset"];
  EXPECT_EQ(whole->body.size(), data + 2 * samples.size());
  // A WAV chunk starts with a 4-byte name and a 4-byte length, so the name of the data chunk lies
  // 8 bytes before its first sample.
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
  // Where 206 is expected, first and last are what Content-Range must name, with the end brought
  // back to size - 1 when the request went beyond it. For 416 they are not looked at. A range that
  // starts at size is already outside, since the last byte is size - 1.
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

  // 200 samples in 4 columns are 50 to a column. Each column is a pair of floats, the smallest
  // sample and then the largest, which makes 4 * 2 * 4 = 32 bytes.
  auto wave = get("/api/wave/" + std::to_string(a) + "?s0=100&s1=300&cols=4");
  ASSERT_EQ(wave->status, 200);
  ASSERT_EQ(wave->body.size(), 4u * 2 * 4);
  float mm[8];
  std::memcpy(mm, wave->body.data(), sizeof mm);
  for (int i = 0; i < 4; ++i) {
    // Column i covers samples 100 + 50 * i up to but not including 150 + 50 * i, so column 0 is
    // 100 to 149. The sign flips in the fixture make the extremes differ from what a few picked
    // samples would give.
    const auto [lo, hi] = std::minmax_element(samples.begin() + 100 + 50 * i, samples.begin() + 150 + 50 * i);
    EXPECT_EQ(mm[2 * i], *lo);
    EXPECT_EQ(mm[2 * i + 1], *hi);
  }
}

TEST_F(ViewServer, RangesAreServedOnceAndARefusalSaysTheLength) {
  const std::size_t a = entry("a.wav");
  const std::string url = "/api/audio/" + std::to_string(a) + ".wav";
  const std::string whole = get(url)->body;
  const std::string size = std::to_string(whole.size());

  // 2700 overlapping ranges are the whole file once.
  std::string overlapping = "bytes=0-";
  for (int i = 0; i < 2700; ++i) overlapping += ",0-";
  auto once = get(url, {{"Range", overlapping}});
  ASSERT_EQ(once->status, 206);
  EXPECT_EQ(once->body, whole);
  // Merged to a single range, the answer is an ordinary 206 with one Content-Range and no
  // multipart wrapping, and the file is sent one time only.
  EXPECT_EQ(once->get_header_value("Content-Range"), "bytes 0-" + std::to_string(whole.size() - 1) + "/" + size);

  // Separate ranges come as the parts of one multipart answer, in order.
  auto parts = get(url, {{"Range", "bytes=300-309, 100-104,102-108"}});
  ASSERT_EQ(parts->status, 206);
  const std::string type = parts->get_header_value("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // Each part is led in by "--" and the boundary from the Content-Type, and the last line has
  // another "--" after it.
  const std::string b = "--" + type.substr(type.find('=') + 1);
  // The whole body is compared byte for byte. 100-104 and 102-108 overlap and become 100-108,
  // which is 9 bytes; 300-309 is apart, and it comes second although the request named it first.
  EXPECT_EQ(parts->body, b + "\r\nContent-Type: audio/wav\r\nContent-Range: bytes 100-108/" + size + "\r\n\r\n" +
                             whole.substr(100, 9) + "\r\n" + b +
                             "\r\nContent-Type: audio/wav\r\nContent-Range: bytes 300-309/" + size + "\r\n\r\n" +
                             whole.substr(300, 10) + "\r\n" + b + "--\r\n");

  // Single bytes four apart, from 0 to 64, make 17 ranges that cannot merge, one more than is
  // allowed.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 17; ++i) many += "," + std::to_string(4 * i) + "-" + std::to_string(4 * i);
  for (const std::string& range : {"bytes=" + size + "-", std::string("bytes=9-2"), many, std::string("bytes=x-")}) {
    auto r = get(url, {{"Range", range}});
    ASSERT_TRUE(r) << range;
    EXPECT_EQ(r->status, 416) << range;
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + size) << range;
    EXPECT_EQ(r->body.find("RIFF"), std::string::npos) << range;
  }
  // The token comes first, even for a range the server would refuse.
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get(url, {{"Range", "bytes=9-2"}})->status, 403);
  EXPECT_EQ(c.Get(url, {{"Range", "bytes=0-3"}})->status, 403);
}

// ---- the accept layer ---------------------------------------------------------------------------

// A raw connection to 127.0.0.1:port, for what a well-behaved client never sends.
class Raw {
 public:
  // Connects at once. When that fails the descriptor is closed and set to -1, which ok reports, so
  // a constructed Raw either is connected or holds nothing.
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, since two objects would close the same descriptor, and by the second time the
  // number might belong to another connection.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Goes on after a partial write until all is handed over, and returns false when the connection
  // fails. MSG_NOSIGNAL matters: writing to a connection the server has closed would otherwise
  // raise SIGPIPE and end the test program.
  bool send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Also true when the server has closed the connection, because poll reports that as well. A
  // caller learns which it was from the recv that follows.
  bool readable(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // What the server sends until it closes the connection, for at most limit; *closed says
  // whether it did close it.
  std::string read_all(std::chrono::milliseconds limit, bool* closed = nullptr) {
    // The end is fixed once, and each round waits only for what is left of it. A server that sends
    // a little at a time therefore cannot stretch the call beyond limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    if (closed) *closed = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !readable(left)) break;
      char b[65536];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // 0 is an orderly close and a negative result an error such as a reset. Both count as
      // closed: a server that closes with unread input may cause a reset.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(b, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server has closed it (dropping whatever it sent before).
  bool closed_by_server() {
    // Never waits. It reads away whatever has already arrived until it meets the end of the
    // connection, or until nothing more is there, which means it is still open.
    for (;;) {
      if (!readable()) return false;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_;
};

// The search goes on one character after each find, so overlapping finds are counted too: "aa" is
// in "aaa" twice.
std::size_t count_of(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Runs fn in a child process, as user 65534 (nobody) when another_user, and returns its exit
// status (-1 when it had to be killed at limit). The child makes system calls only: the parent
// has threads, whose locks a child must not wait for.
int in_child(bool another_user, const std::function<int()>& fn, std::chrono::milliseconds limit = 20000ms) {
  // The result of fn travels as the exit status, so it has to be between 0 and 255. The child
  // leaves through _exit, which skips the exit handlers and buffered output it inherited from the
  // parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups first, then the group, then the user: once the user has changed, the right to change
    // the other two is gone. The raw system calls avoid the library's versions, which try to bring
    // the process's other threads along. Status 125 means the change failed.
    if (another_user && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, 65534) != 0 ||
                         ::syscall(SYS_setuid, 65534) != 0))
      ::_exit(125);
    ::_exit(fn());
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Asks without blocking and sleeps 5 ms in between, so that the limit can be enforced.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // By now the killed child has been waited for, so no zombie is left behind for the tests
      // that follow.
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A connection opened with system calls alone (for children): the socket, or -1.
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether the server closed fd (system calls alone).
bool gone(int fd) {
  // MSG_PEEK leaves what has arrived in place, so asking does not change the connection. Unread
  // data counts here as well as a close, unlike in Raw::closed_by_server, so this fits connections
  // that expect no answer, such as those with an unfinished request.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b[512];
  return ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK) >= 0 || errno != EAGAIN;
}

// 1250 ms becomes 1 s and 250000000 ns. When a signal interrupts the sleep, nanosleep writes the
// time left back into t, and the loop sleeps just that.
void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A gate with small limits in front of one route, /ok, which says what the gate handed it as
// the Range header.
class ViewGate : public ::testing::Test {
 protected:
  // Limits low enough to be reached in a second or with a few kilobytes. The tests below quote
  // these numbers, so a change here means changing the sizes, counts and times there.
  static GateLimits small() {
    GateLimits l;
    l.head_bytes = 4096;
    l.post_bytes = 8192;
    l.header_lines = 16;
    l.head_time = 1000ms;
    l.idle_time = 500ms;
    l.write_time = 1000ms;
    l.requests_per_connection = 3;
    l.per_client = 6;
    l.connections = 40;
    l.workers = 2;
    return l;
  }
  Gate gate{small()};
  std::thread thread;
  int port = 0;

  void SetUp() override {
    // Answers with the header the gate put in place of Range. httplib would act on a Range header
    // by itself and cut the answer; under another name the route sees it and decides.
    gate.server().Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("ok [" + req.get_header_value(kRangeHeader) + "]", "text/plain");
    });
    std::string why;
    port = gate.listen(0, &why);
    ASSERT_GT(port, 0) << why;
    thread = std::thread([this] { gate.run(); });
  }
  void TearDown() override {
    gate.stop();
    if (thread.joinable()) thread.join();
  }
  // lines has to end each of its lines with \r\n. The empty line that ends the head is added here,
  // so the result is a complete request.
  static std::string head(const std::string& lines = "") { return "GET /ok HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n"; }
};

TEST_F(ViewGate, RefusesWhatIsOverItsLimitsAndHandsOnTheRest) {
  // The loop adds X-Line-1 to X-Line-14 to fifteen, which with Connection makes 15 lines. At i ==
  // 15 that text is copied, and the last line goes to the copy alone. Together with the Host line
  // from head, the two fall exactly on the limit and one above it.
  std::string fifteen = "Connection: close\r\n", sixteen;  // with Host: 16 and 17 header lines
  for (int i = 1; i < 16; ++i) {
    if (i == 15) sixteen = fifteen;
    (i == 15 ? sixteen : fifteen) += "X-Line-" + std::to_string(i) + ": 1\r\n";
  }
  // The sizes lie close to the limits: 8192 bytes of a POST pass and 8193 do not. The 404 for the
  // accepted POST is the success here, since it comes from the server behind the gate, which has
  // no POST route. The bodies that are too large are never sent, so the refusal has to come from
  // the declared length.
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;  // the beginning of the answer
    std::string body;    // a part of it, or ""
  } cases[] = {
      {"16 header lines", head(fifteen), "HTTP/1.1 200", "ok []"},
      {"17 header lines", head(sixteen), "HTTP/1.1 431", "at most 16 header lines"},
      {"a header of 5000 bytes", head("X-Big: " + std::string(5000, 'a') + "\r\n"), "HTTP/1.1 431", "4096 bytes"},
      {"a head that never ends", "GET /ok HTTP/1.1\r\nX-Big: " + std::string(5000, 'a'), "HTTP/1.1 431", "4096 bytes"},
      {"a body larger than a head may be", "GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413", "at most 4096 bytes"},
      {"a POST's body larger than a POST's may be", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 8193\r\n\r\n",
       "HTTP/1.1 413", "at most 8192 bytes"},
      {"a POST's large body, handed on whole",
       "POST /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b'),
       "HTTP/1.1 404", ""},
      {"a body without its length",
       "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411",
       "Content-Length"},
      {"a length that is no number", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\nhello",
       "HTTP/1.1 400", "Content-Length"},
      {"two lengths", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "HTTP/1.1 400", "Content-Length"},
      {"a Range header, handed on under its own name", head("Range: bytes=1-2\r\nConnection: close\r\n"),
       "HTTP/1.1 200", "ok [bytes=1-2]"},
      {"a client's own header of that name, dropped",
       head(std::string(kRangeHeader) + ": bytes=0-0\r\nConnection: close\r\n"), "HTTP/1.1 200", "ok []"},
  };
  for (const Case& c : cases) {
    Raw r(port);
    ASSERT_TRUE(r.ok());
    // The result is not checked, because the gate may answer and close while the rest is still
    // being sent.
    r.send(c.bytes);
    bool closed = false;
    const std::string got = r.read_all(3000ms, &closed);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.what << ": " << got.substr(0, 200);
    EXPECT_NE(got.find(c.body), std::string::npos) << c.what << ": " << got.substr(0, 300);
    // The refusals close the connection by themselves. The accepted requests ask for that with
    // Connection: close, so that read_all need not wait for the idle time.
    EXPECT_TRUE(closed) << c.what;
  }

  // A small body is read with its request, and the request behind it on the same connection is
  // the next one answered.
  Raw r(port);
  // Both requests go out in one piece. If the five bytes of the body were not taken with the
  // first, the second would begin "helloGET" and fail.
  r.send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + head("Connection: close\r\n"));
  const std::string got = r.read_all(3000ms);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 404") << got;
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("ok []"), std::string::npos) << got;

  // Two large bodies may come in at once; a third waits for them.
  const std::string large = "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 6000\r\n\r\n" + std::string(100, 'b');
  // A body of 6000 bytes is above the 4096 a head may have and below the 8192 of a POST, so it
  // counts as large. Only 100 bytes of it are sent, which keeps the first two waiting for the
  // rest.
  Raw one(port), two(port), three(port);
  one.send(large);
  two.send(large);
  // Gives the gate time to take up the first two before the third arrives, while staying well
  // within the second that a request may last.
  pause_ms(100);
  three.send(large);
  const std::string third = three.read_all(3000ms);
  EXPECT_EQ(third.substr(0, 12), "HTTP/1.1 503") << third;
  EXPECT_NE(third.find("other large requests"), std::string::npos) << third;
  // 100 + 5900 bytes complete the body. The 404 shows that the first request was kept alive and
  // handed on while the third was turned away.
  one.send(std::string(5900, 'b'));
  EXPECT_EQ(one.read_all(3000ms).substr(0, 12), "HTTP/1.1 404");
}

TEST_F(ViewGate, EndlessHeadersAreCutOffAtTheLimit) {
  // Headers of 4000 bytes, as many as it takes: the answer comes while they are still being sent.
  Raw r(port);
  r.send("GET /ok HTTP/1.1\r\nHost: x\r\n");
  const std::string line = "X-Filler: " + std::string(3988, 'a') + "\r\n";
  // Each line is 10 + 3988 + 2 = 4000 bytes. With the 27 bytes already sent, the second line
  // crosses the 4096 limit. The loop stops at the first sign of an answer, at a failed write, or
  // at 64 MiB if neither comes.
  std::size_t sent = 0;
  while (sent < (64u << 20) && !r.readable() && r.send(line)) sent += line.size();
  const std::string got = r.read_all(3000ms);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << got.substr(0, 200);
  // The sender can run some way past the limit, because the system's socket buffers take data that
  // the gate has not read. 16 MiB leaves room for that and still shows that the input was cut off.
  EXPECT_LT(sent, 16u << 20);
}

TEST_F(ViewGate, BoundsTheTimeOfARequestAndOfAnIdleConnection) {
  using clock = std::chrono::steady_clock;
  {  // a byte every 50 ms: 408 when the request's second is up
    Raw r(port);
    const auto t0 = clock::now();
    // 235 bytes at 50 ms each would take almost 12 s. No pause comes near the idle limit of 500
    // ms, so the total time of the head is what must end it, after about 20 bytes.
    const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
    for (char ch : head) {
      if (r.readable() || !r.send(std::string(1, ch))) break;
      std::this_thread::sleep_for(50ms);
    }
    bool closed = false;
    const std::string got = r.read_all(4000ms, &closed);
    const auto took = clock::now() - t0;
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
    EXPECT_TRUE(closed);
    // The lower bounds sit 50 ms under the limits, since the client's clock starts after the
    // connection was made. The upper ones are wide enough for a busy machine.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3000ms);
  }
  {  // pieces that come in time make a request
    Raw r(port);
    r.send("GET /ok HT");
    std::this_thread::sleep_for(250ms);
    r.send("TP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.read_all(2000ms).substr(0, 12), "HTTP/1.1 200");
  }
  // A connection that sends nothing, and one that asked once and then nothing, are closed when
  // their 500 idle ms are up.
  for (const std::string& first : {std::string(), head()}) {
    Raw r(port);
    // An empty string sends nothing at all. head() without Connection: close leaves the connection
    // open after its answer, so the idle time starts over from there.
    r.send(first);
    const auto t0 = clock::now();
    bool closed = false;
    const std::string got = r.read_all(4000ms, &closed);
    const auto took = clock::now() - t0;
    EXPECT_TRUE(closed) << first;
    EXPECT_EQ(got.substr(0, first.empty() ? 0 : 12), first.empty() ? "" : "HTTP/1.1 200");
    EXPECT_GE(took, 450ms) << first;
    EXPECT_LT(took, 3000ms) << first;
  }
  {  // the third request on a connection is its last
    Raw r(port);
    // Four requests in one write against a limit of three. The third answer carries the single
    // Connection: close, and the fourth request gets none.
    r.send(head() + head() + head() + head());
    bool closed = false;
    const std::string got = r.read_all(2000ms, &closed);
    EXPECT_EQ(count_of(got, "HTTP/1.1 200"), 3u) << got;
    EXPECT_EQ(count_of(got, "Connection: close"), 1u) << got;
    EXPECT_TRUE(closed);
  }
}

TEST_F(ViewGate, AClientHoldsAtMostItsShareOfTheConnections) {
  // Ten requests begun and left hanging: the oldest four are closed for the newer ones (six a
  // client), and a complete request still gets in.
  std::vector<std::unique_ptr<Raw>> hanging;
  // The 20 ms between them give the connections a clear order of age. All ten and the wait after
  // them take about 300 ms, below both the idle and the head limit, so what is closed here was
  // closed for the share and not for the time.
  for (int i = 0; i < 10; ++i) {
    hanging.push_back(std::make_unique<Raw>(port));
    hanging.back()->send("GET /ok HTTP/1.1\r\n");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  std::vector<bool> closed;
  for (auto& r : hanging) closed.push_back(r->closed_by_server());
  // Ten less the six allowed leaves four to close, and they must be the first four.
  EXPECT_EQ(closed, std::vector<bool>({true, true, true, true, false, false, false, false, false, false}));
  {
    Raw r(port);
    r.send(head("Connection: close\r\n"));
    EXPECT_EQ(r.read_all(2000ms).substr(0, 12), "HTTP/1.1 200");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's connections need root to make";
  // Another user's connections count for that user alone: its ten leave our three alone.
  hanging.clear();
  // Three are below the share of six, so a count kept for each user leaves them alone, while one
  // kept for the address would reach 13 and close them.
  for (int i = 0; i < 3; ++i) {
    hanging.push_back(std::make_unique<Raw>(port));
    hanging.back()->send("GET /ok HTTP/1.1\r\n");
  }
  const int p = port;
  // Returns how many of its ten are still open. 100 stands for a failed connection or write and
  // cannot be mistaken for a count from 0 to 10.
  const int kept = in_child(true, [p] {
    int fds[10];
    for (int& fd : fds) {
      fd = dial(p);
      if (fd < 0 || ::send(fd, "GET /ok HTTP/1.1\r\n", 18, MSG_NOSIGNAL) != 18) return 100;
      pause_ms(10);
    }
    pause_ms(50);
    int open = 0;
    for (int fd : fds) open += !gone(fd);
    return open;
  });
  EXPECT_EQ(kept, 6);
  for (auto& r : hanging) EXPECT_FALSE(r->closed_by_server());
}

// ---- the command, as others on the machine meet it ----------------------------------------------

// An output folder with an index of one failed row: enough for the server to start.
std::string small_outdir(const testkit::ScratchDir& dir) {
  const std::string out = dir / "out";
  testkit::write_file(out + "/index.csv", "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n" +
                                              (dir / "rec/gone.wav") + ",,failed,,,,\"cannot read\"\n");
  return out;
}

// `speechkit view` started in the background, with the address it printed.
struct Viewer {
  testkit::Started run;
  std::string url, token;
  int port = 0;

  // Waits for a whole line, so that the address is not read half written. If the line does not
  // come or begins differently, port stays 0, and the tests check for that before they use the
  // viewer.
  explicit Viewer(const testkit::RunOptions& o) : run(testkit::start(o)) {
    testkit::eventually([&] { return run.out_so_far().find('\n') != std::string::npos; }, 10000ms);
    const std::string out = run.out_so_far();
    const std::string lead = "speechkit view: http://127.0.0.1:";
    if (out.rfind(lead, 0) != 0) return;
    // 16 is the length of "speechkit view: ", so url starts at "http". atoi then reads the port
    // and stops at the first character that is no digit, and the token is all that follows "t=".
    url = out.substr(16, out.find('\n') - 16);
    port = std::atoi(out.c_str() + lead.size());
    token = url.substr(url.find("t=") + 2);
  }
  // SIGTERM, and its exit status.
  int stop() {
    ::kill(run.pid(), SIGTERM);
    return run.wait(10000ms).status;
  }
};

testkit::RunOptions view_options(const std::string& out, std::vector<std::string> more = {}) {
  testkit::RunOptions o;
  o.args = {"speechkit", "view", out, "--no-browser"};
  o.args.insert(o.args.end(), more.begin(), more.end());
  o.limit = 60000ms;
  return o;
}

TEST(ViewCommand, AnswersWithinASecondWhileHundredsOfConnectionsTrickle) {
  testkit::ScratchDir dir("viewslow");
  Viewer v(view_options(small_outdir(dir)));
  ASSERT_GT(v.port, 0) << v.run.err_so_far();
  for (bool another_user : {false, true}) {
    if (another_user && ::geteuid() != 0) continue;
    // 200 connections that begin a request and then send a byte of its head every 200 ms for
    // 3 s, reconnecting when closed; meanwhile a normal request every 300 ms.
    const int p = v.port;
    // in_child blocks until the child ends, so it runs on a thread of its own while this one makes
    // the normal requests. The port is captured by value for the child.
    std::thread attack([&] {
      in_child(another_user, [p] {
        int fds[200];
        const char start[] = "GET /api/index HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (int& fd : fds) {
          fd = dial(p);
          if (fd >= 0) ::send(fd, start, sizeof start - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        for (int round = 0; round < 15; ++round) {
          for (int& fd : fds) {
            // A connection that takes the byte is kept. One that does not is closed and dialled
            // again, so the pressure stays up however many the server drops. MSG_DONTWAIT keeps a
            // full buffer from holding up the other connections.
            if (fd >= 0 && ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
            if (fd >= 0) ::close(fd);
            fd = dial(p);
            if (fd >= 0) ::send(fd, start, sizeof start - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          pause_ms(200);
        }
        return 0;
      });
    });
    std::this_thread::sleep_for(500ms);  // the slow ones are in
    // Eight requests with 300 ms between them, after the first 500 ms, take about 2.9 s, which
    // fits within the 15 rounds of 200 ms. So each of them meets the slow connections.
    for (int i = 0; i < 8; ++i) {
      httplib::Client c("127.0.0.1", v.port);
      // Without these limits a request that got stuck would hold up the test for the library's
      // longer defaults. With them it comes back empty, which is why r is tested before its
      // status.
      c.set_connection_timeout(1, 0);
      c.set_read_timeout(1, 0);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = c.Get("/api/index?t=" + v.token);
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(r && r->status == 200) << (another_user ? "another user" : "the same user") << ", request " << i;
      EXPECT_LT(took, 1000ms) << (another_user ? "another user" : "the same user") << ", request " << i;
      std::this_thread::sleep_for(300ms);
    }
    attack.join();
  }
  EXPECT_EQ(v.stop(), 0);
}

TEST(ViewCommand, APortAnotherSocketListensOnIsAnError) {
  testkit::ScratchDir dir("viewport");
  const std::string out = small_outdir(dir);
  struct Case {
    const char* what;
    // The three ways in which a port can be taken. A socket on every address also covers
    // 127.0.0.1. One with SO_REUSEPORT would let a second socket of the same user onto the port if
    // that one set the option too, and the two would then share the connections.
    in_addr_t address;
    bool reuse_port;
  } cases[] = {
      {"a socket on 127.0.0.1", htonl(INADDR_LOOPBACK), false},
      {"a socket on every address", htonl(INADDR_ANY), false},
      {"a socket on 127.0.0.1 that lets others share its port", htonl(INADDR_LOOPBACK), true},
  };
  for (const Case& c : cases) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (c.reuse_port) ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = c.address;
    // The port was left 0 for the system to choose, and getsockname tells which it became. The
    // socket listens before the viewer starts and is closed after the viewer has ended.
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    testkit::RunOptions o = view_options(out, {"--port", std::to_string(ntohs(a.sin_port))});
    // A viewer that wrongly started would serve until stopped, so the short limit turns that into
    // timed_out and a failed check.
    o.limit = 5000ms;
    const testkit::RunResult r = testkit::run(o);
    ::close(s);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("is in use"), std::string::npos) << c.what << ": " << r.err;
  }
  // A second viewer on the first one's port.
  Viewer first(view_options(out));
  ASSERT_GT(first.port, 0) << first.run.err_so_far();
  testkit::RunOptions o = view_options(out, {"--port", std::to_string(first.port)});
  o.limit = 5000ms;
  const testkit::RunResult second = testkit::run(o);
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("port " + std::to_string(first.port) + " of 127.0.0.1 is in use"), std::string::npos)
      << second.err;
  httplib::Client c("127.0.0.1", first.port);
  // The failed second start must leave the first viewer untouched and still answering to its own
  // token.
  EXPECT_EQ(c.Get("/api/index?t=" + first.token)->status, 200);  // the first one alone answers
  EXPECT_EQ(first.stop(), 0);
}

// What another user found: whether it could read the browser stand-in's command line at all,
// and whether the token was on any command line or in the page the browser was handed.
enum Seen { kCmdlineRead = 1, kTokenOnACmdline = 2, kPageOpened = 4, kFolderOpened = 8 };

// The command lines of every process, looked through for needle (system calls alone).
int look_as_another_user(const char* needle, pid_t standin, const char* page, const char* folder) {
  // Runs in the child of in_child, so it keeps to system calls and stack buffers and returns what
  // it found as bits in the exit status.
  int seen = 0;
  const int procs = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // getdents64 fills the buffer with records of varying length that hold 64-bit fields, hence the
  // alignment.
  alignas(8) char entries[8192];
  for (long n; procs >= 0 && (n = ::syscall(SYS_getdents64, procs, entries, sizeof entries)) > 0;) {
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(entries + at);
      // Moves on before anything else, so that the continue statements below cannot leave the loop
      // on the same record.
      at += e->d_reclen;
      char path[64] = "/proc/", buf[65536];
      // "/proc/" takes the first 6 characters. The name may fill the path up to index 40, and
      // "/cmdline" with its closing zero needs 9 more, which stays within the 64. Entries that are
      // not processes have no such file and are skipped when the open fails.
      std::size_t end = 6;
      for (const char* c = e->d_name; *c && end < 40; ++c) path[end++] = *c;
      std::memcpy(path + end, "/cmdline", 9);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (got <= 0) continue;
      if (std::atoi(e->d_name) == standin) seen |= kCmdlineRead;
      // The arguments in cmdline are separated by zero bytes, so a string search would stop after
      // the first. memmem looks through all that was read.
      if (::memmem(buf, static_cast<std::size_t>(got), needle, std::strlen(needle))) seen |= kTokenOnACmdline;
    }
  }
  if (procs >= 0) ::close(procs);
  const int fd = ::open(page, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) seen |= kPageOpened, ::close(fd);
  const int dfd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) seen |= kFolderOpened, ::close(dfd);
  return seen;
}

TEST(ViewCommand, TheBrowserIsHandedAPageNoOtherUserCanRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to look at it as another user";
  testkit::ScratchDir dir("viewopen");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // others may pass, as through a home folder
  // shared plays the system's temporary folder, which all users can enter. standin is where the
  // script leaves its notes and waits for the file release.
  const std::string shared = dir / "tmp", standin = dir / "standin";
  fs::create_directories(shared);
  fs::create_directories(standin);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // a temporary folder for everyone, as /tmp
  // The browser stand-in says what it was given and stays until released.
  testkit::write_file(dir / "bin/xdg-open",
                      "#!/bin/sh\n"
                      "printf '%s' \"$1\" > \"$STANDIN/arg.tmp\"\n"
                      "echo $$ > \"$STANDIN/pid\"\n"
                      "mv \"$STANDIN/arg.tmp\" \"$STANDIN/arg\"\n"
                      "i=0\n"
                      "while [ ! -e \"$STANDIN/release\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");
  // The viewer finds the script by name through PATH, where this bin folder comes first, so it has
  // to be executable.
  ASSERT_EQ(::chmod((dir / "bin/xdg-open").c_str(), 0755), 0);
  testkit::RunOptions o;
  o.args = {"speechkit", "view", small_outdir(dir)};
  o.env = {{"PATH", dir / "bin" + ":/usr/bin:/bin"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", std::nullopt},
           {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", shared}, {"STANDIN", standin}};
  o.limit = 60000ms;
  // The stand-in is released however the test ends, and killed if it is still there.
  struct Release {
    // Declared before the Viewer and so destroyed after it, also when an ASSERT leaves the test
    // early.
    std::string dir, program;
    ~Release() {
      testkit::write_file(dir + "/release", "");
      const std::string pid = testkit::read_file(dir + "/pid");
      const auto still = [&] {
        // The process is known by its command line as well as its number, so that a number the
        // system has given to another program in the meantime is not killed.
        return !pid.empty() && testkit::read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline").find(program) !=
                                   std::string::npos;
      };
      if (!testkit::eventually(std::function<bool()>([&] { return !still(); }), 2000ms) && still())
        ::kill(std::atoi(pid.c_str()), SIGKILL);
    }
  } release{standin, dir / "bin/xdg-open"};
  Viewer v(o);
  ASSERT_GT(v.port, 0) << v.run.err_so_far();
  // The script writes its process number first and then renames arg.tmp to arg. Once arg exists,
  // both files are therefore complete and can be read without another wait.
  ASSERT_TRUE(testkit::eventually([&] { return testkit::file_exists(standin + "/arg"); }, 10000ms));
  const std::string page = testkit::read_file(standin + "/arg");
  const pid_t pid = std::atoi(testkit::read_file(standin + "/pid").c_str());
  EXPECT_EQ(page.find(v.token), std::string::npos) << page;
  // The page has to lie under the TMPDIR that was set, or the checks on its folder would say
  // nothing about the shared place.
  ASSERT_EQ(page.rfind(shared + "/", 0), 0u) << page;
  const std::string folder = fs::path(page).parent_path();

  // To its own user the page is a private file in a private folder that leads to the viewer.
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the page fails the check for a
  // regular file. The mask 07777 keeps the special bits in the comparison as well as the
  // permissions.
  ASSERT_EQ(::lstat(page.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string html = testkit::read_file(page);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0; url=" + v.url + "\">"), std::string::npos) << html;
  httplib::Client c("127.0.0.1", v.port);
  // Follows the address as the browser would, from "/?" on, to show that it really opens the page.
  EXPECT_EQ(c.Get(v.url.substr(v.url.find("/?")))->status, 200);

  // Another user sees the stand-in's command line, but the token on none, and cannot open the page.
  const std::string needle = v.token;
  const int seen = in_child(true, [&] { return look_as_another_user(needle.c_str(), pid, page.c_str(), folder.c_str()); });
  EXPECT_EQ(seen, kCmdlineRead);

  testkit::write_file(standin + "/release", "");
  EXPECT_EQ(v.stop(), 0);
  // The page holds the token, so its folder must go when the viewer ends.
  EXPECT_FALSE(testkit::file_exists(folder)) << "the page outlives the viewer";
}

// The panels' levels, the channel labels and the f0 axis are NAME.png's: levels above the
// model's rest against the file's strongest (or, with --levels absolute, a full-scale tone's),
// amview's labels, an f0 axis that holds every voiced point (or --pitch-max).
TEST_F(ViewServer, PanelsLabelsAndTheF0AxisAreThePicturesOwn) {
  const std::size_t a = entry("a.wav");
  auto facts = json::parse(get("/api/entry/" + std::to_string(a))->body);
  const std::vector<std::string> labels = facts["cf_labels"];
  EXPECT_EQ(labels, amview::channel_labels(earmodel::channel_frequencies(earmodel::shipped_coefficients())));
  EXPECT_EQ(labels[0], "6.4k");
  EXPECT_EQ(labels[39], "130");
  EXPECT_EQ(labels[4], "");
  // The next multiple of 50 above 120.5 is 150.
  EXPECT_EQ(facts["pitch"]["top_hz"], 150);  // its one voiced point, 120.5 Hz, rounded up to 50
  EXPECT_EQ(facts["env"]["rest"][7], env_rest(7));
  // top is measured from the rest, unlike max, which has the rest in it: the same peak is 12 here
  // and env_rest(0) + 12 there.
  EXPECT_EQ(facts["env"]["top"], 12.0);  // the strongest, 12 above rest
  EXPECT_EQ(facts["syn"]["rest"][7], 0.0);
  EXPECT_EQ(facts["syn"]["top"], 6.0);
  auto index = json::parse(get("/api/index")->body);
  EXPECT_EQ(index["scale"], json({{"levels", "relative"}, {"top", "the file's strongest response"}, {"bottom", "at rest"}}));

  // The same folder served with --levels absolute --pitch-max 300.
  httplib::Server other;
  const int other_port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(other_port, 0);
  // A second set of routes on the same catalogue while the first server still runs, this time on a
  // plain httplib server without the gate. Options given here must not change what the first one
  // answers.
  install_routes(other, *cat, token, other_port, {amview::Levels::Absolute, 300});
  std::thread serving([&] { other.listen_after_bind(); });
  // Waits until the server is really listening, since the requests and the later stop depend on
  // it.
  ASSERT_TRUE(testkit::eventually([&] { return other.is_running(); }));
  httplib::Client c("127.0.0.1", other_port);
  auto abs_facts = json::parse(c.Get("/api/entry/" + std::to_string(a) + "?t=" + token)->body);
  auto abs_index = json::parse(c.Get("/api/index?t=" + token)->body);
  auto frames = c.Get("/api/frames/" + std::to_string(a) + "?f0=11&f1=12&cols=1&t=" + token);
  // Stopped and joined before the values are checked: leaving the test through a failed ASSERT
  // with the thread still joinable would end the whole program.
  other.stop();
  serving.join();
  EXPECT_EQ(abs_facts["pitch"]["top_hz"], 300);
  EXPECT_NEAR(abs_facts["env"]["top"].get<double>(), 270.9216, 1e-3);  // a full-scale 1 kHz tone's
  // The synchrony's full scale is 2 pi, about 6.2832, so its 6 is close to the top, while the
  // envelope's 12 of about 271 stays near the bottom.
  EXPECT_NEAR(abs_facts["syn"]["top"].get<double>(), 2 * M_PI, 1e-6);
  EXPECT_EQ(abs_index["scale"]["levels"], "absolute");
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->status, 200);
  // Frame 11: the envelope's channel 0 is 12 above rest, the synchrony's 6: far below full scale.
  EXPECT_EQ(static_cast<std::int8_t>(frames->body[0]), -76);   // trunc(80 (12 / 270.92 - 1))
  EXPECT_EQ(static_cast<std::int8_t>(frames->body[40]), -3);   // trunc(80 (6 / 6.2832 - 1))
  EXPECT_EQ(static_cast<std::int8_t>(frames->body[2]), -80);   // below zero
}

TEST(ViewCommand, RefusesWhatItCannotShow) {
  testkit::ScratchDir dir("viewcmd");
  struct Case {
    // Status 2 is for a command line that makes no sense and 1 for a folder that cannot be shown.
    // The last case has a correct command line but an empty folder, so it gets past the options
    // and fails on reading. Port 0 is refused here, although Gate::listen takes it as "pick one".
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"speechkit", "view"}, 2, "no output folder"},
      {{"speechkit", "view", dir.path(), "--port", "0"}, 2, "--port needs a port number"},
      {{"speechkit", "view", dir.path(), "--bogus"}, 2, "unknown option --bogus"},
      {{"speechkit", "view", dir.path(), "--levels", "loud"}, 2, "--levels loud: need relative or absolute"},
      {{"speechkit", "view", dir.path(), "--pitch-max", "0"}, 2, "--pitch-max 0: need a whole number from 1"},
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
