// A corpus as people have one, trusted: one output name per input however the inputs are given,
// sets that are whole or redone after a kill at any step, every file on disk before its name,
// a failure that takes only its own input's outputs, a forced run on a full disk that keeps the
// valid set, a file that grew while it was read analysed again, an index that says each input's
// name, the way back to it and its warnings, and merge refusing shards of two batches.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "speechkit/index.h"
#include "speechkit/tests/corpus.h"

using namespace speechkit_test;
using nlohmann::json;

namespace {

const char* const kSuffixes[] = {".env.npy", ".syn.npy", ".times.npy", ".pitch.csv", ".png", ".view", ".json"};

// A 16-bit mono WAV at 16000/s of noise: every seed another recording.
std::string noise_wav(std::size_t samples, std::uint32_t seed) {
  const std::vector<unsigned char> pcm = testkit::pattern(2 * samples, seed);
  testkit::Bytes w;
  const auto bytes = static_cast<std::uint32_t>(pcm.size());
  w.str("RIFF").le32(36 + bytes).str("WAVEfmt ").le32(16).le16(1).le16(1).le32(16000).le32(32000);
  w.le16(2).le16(16).str("data").le32(bytes).raw(pcm);
  return w.string();
}

std::vector<speechkit::IndexRow> index_of(const std::string& path) {
  std::string why;
  auto rows = speechkit::read_index(path, &why);
  EXPECT_TRUE(rows) << why;
  return rows ? *rows : std::vector<speechkit::IndexRow>{};
}

std::map<std::string, speechkit::IndexRow> by_name(const std::vector<speechkit::IndexRow>& rows) {
  std::map<std::string, speechkit::IndexRow> out;
  for (const auto& r : rows) out[r.name] = r;
  return out;
}

// The sets below dir: every output (NAME.json without its timings), no index, no temporary.
std::map<std::string, std::string> sets_in(const std::string& dir) {
  std::map<std::string, std::string> t = outputs_without_timings(dir);
  std::erase_if(t, [](const auto& kv) { return kv.first == "index.csv" || kv.first.find(".tmp-") != std::string::npos; });
  return t;
}

// The files in which two trees differ: there in one only, or with other bytes.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a)
    if (!b.count(name) || b.at(name) != bytes) out.push_back(name);
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out.push_back(name);
  return out;
}

std::string analyse() { return speechkit_exe() + " analyse "; }

}  // namespace

// Speaker folders of same-named files, one recording also in another format, files that are
// not recordings beside them: given as folders, as files and as a list, one set per input each
// time, under names that mirror the folders, and no failure.
TEST(SpeechkitNames, SpeakerFoldersOfSameNamedFilesGiveOneSetPerInputHoweverTheyAreGiven) {
  ScratchDir d("speechkit_names");
  const std::string c = d / "corpus";
  std::uint32_t seed = 1;
  for (const char* f : {"spk1/sa1.wav", "spk1/sa2.wav", "spk2/sa1.wav", "spk2/sa2.wav", "spk3/sa1.wav"})
    write_file(c + "/" + f, noise_wav(3000, seed++));
  write_file(d / "spk3-sa1.wav", noise_wav(3000, seed++));
  ASSERT_EQ(shell("sox " + quote(d / "spk3-sa1.wav") + " " + quote(c + "/spk3/sa1.flac")).status, 0);
  write_file(c + "/spk1/._sa1.wav", std::string("\0\5\26\7\0\2\0\0Mac OS X        ", 24));
  write_file(c + "/spk2/.thumbs/sa1.wav", "not a recording");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {c + "/spk1/sa1.wav", "spk1/sa1"},      {c + "/spk1/sa2.wav", "spk1/sa2"}, {c + "/spk2/sa1.wav", "spk2/sa1"},
      {c + "/spk2/sa2.wav", "spk2/sa2"},      {c + "/spk3/sa1.flac", "spk3/sa1.flac"},
      {c + "/spk3/sa1.wav", "spk3/sa1.wav"}};
  std::string list;
  for (const auto& [path, name] : expected) list += path + "\n";
  write_file(d / "list.txt", list);

  struct Way {
    const char* what;
    std::string args;
    bool says_skipped;
  };
  std::map<std::string, std::string> first;
  int n = 0;
  for (const Way& way : std::vector<Way>{
           {"folders", quote(c + "/spk1") + " " + quote(c + "/spk2") + " " + quote(c + "/spk3"), true},
           {"files, one twice", quote(c) + "/spk*/sa*.* " + quote(c + "/spk1/sa1.wav"), false},
           {"a list", "--list " + quote(d / "list.txt"), false},
       }) {
    SCOPED_TRACE(way.what);
    const std::string out = d / ("out" + std::to_string(n++));
    RunResult r = shell(analyse() + way.args + " -o " + quote(out));
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string said = "skipped 2 names beginning with a dot below the folders given (" + c + "/spk1/._sa1.wav";
    EXPECT_EQ(r.out.find(said) != std::string::npos, way.says_skipped) << r.out;
    EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << r.out;
    std::vector<std::pair<std::string, std::string>> got;
    for (const speechkit::IndexRow& row : index_of(out + "/index.csv")) {
      got.emplace_back(row.path, row.name);
      EXPECT_EQ(row.status, "done") << row.path << ": " << row.error;
      for (const char* suffix : kSuffixes) EXPECT_TRUE(fs::exists(out + "/" + row.name + suffix)) << row.name << suffix;
    }
    EXPECT_EQ(got, expected);
    // The same sets however the inputs were given (NAME.json's path as given aside).
    std::map<std::string, std::string> sets = sets_in(out);
    std::erase_if(sets, [](const auto& kv) { return kv.first.ends_with(".json"); });
    EXPECT_EQ(sets.size(), (std::size(kSuffixes) - 1) * expected.size());
    if (first.empty())
      first = sets;
    else
      EXPECT_EQ(differing(sets, first), std::vector<std::string>{});
  }
  // Same-named files of two speakers are two recordings, and their sets say so.
  EXPECT_NE(first.at("spk1/sa1.env.npy"), first.at("spk2/sa1.env.npy"));
}

