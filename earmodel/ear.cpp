#include "earmodel/ear.h"

#include <cstring>

EAR_SHARED ear_shared_(const EAR_MODEL* e_m)
{
    EAR_SHARED k;
    k.max_amp_tr = e_m->max_amp_tr;
    k.a_tr = e_m->a_tr;
    k.b_tr = e_m->b_tr;
    k.ghw_tr = e_m->ghw_tr;
    k.mua_ad = e_m->mua_ad;
    k.mub_ad = e_m->mub_ad;
    k.ts = e_m->ts;
    std::memcpy(k.a_sr, e_m->a_sr, sizeof k.a_sr);
    std::memcpy(k.b_sr, e_m->b_sr, sizeof k.b_sr);
    k.gain_sr = e_m->gain_sr;
    std::memcpy(k.a_ra, e_m->a_ra, sizeof k.a_ra);
    std::memcpy(k.b_ra, e_m->b_ra, sizeof k.b_ra);
    k.gain_ra = e_m->gain_ra;
    return k;
}

void ear_model_(double* xin, double* yn, EAR_MODEL* e_m, int16_t nf)
{
    for (int i = 0; i < pre_sections; ++i) {
        double yout;
        direct02_(*xin, e_m->pfe[i].d_pf, e_m->pfe[i].b_pf, &yout);
        *xin = yout;
    }
    const EAR_SHARED k = ear_shared_(e_m);
    for (int j1 = 0; j1 < nf; ++j1) {
        double yout1, yout2;
        filter_bank_(xin, &e_m->fie[j1], &yout1, &yout2);
        *xin = yout1;
        yn[j1] = hair_cell_(yout2, e_m->ade[j1], e_m->sre[j1], e_m->rae[j1], k);
    }
}

void ear_prefilter_block_(const double* x, double* out, int n, EAR_MODEL* e_m)
{
    PRE_FILTERING_ELEMENT p[pre_sections];
    std::memcpy(p, e_m->pfe, sizeof p);
    for (int t = 0; t < n; ++t) {
        double v = x[t];
        for (int i = 0; i < pre_sections; ++i) {
            double yout;
            direct02_(v, p[i].d_pf, p[i].b_pf, &yout);
            v = yout;
        }
        out[t] = v;
    }
    std::memcpy(e_m->pfe, p, sizeof p);
}

void ear_cascade_block_(const double* pre, double* series, int stride, int n, EAR_MODEL* e_m, int16_t nf)
{
    const double* in = pre;
    for (int c = 0; c < nf; ++c) {
        double* out = series + static_cast<long>(c) * stride;
        FILTERING_ELEMENT& f = e_m->fie[c];
        const double b0 = f.b_s_fi[0], b1 = f.b_s_fi[1], b2 = f.b_s_fi[2];
        // direct02_ sample by sample, written as a map over the block: a zeros-only section's
        // output depends on its inputs alone, so each output is formed on its own, in the same
        // order of operations, and the compiler may do several at once.
        if (n >= 1)
            out[0] = (in[0] * b0 + f.d_s_fi[1] * b1) + f.d_s_fi[2] * b2;
        if (n >= 2)
            out[1] = (in[1] * b0 + in[0] * b1) + f.d_s_fi[1] * b2;
        for (int t = 2; t < n; ++t)
            out[t] = (in[t] * b0 + in[t - 1] * b1) + in[t - 2] * b2;
        if (n >= 2) {
            f.d_s_fi[2] = in[n - 2];
            f.d_s_fi[1] = in[n - 1];
            f.d_s_fi[0] = in[n - 1];
        } else if (n == 1) {
            f.d_s_fi[2] = f.d_s_fi[1];
            f.d_s_fi[1] = in[0];
            f.d_s_fi[0] = in[0];
        }
        in = out;
    }
}
