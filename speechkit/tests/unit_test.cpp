// The batch's parts that need no analysis: output files, inputs and their order, the index,
// the command lines and the joining of shard indexes.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
// Tests put files in folders they have not made, so this counts on the write making the missing
// parents.
void put(const std::string& path, const std::string& text) { testkit::write_file(path, text); }
std::string get(const std::string& path) { return testkit::read_file(path); }

// Folders are entries of their own here ("a" beside "a/x.txt"), so comparing the whole list shows
// a stray temporary or an empty folder left behind. Sorted, because a directory is listed in no
// fixed order.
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
    // The inner block matters: the files object is gone at its end, so the checks after it see
    // what commit and the destructor leave on disk.
    StagedFiles files;
    files.add(d / "a/x.txt", std::string("one"));
    files.add(d / "a/y.txt", std::string("two"));
    EXPECT_FALSE(fs::exists(d / "a/x.txt"));
    files.commit();
  }
  EXPECT_EQ(get(d / "a/x.txt"), "one");
  EXPECT_EQ(get(d / "a/y.txt"), "two");
  {
    // Staged over an existing x.txt and never committed: leaving the block must drop the staged
    // text and leave "one" where it was.
    StagedFiles files;
    files.add(d / "a/x.txt", std::string("new"));
    // dropped without commit: an analysis that failed half-way
  }
  EXPECT_EQ(get(d / "a/x.txt"), "one");
  // The exact list covers both blocks: a temporary left by the commit or by the dropped object
  // would be an extra name here.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a", "a/x.txt", "a/y.txt"}));
  // A folder where a file must go: the error names it, and no temporary stays.
  put(d / "blocked", "");
  // "blocked" is a plain file, so no folder of that name can be made for z.txt and the write has
  // to fail with WriteError.
  EXPECT_THROW(write_file_atomically(d / "blocked/z.txt", "z"), WriteError);
}

// A set replaced: its old record goes before any new file takes its name, so a commit that
// stops half-way leaves a set without a record (redone), never new files beside the old record.
TEST(SpeechkitStagedFiles, TheOldRecordGoesBeforeAnyNewFileComesIn) {
  ScratchDir d;
  put(d / "x.env", "old env");
  put(d / "x.png", "old png");
  // A file of the old set that the first commit below neither replaces nor retires, so it must
  // outlive that commit.
  put(d / "x.am/input.am", "old samples");
  put(d / "x.json", "old record");
  {
    StagedFiles files;
    files.add(d / "x.env", std::string("new env"));
    files.add(d / "x.png", std::string("new png"));
    files.add(d / "x.json", std::string("new record"));
    // Done after staging, so the adds succeed and only commit meets the obstacle. A file cannot be
    // renamed onto a folder, and the entry inside keeps that folder from counting as an empty one
    // that could be removed.
    fs::remove(d / "x.png");
    fs::create_directories(d / "x.png/in the way");  // the second rename fails
    EXPECT_THROW(files.commit(), WriteError);
  }
  // The commit stopped at x.png, after x.env had its new text. The old record is gone although the
  // new one never came in, so nothing vouches for the mixed set.
  EXPECT_FALSE(fs::exists(d / "x.json"));
  EXPECT_EQ(get(d / "x.env"), "new env");
  // x.png is now the obstructing folder and x.am/input.am still stands. The staged png and record
  // must have left no temporaries.
  EXPECT_EQ(names_in(d.path()),
            (std::vector<std::string>{"x.am", "x.am/input.am", "x.env", "x.png", "x.png/in the way"}));

  // Whole: every file is the new one, and a file of the old set the new one does not write is gone.
  fs::remove_all(d / "x.png");
  {
    StagedFiles files;
    files.add(d / "x.env", std::string("newer env"));
    files.add(d / "x.png", std::string("newer png"));
    // Retiring names an old file that has no successor; it goes as part of the commit. Its folder
    // stays, which is why "x.am" is still in the list below.
    files.retire(d / "x.am/input.am");
    // The record is added last in both commits, after the files it speaks for.
    files.add(d / "x.json", std::string("newer record"));
    files.commit();
  }
  EXPECT_EQ(get(d / "x.env") + "," + get(d / "x.png") + "," + get(d / "x.json"), "newer env,newer png,newer record");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"x.am", "x.env", "x.json", "x.png"}));

  // One file alone replaces its earlier self in one rename: there is never a moment without it.
  write_file_atomically(d / "index.csv", "one");
  write_file_atomically(d / "index.csv", "two");
  EXPECT_EQ(get(d / "index.csv"), "two");
}

