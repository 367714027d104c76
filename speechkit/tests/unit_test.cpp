// The batch's parts that need no analysis: output files, inputs and their order, the index,
// the command lines and the joining of shard indexes.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "speechkit/batch.h"
#include "speechkit/files.h"
#include "speechkit/index.h"
#include "speechkit/inputs.h"
#include "speechkit/merge.h"
#include "speechkit/options.h"
#include "testsupport/testkit.h"

namespace fs = std::filesystem;
using namespace speechkit;

namespace {

using testkit::ScratchDir;
void put(const std::string& path, const std::string& text) { testkit::write_file(path, text); }
std::string get(const std::string& path) { return testkit::read_file(path); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SpeechkitStagedFiles, NothingStandsUnderFinalNamesUntilCommitAndNothingStaysOnFailure) {
  ScratchDir d;
  {
    StagedFiles files;
    files.add(d / "a/x.txt", std::string("one"));
    files.add(d / "a/y.txt", std::string("two"));
    EXPECT_FALSE(fs::exists(d / "a/x.txt"));
    files.commit();
  }
  EXPECT_EQ(get(d / "a/x.txt"), "one");
  EXPECT_EQ(get(d / "a/y.txt"), "two");
  {
    StagedFiles files;
    files.add(d / "a/x.txt", std::string("new"));
    // dropped without commit: an analysis that failed half-way
  }
  EXPECT_EQ(get(d / "a/x.txt"), "one");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a", "a/x.txt", "a/y.txt"}));
  // A folder where a file must go: the error names it, and no temporary stays.
  put(d / "blocked", "");
  EXPECT_THROW(write_file_atomically(d / "blocked/z.txt", "z"), WriteError);
}

TEST(SpeechkitNpy, HeaderIsFormatOneAlignedAndDataIsTheDoublesInRowOrder) {
  std::vector<double> v = {1.0, -2.5, 3.25, 0.0, 1e-300, 7.0};
  std::string b = npy_float64(v, 3, 2);
  ASSERT_GE(b.size(), 10u);
  EXPECT_EQ(b.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  std::size_t hlen = static_cast<unsigned char>(b[8]) | static_cast<unsigned char>(b[9]) << 8;
  EXPECT_EQ((10 + hlen) % 64, 0u);
  std::string header = b.substr(10, hlen);
  EXPECT_EQ(header, "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }" + std::string(58, ' ') + "\n");
  ASSERT_EQ(b.size(), 10 + hlen + v.size() * 8);
  EXPECT_EQ(0, std::memcmp(b.data() + 10 + hlen, v.data(), v.size() * 8));
  EXPECT_NE(npy_float64({}, 0, 40).find("'shape': (0, 40)"), std::string::npos);
}

TEST(SpeechkitInputs, FoldersAreSearchedSortedMirroredAndCollisionsAndMissingFilesAreRows) {
  ScratchDir d;
  put(d / "corpus/b.wav", "");
  put(d / "corpus/sub/a.FLAC", "");
  put(d / "corpus/sub/notes.txt", "");
  put(d / "corpus/sub/a.mp3", "");  // same output name as a.FLAC
  put(d / "single.aiff", "");
  put(d / "list.txt", d / "single.aiff" + "\n" + d / "gone.wav" + "\r\n\n");
  std::vector<Input> in = collect_inputs({{d / "corpus", d / "corpus/b.wav"}, {d / "list.txt"}});
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in[0].path, d / "corpus/b.wav");
  EXPECT_EQ(in[0].stem, "b");
  EXPECT_EQ(in[1].path, d / "corpus/sub/a.FLAC");
  EXPECT_EQ(in[1].stem, "sub/a");
  EXPECT_EQ(in[1].error, "");
  EXPECT_EQ(in[2].stem, "sub/a");
  EXPECT_NE(in[2].error.find("already used by " + d / "corpus/sub/a.FLAC"), std::string::npos);
  EXPECT_EQ(in[3].path, d / "gone.wav");
  EXPECT_EQ(in[3].error, "no such file");
  EXPECT_EQ(in[4].stem, "single");
  EXPECT_THROW(collect_inputs({{}, {d / "no-list.txt"}}), std::runtime_error);

  // The shards of a batch together are the batch, each input once.
  std::vector<std::string> joined;
  for (int k = 0; k < 3; ++k)
    for (const Input& i : shard_of(in, k, 3)) joined.push_back(i.path);
  std::sort(joined.begin(), joined.end());
  ASSERT_EQ(joined.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(joined[i], in[i].path);
  EXPECT_EQ(shard_of(in, 1, 3)[0].path, in[1].path);
  EXPECT_EQ(shard_of(in, 1, 3)[1].path, in[4].path);
}

TEST(SpeechkitIndex, FieldsWithCommasQuotesAndLineBreaksComeBackAsWritten) {
  ScratchDir d;
  std::vector<IndexRow> rows = {
      {"a,b.wav", "1.000", "done", "100", "0.5000", "120.00", ""},
      {"q\"uote\nd.wav", "", "failed", "", "", "", "cannot read: \"bad\", header"},
  };
  write_file_atomically(d / "index.csv", index_text(rows));
  std::string why;
  auto back = read_index(d / "index.csv", &why);
  ASSERT_TRUE(back) << why;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].path, "a,b.wav");
  EXPECT_EQ((*back)[1].path, "q\"uote\nd.wav");
  EXPECT_EQ((*back)[1].error, "cannot read: \"bad\", header");
  EXPECT_EQ(get(d / "index.csv"),
            "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n"
            "\"a,b.wav\",1.000,done,100,0.5000,120.00,\n"
            "\"q\"\"uote\nd.wav\",,failed,,,,\"cannot read: \"\"bad\"\", header\"\n");
  put(d / "other.csv", "a,b\n1,2\n");
  EXPECT_FALSE(read_index(d / "other.csv", &why));
}

