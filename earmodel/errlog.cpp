/*
 * Turns a failure code into its fixed line of text and ends the log with it. The closing function
 * looks the line up through the mapping, so a code without a line adds no text but still closes
 * the log. The lines are string literals: they stay valid for the whole program and are not to be
 * freed.
 */
#include "earmodel/errlog.h"

namespace earmodel {

const char* error_line(int code) {
  switch (code) {
    case err_alloc_ear_model:
      return "ERROR - 0001  allocazione memoria per struttura 'ear_model'\n";
    case err_alloc_synchrony:
      return "ERROR - 0002  allocazione memoria per struttura 'synchrony_detector'\n";
    case err_alloc_envelope:
      return "ERROR - 0003  allocazione memoria per struttura 'envelope_detector'\n";
    case err_open_par:
      return "ERROR - 0004  apertura file dei parametri\n";
    case err_open_input:
      return "ERROR - 0005  apertura file sonoro\n";
    case err_alloc_bsigin:
      return "ERROR - 0006  allocazione memoria per buffer 'BSigIn'\n";
    // The printed numbers go from 0006 to 0008; no code here yields 0007.
    case err_write_env:
      return "ERROR - 0008  scrittura file env\n";
    case err_write_syn:
      return "ERROR - 0009  scrittura file syn\n";
    case err_esr_open_env:
      return "ERROR - 0010  apertura file env\n";
    case err_esr_open_syn:
      return "ERROR - 0011  apertura file syn\n";
    case err_esr_open_envsyn:
      return "ERROR - 0012  apertura file envsyn\n";
    case err_esr_read_env:
      return "ERROR - 0013  lettura file env\n";
    case err_esr_read_syn:
      return "ERROR - 0014  lettura file syn\n";
    case err_esr_write_row:
      return "ERROR - 0015  scrittura file envsyn\n";
    // esr_write returns this for the repeated last rows, the final cut and the close; the message
    // matches the one above, so the number tells them apart.
    case err_esr_write_last:
      return "ERROR - 0016 scrittura file envsyn\n";
    case err_open_coeff:
      return "ERROR - 0017  apertura file dei coefficienti\n";
    case err_read_coeff:
      return "ERROR - 0018  lettura file dei coefficienti\n";
    case err_bad_fs:
      return "ERROR - 0019  frequenza di campionamento non valida\n";
    case err_zero_hm:
      return "ERROR - 0020  guadagno di riferimento nullo\n";
    case err_bad_channels:
      return "ERROR - 0021  numero di canali non valido\n";
    case err_read_par:
      return "ERROR - 0022  lettura file dei parametri\n";
    case err_bad_frame:
      return "ERROR - 0023  lunghezza del frame non valida\n";
    case err_short_input:
      return "ERROR - 0024  lettura file sonoro\n";
    case err_create_env:
      return "ERROR - 0025  creazione file env\n";
    case err_create_syn:
      return "ERROR - 0026  creazione file syn\n";
    case err_write_curfr:
      return "ERROR - 0027  scrittura file curfr\n";
    case err_alloc_vectors:
      return "ERROR - 0028  allocazione memoria per i vettori dei canali\n";
    case err_unfinished:
      return "ERROR - 0029  esecuzione non terminata\n";
    case err_not_finite:
      return "ERROR - 0030  coefficienti non finiti\n";
    // err_none lands here too, since it has no case.
    default:
      return nullptr;
  }
}

// Takes over the log: a non-null one is closed on every path, so the caller must not use it again.
// A null log, as esr passes when out_err.am could not be opened, drops the message.
void log_error_and_close(std::FILE* log, int code) {
  if (!log) return;
  if (const char* line = error_line(code)) std::fputs(line, log);
  std::fclose(log);
}

}  // namespace earmodel