TEST(SpeechkitFileState, AFileReachedTwoWaysIsOneAndAChangeWhileReadingIsSaid) {
  ScratchDir d;
  put(d / "a.wav", "1234");
  fs::create_hard_link(d / "a.wav", d / "b.wav");
  // The link's target is relative and is resolved from the link's own folder, so it leads to a.wav
  // beside it.
  fs::create_symlink("a.wav", d / "c.wav");
  // Same bytes as a.wav but a separate file: same_file must go by the file's identity, not by its
  // content or size.
  put(d / "other.wav", "1234");
  const auto a = file_state(d / "a.wav");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, 4);
  EXPECT_TRUE(a->same_file(*file_state(d / "b.wav")));
  EXPECT_TRUE(a->same_file(*file_state(d / "c.wav")));
  EXPECT_FALSE(a->same_file(*file_state(d / "other.wav")));
  // A path that leads nowhere gives an empty result, not an exception.
  EXPECT_FALSE(file_state(d / "gone.wav"));

  // One thing done to a.wav between the moment its state is taken and the question whether it
  // changed.
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    const char* said;  // "" when nothing is
  };
  // The cases share one a.wav and run in this order, each on what the last one left: it has 4
  // bytes until "grew" makes them 8, and "replaced" uses up other.wav. Moving or inserting a case
  // can change the sizes a message speaks of.
  for (const Case& c : std::vector<Case>{
           {"untouched", [] {}, ""},
           {"read only", [&] { (void)get(d / "a.wav"); }, ""},
           {"grew", [&] { std::ofstream(d / "a.wav", std::ios::app) << "5678"; },
            "the file grew from 4 to 8 bytes while it was read"},
           {"rewritten", [&] {
              // Opened for reading and writing, so the file is not cut to nothing: one byte is
              // overwritten and the size stays 8. Only the time can then give the change away.
              std::ofstream(d / "a.wav", std::ios::in | std::ios::out) << "x";
              // Moves the time on by a whole second, since two writes close together may get the
              // same time stamp on a file system with coarse times.
              fs::last_write_time(d / "a.wav", fs::last_write_time(d / "a.wav") + std::chrono::seconds(1));
            }, "the file was written to while it was read"},
           {"replaced", [&] { fs::rename(d / "other.wav", d / "a.wav"); }, "the file was replaced while it was read"},
       }) {
    // Made before the change is run, because construction is the point at which the first state is
    // taken.
    SourceFile source(d / "a.wav");
    ASSERT_TRUE(source.before()) << c.name;
    const FileState before = *source.before();
    c.meanwhile();
    EXPECT_EQ(source.changed().substr(0, std::strlen(c.said)), c.said) << c.name << ": " << source.changed();
    // Asking what changed must not refresh the stored state: before() still gives the file as it
    // was when reading began.
    EXPECT_EQ(*source.before(), before) << c.name;
  }
  EXPECT_FALSE(SourceFile(d / "gone.wav").before());
}