TEST(SpeechkitMerge, ShardsJoinInRunOrderAndAMissingOrRepeatedShardFails) {
  ScratchDir d;
  auto row = [](const std::string& p) { return IndexRow{p, "1.000", "done", "10", "0.1000", "100.00", ""}; };
  put(d / "a/index.shard-0-of-3.csv", index_text({row("x/1.wav"), row("x/4.wav")}));
  put(d / "a/index.shard-1-of-3.csv", index_text({row("x/2.wav")}));
  put(d / "b/index.shard-2-of-3.csv", index_text({row("x/3.wav")}));
  std::ostringstream err;
  EXPECT_EQ(run_merge({{d / "a", d / "b"}, "", false}, err), 0) << err.str();
  EXPECT_EQ(get(d / "a/index.csv"),
            "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\n"
            "x/1.wav,1.000,done,10,0.1000,100.00,\n"
            "x/2.wav,1.000,done,10,0.1000,100.00,\n"
            "x/3.wav,1.000,done,10,0.1000,100.00,\n"
            "x/4.wav,1.000,done,10,0.1000,100.00,\n");

  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    const char* message;
  };
  put(d / "c/index.shard-0-of-2.csv", index_text({row("y.wav")}));
  put(d / "e/index.shard-1-of-2.csv", index_text({row("y.wav")}));
  put(d / "f/index.shard-0-of-2.csv", index_text({row("z.wav")}));
  fs::create_directories(d / "empty");
  for (const Case& c : std::vector<Case>{
           {"missing shard", {d / "c"}, "shard 1 of 2 is missing"},
           {"path twice", {d / "c", d / "e"}, "y.wav is in both"},
           {"shard twice", {d / "c", d / "f"}, "shard 0 of 2 is there twice"},
           {"different cuts", {d / "a", d / "c"}, "different numbers of shards"},
           {"no index", {d / "empty"}, "holds no index file"},
       }) {
    std::ostringstream e;
    EXPECT_EQ(run_merge({c.dirs, d / "out.csv", false}, e), 1) << c.name;
    EXPECT_NE(e.str().find(c.message), std::string::npos) << c.name << ": " << e.str();
  }
  EXPECT_FALSE(fs::exists(d / "out.csv"));
}

