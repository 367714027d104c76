// An independent, deliberately plain computation of a whole earmodel run, written straight from
// the model's equations: shifting delay lines, one sample and one channel at a time, nothing
// shared with the program's code.  Tests hold the program's files to its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct reference_result {
  std::vector<double> env, syn;  // 40 values per frame
  long frames = 0;
  double env_max = -32767.0, syn_max = -32767.0;
  std::string envsyn;  // bytes of envsyn.am
};

// Runs ns samples of `input` with frames of fr samples, the coefficients given as the text of a
// coeff.dat in the 43-line layout.
reference_result reference_run(const std::vector<int16_t>& input, long ns, int fr,
                               const std::string& coeff_text);

// The image file for the given frames, by the same plain rules.
std::string reference_envsyn(const std::vector<double>& env, const std::vector<double>& syn, long frames,
                             double env_max, double syn_max);
