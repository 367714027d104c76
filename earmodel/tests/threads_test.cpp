// The block schedule gives the same bytes whatever the number of workers and the block length.
// One worker runs every channel whole, four side by side; several workers run a block in pieces,
// the channels in groups of four, two and one, each group starting as soon as its own rows are
// ready.
#include <gtest/gtest.h>

#include <cstring>

#include "earmodel/driver.h"
#include "earmodel/tests/reference.h"
#include "earmodel/tests/material.h"

namespace {

struct outputs {
  std::string env, syn, envsyn, err, curfr;
  bool operator==(const outputs&) const = default;
};

outputs run(const std::vector<int16_t>& in, const char* ms, int threads, int block) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  setup_run(in, std::to_string(in.size()) + "\n" + ms + "\n");
  run_options opt;
  opt.threads = threads;
  opt.block = block;
  earmodel_run(opt);
  return {read_file("out_env.am"), read_file("out_syn.am"), read_file("envsyn.am"), read_file("out_err.am"),
          read_file("curfr.am")};
}

}  // namespace

TEST(EarmodelThreads, WorkersAndBlocksChangeNothing) {
  std::vector<int16_t> speech = example_speech();
  std::vector<int16_t> in(speech.begin() + 8000, speech.begin() + 8000 + 36000);  // crosses a chunk
  const outputs one = run(in, "10", 1, 2048);
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.curfr, "226\n");  // 205 + 21 frames
  reference_result ref = reference_run(in, static_cast<long>(in.size()), 160, shipped_coeff());
  EXPECT_TRUE(one.envsyn == ref.envsyn);
  const std::vector<double> env = doubles_of(one.env), syn = doubles_of(one.syn);
  ASSERT_EQ(env.size(), ref.env.size());
  ASSERT_EQ(syn.size(), ref.syn.size());
  for (size_t i = 0; i < env.size(); ++i) {
    ASSERT_EQ(std::memcmp(&env[i], &ref.env[i], 8), 0) << "env value " << i;
    ASSERT_EQ(std::memcmp(&syn[i], &ref.syn[i], 8), 0) << "syn value " << i;
  }
  struct schedule {
    int threads, block;
  } schedules[] = {{2, 2048},  {3, 1000}, {4, 2500},  {6, 4096}, {7, 8192},
                   {15, 4096}, {40, 333}, {64, 2048}, {5, 1}};
  for (const schedule& s : schedules) {
    SCOPED_TRACE(std::to_string(s.threads) + " workers, blocks of " + std::to_string(s.block));
    std::vector<int16_t> part = s.block == 1 ? std::vector<int16_t>(in.begin(), in.begin() + 3000) : in;
    const outputs base = s.block == 1 ? run(part, "10", 1, 2048) : one;
    EXPECT_TRUE(run(part, "10", s.threads, s.block) == base);
  }
}