// The index maps every input to its name, to the way from OUTDIR back to it, and to its warnings,
// in a rerun as in the first run.
TEST(SpeechkitNames, TheIndexSaysEachInputsNameTheWayBackToItAndItsWarnings) {
  ScratchDir d("speechkit_index");
  // Float samples beyond full scale: clipped at both rates.
  testkit::Bytes loud;
  const std::uint32_t frames = 8000;
  loud.str("RIFF").le32(36 + 4 * frames).str("WAVEfmt ").le32(16).le16(3).le16(1).le32(16000).le32(64000);
  loud.le16(4).le16(32).str("data").le32(4 * frames);
  for (std::uint32_t i = 0; i < frames; ++i) loud.le32(i % 40 < 20 ? 0x3fc00000u : 0xbfc00000u);  // +-1.5
  write_file(d / "rec/loud.wav", loud.data());
  write_file(d / "rec/quiet.wav", noise_wav(4000, 7));
  const std::string out = d / "results/run1";
  for (const char* status : {"done", "skipped"}) {
    SCOPED_TRACE(status);
    RunResult r = shell(analyse() + quote(d / "rec") + " -o " + quote(out));
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<std::string, speechkit::IndexRow> rows = by_name(index_of(out + "/index.csv"));
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& [name, row] : rows) {
      EXPECT_EQ(row.status, status);
      EXPECT_EQ(row.path_from_outdir, "../../rec/" + name + ".wav");
      EXPECT_TRUE(fs::equivalent(out + "/" + row.path_from_outdir, row.path));
      std::string joined;
      const json record = json::parse(read_file(out + "/" + name + ".json"));
      for (const json& w : record["warnings"]) joined += (joined.empty() ? "" : " | ") + w.get<std::string>();
      EXPECT_EQ(row.warnings, joined) << name;
    }
    EXPECT_EQ(rows["loud"].warnings.rfind("8000 samples clipped to 16 bits at 16000/s | ", 0), 0u) << rows["loud"].warnings;
    EXPECT_NE(rows["loud"].warnings.find("samples clipped to 16 bits at 8000/s"), std::string::npos);
  }
}

