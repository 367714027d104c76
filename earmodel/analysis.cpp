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

struct model_stream::state {
  state(const model_state& m, int fr_, const engine_options& opt, frame_sink& out_)
      : out(out_),
        fr(fr_),
        block(opt.block > 0 ? opt.block : 4096),
        eng(m.e_m, m.e_d, m.s_d, m.e_m->l_fi, block) {
    const int nf = m.e_m->l_fi;
    int workers = opt.pool ? opt.pool->size() : opt.workers > 0 ? opt.workers : usable_cores();
    if (workers > nf) workers = nf;
    const int slots = workers > 1 ? block_engine::max_slots : 1;
    // The input block, and per block in flight: its pre-filtered samples, the cascade rows and
    // one frame buffer per detector.
    const std::size_t frame_doubles = static_cast<std::size_t>((block + fr - 1) / fr) * max_channels;
    const std::size_t series_doubles = static_cast<std::size_t>(eng.stride) * nf;
    const std::size_t slot_doubles = block + series_doubles + 2 * frame_doubles;
    const std::size_t bytes = (block + slots * slot_doubles) * sizeof(double);
    work = static_cast<double*>(opt.allocate ? opt.allocate(alloc_site::channel_vectors, bytes)
                                             : std::malloc(bytes));
    if (!work) {
      rc = err_alloc_vectors;
      return;
    }
    // Channels past the model's count are never written: their frame values stay 0.0.  Only the
    // frame buffers are cleared; the rest is written before it is read, and clearing it all would
    // touch every page on the driver thread before any worker starts.
    for (int i = 0; i < slots; ++i)
      std::memset(work + block + i * slot_doubles + block + series_doubles, 0,
                  2 * frame_doubles * sizeof(double));
    eng.fr = fr;
    eng.x = work;
    for (int i = 0; i < slots; ++i) {
      double* p = work + block + i * slot_doubles;
      block_slot& b = eng.slot[i];
      b.pre = p;
      b.series = p + block;
      b.env = p + block + series_doubles;
      b.syn = b.env + frame_doubles;
    }

    if (!opt.pool) own = std::make_unique<channel_pool>(workers);
    pool = opt.pool ? opt.pool : own.get();
    eng.workers = pool->size();
    eng.slots = eng.workers > 1 ? slots : 1;
    eng.make_groups();
    piped = eng.workers > 1;
    // The sink opens on a thread of its own while the first blocks run (emptying what an earlier
    // run left can wait for the disk for milliseconds); nothing reaches it before it is open, and
    // a failure to open still ends the run with the sink's code.
    try {
      opener = std::thread([this] {
        open_rc = out.open();
        open_over.store(true, std::memory_order_release);
      });
    } catch (...) {
      open_rc = out.open();
      open_over = true;
    }
    if (piped) {
      pool->start(job);
      running = true;
    }
  }

  ~state() {
    workers_leave(true);
    if (opener.joinable()) opener.join();
    own.reset();
    std::free(work);
  }

  int opened() {
    if (opener.joinable()) opener.join();
    return open_rc;
  }

  // The workers leave: at once (stop), or once every published block is done.
  void workers_leave(bool stop) {
    if (!running) return;
    if (stop)
      eng.stop();
    else
      eng.no_more_blocks();
    pool->finish();
    running = false;
  }

  int fail(int code) {
    rc = code;
    workers_leave(true);
    return rc;
  }

  // The frames that start in a block, handed over in order.
  // While the sink is still opening, the frames gather in its batch (up to a bound) and the
  // blocks' slots go back to the workers; the batch is written once the sink is open.
  int hand_over(long i) {
    static constexpr long gather_bound = 8192;  // frames
    const block_slot& b = eng.slot[i % eng.slots];
    const int frames = b.first_frame < b.n ? (b.n - b.first_frame + fr - 1) / fr : 0;
    const bool open = open_over.load(std::memory_order_acquire) || gathered + frames > gather_bound;
    if (open)
      if (int r = opened()) return r;
    for (int f = 0; f < frames; ++f)
      if (int r = out.frame(b.env + f * max_channels, b.syn + f * max_channels)) return r;
    if (!open) {
      gathered += frames;
      return err_none;
    }
    gathered = 0;
    return out.flush();
  }

