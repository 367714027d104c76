// The outputs of one input, each one writer: its suffix (it writes NAME + suffix), what it
// writes there, and whether it closes the set (written and renamed after every other, so that
// its presence means the set is whole). The list below is the only one: the analysis writes, the
// up-to-date check looks at, and a failure removes exactly these.
//
// An output is written as the analyses run: its Writer is handed the frames, the pitch records
// and the samples as they are made (speechkit::Consumer), and finish() completes the file once
// they are over. Nothing of a long input need be held: the arrays go to their files as they
// come, and what needs the whole run (the picture's levels are scaled to the run's maxima) reads
// those files again. An output made only from what the run came to writes it in write(), which
// the default Writer calls at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "earmodel/api.h"
#include "pitchtrack/track.h"
#include "soundio/soundio.h"
#include "speechkit/analyse.h"
#include "speechkit/batch.h"
#include "speechkit/files.h"
#include "speechkit/pipeline.h"
#include "textgrid/textgrid.h"

namespace speechkit {

// What one input's analyses came to and what they were made from, once they are over: what
// finish() and write() are given.
struct Analysis {
  std::string input_path;
  FileState source;  // the input as it was when the read began: what NAME.json records
  const Settings* settings = nullptr;
  nlohmann::ordered_json settings_record;  // the settings as NAME.json gives them
  nlohmann::ordered_json picture_record;   // how the picture is drawn, as NAME.json gives it
  Run run;  // the input (rate, channels, format, frames decoded), the samples' counts, the model's
            // frame count and maxima, the tracker's record count
  double duration_s = 0;
  const earmodel::Coefficients* coefficients = nullptr;
  std::size_t rows = 0;  // of the pitch table: the records from the third on
  std::size_t voiced_frames = 0;
  Summary summary;
  nlohmann::ordered_json warnings;  // an array of texts
  // The input's TextGrid as NAME.json records it (path, path from OUTDIR, tiers), or null.
  nlohmann::ordered_json textgrid = nullptr;
  // The suffixes of the outputs this set has (NAME.json's own last): those whose writer wrote.
  std::vector<std::string> outputs;
  nlohmann::ordered_json timings;   // seconds each step took so far, by name
  std::chrono::steady_clock::time_point start;
  // Where each output finished so far lies until the set is committed, by suffix (".env.npy"):
  // for an output that reads another's file again.
  std::map<std::string, std::string, std::less<>> staged;
};

// An output that cannot be made from this input: the input fails with this reason.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One output of one input while its analyses run. Throws OutputError (the input fails with its
// reason) or WriteError.
class Writer : public Consumer {
 public:
  // The analyses are over: the file is completed. The writers finish in the list's order.
  virtual void finish(const Analysis& analysis) = 0;
  // The file it wrote, under its staged name, once finished; empty if none is to be read again.
  virtual std::string staged_path() const { return {}; }
  // The tiers of the input's TextGrid (those asked for), handed before the analyses run when it
  // has one that reads.
  virtual void annotation(const std::vector<textgrid::Tier>& /*tiers*/) {}
  // Whether the set has this output, asked once finished: an output some inputs have none of
  // (the interval tables of an input without a TextGrid) says false, and writes nothing.
  virtual bool wrote() const { return true; }
};

class Output {
 public:
  virtual ~Output() = default;
  virtual std::string_view suffix() const = 0;
  // The writer of this output for path (NAME + suffix), for an input analysed with `settings`,
  // its files staged in `out` (out.add(path, bytes), or out.reserve(path) for a file written
  // piece by piece or by a library that wants a name). The default takes nothing while the
  // analyses run and calls write() at the end.
  virtual std::unique_ptr<Writer> start(const std::string& path, const Settings& settings,
                                        StagedFiles& out) const;
  // The output made from what the run came to, for the default writer.
  virtual void write(const Analysis& /*analysis*/, const std::string& /*path*/, StagedFiles& /*out*/) const {}
  // Whether it is written after every other output (NAME.json, whose presence says the set is
  // whole).
  virtual bool closes_set() const { return false; }
  // The name its time (finish() or write()) goes under in NAME.json's timings; empty: not timed
  // on its own.
  virtual std::string_view timing() const { return {}; }
  // Whether its finish() may run on a thread of its own, beside the finish() of the outputs
  // after it: it reads only what the outputs before it wrote, and those after it neither read
  // its file nor stage one as they finish (the picture, drawn while the view file reads the
  // frames).
  virtual bool finishes_beside() const { return false; }
};

// Every output, one line each, in the order they are written; one that closes the set is
// written after the rest whatever its place. An output that reads another's file comes after it.
// Each NAME is a `const Output& NAME()` defined in a file of its own in speechkit/outputs/ (the
// two frame arrays share frames_npy.cpp, the two interval tables intervals.cpp).
#define SPEECHKIT_OUTPUTS(X) \
  X(envelope_npy)            \
  X(synchrony_npy)           \
  X(frame_times_npy)         \
  X(pitch_csv)               \
  X(intervals_csv)           \
  X(intervals_env_npy)       \
  X(picture_png)             \
  X(view_file)               \
  X(record_json)

#define SPEECHKIT_DECLARE_OUTPUT(name) const Output& name();
SPEECHKIT_OUTPUTS(SPEECHKIT_DECLARE_OUTPUT)
#undef SPEECHKIT_DECLARE_OUTPUT

// The list, in writing order: those that close the set last.
const std::vector<const Output*>& outputs();

}  // namespace speechkit