// Killed (as kill -9 kills) at every write and rename of a batch that replaces an earlier one:
// whatever stands under a final name is a whole file of one run or the other, a set with its
// record is wholly of one run, and the next run redoes exactly the sets that are not whole and
// new, ending with what one uninterrupted run gives.
TEST(SpeechkitSets, AKillAtAnyStepLeavesOnlyWholeSetsAndTheNextRunRedoesExactlyTheOthers) {
  ScratchDir d("speechkit_kill");
  const std::vector<std::string> names = {"a", "b", "sub/c"};
  auto recordings = [&](std::uint32_t seed) {
    for (std::size_t i = 0; i < names.size(); ++i)
      write_file(d / ("in/" + names[i] + ".wav"), noise_wav(4000 + 500 * i, seed + static_cast<std::uint32_t>(i)));
  };
  const std::string run = analyse() + "-j 1 " + quote(d / "in") + " -o ";
  recordings(1);
  ASSERT_EQ(shell(run + quote(d / "before")).status, 0);
  recordings(100);
  ASSERT_EQ(shell(run + quote(d / "after")).status, 0);
  const std::map<std::string, std::string> before = sets_in(d / "before"), after = sets_in(d / "after");
  ASSERT_EQ(after.size(), names.size() * std::size(kSuffixes));

  bool finished = false;
  for (int step = 1; !finished && step < 200; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const std::string work = d / ("work" + std::to_string(step));
    fs::copy(d / "before", work, fs::copy_options::recursive);
    RunResult killed = shell("SPEECHKIT_TEST_DIE_AT=" + std::to_string(step) + " " + run + quote(work));
    finished = killed.status == 0;
    const std::map<std::string, std::string> left = sets_in(work);
    std::map<std::string, bool> whole_and_new;
    for (const std::string& name : names) {
      int of_before = 0, of_after = 0, there = 0;
      for (const char* suffix : kSuffixes) {
        const std::string file = name + suffix;
        if (!left.count(file)) continue;
        ++there;
        of_before += left.at(file) == before.at(file);
        of_after += left.at(file) == after.at(file);
        EXPECT_TRUE(left.at(file) == before.at(file) || left.at(file) == after.at(file)) << file << " is half-written";
      }
      const int whole = static_cast<int>(std::size(kSuffixes));
      if (left.count(name + ".json")) {
        EXPECT_EQ(there, whole) << name;
        EXPECT_TRUE(of_before == whole || of_after == whole) << name << ": a record beside files of another run";
      }
      whole_and_new[name] = left.count(name + ".json") && of_after == whole;
    }
    RunResult again = shell(run + quote(work));
    ASSERT_EQ(again.status, 0) << again.out;
    const std::vector<speechkit::IndexRow> rows = index_of(work + "/index.csv");
    ASSERT_EQ(rows.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(rows[i].path, d / ("in/" + names[i] + ".wav"));
      EXPECT_EQ(rows[i].status, whole_and_new.at(names[i]) ? "skipped" : "done") << names[i];
    }
    EXPECT_EQ(differing(sets_in(work), after), std::vector<std::string>{});
  }
  EXPECT_TRUE(finished) << "the run never got to its end";
}

// Every file takes its final name only once its data are on disk, and the folder's new entry
// goes to disk after it: in the outputs, the program files, the picture and the index.
TEST(SpeechkitSets, EveryFileIsOnDiskBeforeItsNameAndItsFolderAfter) {
  ScratchDir d("speechkit_durable");
  write_file(d / "in/x.wav", noise_wav(4000, 3));
  testkit::RunOptions o;
  o.args = {"speechkit", "analyse", "--keep-program-files", d / "in/x.wav", "-o", d / "out"};
  RunResult r;
  std::string why;
  const auto renames = testkit::traced_renames(o, &r, &why);
  if (!renames) GTEST_SKIP() << why;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> named;
  for (const testkit::TracedRename& rename : *renames) {
    EXPECT_TRUE(rename.file_synced) << rename.from << " -> " << rename.to;
    EXPECT_TRUE(rename.folder_synced) << rename.from << " -> " << rename.to;
    named.insert(fs::path(rename.to).lexically_relative(fs::canonical(d / "out")).string());
  }
  for (const char* f : {"x.env.npy", "x.syn.npy", "x.pitch.csv", "x.png", "x.json", "x.am/input.am", "x.am/pitch.pit",
                        "index.csv"})
    EXPECT_TRUE(named.count(f)) << f << " in " << testing::PrintToString(named);
}

