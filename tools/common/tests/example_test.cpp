// scripts/example.sh run as a user would, from a folder of their own with a relative output
// folder, on the programs of this build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/testkit.h"

namespace fs = std::filesystem;

TEST(ExampleScript, RelativeOutputFolderIsWhereTheUserRunsIt) {
  for (const char* p : {"kestro", "pitchtrack", "earmodel", "amwatch", "amview", "mavode"})
    if (!fs::exists(testkit::bin_path(p)))
      GTEST_SKIP() << "this build has no " << p << " (configure without KIT_ONLY to run the example)";
  testkit::ScratchDir scratch;
  const fs::path user = scratch.path();
  const std::string name = "out-" + std::to_string(getpid());
  const fs::path in_repo = fs::path(KIT_SOURCE_DIR) / name;
  // The player is one copy a user (a second start stops the first): a runtime folder of the
  // test's own keeps it apart from any other copy playing meanwhile.
  const fs::path runtime = user / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  testkit::RunResult r =
      testkit::shell("XDG_RUNTIME_DIR=" + runtime.string() + " WAVE_OUT_DEVICE=wav:" + (user / "played.wav").string() +
                         " KIT_BIN=" + KIT_BIN_DIR +
                         " bash " + KIT_SOURCE_DIR + "/scripts/example.sh " + name,
                     user.string());
  const bool landed_in_repo = fs::exists(in_repo);
  fs::remove_all(in_repo);  // never leave the run in the repository
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(landed_in_repo) << r.out;
  for (const char* f : {"recording.raw", "pitch.pit", "envsyn.am", "envsyn.png"})
    EXPECT_TRUE(fs::exists(user / name / f)) << f << "\n" << r.out;
  EXPECT_NE(r.out.find("Outputs in " + (user / name).string()), std::string::npos) << r.out;
  // The example's own parameter file asks only for what the lags reach: no warning.
  const std::string log = testkit::read_file(user / name / "pitchtrack.log");
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
}
