// The whole program as a user runs it: a folder of mixed recordings, the rerun, the results
// against the programs run by hand on the same samples, shards and their merge, usage errors.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "soundio/soundio.h"
#include "speechkit/index.h"
#include "speechkit/tests/corpus.h"

using namespace speechkit_test;
using nlohmann::json;

namespace {

const char* const kSuffixes[] = {".env.npy", ".syn.npy", ".times.npy", ".pitch.csv", ".png", ".view", ".json"};

// An index that cannot be read fails the test here but does not stop it: the caller gets an empty
// vector, so check its size before using a row by number.
std::vector<speechkit::IndexRow> index_of(const std::string& path) {
  std::string why;
  auto rows = speechkit::read_index(path, &why);
  EXPECT_TRUE(rows) << why;
  return rows ? *rows : std::vector<speechkit::IndexRow>{};
}

// The corpus is made once for the whole suite, since the recordings are costly to synthesise, and
// all tests share it through the static pointers. A test therefore writes only to scratch folders
// of its own. Touching an input's modification time does no harm to the others, because each of
// them starts with a fresh output folder.
class Speechkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("speechkit_run");
    corpus_ = new Corpus(make_mixed_corpus(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete corpus_;
    delete dir_;
  }
  // The tests rely on make_mixed_corpus putting the recordings in this subfolder of the folder it
  // is given; the expected output names are worked out relative to it.
  static std::string corpus_dir() { return *dir_ / "corpus"; }
  static ScratchDir* dir_;
  static Corpus* corpus_;
};
ScratchDir* Speechkit::dir_ = nullptr;
Corpus* Speechkit::corpus_ = nullptr;

}  // namespace

