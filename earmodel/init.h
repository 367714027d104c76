// Model initialisation: fills the three records once before the first sample.  Reads coeff.dat
// (the filter bank's poles and zeros, the sampling frequency, the channel count and the
// pre-filter zeros), designs the filter sections from radii and angles, stores the hair-cell and
// detector constants, derives the smoothing coefficients from their time constants and clears
// every delay line.
#pragma once

#include "earmodel/model.h"

// Returns 0, or the error code of what is wrong with the coefficient file (see errlog.h); on an
// error the records are left partly filled and must not be run.
int hearing_model_initialization_(EAR_MODEL* e_m, ENVELOPE_DETECTOR* e_d, SYNCHRONY_DETECTOR* s_d,
                                  const char* coeff_path = "coeff.dat");
