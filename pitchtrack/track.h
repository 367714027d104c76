// The pitch tracker as a library: parameters as a value, samples in memory, pitch records out.
// `track` runs the same frame loop as the program (the same frame analysis, voicing decision
// and tracker, the same trailing records) and gives exactly the records the program writes to
// its text and binary files for that input; the program is a thin main over this core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pitchtrack {

// The eleven values of the parameter file, in file order. `input_name` and `text_name` are the
// program's file names; `track` ignores them.
struct PitchParams {
  std::string input_name;
  std::string text_name;
  long sample_rate = 0;
  int order = 0;
  float amdf_span_ms = 0.0f;
  float window_ms = 0.0f;
  float step_ms = 0.0f;
  int f0_min = 0;
  int f0_max = 0;
  int preemph_percent = 0;
  int preemph_on = 0;
};

// A parameter set the analysis cannot work with, or a parameter file that cannot be read.
// what() is the program's message without the line breaks it prints around it, e.g.
// "Bad parameter step_ms: 40 ms gives a step of 320 samples, longer than the frame of 293
// samples; allowed 1 to 293 samples".
class ParamError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws ParamError for every value the analysis cannot work with (the names are not looked at).
void validate(const PitchParams& params);

// Sizes in samples derived from the parameters.
struct PitchSizes {
  int step = 0;
  int window_len = 0;
  int amdf_span = 0;
  int lag_min = 0;
  int lag_max = 0;
  int frame_len = 0;
  int voicing_n = 0;  // samples over which the voicing decision measures level and crossings
};

// The sizes of a valid parameter set; throws ParamError as `validate` does.
PitchSizes derive_sizes(const PitchParams& params);

// One record: one line of the text file and one value of the binary file.
struct PitchRecord {
  std::int64_t number = 0;  // record number, 1 for the first
  double time = 0.0;        // the text line's time column: (number - 1) x step_ms / 1000
  float pitch = 0.0f;       // Hz, 0 for no pitch: sample_rate / lag in single precision
  std::int16_t binary = 0;  // the binary file's value: sample_rate / lag truncated, 0 for no pitch
  std::int16_t lag = 0;     // the lag in samples behind the pitch, 0 for no pitch
  // Two measures of the frame the record carries the pitch of, from the AMDF the tracker
  // chose its lag from; the program's files do not hold them, and they change no decision.
  // How periodic that frame is, 0 to 1: 1 - (the AMDF's lowest dip) / (its mean) over the
  // candidates whose lag lies strictly between lag_min and lag_max (see amdf_periodicity in
  // analysis.h); near 1 for a voice, low for noise, 0 for silence and for records that carry no
  // frame (the first two, or all of them when no whole frame came in).
  float periodicity = 0.0f;
  // Hz, 0 for no pitch: sample_rate over the lag at which the AMDF is least around the one
  // behind `pitch`, placed between the table's lags (see refined_lag in analysis.h).
  float refined_pitch = 0.0f;
};

// The exact bytes of the record's text line, line feed included ("%6d  %6.3f   %4.1f\n").
std::string text_line(const PitchRecord& record);

// Writes the text line into `out` (at least kTextLineMax bytes, room for any values) and
// returns its length.
constexpr std::size_t kTextLineMax = 400;
std::size_t format_text_line(const PitchRecord& record, char* out);

using RecordSink = std::function<void(const PitchRecord&)>;

// Whether the records get their periodicity and refined pitch. The program, whose files hold
// neither, runs without them; off, both stay 0 and every other field is the same.
enum class Measures { on, off };

// All records for `samples` (raw 16-bit values at params.sample_rate): ceil(samples / step) of
// them, the ones after the last whole frame repeating its decision; none for no samples.
// `on_record`, when given, sees each record as soon as it is made. Throws ParamError.
std::vector<PitchRecord> track(std::span<const std::int16_t> samples, const PitchParams& params,
                               const RecordSink& on_record = {}, Measures measures = Measures::on);

// The same run fed piece by piece, for input that does not sit in memory at once.
class Tracker {
 public:
  explicit Tracker(const PitchParams& params, Measures measures = Measures::on);  // throws ParamError
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The next samples of the input; `emit` sees every record they complete, in order.
  void feed(std::span<const std::int16_t> samples, const RecordSink& emit);
  // The input has ended: the trailing records. Feeding after this is not allowed.
  void finish(const RecordSink& emit);

  const PitchSizes& sizes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The f0 range (Hz) that the 60 fixed candidate lags (20 to 156 samples) cover at a rate:
// sample_rate / 156 up to sample_rate / 20. Only the rate matters: the lags are fixed in
// samples, and f0_min / f0_max can only narrow the range further.
struct LagRange {
  double f0_low = 0.0;
  double f0_high = 0.0;
};
LagRange lag_range(long sample_rate);

// Whether the lags cover f0_min to f0_max at the rate: lag_range(rate) holds the whole range.
bool lags_cover(long sample_rate, int f0_min, int f0_max);

// The rate to track an f0 range at, the one speechkit analyse resamples to: the lowest of the
// usual rates (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 per second) whose
// lags cover the range, else the lowest multiple of 1000 per second up to 96000 that does; 0 when
// no rate does (the lags span a ratio of 7.8 from the highest pitch to the lowest).
long covering_rate(int f0_min, int f0_max);

// Why covering_rate found none, in one line: "no pitch rate covers 50 to 500 Hz: ...".
std::string no_covering_rate(int f0_min, int f0_max);

// A one-line warning (no line feed) when f0_min / f0_max reach beyond lag_range at the rate,
// naming the range the lags do cover; empty when they do not. The run is unaffected.
std::string reach_warning(const PitchParams& params);

// The time in seconds of the centre of the window that record `number` (1 for the first)
// carries the pitch of: the record trails its analysis frame by two steps, so this is the
// centre of frame number - 2, ((number - 3) x step + window_len / 2) / sample_rate, formed as
// the amview tool places records on its picture. Throws ParamError for invalid parameters.
double window_centre_seconds(const PitchParams& params, std::int64_t number);

}  // namespace pitchtrack
