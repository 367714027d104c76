#include "earmodel/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "earmodel/ear.h"
#include "earmodel/envelope.h"
#include "earmodel/errlog.h"
#include "earmodel/esr.h"
#include "earmodel/init.h"
#include "earmodel/model.h"
#include "earmodel/synchro.h"

namespace {

constexpr int32_t chunk_samples = 32756;   // samples per read of input.am
constexpr double frame_rate = 16000.0;     // the frame length is converted at this rate, whatever fs is

// Workers that share out the channels of one block.  The caller is one of them once it has
// written the previous block's frames; the others wait for the next block.  Which worker runs a
// channel never changes a result: channels share no state once the cascade has run.
class channel_pool {
public:
    explicit channel_pool(int workers)
    {
        for (int i = 1; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { loop(); });
            } catch (...) {
                break;   // fewer workers, same results
            }
        }
    }

    ~channel_pool()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

    int size() const { return static_cast<int>(threads_.size()) + 1; }

    // Sets every other worker on job; the caller goes on with its own work meanwhile.
    void start(const std::function<void()>& job)
    {
        if (threads_.empty())
            return;
        {
            std::lock_guard<std::mutex> lk(m_);
            job_ = &job;
            remaining_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        start_.notify_all();
    }

    // Runs job on the caller too and returns when every worker has finished it.
    void finish(const std::function<void()>& job)
    {
        job();
        if (threads_.empty())
            return;
        std::unique_lock<std::mutex> lk(m_);
        done_.wait(lk, [this] { return remaining_ == 0; });
        job_ = nullptr;
    }

private:
    void loop()
    {
        unsigned long seen = 0;
        for (;;) {
            const std::function<void()>* job;
            {
                std::unique_lock<std::mutex> lk(m_);
                start_.wait(lk, [&] { return stop_ || generation_ != seen; });
                if (stop_)
                    return;
                seen = generation_;
                job = job_;
            }
            (*job)();
            std::lock_guard<std::mutex> lk(m_);
            if (--remaining_ == 0)
                done_.notify_one();
        }
    }

    std::mutex m_;
    std::condition_variable start_, done_;
    const std::function<void()>* job_ = nullptr;
    unsigned long generation_ = 0;
    int remaining_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The model over blocks of samples: the pre-filter and the cascade of series sections first, for
// all channels, then each channel's parallel section, hair-cell chain and both detectors on its
// own, channels spread over the workers.  Every double is the one the per-sample stages compute;
// the detectors' outputs are only formed at the frame starts, where the driver takes them.
struct block_engine {
    EAR_MODEL* e_m;
    ENVELOPE_DETECTOR* e_d;
    SYNCHRONY_DETECTOR* s_d;
    int nf;
    int block;
    double* x;         // block input
    double* pre;       // pre-filtered block
    double* series;    // nf rows of `block`: each channel's series output
    double* env_bufs;  // two buffers, one per block in flight: 40 envelope values per frame
    double* syn_bufs;  // the same for the synchrony values
    double* env_out = nullptr;   // the buffers of the block being computed
    double* syn_out = nullptr;
    std::atomic<int> next_group{0};

    // Parameters of the block in progress, read by the workers.
    int n = 0, first_frame = 0, fr = 1, lanes = 1, groups = 0;

    // Runs channels c0 .. c0 + L - 1 over the block side by side: their recursions are
    // independent, so the processor overlaps them.  The block is taken in sub-blocks and passes:
    // the parallel sections' recursion, the transduction (library calls, no state), the
    // adaptation chain, then both detectors.  Each pass runs the step functions of the stages on
    // local copies of the channels' state, so each channel's doubles are exactly theirs.
    template <int L>
    void run_group(int c0) const
    {
        const double* in[L];
        FILTERING_ELEMENT f[L];
        ADAPTATION_ELEMENT ad[L];
        SYNCHRONY_REDUCTION_ELEMENT sr[L];
        RAPID_ADAPTATION_ELEMENT ra[L];
        LINEAR_SMOOTHING_ELEMENT ls[L];
        DELAYING_ELEMENT de[L];
        ENVELOPE_DETECTOR_ELEMENT ed[L];
        int j2[L];
        bool midpoint[L];
        double weight[L];
        for (int l = 0; l < L; ++l) {
            const int c = c0 + l;
            in[l] = series + static_cast<long>(c) * block;
            f[l] = e_m->fie[c];
            ad[l] = e_m->ade[c];
            sr[l] = e_m->sre[c];
            ra[l] = e_m->rae[c];
            ls[l] = e_d->lse[c];
            de[l] = s_d->dee[c];
            ed[l] = s_d->ede[c];
            j2[l] = static_cast<int>(s_d->delay_de[c]);
            midpoint[l] = synchrony_midpoint_(c);
            weight[l] = ::pow(s_d->beta_di, s_d->delay_de[c]);   // the same every sample
        }
        const EAR_SHARED k = ear_shared_(e_m);
        const double a_ls[3] = {e_d->a_ls[0], e_d->a_ls[1], e_d->a_ls[2]};
        const double b_ls[3] = {e_d->b_ls[0], e_d->b_ls[1], e_d->b_ls[2]};
        const double gain_ls = e_d->gain_ls;
        const double a_ed[3] = {s_d->a_ed[0], s_d->a_ed[1], s_d->a_ed[2]};
        const double b_ed[3] = {s_d->b_ed[0], s_d->b_ed[1], s_d->b_ed[2]};

        constexpr int span = 256;
        double v[L][span];
        double ys[L][span], yd[L][span];   // smoother outputs at the frame starts of the sub-block
        int next = first_frame;
        int frame_base = 0;   // frames of the block before this sub-block
        for (int t0 = 0; t0 < n; t0 += span) {
            const int m = n - t0 < span ? n - t0 : span;
            for (int t = 0; t < m; ++t) {
#pragma GCC unroll 4
                for (int l = 0; l < L; ++l)
                    v[l][t] = filter_parallel_(in[l][t0 + t], f[l]);
            }
            for (int l = 0; l < L; ++l)
                for (int t = 0; t < m; ++t)
                    v[l][t] = transduction_(v[l][t], k);
            for (int t = 0; t < m; ++t) {
#pragma GCC unroll 4
                for (int l = 0; l < L; ++l)
                    v[l][t] = adaptation_(v[l][t], ad[l], sr[l], ra[l], k);
            }
            int frames = 0;
            for (int t = 0; t < m; ++t) {
                const bool frame = t0 + t == next;
#pragma GCC unroll 4
                for (int l = 0; l < L; ++l) {
                    double ye = envelope_step_(v[l][t], ls[l], a_ls, b_ls);
                    synchrony_step_(v[l][t], de[l], ed[l], j2[l], midpoint[l], weight[l], a_ed, b_ed, &ys[l][frames],
                                    &yd[l][frames]);
                    if (frame)
                        env_out[(frame_base + frames) * max_channels + c0 + l] = ye * gain_ls;
                }
                if (frame) {
                    ++frames;
                    next += fr;
                }
            }
            for (int l = 0; l < L; ++l)
                for (int i = 0; i < frames; ++i)
                    syn_out[(frame_base + i) * max_channels + c0 + l] =
                        synchrony_output_(ys[l][i], yd[l][i], s_d->gain_ed, s_d->delta_di, s_d->a0_tr);
            frame_base += frames;
        }
        for (int l = 0; l < L; ++l) {
            const int c = c0 + l;
            std::memcpy(e_m->fie[c].d_p_fi, f[l].d_p_fi, sizeof f[l].d_p_fi);
            e_m->ade[c] = ad[l];
            e_m->sre[c] = sr[l];
            e_m->rae[c] = ra[l];
            e_d->lse[c] = ls[l];
            s_d->dee[c] = de[l];
            s_d->ede[c] = ed[l];
        }
    }

    // Takes groups of `lanes` channels until none is left.
    void work()
    {
        for (int g; (g = next_group.fetch_add(1)) < groups;) {
            const int c = g * lanes;
            const int count = nf - c < lanes ? nf - c : lanes;
            if (count == 4)
                run_group<4>(c);
            else if (count == 2)
                run_group<2>(c);
            else
                for (int i = 0; i < count; ++i)
                    run_group<1>(c + i);
        }
    }

    // Readies n samples of x whose frames start at first_frame, first_frame + fr, ..., into
    // frame buffer `buf`: the pre-filter and the cascade, which every channel needs first.
    void prepare(int n_, int first_, int fr_, int buf)
    {
        n = n_;
        first_frame = first_;
        fr = fr_;
        env_out = env_bufs + static_cast<std::size_t>(buf) * block * max_channels;
        syn_out = syn_bufs + static_cast<std::size_t>(buf) * block * max_channels;
        ear_prefilter_block_(x, pre, n, e_m);
        ear_cascade_block_(pre, series, block, n, e_m, static_cast<int16_t>(nf));
        next_group.store(0);
    }
};

struct files {
    std::FILE* err = nullptr;
    std::FILE* par = nullptr;
    std::FILE* input = nullptr;
    std::FILE* env = nullptr;
    std::FILE* syn = nullptr;
    void close_data()
    {
        for (std::FILE** f : {&par, &input, &env, &syn})
            if (*f) {
                std::fclose(*f);
                *f = nullptr;
            }
    }
};

void put_le_double(unsigned char* p, double v)
{
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Writes one frame of 40 values and raises the maximum; false when the file refuses it.
bool write_frame(std::FILE* f, const double* values, int nf, double* max)
{
    unsigned char b[8 * max_channels];
    for (int k = 0; k < max_channels; ++k) {
        double v = k < nf ? values[k] : 0.0;
        put_le_double(b + 8 * k, v);
        if (v > *max)
            *max = v;
    }
    return std::fwrite(b, 8, max_channels, f) == static_cast<size_t>(max_channels) && std::fflush(f) == 0;
}

bool write_progress(long frames)
{
    char s[32];
    int len = std::snprintf(s, sizeof s, "%ld\n", frames);
    int fd = ::open("curfr.am", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, s, len) == len;
    return ::close(fd) == 0 && ok;
}

}  // namespace

void earmodel_run(const run_options& opt)
{
    auto allocate = [&](alloc_site site, std::size_t size) -> void* {
        return opt.allocate ? opt.allocate(site, size) : std::malloc(size);
    };

    files fl;
    fl.err = std::fopen("out_err.am", "w");
    if (!fl.err)
        return;   // no log, no run: nothing could report how it went

    EAR_MODEL* e_m = nullptr;
    ENVELOPE_DETECTOR* e_d = nullptr;
    SYNCHRONY_DETECTOR* s_d = nullptr;
    unsigned char* BSigIn = nullptr;
    double* work = nullptr;
    auto release = [&] {
        std::free(e_m);
        std::free(s_d);
        std::free(e_d);
        std::free(work);
        std::free(BSigIn);
        e_m = nullptr;
        s_d = nullptr;
        e_d = nullptr;
        work = nullptr;
        BSigIn = nullptr;
    };
    auto fail = [&](int code) {
        release();
        fl.close_data();
        log_error_and_close(fl.err, code);
    };

    e_m = static_cast<EAR_MODEL*>(allocate(alloc_site::ear_model, sizeof(EAR_MODEL)));
    if (!e_m)
        return fail(err_alloc_ear_model);
    e_d = static_cast<ENVELOPE_DETECTOR*>(allocate(alloc_site::envelope_detector, sizeof(ENVELOPE_DETECTOR)));
    if (!e_d)
        return fail(err_alloc_envelope);
    s_d = static_cast<SYNCHRONY_DETECTOR*>(allocate(alloc_site::synchrony_detector, sizeof(SYNCHRONY_DETECTOR)));
    if (!s_d)
        return fail(err_alloc_synchrony);

    fl.par = std::fopen("am.par", "r");
    if (!fl.par)
        return fail(err_open_par);
    fl.input = std::fopen("input.am", "rb");
    if (!fl.input)
        return fail(err_open_input);

    unsigned long ns_read = 0;
    float fr_size_ms = 0;
    if (std::fscanf(fl.par, "%lu\n", &ns_read) != 1 || std::fscanf(fl.par, "%f", &fr_size_ms) != 1 ||
        ns_read > 0x7fffffffUL)
        return fail(err_read_par);
    int32_t ns = static_cast<int32_t>(ns_read);
    double fr_exact = static_cast<double>(fr_size_ms) / 1000 * frame_rate + 0.5;
    if (!(fr_exact >= 1.0 && fr_exact < 32768.0))
        return fail(err_bad_frame);
    const int16_t fr_size_sp = static_cast<int16_t>(fr_exact);

    BSigIn = static_cast<unsigned char*>(allocate(alloc_site::sample_buffer, 2 * chunk_samples));
    if (!BSigIn)
        return fail(err_alloc_bsigin);

    // The coefficient file and the input length are checked before any output is touched, so a
    // bad coeff.dat or a short input.am costs no earlier results.
    if (int rc = hearing_model_initialization_(e_m, e_d, s_d))
        return fail(rc);
    const int nf = e_m->l_fi;
    if (std::fseek(fl.input, 0, SEEK_END) == 0) {
        long size = std::ftell(fl.input);
        if (size >= 0 && size / 2 < static_cast<long>(ns))
            return fail(err_short_input);
        std::fseek(fl.input, 0, SEEK_SET);
    }

    const int block = opt.block > 0 ? opt.block : 2048;
    const std::size_t work_doubles = static_cast<std::size_t>(block) * (2 + nf + 4 * max_channels);
    work = static_cast<double*>(allocate(alloc_site::channel_vectors, work_doubles * sizeof(double)));
    if (!work)
        return fail(err_alloc_vectors);
    block_engine eng{e_m, e_d, s_d, nf, block,
                     work, work + block, work + 2 * block,
                     work + static_cast<std::size_t>(block) * (2 + nf),
                     work + static_cast<std::size_t>(block) * (2 + nf + 2 * max_channels)};

    fl.env = std::fopen("out_env.am", "wb");
    if (!fl.env)
        return fail(err_create_env);
    fl.syn = std::fopen("out_syn.am", "wb");
    if (!fl.syn)
        return fail(err_create_syn);

    int workers = opt.threads > 0 ? opt.threads : static_cast<int>(std::thread::hardware_concurrency());
    if (workers < 1)
        workers = 1;
    if (workers > nf)
        workers = nf;
    channel_pool pool(workers);
    // Side-by-side channels help a core as long as every worker still gets a fair share.
    eng.lanes = nf / (2 * pool.size()) >= 4 ? 4 : (nf / (2 * pool.size()) >= 2 ? 2 : 1);
    eng.groups = (nf + eng.lanes - 1) / eng.lanes;
    const std::function<void()> job = [&eng] { eng.work(); };

    int32_t n_AM_frames = 0;
    double env_max = -32767.0;
    double syn_max = -32767.0;
    // Frames of the block computed last, written while the workers run the next block.
    int pending = 0, pending_buf = 0;
    auto write_pending = [&]() -> int {
        const double* env = eng.env_bufs + static_cast<std::size_t>(pending_buf) * block * max_channels;
        const double* syn = eng.syn_bufs + static_cast<std::size_t>(pending_buf) * block * max_channels;
        for (int f = 0; f < pending; ++f) {
            ++n_AM_frames;
            if (!write_frame(fl.env, env + f * max_channels, nf, &env_max))
                return err_write_env;
            if (!write_frame(fl.syn, syn + f * max_channels, nf, &syn_max))
                return err_write_syn;
            if (!write_progress(n_AM_frames))
                return err_write_curfr;
        }
        pending = 0;
        return err_none;
    };
    int buf = 0;
    for (;;) {
        const int32_t nsmp = ns >= chunk_samples ? chunk_samples : ns;
        if (std::fread(BSigIn, 2, static_cast<size_t>(nsmp), fl.input) != static_cast<size_t>(nsmp))
            return fail(err_short_input);   // never analyse what an earlier chunk left in the buffer
        for (int32_t j0 = 0; j0 < nsmp; j0 += block) {
            const int n = static_cast<int>(nsmp - j0 < block ? nsmp - j0 : block);
            for (int t = 0; t < n; ++t) {
                const unsigned char* p = BSigIn + 2 * (j0 + t);
                eng.x[t] = static_cast<double>(static_cast<int16_t>(p[0] | (p[1] << 8)));
            }
            // Frames start where the index inside the chunk is a multiple of the frame length.
            const int first = static_cast<int>((fr_size_sp - j0 % fr_size_sp) % fr_size_sp);
            eng.prepare(n, first, fr_size_sp, buf);
            pool.start(job);
            const int rc = write_pending();
            pool.finish(job);
            if (rc != err_none)
                return fail(rc);
            pending = first < n ? (n - first + fr_size_sp - 1) / fr_size_sp : 0;
            pending_buf = buf;
            buf ^= 1;
        }
        // A chunk's frames are all written before the next chunk is read.
        if (int rc = write_pending())
            return fail(rc);
        if (ns > chunk_samples)
            ns -= chunk_samples;
        else
            break;
    }

    release();
    bool closed = std::fclose(fl.env) == 0;
    fl.env = nullptr;
    bool closed_syn = std::fclose(fl.syn) == 0;
    fl.syn = nullptr;
    if (!closed)
        return fail(err_write_env);
    if (!closed_syn)
        return fail(err_write_syn);
    std::fclose(fl.err);
    fl.err = nullptr;
    fl.close_data();
    esr(env_max, syn_max, n_AM_frames);
}
