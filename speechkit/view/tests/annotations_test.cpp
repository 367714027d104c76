// The viewer's TextGrids through a real HTTP client on 127.0.0.1: the tiers as the page gets
// them, the one write and everything it refuses, and what lands on the disk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "speechkit/view/annotations.h"
#include "speechkit/view/catalogue.h"
#include "speechkit/view/gate.h"
#include "speechkit/view/server.h"
#include "testsupport/testkit.h"
#include "textgrid/textgrid.h"

namespace fs = std::filesystem;
using namespace speechkit::view;
using nlohmann::json;

namespace {

// Relative to the source tree, so it goes through testkit::source_path. The same file serves
// twice: copied as a's TextGrid in SetUp, and read again in the save test to build the expected
// bytes.
const std::string kPraatShortUtf16 = "textgrid/tests/data/praat_short_utf16.TextGrid";

// An output folder with five entries: a, a recording with Praat's UTF-16 short-form TextGrid
// beside it (spelt .textgrid); b, one without a TextGrid; c, whose NAME.json says where
// `speechkit analyse` found its TextGrid (below a TextGrid folder); d, whose NAME.json names a
// file that is no TextGrid; and gone, whose recording is not there.
class ViewAnnotations : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: dir must come before out, whose
  // value is made from it, and it outlives the catalogue and the gate that work on its files.
  testkit::ScratchDir dir{"view-tg"};
  std::string out = dir / "out";
  std::string token = make_token();
  std::unique_ptr<Catalogue> cat;
  Gate gate;
  // Runs gate.run() from the end of SetUp. It must be joined before the fixture is destroyed,
  // since destroying a joinable std::thread terminates the program.
  std::thread thread;
  int port = 0;

  // The Origin a browser sends for a page served here. It holds the port, so it is right once
  // SetUp has the gate listening.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Lays out the recordings, each NAME.json and index.csv first, then makes the catalogue on that
  // folder, and starts the server last, so that no request can meet a half-written set.
  void SetUp() override {
    fs::create_directories(out);
    std::vector<std::string> rows;
    for (const char* name : {"a", "b", "c", "d", "gone"}) {
      const std::string rec = dir / ("rec/" + std::string(name) + ".wav");
      if (std::string(name) != "gone") testkit::write_file(rec, "RIFF");  // only its place matters here
      json facts = {{"input", {{"path", rec}}}};
      // The path is given relative to out, so ../grids/c.TextGrid leads to dir/grids/c.TextGrid.
      // The plain path is a name that leads nowhere: a lookup that used it would fail the test of
      // entry c.
      if (std::string(name) == "c") facts["textgrid"] = {{"path", "ignored"}, {"path_from_outdir", "../grids/c.TextGrid"}};
      if (std::string(name) == "d") facts["textgrid"] = {{"path", dir / "rec/d.wav"}};
      testkit::write_file(out + "/" + name + ".json", facts.dump());
      // Seven fields for the header's seven columns; the closing comma leaves the error empty. The
      // entry gone gets the same row as the others, so only the absent recording sets it apart.
      rows.push_back(rec + ",1.000,done,100,0.5,120,");
    }
    std::string index = "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n";
    for (const std::string& r : rows) index += r + "\n";
    testkit::write_file(out + "/index.csv", index);
    testkit::write_file(dir / "rec/a.textgrid", testkit::read_file(testkit::source_path(kPraatShortUtf16)));
    testkit::write_file(dir / "grids/c.TextGrid", textgrid::write(one_tier("words", {{0, 1, "x"}}), {}));
    cat = std::make_unique<Catalogue>(out);
    std::string why;
    // Port 0 lets the system pick a free one, so tests can run side by side. Listening comes
    // before install_routes because the routes check the Host against the actual port.
    port = gate.listen(0, &why);
    ASSERT_GT(port, 0) << why;
    install_routes(gate.server(), *cat, token, port);
    // run() holds its thread while it serves, so it gets one of its own and the test's thread
    // stays free to be the client.
    thread = std::thread([this] { gate.run(); });
  }
  // The gate is stopped first so that run() returns and the join can end. The thread is not
  // joinable when the assertion on the port left SetUp before it was started.
  void TearDown() override {
    gate.stop();
    if (thread.joinable()) thread.join();
  }

