// The program's run: reads am.par, input.am and coeff.dat from the current directory, runs the
// analysis (analysis.h) over the input a chunk at a time, writes every frame's envelope and
// synchrony values to out_env.am and out_syn.am and counts them in curfr.am (frame_files.h),
// reports how it went in out_err.am, and hands over to the image writer at the end.
#pragma once

#include <cstddef>

#include "earmodel/analysis.h"

namespace earmodel {

struct run_options {
  int threads =
      0;  // channel workers; 0 = one per core this process may use.  The results do not depend on it.
  int block = 4096;                                      // samples per block of the cascade-first schedule
  void* (*allocate)(alloc_site, std::size_t) = nullptr;  // null: malloc
};

// One whole run in the current directory; out_err.am is the report.  Returns the exit status:
// 0, or 1 when out_err.am itself cannot be written (said on standard error).
int earmodel_run(const run_options& opt = {});

}  // namespace earmodel
