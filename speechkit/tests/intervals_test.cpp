// TextGrid intervals against the analyses: the statistics of each interval and point by hand
// over a few frames and pitch records, the TextGrids found beside the inputs or below
// --textgrids, the tiers asked for, damaged TextGrids as warnings while the analyses stand, and
// OUTDIR/intervals.csv kept whole by reruns, shards and their merge.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "speechkit/index.h"
#include "speechkit/inputs.h"
#include "speechkit/intervals.h"
#include "speechkit/pipeline.h"
#include "pitchtrack/params.h"
#include "speechkit/tests/corpus.h"
#include "textgrid/textgrid.h"

using namespace speechkit_test;
using nlohmann::json;

namespace {

textgrid::Tier interval_tier(const std::string& name, std::vector<textgrid::Interval> intervals) {
  textgrid::Tier t;
  t.name = name;
  t.xmin = intervals.front().xmin;
  t.xmax = intervals.back().xmax;
  t.intervals = std::move(intervals);
  return t;
}

textgrid::Tier point_tier(const std::string& name, std::vector<textgrid::Point> points, double end) {
  textgrid::Tier t;
  t.name = name;
  t.kind = textgrid::TierKind::point;
  t.xmax = end;
  t.points = std::move(points);
  return t;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

}  // namespace

// Eight frames (0 to 0.07 s, channel c of frame n holding n + 100 c) and eight pitch records
// (centres 0.015 to 0.065 s from the third; the first two carry no frame and must count
// nowhere), against three interval tiers and a point tier, each figure worked out by hand.
TEST(IntervalTable, EachIntervalAndPointTakesTheFramesAndRecordsOfItsTimes) {
  const speechkit::Settings settings = speechkit::make_settings(0, pitchtrack::default_params(), false);
  ASSERT_EQ(settings.pitch.sample_rate, 8000);
  const std::vector<textgrid::Tier> tiers = {
      interval_tier("words", {{0, 0.03, "a, \"b\""}, {0.03, 0.05, ""}, {0.05, 0.06, "c"}}),
      interval_tier("syllable", {{0, 0.06, "s"}}),
      interval_tier("phones", {{0.1, 0.2, "p"}}),
      point_tier("tones", {{0.014, "L"}, {0.031, "H"}, {0.066, "%"}, {0.5, "far"}}, 0.5),
  };
  speechkit::IntervalTable table(tiers, settings.pitch);
  for (std::size_t n = 0; n < 8; ++n) {
    double env[40];
    for (int c = 0; c < 40; ++c) env[c] = static_cast<double>(n) + 100.0 * c;
    table.frame(n, env);
  }
  const float f0[] = {999, 999, 100, 0, 200, 250, 0, 300};
  const float periodicity[] = {0.9f, 0.9f, 0.5f, 0.25f, 0.75f, 1.0f, 0.125f, 0.875f};
  for (int i = 0; i < 8; ++i) {
    pitchtrack::PitchRecord r;
    r.number = i + 1;
    r.pitch = f0[i];
    r.periodicity = periodicity[i];
    table.record(r);
  }
  const std::vector<speechkit::IntervalStats> rows = table.finish(0.07);
  const std::vector<speechkit::Band> bands =
      speechkit::channel_bands(earmodel::channel_frequencies(earmodel::shipped_coefficients()));
  const std::vector<std::string> expected = {
      "tier,index,label,start_s,end_s,duration_s,pitch_records,voiced_fraction,f0_mean_hz,f0_median_hz,"
      "f0_min_hz,f0_max_hz,periodicity_mean,frames,env_below_500hz,env_500_1500hz,env_1500_4000hz,"
      "env_above_4000hz",
      // Frames 0.00-0.02, records 0.015 and 0.025; the band means of channels 32-39, 17-31, 3-16, 0-2.
      "words,1,\"a, \"\"b\"\"\",0,0.03,0.03,2,0.5,100,100,100,100,0.375,3,3551,2401,951,101",
      // The frame at 0.03 starts the second: start <= t < end.
      "words,2,,0.03,0.05,0.020000000000000004,2,1,225,225,200,250,0.875,2,3553.5,2403.5,953.5,103.5",
      // The last interval takes the frame at its end (0.06); no voiced record: no f0.
      "words,3,c,0.05,0.06,0.009999999999999995,1,0,,,,,0.125,2,3555.5,2405.5,955.5,105.5",
      // Five records, three voiced (100, 200, 250): the middle one is the median.
      "syllable,1,s,0,0.06,0.06,5,0.6,183.33333333333334,200,100,250,0.525,7,3553,2403,953,103",
      // Nothing inside: empty cells.
      "phones,1,p,0.1,0.2,0.1,0,,,,,,,0,,,,",
      // Points: the nearest frame and record; after the last, the last; outside the recording, none.
      "tones,1,L,0.014,0.014,0,1,1,100,100,100,100,0.5,1,3551,2401,951,101",
      "tones,2,H,0.031,0.031,0,1,1,200,200,200,200,0.75,1,3553,2403,953,103",
      "tones,3,%,0.066,0.066,0,1,1,300,300,300,300,0.875,1,3557,2407,957,107",
      "tones,4,far,0.5,0.5,0,0,,,,,,,0,,,,",
  };
  EXPECT_EQ(lines(speechkit::intervals_csv_header(bands) + speechkit::intervals_csv_rows(rows, bands)), expected);

  const std::vector<double> env = speechkit::intervals_env(rows);
  ASSERT_EQ(env.size(), 9u * 40);
  EXPECT_EQ(env[0], 1.0);                     // words 1, channel 0: frames 0-2
  EXPECT_EQ(env[39], 3901.0);                 // its channel 39
  EXPECT_EQ(env[2 * 40 + 5], 505.5);          // words 3, channel 5
  EXPECT_TRUE(std::isnan(env[4 * 40]));       // phones: no frame
  EXPECT_TRUE(std::isnan(env[8 * 40 + 39]));  // the point outside
  EXPECT_EQ(env[7 * 40 + 1], 107.0);          // the point after the last frame
}

TEST(IntervalTable, TiersAskedForAreTakenInTheFilesOrderAndAMissingOneIsSaid) {
  textgrid::TextGrid grid;
  grid.tiers = {interval_tier("words", {{0, 1, "a"}}), interval_tier("phones", {{0, 1, "a"}}),
                point_tier("tones", {}, 1)};
  struct Case {
    std::vector<std::string> asked, taken, missing;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {"words", "phones", "tones"}, {}},
           {{"tones", "words"}, {"words", "tones"}, {}},
           {{"phones", "syllables"}, {"phones"}, {"no tier \"syllables\" (its tiers: \"words\", \"phones\", \"tones\")"}},
       }) {
    std::vector<std::string> missing, taken;
    for (const textgrid::Tier& t : speechkit::chosen_tiers(grid, c.asked, &missing)) taken.push_back(t.name);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(missing, c.missing);
  }
}

