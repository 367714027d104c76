// The ear model stage: turns each input sample into one hair-cell output per channel.  The sample
// goes through the four-section pre-filter and down the filter-bank cascade; each channel's
// filter-bank output is then normalised and passed through transduction (a saturating half-wave
// nonlinearity), adaptation (a two-rate reservoir), synchrony reduction (a fourth-order low-pass)
// and rapid adaptation (division by one plus a smoothed copy of itself).
#pragma once

#include <cmath>

#include "earmodel/direct.h"
#include "earmodel/filter.h"
#include "earmodel/model.h"

// The coefficients every channel shares, copied out of EAR_MODEL so that a channel's loop keeps
// them in registers.
struct EAR_SHARED {
    double max_amp_tr, a_tr, b_tr, ghw_tr;
    double mua_ad, mub_ad, ts;
    double a_sr[5], b_sr[5], gain_sr;
    double a_ra[2], b_ra[2], gain_ra;
};

EAR_SHARED ear_shared_(const EAR_MODEL* e_m);

// Transduction of one channel for one sample: the filter-bank output, normalised, through the
// saturating half-wave nonlinearity.  Holds no state, so a block of samples can take it apart
// from the recursive steps around it.
inline double transduction_(double yout2, const EAR_SHARED& k)
{
    double y = yout2 / k.max_amp_tr;
    if (y > 0)
        y = k.a_tr * ::atan(k.b_tr * y) + 1.0;
    else
        y = ::exp((k.a_tr * k.b_tr) * y);
    return k.ghw_tr * y;
}

// Adaptation, synchrony reduction and rapid adaptation of one channel for one sample, from the
// transduction output to the value the detectors see.
inline double adaptation_(double y, ADAPTATION_ELEMENT& ad, SYNCHRONY_REDUCTION_ELEMENT& sr,
                          RAPID_ADAPTATION_ELEMENT& ra, const EAR_SHARED& k)
{
    // The output comes from the previous sample's input and content: a step shows one sample late.
    const double s = ad.sn_ad;
    const double c = ad.cn_ad;
    const bool inflow = s > c;
    const double cnp1_ad = inflow ? k.mua_ad * k.ts * s + c * (1 - (k.mua_ad + k.mub_ad) * k.ts)
                                  : c * (1 - k.mub_ad * k.ts);
    const double out = inflow ? k.mua_ad * (s - c) : 0.0;
    ad.sn_ad = y;
    ad.cn_ad = cnp1_ad;

    double yout;
    direct40_(out, sr.d_sr, k.a_sr, k.b_sr, &yout);
    y = yout * k.gain_sr;

    direct10_(y, ra.d_ra, k.a_ra, k.b_ra, &yout);
    return y / (1 + k.gain_ra * yout);
}

// The whole chain after the filter bank, for one channel and one sample.
inline double hair_cell_(double yout2, ADAPTATION_ELEMENT& ad, SYNCHRONY_REDUCTION_ELEMENT& sr,
                         RAPID_ADAPTATION_ELEMENT& ra, const EAR_SHARED& k)
{
    return adaptation_(transduction_(yout2, k), ad, sr, ra, k);
}

// One sample through the whole stage: *xin is the input and is left holding the series output of
// channel nf - 1 (the pre-filtered sample when nf is 0); yn[0..nf-1] receive the channel outputs.
void ear_model_(double* xin, double* yn, EAR_MODEL* e_m, int16_t nf);

// The same stage split for blocks of n samples.  The pre-filter and the cascade of series
// sections run first, for all channels (row c of `series`, `stride` apart, receives channel c's
// series output); every channel's parallel section and hair-cell chain can then run on its own.
void ear_prefilter_block_(const double* x, double* out, int n, EAR_MODEL* e_m);
void ear_cascade_block_(const double* pre, double* series, int stride, int n, EAR_MODEL* e_m, int16_t nf);

// The cascade split in time: samples a .. b - 1 of the block into their places of `series`,
// from the block's pre-filtered input alone (the state before the block is read, not changed),
// so slices of one block can run at the same time.  ear_cascade_end_ then advances the series
// sections' state past the block's n samples, once every slice is done.
void ear_cascade_slice_(const double* pre, double* series, int stride, int a, int b, const EAR_MODEL* e_m,
                        int16_t nf);
void ear_cascade_end_(const double* pre, const double* series, int stride, int n, EAR_MODEL* e_m, int16_t nf);
