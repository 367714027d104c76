// The command lines of `speechkit analyse`, `merge`, `view` and `live`. Each
// command's options are declared once, through CLI11, which reads the words and writes the help
// from the same declarations; the pitch tracker's options come from its table of parameters.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "pitchtrack/params.h"
#include "pitchtrack/track.h"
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
  // The tracker's settings (--f0-min, --f0-max, --window-ms, ...), their defaults unless given;
  // the rate is chosen later from the pitch range, the file names are the program files'.
  pitchtrack::PitchParams pitch = pitchtrack::default_params();
  int jobs = 0;  // 0: the cores this process may use
  bool force = false;
  bool keep_program_files = false;
  std::string levels = "relative";  // --levels: the picture's level scale, relative or absolute
  int pitch_max = 0;                // --pitch-max: the picture's F0 axis top in Hz (0: the highest F0)
  int shard_k = 0, shard_n = 0;  // shard_n 0: the whole batch
  std::string textgrids;           // --textgrids: where the TextGrids are; empty: beside the inputs
  std::vector<std::string> tiers;  // --tiers: the tiers the interval tables take; empty: all
  bool help = false;
};

struct MergeOptions {
  std::vector<std::string> dirs;
  std::string out;  // empty: the first folder's index.csv
  bool help = false;
};

struct ViewOptions {
  std::string outdir;
  int port = 0;  // 0: a free port
  bool no_browser = false;
  std::string levels = "relative";  // --levels: the panels' level scale, relative or absolute
  int pitch_max = 0;                // --pitch-max: the f0 axis top in Hz (0: the highest f0)
  bool help = false;
};

struct LiveOptions {
  std::string outdir = ".";
  std::string input;   // empty: capture from a device
  std::string device;  // empty: the default input device; else a device whose name holds this
  std::string format = "wav";  // "wav" or "flac"
  int port = 0;        // 0: a free port
  bool no_browser = false;
  double seconds = 0;  // > 0: stop after this many seconds of sound
  bool help = false;
};

// The help texts, generated from the declarations.
std::string usage();  // speechkit --help: the commands
std::string analyse_usage();
std::string merge_usage();
std::string view_usage();
std::string live_usage();

// All throw UsageError. args are the words after the command.
AnalyseOptions parse_analyse(const std::vector<std::string>& args);
MergeOptions parse_merge(const std::vector<std::string>& args);
ViewOptions parse_view(const std::vector<std::string>& args);
LiveOptions parse_live(const std::vector<std::string>& args);

// The words the viewer is started with for these options.
std::vector<std::string> viewer_args(const ViewOptions& options);

}  // namespace speechkit
