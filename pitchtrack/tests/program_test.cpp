// The whole program: arguments, outputs, console, progress file, failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pitchtrack/tests/text_files.h"
#include "testsupport/testkit.h"

namespace pitchtrack::testing {
namespace {

using testkit::file_exists;
using testkit::read_file;
using testkit::ScratchDir;
using testkit::write_file;

// A voiced-ish test signal: a decaying pulse train of period `period` samples.
std::vector<std::int16_t> pulses(int count, int period) {
  std::vector<std::int16_t> s(count);
  for (int i = 0; i < count; ++i) {
    // k counts the samples since the last pulse, so decay and oscillation restart at every
    // multiple of period, which must not be 0. The signal repeats exactly, hence differences at a
    // lag of one period vanish. The peak of 8000 at k = 0 fits 16 bits.
    const int k = i % period;
    s[i] = static_cast<std::int16_t>(8000.0 * std::exp(-k / 8.0) * std::cos(0.6 * k));
  }
  return s;
}

// Every regular file of a folder with its contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // The map orders files by name, because directory_iterator promises no order; two snapshots can
  // then be compared directly. Sub-folders are neither entered nor listed, so a change inside one
  // would go unnoticed.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}

// The whole standard output of a successful run, with one dot per record. Comparing against it
// also shows that nothing else was printed there.
std::string console(int records) { return "\nWait. I am working!" + std::string(records, '.') + " Done!\n"; }

TEST(Program, WritesOneRecordPerStepWithTheTrailingRecords) {
  ScratchDir dir;
  write_file(dir / "amdf.ini", ParamFile{}.text());
  // 1000 samples at 8000 per second and a 10 ms step: 1000 / 80 = 12 remainder 40, so 13 records;
  // the frame of 293 samples and its 8 steps give 9 analysed records, then 4 trailing ones.
  write_file(dir / "in.raw", testkit::sample_bytes(pulses(1000, 62)));
  // An old progress file, to show below that the run replaces its contents with the last record
  // number.
  write_file(dir / "curfr.pch", "old\n");
  // Outputs of an earlier, longer run are replaced, not written over.
  write_file(dir / "out.txt", std::string(5000, 'x'));
  write_file(dir / "out.pit", std::string(5000, 'y'));
  // The first word is the program's name and the folder is its working directory, so the relative
  // names in amdf.ini lead into the scratch folder.
  const testkit::RunResult run = testkit::run({"pitchtrack"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, console(13));
  EXPECT_EQ(run.err, "");
  const std::string text = read_file(dir / "out.txt");
  const std::vector<Record> records = parse_records(text);
  // An assertion, since the checks after it are about these 13 records and would mislead with
  // another number.
  ASSERT_EQ(records.size(), 13u);
  // A line has 22 characters: number in 6, time in 8, pitch in 7 and the newline, so 44 cover two
  // records. Times start at 0 for record 1, and the first two records have no pitch.
  EXPECT_EQ(text.substr(0, 44), "     1   0.000    0.0\n     2   0.010    0.0\n");
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].number, static_cast<long>(i + 1));
    EXPECT_NEAR(records[i].time, 0.01 * static_cast<double>(i), 1e-9);
  }
  // The binary output is bare 16-bit values without a header, so its sample count is the record
  // count.
  const std::vector<std::int16_t> pit = testkit::samples_of(read_file(dir / "out.pit"));
  ASSERT_EQ(pit.size(), 13u);
  for (std::size_t i = 0; i < pit.size(); ++i) {
    // The binary value is the truncated pitch of the same record.
    EXPECT_EQ(pit[i], static_cast<int>(records[i].pitch)) << i;
    if (pit[i] != 0) {
      // Recovers the whole lag behind a printed pitch and prints rate / lag again: 129.0 gives
      // 8000 / 129.0 = 62.02, rounded to 62, and 8000 / 62 prints as 129.0. A pitch that did not
      // come from a whole lag would generally fail to match.
      const int lag = static_cast<int>(std::lround(8000.0 / records[i].pitch));
      char line[32];
      std::snprintf(line, sizeof line, "%4.1f", static_cast<double>(8000.0f / static_cast<float>(lag)));
      EXPECT_NE(text.find(line), std::string::npos);
    }
  }
  EXPECT_EQ(read_file(dir / "curfr.pch"), "13\n");
  // A pulse every 62 samples is tracked at 8000 / 62 = 129.0 Hz once the voicing state allows.
  EXPECT_NE(text.find("     9   0.080   129.0\n"), std::string::npos) << text;
}

