// The image writer: turns the run's envelope and synchrony frames into envsyn.am, one row of 128
// 16-bit values per frame.  Each half spreads the 40 channels (channel 39 first) onto 64 bins by
// linear interpolation and scales them from -80 (nothing) to 0 (the run's maximum).
#pragma once

#include <cstdint>

#include "earmodel/pool.h"

namespace earmodel {

// Reads out_env.am and out_syn.am, writes envsyn.am, and appends any failure to out_err.am.
// Without frames envsyn.am is left empty; a half whose maximum is 0 or below is written as -80.
void esr(double env_max, double syn_max, int32_t n_AM_frames);
// The same without the log, the rows formed on the pool's workers: returns 0 or the code of the
// failure.
int esr_write(double env_max, double syn_max, int32_t n_AM_frames, detail::channel_pool& pool);

// The row of one frame (40 values each, channel 0 first, as the frame files hold them) against
// the run's maxima: 128 values, envelope bins 0 to 63, synchrony bins 64 to 127.
void esr_row(const double* env_frame, const double* syn_frame, double env_max, double syn_max, int16_t* row);

// Frames the image holds back at its start; the last row is written this many times more.
constexpr int esr_skipped_frames = 4;

// One bin value on the -80..0 scale against the half's maximum.
int16_t esr_scale(double v, double max);

}  // namespace earmodel