// Each input's TextGrid beside it, in any case of the suffix (the one Praat writes first), or
// below --textgrids at the input's path below its folder; a name with the sound's suffix kept
// is not its TextGrid.
TEST(IntervalDiscovery, TheTextGridBesideOrBelowTheFolderGivenInAnyCaseOfItsSuffix) {
  ScratchDir d("speechkit_textgrids");
  const std::string c = d / "corpus", g = d / "grids";
  for (const char* f : {"a.wav", "sub/b.wav", "sub/c.WAV", "d.wav", "e.flac", "f.wav"}) write_file(c + "/" + f, "");
  for (const char* f : {"a.TextGrid", "sub/b.textgrid", "sub/c.TEXTGRID", "d.wav.TextGrid", "e.textgrid",
                        "e.TextGrid", "e.TEXTGRID"})
    write_file(c + "/" + f, "");
  for (const char* f : {"grids/sub/b.TextGrid", "grids/f.Textgrid", "grids/a.TextGrid/x"}) write_file(d / f, "");
  std::vector<speechkit::Input> inputs = speechkit::collect_inputs({{c}, {}});
  ASSERT_EQ(inputs.size(), 6u);
  struct Case {
    std::string textgrids;
    std::vector<std::string> found;  // in input order: a, d, e, f, sub/b, sub/c
  };
  for (const Case& k : std::vector<Case>{
           {"", {c + "/a.TextGrid", "", c + "/e.TextGrid", "", c + "/sub/b.textgrid", c + "/sub/c.TEXTGRID"}},
           {g, {"", "", "", g + "/f.Textgrid", g + "/sub/b.TextGrid", ""}},
       }) {
    SCOPED_TRACE(k.textgrids);
    speechkit::find_textgrids(inputs, k.textgrids);
    std::vector<std::string> found;
    for (const speechkit::Input& in : inputs) found.push_back(in.textgrid);
    EXPECT_EQ(found, k.found);
  }
}

