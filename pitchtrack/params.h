// The parameter file: eleven label and value words, read in file order into PitchParams. Only
// the order of the words counts, not the line breaks; each label is skipped.
#pragma once

#include <cstdio>

#include "pitchtrack/track.h"

namespace pitchtrack {

// Reads the eleven values from an open parameter file. Throws ParamError naming the first value
// that is missing, cannot be read or is out of its field's range; the values are not otherwise
// checked (see validate).
PitchParams read_parameters(std::FILE* file);

}  // namespace pitchtrack
