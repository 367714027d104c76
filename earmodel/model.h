// The three records of the auditory model: every coefficient and every piece of running state.
// The driver owns one of each for the whole run, the initialisation fills them from coeff.dat and
// built-in constants, and the stages advance them once per input sample.  No record holds a
// pointer, so each one is a single contiguous block.
#pragma once

#include <cstdint>

namespace earmodel {

constexpr int max_channels = 40;   // capacity of every per-channel array
constexpr int pre_sections = 4;    // cascaded pre-filter sections
constexpr int delay_places = 124;  // places of a synchrony channel's delay line

struct PRE_FILTERING_ELEMENT {
  double a_pf[3];  // 1, 0, 0: the section runs as zeros only
  double b_pf[3];  // the section's zero pair
  double d_pf[3];
};

struct FILTERING_ELEMENT {
  double a_s_fi[3];  // 1, 0, 0: the series section is zeros only
  double b_s_fi[3];  // series complex zero pair
  double d_s_fi[3];
  double a_p_fi[5];  // parallel section: twofold complex pole pair
  double b_p_fi[5];  // parallel section: twofold complex zero pair
  double d_p_fi[5];
  double ovg_fi;  // channel gain on the parallel section's output
};

struct ADAPTATION_ELEMENT {
  double sn_ad;  // input of the previous sample
  double cn_ad;  // reservoir content
};

struct SYNCHRONY_REDUCTION_ELEMENT {
  double d_sr[5];
};

struct RAPID_ADAPTATION_ELEMENT {
  double d_ra[2];
};

struct LINEAR_SMOOTHING_ELEMENT {
  double d_ls[3];
};

// Past ear-model outputs of one synchrony channel, kept as a ring: tap k (k >= 1) of the delay
// line is d_de[(head + k - 1) mod 124], so a shift of the line is one store and no copying.
// Tap 0, the value just written, is always tap 1 of the next shift (see synchro.h).
struct DELAYING_ELEMENT {
  double d_de[delay_places];
  int16_t head;
};

struct ENVELOPE_DETECTOR_ELEMENT {
  double d_sum_ed[3];
  double d_dif_ed[3];
};

struct EAR_MODEL {
  PRE_FILTERING_ELEMENT pfe[pre_sections];
  FILTERING_ELEMENT fie[max_channels];
  ADAPTATION_ELEMENT ade[max_channels];
  SYNCHRONY_REDUCTION_ELEMENT sre[max_channels];
  RAPID_ADAPTATION_ELEMENT rae[max_channels];
  double fs;
  int16_t l_fi;
  double scale_fi;
  double a_tr;
  double b_tr;
  double ghw_tr;
  double max_amp_tr;
  double mua_ad;
  double mub_ad;
  double ts;
  double a_sr[5];
  double b_sr[5];
  double gain_sr;
  double a_ra[2];
  double b_ra[2];
  double gain_ra;
};

struct ENVELOPE_DETECTOR {
  LINEAR_SMOOTHING_ELEMENT lse[max_channels];
  double a_ls[3];
  double b_ls[3];
  double gain_ls;
};

struct SYNCHRONY_DETECTOR {
  double delay_de[max_channels];
  double a_ed[3];
  double b_ed[3];
  double gain_ed;
  double delta_di;
  double beta_di;
  double a0_tr;
  DELAYING_ELEMENT dee[max_channels];
  ENVELOPE_DETECTOR_ELEMENT ede[max_channels];
};

}  // namespace earmodel