namespace {

// A 16-bit mono WAV at 16000/s of noise, an eighth of full scale (nothing clipped).
std::string noise_wav(std::size_t samples, std::uint32_t seed) {
  std::vector<unsigned char> pcm = testkit::pattern(2 * samples, seed);
  for (std::size_t i = 1; i < pcm.size(); i += 2) pcm[i] = static_cast<unsigned char>(static_cast<signed char>(pcm[i]) >> 3);
  testkit::Bytes w;
  const auto bytes = static_cast<std::uint32_t>(pcm.size());
  w.str("RIFF").le32(36 + bytes).str("WAVEfmt ").le32(16).le16(1).le16(1).le32(16000).le32(32000);
  w.le16(2).le16(16).str("data").le32(bytes).raw(pcm);
  return w.string();
}

// Words over the first `end` seconds, and a point tier.
std::string words_textgrid(double end, const std::string& last_word = "there") {
  textgrid::TextGrid grid;
  grid.xmax = end;
  grid.tiers = {interval_tier("words", {{0, end / 2, "hello, \"you\""}, {end / 2, end, last_word}}),
                point_tier("tones", {{end / 4, "H*"}}, end)};
  return textgrid::write(grid);
}

std::vector<speechkit::IndexRow> index_of(const std::string& path) {
  std::string why;
  auto rows = speechkit::read_index(path, &why);
  EXPECT_TRUE(rows) << why;
  return rows ? *rows : std::vector<speechkit::IndexRow>{};
}

std::string run(const std::string& args) {
  RunResult r = shell(speechkit_exe() + " analyse " + args);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// The rows of a corpus table below its header, each without the path it starts with.
std::vector<std::string> rows_of(const std::string& table, const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : lines(table))
    if (l.rfind(path + ",", 0) == 0) out.push_back(l.substr(path.size() + 1));
  return out;
}

}  // namespace

