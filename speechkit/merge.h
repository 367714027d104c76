// `speechkit merge`: the shard index files of one batch joined into the index a one-machine
// run writes.
#pragma once

#include <iosfwd>

#include "speechkit/options.h"

namespace speechkit {

// Returns the exit status; messages go to err.
int run_merge(const MergeOptions& options, std::ostream& err);

}  // namespace speechkit
