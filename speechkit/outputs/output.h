// The outputs of one input, each one writer: its suffix (it writes NAME + suffix), what it
// writes there, and whether it closes the set (written and renamed after every other, so that
// its presence means the set is whole). The list below is the only one: the analysis writes, the
// up-to-date check looks at, and a failure removes exactly these.
#pragma once

#include <chrono>
#include <cstddef>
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

namespace speechkit {

// One input's analyses and what they were made from: everything an output is written from.
struct Analysis {
  std::string input_path;
  const Settings* settings = nullptr;
  nlohmann::ordered_json settings_record;  // the settings as NAME.json gives them
  soundio::Sound<float> sound;             // as decoded, every channel
  double duration_s = 0;
  soundio::Int16 model_in, pitch_in;  // the 16-bit samples the model and the tracker read
  const earmodel::Coefficients* coefficients = nullptr;
  earmodel::Frames frames;
  std::vector<pitchtrack::PitchRecord> records;  // every record, as the tracker gives them
  std::vector<pitchtrack::PitchRecord> rows;     // from record 3 on: one per analysed frame
  std::size_t voiced_frames = 0;
  Summary summary;
  nlohmann::ordered_json warnings;  // an array of texts
  nlohmann::ordered_json timings;   // seconds each step took so far, by name
  std::chrono::steady_clock::time_point start;
};

// An output that cannot be made from this input: the input fails with this reason.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual std::string_view suffix() const = 0;
  // Writes the output for path (NAME + suffix) into the staged set: out.add(path, bytes), or
  // out.reserve(path) for a writer that wants a file name. Throws OutputError (the input fails
  // with its reason) or WriteError.
  virtual void write(const Analysis& analysis, const std::string& path, StagedFiles& out) const = 0;
  // Whether it is written after every other output (NAME.json, whose presence says the set is
  // whole).
  virtual bool closes_set() const { return false; }
  // The name its time goes under in NAME.json's timings; empty: not timed on its own.
  virtual std::string_view timing() const { return {}; }
};

// Every output, one line each, in the order they are written; one that closes the set is
// written after the rest whatever its place. Each NAME is a `const Output& NAME()` defined in a
// file of its own in speechkit/outputs/ (the two frame arrays share frames_npy.cpp).
#define SPEECHKIT_OUTPUTS(X) \
  X(envelope_npy)            \
  X(synchrony_npy)           \
  X(pitch_csv)               \
  X(picture_png)             \
  X(view_file)               \
  X(record_json)

#define SPEECHKIT_DECLARE_OUTPUT(name) const Output& name();
SPEECHKIT_OUTPUTS(SPEECHKIT_DECLARE_OUTPUT)
#undef SPEECHKIT_DECLARE_OUTPUT

// The list, in writing order: those that close the set last.
const std::vector<const Output*>& outputs();

}  // namespace speechkit
