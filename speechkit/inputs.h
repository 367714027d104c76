// The inputs of a batch: the sound files named on the command line, found in folders or listed
// in a file, in one stable order (sorted by path) so that every machine of a sharded run sees
// the same list, each with the output name that mirrors where it was found.
#pragma once

#include <string>
#include <vector>

namespace speechkit {

struct Input {
  std::string path;   // as given, or the folder joined with the path inside it
  std::string stem;   // output name relative to OUTDIR, without suffix: "sub/take1"
  std::string error;  // set when the input cannot be taken (not there, output name in use)
};

struct InputSpec {
  std::vector<std::string> paths;  // files or folders
  std::vector<std::string> lists;  // files of paths, one a line
};

// The sound-file suffixes a folder search takes (case does not matter).
bool is_sound_file_name(const std::string& name);

// Every input, sorted by path, duplicates removed. A list file that cannot be read throws
// std::runtime_error (a usage error); a path that is not there becomes an input with an error,
// as does a second input whose output name an earlier one already has.
std::vector<Input> collect_inputs(const InputSpec& spec);

// Every n-th input from k (0 <= k < n), in order.
std::vector<Input> shard_of(const std::vector<Input>& all, int k, int n);

}  // namespace speechkit
