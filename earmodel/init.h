// Model initialisation: fills the three records once before the first sample.  Reads coeff.dat
// (the filter bank's poles and zeros, the sampling frequency, the channel count and the
// pre-filter zeros), designs the filter sections from radii and angles, stores the hair-cell and
// detector constants, derives the smoothing coefficients from their time constants and clears
// every delay line.
#pragma once

#include <string_view>

#include "earmodel/model.h"

namespace earmodel {

// One channel line of coeff.dat: the twofold pole pair (frequency in Hz, angle, radius), the
// series zero pair and the twofold zero pair (angle, radius), the reference gain hm and the gain g.
struct channel_values {
  double dcp_f, dcp_p, dcp_m, scz_p, scz_m, dcz_p, dcz_m, hm, g;
};

// The numbers of coeff.dat: l_fi channel lines, fs, the pre-filter radii and angles.
struct coefficient_values {
  double fs = 0;
  int l_fi = 0;
  channel_values ch[max_channels] = {};
  double rz_m[pre_sections] = {}, rz_p[pre_sections] = {};
};

// Each returns 0, or the error code of what is wrong (see errlog.h).  The text is read exactly
// as the file is; the values are checked as the file's numbers are.
int coefficients_from_text_(std::string_view coeff_dat, coefficient_values* values);
int coefficients_from_file_(const char* path, coefficient_values* values);
// On an error the records are left partly filled and must not be run.
int hearing_model_from_values_(const coefficient_values& values, EAR_MODEL* e_m, ENVELOPE_DETECTOR* e_d,
                               SYNCHRONY_DETECTOR* s_d);
// Fills the records from coeff.dat in the current directory.
int hearing_model_initialization_(EAR_MODEL* e_m, ENVELOPE_DETECTOR* e_d, SYNCHRONY_DETECTOR* s_d);

}  // namespace earmodel
