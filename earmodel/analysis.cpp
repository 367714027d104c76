#include "earmodel/analysis.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "earmodel/engine.h"
#include "earmodel/errlog.h"
#include "earmodel/pool.h"

namespace earmodel::detail {

int frame_samples(float ms)
{
    const double exact = static_cast<double>(ms) / 1000 * frame_rate + 0.5;
    if (!(exact >= 1.0 && exact < 32768.0))
        return 0;
    return static_cast<int>(exact);
}

int run_model(const model_state& m, int32_t ns, int fr, const engine_options& opt, sample_source& in,
              frame_sink& out)
{
    EAR_MODEL* const e_m = m.e_m;
    const int nf = e_m->l_fi;
    const int block = opt.block > 0 ? opt.block : 8192;
    // Input, two pre-filtered blocks, the cascade rows, two sets of parallel rows, and two frame
    // buffers per detector.
    const std::size_t frame_doubles = static_cast<std::size_t>((block + fr - 1) / fr) * max_channels;
    const std::size_t rows_doubles = static_cast<std::size_t>(block) * (3 + 3 * nf);
    const std::size_t bytes = (rows_doubles + 4 * frame_doubles) * sizeof(double);
    double* const work = static_cast<double*>(opt.allocate ? opt.allocate(alloc_site::channel_vectors, bytes)
                                                           : std::malloc(bytes));
    if (!work)
        return err_alloc_vectors;
    struct release {
        double* p;
        ~release() { std::free(p); }
    } release_work{work};
    // Channels past the model's count are never written: their frame values stay 0.0.
    std::memset(work + rows_doubles, 0, 4 * frame_doubles * sizeof(double));
    block_engine eng{e_m, m.e_d, m.s_d, nf, block, frame_doubles, work, work + block, work + 3 * block,
                     work + static_cast<std::size_t>(3 + nf) * block, work + rows_doubles,
                     work + rows_doubles + 2 * frame_doubles};
    eng.fr = fr;

    if (int rc = out.open())
        return rc;

    int workers = opt.workers > 0 ? opt.workers : usable_cores();
    if (workers > nf)
        workers = nf;
    channel_pool pool(workers);
    eng.workers = pool.size();
    eng.make_groups();
    const std::function<void(int)> job = [&eng](int w) { eng.work(w); };

    // Frames of the block computed last, handed over while the workers run the next block.
    int pending = 0, pending_buf = 0;
    auto write_pending = [&]() -> int {
        const double* env = eng.env_bufs + pending_buf * eng.frame_size;
        const double* syn = eng.syn_bufs + pending_buf * eng.frame_size;
        for (int f = 0; f < pending; ++f)
            if (int rc = out.frame(env + f * max_channels, syn + f * max_channels))
                return rc;
        pending = 0;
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
                if (ns <= chunk_samples)
                    return 0;
                ns -= chunk_samples;
            }
            nsmp = ns >= chunk_samples ? chunk_samples : ns;
            j0 = 0;
            if (!in.next_chunk(nsmp))
                return -1;
        }
    };

    // Frames that start in a block of n samples whose first frame starts at `first`.
    auto frames_of = [&](int n, int first) { return first < n ? (n - first + fr - 1) / fr : 0; };
    // Each step starts the block in `buf` (if any) and, with several workers, finishes the one
    // started in the step before; meanwhile the driver thread reads and pre-filters the block
    // after and hands over the frames finished in the step before.
    const bool piped = eng.workers > 1;
    bool short_read = false, has_cur = false;
    int buf = 0, cur_buf = 0, n = 0, first = 0, cur_n = 0, cur_first = 0;
    int have = next_block(&n, &first);
    if (have > 0)
        eng.prepare(n, first, buf);
    short_read = have < 0;
    while (have > 0 || has_cur) {
        eng.begin(has_cur ? cur_buf : -1, have > 0 ? buf : -1);
        pool.start(job);
        int next_n = 0, next_first = 0, have_next = 0;
        if (have > 0) {
            have_next = next_block(&next_n, &next_first);
            if (have_next > 0)
                eng.prepare(next_n, next_first, buf ^ 1);
            short_read = have_next < 0;
        }
        const int rc = write_pending();
        pool.finish();
        eng.end();
        if (rc != err_none)
            return rc;
        if (piped) {
            pending = has_cur ? frames_of(cur_n, cur_first) : 0;
            pending_buf = cur_buf;
            has_cur = have > 0;
            cur_buf = buf;
            cur_n = n;
            cur_first = first;
        } else {
            pending = frames_of(n, first);
            pending_buf = buf;
        }
        buf ^= 1;
        n = next_n;
        first = next_first;
        have = have_next;
    }
    if (int rc = write_pending())
        return rc;
    return short_read ? err_short_input : err_none;
}

}  // namespace earmodel::detail
