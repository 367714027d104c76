// The block engine: the model over blocks of samples, its kernels, the doubled synchrony delay
// lines and the schedule of pieces that a step hands to the workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "earmodel/ear.h"
#include "earmodel/envelope.h"
#include "earmodel/model.h"
#include "earmodel/synchro.h"

namespace earmodel::detail {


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

}  // namespace earmodel::detail