// A corpus with a TextGrid for some recordings: their sets have the tables, the others none;
// the corpus table holds every row of each set's in the index's order, is the same after a rerun
// that skips everything, and follows a TextGrid that changes, appears or goes.
TEST(IntervalRuns, SetsWithATextGridHaveTheTablesAndTheCorpusTableFollowsThem) {
  ScratchDir d("speechkit_intervals_run");
  const std::string c = d / "corpus", out = d / "out";
  write_file(c + "/a.wav", noise_wav(8000, 1));
  write_file(c + "/b.wav", noise_wav(8000, 2));
  write_file(c + "/sub/c.wav", noise_wav(12000, 3));
  write_file(c + "/a.TextGrid", words_textgrid(0.5));
  write_file(c + "/sub/c.textgrid", words_textgrid(0.75));
  run(quote(c) + " -o " + quote(out));

  for (const char* name : {"a", "sub/c"}) {
    SCOPED_TRACE(name);
    const std::string base = out + "/" + name;
    const std::vector<std::string> csv = lines(read_file(base + ".intervals.csv"));
    ASSERT_EQ(csv.size(), 4u);  // the header, two words, a point
    EXPECT_EQ(csv[1].rfind("words,1,\"hello, \"\"you\"\"\",0,", 0), 0u) << csv[1];
    EXPECT_EQ(csv[3].rfind("tones,1,H*,", 0), 0u) << csv[3];
    const json record = json::parse(read_file(base + ".json"));
    EXPECT_EQ(record["textgrid"]["tiers"], json::array({"words", "tones"}));
    EXPECT_TRUE(fs::equivalent(out + "/" + record["textgrid"]["path_from_outdir"].get<std::string>(),
                               record["textgrid"]["path"].get<std::string>()));
    EXPECT_EQ(record["warnings"], json::array());
    const json outputs = record["outputs"];
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), ".intervals.env.npy"), outputs.end());
    // Every row's frames: a 10 ms clock over the interval.
    RunResult np = shell("/usr/bin/python3 -c " +
                         quote("import numpy, sys\na = numpy.load(sys.argv[1])\nprint(a.dtype, a.shape)\n") + " " +
                         quote(base + ".intervals.env.npy"));
    EXPECT_EQ(np.out, "float64 (3, 40)\n");
  }
  EXPECT_FALSE(fs::exists(out + "/b.intervals.csv"));
  EXPECT_FALSE(fs::exists(out + "/b.intervals.env.npy"));
  EXPECT_TRUE(json::parse(read_file(out + "/b.json"))["textgrid"].is_null());

  const std::string table = read_file(out + "/intervals.csv");
  const std::vector<std::string> head = lines(table);
  EXPECT_EQ(head[0], "path," + lines(read_file(out + "/a.intervals.csv"))[0]);
  EXPECT_EQ(head.size(), 1u + 3 + 3);
  for (const char* name : {"a", "sub/c"}) {
    std::vector<std::string> set = lines(read_file(out + "/" + name + ".intervals.csv"));
    set.erase(set.begin());
    EXPECT_EQ(rows_of(table, c + "/" + name + ".wav"), set) << name;
  }
  EXPECT_LT(table.find(c + "/a.wav"), table.find(c + "/sub/c.wav"));

  // A rerun skips every set and writes the same table.
  run(quote(c) + " -o " + quote(out));
  for (const speechkit::IndexRow& r : index_of(out + "/index.csv")) EXPECT_EQ(r.status, "skipped") << r.path;
  EXPECT_EQ(read_file(out + "/intervals.csv"), table);

  // A changed TextGrid, one that appears and one that goes: those sets are redone.
  write_file(c + "/a.TextGrid", words_textgrid(0.5, "again"));
  write_file(c + "/b.TextGrid", words_textgrid(0.25));
  fs::remove(c + "/sub/c.textgrid");
  run(quote(c) + " -o " + quote(out));
  for (const speechkit::IndexRow& r : index_of(out + "/index.csv")) EXPECT_EQ(r.status, "done") << r.path;
  EXPECT_NE(read_file(out + "/a.intervals.csv").find(",again,"), std::string::npos);
  EXPECT_TRUE(fs::exists(out + "/b.intervals.csv"));
  EXPECT_FALSE(fs::exists(out + "/sub/c.intervals.csv"));
  EXPECT_FALSE(fs::exists(out + "/sub/c.intervals.env.npy"));
  EXPECT_TRUE(json::parse(read_file(out + "/sub/c.json"))["textgrid"].is_null());
  const std::string now = read_file(out + "/intervals.csv");
  EXPECT_EQ(rows_of(now, c + "/b.wav").size(), 3u);
  EXPECT_EQ(rows_of(now, c + "/sub/c.wav").size(), 0u);

  // --tiers: other tiers asked for redo the sets; a tier no TextGrid has is said.
  run(quote(c) + " -o " + quote(out) + " --tiers words,syllables");
  for (const speechkit::IndexRow& r : index_of(out + "/index.csv")) {
    if (r.name == "sub/c") continue;
    EXPECT_EQ(r.status, "done") << r.path;
    EXPECT_EQ(r.warnings, c + "/" + r.name + ".TextGrid: no tier \"syllables\" (its tiers: \"words\", \"tones\")");
  }
  EXPECT_EQ(lines(read_file(out + "/a.intervals.csv")).size(), 3u);  // the header, two words

  // No TextGrid left: no corpus table.
  fs::remove(c + "/a.TextGrid");
  fs::remove(c + "/b.TextGrid");
  run(quote(c) + " -o " + quote(out));
  EXPECT_FALSE(fs::exists(out + "/intervals.csv"));
}