// A lag equal to lag_min or lag_max counts as outside the range. The limits are cut to whole
// samples: 8000 / 129 = 62.02 gives 62, the pulse lag itself, while 126 gives 63 and 130 gives 61,
// which leave lag 62 inside.
TEST(Program, LagsAtTheEndsOfTheRangeAreWrittenAsZero) {
  struct Case {
    const char* f0_min;
    const char* f0_max;
    bool voiced;
  };
  // Pulses every 62 samples at 8000 per second are tracked at lag 62 (129.0 Hz).
  const Case cases[] = {
      {"129", "400", false},  // lag_max = 62
      {"126", "400", true},   // lag_max = 63
      {"60", "129", false},   // lag_min = 62
      {"60", "130", true},    // lag_min = 61
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ParamFile pf;
    pf.f0_min = c.f0_min;
    pf.f0_max = c.f0_max;
    write_file(dir / "amdf.ini", pf.text());
    write_file(dir / "in.raw", testkit::sample_bytes(pulses(8000, 62)));
    ASSERT_EQ(testkit::run({"pitchtrack"}, dir.path()).status, 0) << c.f0_min << " " << c.f0_max;
    int at_129 = 0, other = 0;
    for (const Record& r : parse_records(read_file(dir / "out.txt"))) {
      // Exact comparison works because the pitch is read back from text with one decimal, "129.0".
      // Other non-zero values are counted apart, so a tracker that moved to a multiple of the
      // period would be noticed.
      at_129 += r.pitch == 129.0;
      other += r.pitch != 129.0 && r.pitch != 0.0;
    }
    EXPECT_EQ(other, 0) << c.f0_min << " " << c.f0_max;
    // 8000 samples at 80 per step give 100 records; more than 90 must be voiced, which leaves room
    // for the unvoiced ones at the start.
    if (c.voiced)
      EXPECT_GT(at_129, 90) << c.f0_min << " " << c.f0_max;
    else
      EXPECT_EQ(at_129, 0) << c.f0_min << " " << c.f0_max;
  }
}

TEST(Program, ParameterFileArgument) {
  ScratchDir dir;
  ParamFile a;
  a.text_name = "a.txt";
  ParamFile b;
  b.text_name = "b.txt";
  write_file(dir / "amdf.ini", a.text());
  // Blanks and a comma in the name show that the argument is used whole.
  const std::string long_name = "parameters for the second speaker, recorded in the quiet room.ini";
  write_file(dir / long_name, b.text());
  write_file(dir / "in.raw", testkit::sample_bytes(pulses(400, 50)));

  // The two parameter files differ in text_name alone, so the output that appears tells which one
  // was read. The order of the runs matters: a.txt must still be absent after the first.
  EXPECT_EQ(testkit::run({"pitchtrack", long_name}, dir.path()).status, 0);
  EXPECT_TRUE(file_exists(dir / "b.txt"));
  EXPECT_FALSE(file_exists(dir / "a.txt"));
  // More than one argument: the arguments are ignored and amdf.ini is read.
  EXPECT_EQ(testkit::run({"pitchtrack", long_name, "extra"}, dir.path()).status, 0);
  EXPECT_TRUE(file_exists(dir / "a.txt"));
}

