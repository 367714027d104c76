// Direct-form II filter sections: every linear filter of the model advances one sample at a time
// through these.  Each call takes the new input, the section's delay line and its coefficients,
// writes the output through y and advances the delay line in place.  a[0] is never read (taken as
// 1); the terms are summed in exactly the order written, so every caller gets the same doubles.
#pragma once

#include <cstdint>

// General member: m poles, l zeros, delay line of max(m, l) + 1 cells.
void direct_(double x, double* d, const double* a, int16_t m, const double* b, int16_t l, double* y);

inline void direct10_(double x, double* d, const double* a, const double* b, double* y)
{
    double w = x - d[1] * a[1];
    d[0] = w;
    *y = w * b[0];
    d[1] = d[0];
}

inline void direct20_(double x, double* d, const double* a, const double* b, double* y)
{
    double w = (x - d[1] * a[1]) - d[2] * a[2];
    d[0] = w;
    *y = w * b[0];
    d[2] = d[1];
    d[1] = d[0];
}

inline void direct02_(double x, double* d, const double* b, double* y)
{
    d[0] = x;
    *y = (x * b[0] + d[1] * b[1]) + d[2] * b[2];
    d[2] = d[1];
    d[1] = d[0];
}

inline void direct40_(double x, double* d, const double* a, const double* b, double* y)
{
    double w = x - d[1] * a[1] - d[2] * a[2] - d[3] * a[3] - d[4] * a[4];
    d[0] = w;
    *y = w * b[0];
    d[4] = d[3];
    d[3] = d[2];
    d[2] = d[1];
    d[1] = d[0];
}

inline void direct44_(double x, double* d, const double* a, const double* b, double* y)
{
    double w = x - d[1] * a[1] - d[2] * a[2] - d[3] * a[3] - d[4] * a[4];
    d[0] = w;
    *y = w * b[0] + d[1] * b[1] + d[2] * b[2] + d[3] * b[3] + d[4] * b[4];
    d[4] = d[3];
    d[3] = d[2];
    d[2] = d[1];
    d[1] = d[0];
}
