#include "earmodel/analysis.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "earmodel/engine.h"
#include "earmodel/errlog.h"
#include "earmodel/pool.h"

namespace earmodel::detail {

int frame_samples(float ms) {
  const double exact = static_cast<double>(ms) / 1000 * input_rate + 0.5;
  if (!(exact >= 1.0 && exact < 32768.0)) return 0;
  return static_cast<int>(exact);
}

int run_model(const model_state& m, int32_t ns, int fr, const engine_options& opt, sample_source& in,
              frame_sink& out) {
  EAR_MODEL* const e_m = m.e_m;
  const int nf = e_m->l_fi;
  const int block = opt.block > 0 ? opt.block : 4096;
  int workers = opt.pool ? opt.pool->size() : opt.workers > 0 ? opt.workers : usable_cores();
  if (workers > nf) workers = nf;
  const int slots = workers > 1 ? block_engine::max_slots : 1;
  // The input block, and per block in flight: its pre-filtered samples, the cascade rows and
  // one frame buffer per detector.
  const std::size_t frame_doubles = static_cast<std::size_t>((block + fr - 1) / fr) * max_channels;
  const std::size_t slot_doubles = static_cast<std::size_t>(block) * (1 + nf) + 2 * frame_doubles;
  const std::size_t bytes = (block + slots * slot_doubles) * sizeof(double);
  double* const work = static_cast<double*>(opt.allocate ? opt.allocate(alloc_site::channel_vectors, bytes)
                                                         : std::malloc(bytes));
  if (!work) return err_alloc_vectors;
  struct release {
    double* p;
    ~release() { std::free(p); }
  } release_work{work};
  // Channels past the model's count are never written: their frame values stay 0.0.  Only the
  // frame buffers are cleared; the rest is written before it is read, and clearing it all would
  // touch every page on the driver thread before any worker starts.
  for (int i = 0; i < slots; ++i)
    std::memset(work + block + i * slot_doubles + static_cast<std::size_t>(1 + nf) * block, 0,
                2 * frame_doubles * sizeof(double));
  block_engine eng(e_m, m.e_d, m.s_d, nf, block);
  eng.fr = fr;
  eng.x = work;
  for (int i = 0; i < slots; ++i) {
    double* p = work + block + i * slot_doubles;
    block_slot& b = eng.slot[i];
    b.pre = p;
    b.series = p + block;
    b.env = p + static_cast<std::size_t>(1 + nf) * block;
    b.syn = b.env + frame_doubles;
  }

  channel_pool own(opt.pool ? 1 : workers);
  channel_pool& pool = opt.pool ? *opt.pool : own;
  eng.workers = pool.size();
  eng.slots = eng.workers > 1 ? slots : 1;
  eng.make_groups();
  const bool piped = eng.workers > 1;
  // The sink opens on a thread of its own while the first blocks run (emptying what an earlier
  // run left can wait for the disk for milliseconds); nothing reaches it before it is open, and a
  // failure to open still ends the run with the sink's code.
  int open_rc = err_none;
  std::atomic<bool> open_over{false};
  std::thread opener;
  try {
    opener = std::thread([&] {
      open_rc = out.open();
      open_over.store(true, std::memory_order_release);
    });
  } catch (...) {
    open_rc = out.open();
    open_over = true;
  }
  auto opened = [&]() -> int {
    if (opener.joinable()) opener.join();
    return open_rc;
  };
  struct join_opener {
    std::thread& t;
    ~join_opener() {
      if (t.joinable()) t.join();
    }
  } join_at_end{opener};
  const std::function<void(int)> job = [&eng](int) { eng.work(); };
  if (piped) pool.start(job);

  // The frames that start in a block, handed over in order.
  // While the sink is still opening, the frames gather in its batch (up to a bound) and the
  // blocks' slots go back to the workers; the batch is written once the sink is open.
  constexpr long gather_bound = 8192;  // frames
  long gathered = 0;
  auto hand_over = [&](long index) -> int {
    const block_slot& b = eng.slot[index % eng.slots];
    const int frames = b.first_frame < b.n ? (b.n - b.first_frame + fr - 1) / fr : 0;
    const bool open = open_over.load(std::memory_order_acquire) || gathered + frames > gather_bound;
    if (open)
      if (int rc = opened()) return rc;
    for (int f = 0; f < frames; ++f)
      if (int rc = out.frame(b.env + f * max_channels, b.syn + f * max_channels)) return rc;
    if (!open) {
      gathered += frames;
      return err_none;
    }
    gathered = 0;
    return out.flush();
  };
  // The blocks in input order: chunks of the input, cut into blocks.
  int32_t nsmp = -1, j0 = 0;
  auto next_block = [&](int* n, int* first) -> int {
    for (;;) {
      if (nsmp >= 0 && j0 < nsmp) {
        *n = static_cast<int>(nsmp - j0 < block ? nsmp - j0 : block);
        // Frames start where the index inside the chunk is a multiple of the frame length.
        *first = static_cast<int>((fr - j0 % fr) % fr);
        in.get(j0, *n, eng.x);
        j0 += *n;
        return 1;
      }
      if (nsmp >= 0) {
        if (ns <= chunk_samples) return 0;
        ns -= chunk_samples;
      }
      nsmp = ns >= chunk_samples ? chunk_samples : ns;
      j0 = 0;
      if (!in.next_chunk(nsmp)) return -1;
    }
  };

  // Alone, the driver thread runs each block itself.  With workers it reads and pre-filters
  // the blocks ahead of them, each into the slot of the block `slots` back once that block is
  // done and its frames are handed over, and in between takes a share of the work.
  auto ending = [&](int rc) {
    if (piped) {
      if (rc != err_none) eng.stop();
      pool.finish();
    }
    return rc;
  };
  int have, n = 0, first = 0;
  if (!piped) {
    while ((have = next_block(&n, &first)) > 0) {
      eng.prepare(n, first, 0);
      eng.run_alone(0);
      if (int rc = hand_over(0)) return ending(rc);
    }
  } else {
    long index = 0, handed = 0;
    auto read_next = [&] {
      have = next_block(&n, &first);
      if (have <= 0) eng.no_more_blocks();
    };
    read_next();
    for (;;) {
      if (have > 0 && index - handed < eng.slots) {
        eng.prepare(n, first, index);
        eng.publish(index++);
        read_next();
      } else if (handed < index && eng.done(handed)) {
        if (int rc = hand_over(handed++)) return ending(rc);
      } else if (have <= 0 && handed == index) {
        break;
      } else if (!eng.help()) {
        eng.wait_done_or_work(handed);
      }
    }
  }
  ending(err_none);
  if (int rc = opened()) return rc;
  if (gathered > 0)
    if (int rc = out.flush()) return rc;
  return have < 0 ? err_short_input : err_none;
}

}  // namespace earmodel::detail