TEST(Program, ShortAndEmptyInputs) {
  // Input size in bytes, not samples, so that odd sizes can be given. 292 samples are one short of
  // the 293-sample frame and give ceil(292 / 80) = 4 records.
  struct Case {
    std::size_t bytes;
    std::size_t records;
  };
  // Fewer samples than a frame: ceil(samples / 80) records, none with a pitch. An odd last
  // byte is no sample. An empty input gives no record and leaves curfr.pch alone.
  for (const Case c : {Case{2 * 292, 4}, Case{2 * 81 + 1, 2}, Case{2 * 80, 1}, Case{1, 0}, Case{0, 0}}) {
    ScratchDir dir;
    write_file(dir / "amdf.ini", ParamFile{}.text());
    const std::vector<std::int16_t> s = pulses(static_cast<int>(c.bytes / 2), 50);
    write_file(dir / "in.raw", testkit::sample_bytes(s));
    // The division by 2 above dropped the odd byte, so it is put back here as raw data: 163 bytes
    // become 81 samples and one byte over, which makes 2 records.
    if (c.bytes % 2 == 1) write_file(dir / "in.raw", read_file(dir / "in.raw") + "x");
    write_file(dir / "curfr.pch", "old\n");
    const testkit::RunResult run = testkit::run({"pitchtrack"}, dir.path());
    EXPECT_EQ(run.status, 0) << c.bytes;
    EXPECT_EQ(run.out, console(static_cast<int>(c.records))) << c.bytes;
    const std::vector<Record> records = parse_records(read_file(dir / "out.txt"));
    EXPECT_EQ(records.size(), c.records) << c.bytes;
    for (const Record& r : records) EXPECT_EQ(r.pitch, 0.0) << c.bytes;
    EXPECT_EQ(testkit::samples_of(read_file(dir / "out.pit")), std::vector<std::int16_t>(c.records, 0))
        << c.bytes;
    // The progress file is first written with a record, so without records the old contents must
    // survive.
    EXPECT_EQ(read_file(dir / "curfr.pch"), c.records == 0 ? "old\n" : std::to_string(c.records) + "\n");
  }
}