// A damaged input takes away only what is its own: not another input's set of the same stem in
// the same run, nor the set another input left under its name in an earlier run; but its own
// stale set goes.
TEST(SpeechkitSets, AFailureRemovesOnlyWhatBelongsToTheFailingInput) {
  ScratchDir d("speechkit_failure");
  write_file(d / "good/x.wav", noise_wav(4000, 5));
  write_file(d / "dB/x.wav", "RIFF\x24\x00\x00\x00WAVEjunk: damaged in the copy\n");
  const std::map<std::string, std::string> none;

  RunResult r = shell(analyse() + quote(d / "good/x.wav") + " " + quote(d / "dB/x.wav") + " -o " + quote(d / "both"));
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<speechkit::IndexRow> rows = index_of(d / "both/index.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path + " " + rows[0].status, d / "dB/x.wav failed");
  EXPECT_EQ(rows[1].path + " " + rows[1].status, d / "good/x.wav done");
  for (const char* suffix : kSuffixes) EXPECT_TRUE(fs::exists(d / (std::string("both/good/x") + suffix))) << suffix;

  ASSERT_EQ(shell(analyse() + quote(d / "good/x.wav") + " -o " + quote(d / "r")).status, 0);
  const std::map<std::string, std::string> good = sets_in(d / "r");
  r = shell(analyse() + quote(d / "dB/x.wav") + " -o " + quote(d / "r"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(differing(sets_in(d / "r"), good), std::vector<std::string>{}) << "another input's set was touched";

  // The input itself damaged since: its set is stale and goes.
  fs::copy_file(d / "dB/x.wav", d / "good/x.wav", fs::copy_options::overwrite_existing);
  r = shell(analyse() + quote(d / "good/x.wav") + " -o " + quote(d / "r"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(differing(sets_in(d / "r"), none), std::vector<std::string>{});
}

// --force on a full disk: the new set cannot be written whole, so the valid one stays as it was,
// and the next run takes it as up to date.
TEST(SpeechkitSets, ForceOnAFullDiskKeepsTheValidSetWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
  ScratchDir d("speechkit_full");
  write_file(d / "in/x.wav", noise_wav(16000, 9));
  ASSERT_EQ(shell(analyse() + quote(d / "in/x.wav") + " -o " + quote(d / "sized")).status, 0);
  std::size_t pages = 0;
  for (const auto& [name, bytes] : tree(d / "sized")) pages += (bytes.size() + 4095) / 4096;
  fs::create_directories(d / "disk");
  // Room for one set and its index, and half a set more; mounted where only this test sees it.
  std::string why;
  if (!testkit::private_mounts(&why) || !testkit::mount_tmpfs(d / "disk", 4096 * (pages + 2 + pages / 2), &why))
    GTEST_SKIP() << why;
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } at_end{d / "disk"};
  const std::string into = " -o " + quote(d / "disk/out");
  ASSERT_EQ(shell(analyse() + quote(d / "in/x.wav") + into).status, 0);
  const std::map<std::string, std::string> valid = tree(d / "disk/out");

  RunResult r = shell(analyse() + "--force " + quote(d / "in/x.wav") + into);
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<speechkit::IndexRow> rows = index_of(d / "disk/out/index.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_NE(rows[0].error.find("cannot write"), std::string::npos) << rows[0].error;
  std::map<std::string, std::string> now = tree(d / "disk/out");
  now.erase("index.csv");
  std::map<std::string, std::string> was = valid;
  was.erase("index.csv");
  EXPECT_EQ(differing(now, was), std::vector<std::string>{});
  r = shell(analyse() + quote(d / "in/x.wav") + into);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(index_of(d / "disk/out/index.csv").at(0).status, "skipped");
}

// A recording still being copied in while it is read: the set records the file as it was read,
// so the next run sees that it has changed since and analyses it again.
TEST(SpeechkitSets, AFileThatGrowsWhileItIsReadIsAnalysedAgain) {
  ScratchDir d("speechkit_grow");
  const std::string input = d / "in/growing.wav";
  write_file(input, noise_wav(16000 * 20, 11));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, input.c_str(), IN_CLOSE_NOWRITE), 0);
  testkit::RunOptions o;
  o.args = {"speechkit", "analyse", input, "-o", d / "out"};
  testkit::Started started = testkit::start(o);
  // The reader has read the file and closed it: more arrives before the set is written.
  pollfd p{watch, POLLIN, 0};
  const bool read_whole = ::poll(&p, 1, 60000) == 1;
  ::close(watch);
  ASSERT_TRUE(read_whole);
  { std::ofstream(input, std::ios::app | std::ios::binary) << std::string(65536, '\0'); }
  RunResult r = started.wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json::parse(read_file(d / "out/growing.json"))["input"]["bytes"], 44 + 2 * 16000 * 20);
  r = shell(analyse() + quote(input) + " -o " + quote(d / "out"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(index_of(d / "out/index.csv").at(0).status, "done");
}

// A shard's index from before an input was added is not of the batch the other shards are of.
TEST(SpeechkitSets, MergeRefusesAShardOfAnEarlierBatch) {
  ScratchDir d("speechkit_batches");
  for (const char* f : {"a", "b", "c"}) write_file(d / (std::string("in/") + f + ".wav"), noise_wav(3000, f[0]));
  auto shard = [&](int k) {
    return shell(analyse() + quote(d / "in") + " -o " + quote(d / "out") + " -j 1 --shard " + std::to_string(k) + "/3");
  };
  for (int k = 0; k < 3; ++k) ASSERT_EQ(shard(k).status, 0);
  ASSERT_EQ(shell(speechkit_exe() + " merge " + quote(d / "out")).status, 0);
  write_file(d / "in/d.wav", noise_wav(3000, 'd'));  // the fourth input, of shard 0
  for (int k : {1, 2}) ASSERT_EQ(shard(k).status, 0);
  RunResult m = shell(speechkit_exe() + " merge " + quote(d / "out"));
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.out.find("shard 1 of 3 (" + d / "out/index.shard-1-of-3.csv" + ") is not of the batch of shard 0 of 3 (" +
                       d / "out/index.shard-0-of-3.csv" + "): other inputs (4, not 3)"),
            std::string::npos)
      << m.out;
  ASSERT_EQ(shard(0).status, 0);
  m = shell(speechkit_exe() + " merge " + quote(d / "out"));
  EXPECT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(index_of(d / "out/index.csv").size(), 4u);
}
