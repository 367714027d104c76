/*
 * Holds the usage text and turns the words of the command line into an Options value.
 * parse_options walks the words once, takes the next word as the value of each option that needs
 * one, and passes numbers through range-checking helpers. The first word it cannot accept ends the
 * walk with a message in *err, so a returned Options has every number within its limits. Whether
 * the named files exist is not looked at here.
 */
#include "tools/amview/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace amview {

const char kUsage[] =
    "usage: amview [options] ENVSYN_FILE\n"
    "  -o, --output FILE     picture to write (default: ENVSYN_FILE with .png)\n"
    "  --par FILE            earmodel's am.par, for the time axis (default: am.par beside\n"
    "                        ENVSYN_FILE, when there is one)\n"
    "  --frame-ms MS         frame length, when there is no am.par\n"
    "  --coeff FILE          coeff.dat, to label channels with their characteristic\n"
    "                        frequency (default: coeff.dat beside ENVSYN_FILE, if any)\n"
    "  --pitch FILE          pitchtrack's binary pitch file (.pit) to draw as a contour\n"
    "  --pitch-par FILE      pitchtrack's parameter file, for the pitch frame step\n"
    "                        (default: amdf.ini beside the pitch file, if any)\n"
    "  --pitch-step-ms MS    pitch frame step, when there is no parameter file\n"
    "  --pitch-lag N         records a pitch value trails its frame by (default 2)\n"
    "  --pitch-max HZ        top of the pitch axis\n"
    "  --colour heat|grey    level ramp (default heat: bright is strong; grey: dark is strong)\n"
    "  --width PX            width of the time axis in pixels\n"
    "  --bin-height PX       height of one of the 64 bins of a panel (default 5)\n"
    "  --raw-rows            draw file row r at frame r (do not put back the 4 held-back frames)\n"
    "  --title TEXT          title over the picture\n";

namespace {

// A finite number in (lo, hi]: anything else would reach the drawing as a number that
// does not fit its integers.
bool parse_double(const std::string& s, double lo, double hi, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // Rejects text without a number, trailing characters ("10ms"), overflow, infinities and NaN. lo
  // itself is excluded, so an explicit 0 is refused and 0 can go on meaning "not given" in
  // Options.
  if (end == s.c_str() || *end != 0 || errno == ERANGE || !std::isfinite(v) || !(v > lo) || v > hi)
    return false;
  *out = v;
  return true;
}

// Unlike parse_double, both limits are allowed. Only base 10 is read, so "0x10" and "5.5" fail at
// the first character left over, and *out keeps its old value on failure.
bool parse_int(const std::string& s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Appended to the error message of the options read by parse_double; for the others the reason
// stays empty.
std::string range(double lo, double hi) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " (more than %g, at most %g)", lo, hi);
  return buf;
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string* err) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Returns at once, so words after the help option are not checked and no input file is needed.
    // An error in an earlier word is still reported first.
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    if (a == "--raw-rows") {
      o.raw_rows = true;
      continue;
    }
    if (a == "-o" || a == "--output" || a == "--par" || a == "--coeff" || a == "--pitch" ||
        a == "--pitch-par" || a == "--title" || a == "--frame-ms" || a == "--pitch-step-ms" ||
        a == "--pitch-lag" || a == "--pitch-max" || a == "--colour" || a == "--color" || a == "--width" ||
        a == "--bin-height") {
      if (i + 1 >= args.size()) {
        *err = a + " needs a value\n" + kUsage;
        return std::nullopt;
      }
      // Stepping i here consumes the value, so it is never looked at as an option itself:
      // "--pitch-lag -2" works, and "-o -x" writes to a file called "-x".
      const std::string& v = args[++i];
      bool ok = true;
      std::string why;
      // An option given twice keeps its last value. The colour names are not tested in this chain:
      // they are what is left of the list above, so an option added to that list without a branch
      // here would have its value read as a colour.
      if (a == "-o" || a == "--output")
        o.output = v;
      else if (a == "--par")
        o.par = v;
      else if (a == "--coeff")
        o.coeff = v;
      else if (a == "--pitch")
        o.pitch = v;
      else if (a == "--pitch-par")
        o.pitch_par = v;
      else if (a == "--title")
        o.title = v;
      else if (a == "--frame-ms")
        ok = parse_double(v, 0, kMaxFrameMs, &o.frame_ms), why = range(0, kMaxFrameMs);
      else if (a == "--pitch-step-ms")
        ok = parse_double(v, 0, kMaxPitchStepMs, &o.pitch_step_ms), why = range(0, kMaxPitchStepMs);
      else if (a == "--pitch-max")
        ok = parse_double(v, 0, kMaxPitchHz, &o.pitch_max), why = range(0, kMaxPitchHz);
      else if (a == "--pitch-lag")
        ok = parse_int(v, -1000, 1000, &o.pitch_lag);
      else if (a == "--width")
        ok = parse_int(v, 16, 20000, &o.width);
      else if (a == "--bin-height")
        ok = parse_int(v, 1, 32, &o.bin_height);
      else if (v == "grey" || v == "gray")
        o.ramp = Ramp::Grey;
      else if (v == "heat")
        o.ramp = Ramp::Heat;
      else
        ok = false;
      if (!ok) {
        *err = "bad value for " + a + ": " + v + why;
        return std::nullopt;
      }
    } else if (!a.empty() && a[0] == '-') {
      *err = "unknown option " + a + "\n" + kUsage;
      return std::nullopt;
    } else if (o.input.empty()) {
      // A lone "-" has already been refused as an unknown option. An empty word lands here and
      // leaves input empty, so it counts as no file at all.
      o.input = a;
    } else {
      *err = "only one envsyn file, please\n" + std::string(kUsage);
      return std::nullopt;
    }
  }
  if (o.input.empty()) {
    *err = std::string("no envsyn file given\n") + kUsage;
    return std::nullopt;
  }
  return o;
}

}  // namespace amview