TEST(SpeechkitNpy, HeaderIsFormatOneAlignedAndDataIsTheDoublesInRowOrder) {
  // Six values as 3 rows of 2. 1e-300 and -2.5 would not survive a detour through float or through
  // unsigned numbers.
  std::vector<double> v = {1.0, -2.5, 3.25, 0.0, 1e-300, 7.0};
  std::string b = npy_float64(v, 3, 2);
  ASSERT_GE(b.size(), 10u);
  // The length 8 is passed because the text ends in a zero byte, at which a plain C string would
  // stop.
  EXPECT_EQ(b.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The header's length is two bytes, low byte first, at offsets 8 and 9, so the header itself
  // starts at offset 10.
  std::size_t hlen = static_cast<unsigned char>(b[8]) | static_cast<unsigned char>(b[9]) << 8;
  EXPECT_EQ((10 + hlen) % 64, 0u);
  std::string header = b.substr(10, hlen);
  // The dictionary takes 59 characters; 58 blanks and the line break bring the header to 118, and
  // 10 + 118 = 128 is a multiple of 64. Another shape would need another number of blanks.
  EXPECT_EQ(header, "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }" + std::string(58, ' ') + "\n");
  ASSERT_EQ(b.size(), 10 + hlen + v.size() * 8);
  // Compares raw memory, which holds where doubles are stored low byte first, as '<f8' promises
  // for the file.
  EXPECT_EQ(0, std::memcmp(b.data() + 10 + hlen, v.data(), v.size() * 8));
  // No rows is still a valid array, and it keeps its number of columns.
  EXPECT_NE(npy_float64({}, 0, 40).find("'shape': (0, 40)"), std::string::npos);
}

TEST(SpeechkitInputs, FoldersAreSearchedSortedMirroredAndSharedStemsAndMissingFilesAreRows) {
  ScratchDir d;
  put(d / "corpus/b.wav", "");
  put(d / "corpus/sub/a.FLAC", "");
  put(d / "corpus/sub/notes.txt", "");
  put(d / "corpus/sub/a.mp3", "");  // the same stem as a.FLAC
  put(d / "single.aiff", "");
  // The list mixes a plain line end, a Windows one and an empty line: the carriage return must not
  // become part of the path, and the empty line must not become an input.
  put(d / "list.txt", d / "single.aiff" + "\n" + d / "gone.wav" + "\r\n\n");
  // b.wav is given by its folder and by itself, yet counts once, and notes.txt is no recording.
  // That leaves five, in path order: b.wav, a.FLAC, a.mp3, gone.wav, single.aiff.
  std::vector<Input> in = collect_inputs({{d / "corpus", d / "corpus/b.wav"}, {d / "list.txt"}});
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in[0].path, d / "corpus/b.wav");
  // The stem starts with "corpus/" because other inputs lie outside that folder; given alone, the
  // folder's own name would be left out, as the next test shows.
  EXPECT_EQ(in[0].stem, "corpus/b");
  EXPECT_EQ(in[1].path, d / "corpus/sub/a.FLAC");
  EXPECT_EQ(in[1].stem, "corpus/sub/a.FLAC");
  EXPECT_EQ(in[1].error, "");
  EXPECT_EQ(in[2].stem, "corpus/sub/a.mp3");
  EXPECT_EQ(in[2].error, "");
  EXPECT_EQ(in[3].path, d / "gone.wav");
  // A missing file stays in the batch as a row with an error and no stem, so it is reported and
  // the others still run. A missing list throws instead, as nobody can tell which inputs it held.
  EXPECT_EQ(in[3].error, "no such file");
  EXPECT_EQ(in[3].stem, "");
  EXPECT_EQ(in[4].stem, "single");
  EXPECT_THROW(collect_inputs({{}, {d / "no-list.txt"}}), std::runtime_error);

  // The shards of a batch together are the batch, each input once.
  std::vector<std::string> joined;
  // The three shards taken together are sorted before comparing, since dealing the inputs out
  // changes their order.
  for (int k = 0; k < 3; ++k)
    for (const Input& i : shard_of(in, k, 3)) joined.push_back(i.path);
  std::sort(joined.begin(), joined.end());
  ASSERT_EQ(joined.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(joined[i], in[i].path);
  // Inputs are dealt out in turn: shard 1 of 3 gets positions 1 and 4 of the five, shard 0 gets 0
  // and 3, shard 2 gets 2.
  EXPECT_EQ(shard_of(in, 1, 3)[0].path, in[1].path);
  EXPECT_EQ(shard_of(in, 1, 3)[1].path, in[4].path);
}

// The names of a corpus as people lay it out: the same file names in every speaker's folder,
// one recording in two formats, files reached twice, given as folders, as files and as lists.
TEST(SpeechkitInputs, NoTwoInputsShareANameAndTheNamesMirrorThePathsBelowTheRoot) {
  ScratchDir d;
  for (const char* f : {"corpus/b.wav", "corpus/sub/a.FLAC", "corpus/sub/a.mp3", "corpus/._b.wav",
                        "corpus/.cache/c.wav", "spk1/take1.wav", "spk2/take1.wav", "spk1/sa1.wav", "spk2/sa1.wav",
                        "pair/male.wav", "pair/male.opus", "pair/male.wav.flac", "pair/female.wav", "single.aiff"})
    put(d / f, f);
  fs::create_symlink("../b.wav", d / "corpus/sub/link.wav");  // the same file again, by a link
  fs::create_hard_link(d / "spk1/take1.wav", d / "spk2/again.wav");  // and by another name
  put(d / "speakers.txt", "spk1/sa1.wav\nspk2/sa1.wav\n");
  fs::create_symlink(d / "spk1", d / "first");
  using Names = std::vector<std::pair<std::string, std::string>>;  // path below d, name
  // A way of giving inputs and the exact paths and names expected, in order.
  struct Case {
    const char* what;
    std::vector<std::string> paths, lists;
    Names names;
  };
  // Names are taken below the deepest folder that holds the inputs. In "pair", male.opus and
  // male.wav share the stem "male", so both keep their suffixes; male.wav.flac has the stem
  // "male.wav", which would now meet the second, so it keeps its own too. Of three spellings of
  // one file, "./spk1/sa1.wav" wins because "." sorts before "s". link.wav appears only where
  // b.wav, the file it leads to, is not among the inputs.
  for (const Case& c : std::vector<Case>{
           {"a folder alone",
            {"corpus"},
            {},
            {{"corpus/b.wav", "b"}, {"corpus/sub/a.FLAC", "sub/a.FLAC"}, {"corpus/sub/a.mp3", "sub/a.mp3"}}},
           {"folders keep their names",
            {"spk1", "spk2/"},
            {},
            {{"spk1/sa1.wav", "spk1/sa1"},
             {"spk1/take1.wav", "spk1/take1"},
             {"spk2/sa1.wav", "spk2/sa1"},
             {"spk2/take1.wav", "spk2/take1"}}},
           {"a list of speakers' files", {}, {"speakers.txt"}, {{"spk1/sa1.wav", "spk1/sa1"}, {"spk2/sa1.wav", "spk2/sa1"}}},
           {"one file twice", {"spk1/sa1.wav", "./spk1/sa1.wav", "spk1//sa1.wav"}, {}, {{"./spk1/sa1.wav", "sa1"}}},
           {"a linked folder keeps the name given", {"first", "spk2"}, {},
            {{"first/sa1.wav", "first/sa1"}, {"first/take1.wav", "first/take1"}, {"spk2/sa1.wav", "spk2/sa1"},
             {"spk2/take1.wav", "spk2/take1"}}},
           {"stems that meet keep their suffixes",
            {"pair"},
            {},
            {{"pair/female.wav", "female"},
             {"pair/male.opus", "male.opus"},
             {"pair/male.wav", "male.wav"},
             {"pair/male.wav.flac", "male.wav.flac"}}},
           {"folders and files under their common folder",
            {"corpus/sub", "single.aiff"},
            {},
            {{"corpus/sub/a.FLAC", "corpus/sub/a.FLAC"}, {"corpus/sub/a.mp3", "corpus/sub/a.mp3"},
             {"corpus/sub/link.wav", "corpus/sub/link"}, {"single.aiff", "single"}}},
           {"a dot file named is taken", {"corpus/._b.wav"}, {}, {{"corpus/._b.wav", "._b"}}},
       }) {
    // The cases give relative paths, so each runs inside the scratch folder, and the paths
    // expected back are as relative as those given.
    testkit::InDir here(d.path());
    PassedOver passed;
    std::vector<Input> in = collect_inputs({c.paths, c.lists}, &passed);
    Names got;
    for (const Input& i : in) {
      EXPECT_EQ(i.error, "") << c.what << ": " << i.path;
      got.emplace_back(i.path, i.stem);
    }
    EXPECT_EQ(got, c.names) << c.what;
  }
  // A hard link and a link are the files they lead to: each file once, under its first path.
  std::vector<Input> in = collect_inputs({{d / "spk1", d / "spk2", d / "corpus"}, {}});
  std::vector<std::string> names;
  for (const Input& i : in) names.push_back(i.stem);
  // First means first in path order, not in the order given: corpus was given last and leads.
  // corpus/sub/link.wav gives way to corpus/b.wav, and spk2/again.wav to spk1/take1.wav.
  EXPECT_EQ(names, (std::vector<std::string>{"corpus/b", "corpus/sub/a.FLAC", "corpus/sub/a.mp3", "spk1/sa1",
                                             "spk1/take1", "spk2/sa1", "spk2/take1"}));
  // Names beginning with a dot below a folder given are passed over, and counted once.
  PassedOver passed;
  collect_inputs({{d / "corpus"}, {}}, &passed);
  // The two are ._b.wav and the folder .cache. The recording inside .cache has no dot of its own
  // and is not reached.
  EXPECT_EQ(passed.count, 2u);
  EXPECT_EQ(passed.first, d / "corpus/._b.wav");
  // From OUTDIR back to each input, through the folders as they are.
  fs::create_directories(d / "out/deep");
  // OUTDIR is given through a link that lies one level higher than the folder it leads to, so the
  // way back differs between the path as spelled and the folders as they are.
  fs::create_symlink(d / "out/deep", d / "results");
  in = collect_inputs({{d / "spk1/sa1.wav", d / "corpus"}, {}});
  relate_to_outdir(in, d / "results");
  ASSERT_EQ(in.size(), 4u);
  // Going up from results really goes up from out/deep, so it takes two steps. The spelled path
  // would suggest "../corpus/b.wav", which leads to out/corpus, where nothing is.
  EXPECT_EQ(in[0].from_outdir, "../../corpus/b.wav");
  EXPECT_EQ(in[3].from_outdir, "../../spk1/sa1.wav");
}

TEST(SpeechkitIndex, FieldsWithCommasQuotesAndLineBreaksComeBackAsWritten) {
  ScratchDir d;
  // The second row has a quote and a line break in its path and stands for a failed input, so most
  // of its fields are empty.
  std::vector<IndexRow> rows = {
      {"a,b.wav", "1.000", "done", "100", "0.5000", "120.00", "", "a,b", "../a,b.wav", "3 samples clipped | x"},
      {"q\"uote\nd.wav", "", "failed", "", "", "", "cannot read: \"bad\", header", "q", "../q", ""},
  };
  write_file_atomically(d / "index.csv", index_text(rows));
  std::string why;
  auto back = read_index(d / "index.csv", &why);
  ASSERT_TRUE(back) << why;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].path, "a,b.wav");
  EXPECT_EQ((*back)[1].path, "q\"uote\nd.wav");
  EXPECT_EQ((*back)[1].error, "cannot read: \"bad\", header");
  EXPECT_EQ(*back, rows);
  // Only fields with a comma, a quote or a line break are put in quotes, and a quote inside them
  // is doubled. The bar between warnings needs none.
  EXPECT_EQ(get(d / "index.csv"),
            "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error,name,path_from_outdir,warnings\n"
            "\"a,b.wav\",1.000,done,100,0.5000,120.00,,\"a,b\",\"../a,b.wav\",3 samples clipped | x\n"
            "\"q\"\"uote\nd.wav\",,failed,,,,\"cannot read: \"\"bad\"\", header\",q,../q,\n");
  // A header that is not the index's own is refused, even though the file is well-formed CSV.
  put(d / "other.csv", "a,b\n1,2\n");
  EXPECT_FALSE(read_index(d / "other.csv", &why));
  // An index of the first seven columns reads with the others empty; a row must have its header's fields.
  put(d / "earlier.csv", "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error\nx.wav,1.000,done,100,0.5000,120.00,\n");
  back = read_index(d / "earlier.csv", &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(*back, (std::vector<IndexRow>{{"x.wav", "1.000", "done", "100", "0.5000", "120.00", "", "", "", ""}}));
  // The full header with a row of the earlier width: seven fields are fine only under the
  // seven-column header, so old rows under a new header are an error.
  put(d / "short.csv", std::string(kIndexHeader) + "\nx.wav,1.000,done,100,0.5000,120.00,\n");
  EXPECT_FALSE(read_index(d / "short.csv", &why));
  EXPECT_NE(why.find("has 7 fields, not 10"), std::string::npos) << why;
}