TEST(SpeechkitOptions, AnalyseCommandLines) {
  AnalyseOptions o = parse_analyse({"a.wav", "--f0-min=70", "--f0-max", "300", "-j", "3", "dir", "-o", "out",
                                    "--shard", "2/5", "--channel", "2", "--force", "--list", "l.txt"});
  EXPECT_EQ(o.inputs.paths, (std::vector<std::string>{"a.wav", "dir"}));
  EXPECT_EQ(o.inputs.lists, (std::vector<std::string>{"l.txt"}));
  EXPECT_EQ(o.outdir, "out");
  EXPECT_EQ(o.pitch.f0_min, 70);
  EXPECT_EQ(o.pitch.f0_max, 300);
  EXPECT_EQ(o.jobs, 3);
  EXPECT_EQ(o.channel, 2);
  EXPECT_EQ(o.shard_k, 2);
  EXPECT_EQ(o.shard_n, 5);
  EXPECT_TRUE(o.force);
  EXPECT_FALSE(o.keep_program_files);
  EXPECT_EQ(parse_analyse({"-o", "x", "--", "-odd.wav"}).inputs.paths,
            (std::vector<std::string>{"-odd.wav"}));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{"a.wav"}, "no output folder"},
           {{"-o", "out"}, "no input"},
           {{"a.wav", "-o"}, "-o needs a value"},
           {{"a.wav", "-o", "x", "--shard", "3/3"}, "--shard 3"},
           {{"a.wav", "-o", "x", "--shard", "1"}, "need K/N"},
           {{"a.wav", "-o", "x", "-j", "0"}, "-j 0"},
           {{"a.wav", "-o", "x", "--f0-min", "60Hz"}, "--f0-min 60Hz"},
           {{"a.wav", "-o", "x", "--f0-min", "300", "--f0-max", "200"}, "must be below"},
           {{"a.wav", "-o", "x", "--force=yes"}, "takes no value"},
           {{"a.wav", "-o", "x", "--frobnicate"}, "unknown option --frobnicate"},
       }) {
    try {
      parse_analyse(c.args);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(parse_merge({}), UsageError);
  EXPECT_EQ(parse_merge({"a", "-o", "m.csv", "b"}).dirs, (std::vector<std::string>{"a", "b"}));
}

TEST(SpeechkitOptions, EveryTrackerSettingIsAnOptionOfAnalyse) {
  // Unset, each holds its default; set, each lands in its own field.
  AnalyseOptions o = parse_analyse({"a.wav", "-o", "x"});
  EXPECT_EQ(o.pitch.order, 2);
  EXPECT_EQ(o.pitch.amdf_span_ms, 20.0f);
  EXPECT_EQ(o.pitch.window_ms, 30.0f);
  EXPECT_EQ(o.pitch.step_ms, 10.0f);
  EXPECT_EQ(o.pitch.f0_min, 60);
  EXPECT_EQ(o.pitch.f0_max, 400);
  EXPECT_EQ(o.pitch.preemph_percent, 95);
  EXPECT_EQ(o.pitch.preemph_on, 1);
  o = parse_analyse({"a.wav", "-o", "x", "--order=1", "--amdf-span-ms", "25", "--window-ms", "25.5",
                     "--step-ms", "7.5", "--f0-min", "70", "--f0-max", "390", "--preemph-percent", "80",
                     "--preemph-on", "0"});
  EXPECT_EQ(o.pitch.order, 1);
  EXPECT_EQ(o.pitch.amdf_span_ms, 25.0f);
  EXPECT_EQ(o.pitch.window_ms, 25.5f);
  EXPECT_EQ(o.pitch.step_ms, 7.5f);
  EXPECT_EQ(o.pitch.f0_min, 70);
  EXPECT_EQ(o.pitch.f0_max, 390);
  EXPECT_EQ(o.pitch.preemph_percent, 80);
  EXPECT_EQ(o.pitch.preemph_on, 0);

  const std::string help = analyse_usage();
  for (const char* option : {"--order N", "--amdf-span-ms MS", "--window-ms MS", "--step-ms MS",
                             "--f0-min HZ", "--f0-max HZ", "--preemph-percent N", "--preemph-on N"})
    EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--order", "40000"}, "--order 40000: need a whole number from -32768 to 32767"},
           {{"--step-ms", "10ms"}, "--step-ms 10ms: need a number"},
           {{"--preemph-on", "1.0"}, "--preemph-on 1.0: need a whole number from -32768 to 32767"},
           {{"--f0-max", "0"}, "--f0-max 0: need a whole number from 1 to 32767"},
       }) {
    std::vector<std::string> args{"a.wav", "-o", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    try {
      parse_analyse(args);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SpeechkitOptions, ViewCommandLines) {
  ViewOptions o = parse_view({"--port=8080", "out", "--no-browser"});
  EXPECT_EQ(o.outdir, "out");
  EXPECT_EQ(o.port, 8080);
  EXPECT_TRUE(o.no_browser);
  EXPECT_EQ(viewer_args(o), (std::vector<std::string>{"out", "--port", "8080", "--no-browser"}));
  EXPECT_EQ(viewer_args(parse_view({"out"})), (std::vector<std::string>{"out"}));
  EXPECT_TRUE(parse_view({"-h"}).help);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "no output folder"},
           {{"a", "b"}, "one output folder only (a and b)"},
           {{"a", "--port", "65536"}, "--port needs a port number from 1 to 65535, not \"65536\""},
           {{"a", "--port"}, "--port needs a value"},
           {{"a", "--no-browser=yes"}, "--no-browser takes no value"},
           {{"a", "-x"}, "unknown option -x"},
       }) {
    try {
      parse_view(c.args);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The picture's options, alike for analyse (NAME.png) and view (the panels): the level scale and
// the F0 axis's top; the viewer is started with them.
TEST(SpeechkitOptions, PictureOptionsOfAnalyseAndView) {
  AnalyseOptions a = parse_analyse({"a.wav", "-o", "x"});
  EXPECT_EQ(a.levels, "relative");
  EXPECT_EQ(a.pitch_max, 0);
  a = parse_analyse({"a.wav", "-o", "x", "--levels", "absolute", "--pitch-max=500"});
  EXPECT_EQ(a.levels, "absolute");
  EXPECT_EQ(a.pitch_max, 500);
  ViewOptions v = parse_view({"out", "--levels=absolute", "--pitch-max", "320"});
  EXPECT_EQ(v.levels, "absolute");
  EXPECT_EQ(v.pitch_max, 320);
  EXPECT_EQ(viewer_args(v), (std::vector<std::string>{"out", "--levels", "absolute", "--pitch-max", "320"}));
  for (const char* option : {"--levels WORD", "--pitch-max HZ"}) {
    EXPECT_NE(analyse_usage().find(option), std::string::npos) << option;
    EXPECT_NE(view_usage().find(option), std::string::npos) << option;
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--levels", "loud"}, "--levels loud: need relative or absolute"},
      {{"--levels"}, "--levels needs a value"},
      {{"--pitch-max", "0"}, "--pitch-max 0: need a whole number from 1 to 32767"},
      {{"--pitch-max", "250.5"}, "--pitch-max 250.5: need a whole number from 1 to 32767"},
  };
  for (const Case& c : cases)
    for (bool view : {false, true}) {
      std::vector<std::string> args = view ? std::vector<std::string>{"out"} : std::vector<std::string>{"a.wav", "-o", "x"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      try {
        view ? (void)parse_view(args) : (void)parse_analyse(args);
        ADD_FAILURE() << "accepted: " << c.message;
      } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
}

TEST(SpeechkitBatch, EveryInputGetsItsRowInInputOrderWhateverFailsOrThrows) {
  std::vector<Input> in;
  for (int i = 0; i < 40; ++i)
    in.push_back({"f" + std::to_string(100 + i), "s", i == 7 ? "no such file" : ""});
  auto analyse = [](const Input& i) -> FileResult {
    if (i.path == "f113") throw std::runtime_error("decoder gave up");
    FileResult r;
    r.row = summary_row(i.path, {1.0, 100, 0.5, 120}, "done");
    r.audio_seconds = 1.0;
    return r;
  };
  for (int jobs : {1, 4}) {
    std::ostringstream err;
    std::vector<FileResult> out = run_batch(in, jobs, analyse, err, false);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].row.path, in[i].path);
    EXPECT_EQ(out[7].row.error, "no such file");
    EXPECT_EQ(out[13].row.error, "decoder gave up");
    EXPECT_EQ(out[13].row.status, "failed");
    EXPECT_EQ(out[14].row.status, "done");
    EXPECT_NE(err.str().find("40/40"), std::string::npos);
  }
}
