#include "earmodel/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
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

// The workers of one block.  With one worker the driver runs the block itself once it has
// written the previous block's frames; otherwise every worker is a thread of its own and the
// driver reads, pre-filters and writes meanwhile.  Which worker runs what never changes a
// result: each double is formed by the same operations in the same order.
class channel_pool {
public:
    explicit channel_pool(int workers)
    {
        if (workers > 1)
            for (int i = 0; i < workers; ++i) {
                try {
                    threads_.emplace_back([this, i] { loop(i); });
                } catch (...) {
                    break;   // fewer workers, same results
                }
            }
        // One thread alone is no help: the driver does the work then.
        if (threads_.size() == 1) {
            stop_all();
            threads_.clear();
        }
    }

    ~channel_pool() { stop_all(); }

    int size() const { return threads_.empty() ? 1 : static_cast<int>(threads_.size()); }

    // Sets the workers on job(worker); returns at once.
    void start(const std::function<void(int)>& job)
    {
        job_ = &job;
        if (threads_.empty())
            return;
        {
            std::lock_guard<std::mutex> lk(m_);
            remaining_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        start_.notify_all();
    }

    // Returns when every worker has finished the job (running it here when there are no threads).
    void finish()
    {
        if (threads_.empty()) {
            (*job_)(0);
            return;
        }
        std::unique_lock<std::mutex> lk(m_);
        done_.wait(lk, [this] { return remaining_ == 0; });
    }

private:
    void stop_all()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }

    void loop(int worker)
    {
        unsigned long seen = 0;
        for (;;) {
            const std::function<void(int)>* job;
            {
                std::unique_lock<std::mutex> lk(m_);
                start_.wait(lk, [&] { return stop_ || generation_ != seen; });
                if (stop_)
                    return;
                seen = generation_;
                job = job_;
            }
            (*job)(worker);
            std::lock_guard<std::mutex> lk(m_);
            if (--remaining_ == 0)
                done_.notify_one();
        }
    }

    std::mutex m_;
    std::condition_variable start_, done_;
    const std::function<void(int)>* job_ = nullptr;
    unsigned long generation_ = 0;
    int remaining_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// A synchrony delay line held twice over for a block's run: every value stands at i and at
// i + 124, so reading tap k is one load at head + k - 1 and never wraps.
struct doubled_line {
    double d[2 * delay_places];
    int head;
    void load(const DELAYING_ELEMENT& de)
    {
        for (int i = 0; i < delay_places; ++i)
            d[i] = d[i + delay_places] = de.d_de[i];
        head = de.head;
    }
    void store(DELAYING_ELEMENT& de) const
    {
        std::memcpy(de.d_de, d, sizeof de.d_de);
        de.head = static_cast<int16_t>(head);
    }
    double tap(int k) const { return d[head + k - 1]; }
    void shift(double v)
    {
        head = head == 0 ? delay_places - 1 : head - 1;
        d[head] = v;
        d[head + delay_places] = v;
    }
};

// What a channel group runs over the block: everything, or (with several workers) the parallel
// sections alone and, once every row is through the transduction, the rest.
enum class passes { all, parallel, after_transduction };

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
    std::size_t frame_size;   // doubles of one frame buffer: 40 per frame a block can start
    double* x;         // block input
    double* pre_bufs;  // two pre-filtered blocks, one per block in flight
    double* series;    // nf rows of `block`: each channel's series output
    double* row_bufs;  // two sets of nf rows of `block`, one per block in flight: each channel's
                       // parallel output, then its transduction
    double* env_bufs;      // two buffers: 40 envelope values per frame of the block
    double* syn_bufs;      // the same for the synchrony values
    int fr = 1;
    // The channel groups of a block, largest first: first channel and count (4, 2 or 1).
    struct channel_group {
        int c0, count;
    };
    channel_group group_list[max_channels] = {};
    int groups = 0;
    int workers = 1;

    // The blocks the workers run, set only while they wait.  With several workers a step
    // finishes the current block (the rest of each channel) and starts the next one (cascade,
    // parallel sections and their transduction); a single worker runs the next block whole.
    struct block_run {
        int n, first_frame;   // samples, first frame start
        const double* pre;    // pre-filtered samples
        double* rows;         // its parallel outputs, then their transduction
        double* env_out;      // frame values
        double* syn_out;
    };
    block_run cur = {}, nxt = {};
    bool has_cur = false, has_next = false;

