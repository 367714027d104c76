/*
 * Turns amview's command line into a checked Options value or a text saying what was refused. The
 * constructor ties each option to a member of the same object, so parsing fills those members
 * directly: paths, title and flag go straight into the Options, while numbers, ramp and level
 * scale wait as words. After parsing, leftover words, numbers, ramp, level scale and the input
 * name are checked in that order, and the first refusal ends the work. Whether files exist or
 * options fit together is not looked at here.
 */
#include "tools/amview/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "tools/common/cli.h"

namespace amview {

namespace {

// A finite number in (lo, hi]: anything else would reach the drawing as a number that
// does not fit its integers.
bool parse_double(const std::string& s, double lo, double hi, double* out) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // No digits, trailing text as in "10ms", and the "inf" and "nan" that strtod accepts are all
  // refused. The lower bound itself is out: with lo 0, "0" fails and "0.5" passes.
  if (end == s.c_str() || *end != 0 || errno == ERANGE || !std::isfinite(v) || !(v > lo) || v > hi)
    return false;
  *out = v;
  return true;
}

// Both bounds are allowed here, unlike parse_double. Base 10 is fixed, so "010" is ten and "0x10"
// is refused at the x. On failure *out keeps its old value.
bool parse_int(const std::string& s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// %g drops needless zeros, so 1000.0 reads "1000", but it keeps only six significant digits: a
// finer limit would be shown rounded.
std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The command line as declared to the parser, which reads the words and writes the help from
// these declarations. Numbers and the ramp are taken as words and checked here afterwards, so
// that every refusal reads "bad value for OPTION: VALUE".
class CommandLine {
 public:
  // app_ holds references to this object's own members; a copy's parser would write into the
  // original.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  CommandLine()
      : app_("Draws an earmodel run (its frames beside envsyn.am, or envsyn.am alone), and pitchtrack's\n"
             "pitch contour over it, as a PNG picture.",
             "amview") {
    // This must precede the options, which take the defaults in force when they are added. With
    // it, "--width 800 --width 900" means 900 instead of an error.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app_.allow_extras();  // an unknown option or a second file is named below, with the usage
    app_.formatter(std::make_shared<amtools::ToolHelp>("usage: amview [options] ENVSYN_FILE\n"));
    app_.set_help_flag("-h,--help", "print this help and nothing else");
    // The name has no dashes, which makes it positional. It is not marked required, so a missing
    // file reaches the check at the end of parse.
    app_.add_option("ENVSYN_FILE", o_.input, "earmodel's image file, envsyn.am")->type_name("");
    app_.add_option("-o,--output", o_.output, "picture to write (default: ENVSYN_FILE with .png)")
        ->type_name("FILE");
    app_.add_option("--par", o_.par,
                    "earmodel's am.par, for the time axis\n(default: am.par beside ENVSYN_FILE, when "
                    "there is one)")
        ->type_name("FILE");
    real("--frame-ms", "MS", "frame length, when there is no am.par", kMaxFrameMs, &o_.frame_ms);
    app_.add_option("--coeff", o_.coeff,
                    "coeff.dat, to label channels with their characteristic frequency\n(default: "
                    "coeff.dat beside ENVSYN_FILE, else the bank earmodel ships with)")
        ->type_name("FILE");
    app_.add_option("--pitch", o_.pitch, "pitchtrack's binary pitch file (.pit) to draw as a contour")
        ->type_name("FILE");
    app_.add_option("--pitch-par", o_.pitch_par,
                    "pitchtrack's parameter file, for the pitch frame step\n(default: amdf.ini beside "
                    "the pitch file, if any)")
        ->type_name("FILE");
    real("--pitch-step-ms", "MS", "pitch frame step, when there is no parameter file", kMaxPitchStepMs,
         &o_.pitch_step_ms);
    // A positive lag moves the contour earlier: with a 10 ms --pitch-step-ms and a lag of 2, the
    // first record is drawn at -0.02 s.
    whole("--pitch-lag", "N", "records a pitch value trails its frame by", -1000, 1000, ", default 2",
          &o_.pitch_lag);
    real("--pitch-max", "HZ", "top of the pitch axis (default: the highest voiced\nvalue, rounded up to 50)",
         kMaxPitchHz, &o_.pitch_max);
    colour_ = app_.add_option("--colour,--color", colour_text_,
                              "level ramp (default heat: bright is strong;\ngrey: dark is strong)")
                  ->type_name("heat|grey");
    levels_ = app_.add_option("--levels", levels_text_,
                              "level scale (default relative: 0 is the file's strongest response\n"
                              "above the model's rest; absolute: 0 is a full-scale tone's, the same\n"
                              "for every file; envsyn: envsyn.am's own, 0 = the run's maximum).\n"
                              "relative and absolute need out_env.am and out_syn.am beside\n"
                              "ENVSYN_FILE; without them relative draws envsyn.am's levels")
                  ->type_name("relative|absolute|envsyn");
    whole("--width", "PX", "width of the time axis in pixels", 16, 20000, "", &o_.width);
    whole("--bin-height", "PX", "height of one of the 64 bins of a panel", 1, 32, ", default 5",
          &o_.bin_height);
    app_.add_flag("--raw-rows", o_.raw_rows,
                  "draw file row r at frame r\n(do not put back the 4 held-back frames)");
    app_.add_option("--title", o_.title, "title over the picture")->type_name("TEXT");
  }

  std::string help() const { return app_.help(); }

  std::optional<Options> parse(const std::vector<std::string>& args, std::string* err) {
    std::vector<std::string> words(args.rbegin(), args.rend());  // the parser takes them last first
    try {
      app_.parse(words);
    } catch (const CLI::CallForHelp&) {
      // CallForHelp derives from CLI::Error, so its handler has to come first or --help would end
      // as a failure. The numbers are still unchecked in what is returned here.
      o_.help = true;
      return o_;
    } catch (const CLI::Error& e) {
      *err = e.what() + ("\n" + help());
      return std::nullopt;
    }
    for (const std::string& a : app_.remaining()) {
      *err = !a.empty() && a[0] == '-' ? "unknown option " + a + "\n" + help()
                                       : "only one envsyn file, please\n" + help();
      return std::nullopt;
    }
    // The order is that of declaration, not of typing: with both --width and --frame-ms bad,
    // --frame-ms is named.
    for (const Number& n : numbers_) {
      // An option not given has an empty text, which would fail as a number; skipping it leaves
      // the default in o_.
      if (n.option->count() == 0) continue;
      // The bounds of whole numbers travel as doubles; values this small convert back to long
      // exactly.
      const bool ok = n.real ? parse_double(n.text, n.lo, n.hi, n.real)
                             : parse_int(n.text, static_cast<long>(n.lo), static_cast<long>(n.hi), n.integer);
      if (!ok) {
        *err = "bad value for " + n.name + ": " + n.text + (n.real ? range(n.hi) : "");
        return std::nullopt;
      }
    }
    if (colour_->count() > 0) {
      if (colour_text_ == "grey" || colour_text_ == "gray")
        o_.ramp = Ramp::Grey;
      else if (colour_text_ == "heat")
        o_.ramp = Ramp::Heat;
      else {
        *err = "bad value for " + colour_->get_name() + ": " + colour_text_;
        return std::nullopt;
      }
    }
    // "envsyn" is not one of the Levels values, so it sets a flag of its own and leaves o_.levels
    // alone.
    if (levels_->count() > 0) {
      if (levels_text_ == "envsyn")
        o_.envsyn_levels = true;
      else if (!parse_levels(levels_text_, &o_.levels)) {
        *err = "bad value for " + levels_->get_name() + ": " + levels_text_;
        return std::nullopt;
      }
    }
    if (o_.input.empty()) {
      *err = "no envsyn file given\n" + help();
      return std::nullopt;
    }
    return o_;
  }

 private:
  struct Number {
    std::string name;
    CLI::Option* option;
    std::string text;
    double lo = 0, hi = 0;
    // Exactly one of the two pointers is set, by real() or whole(); it picks both the parser and
    // the place of the result.
    double* real = nullptr;
    long* integer = nullptr;
  };

  static std::string range(double hi) { return " (more than 0, at most " + fmt(hi) + ")"; }

  // A real number in (0, hi].
  void real(const std::string& name, const char* type, const std::string& what, double hi, double* out) {
    add_number(name, type, what + range(hi), 0, hi).real = out;
  }
  // A whole number in [lo, hi].
  void whole(const std::string& name, const char* type, const std::string& what, long lo, long hi,
             const std::string& default_note, long* out) {
    // For --bin-height this gives " (1 to 32, default 5)". The default is only words here: the
    // value comes from Options, so the two must be changed together.
    const std::string in = " (" + std::to_string(lo) + " to " + std::to_string(hi) + default_note + ")";
    add_number(name, type, what + in, lo, hi).integer = out;
  }
  Number& add_number(const std::string& name, const char* type, const std::string& what, double lo,
                     double hi) {
    Number& n = numbers_.emplace_back();
    n.name = name;
    n.lo = lo;
    n.hi = hi;
    // The option keeps a reference to n.text, so n must already be in its final place in numbers_.
    n.option = app_.add_option(name, n.text, what)->type_name(type);
    return n;
  }

  CLI::App app_;
  Options o_;
  std::deque<Number> numbers_;  // the parser writes into their texts: their places never move
  CLI::Option* colour_ = nullptr;
  std::string colour_text_;
  CLI::Option* levels_ = nullptr;
  std::string levels_text_;
};

}  // namespace

std::string usage() { return CommandLine().help(); }

// Each call builds a new CommandLine, so no option value or count carries over from an earlier
// parse.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string* err) {
  return CommandLine().parse(args, err);
}

}  // namespace amview