// TextGrids that do not parse, or whose times lie outside the recording or go backwards: each a
// warning with its line in the index and NAME.json, and the analysis stands.
TEST(IntervalRuns, ADamagedTextGridIsAWarningAndTheAnalysisStands) {
  ScratchDir d("speechkit_intervals_damaged");
  const std::string c = d / "corpus", out = d / "out";
  const std::string good = words_textgrid(0.5);
  struct Case {
    const char* name;
    std::string textgrid;
    std::string warning;  // after the TextGrid's path
    bool tables;
  };
  textgrid::TextGrid backwards;
  backwards.xmax = 0.5;
  backwards.tiers = {interval_tier("words", {{0, 0.3, "a"}, {0.3, 0.2, "b"}, {0.2, 0.5, "c"}})};
  const std::vector<Case> cases = {
      {"cut", good.substr(0, good.find("intervals [2]")),
       ": line 18: the file ends where the start time (xmin) of interval 2 of tier 1 (\"words\") should be", false},
      {"not_one", "File type = \"ooTextFile\"\nObject class = \"Pitch 1\"\n",
       ": line 2: not a TextGrid: the object class is \"Pitch 1\"", false},
      {"too_long", words_textgrid(0.9),
       ": line 4: the TextGrid ends at 0.9 s, after the end of the recording (0.5 s)", true},
      {"backwards", textgrid::write(backwards),
       ": line 20: interval 2 of tier 1 (\"words\") goes backwards: it ends at 0.2 s, before it starts at 0.3 s", true},
  };
  for (const Case& k : cases) {
    write_file(c + "/" + k.name + ".wav", noise_wav(8000, 5));
    write_file(c + "/" + k.name + ".TextGrid", k.textgrid);
  }
  run(quote(c) + " -o " + quote(out));
  std::map<std::string, speechkit::IndexRow> rows;
  for (const speechkit::IndexRow& r : index_of(out + "/index.csv")) rows[r.name] = r;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const speechkit::IndexRow& r = rows[k.name];
    EXPECT_EQ(r.status, "done") << r.error;
    const std::string path = c + "/" + k.name + ".TextGrid";
    EXPECT_EQ(r.warnings.rfind(path + k.warning, 0), 0u) << r.warnings;
    const json record = json::parse(read_file(out + "/" + k.name + ".json"));
    EXPECT_EQ(record["warnings"][0], path + k.warning);
    EXPECT_EQ(record["textgrid"]["path"], path);
    EXPECT_EQ(record["textgrid"].contains("error"), !k.tables);
    EXPECT_EQ(fs::exists(out + "/" + k.name + ".intervals.csv"), k.tables);
    EXPECT_EQ(fs::exists(out + "/" + k.name + ".intervals.env.npy"), k.tables);
    EXPECT_TRUE(fs::exists(out + "/" + k.name + ".env.npy"));
  }
  // The backwards interval takes nothing; those around it take theirs.
  const std::vector<std::string> csv = lines(read_file(out + "/backwards.intervals.csv"));
  EXPECT_EQ(csv[2], "words,2,b,0.3,0.2,-0.09999999999999998,0,,,,,,,0,,,,");
}

// Shards of a corpus with TextGrids below --textgrids, then merge: the table one run writes.
TEST(IntervalRuns, ShardsThenMergeGiveTheTableOfOneRun) {
  ScratchDir d("speechkit_intervals_shards");
  const std::string c = d / "corpus", g = d / "grids";
  for (int i = 0; i < 5; ++i) {
    const std::string name = (i % 2 ? "s1/" : "s2/") + std::string(1, static_cast<char>('a' + i));
    write_file(c + "/" + name + ".wav", noise_wav(4000 + 1000 * static_cast<std::size_t>(i), 10 + i));
    // A label over two lines: a record of the tables that spans lines.
    if (i != 3) write_file(g + "/" + name + ".TextGrid", words_textgrid(0.25, i == 2 ? "two\nlines" : "there"));
  }
  const std::string one = d / "one", shared = d / "shared";
  run(quote(c) + " -o " + quote(one) + " --textgrids " + quote(g));
  const std::string table = read_file(one + "/intervals.csv");
  EXPECT_EQ(lines(table).size(), 1u + 4 * 3 + 1);
  EXPECT_NE(table.find("\n" + c + "/s2/c.wav,words,2,\"two\nlines\",0.125,0.25,"), std::string::npos) << table;
  for (int k = 0; k < 3; ++k)
    run(quote(c) + " -o " + quote(shared) + " --textgrids " + quote(g) + " --shard " + std::to_string(k) + "/3");
  RunResult m = shell(speechkit_exe() + " merge " + quote(shared));
  ASSERT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(read_file(shared + "/intervals.csv"), read_file(one + "/intervals.csv"));
  m = shell(speechkit_exe() + " merge -o " + quote(d / "joined.csv") + " " + quote(shared));
  ASSERT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(read_file(d / "joined.intervals.csv"), read_file(one + "/intervals.csv"));

  // A shard that took other tiers, or its TextGrids from another folder, is of another batch.
  const std::string g2 = d / "grids2";
  fs::create_directories(g2);
  for (const std::string& other : {" --textgrids " + quote(g) + " --tiers words", " --textgrids " + quote(g2)}) {
    run(quote(c) + " -o " + quote(shared) + other + " --shard 1/3");
    m = shell(speechkit_exe() + " merge " + quote(shared));
    EXPECT_EQ(m.status, 1) << other;
    EXPECT_NE(m.out.find("other settings"), std::string::npos) << other << "\n" << m.out;
  }

  RunResult bad = shell(speechkit_exe() + " analyse " + quote(c) + " -o " + quote(d / "x") + " --textgrids " +
                        quote(d / "none"));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("--textgrids " + std::string(d / "none") + ": no such folder"), std::string::npos) << bad.out;
  EXPECT_FALSE(fs::exists(d / "x"));
}