    // What prepare() left in each set of buffers.
    struct prepared {
        int n, first_frame;
    } ready[2] = {};

    // Runs channels c0 .. c0 + L - 1 over the block (the driver uses it for single channels;
    // run_pairs below runs them two to a register).  The block is taken in sub-blocks and passes:
    // the parallel sections' recursion, the transduction (library calls, no state), the
    // adaptation chain, then both detectors.  Each pass runs the step functions of the stages on
    // local copies of the channels' state, so each channel's doubles are exactly theirs.
    template <int L, passes P>
    void run_group(int c0) const
    {
        const block_run& b = P == passes::after_transduction ? cur : nxt;
        const int n = b.n;
        double* const env_out = b.env_out;
        double* const syn_out = b.syn_out;
        double* const rows = b.rows;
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
            // Each part touches only its own stages' state: the parallel section of the next block
            // and the rest of the current one may run at once on different workers.
            if constexpr (P != passes::after_transduction) {
                // Only the parallel section: the cascade's series sections are run beforehand.
                std::memcpy(f[l].a_p_fi, e_m->fie[c].a_p_fi, sizeof f[l].a_p_fi);
                std::memcpy(f[l].b_p_fi, e_m->fie[c].b_p_fi, sizeof f[l].b_p_fi);
                std::memcpy(f[l].d_p_fi, e_m->fie[c].d_p_fi, sizeof f[l].d_p_fi);
                f[l].ovg_fi = e_m->fie[c].ovg_fi;
            }
            if constexpr (P == passes::parallel)
                continue;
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
        int next = b.first_frame;
        int frame_base = 0;   // frames of the block before this sub-block
        for (int t0 = 0; t0 < n; t0 += span) {
            const int m = n - t0 < span ? n - t0 : span;
            if constexpr (P == passes::after_transduction) {
                for (int l = 0; l < L; ++l)
                    std::memcpy(v[l], rows + static_cast<long>(c0 + l) * block + t0, m * sizeof(double));
            } else {
                for (int t = 0; t < m; ++t) {
#pragma GCC unroll 4
                    for (int l = 0; l < L; ++l)
                        v[l][t] = filter_parallel_(in[l][t0 + t], f[l]);
                }
            }
            if constexpr (P == passes::parallel) {
                for (int l = 0; l < L; ++l)
                    std::memcpy(rows + static_cast<long>(c0 + l) * block + t0, v[l], m * sizeof(double));
                continue;
            }
            if constexpr (P == passes::all)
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
            if constexpr (P != passes::after_transduction)
                std::memcpy(e_m->fie[c].d_p_fi, f[l].d_p_fi, sizeof f[l].d_p_fi);
            if constexpr (P == passes::parallel)
                continue;
            e_m->ade[c] = ad[l];
            e_m->sre[c] = sr[l];
            e_m->rae[c] = ra[l];
            e_d->lse[c] = ls[l];
            s_d->dee[c] = de[l];
            s_d->ede[c] = ed[l];
        }
    }

    // Two channels per vector register: element-wise IEEE operations, so each element gets the
    // very double the scalar step would (the build contracts nothing into fused operations).
    typedef double pair_t __attribute__((vector_size(16)));

    static pair_t mag(pair_t v) { return v < 0 ? -v : v; }

