// The error log out_err.am: one line per failure, "ERROR - " + four-digit code + message.
#pragma once

#include <cstdio>

enum error_code {
  err_none = 0,
  err_alloc_ear_model = 1,
  err_alloc_synchrony = 2,
  err_alloc_envelope = 3,
  err_open_par = 4,
  err_open_input = 5,
  err_alloc_bsigin = 6,
  err_write_env = 8,
  err_write_syn = 9,
  err_esr_open_env = 10,
  err_esr_open_syn = 11,
  err_esr_open_envsyn = 12,
  err_esr_read_env = 13,
  err_esr_read_syn = 14,
  err_esr_write_row = 15,
  err_esr_write_last = 16,
  err_open_coeff = 17,
  err_read_coeff = 18,
  err_bad_fs = 19,
  err_zero_hm = 20,
  err_bad_channels = 21,
  err_read_par = 22,
  err_bad_frame = 23,
  err_short_input = 24,
  err_create_env = 25,
  err_create_syn = 26,
  err_write_curfr = 27,
  err_alloc_vectors = 28,
  err_unfinished = 29,  // what the log holds while a run is under way
  err_not_finite = 30,
};

// The full line for a code, newline included; null for a code that has none.
const char* error_line(int code);

// Writes the line for `code` to the log (if there is one) and closes it.
void log_error_and_close(std::FILE* log, int code);