  // A grid of one interval tier from 0 to the end of the last interval, so intervals must not be
  // empty. That end is read before the vector is moved into the tier.
  static textgrid::TextGrid one_tier(const std::string& name, std::vector<textgrid::Interval> intervals) {
    textgrid::TextGrid g;
    g.xmin = 0;
    g.xmax = intervals.back().xmax;
    g.tiers.push_back({name, textgrid::TierKind::interval, g.xmin, g.xmax, std::move(intervals), {}});
    return g;
  }

  // The entry's number in the catalogue, which is what the routes take. The slash before the name
  // makes the whole file name match, not just its end; 999 is beyond the five entries.
  std::size_t entry(const std::string& name) {
    for (std::size_t n = 0; n < cat->entries().size(); ++n)
      if (cat->entries()[n].row.path.ends_with("/" + name + ".wav")) return n;
    return 999;
  }
  json get(std::size_t n) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/textgrid/" + std::to_string(n) + "?t=" + token);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }
  // Sends just the headers it is given, so that a case can leave out the Origin or name another
  // Host; save() adds what the page itself would send.
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers) {
    httplib::Client c("127.0.0.1", port);
    return c.Post(path, headers, body, "application/json");
  }
  httplib::Result save(std::size_t n, json body) {
    return post("/api/textgrid/" + std::to_string(n) + "?t=" + token, body.dump(), {{"Origin", origin()}});
  }
  // What the server answers a POST head alone (no body sent), up to its first 4 KiB.
  std::string raw(const std::string& path, const std::string& header) {
    // A plain socket, because an HTTP client would send a body along with its Content-Length. Here
    // the length is announced and the body withheld, which shows whether the server decides from
    // the head.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nOrigin: " + origin() + "\r\n" + header + "\r\n\r\n";
      // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; without
      // it SIGPIPE would end the whole test program.
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        // Five seconds without data make recv fail and end the loop. A server that waited for the
        // missing body would thus give an empty answer and a failed expectation, not a hanging
        // test.
        timeval t{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        char buf[4096];
        for (ssize_t n; got.size() < 4096 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
      }
    }
    if (fd >= 0) ::close(fd);
    return got;
  }
  // The grid of a GET's answer with its stamp, ready to be sent back.
  static json edit(const json& got) {
    // GET nests the tiers under grid with the stamp beside it, while POST takes one flat object:
    // the grid's own keys plus the stamp, by which the server tells whether the file has changed
    // since this read.
    json b = got["grid"];
    b["stamp"] = got["stamp"];
    return b;
  }
};

TEST_F(ViewAnnotations, GivesTheTiersWhereTheyAreOrWouldBe) {
  const json a = get(entry("a"));
  EXPECT_EQ(a["path"], dir / "rec/a.textgrid");  // the file beside, in the case it has
  EXPECT_TRUE(a["exists"]);
  EXPECT_TRUE(a["writable"]);
  EXPECT_EQ(a["layout"]["form"], "short");
  EXPECT_EQ(a["layout"]["encoding"], "utf-16");
  EXPECT_FALSE(a["stamp"].get<std::string>().empty());
  const json& tiers = a["grid"]["tiers"];
  ASSERT_EQ(tiers.size(), 4u);
  EXPECT_EQ(tiers[0]["name"], "Wörter");
  EXPECT_EQ(tiers[0]["kind"], "interval");
  // The times are compared as exact doubles, so they must pass through the reader and the JSON
  // without losing a digit: 0.30000000000000004 may not come back as 0.3. The quotes, doubled
  // inside the TextGrid, arrive single.
  EXPECT_EQ(tiers[0]["intervals"][1], json({{"xmin", 0.30000000000000004}, {"xmax", 0.3333333333333333}, {"text", "say \"hi\""}}));
  EXPECT_EQ(tiers[0]["intervals"][2]["text"], "two\nlines");
  bool point = false;
  for (const json& t : tiers) point = point || (t["kind"] == "point" && !t["points"].empty());
  EXPECT_TRUE(point);

  const json b = get(entry("b"));
  EXPECT_EQ(b["path"], dir / "rec/b.TextGrid");
  EXPECT_FALSE(b["exists"]);
  EXPECT_TRUE(b["writable"]);
  EXPECT_EQ(b["stamp"], "");
  // A missing TextGrid is no error: there is no grid to show, yet the place is writable, so the
  // page can create the file there.
  EXPECT_TRUE(b["grid"].is_null());

  const json c = get(entry("c"));  // where the analysis found it, not beside the recording
  // The expected path holds no "..": out/../grids has been resolved to the grids folder itself.
  EXPECT_EQ(c["path"], (fs::path(dir.path()) / "grids/c.TextGrid").string());
  EXPECT_TRUE(c["exists"]);
  EXPECT_EQ(c["grid"]["tiers"][0]["intervals"][0]["text"], "x");

  const json d = get(entry("d"));
  // The path in d.json is the recording itself, so a save that followed it would overwrite the
  // audio.
  EXPECT_FALSE(d["writable"]);
  EXPECT_NE(d["why"].get<std::string>().find("not a .TextGrid"), std::string::npos) << d["why"];
  const json gone = get(entry("gone"));
  EXPECT_FALSE(gone["writable"]);
  EXPECT_NE(gone["why"].get<std::string>().find("recording is not there"), std::string::npos);

  httplib::Client client("127.0.0.1", port);
  // The stamp can be asked for without the tiers, and it must equal the one the full answer gave
  // for the same unchanged file, or a page comparing the two would see a change that never
  // happened.
  auto stamp = client.Get("/api/textgrid/" + std::to_string(entry("a")) + "/stamp?t=" + token);
  EXPECT_EQ(json::parse(stamp->body)["stamp"], a["stamp"]);
}