TEST_F(Speechkit, MixedFolderGivesEveryOutputAnIndexWithReasonsAndTheRerunSkipsEverything) {
  ScratchDir out("speechkit_out");
  RunResult r =
      shell(speechkit_exe() + " analyse " + quote(corpus_dir()) + " -o " + quote(out.path()) + " -j 3");
  EXPECT_EQ(r.status, 1) << r.out;

  std::vector<speechkit::IndexRow> rows = index_of(out / "index.csv");
  ASSERT_EQ(rows.size(), 8u) << r.out;
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].path, rows[i].path);
  std::map<std::string, speechkit::IndexRow> by_path;
  for (const auto& row : rows) by_path[row.path] = row;
  for (const std::string& bad : corpus_->bad) {
    ASSERT_TRUE(by_path.count(bad)) << bad;
    EXPECT_EQ(by_path[bad].status, "failed") << bad;
    EXPECT_NE(by_path[bad].error, "") << bad;
  }
  EXPECT_NE(by_path[corpus_->bad[1]].error.find("empty"), std::string::npos)
      << by_path[corpus_->bad[1]].error;

  for (const std::string& good : corpus_->good) {
    const speechkit::IndexRow& row = by_path[good];
    EXPECT_EQ(row.status, "done") << good << ": " << row.error;
    std::string rel = fs::path(good).lexically_relative(corpus_dir()).replace_extension("").string();
    for (const char* suffix : kSuffixes) EXPECT_TRUE(fs::exists(out / (rel + suffix))) << rel << suffix;
    json j = json::parse(read_file(out / (rel + ".json")));
    const std::size_t frames = j["model"]["frames"];
    EXPECT_GT(frames, 200u) << rel;
    EXPECT_EQ(row.frames, std::to_string(frames)) << rel;
    EXPECT_EQ(j["settings"]["pitchtrack"]["sample_rate"], 8000);
    EXPECT_GT(std::stod(row.duration_s), 2.0) << rel;
    EXPECT_GT(std::stod(row.voiced_fraction), 0.2) << rel;
    EXPECT_GT(std::stod(row.median_f0_hz), 60.0) << rel;
    // NumPy reads both arrays as frames x 40 float64.
    RunResult np = shell("/usr/bin/python3 -c " +
                         quote("import numpy, sys\n"
                               "for f in sys.argv[1:]:\n"
                               "    a = numpy.load(f)\n"
                               "    print(a.dtype, a.shape[1], a.shape[0])\n") +
                         " " + quote(out / (rel + ".env.npy")) + " " + quote(out / (rel + ".syn.npy")));
    std::string line = "float64 40 " + std::to_string(frames) + "\n";
    EXPECT_EQ(np.out, line + line) << rel;
    std::string csv = read_file(out / (rel + ".pitch.csv"));
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "time_s,f0_hz,voiced,periodicity,refined_f0_hz");
  }
  EXPECT_EQ(read_file(out / "sub/b.png").substr(1, 3), "PNG");
  // Nothing half-written, no output for the failed inputs.
  for (const auto& [name, bytes] : tree(out.path())) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    EXPECT_NE(name.rfind("damaged", 0), 0u) << name;
  }

  std::map<std::string, std::string> first = outputs_without_timings(out.path());
  std::map<std::string, std::int64_t> times;
  for (const auto& [name, bytes] : first)
    times[name] = fs::last_write_time(out / name).time_since_epoch().count();

  // The rerun does nothing for the good inputs and fails the bad ones again.
  r = shell(speechkit_exe() + " analyse " + quote(corpus_dir()) + " -o " + quote(out.path()));
  EXPECT_EQ(r.status, 1) << r.out;
  for (const auto& row : index_of(out / "index.csv"))
    EXPECT_EQ(row.status, by_path[row.path].status == "done" ? "skipped" : "failed") << row.path;
  for (const auto& [name, t] : times) {
    if (name != "index.csv") {
      EXPECT_EQ(fs::last_write_time(out / name).time_since_epoch().count(), t) << name;
    }
  }

  // A changed input and a changed setting are analysed again; --force redoes all, bit for bit.
  const fs::file_time_type was = fs::last_write_time(corpus_->good[0]);
  fs::last_write_time(corpus_->good[0], fs::file_time_type::clock::now());
  r = shell(speechkit_exe() + " analyse " + quote(corpus_dir()) + " -o " + quote(out.path()));
  std::vector<speechkit::IndexRow> again = index_of(out / "index.csv");
  for (const auto& row : again) {
    if (by_path[row.path].status == "done") {
      EXPECT_EQ(row.status, row.path == corpus_->good[0] ? "done" : "skipped") << row.path;
    }
  }
  fs::last_write_time(corpus_->good[0], was);  // NAME.json records the input's time
  r = shell(speechkit_exe() + " analyse --f0-min 70 " + quote(corpus_dir()) + " -o " + quote(out.path()));
  for (const auto& row : index_of(out / "index.csv"))
    EXPECT_EQ(row.status, by_path[row.path].status) << row.path;
  r = shell(speechkit_exe() + " analyse " + quote(corpus_dir()) + " -o " + quote(out.path()) +
            " --force -j 2");
  EXPECT_EQ(r.status, 1) << r.out;
  for (const auto& row : index_of(out / "index.csv"))
    EXPECT_EQ(row.status, by_path[row.path].status) << row.path;
  EXPECT_EQ(outputs_without_timings(out.path()), first);
}