  // The samples waiting in the input block go to the model as one block.  Frames start where the
  // index inside the chunk is a multiple of the frame length.
  //
  // Alone, the pushing thread runs each block itself.  With workers it pre-filters the blocks
  // ahead of them, each into the slot of the block `slots` back once that block is done and its
  // frames are handed over, and while it waits for that takes a share of the work.
  int send() {
    const int n = waiting;
    const int32_t j0 = j - waiting;
    const int first = static_cast<int>((fr - j0 % fr) % fr);
    waiting = 0;
    if (j == chunk_samples) j = 0;
    if (!piped) {
      eng.prepare(n, first, 0);
      eng.run_alone(0);
      return hand_over(0);
    }
    while (index - handed >= eng.slots)
      if (int r = collect_or_wait()) return r;
    eng.prepare(n, first, index);
    eng.publish(index++);
    return err_none;
  }

  // The frames of the oldest block in flight once it is done; meanwhile a share of the work.
  int collect_or_wait() {
    if (eng.done(handed)) return hand_over(handed++);
    if (!eng.help()) eng.wait_done_or_work(handed);
    return err_none;
  }

  frame_sink& out;
  const int fr, block;
  block_engine eng;
  double* work = nullptr;
  std::unique_ptr<channel_pool> own;
  channel_pool* pool = nullptr;
  bool piped = false, running = false;
  const std::function<void(int)> job = [this](int) { eng.work(); };
  int open_rc = err_none;
  std::atomic<bool> open_over{false};
  std::thread opener;
  long gathered = 0;  // frames handed to the sink while it opens
  long index = 0;     // blocks published
  long handed = 0;    // blocks whose frames went to the sink
  int32_t j = 0;      // index inside the chunk of the next sample
  int waiting = 0;    // samples in the input block
  int rc = err_none;
};

model_stream::model_stream(const model_state& m, int fr, const engine_options& opt, frame_sink& out)
    : s_(std::make_unique<state>(m, fr, opt, out)) {}

model_stream::~model_stream() = default;

int model_stream::status() const { return s_->rc; }

int model_stream::push(int32_t n, const sample_source& in) {
  state& s = *s_;
  if (s.rc) return s.rc;
  for (int32_t from = 0; from < n;) {
    // Up to the end of the block or of the chunk, whichever comes first.
    int32_t take = s.block - s.waiting;
    if (take > chunk_samples - s.j) take = chunk_samples - s.j;
    if (take > n - from) take = n - from;
    in.get(from, static_cast<int>(take), s.eng.x + s.waiting);
    s.waiting += static_cast<int>(take);
    s.j += take;
    from += take;
    if (s.waiting == s.block || s.j == chunk_samples)
      if (int r = s.send()) return s.fail(r);
  }
  while (s.piped && s.handed < s.index && s.eng.done(s.handed))
    if (int r = s.hand_over(s.handed++)) return s.fail(r);
  return err_none;
}

int model_stream::drain() {
  state& s = *s_;
  if (s.rc) return s.rc;
  if (s.waiting > 0)
    if (int r = s.send()) return s.fail(r);
  while (s.handed < s.index)
    if (int r = s.collect_or_wait()) return s.fail(r);
  return err_none;
}

int model_stream::finish() {
  state& s = *s_;
  if (int r = drain()) return r;
  s.workers_leave(false);
  if (int r = s.opened()) return s.fail(r);
  if (s.gathered > 0)
    if (int r = s.out.flush()) return s.fail(r);
  s.gathered = 0;
  return err_none;
}

int run_model(const model_state& m, int32_t ns, int fr, const engine_options& opt, sample_source& in,
              frame_sink& out) {
  model_stream stream(m, fr, opt, out);
  if (int rc = stream.status()) return rc;
  for (;;) {
    const int32_t nsmp = ns >= chunk_samples ? chunk_samples : ns;
    if (!in.next_chunk(nsmp)) {
      const int rc = stream.finish();
      return rc ? rc : err_short_input;
    }
    if (int rc = stream.push(nsmp, in)) return rc;
    if (ns <= chunk_samples) break;
    ns -= chunk_samples;
  }
  return stream.finish();
}

}  // namespace earmodel::detail