TEST_F(ViewAnnotations, SavesInTheFormAndEncodingItWasReadInAndKeepsTheOldFile) {
  const std::size_t n = entry("a");
  const std::string path = dir / "rec/a.textgrid", before = testkit::read_file(path);
  json body = edit(get(n));
  // Two neighbouring intervals share the boundary, so the end of one and the start of the next
  // move together, to 0.5. Moving one alone could make them overlap, which the server refuses with
  // 400.
  body["tiers"][0]["intervals"][1]["xmax"] = 0.5;  // a boundary moved
  body["tiers"][0]["intervals"][2]["xmin"] = 0.5;
  body["tiers"][0]["intervals"][2]["text"] = "zwei Zeilen ✓";
  auto r = save(n, body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(testkit::read_file(path + "~"), before);
  textgrid::TextGrid want = textgrid::read(testkit::source_path(kPraatShortUtf16));
  // The expected file is the source TextGrid with the same three edits, written in the same form
  // and encoding. Comparing whole files also shows that the tiers and labels nobody touched came
  // through unchanged.
  want.tiers[0].intervals[1].xmax = want.tiers[0].intervals[2].xmin = 0.5;
  want.tiers[0].intervals[2].text = "zwei Zeilen ✓";
  EXPECT_EQ(testkit::read_file(path), textgrid::write(want, {textgrid::Form::short_text, textgrid::Encoding::utf16be}));
  const std::string bytes = testkit::read_file(path);
  ASSERT_GE(bytes.size(), 2u);
  // The byte order mark of big-endian UTF-16.
  EXPECT_EQ(bytes.substr(0, 2), "\xFE\xFF");
  // The answer carries the stamp of the file as just written, so the page can save again without
  // reading it first.
  EXPECT_EQ(json::parse(r->body)["stamp"], file_stamp(path));
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "rec")) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.textgrid", "a.textgrid~", "a.wav", "b.wav", "c.wav", "d.wav"}));

  // Saved again from the same read: the file changed since, so nothing is written.
  auto stale = save(n, body);
  EXPECT_EQ(stale->status, 409);
  EXPECT_NE(stale->body.find("changed since the page read it"), std::string::npos);
  // The refused save left the backup alone too: it still holds the file from before the first
  // save, not the edited one.
  EXPECT_EQ(testkit::read_file(path + "~"), before);
}