// The frames of inputs of known lengths at the model's own rate: every 160 samples, and a new
// frame at every chunk of 32756 samples, in NAME.json, the index and the arrays alike.
TEST(SpeechkitFrames, CountsFollowTheModelsFramesAndChunks) {
  ScratchDir d("speechkit_frames");
  struct Case {
    std::uint32_t samples;
    std::size_t frames;
  };
  const Case cases[] = {{1, 1}, {160, 1}, {161, 2}, {32756, 205}, {32757, 206}, {48000, 301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<unsigned char> pcm = testkit::pattern(2 * c.samples, c.samples);
    testkit::Bytes wav;
    wav.str("RIFF").le32(36 + 2 * c.samples).str("WAVEfmt ").le32(16).le16(1).le16(1).le32(16000).le32(32000);
    wav.le16(2).le16(16).str("data").le32(2 * c.samples).raw(pcm);
    const std::string name = "n" + std::to_string(c.samples);
    write_file(d / (name + ".wav"), wav.data());
    RunResult r = shell(speechkit_exe() + " analyse " + quote(d / (name + ".wav")) + " -o " + quote(d / "out"));
    ASSERT_EQ(r.status, 0) << r.out;
    const json j = json::parse(read_file(d / ("out/" + name + ".json")));
    EXPECT_EQ(j["model"]["samples"], c.samples);
    EXPECT_EQ(j["model"]["frames"], c.frames);
    EXPECT_EQ(index_of(d / "out/index.csv").at(0).frames, std::to_string(c.frames));
    for (const char* suffix : {".env.npy", ".syn.npy"}) {
      const std::string npy = read_file(d / ("out/" + name + suffix));
      EXPECT_NE(npy.find("'shape': (" + std::to_string(c.frames) + ", 40)"), std::string::npos) << suffix;
      EXPECT_EQ(npy.size(), 128 + c.frames * 40 * 8) << suffix;
    }
    // Each frame's start: 10 ms apart, and a frame of its own at the start of every chunk.
    const std::string times = read_file(d / ("out/" + name + ".times.npy"));
    EXPECT_NE(times.find("'shape': (" + std::to_string(c.frames) + ",)"), std::string::npos);
    ASSERT_EQ(times.size(), 128 + c.frames * 8);
    const std::vector<double> t = testkit::doubles_of(times.substr(128));
    EXPECT_EQ(t[0], 0.0);
    if (c.frames > 1) EXPECT_EQ(t[1], 0.01);
    if (c.frames > 205) {
      EXPECT_EQ(t[204], 2.04);
      EXPECT_EQ(t[205], 2.04725);  // 32756 samples in
    }
    if (c.frames == 301) EXPECT_EQ(t[300], 2.99725);
    // The channels' characteristic frequencies, channel 0 the highest.
    ASSERT_EQ(j["model"]["cf_hz"].size(), 40u);
    EXPECT_EQ(j["model"]["cf_hz"][0], 6400.0);
    EXPECT_EQ(j["model"]["cf_hz"][39], 130.08130081300814);
  }
}

// A set is whole when the files its NAME.json lists are there: a set an earlier version made,
// before NAME.json listed them and NAME.times.npy was written, is still up to date; a set that
// lacks a file it lists is analysed again.
TEST_F(Speechkit, ASetIsJudgedByTheOutputsItsRecordLists) {
  ScratchDir out("speechkit_out");
  const std::string analyse = speechkit_exe() + " analyse " + quote(corpus_->good[0]) + " -o " + quote(out.path());
  ASSERT_EQ(shell(analyse).status, 0);
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(read_file(out / "a48k.json"));
  std::vector<std::string> listed = j["outputs"];
  EXPECT_EQ(listed, std::vector<std::string>(std::begin(kSuffixes), std::end(kSuffixes)));

  // As an earlier version left it.
  j.erase("outputs");
  j["model"].erase("cf_hz");
  write_file(out / "a48k.json", j.dump(2));
  fs::remove(out / "a48k.times.npy");
  RunResult r = shell(analyse);
  EXPECT_NE(r.out.find("0 analysed, 1 up to date"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(out / "a48k.times.npy"));

  // Made now, then a file it lists taken away.
  ASSERT_EQ(shell(analyse + " --force").status, 0);
  fs::remove(out / "a48k.times.npy");
  r = shell(analyse);
  EXPECT_NE(r.out.find("1 analysed, 0 up to date"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out / "a48k.times.npy"));
}

// NAME.json goes last: the outputs take their final names one by one, NAME.json after all the
// others; and when another output cannot take its place, the input fails, nothing of its set
// stands under a final name, and there is no NAME.json to say it is whole.
TEST_F(Speechkit, TheRecordTakesItsNameAfterEveryOtherOutput) {
  ScratchDir out("speechkit_out");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out.path().c_str(), IN_MOVED_TO), 0);
  RunResult r = shell(speechkit_exe() + " analyse " + quote(corpus_->good[0]) + " -o " + quote(out.path()));
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> named;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      named.push_back(reinterpret_cast<inotify_event*>(p)->name);
  ::close(watch);
  // The index, and the picture writer's own temporary moved onto the name staged for it, are not
  // of the set.
  std::erase_if(named, [](const std::string& n) { return n == "index.csv" || n.find(".tmp-") != n.npos; });
  ASSERT_EQ(named.size(), std::size(kSuffixes)) << testing::PrintToString(named);
  EXPECT_EQ(named.back(), "a48k.json");
  std::sort(named.begin(), named.end());
  std::vector<std::string> expected;
  for (const char* suffix : kSuffixes) expected.push_back(std::string("a48k") + suffix);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(named, expected);
}

