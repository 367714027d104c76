// The inputs of a batch: the sound files named on the command line, found in folders or listed
// in a file, in one stable order (sorted by path) so that every machine of a sharded run sees
// the same list, each file once however often it is reached, each with an output name that no
// other input of the batch has.
//
// The names mirror each input's path below one root: a folder given alone is the root itself;
// otherwise the root is the common folder of everything given (files, folders, listed paths),
// so each folder given keeps its own name. The suffix is dropped, except where two inputs would
// still meet (male.wav and male.opus in one folder): then both keep it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace speechkit {

struct Input {
  std::string path;   // as given, or the folder joined with the path inside it
  std::string stem;   // output name relative to OUTDIR: "spk1/take1", or "spk1/male.wav" beside male.opus
  std::string error;  // set when the input cannot be taken (not there, not a file)
  std::string place;  // the absolute path through the real folders above it (links resolved)
  std::string from_outdir;  // the path from OUTDIR to the input (relate_to_outdir)
  std::string below_root;   // its path below the root, with its suffix ("spk1/take1.wav")
  std::string textgrid;     // its TextGrid as found (find_textgrids); empty: none
  std::string textgrid_from_outdir;  // the path from OUTDIR to it (relate_to_outdir)
};

struct InputArgs {
  std::vector<std::string> paths;  // files or folders
  std::vector<std::string> lists;  // files of paths, one a line
};

// What the folder searches passed over: names beginning with a dot below the folders given
// (AppleDouble "._" files beside the recordings, hidden folders, which are not searched).
struct PassedOver {
  std::size_t count = 0;
  std::string first;  // the first of them, as a path
};

// The sound-file suffixes a folder search takes (case does not matter).
bool is_sound_file_name(const std::string& name);

// Every input, sorted by path, each file once: one reached twice (the same path spelt two ways,
// a link, a second hard link) is the input of its first path in order. A list file that cannot
// be read throws std::runtime_error (a usage error); a path that is not there becomes an input
// with an error.
std::vector<Input> collect_inputs(const InputArgs& args, PassedOver* passed = nullptr);

// Fills each input's textgrid: the file of its name with the suffix .TextGrid (in any case;
// .TextGrid itself first, else the first by name) beside it, or, when textgrids_dir is given,
// there alone, at the input's path below its root ("spk1/take1.wav": DIR/spk1/take1.TextGrid).
// Each folder is read once.
void find_textgrids(std::vector<Input>& inputs, const std::string& textgrids_dir);

// Fills each input's from_outdir (and textgrid_from_outdir): its path relative to the folder
// outdir (which must exist), as the results' reader finds the recording from there.
void relate_to_outdir(std::vector<Input>& inputs, const std::string& outdir);

// Every n-th input from k (0 <= k < n), in order.
std::vector<Input> shard_of(const std::vector<Input>& all, int k, int n);

}  // namespace speechkit
