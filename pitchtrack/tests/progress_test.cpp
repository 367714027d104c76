// curfr.pch written in place: after every count it holds exactly "%ld\n" of it, whatever the
// file held before and whatever happens to it during the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pitchtrack/progress.h"
#include "testsupport/testkit.h"

namespace pitchtrack {
namespace {

using testkit::read_file;
using testkit::ScratchDir;
using testkit::write_file;

TEST(ProgressFile, HoldsEachCountAndALineFeedAfterEveryWrite) {
  ScratchDir dir;
  const std::string name = dir / "curfr.pch";
  write_file(name, "an older and longer count\n");
  ProgressFile progress(name.c_str());
  for (long n = 1; n <= 12000; ++n) {
    ASSERT_TRUE(progress.write(n)) << n;
    ASSERT_EQ(read_file(name), std::to_string(n) + "\n") << n;
  }
}

TEST(ProgressFile, CreatedOnTheFirstWriteOnly) {
  ScratchDir dir;
  const std::string name = dir / "curfr.pch";
  { ProgressFile unused(name.c_str()); }
  EXPECT_FALSE(testkit::file_exists(name));
  ProgressFile progress(name.c_str());
  ASSERT_TRUE(progress.write(1));
  EXPECT_EQ(read_file(name), "1\n");
}

TEST(ProgressFile, KeepsItsContentWhenTheFileIsCutOrReplacedDuringTheRun) {
  ScratchDir dir;
  const std::string name = dir / "curfr.pch";
  ProgressFile progress(name.c_str());
  ASSERT_TRUE(progress.write(5));
  // Someone empties it: the mapped page is gone; the next counts still land.
  ASSERT_EQ(::truncate(name.c_str(), 0), 0);
  ASSERT_TRUE(progress.write(6));
  EXPECT_EQ(read_file(name), "6\n");
  ASSERT_TRUE(progress.write(7));
  EXPECT_EQ(read_file(name), "7\n");
  ASSERT_TRUE(progress.write(10));
  EXPECT_EQ(read_file(name), "10\n");
}

TEST(ProgressFile, NotARegularFileIsWrittenAsBeforeAndAFolderFails) {
  ScratchDir dir;
  const std::string fifo_free = dir / "null";
  ASSERT_EQ(::symlink("/dev/null", fifo_free.c_str()), 0);
  ProgressFile device(fifo_free.c_str());
  EXPECT_TRUE(device.write(1));
  EXPECT_TRUE(device.write(2));

  const std::string folder = dir / "curfr.pch";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ProgressFile progress(folder.c_str());
  EXPECT_FALSE(progress.write(1));
  EXPECT_FALSE(progress.write(2));
}

}  // namespace
}  // namespace pitchtrack