TEST(SpeechkitMerge, ShardsJoinInRunOrderAndAMissingOrRepeatedShardFails) {
  ScratchDir d;
  auto row = [](const std::string& p) {
    return IndexRow{p, "1.000", "done", "10", "0.1000", "100.00", "", "x", "../x", ""};
  };
  // A shard's index as a shard writes it, with the record of its batch.
  const std::vector<std::string> batch = {"x/1.wav", "x/2.wav", "x/3.wav", "x/4.wav"};
  // Writes one shard's index and record as a run would. The record is made from the inputs of the
  // whole batch, while rows holds just this shard's share; the checks between shards compare the
  // former.
  auto shard = [&](const std::string& dir, int k, int n, const std::vector<IndexRow>& rows,
                   const std::vector<std::string>& inputs, const std::string& settings = R"({"f0_min_hz":60})") {
    fs::create_directories(d / dir);
    BatchRecord record = batch_record(inputs, settings, k, n);
    write_index(d / dir, rows, &record);
  };
  // Four inputs dealt out in turn over three shards: 0 gets the first and the fourth, 1 the
  // second, 2 the third.
  shard("a", 0, 3, {row("x/1.wav"), row("x/4.wav")}, batch);
  shard("a", 1, 3, {row("x/2.wav")}, batch);
  shard("b", 2, 3, {row("x/3.wav")}, batch);
  std::ostringstream err;
  // Shards of one batch may lie in several folders. The joined index goes into the first folder
  // given.
  EXPECT_EQ(run_merge({{d / "a", d / "b"}, "", false}, err), 0) << err.str();
  // Run order is restored by taking a row from each shard in turn: x/4 comes last although it
  // stands in shard 0 beside x/1.
  EXPECT_EQ(get(d / "a/index.csv"),
            "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error,name,path_from_outdir,warnings\n"
            "x/1.wav,1.000,done,10,0.1000,100.00,,x,../x,\n"
            "x/2.wav,1.000,done,10,0.1000,100.00,,x,../x,\n"
            "x/3.wav,1.000,done,10,0.1000,100.00,,x,../x,\n"
            "x/4.wav,1.000,done,10,0.1000,100.00,,x,../x,\n");

  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::string message;
  };
  // Three shards of a batch of two inputs, each wrong beside another: c alone lacks shard 1, e is
  // shard 1 but repeats c's y.wav, and f is shard 0 a second time.
  shard("c", 0, 2, {row("y.wav")}, {"y.wav", "z.wav"});
  shard("e", 1, 2, {row("y.wav")}, {"y.wav", "z.wav"});
  shard("f", 0, 2, {row("z.wav")}, {"y.wav", "z.wav"});
  // Shards of a batch of other inputs (one added since), of other settings, of as many other inputs.
  // Shards 0 and 2 of the batch, beside each of which one other shard 1 is merged.
  shard("two", 0, 3, {row("x/1.wav"), row("x/4.wav")}, batch);
  // Together with shard 0 this leaves exactly shard 1 open, so the number of shards is right in
  // the cases below and only the batch's record can be at fault.
  shard("two", 2, 3, {row("x/3.wav")}, batch);
  shard("g", 1, 3, {row("x/2.wav")}, {"x/1.wav", "x/2.wav", "x/3.wav", "x/4.wav", "x/5.wav"});
  shard("h", 1, 3, {row("x/2.wav")}, batch, R"({"f0_min_hz":70})");
  // Four inputs again, but x/5 in place of x/4: the count agrees, so only the hash of the inputs
  // tells the batches apart.
  shard("i", 1, 3, {row("x/2.wav")}, {"x/1.wav", "x/2.wav", "x/3.wav", "x/5.wav"});
  // A shard index without its record (an earlier speechkit's, or a run cut short).
  put(d / "j/index.shard-1-of-3.csv", index_text({row("x/2.wav")}));
  put(d / "whole/index.csv", index_text({row("x/2.wav")}));
  fs::create_directories(d / "empty");
  // By now folder a also holds the index.csv of the merge above, beside its shard indexes; the
  // last case still has to name the one in "whole", which stands there without shards.
  for (const Case& c : std::vector<Case>{
           {"missing shard", {d / "c"}, "shard 1 of 2 is missing"},
           {"path twice", {d / "c", d / "e"}, "y.wav is in both"},
           {"shard twice", {d / "c", d / "f"}, "shard 0 of 2 is there twice"},
           {"different cuts", {d / "a", d / "c"}, "different numbers of shards"},
           {"no index", {d / "empty"}, "holds no index file"},
           {"an input added", {d / "two", d / "g"}, "(" + d / "g/index.shard-1-of-3.csv" + ") is not of the batch of shard 0 of 3 ("},
           {"an input added", {d / "two", d / "g"}, ": other inputs (5, not 4); run every shard of one batch"},
           {"other settings", {d / "two", d / "h"}, ": other settings;"},
           {"other inputs, as many", {d / "two", d / "i"}, ": other inputs (as many, not the same);"},
           {"no record", {d / "two", d / "j"}, d / "j/index.shard-1-of-3.csv" + " has no record of its batch"},
           {"a whole batch's index", {d / "a", d / "b", d / "whole"}, d / "whole/index.csv is the index of a whole batch"},
       }) {
    std::ostringstream e;
    EXPECT_EQ(run_merge({c.dirs, d / "out.csv", false}, e), 1) << c.name;
    EXPECT_NE(e.str().find(c.message), std::string::npos) << c.name << ": " << e.str();
  }
  // Checked once after the loop, as the cases share one output path: no refused merge may have
  // written it.
  EXPECT_FALSE(fs::exists(d / "out.csv"));
}

