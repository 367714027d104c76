// The command lines of `speechkit analyse` and `speechkit merge`.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "speechkit/inputs.h"

namespace speechkit {

// A command line that cannot be run; what() says why. Ends the program with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AnalyseOptions {
  InputArgs inputs;
  std::string outdir;
  int channel = 0;  // 0: the mean of all channels; n >= 1: channel n alone
  int f0_min = 60;
  int f0_max = 400;
  int jobs = 0;  // 0: the cores this process may use
  bool force = false;
  bool keep_program_files = false;
  int shard_k = 0, shard_n = 0;  // shard_n 0: the whole batch
  bool help = false;
};

struct MergeOptions {
  std::vector<std::string> dirs;
  std::string out;  // empty: the first folder's index.csv
  bool help = false;
};

extern const char* const kAnalyseUsage;
extern const char* const kMergeUsage;
extern const char* const kUsage;

// Both throw UsageError. args are the words after the command.
AnalyseOptions parse_analyse(const std::vector<std::string>& args);
MergeOptions parse_merge(const std::vector<std::string>& args);

// The cores this process may run on (its affinity mask), at least 1.
int usable_cores();

}  // namespace speechkit
