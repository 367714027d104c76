// The block schedule gives the same bytes whatever the number of workers and the block length.
// One worker runs every channel whole, four side by side; several workers run a block in pieces,
// the channels in groups of four, two and one, each group starting as soon as its own rows are
// ready.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "earmodel/analysis.h"
#include "earmodel/driver.h"
#include "earmodel/init.h"
#include "earmodel/tests/reference.h"
#include "earmodel/tests/material.h"

using namespace earmodel;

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

namespace {

using namespace earmodel::detail;

class samples_source : public sample_source {
 public:
  explicit samples_source(const std::vector<int16_t>& s) : s_(s) {}
  bool next_chunk(int32_t n) override {
    base_ += used_;
    used_ = n;
    return base_ + n <= static_cast<long>(s_.size());
  }
  void get(int32_t from, int n, double* x) const override {
    for (int t = 0; t < n; ++t) x[t] = s_[base_ + from + t];
  }

 private:
  const std::vector<int16_t>& s_;
  long base_ = 0, used_ = 0;
};

// A sink that takes its time to open, and notes what reached it and when.
class slow_sink : public frame_sink {
 public:
  explicit slow_sink(int open_rc) : open_rc_(open_rc) {}
  int open() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    open_ = true;
    return open_rc_;
  }
  int frame(const double* env, const double* syn) override {
    frames.insert(frames.end(), env, env + max_channels);
    frames.insert(frames.end(), syn, syn + max_channels);
    return 0;
  }
  int flush() override {
    if (!open_) flushed_before_open = true;
    if (flushes++ == 0) frames_at_first_flush = frames.size() / (2 * max_channels);
    return 0;
  }
  std::vector<double> frames;
  bool flushed_before_open = false;
  long flushes = 0, frames_at_first_flush = 0;

 private:
  int open_rc_;
  std::atomic<bool> open_{false};
};

struct model {
  std::unique_ptr<EAR_MODEL> e_m = std::make_unique<EAR_MODEL>();
  std::unique_ptr<ENVELOPE_DETECTOR> e_d = std::make_unique<ENVELOPE_DETECTOR>();
  std::unique_ptr<SYNCHRONY_DETECTOR> s_d = std::make_unique<SYNCHRONY_DETECTOR>();
  model() {
    coefficient_values v;
    EXPECT_EQ(coefficients_from_text_(shipped_coeff(), &v), 0);
    EXPECT_EQ(hearing_model_from_values_(v, e_m.get(), e_d.get(), s_d.get()), 0);
  }
};

}  // namespace

// While the sink opens, the run goes on: frames gather (never more than a bound) and reach the
// sink in order, none is written before it is open, and a sink that fails to open ends the run
// with its code whatever was computed meanwhile.
TEST(EarmodelThreads, SinkOpeningMeanwhile) {
  std::vector<int16_t> in;
  const std::vector<int16_t> speech = example_speech();
  while (in.size() < 200000) in.insert(in.end(), speech.begin(), speech.end());
  in.resize(200000);
  const int fr = 16;  // past the bound of frames gathered
  std::vector<double> quick;
  {
    model m;
    samples_source src(in);
    slow_sink ref(0);
    engine_options o;
    o.workers = 1;
    ASSERT_EQ(run_model({m.e_m.get(), m.e_d.get(), m.s_d.get()}, static_cast<int32_t>(in.size()), fr, o, src, ref),
              0);
    quick = ref.frames;
    ASSERT_GT(quick.size(), 10000u * 2 * max_channels);  // every chunk starts a frame: 12505
  }
  for (int workers : {1, 4}) {
    for (int open_rc : {0, 7}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, open gives " + std::to_string(open_rc));
      model m;
      samples_source src(in);
      slow_sink sink(open_rc);
      engine_options o;
      o.workers = workers;
      const int rc =
          run_model({m.e_m.get(), m.e_d.get(), m.s_d.get()}, static_cast<int32_t>(in.size()), fr, o, src, sink);
      EXPECT_EQ(rc, open_rc);
      EXPECT_FALSE(sink.flushed_before_open);
      if (open_rc == 0) {
        EXPECT_TRUE(sink.frames == quick);
        EXPECT_LE(sink.frames_at_first_flush, 8192 + 4096 / fr);
      } else {
        EXPECT_EQ(sink.flushes, 0);
      }
    }
  }
}