    // Channels c0 .. c0 + 2V - 1 side by side, V pairs, in the passes of run_group: the same
    // operations as direct44_, adaptation_, direct40_, direct10_, envelope_step_ and the
    // smoothers of synchrony_step_, in the same order, written for pairs.
    template <int V, passes P>
    void run_pairs(int c0) const
    {
        const block_run& b = P == passes::after_transduction ? cur : nxt;
        const int n = b.n;
        double* const env_out = b.env_out;
        double* const syn_out = b.syn_out;
        double* const rows = b.rows;
        constexpr int L = 2 * V;
        constexpr int span = 256;
        const EAR_SHARED k = ear_shared_(e_m);
        pair_t pa[5][V], pb[5][V], pd[5][V], ovg[V];
        pair_t sn[V], cn[V], srd[5][V], rad[2][V];
        pair_t lsd[3][V], sumd[3][V], difd[3][V];
        doubled_line de[L];
        int j2[L];
        bool midpoint[L];
        double weight[L];
        for (int l = 0; l < L; ++l) {
            const int c = c0 + l, p = l / 2, e = l % 2;
            const FILTERING_ELEMENT& f = e_m->fie[c];
            // Each part touches only its own stages' state (see run_group).
            if constexpr (P != passes::after_transduction) {
                for (int i = 0; i < 5; ++i) {
                    pa[i][p][e] = f.a_p_fi[i];
                    pb[i][p][e] = f.b_p_fi[i];
                    pd[i][p][e] = f.d_p_fi[i];
                }
                ovg[p][e] = f.ovg_fi;
            }
            if constexpr (P == passes::parallel)
                continue;
            for (int i = 0; i < 5; ++i)
                srd[i][p][e] = e_m->sre[c].d_sr[i];
            sn[p][e] = e_m->ade[c].sn_ad;
            cn[p][e] = e_m->ade[c].cn_ad;
            rad[0][p][e] = e_m->rae[c].d_ra[0];
            rad[1][p][e] = e_m->rae[c].d_ra[1];
            for (int i = 0; i < 3; ++i) {
                lsd[i][p][e] = e_d->lse[c].d_ls[i];
                sumd[i][p][e] = s_d->ede[c].d_sum_ed[i];
                difd[i][p][e] = s_d->ede[c].d_dif_ed[i];
            }
            de[l].load(s_d->dee[c]);
            j2[l] = static_cast<int>(s_d->delay_de[c]);
            midpoint[l] = synchrony_midpoint_(c);
            weight[l] = ::pow(s_d->beta_di, s_d->delay_de[c]);   // the same every sample
        }
        auto all = [](double v) { return pair_t{v, v}; };
        const pair_t sr1 = all(k.a_sr[1]), sr2 = all(k.a_sr[2]), sr3 = all(k.a_sr[3]), sr4 = all(k.a_sr[4]);
        const pair_t sr_b0 = all(k.b_sr[0]), gain_sr = all(k.gain_sr);
        const pair_t ra1 = all(k.a_ra[1]), ra_b0 = all(k.b_ra[0]), gain_ra = all(k.gain_ra);
        const pair_t mua = all(k.mua_ad), ts = all(k.ts), mub = all(k.mub_ad);
        const pair_t ls1 = all(e_d->a_ls[1]), ls2 = all(e_d->a_ls[2]);
        const pair_t ed1 = all(s_d->a_ed[1]), ed2 = all(s_d->a_ed[2]);
        const double ls_b0 = e_d->b_ls[0], gain_ls = e_d->gain_ls, ed_b0 = s_d->b_ed[0];
        const pair_t one = all(1.0), zero = all(0.0);

        pair_t v[span][V];
        double ysum[L][span], ydif[L][span];
        const double* in[L];
        for (int l = 0; l < L; ++l)
            in[l] = series + static_cast<long>(c0 + l) * block;
        int next = b.first_frame;
        int frame_base = 0;
        for (int t0 = 0; t0 < n; t0 += span) {
            const int m = n - t0 < span ? n - t0 : span;

            if constexpr (P == passes::after_transduction) {
                for (int t = 0; t < m; ++t)
                    _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p)
                        v[t][p] = pair_t{rows[static_cast<long>(c0 + 2 * p) * block + t0 + t],
                                         rows[static_cast<long>(c0 + 2 * p + 1) * block + t0 + t]};
            } else {
            // direct44_ and the channel gain.
            for (int t = 0; t < m; ++t)
                _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p) {
                    const pair_t x = {in[2 * p][t0 + t], in[2 * p + 1][t0 + t]};
                    const pair_t w = x - pd[1][p] * pa[1][p] - pd[2][p] * pa[2][p] - pd[3][p] * pa[3][p] -
                                     pd[4][p] * pa[4][p];
                    const pair_t y = w * pb[0][p] + pd[1][p] * pb[1][p] + pd[2][p] * pb[2][p] +
                                     pd[3][p] * pb[3][p] + pd[4][p] * pb[4][p];
                    pd[4][p] = pd[3][p];
                    pd[3][p] = pd[2][p];
                    pd[2][p] = pd[1][p];
                    pd[1][p] = w;
                    v[t][p] = y * ovg[p];
                }
            _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p)
                pd[0][p] = pd[1][p];
            }
            if constexpr (P == passes::parallel) {
                for (int t = 0; t < m; ++t)
                    for (int l = 0; l < L; ++l)
                        rows[static_cast<long>(c0 + l) * block + t0 + t] = v[t][l / 2][l % 2];
                continue;
            }

            // Transduction: library calls, no state.
            if constexpr (P == passes::all)
                for (int t = 0; t < m; ++t)
                    _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p)
                        for (int e = 0; e < 2; ++e)
                            v[t][p][e] = transduction_(v[t][p][e], k);

            // Adaptation, direct40_ with its gain, direct10_ and the division.
            for (int t = 0; t < m; ++t)
                _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p) {
                    const pair_t s = sn[p], c = cn[p];
                    const auto inflow = s > c;
                    const pair_t c_next =
                        inflow ? mua * ts * s + c * (one - (mua + mub) * ts) : c * (one - mub * ts);
                    const pair_t out = inflow ? mua * (s - c) : zero;
                    sn[p] = v[t][p];
                    cn[p] = c_next;
                    const pair_t w = out - srd[1][p] * sr1 - srd[2][p] * sr2 - srd[3][p] * sr3 - srd[4][p] * sr4;
                    srd[4][p] = srd[3][p];
                    srd[3][p] = srd[2][p];
                    srd[2][p] = srd[1][p];
                    srd[1][p] = w;
                    const pair_t y = w * sr_b0 * gain_sr;
                    const pair_t u = y - rad[1][p] * ra1;
                    rad[1][p] = u;
                    v[t][p] = y / (one + gain_ra * (u * ra_b0));
                }
            _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p) {
                srd[0][p] = srd[1][p];
                rad[0][p] = rad[1][p];
            }

            // Synchrony delay lines, one channel at a time (ring form, synchro.h).
            auto line = [&](auto midpoint_line, int l) {
                doubled_line& d = de[l];
                const int j = j2[l];
                const double wt = weight[l];
                for (int t = 0; t < m; ++t) {
                    const double x = v[t][l / 2][l % 2];
                    if constexpr (decltype(midpoint_line)::value)
                        d.shift(x - (x - d.tap(1)) / 2.0);
                    const double dj2 = j == 0 ? x : d.tap(j);
                    const double sv = x + dj2;
                    ysum[l][t] = sv < 0 ? -sv : sv;
                    const double dv = x - wt * dj2;
                    ydif[l][t] = dv < 0 ? -dv : dv;
                    d.shift(x);
                }
            };
            for (int l = 0; l < L; ++l) {
                if (midpoint[l])
                    line(std::true_type{}, l);
                else
                    line(std::false_type{}, l);
            }

            // Envelope (direct20_ twice) and the synchrony smoothers (direct20_ each).
            int frames = 0;
            for (int t = 0; t < m; ++t) {
                const bool frame = t0 + t == next;
                _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p) {
                    const pair_t x = v[t][p];
                    const pair_t w1 = (mag(x) - lsd[1][p] * ls1) - lsd[2][p] * ls2;
                    lsd[2][p] = lsd[1][p];
                    lsd[1][p] = w1;
                    const pair_t w2 = (x - lsd[1][p] * ls1) - lsd[2][p] * ls2;
                    lsd[2][p] = lsd[1][p];
                    lsd[1][p] = w2;
                    const pair_t ys = {ysum[2 * p][t], ysum[2 * p + 1][t]};
                    const pair_t yd = {ydif[2 * p][t], ydif[2 * p + 1][t]};
                    const pair_t ws = (ys - sumd[1][p] * ed1) - sumd[2][p] * ed2;
                    sumd[2][p] = sumd[1][p];
                    sumd[1][p] = ws;
                    const pair_t wd = (yd - difd[1][p] * ed1) - difd[2][p] * ed2;
                    difd[2][p] = difd[1][p];
                    difd[1][p] = wd;
                    if (frame)
                        for (int e = 0; e < 2; ++e) {
                            const int l = 2 * p + e;
                            env_out[(frame_base + frames) * max_channels + c0 + l] = w2[e] * ls_b0 * gain_ls;
                            ysum[l][frames] = ws[e] * ed_b0;
                            ydif[l][frames] = wd[e] * ed_b0;
                        }
                }
                if (frame) {
                    ++frames;
                    next += fr;
                }
            }
            _Pragma("GCC unroll 4") for (int p = 0; p < V; ++p) {
                lsd[0][p] = lsd[1][p];
                sumd[0][p] = sumd[1][p];
                difd[0][p] = difd[1][p];
            }
            for (int l = 0; l < L; ++l)
                for (int i = 0; i < frames; ++i)
                    syn_out[(frame_base + i) * max_channels + c0 + l] =
                        synchrony_output_(ysum[l][i], ydif[l][i], s_d->gain_ed, s_d->delta_di, s_d->a0_tr);
            frame_base += frames;
        }

        for (int l = 0; l < L; ++l) {
            const int c = c0 + l, p = l / 2, e = l % 2;
            if constexpr (P != passes::after_transduction)
                for (int i = 0; i < 5; ++i)
                    e_m->fie[c].d_p_fi[i] = pd[i][p][e];
            if constexpr (P == passes::parallel)
                continue;
            for (int i = 0; i < 5; ++i)
                e_m->sre[c].d_sr[i] = srd[i][p][e];
            e_m->ade[c].sn_ad = sn[p][e];
            e_m->ade[c].cn_ad = cn[p][e];
            e_m->rae[c].d_ra[0] = rad[0][p][e];
            e_m->rae[c].d_ra[1] = rad[1][p][e];
            for (int i = 0; i < 3; ++i) {
                e_d->lse[c].d_ls[i] = lsd[i][p][e];
                s_d->ede[c].d_sum_ed[i] = sumd[i][p][e];
                s_d->ede[c].d_dif_ed[i] = difd[i][p][e];
            }
            de[l].store(s_d->dee[c]);
        }
    }

    template <passes P>
    void run(int g) const
    {
        const int c = group_list[g].c0;
        const int count = group_list[g].count;
        if (count == 4)
            run_pairs<2, P>(c);
        else if (count == 2)
            run_pairs<1, P>(c);
        else
            run_group<1, P>(c);
    }

    // A step with several workers, in the order the pieces are claimed: the next block's cascade
    // cut in time; the rest of the current block, channel group by group (its rows were
    // transduced in the step before); the next block's parallel sections, group by group, once
    // the whole cascade is through; and their transduction in equal pieces, row after row, each
    // once the groups of its rows are through.  The small pieces come last and even out the
    // workers' ends; a worker the system holds back delays nobody.
    static constexpr int max_pieces = 8 * max_channels;
    int cascade_pieces = 0, rest_groups = 0, parallel_groups = 0, transduction_pieces = 0;
    alignas(64) std::atomic<int> claimed = 0;      // pieces handed out
    alignas(64) std::atomic<int> cascade_done = 0;  // cascade pieces finished
    alignas(64) std::atomic<int> finished = 0;      // pieces finished, for waiting on
    std::atomic<bool> parallel_done[max_channels] = {};   // which groups' parallel sections are through

    void set_pieces()
    {
        cascade_pieces = has_next ? workers : 0;
        rest_groups = has_cur ? groups : 0;
        parallel_groups = has_next ? groups : 0;
        transduction_pieces = has_next ? 8 * workers : 0;
        for (int g = 0; g < groups; ++g)
            parallel_done[g].store(false, std::memory_order_relaxed);
        cascade_done.store(0, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
        claimed.store(0, std::memory_order_relaxed);
    }

    // Waits until ready() holds; each finished piece wakes the waiters to look again.
    template <class F>
    void wait_for(F ready)
    {
        for (;;) {
            const int d = finished.load(std::memory_order_acquire);
            if (ready())
                return;
            finished.wait(d, std::memory_order_acquire);
        }
    }

    // Samples j of the next block's rows, counted row after row, in transduction piece i.
    long piece_begin(int i) const { return static_cast<long>(nf) * nxt.n * i / transduction_pieces; }

    void piece(int i)
    {
        if (i < cascade_pieces) {
            const long n = nxt.n;
            const long a = n * i / cascade_pieces, b = n * (i + 1) / cascade_pieces;
            ear_cascade_slice_(nxt.pre, series, block, static_cast<int>(a), static_cast<int>(b), e_m,
                               static_cast<int16_t>(nf));
            cascade_done.fetch_add(1, std::memory_order_release);
        } else if ((i -= cascade_pieces) < rest_groups) {
            run<passes::after_transduction>(i);
        } else if ((i -= rest_groups) < parallel_groups) {
            wait_for([&] { return cascade_done.load(std::memory_order_acquire) == cascade_pieces; });
            run<passes::parallel>(i);
            parallel_done[i].store(true, std::memory_order_release);
        } else {
            i -= parallel_groups;
            const long n = nxt.n;
            const long j0 = piece_begin(i), j1 = piece_begin(i + 1);
            // Rows j0 / n .. (j1 - 1) / n: every group that holds one of them must be through.
            wait_for([&] {
                for (int g = 0; g < groups; ++g) {
                    const long c0 = group_list[g].c0, c1 = c0 + group_list[g].count;
                    if (c0 * n < j1 && c1 * n > j0 && !parallel_done[g].load(std::memory_order_acquire))
                        return false;
                }
                return true;
            });
            const EAR_SHARED k = ear_shared_(e_m);
            double* const rows = nxt.rows;
            for (long j = j0; j < j1;) {
                const long c = j / n, t = j % n;
                const long len = j1 - j < n - t ? j1 - j : n - t;
                double* r = rows + c * block + t;
                for (long u = 0; u < len; ++u)
                    r[u] = transduction_(r[u], k);
                j += len;
            }
        }
        finished.fetch_add(1, std::memory_order_release);
        finished.notify_all();
    }

    // Worker w's part of the step.  Alone, it runs the cascade and then every channel whole.
    void work(int)
    {
        if (workers == 1) {
            ear_cascade_slice_(nxt.pre, series, block, 0, nxt.n, e_m, static_cast<int16_t>(nf));
            for (int g = 0; g < groups; ++g)
                run<passes::all>(g);
            return;
        }
        const int pieces = cascade_pieces + rest_groups + parallel_groups + transduction_pieces;
        for (int i; (i = claimed.fetch_add(1, std::memory_order_relaxed)) < pieces;)
            piece(i);
    }

    // The cascade's state past the next block, once every piece has read the state before it.
    void end()
    {
        if (has_next)
            ear_cascade_end_(nxt.pre, series, block, nxt.n, e_m, static_cast<int16_t>(nf));
    }

    // Pre-filters the n samples of x into buffer set `buf`; their frames start at first_frame,
    // first_frame + fr, ...  The driver does this for the next block while the workers run the
    // current one: only the pre-filter's state is touched, which the workers never read.
    void prepare(int n_, int first_, int buf)
    {
        ready[buf] = {n_, first_};
        ear_prefilter_block_(x, pre_bufs + static_cast<std::size_t>(buf) * block, n_, e_m);
    }

    // Hands the blocks in buffer sets cur_buf and next_buf (-1: none) to the workers.
    void begin(int cur_buf, int next_buf)
    {
        auto take = [this](int buf) {
            return block_run{ready[buf].n, ready[buf].first_frame, pre_bufs + static_cast<std::size_t>(buf) * block,
                             row_bufs + static_cast<std::size_t>(buf) * nf * block,
                             env_bufs + buf * frame_size, syn_bufs + buf * frame_size};
        };
        has_cur = cur_buf >= 0;
        has_next = next_buf >= 0;
        if (has_cur)
            cur = take(cur_buf);
        if (has_next)
            nxt = take(next_buf);
        set_pieces();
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

// curfr.am is rewritten in place rather than emptied first: an observer never finds it empty,
// and the file system is not made to flush it at every frame (as it does for a file truncated to
// nothing and written again).  The count only grows, so only the first write of a run, over what
// an earlier run left, has to cut the file to its new length.
bool write_progress(long frames, bool first)
{
    char s[32];
    int len = std::snprintf(s, sizeof s, "%ld\n", frames);
    int fd = ::open("curfr.am", O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return false;
    bool ok = ::pwrite(fd, s, len, 0) == len && (!first || ::ftruncate(fd, len) == 0);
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

    const int block = opt.block > 0 ? opt.block : 8192;
    // Input, two pre-filtered blocks, the cascade rows, two sets of parallel rows, and two frame
    // buffers per detector.
    const std::size_t frame_doubles = static_cast<std::size_t>((block + fr_size_sp - 1) / fr_size_sp) * max_channels;
    const std::size_t rows_doubles = static_cast<std::size_t>(block) * (3 + 3 * nf);
    work = static_cast<double*>(
        allocate(alloc_site::channel_vectors, (rows_doubles + 4 * frame_doubles) * sizeof(double)));
    if (!work)
        return fail(err_alloc_vectors);
    block_engine eng{e_m, e_d, s_d, nf, block, frame_doubles, work, work + block, work + 3 * block,
                     work + static_cast<std::size_t>(3 + nf) * block, work + rows_doubles,
                     work + rows_doubles + 2 * frame_doubles};
    eng.fr = fr_size_sp;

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
    eng.workers = pool.size();
    // Channels side by side make a core's recursions faster (four cost about 2.3 times one, two
    // about 1.4 times).  Each worker's even share of the channels is cut into fours, then a two
    // and a one; claimed largest first, the groups leave every worker about the same work.
    for (int w = 0; w < eng.workers; ++w) {
        int c = nf * w / eng.workers;
        const int end = nf * (w + 1) / eng.workers;
        for (int size : {4, 2, 1})
            for (; end - c >= size; c += size)
                eng.group_list[eng.groups++] = {c, size};
    }
    std::stable_sort(eng.group_list, eng.group_list + eng.groups,
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    const std::function<void(int)> job = [&eng](int w) { eng.work(w); };

    int32_t n_AM_frames = 0;
    double env_max = -32767.0;
    double syn_max = -32767.0;
    // Frames of the block computed last, written while the workers run the next block.
    int pending = 0, pending_buf = 0;
    auto write_pending = [&]() -> int {
        const double* env = eng.env_bufs + pending_buf * eng.frame_size;
        const double* syn = eng.syn_bufs + pending_buf * eng.frame_size;
        for (int f = 0; f < pending; ++f) {
            ++n_AM_frames;
            if (!write_frame(fl.env, env + f * max_channels, nf, &env_max))
                return err_write_env;
            if (!write_frame(fl.syn, syn + f * max_channels, nf, &syn_max))
                return err_write_syn;
            if (!write_progress(n_AM_frames, n_AM_frames == 1))
                return err_write_curfr;
        }
        pending = 0;
        return err_none;
    };
    // The blocks in input order: chunks of input.am, cut into blocks.
    int32_t nsmp = -1, j0 = 0;
    auto next_block = [&](int* n, int* first) -> int {
        for (;;) {
            if (nsmp >= 0 && j0 < nsmp) {
                *n = static_cast<int>(nsmp - j0 < block ? nsmp - j0 : block);
                // Frames start where the index inside the chunk is a multiple of the frame length.
                *first = static_cast<int>((fr_size_sp - j0 % fr_size_sp) % fr_size_sp);
                for (int t = 0; t < *n; ++t) {
                    const unsigned char* p = BSigIn + 2 * (j0 + t);
                    eng.x[t] = static_cast<double>(static_cast<int16_t>(p[0] | (p[1] << 8)));
                }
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
            // Never analyse what an earlier chunk left in the buffer.
            if (std::fread(BSigIn, 2, static_cast<size_t>(nsmp), fl.input) != static_cast<size_t>(nsmp))
                return -1;
        }
    };

    // Frames that start in a block of n samples whose first frame starts at `first`.
    auto frames_of = [&](int n, int first) { return first < n ? (n - first + fr_size_sp - 1) / fr_size_sp : 0; };
    // Each step starts the block in `buf` (if any) and, with several workers, finishes the one
    // started in the step before; meanwhile the driver reads and pre-filters the block after and
    // writes the frames finished in the step before.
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
            return fail(rc);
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
        return fail(rc);
    if (short_read)
        return fail(err_short_input);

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
