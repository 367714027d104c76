// The block engine: the model over blocks of samples.  The pre-filter and the cascade of series
// sections run first for a block, for all channels; then each group of channels runs its
// parallel sections, transduction, hair-cell chain and both detectors over the block, channels
// side by side in vector lanes, through the stages' step functions.  With several workers the
// blocks flow: the driver thread pre-filters block after block into a few slots and takes the
// cascade's inputs at the block's start, so the cascades of blocks in flight run side by side on
// any workers; a group runs its next block as soon as that block is through the cascade, on
// whichever worker is free.  Every double is the one the per-sample stages compute; the
// detectors' outputs are only formed at the frame starts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "earmodel/model.h"

namespace earmodel::detail {

// The widest lanes the kernels take: 4 where the processor has AVX2, else 2.  limit_lanes(2)
// keeps the engine to two (tests run both kernels so on one machine), limit_lanes(0) gives the
// processor's choice back; runs that start afterwards follow it.  The doubles are the same.
int widest_lanes();
void limit_lanes(int widest);

// One block in flight: its pre-filtered samples, each channel's series output (nf rows, `stride`
// apart), and the frame values formed over it.
struct block_slot {
  double* pre;
  double* series;
  double* env;                 // 40 envelope values per frame of the block
  double* syn;                 // the same for the synchrony values
  int n = 0, first_frame = 0;  // samples, first frame start
  // What each channel's series section was fed at the two samples before the block.
  double h1[max_channels], h2[max_channels];
  bool cascaded = false;
};

struct block_engine {
  static constexpr int max_slots = 8;

  block_engine(EAR_MODEL* e_m_, ENVELOPE_DETECTOR* e_d_, SYNCHRONY_DETECTOR* s_d_, int nf_, int block_)
      : e_m(e_m_), e_d(e_d_), s_d(s_d_), nf(nf_), block(block_), stride(series_stride(block_)) {}

  // Doubles from one series row to the next: a block and one cache line more, so that the rows a
  // group reads side by side lie on different sets of the core's cache (rows a power of two
  // apart would all fall on the same few and evict each other).
  static int series_stride(int block) { return block + 8; }

  EAR_MODEL* e_m;
  ENVELOPE_DETECTOR* e_d;
  SYNCHRONY_DETECTOR* s_d;
  int nf;
  int block;
  int stride;
  int fr = 1;
  double* x = nullptr;  // the driver's next block of input
  int slots = 1;        // blocks in flight: 1 with one worker
  block_slot slot[max_slots];
  int workers = 1;
  // The channel groups: first channel and count (8, 4, 2 or 1), largest first.  Groups of 8
  // only with four lanes to a register.
  struct channel_group {
    int c0, count;
  };
  bool wide = false;  // four lanes to a register (AVX2)
  channel_group group_list[max_channels] = {};
  int groups = 0;
  double line_weight[max_channels] = {};  // beta_di raised to each channel's delay

  // Cuts the channels into groups for `workers`, and takes each synchrony line's weight (the
  // same for every block of the run).
  void make_groups();
  // Pre-filters the n samples of x into the slot of block `index`, whose frames start at
  // first_frame, first_frame + fr, ...; takes the cascade's inputs before the block and moves the
  // series sections' state past it.  Only the pre-filter's and the series sections' state is
  // touched, which no worker reads.
  void prepare(int n, int first_frame, long index);
  // One worker: block `index` whole, on the calling thread.
  void run_alone(long index);

  // Several workers: the driver publishes each prepared block, takes a block's frames once it
  // is done and then reuses its slot, and says when no more blocks come.  Each worker runs
  // work() until every published block is done (or stop() is called); between its own duties
  // the driver helps with one task at a time and otherwise waits for a block to be done or for
  // work it could help with.
  void publish(long index);
  void no_more_blocks();
  bool done(long index);
  bool help();
  void wait_done_or_work(long index);
  void stop();
  void work();

  // Claims the next task under the lock: a cascade (-1 - block) or a group (its index), else
  // `none`; *left is how many more could be claimed now.
  static constexpr int none = -1 << 30;
  int claim(long* block, int* left);
  int claimable() const;
  // Runs a claimed task outside the lock (held by lk on entry and return) and counts it done;
  // `driver` when the driver runs it.
  void run_task(int pick, long block, int left, bool driver, std::unique_lock<std::mutex>& lk);

  // The kernels (engine.cpp).
  template <class T, int V>
  void run_lanes(int c0, const block_slot& b) const;
  void run_group(int g, const block_slot& b) const;
  // count channels from c0, four to a register (compiled for AVX2).
  void run_wide(int c0, int count, const block_slot& b) const;
  void cascade(block_slot& b);

  std::mutex m_;
  std::condition_variable more_;
  long prepared_ = 0, done_upto_ = 0;
  long next_cascade_ = 0;  // the next block whose cascade is to be claimed
  long cascaded_ = 0;      // every block before it is through the cascade
  int waiting_ = 0;        // workers asleep on more_, the driver included
  bool driver_waiting_ = false;
  bool input_over_ = false, stop_ = false;
  long next_[max_channels] = {};  // each group's next block
  bool busy_[max_channels] = {};
  int groups_done[max_slots] = {};
};

}  // namespace earmodel::detail
