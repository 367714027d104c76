// The block engine: the model over blocks of samples.  The pre-filter and the cascade of series
// sections run first for a block, for all channels; then each channel's parallel section,
// hair-cell chain and both detectors run on their own, channels side by side in vector lanes,
// through the stages' step functions.  With several workers a step of the schedule finishes one
// block and starts the next, in pieces claimed from one counter.  Every double is the one the
// per-sample stages compute; the detectors' outputs are only formed at the frame starts.
#pragma once

#include <atomic>
#include <cstddef>

#include "earmodel/model.h"

namespace earmodel::detail {

// What a channel group runs over a block: everything, or (with several workers) the parallel
// sections alone and, once every row is through the transduction, the rest.
enum class passes { all, parallel, after_transduction };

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
    double* env_bufs;  // two buffers: 40 envelope values per frame of the block
    double* syn_bufs;  // the same for the synchrony values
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

    // Cuts the channels into groups of four, then a two and a one, largest first.
    void make_groups();

    // Pre-filters the n samples of x into buffer set `buf`; their frames start at first_frame,
    // first_frame + fr, ...  The driver does this for the next block while the workers run the
    // current one: only the pre-filter's state is touched, which the workers never read.
    void prepare(int n, int first_frame, int buf);
    // Hands the blocks in buffer sets cur_buf and next_buf (-1: none) to the workers.
    void begin(int cur_buf, int next_buf);
    // Worker w's part of the step.  Alone, it runs the cascade and then every channel whole.
    void work(int w);
    // The cascade's state past the next block, once every piece has read the state before it.
    void end();

    // The kernels and the schedule (engine.cpp).
    // Channels c0 .. c0 + V * lanes - 1 over the block, V registers of lane type T.
    template <class T, int V, passes P>
    void run_lanes(int c0) const;
    template <passes P>
    void run(int g) const;

    // A step with several workers, in the order the pieces are claimed: the next block's cascade
    // cut in time; the rest of the current block, channel group by group (its rows were
    // transduced in the step before); the next block's parallel sections, group by group, once
    // the whole cascade is through; and their transduction in equal pieces, row after row, each
    // once the groups of its rows are through.  The small pieces come last and even out the
    // workers' ends; a worker the system holds back delays nobody.
    int cascade_pieces = 0, rest_groups = 0, parallel_groups = 0, transduction_pieces = 0;
    alignas(64) std::atomic<int> claimed = 0;       // pieces handed out
    alignas(64) std::atomic<int> cascade_done = 0;  // cascade pieces finished
    alignas(64) std::atomic<int> finished = 0;      // pieces finished, for waiting on
    std::atomic<bool> parallel_done[max_channels] = {};   // which groups' parallel sections are through

    void set_pieces();
    template <class F>
    void wait_for(F ready);
    long piece_begin(int i) const;
    void piece(int i);
};

}  // namespace earmodel::detail
