// The tracker's parameters in one table. For each: its label in a parameter file, its name,
// the field of PitchParams it fills, its default, its unit and line of help, and the values one
// value of it may take. The parameter file's reader and writer, the front door's options and its
// settings record, and the Python module's keywords are all made from this table, so a new
// parameter is a field of PitchParams, an entry here and the tracker's use of it.
//
// The parameter file: one label and value word per entry, in table order. Only the order of the
// words counts, not the line breaks; each label is skipped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include "pitchtrack/track.h"

namespace pitchtrack {

// The field a parameter fills. Its type says how a value is read: a file name is one word, a
// long or an int a whole number (32 and 16 bits wide), a float any number.
using ParamField =
    std::variant<std::string PitchParams::*, long PitchParams::*, int PitchParams::*, float PitchParams::*>;

// Where a parameter reaches. The file names exist only in the parameter file; each front door
// sets the rate its own way (the sound's rate, or the one the pitch range chooses); every other
// parameter is also a keyword of speechkit.pitch and an option of speechkit analyse.
enum class ParamRole { file_name, rate, setting };

struct ParamSpec {
  const char* label;  // as the shipped files write it (the reader takes any word)
  const char* name;   // in messages, settings records and keywords; the option is --name, '-' for '_'
  ParamField field;
  ParamRole role = ParamRole::setting;
  double fallback = 0;     // the default: the shipped amdf8k.ini's value (none for the names)
  const char* unit = "";   // "Hz", "ms", "percent" or none
  const char* doc = "";    // one line of help
  long low = 0, high = 0;  // a whole value outside is refused as it is read, wherever from
};

inline constexpr ParamSpec kPitchParams[] = {
    {.label = "input_name",
     .name = "input_name",
     .field = &PitchParams::input_name,
     .role = ParamRole::file_name,
     .doc = "name of the raw input sample file"},
    {.label = "text_name",
     .name = "text_name",
     .field = &PitchParams::text_name,
     .role = ParamRole::file_name,
     .doc = "name of the text output; the binary output is named after it"},
    {.label = "sample_rate",
     .name = "sample_rate",
     .field = &PitchParams::sample_rate,
     .role = ParamRole::rate,
     .fallback = 8000,
     .doc = "samples per second of the input",
     .low = INT32_MIN,
     .high = INT32_MAX},
    {.label = "order",
     .name = "order",
     .field = &PitchParams::order,
     .fallback = 2,
     .doc = "autocorrelation order: the reflection coefficients taken, up to 2",
     .low = INT16_MIN,
     .high = INT16_MAX},
    {.label = "amdf_span_ms",
     .name = "amdf_span_ms",
     .field = &PitchParams::amdf_span_ms,
     .fallback = 20,
     .unit = "ms",
     .doc = "length of the stretch over which the AMDF is summed"},
    {.label = "window_ms",
     .name = "window_ms",
     .field = &PitchParams::window_ms,
     .fallback = 30,
     .unit = "ms",
     .doc = "analysis window length"},
    {.label = "step_ms",
     .name = "step_ms",
     .field = &PitchParams::step_ms,
     .fallback = 10,
     .unit = "ms",
     .doc = "frame step"},
    {.label = "f0_min",
     .name = "f0_min",
     .field = &PitchParams::f0_min,
     .fallback = 60,
     .unit = "Hz",
     .doc = "lowest accepted pitch",
     .low = INT16_MIN,
     .high = INT16_MAX},
    {.label = "f0_max",
     .name = "f0_max",
     .field = &PitchParams::f0_max,
     .fallback = 400,
     .unit = "Hz",
     .doc = "highest accepted pitch",
     .low = INT16_MIN,
     .high = INT16_MAX},
    {.label = "preemph_pct",
     .name = "preemph_percent",
     .field = &PitchParams::preemph_percent,
     .fallback = 95,
     .unit = "percent",
     .doc = "pre-emphasis coefficient",
     .low = INT16_MIN,
     .high = INT16_MAX},
    {.label = "preemph_on",
     .name = "preemph_on",
     .field = &PitchParams::preemph_on,
     .fallback = 1,
     .doc = "0: no pre-emphasis; any other value: pre-emphasis on",
     .low = INT16_MIN,
     .high = INT16_MAX},
};

// How one value of the parameter is written and read.
enum class ParamKind { name, whole, real };
constexpr ParamKind kind_of(const ParamSpec& param) {
  if (std::holds_alternative<std::string PitchParams::*>(param.field)) return ParamKind::name;
  if (std::holds_alternative<float PitchParams::*>(param.field)) return ParamKind::real;
  return ParamKind::whole;
}

// Every parameter at its default; the file names empty.
PitchParams default_params();

// Stores a value in the parameter's field: a whole value within [low, high], a real one as a
// float. The front doors read and check the value their own way first.
void set_whole(PitchParams& params, const ParamSpec& param, long value);
void set_real(PitchParams& params, const ParamSpec& param, float value);

// Reads the parameters from an open parameter file. Throws ParamError naming the first value
// that is missing, cannot be read or is out of its field's range; the values are not otherwise
// checked (see validate).
PitchParams read_parameters(std::FILE* file);

// The text of a parameter file holding `params`: one label and value a line, the values lined
// up, numbers in the shortest form that reads back as the same value.
std::string parameter_file_text(const PitchParams& params);

}  // namespace pitchtrack
