// A batch of inputs analysed N files at a time: workers take the next input in order, the
// results land in the index in input order whatever order they finish in, and the progress
// shows on the terminal as a bar or elsewhere as one line per file.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "speechkit/index.h"
#include "speechkit/inputs.h"

namespace speechkit {

// What one input came to.
struct FileResult {
  IndexRow row;
  double audio_seconds = 0;  // for the progress: the input's length
  bool failed = false;
};

// The figures of a finished analysis that its index row shows, kept in NAME.json too.
struct Summary {
  double duration_s = 0;
  long long frames = 0;
  double voiced_fraction = 0;
  double median_f0_hz = 0;  // 0 when no record is voiced
};

IndexRow summary_row(const std::string& path, const Summary& s, const std::string& status);
FileResult failed_result(const std::string& path, const std::string& reason, double duration_s = -1);

using AnalyseOne = std::function<FileResult(const Input&)>;

// Runs analyse over every input with `jobs` workers; progress goes to err (a bar when
// err_is_terminal). Returns the results in input order, each row with its input's name and
// path from OUTDIR.
std::vector<FileResult> run_batch(const std::vector<Input>& inputs, int jobs, const AnalyseOne& analyse,
                                  std::ostream& err, bool err_is_terminal);

// "1h02m", "3m07s", "12s".
std::string clock_text(double seconds);

}  // namespace speechkit
