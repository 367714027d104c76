// The error log out_err.am: one line per failure, "ERROR - " + four-digit code + message.
#pragma once

#include <cstdio>

#include "earmodel/api.h"

namespace earmodel {

// The full line for a code, newline included; null for a code that has none.
const char* error_line(int code);

// Writes the line for `code` to the log (if there is one) and closes it.
void log_error_and_close(std::FILE* log, int code);

}  // namespace earmodel
