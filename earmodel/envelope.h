// The envelope detector: smooths each channel of the ear model into its envelope, the model's
// mean-rate picture.  Each channel's critically damped two-pole low-pass steps twice per input
// sample, first on the magnitude of the channel output, then on the output itself.
#pragma once

#include "earmodel/direct.h"
#include "earmodel/model.h"

// Both steps of one channel for one sample; returns the second step's output before the gain.
inline double envelope_step_(double x, LINEAR_SMOOTHING_ELEMENT& e, const double* a_ls, const double* b_ls)
{
    double yout;
    direct20_(x < 0 ? -x : x, e.d_ls, a_ls, b_ls, &yout);
    direct20_(x, e.d_ls, a_ls, b_ls, &yout);
    return yout;
}

void envelope_detector_(const double* xn, double* yn, ENVELOPE_DETECTOR* e_d, int16_t nf);