TEST(Program, SilenceNeverGivesNaN) {
  ScratchDir dir;
  write_file(dir / "amdf.ini", ParamFile{}.text());
  // Digital silence, then near-silence (energy at most 50 per frame), then a pulse train.
  std::vector<std::int16_t> s(8000, 0);
  // Sets every seventh sample to 1 and the others to 0. A frame of 293 samples then holds at most
  // 42 ones, an energy of 42, which is not zero but stays under 50.
  for (int i = 4000; i < 8000; ++i) s[i] = static_cast<std::int16_t>(i % 7 == 0);
  const std::vector<std::int16_t> voiced = pulses(8000, 62);
  s.insert(s.end(), voiced.begin(), voiced.end());
  write_file(dir / "in.raw", testkit::sample_bytes(s));
  ASSERT_EQ(testkit::run({"pitchtrack"}, dir.path()).status, 0);
  const std::string text = read_file(dir / "out.txt");
  EXPECT_EQ(text.find("nan"), std::string::npos);
  EXPECT_EQ(text.find("inf"), std::string::npos);
  const std::vector<Record> records = parse_records(text);
  // 16000 samples at 80 per step make 200 records; the first 100 belong to the silent and
  // near-silent second, the other 100 to the pulses.
  ASSERT_EQ(records.size(), 200u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(records[i].pitch, 0.0) << i;
  int voiced_records = 0;
  for (int i = 100; i < 200; ++i) voiced_records += records[i].pitch == 129.0;
  // The voicing does not start at once after silence, so up to 19 of the 100 pulse records may
  // lack the pitch.
  EXPECT_GT(voiced_records, 80);
}

TEST(Program, RecordNumberAndTimeStayRightPast32767Records) {
  ScratchDir dir;
  ParamFile pf;
  // 0.125 ms at 8000 per second is exactly 1 sample, so 40000 samples give 40000 records, more
  // than a signed 16-bit counter can hold.
  pf.step_ms = "0.125";  // one sample per step
  write_file(dir / "amdf.ini", pf.text());
  write_file(dir / "in.raw", testkit::sample_bytes(pulses(40000, 62)));
  const testkit::RunResult run = testkit::run({"pitchtrack"}, dir.path());
  ASSERT_EQ(run.status, 0);
  const std::string text = read_file(dir / "out.txt");
  // Time is (number - 1) x 0.000125: record 32767 falls at 4.09575 and record 32768 at 4.095875,
  // both printed as 4.096. The newline in the search text ties the match to the start of a line.
  EXPECT_NE(text.find("\n 32767   4.096 "), std::string::npos);
  EXPECT_NE(text.find("\n 32768   4.096 "), std::string::npos);
  EXPECT_NE(text.find("\n 40000   5.000 "), std::string::npos);
  const std::vector<Record> records = parse_records(text);
  ASSERT_EQ(records.size(), 40000u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Assertions stop at the first wrong record instead of reporting thousands. The tolerance of
    // 0.00051 s below covers rounding to three decimals, at most 0.0005.
    ASSERT_EQ(records[i].number, static_cast<long>(i + 1));
    ASSERT_NEAR(records[i].time, 0.000125 * static_cast<double>(i), 0.00051);
  }
  EXPECT_EQ(testkit::samples_of(read_file(dir / "out.pit")).size(), 40000u);
  EXPECT_EQ(read_file(dir / "curfr.pch"), "40000\n");
}

TEST(Program, OrderAboveTwoActsAsTwo) {
  ScratchDir dir;
  write_file(dir / "in.raw", testkit::sample_bytes(pulses(16000, 57)));
  ParamFile two;
  two.text_name = "two.txt";
  // A copy, so the two parameter files differ in order and output name alone. Separate names keep
  // the first run's outputs for the comparison.
  ParamFile nine = two;
  nine.order = "9";
  nine.text_name = "nine.txt";
  write_file(dir / "two.ini", two.text());
  write_file(dir / "nine.ini", nine.text());
  ASSERT_EQ(testkit::run({"pitchtrack", "two.ini"}, dir.path()).status, 0);
  ASSERT_EQ(testkit::run({"pitchtrack", "nine.ini"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "two.txt"), read_file(dir / "nine.txt"));
  EXPECT_EQ(read_file(dir / "two.pit"), read_file(dir / "nine.pit"));
}

TEST(Program, LongFileNamesAndFolders) {
  ScratchDir dir;
  ::mkdir((dir / "pitch.out").c_str(), 0755);
  ParamFile pf;
  ::mkdir((dir / "takes_of_the_morning_session").c_str(), 0755);
  pf.input_name = "takes_of_the_morning_session/speaker_one_take_three_8k.raw";
  // The folder has a dot of its own, so the binary name must be cut at the dot in the file-name
  // part; cutting at the first dot of the path would give "pitch.pit".
  pf.text_name = "pitch.out/speaker_one_take_three.txt";
  write_file(dir / "amdf.ini", pf.text());
  write_file(dir / pf.input_name, testkit::sample_bytes(pulses(2000, 50)));
  const testkit::RunResult run = testkit::run({"pitchtrack"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out;
  // 2000 samples at 80 per step are 25 records.
  EXPECT_EQ(parse_records(read_file(dir / pf.text_name)).size(), 25u);
  EXPECT_EQ(testkit::samples_of(read_file(dir / "pitch.out/speaker_one_take_three.pit")).size(), 25u);
}

TEST(Program, FailuresEndWithStatusOneAndCreateNothing) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas given for it must not capture anything.
    void (*prepare)(const ScratchDir&);  // after the standard parameter file and input
    std::vector<std::string> args;
    std::string out;
    // Cases that leave this out get the standard files first; the two about a missing parameter
    // file set it to false and start from an empty folder.
    bool standard = true;
  };
  // A setup that would run successfully, plus an old text output and progress file whose survival
  // the snapshots can prove. A case's prepare comes afterwards and may overwrite amdf.ini.
  const auto standard = [](const ScratchDir& d) {
    write_file(d / "amdf.ini", ParamFile{}.text());
    write_file(d / "in.raw", testkit::sample_bytes(pulses(1000, 50)));
    write_file(d / "out.txt", "records of an earlier run\n");
    write_file(d / "curfr.pch", "7\n");
  };
  // Static so that the captureless lambdas below can call it: a local with static storage needs no
  // capture, and a capture would stop them converting to function pointers.
  static auto with = [](void (*change)(ParamFile&)) {
    ParamFile pf;
    change(pf);
    return pf.text();
  };
  // The messages are expected on standard output. In the last case the text output could be opened
  // but the binary one cannot, and out.txt must still hold its old records, so it must not be
  // emptied before both outputs are known to open.
  const Case cases[] = {
      {"no parameter file", [](const ScratchDir&) {}, {}, "Wrong parameter file", false},
      {"named parameter file missing", [](const ScratchDir&) {}, {"mine.ini"}, "Wrong parameter file", false},
      {"value unreadable",
       [](const ScratchDir& d) {
         write_file(d / "amdf.ini", with([](ParamFile& f) { f.sample_rate = "fast"; }));
       },
       {},
       "\nCannot read parameter sample_rate: \"fast\" is not a whole number\n"},
      {"step longer than the frame",
       [](const ScratchDir& d) { write_file(d / "amdf.ini", with([](ParamFile& f) { f.step_ms = "40"; })); },
       {},
       "\nBad parameter step_ms: 40 ms gives a step of 320 samples, longer than the frame of 293 samples; "
       "allowed 1 to 293 samples\n"},
      {"text name without a dot",
       [](const ScratchDir& d) {
         write_file(d / "amdf.ini", with([](ParamFile& f) { f.text_name = "result"; }));
       },
       {},
       "\nBad parameter text_name: result has no \".\"; the binary output is named after it up to its first "
       "\".\" followed by \"pit\"\n"},
      {"text name that is its own binary name",
       [](const ScratchDir& d) {
         write_file(d / "amdf.ini", with([](ParamFile& f) { f.text_name = "x.pit"; }));
       },
       {},
       "\nBad parameter text_name: x.pit would also be the binary output file; allowed a name whose "
       "extension is not \"pit\"\n"},
      {"binary output over the input",
       [](const ScratchDir& d) {
         write_file(d / "amdf.ini", with([](ParamFile& f) {
                      // take.txt leads to the binary name take.pit, which is the input here;
                      // overwriting it would destroy the recording.
                      f.input_name = "take.pit";
                      f.text_name = "take.txt";
                    }));
         write_file(d / "take.pit", testkit::sample_bytes(pulses(1000, 50)));
       },
       {},
       "\nBad parameter text_name: the binary output take.pit would overwrite the input file\n"},
      {"text output over the parameter file",
       [](const ScratchDir& d) {
         // The argument is "p.ini" and the output "./p.ini": two spellings of one file, so
         // comparing the names as text would miss the clash.
         write_file(d / "p.ini", with([](ParamFile& f) { f.text_name = "./p.ini"; }));
       },
       {"p.ini"},
       "\nBad parameter text_name: the text output ./p.ini would overwrite the parameter file\n"},
      {"input missing",
       [](const ScratchDir& d) {
         write_file(d / "amdf.ini", with([](ParamFile& f) { f.input_name = "gone.raw"; }));
       },
       {},
       "\nError opening input file: gone.raw\n"},
      {"input is a folder",
       [](const ScratchDir& d) {
         // A folder can be opened for reading but not read, so this fails at a later point than a
         // missing file and has a message of its own with the system's reason.
         write_file(d / "amdf.ini", with([](ParamFile& f) { f.input_name = "takes"; }));
         ::mkdir((d / "takes").c_str(), 0755);
       },
       {},
       "\nError reading input file: takes: Is a directory\n"},
      {"text output cannot be created",
       [](const ScratchDir& d) {
         write_file(d / "amdf.ini", with([](ParamFile& f) { f.text_name = "no/out.txt"; }));
       },
       {},
       "\nError opening ASCII output file: no/out.txt\n"},
      {"binary output cannot be created",
       [](const ScratchDir& d) { ::mkdir((d / "out.pit").c_str(), 0755); },
       {},
       "\nError opening BINARY output file: out.pit\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.standard) standard(dir);
    c.prepare(dir);
    // Taken after prepare and before the run, so the comparison at the end shows what the program
    // itself did.
    const auto before = snapshot(dir.path());
    std::vector<std::string> args = {"pitchtrack"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testkit::RunResult run = testkit::run(args, dir.path());
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, c.out) << c.what;
    // Nothing created, nothing changed: the parameter file, the input and any old output
    // stay as they were.
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
  }
}

TEST(Program, OutputThatCannotBeWrittenIsReportedAndFails) {
  ScratchDir dir;
  ParamFile pf;
  pf.text_name = "full.txt";
  write_file(dir / "amdf.ini", pf.text());
  write_file(dir / "in.raw", testkit::sample_bytes(pulses(1000, 62)));
  // Opening /dev/full succeeds, but writes to it fail as on a full disk. The 13 short lines may
  // wait in a stream buffer, so the failure can appear as late as the final flush, and a program
  // that ignored that result would report success.
  ASSERT_EQ(::symlink("/dev/full", (dir / "full.txt").c_str()), 0);
  const testkit::RunResult run = testkit::run({"pitchtrack"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // The dots are complete but " Done!" is missing: the error takes its place.
  EXPECT_EQ(run.out,
            "\nWait. I am working!" + std::string(13, '.') + "\nError writing ASCII output file: full.txt\n");
}

TEST(Program, ProgressFileThatCannotBeCreatedIsReportedOnceAndTheRunGoesOn) {
  ScratchDir dir;
  write_file(dir / "amdf.ini", ParamFile{}.text());
  write_file(dir / "in.raw", testkit::sample_bytes(pulses(1000, 62)));
  ::mkdir((dir / "curfr.pch").c_str(), 0755);
  // A folder named curfr.pch keeps the file from being created. The warning goes to the error
  // stream and appears once although 13 records would update the file, while the console text and
  // the results are those of a normal run.
  const testkit::RunResult run = testkit::run({"pitchtrack"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, console(13));
  EXPECT_EQ(run.err, "\nWarning: cannot create progress file curfr.pch: Is a directory\n");
  EXPECT_EQ(parse_records(read_file(dir / "out.txt")).size(), 13u);
}

TEST(Program, HelpPrintsTheUsageAndTouchesNothing) {
  ScratchDir dir;
  write_file(dir / "amdf.ini", ParamFile{}.text());
  // A complete, runnable setup, so that a program which went on after printing the help would
  // leave outputs or change curfr.pch and fail the comparison of snapshots.
  write_file(dir / "in.raw", testkit::sample_bytes(pulses(1000, 62)));
  write_file(dir / "curfr.pch", "7\n");
  const auto before = snapshot(dir.path());
  const testkit::RunResult run = testkit::run({"pitchtrack", "--help"}, dir.path());
  EXPECT_EQ(run.status, 0);
  // rfind with position 0 can match at the start alone, so this asks whether the output begins
  // with the usage line.
  EXPECT_EQ(run.out.rfind("Usage: pitchtrack [PARAMETER-FILE]\n", 0), 0u) << run.out;
  for (const char* names : {"amdf.ini", "input_name", "text_name", "curfr.pch", "pit"})
    EXPECT_NE(run.out.find(names), std::string::npos) << names;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(Program, ARangeTheLagsCannotReachIsWarnedOnceAndTheRunGoesOn) {
  struct Case {
    const char* rate;
    const char* f0_min;
    const char* f0_max;
    const char* window_ms;
    const char* err;
  };
  // The ranges in the warnings match lags of 20 to 156 samples: 8000 / 156 = 51.3 and 8000 / 20 =
  // 400 Hz, and twice that at 16000. One limit outside is enough: 60 Hz is too low at 16000, 500
  // Hz too high at 8000.
  const Case cases[] = {
      {"8000", "60", "400", "30", ""},
      {"16000", "60", "400", "25",
       "Warning: at 16000 samples per second the fixed lags cover only 102.6 to 800.0 Hz, not f0_min 60 to "
       "f0_max 400 Hz\n"},
      {"8000", "60", "500", "30",
       "Warning: at 8000 samples per second the fixed lags cover only 51.3 to 400.0 Hz, not f0_min 60 to "
       "f0_max "
       "500 Hz\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ParamFile pf;
    pf.sample_rate = c.rate;
    pf.f0_min = c.f0_min;
    pf.f0_max = c.f0_max;
    pf.window_ms = c.window_ms;
    write_file(dir / "amdf.ini", pf.text());
    write_file(dir / "in.raw", testkit::sample_bytes(pulses(16000, 62)));
    const testkit::RunResult run = testkit::run({"pitchtrack"}, dir.path());
    // The step is 10 ms, rate / 100 samples: 80 at 8000 per second gives 200 records, 160 at 16000
    // gives 100.
    const int records = 16000 / (std::atoi(c.rate) / 100);
    EXPECT_EQ(run.status, 0) << c.rate;
    EXPECT_EQ(run.out, console(records)) << c.rate;
    // Comparing the whole error output shows that the warning is not repeated for later records.
    EXPECT_EQ(run.err, c.err) << c.rate;
    EXPECT_EQ(parse_records(read_file(dir / "out.txt")).size(), static_cast<std::size_t>(records));
  }
}

TEST(Program, ShippedExampleRunsOnTheExampleSignal) {
  ScratchDir dir;
  // The example reads ../examples/speech16k.raw: work one level below a folder that has it.
  ::symlink(KIT_SOURCE_DIR "/examples", (dir / "examples").c_str());
  ::mkdir((dir / "out").c_str(), 0755);
  // The parameter file is given by its full path, but the names inside it are taken relative to
  // the working folder, here out, so "../examples" reaches the link made above.
  const testkit::RunResult run =
      testkit::run({"pitchtrack", KIT_SOURCE_DIR "/pitchtrack/examples/amdf16k.ini"}, dir / "out");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<Record> records = parse_records(read_file(dir / "out/speech16k.txt"));
  struct stat st;
  ASSERT_EQ(::stat(KIT_SOURCE_DIR "/examples/speech16k.raw", &st), 0);
  const std::size_t samples = static_cast<std::size_t>(st.st_size) / 2;
  // 10 ms at 16000 per second are 160 samples, and adding 159 before the division rounds up: 161
  // samples would make 2 records.
  EXPECT_EQ(records.size(), (samples + 159) / 160);
  std::size_t voiced = 0;
  for (const Record& r : records) {
    if (r.pitch == 0.0) continue;
    ++voiced;
    // With lags of up to 156 samples, a pitch at 16000 per second cannot fall below 102.6 Hz, so a
    // value under 100 would point to a wrong rate or lag.
    EXPECT_GT(r.pitch, 100.0);
    EXPECT_LT(r.pitch, 800.0);
  }
  EXPECT_GT(voiced, records.size() / 4);
}

}  // namespace
}  // namespace pitchtrack::testing