// NAME.json times each stage and each timed output in the list's order, the picture too though
// it is drawn on a thread of its own beside the view file.
TEST_F(Speechkit, TheRecordTimesEveryStageInOrder) {
  ScratchDir out("speechkit_out");
  RunResult r = shell(speechkit_exe() + " analyse " + quote(corpus_->good[0]) + " -o " + quote(out.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  const nlohmann::ordered_json t = nlohmann::ordered_json::parse(read_file(out / "a48k.json"))["timings_s"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : t.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_number() && value.get<double>() >= 0) << key << ": " << value;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"decode", "resample", "model", "pitch", "picture", "view", "total"}));
  EXPECT_GT(t["picture"].get<double>(), 0);
  EXPECT_GE(t["total"].get<double>(), t["model"].get<double>() + t["picture"].get<double>());
}

TEST_F(Speechkit, ASetThatCannotBeWrittenWholeHasNoRecord) {
  ScratchDir out("speechkit_out");
  fs::create_directories(out / "a48k.png/in the way");
  RunResult r = shell(speechkit_exe() + " analyse " + quote(corpus_->good[0]) + " -o " + quote(out.path()));
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<speechkit::IndexRow> rows = index_of(out / "index.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_NE(rows[0].error.find("a48k.png"), std::string::npos) << rows[0].error;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(out.path()))
    left.push_back(e.path().lexically_relative(out.path()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a48k.png", "a48k.png/in the way", "index.csv"}));
}

TEST_F(Speechkit, ResultsAreBitIdenticalToTheProgramsRunByHandOnTheSameSamples) {
  ScratchDir out("speechkit_out");
  const std::string input = corpus_->good[3];  // sub/b.aiff: stereo, 44.1 kHz
  RunResult r =
      shell(speechkit_exe() + " analyse --keep-program-files " + quote(input) + " -o " + quote(out.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  // A recording given by its own path is named by its file name alone, so the outputs are b.* and
  // not sub/b.* as in the folder run.
  const std::string kept = out / "b.am/";

  // The kept samples are soundio's own preparation of the file for each rate.
  soundio::Prepared model = soundio::prepare(input, 16000);
  soundio::Prepared pitch = soundio::prepare(input, 8000);
  // The samples are 16-bit, hence two bytes each, and the file must hold them as they lie in
  // memory, with no header.
  EXPECT_EQ(read_file(kept + "input.am"), std::string(reinterpret_cast<const char*>(model.pcm.samples.data()),
                                                      model.pcm.samples.size() * 2));
  EXPECT_EQ(
      read_file(kept + "pitch.raw"),
      std::string(reinterpret_cast<const char*>(pitch.pcm.samples.data()), pitch.pcm.samples.size() * 2));

  // The programs, by hand, in a folder of their own, on those samples.
  ScratchDir work("speechkit_hand");
  // Only what the programs read is copied, not what they write, so an output found in this folder
  // below was made by the hand run.
  for (const char* f : {"am.par", "input.am", "coeff.dat", "amdf.ini", "pitch.raw"})
    fs::copy_file(kept + f, work / f);
  RunResult e = testkit::run({"earmodel"}, work.path());
  ASSERT_EQ(e.status, 0) << e.out << e.err;
  // The zero status is not enough: the model must have reported nothing in this file either.
  EXPECT_EQ(read_file(work / "out_err.am"), "");
  RunResult p = testkit::run({"pitchtrack", "amdf.ini"}, work.path());
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  for (const char* f : {"out_env.am", "out_syn.am", "envsyn.am", "pitch.txt", "pitch.pit"}) {
    std::string by_hand = read_file(work / f);
    // Without this check two empty files would pass as identical.
    EXPECT_FALSE(by_hand.empty()) << f;
    EXPECT_EQ(read_file(kept + f), by_hand) << f;
  }
  // The arrays are the programs' frame files behind a .npy header.
  for (auto [npy, am] : {std::pair{"b.env.npy", "out_env.am"}, std::pair{"b.syn.npy", "out_syn.am"}}) {
    std::string a = read_file(out / npy), b = read_file(work / am);
    // This must stop the test: were the array file the shorter one, the unsigned subtraction below
    // would wrap round.
    ASSERT_GT(a.size(), b.size());
    EXPECT_EQ(a.substr(a.size() - b.size()), b) << npy;
  }
  // One CSV row per record from record 3 on (records 1 and 2 fill the tracker's two-frame lag),
  // with the record's pitch, at the centre of the 30 ms window of frame n - 2 (80-sample steps
  // at 8000/s); voiced exactly where it has a pitch.
  std::istringstream txt(read_file(work / "pitch.txt")), csv(read_file(out / "b.pitch.csv"));
  std::string tl, cl;
  // One line is dropped from the CSV, its header, and two from pitch.txt, records 1 and 2, so the
  // loop starts with record 3 against the first CSV row.
  std::getline(csv, cl);
  std::getline(txt, tl);
  std::getline(txt, tl);
  int n = 0;
  while (std::getline(txt, tl)) {
    ASSERT_TRUE(std::getline(csv, cl)) << "record " << n + 1;
    long number;
    double time, hz_txt;
    ASSERT_EQ(std::sscanf(tl.c_str(), "%ld %lf %lf", &number, &time, &hz_txt), 3);
    double t, hz;
    int voiced;
    ASSERT_EQ(std::sscanf(cl.c_str(), "%lf,%lf,%d", &t, &hz, &voiced), 3) << cl;
    char shown[32];
    // pitch.txt has one decimal and the CSV more, so the CSV value is rounded the same way before
    // the two are compared: 98.04 becomes 98.0. The padding of "%4.1f" does not matter, as
    // std::stod skips leading blanks.
    std::snprintf(shown, sizeof shown, "%4.1f", hz);
    EXPECT_DOUBLE_EQ(std::stod(shown), hz_txt) << "record " << number;
    EXPECT_EQ(voiced, hz > 0 ? 1 : 0);
    // Record 3 gives (0 * 80 + 120) / 8000 = 0.015 s, the middle of the first 240-sample window;
    // record 4 gives 200 / 8000 = 0.025 s.
    EXPECT_NEAR(t, ((number - 3) * 80 + 120) / 8000.0, 1e-12) << "record " << number;
    ++n;
  }
  // The CSV must end together with the records, with no row left over.
  EXPECT_FALSE(std::getline(csv, cl));
  // Guards against a loop that compared next to nothing; 100 steps of 80 samples are one second.
  EXPECT_GT(n, 100);
}

TEST_F(Speechkit, TrackerOptionsReachTheRecordsTheSettingsAndTheProgramsParameterFile) {
  ScratchDir out("speechkit_out");
  const std::string input = corpus_->good[0];  // a48k.wav
  const std::string analyse =
      speechkit_exe() + " analyse --keep-program-files " + quote(input) + " -o " + quote(out.path());
  RunResult r = shell(analyse + " --order 1 --window-ms 25.5 --step-ms=7.5 --preemph-percent 80");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kept = out / "a48k.am/";
  EXPECT_EQ(read_file(kept + "amdf.ini"),
            "input_name   pitch.raw\ntext_name    pitch.txt\nsample_rate  8000\norder        1\n"
            "amdf_span_ms 20\nwindow_ms    25.5\nstep_ms      7.5\nf0_min       60\nf0_max       400\n"
            "preemph_pct  80\npreemph_on   1\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(out / "a48k.json"))["settings"]["pitchtrack"].dump(),
            R"({"sample_rate":8000,"order":1,"amdf_span_ms":20.0,"window_ms":25.5,"step_ms":7.5,)"
            R"("f0_min":60,"f0_max":400,"preemph_percent":80,"preemph_on":1})");

  // The program, by hand on the kept file, writes the records speechkit made.
  ScratchDir work("speechkit_hand");
  for (const char* f : {"amdf.ini", "pitch.raw"}) fs::copy_file(kept + f, work / f);
  RunResult p = testkit::run({"pitchtrack", "amdf.ini"}, work.path());
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(read_file(work / "pitch.txt"), read_file(kept + "pitch.txt"));
  // 7.5 ms steps and a 25.5 ms window at 8000/s: rows 60 samples apart from the centre of the
  // first window, 102 samples in.
  std::istringstream csv(read_file(out / "a48k.pitch.csv"));
  std::string header, first, second;
  std::getline(csv, header);
  std::getline(csv, first);
  std::getline(csv, second);
  EXPECT_EQ(first.substr(0, first.find(',')), "0.012750");
  EXPECT_EQ(second.substr(0, second.find(',')), "0.020250");

  // Made with other settings, the set is analysed again.
  r = shell(analyse);
  EXPECT_NE(r.out.find("1 analysed, 0 up to date"), std::string::npos) << r.out;
  EXPECT_NE(read_file(kept + "amdf.ini").find("step_ms      10\n"), std::string::npos);
}

TEST_F(Speechkit, ChannelAndListChooseWhatIsAnalysed) {
  ScratchDir out("speechkit_out");
  const std::string stereo = corpus_->good[3], mono = corpus_->good[0];  // sub/b.aiff, a48k.wav
  write_file(out / "list.txt", stereo + "\n" + mono + "\n");
  RunResult r = shell(speechkit_exe() + " analyse --keep-program-files --channel 2 --list " +
                      quote(out / "list.txt") + " -o " + quote(out / "r"));
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<speechkit::IndexRow> rows = index_of(out / "r/index.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, mono);
  EXPECT_EQ(rows[0].error, "--channel 2: the file has 1 channel");
  EXPECT_EQ(rows[1].status, "done");
  auto bytes = [](const soundio::Prepared& p) {
    return std::string(reinterpret_cast<const char*>(p.pcm.samples.data()), p.pcm.samples.size() * 2);
  };
  // Listed from two folders, each keeps its path below their common folder.
  EXPECT_EQ(read_file(out / "r/sub/b.am/input.am"), bytes(soundio::prepare(stereo, 16000, 1)));
  EXPECT_NE(read_file(out / "r/sub/b.am/input.am"), bytes(soundio::prepare(stereo, 16000, -1)));
  EXPECT_EQ(json::parse(read_file(out / "r/sub/b.json"))["settings"]["channel"], 2);
  EXPECT_EQ(rows[1].name, "sub/b");
}

TEST_F(Speechkit, NamesThatAreNotUtf8OrNeedQuotingAreAnalysedLikeAnyOther) {
  ScratchDir out("speechkit_out");
  // The byte \xe9 followed by a comma is not valid UTF-8, and the comma and quotes need quoting in
  // the CSV. The comma also ends the escape: a hex digit there would be read as part of it.
  const std::string odd = out / "in/caf\xe9, \"take\" 1.wav";
  fs::create_directories(out / "in");
  fs::copy_file(corpus_->good[0], odd);
  RunResult r = shell(speechkit_exe() + " analyse " + quote(out / "in") + " -o " + quote(out / "r"));
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<speechkit::IndexRow> rows = index_of(out / "r/index.csv");
  ASSERT_EQ(rows.size(), 1u);
  // The index must give back the path byte for byte, including the byte that is not UTF-8.
  EXPECT_EQ(rows[0].path, odd);
  EXPECT_EQ(rows[0].status, "done") << rows[0].error;
  // The parser rejects text that is not valid UTF-8, so the program must not copy the raw name
  // into the JSON.
  EXPECT_NO_THROW(json::parse(read_file(out / "r/caf\xe9, \"take\" 1.json")));
}

TEST_F(Speechkit, ProgressIsABarOnATerminalAndOneLinePerFileElsewhere) {
  ScratchDir out("speechkit_out");
  // --force because the same line runs twice into one folder; otherwise the second run would count
  // five files as up to date instead of analysed.
  const std::string line =
      speechkit_exe() + " analyse -j 2 " + quote(corpus_dir()) + " -o " + quote(out / "r") + " --force";
  // script(1) gives the program a terminal.
  RunResult tty = shell("script -qec " + quote(line) + " /dev/null");
  EXPECT_NE(tty.out.find("] 8/8 files, "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find(" h audio, "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("left, 3 failed"), std::string::npos) << tty.out;
  // A carriage return before the bar means that it is redrawn in place.
  EXPECT_NE(tty.out.find("\r["), std::string::npos) << tty.out;
  RunResult plain = shell(line);
  EXPECT_EQ(plain.out.find("\r"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("speechkit: 8/8 "), std::string::npos) << plain.out;
  // The three counts add up to the eight inputs: 5 + 0 + 3.
  EXPECT_NE(plain.out.find("speechkit: 5 analysed, 0 up to date, 3 failed; index "), std::string::npos)
      << plain.out;
}

TEST_F(Speechkit, ShardsThenMergeEqualOneRun) {
  // Every OUTDIR as deep as the others, so that the paths from OUTDIR to the inputs are the same.
  ScratchDir one_dir("speechkit_one"), shared_dir("speechkit_shared"), apart("speechkit_apart");
  const std::string one = one_dir / "r", shared = shared_dir / "r";
  ASSERT_EQ(shell(speechkit_exe() + " analyse " + quote(corpus_dir()) + " -o " + quote(one)).status, 1);
  for (int k = 0; k < 3; ++k) {
    std::string shard = " --shard " + std::to_string(k) + "/3 -j 1";
    const std::string analyse = speechkit_exe() + " analyse " + quote(corpus_dir()) + " -o ";
    EXPECT_NE(shell(analyse + quote(shared) + shard).status, 2);
    EXPECT_NE(shell(analyse + quote(apart / std::to_string(k)) + shard).status, 2);
  }
  RunResult m = shell(speechkit_exe() + " merge " + quote(shared));
  ASSERT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(outputs_without_timings(shared), outputs_without_timings(one));

  m = shell(speechkit_exe() + " merge -o " + quote(apart / "merged.csv") + " " + quote(apart / "0") + " " +
            quote(apart / "1") + " " + quote(apart / "2"));
  ASSERT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(read_file(apart / "merged.csv"), read_file(one + "/index.csv"));
  m = shell(speechkit_exe() + " merge " + quote(apart / "0") + " " + quote(apart / "2"));
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.out.find("shard 1 of 3 is missing"), std::string::npos) << m.out;
}

// The picture's options are part of a set: NAME.json says how NAME.png was drawn, a set drawn
// otherwise is analysed again, and one made before they were recorded counts as drawn with the
// defaults.
TEST_F(Speechkit, PictureOptionsAreThoseOfTheSet) {
  ScratchDir out("speechkit_out");
  const std::string input = corpus_->good[0];
  const std::string name = fs::path(input).stem().string();
  auto analyse = [&](const std::string& options) {
    RunResult r = shell(speechkit_exe() + " analyse " + options + " " + quote(input) + " -o " + quote(out.path()));
    EXPECT_EQ(r.status, 0) << r.out;
    return index_of(out / "index.csv").at(0).status;
  };
  EXPECT_EQ(analyse(""), "done");
  json j = json::parse(read_file(out / (name + ".json")));
  EXPECT_EQ(j["picture"], json({{"levels", "relative"}, {"pitch_max_hz", nullptr}}));
  const std::string relative = read_file(out / (name + ".png"));
  EXPECT_EQ(analyse("--levels absolute"), "done");
  EXPECT_EQ(json::parse(read_file(out / (name + ".json")))["picture"]["levels"], "absolute");
  EXPECT_NE(read_file(out / (name + ".png")), relative);
  EXPECT_EQ(analyse("--levels absolute"), "skipped");
  EXPECT_EQ(analyse("--levels absolute --pitch-max 600"), "done");
  EXPECT_EQ(json::parse(read_file(out / (name + ".json")))["picture"]["pitch_max_hz"], 600);
  EXPECT_EQ(analyse(""), "done");
  EXPECT_EQ(read_file(out / (name + ".png")), relative);
  // A set of a build before: no "picture" in its NAME.json.
  nlohmann::ordered_json old = nlohmann::ordered_json::parse(read_file(out / (name + ".json")));
  old.erase("picture");
  testkit::write_file(out / (name + ".json"), old.dump(2) + "\n");
  fs::last_write_time(out / (name + ".json"), fs::last_write_time(input) + std::chrono::seconds(5));
  EXPECT_EQ(analyse(""), "skipped");
  EXPECT_EQ(analyse("--levels absolute"), "done");
}

TEST(SpeechkitUsage, BadCommandLinesExitTwoWithTheReasonAndWriteNothing) {
  ScratchDir d("speechkit_usage");
  // The file exists so that the complaint is about the options and not about a missing input. That
  // it is empty does not matter, as no case gets as far as reading it.
  write_file(d / "x.wav", "");
  struct Case {
    std::string args;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"", "no command"},
           {"frobnicate", "unknown command frobnicate"},
           {"analyse " + quote(d / "x.wav"), "no output folder"},
           {"analyse -o " + quote(d / "out"), "no input"},
           {"analyse --bogus " + quote(d / "x.wav") + " -o " + quote(d / "out"), "unknown option --bogus"},
           {"analyse --f0-min 50 --f0-max 500 " + quote(d / "x.wav") + " -o " + quote(d / "out"),
            "no pitch rate covers 50 to 500 Hz"},
           {"analyse --f0-min 2000 --f0-max 3000 " + quote(d / "x.wav") + " -o " + quote(d / "out"),
            "the pitch tracker refuses"},
           {"analyse --list " + quote(d / "nolist") + " -o " + quote(d / "out"), "cannot read the list"},
           {"analyse --shard 4/4 " + quote(d / "x.wav") + " -o " + quote(d / "out"), "--shard"},
           {"merge", "no folder to merge"},
       }) {
    RunResult r = shell(speechkit_exe() + " " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  // Checked once after all the cases: the command line has to be refused before the output folder
  // is made.
  EXPECT_FALSE(fs::exists(d / "out"));
  for (const char* help : {"--help", "analyse --help", "merge --help"}) {
    RunResult r = shell(speechkit_exe() + " " + help);
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_NE(r.out.find("usage: speechkit"), std::string::npos) << help;
  }
}
