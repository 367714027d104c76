// What earmodel's tests run on besides testkit: the shipped coefficients, the example speech and
// a run's input files laid out in the current folder, where the program and the core look.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/testkit.h"

using testkit::doubles_of;
using testkit::file_exists;
using testkit::read_file;
using testkit::write_file;

inline std::string shipped_coeff() { return read_file(testkit::source_path("earmodel/data/coeff.dat")); }

inline std::vector<int16_t> example_speech() {
  return testkit::samples_of(read_file(testkit::source_path("examples/speech16k.raw")));
}

// Lays out a run: input.am, am.par ("<ns>\n<ms>\n") and coeff.dat (shipped unless given).
inline void setup_run(const std::vector<int16_t>& input, const std::string& par,
                      const std::string& coeff = shipped_coeff()) {
  write_file("input.am", testkit::sample_bytes(input));
  write_file("am.par", par);
  write_file("coeff.dat", coeff);
}