TEST_F(ViewAnnotations, ANewTextGridIsWrittenAsPraatWritesOne) {
  struct Case {
    const char* label;
    textgrid::Encoding encoding;
    std::string mark;  // the first bytes
  } cases[] = {{"hello", textgrid::Encoding::utf8, "File type"}, {"héllo", textgrid::Encoding::utf16be, "\xFE\xFF"}};
  // The label decides the encoding of a new file: hello, all ASCII, gives UTF-8 that starts with
  // the text itself, while the é of héllo gives UTF-16 behind its mark.
  for (const Case& k : cases) {
    const std::size_t n = entry("b");
    const std::string path = dir / "rec/b.TextGrid";
    // Both rounds use entry b, so the second must clear what the first wrote to start again from
    // no file. fs::remove does not mind a file that is not there.
    fs::remove(path);
    fs::remove(path + "~");
    const json got = get(n);
    // With nlohmann's lists, a list of key and value pairs becomes an object. The extra braces
    // around the single point keep points an array of one object.
    json body = {{"stamp", got["stamp"]},
                 {"xmin", 0},
                 {"xmax", 1.5},
                 {"tiers", {{{"name", "words"}, {"kind", "interval"}, {"xmin", 0}, {"xmax", 1.5},
                             {"intervals", {{{"xmin", 0}, {"xmax", 0.75}, {"text", k.label}},
                                            {{"xmin", 0.75}, {"xmax", 1.5}, {"text", ""}}}}},
                            {{"name", "tones"}, {"kind", "point"}, {"xmin", 0}, {"xmax", 1.5},
                             {"points", {{{"time", 0.5}, {"mark", "H*"}}}}}}}};
    auto r = save(n, body);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string bytes = testkit::read_file(path);
    EXPECT_EQ(bytes.substr(0, k.mark.size()), k.mark) << k.label;
    const textgrid::TextGrid g = textgrid::read(path);
    EXPECT_EQ(g.layout.form, textgrid::Form::long_text);
    EXPECT_EQ(g.tiers.size(), 2u);
    EXPECT_EQ(g.tiers[0].intervals[0].text, k.label);
    EXPECT_EQ(g.tiers[1].points[0].time, 0.5);
    EXPECT_FALSE(testkit::file_exists(path + "~")) << "nothing was there to keep";
    // A second page that saw no file there must not overwrite the one the first page made.
    EXPECT_EQ(save(n, body)->status, 409);
  }
}

// Each case changes one thing in a request that would otherwise be taken, so its refusal can be
// put down to that alone. The expected text pins the reason as well, since several cases share the
// status 403 or 400.
TEST_F(ViewAnnotations, RefusesEveryOtherWrite) {
  const std::size_t a = entry("a");
  const std::string path = dir / "rec/a.textgrid", before = testkit::read_file(path);
  const std::string good = edit(get(a)).dump();
  const std::string route = "/api/textgrid/" + std::to_string(a);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  json unordered = json::parse(good);
  unordered["tiers"][0]["intervals"][1]["xmax"] = 2.4;  // runs over the next interval
  // JSON escapes a lone surrogate; the TextGrid cannot hold it.
  std::string not_utf8 = good;
  // Done on the serialised text, because the JSON library refuses to write a string that is not
  // valid UTF-8. The four characters from the opening quote through say give way to the quote and
  // the six-character escape.
  not_utf8.replace(not_utf8.find("\"say"), 4, "\"\\ud800");
  json bad_kind = json::parse(good);
  // This is the class name a TextGrid file uses for a point tier; the page's JSON has its own
  // words, and the file's are not accepted in their place.
  bad_kind["tiers"][0]["kind"] = "TextTier";
  struct Case {
    std::string what, path, body;
    httplib::Headers headers;
    int status;
    std::string says;
  } cases[] = {
      {"no token", route, good, {{"Origin", origin()}}, 403, "token"},
      {"wrong token", route + "?t=" + std::string(48, '0'), good, {{"Origin", origin()}}, 403, "token"},
      {"another Host", route + "?t=" + token, good, {{"Origin", origin()}, {"Host", "evil.example:" + std::to_string(port)}}, 403, "answers only"},
      {"no Origin", route + "?t=" + token, good, {}, 403, "without an Origin"},
      {"another Origin", route + "?t=" + token, good, {{"Origin", "http://evil.example"}}, 403, "from http://evil.example"},
      {"a null Origin", route + "?t=" + token, good, {{"Origin", "null"}}, 403, "from null"},
      {"not indexed", "/api/textgrid/99?t=" + token, good, {{"Origin", origin()}}, 404, "no entry 99"},
      {"another route", "/api/entry/" + std::to_string(a) + "?t=" + token, good, {{"Origin", origin()}}, 405, "only GET"},
      {"a path in the route", route + "/../../x?t=" + token, good, {{"Origin", origin()}}, 405, "only GET"},
      {"a file that is no TextGrid", "/api/textgrid/" + std::to_string(entry("d")) + "?t=" + token, good, {{"Origin", origin()}}, 403, "not a .TextGrid"},
      {"no recording", "/api/textgrid/" + std::to_string(entry("gone")) + "?t=" + token, good, {{"Origin", origin()}}, 403, "recording is not there"},
      {"not JSON", route + "?t=" + token, "xmin = 0", {{"Origin", origin()}}, 400, "is not one"},
      {"a kind that is none", route + "?t=" + token, bad_kind.dump(), {{"Origin", origin()}}, 400, "interval or point"},
      {"a label that is not UTF-8", route + "?t=" + token, not_utf8, {{"Origin", origin()}}, 400, "is not one"},
      {"intervals that overlap", route + "?t=" + token, unordered.dump(), {{"Origin", origin()}}, 400, "does not hold together"},
  };
  // A path here may bring its own query, and says is a piece of the expected body, so the messages
  // can grow around it without breaking the test.
  for (const Case& k : cases) {
    auto r = post(k.path, k.body, k.headers);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    EXPECT_NE(r->body.find(k.says), std::string::npos) << k.what << ": " << r->body;
  }
  // Too large: the answer comes as soon as the head says so, before any of the body.
  const std::string big = raw(route + "?t=" + token, "Content-Length: " + std::to_string(kMaxTextGridPost + 1));
  EXPECT_EQ(big.substr(0, 12), "HTTP/1.1 413") << big;
  // 8388608 is 8 x 1024 x 1024, and the head announced one byte more than kMaxTextGridPost. The
  // number is spelt out, so changing the constant means changing this line too.
  EXPECT_NE(big.find("at most 8388608 bytes"), std::string::npos) << big;
  // Checked after all the refusals together: none changed a's file, made a backup, put a TextGrid
  // beside d's recording or touched the recording.
  EXPECT_EQ(testkit::read_file(path), before);
  EXPECT_FALSE(testkit::file_exists(path + "~"));
  EXPECT_FALSE(testkit::file_exists(dir / "rec/d.TextGrid"));
  EXPECT_EQ(testkit::read_file(dir / "rec/d.wav"), "RIFF");
  // And the same body as the page sends it is taken.
  EXPECT_EQ(post(route + "?t=" + token, good, {{"Origin", "http://localhost:" + std::to_string(port)}})->status, 200);
}