// A shard's index and its record: the record goes before the index is replaced and comes back after it.
TEST(SpeechkitMerge, AShardRecordsItsBatch) {
  ScratchDir d;
  const BatchRecord r = batch_record({"a.wav", "b.wav"}, R"({"channel":"mean"})", 1, 2);
  EXPECT_EQ(r.inputs, 2u);
  // A 64-bit hash written as 16 hexadecimal digits.
  EXPECT_EQ(r.inputs_hash.size(), 16u);
  EXPECT_NE(r.inputs_hash, batch_record({"a.wav", "c.wav"}, "{}", 1, 2).inputs_hash);
  // Run together, "a.wav" and "b.wav" are the same characters as this one name, so the hash has to
  // mark where each input ends.
  EXPECT_NE(r.inputs_hash, batch_record({"a.wavb.wav"}, "{}", 1, 2).inputs_hash);
  EXPECT_EQ(batch_difference(r, r), "");
  // A shard can end up without rows; it still writes an index, holding just the header, and its
  // record.
  write_index(d.path(), {}, &r);
  EXPECT_EQ(get(d / "index.shard-1-of-2.csv"), std::string(kIndexHeader) + "\n");
  // The exact text fixes the order of the keys and the indentation, and the settings are nested as
  // JSON, not stored as a quoted string.
  EXPECT_EQ(get(d / "index.shard-1-of-2.json"), "{\n  \"shard\": 1,\n  \"shards\": 2,\n  \"inputs\": 2,\n  \"inputs_fnv1a64\": \"" +
                                                   r.inputs_hash + "\",\n  \"settings\": {\n    \"channel\": \"mean\"\n  }\n}\n");
  std::string why;
  auto back = read_batch_record(d / "index.shard-1-of-2.json", &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(batch_difference(r, *back), "");
  EXPECT_EQ(back->settings, r.settings);
  // Valid JSON that lacks most of the record's fields is refused rather than filled with defaults.
  put(d / "bad.json", "{\"shard\": 1}");
  EXPECT_FALSE(read_batch_record(d / "bad.json", &why));
}

TEST(SpeechkitOptions, AnalyseCommandLines) {
  // Values come both after "=" and as the next argument, and inputs stand between options, so
  // order must not matter.
  AnalyseOptions o = parse_analyse({"a.wav", "--f0-min=70", "--f0-max", "300", "-j", "3", "dir", "-o", "out",
                                    "--shard", "2/5", "--channel", "2", "--force", "--list", "l.txt"});
  EXPECT_EQ(o.inputs.paths, (std::vector<std::string>{"a.wav", "dir"}));
  EXPECT_EQ(o.inputs.lists, (std::vector<std::string>{"l.txt"}));
  EXPECT_EQ(o.outdir, "out");
  EXPECT_EQ(o.pitch.f0_min, 70);
  EXPECT_EQ(o.pitch.f0_max, 300);
  EXPECT_EQ(o.jobs, 3);
  EXPECT_EQ(o.channel, 2);
  // K counts from 0, so 2/5 is the third of five shards and 3/3 below is out of range.
  EXPECT_EQ(o.shard_k, 2);
  EXPECT_EQ(o.shard_n, 5);
  EXPECT_TRUE(o.force);
  EXPECT_FALSE(o.keep_program_files);
  // After "--" a name beginning with a dash is an input, not an option.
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
    // Reaching the line after the call means that the faulty command line was accepted. An
    // exception of another type is not caught here and fails the test as well.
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
  // These defaults are what a run uses when no option is given, so changing one changes the
  // results of plain runs.
  EXPECT_EQ(o.pitch.order, 2);
  EXPECT_EQ(o.pitch.amdf_span_ms, 20.0f);
  EXPECT_EQ(o.pitch.window_ms, 30.0f);
  EXPECT_EQ(o.pitch.step_ms, 10.0f);
  EXPECT_EQ(o.pitch.f0_min, 60);
  EXPECT_EQ(o.pitch.f0_max, 400);
  EXPECT_EQ(o.pitch.preemph_percent, 95);
  EXPECT_EQ(o.pitch.preemph_on, 1);
  // The values differ from each other and from the defaults, so one that lands in the wrong field
  // is noticed. 25.5 and 7.5 are exact as floats, which lets the checks below compare with plain
  // equality.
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
  // Out of range is refused, not wrapped: 40000 does not fit 16 signed bits. Text after the number
  // ("10ms") and a fraction where a whole number is due ("1.0") are errors too.
  for (const Case& c : std::vector<Case>{
           {{"--order", "40000"}, "--order 40000: need a whole number from -32768 to 32767"},
           {{"--step-ms", "10ms"}, "--step-ms 10ms: need a number"},
           {{"--preemph-on", "1.0"}, "--preemph-on 1.0: need a whole number from -32768 to 32767"},
           {{"--f0-max", "0"}, "--f0-max 0: need a whole number from 1 to 32767"},
       }) {
    // Each case is added to a command line that is valid by itself, so its own option is the only
    // thing to complain of. The message is compared whole here.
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
  // The arguments are built from the parsed options, not copied: the folder comes first and
  // "--port=8080" becomes two arguments, whatever order the user chose.
  EXPECT_EQ(viewer_args(o), (std::vector<std::string>{"out", "--port", "8080", "--no-browser"}));
  // Options left unset are not passed on.
  EXPECT_EQ(viewer_args(parse_view({"out"})), (std::vector<std::string>{"out"}));
  // Asking for help needs no output folder, although an empty command line is refused below.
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
  // 0 stands for an axis top that was not set. It cannot be asked for: the option takes 1 to
  // 32767, as a case below checks.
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
  // Each case goes through both parsers, which must refuse it in the same words.
  for (const Case& c : cases)
    for (bool view : {false, true}) {
      std::vector<std::string> args = view ? std::vector<std::string>{"out"} : std::vector<std::string>{"a.wav", "-o", "x"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      try {
        // The two parsers return different types, so both results are cast to void to let one
        // conditional expression hold the calls.
        view ? (void)parse_view(args) : (void)parse_analyse(args);
        ADD_FAILURE() << "accepted: " << c.message;
      } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
}

TEST(SpeechkitBatch, EveryInputGetsItsRowInInputOrderWhateverFailsOrThrows) {
  std::vector<Input> in;
  // Paths run from f100 to f139. Input 7 arrives with an error already found while the inputs were
  // collected.
  for (int i = 0; i < 40; ++i)
    in.push_back({"f" + std::to_string(100 + i), "s" + std::to_string(i), i == 7 ? "no such file" : "", "", "", "", "", ""});
  // Stands in for the real analysis: it throws for f113, input 13, and succeeds otherwise. It does
  // not look at an input's error and sets no name, so both must come from run_batch.
  auto analyse = [](const Input& i) -> FileResult {
    if (i.path == "f113") throw std::runtime_error("decoder gave up");
    FileResult r;
    r.row = summary_row(i.path, {1.0, 100, 0.5, 120}, "done");
    r.audio_seconds = 1.0;
    return r;
  };
  // With four workers the inputs may finish in any order, yet the results must match those of a
  // single one.
  for (int jobs : {1, 4}) {
    std::ostringstream err;
    std::vector<FileResult> out = run_batch(in, jobs, analyse, err, false);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].row.path, in[i].path);
    // The error found at collection is the one reported, though the analysis above would have
    // called this input done.
    EXPECT_EQ(out[7].row.error, "no such file");
    EXPECT_EQ(out[13].row.error, "decoder gave up");
    EXPECT_EQ(out[13].row.status, "failed");
    // The input right after the one that threw is done: an exception costs only its own row.
    EXPECT_EQ(out[14].row.status, "done");
    EXPECT_EQ(out[14].row.name, "s14");
    // A failed input keeps its name in the row too.
    EXPECT_EQ(out[7].row.name, "s7");
    // Progress counts failed inputs as well, or it would stop at 38 of 40.
    EXPECT_NE(err.str().find("40/40"), std::string::npos);
  }
}
