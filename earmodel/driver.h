// The analysis driver: runs the auditory model over input.am one sample at a time, writes the
// envelope and synchrony values of every frame to out_env.am and out_syn.am, keeps curfr.am up
// to date, reports failures in out_err.am and hands over to the image writer at the end.
#pragma once

#include <cstddef>

// What the driver allocates; tests use it to make one allocation fail.
enum class alloc_site { ear_model, envelope_detector, synchrony_detector, sample_buffer, channel_vectors };

struct run_options {
    int threads = 0;     // channel workers; 0 = one per core.  The results do not depend on it.
    int block = 8192;    // samples per block of the cascade-first schedule
    void* (*allocate)(alloc_site, std::size_t) = nullptr;   // null: malloc
};

// One whole run in the current directory.  Always returns normally; out_err.am is the report.
void earmodel_run(const run_options& opt = {});