// A phone tier of a long recording is larger than any other request: it passes the gate whole.
TEST_F(ViewAnnotations, ALargeTextGridIsTakenWhole) {
  const std::size_t n = entry("b");
  json intervals = json::array();
  // Each interval ends at (i + 1) * 0.01, the very expression the next one starts with, so the two
  // doubles are identical and no rounding opens a gap or an overlap.
  for (int i = 0; i < 40000; ++i)
    intervals.push_back({{"xmin", i * 0.01}, {"xmax", (i + 1) * 0.01}, {"text", "phone " + std::to_string(i)}});
  // Set outright so that the last interval ends exactly where the tier does, whatever 40000 * 0.01
  // rounds to.
  intervals.back()["xmax"] = 400.0;
  json body = {{"stamp", ""}, {"xmin", 0}, {"xmax", 400.0},
               {"tiers", {{{"name", "phones"}, {"kind", "interval"}, {"xmin", 0}, {"xmax", 400.0}, {"intervals", intervals}}}}};
  // Guards the test's own premise: the body must stay above 2 MiB (2097152 bytes), or passing
  // would say nothing about large requests.
  ASSERT_GT(body.dump().size(), 2u << 20);
  auto r = save(n, body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const textgrid::TextGrid g = textgrid::read(dir / "rec/b.TextGrid");
  ASSERT_EQ(g.tiers.at(0).intervals.size(), 40000u);
  EXPECT_EQ(g.tiers[0].intervals[39999].text, "phone 39999");
}

TEST(ViewAnnotationPaths, OnlyATextGridRouteTakesAPost) {
  // The number may have up to nine digits, which fit a 32-bit integer; the tenth digit in the list
  // below is refused, as are a missing number, a trailing letter, and the stamp route, which is
  // for reading.
  EXPECT_TRUE(takes_post("/api/textgrid/0"));
  EXPECT_TRUE(takes_post("/api/textgrid/123456789"));
  for (const char* p : {"/api/textgrid/", "/api/textgrid/1/stamp", "/api/textgrid/1x", "/api/entry/1",
                        "/api/textgrid/1234567890", "/api/textgrid/../1"})
    EXPECT_FALSE(takes_post(p)) << p;
}

}  // namespace
