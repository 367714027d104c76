/*
 * Turns a command's words into a checked options struct, or throws UsageError. For each command a
 * ...Line struct builds a CLI11 app; constructing it alone is enough for the help text, while a
 * parse_ function goes on to run read_words over it. Positionals and flags land directly in the
 * struct's `o`, and valued options stay as raw strings in CLI11 until last_given fetches them and
 * the parse_ function checks ranges and words. Rules that span several options come last, once
 * defaults and given values are both in place. viewer_args goes the other way, from options back
 * to words.
 */
#include "speechkit/options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>

#include "pitchtrack/params.h"

namespace speechkit {

namespace {

// ---- Help ------------------------------------------------------------------------------------

struct Command {
  const char* name;
  const char* summary;
};
// Each of these feeds two texts: usage() lists the name and summary, and command_app makes them
// the name and description of the command's own help.
constexpr Command kAnalyse{"analyse", "analyse sound files with the auditory model and the pitch tracker"};
constexpr Command kMerge{"merge", "join the index files of sharded runs into one"};
constexpr Command kView{"view", "look at and listen to the results in the browser"};
constexpr Command kLive{"live", "record, and watch the ear's response and the pitch as it comes"};

// The usage line first, then what the command is for, its arguments, its options and the notes.
class Help : public CLI::Formatter {
 public:
  // The first argument of each label is the word CLI11's formatter looks up, the second what is
  // printed for it, so the first must match CLI11's spelling exactly or the default word stays.
  Help() {
    label("Usage", "usage");
    label("OPTIONS", "options");
    label("SUBCOMMAND", "COMMAND");
    label("Positionals", "arguments");
    column_width(30);
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    // The parts are built by CLI11's own formatter functions; only their order is set here.
    std::string text = make_usage(app, name) + make_description(app) + make_positionals(app) +
                       make_groups(app, mode) + make_subcommands(app, mode) + make_footer(app);
    // One blank line between the parts, however the parts end.
    for (std::size_t at; (at = text.find("\n\n\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  }
};

// Group names are printed as headings in the help, which keeps the tracker's parameters apart from
// the command's own options.
const char* const kOptionsGroup = "options";
const char* const kPitchGroup = "pitch tracker options";

// Every command's words are read the same way: options take their value as the next word or
// after "=", "--" ends the options, and of an option given twice the last counts.
std::unique_ptr<CLI::App> command_app(const Command& command) {
  auto app = std::make_unique<CLI::App>(command.summary, command.name);
  app->formatter(std::make_shared<Help>());
  // An option copies these defaults when it is added, so they must be set before any declaration.
  // TakeAll keeps every value of a repeated option instead of failing: last_given then picks the
  // last, and --list uses them all.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->group(kOptionsGroup);
  return app;
}

// ---- Reading the words -----------------------------------------------------------------------

// The option a word names, as written: "--name" of "--name=value", "-j" of "-j" or "-j3".
std::string option_word(const std::string& word) {
  // Without a '=' find gives npos and substr returns the whole word, so "--jobs" and "--jobs=3"
  // both give "--jobs".
  if (word.compare(0, 2, "--") == 0) return word.substr(0, word.find('='));
  return word.substr(0, 2);
}

// Reads the words with `app`, its failures told in the toolkit's words. True when help is asked
// for. Arguments beyond those the command takes are left in `extra`.
bool read_words(CLI::App& app, const std::vector<std::string>& args,
                std::vector<std::string>* extra = nullptr) {
  // CLI11's vector overload of parse takes words from the back and uses the vector up, so it gets
  // a reversed copy; args stays whole for the messages below and for last_given.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // Words no declaration takes are kept rather than refused, to be named below as options no
  // command has or as arguments beyond the command's.
  app.allow_extras();
  // The order of the handlers matters: CallForHelp and ArgumentMismatch both derive from
  // ParseError, so the general handler has to stand last or it would turn --help into an error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Leaves before the leftover words are looked at, so a request for help wins over an unknown
    // option on the same line.
    return true;
  } catch (const CLI::ArgumentMismatch&) {
    // Either a flag given a value or, at the end of the words, an option without its value.
    for (const std::string& word : args) {
      // Words after "--" are arguments, so one like "--force=1" there is not a flag given a value.
      if (word == "--") break;
      if (word.compare(0, 2, "--") != 0 || word.find('=') == std::string::npos) continue;
      const CLI::Option* option = app.get_option_no_throw(option_word(word));
      // A maximum of 0 values marks a flag: "--force=1" is reported as "--force takes no value",
      // while "--jobs=3" passes by because --jobs takes one.
      if (option != nullptr && option->get_expected_max() == 0)
        throw UsageError(option_word(word) + " takes no value");
    }
    // An option runs short only when the words run out, so the last word is the option itself:
    // "a.wav -o" gives "-o needs a value". The test for empty args keeps back() from being called
    // on an empty vector.
    throw UsageError((args.empty() ? std::string("an option") : option_word(args.back())) + " needs a value");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // What is left over: options of no one's, and arguments the command has no room for (the
  // "--" that ends the options is left over too).
  std::vector<std::string> left;
  bool options_ended = false;
  for (const std::string& word : app.remaining()) {
    // Only the first "--" is dropped. After it everything counts as an argument, even with a
    // leading dash: for left-over words "--", "-x" the result is "-x". A lone "-" is an argument
    // as well, hence the size test.
    if (word == "--" && !options_ended)
      options_ended = true;
    else if (!options_ended && word.size() > 1 && word[0] == '-')
      throw UsageError("unknown option " + option_word(word));
    else
      left.push_back(word);
  }
  // A caller that passes `extra` takes over the refusal; parse_view does so to name both folders
  // in its message. For the others a left-over argument is an error here.
  if (extra != nullptr)
    *extra = left;
  else if (!left.empty())
    throw UsageError("unexpected argument " + left.front());
  return false;
}

// The last value of an option and the name it was given under; nullopt when it was not given.
struct Given {
  // The spelling used on the command line, so that a message says "-j" to someone who typed -j and
  // "--jobs" to someone who typed --jobs.
  std::string option;
  std::string value;
};
std::optional<Given> last_given(const CLI::Option* option, const std::vector<std::string>& args) {
  // No results means the option was absent. An option given an empty value does have a result, so
  // callers see an empty string and must judge it themselves.
  if (option->results().empty()) return std::nullopt;
  Given given{option->get_name(), option->results().back()};
  // CLI11 keeps the values but not which spelling brought them, so the words are scanned again and
  // the last match wins: "-j 2 --jobs=8" yields the value "8" under the name "--jobs". get_name()
  // above is the fallback.
  for (const std::string& word : args) {
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') continue;
    const std::string name = option_word(word);
    // The two checks take names without their dashes, so two characters are cut from a long name
    // and one from a short one.
    if (name.compare(0, 2, "--") == 0 ? option->check_lname(name.substr(2))
                                      : option->check_sname(name.substr(1)))
      given.option = name;
  }
  return given;
}

// Both limits are included in the range.
long whole_number(const Given& g, long low, long high) {
  long v = 0;
  // from_chars skips no spaces and takes no leading '+', and it stops at the first character that
  // does not fit. Comparing `end` with the end of the text therefore refuses "3x" and "2.5", and
  // `ec` covers empty text and numbers too large for a long.
  auto [end, ec] = std::from_chars(g.value.data(), g.value.data() + g.value.size(), v);
  if (ec != std::errc() || end != g.value.data() + g.value.size() || v < low || v > high)
    throw UsageError(g.option + " " + g.value + ": need a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  return v;
}

// A number as the tracker's parameter file reader reads one.
float real_number(const Given& g) {
  char* end = nullptr;
  const float v = std::strtof(g.value.c_str(), &end);
  // For empty text strtof leaves `end` at the terminating null, which looks like a complete read,
  // so emptiness needs its own test.
  if (g.value.empty() || *end != '\0') throw UsageError(g.option + " " + g.value + ": need a number");
  return v;
}

// The picture's options, the same for analyse and view: the level scale and the F0 axis's top.
struct PictureLine {
  // Both are owned by the app handed to declare and stay null until then, so declare must run
  // before read, and the app must outlive this struct's use.
  CLI::Option* levels = nullptr;
  CLI::Option* pitch_max = nullptr;

  // `what` names the picture and `whose` the same in the possessive ("NAME.png's", "the panels'").
  void declare(CLI::App& a, const char* what, const char* whose) {
    const std::string levels_help = std::string("level scale of ") + what +
                                    ": relative (default: 0 is the file's strongest\n"
                                    "response above the model's rest) or absolute (0 is a full-scale tone's,\n"
                                    "the same for every file)";
    const std::string pitch_help =
        std::string("top of ") + whose + " F0 axis in Hz (default: the highest F0, rounded up to 50)";
    levels = a.add_option("--levels", levels_help)->type_name("WORD");
    pitch_max = a.add_option("--pitch-max", pitch_help)->type_name("HZ");
  }

  // What was not given leaves its output untouched, so the defaults of the options struct stand.
  void read(const std::vector<std::string>& args, std::string* levels_out, int* pitch_max_out) const {
    if (auto g = last_given(levels, args)) {
      if (g->value != "relative" && g->value != "absolute")
        throw UsageError(g->option + " " + g->value + ": need relative or absolute");
      *levels_out = g->value;
    }
    // The range starts at 1 because 0 in the options means that the highest F0 sets the top.
    if (auto g = last_given(pitch_max, args)) *pitch_max_out = static_cast<int>(whole_number(*g, 1, 32767));
  }
};

// ---- The commands ----------------------------------------------------------------------------

// The tracker's option for a parameter: --name with '-' for '_'.
std::string option_name(const pitchtrack::ParamSpec& param) {
  std::string name = std::string("--") + param.name;
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// The word shown after the option in the help: the unit where it is Hz or ms, otherwise X for a
// real number and N for a whole one.
std::string placeholder(const pitchtrack::ParamSpec& param) {
  const std::string unit = param.unit;
  if (unit == "Hz") return "HZ";
  if (unit == "ms") return "MS";
  return pitchtrack::kind_of(param) == pitchtrack::ParamKind::real ? "X" : "N";
}

std::string pitch_help(const pitchtrack::ParamSpec& param) {
  char fallback[32];
  // %g drops trailing zeros, so a fallback of 50 with the unit Hz reads "(default 50 Hz)". A
  // parameter without a unit has an empty string there, not a null pointer, since its first
  // character is read below.
  std::snprintf(fallback, sizeof fallback, "%g", param.fallback);
  return std::string(param.doc) + " (default " + fallback + (*param.unit ? " " : "") + param.unit + ")";
}

// The pitch range chooses the tracker's rate, so its ends must be positive.
long lowest_accepted(const pitchtrack::ParamSpec& param) {
  // The ends are recognised by the field they set, not by name, so renaming an option leaves this
  // rule working. Other parameters keep the low limit of their table entry.
  const bool range_end = param.field == pitchtrack::ParamField(&pitchtrack::PitchParams::f0_min) ||
                         param.field == pitchtrack::ParamField(&pitchtrack::PitchParams::f0_max);
  return range_end ? 1 : param.low;
}

// The app holds references into `o`, and the Option pointers point into the app. The object must
// therefore stay where it was built until parsing is done; parse_analyse keeps it as a local and
// returns a copy of `o`.
struct AnalyseLine {
  std::unique_ptr<CLI::App> app = command_app(kAnalyse);
  AnalyseOptions o;
  CLI::Option* output;
  CLI::Option* list;
  CLI::Option* channel;
  CLI::Option* jobs;
  CLI::Option* shard;
  CLI::Option* textgrids;
  CLI::Option* tiers;
  PictureLine picture;
  // Each tracker parameter with the option made for it, in table order, so that parse_analyse can
  // go from a given value back to the field it sets.
  std::vector<std::pair<const pitchtrack::ParamSpec*, CLI::Option*>> pitch;

  AnalyseLine() {
    CLI::App& a = *app;
    // Bound to a vector, so it takes any number of paths. The empty type name keeps CLI11 from
    // printing its own type word after INPUT.
    a.add_option("INPUT", o.inputs.paths, "a sound file, or a folder searched for sound files below it")
        ->type_name("");
    output = a.add_option("-o,--output", "where the results go (required)")->type_name("OUTDIR");
    list = a.add_option("--list", "read input paths from FILE, one a line")->type_name("FILE");
    channel = a.add_option("--channel", "analyse channel N alone (1 = first); default: the mean of all")
                  ->type_name("N");
    jobs = a.add_option("-j,--jobs", "files analysed at a time (default: the cores this process may use)")
               ->type_name("N");
    // Flags write straight to `o`, having no value to check. Without disable_flag_override CLI11
    // would accept "--force=false"; with it, that raises the mismatch read_words reports as "takes
    // no value".
    a.add_flag("--force", o.force, "analyse again inputs whose outputs are up to date")
        ->disable_flag_override();
    a.add_flag("--keep-program-files", o.keep_program_files, "also keep the programs' own files (NAME.am/)")
        ->disable_flag_override();
    shard = a.add_option("--shard",
                         "take every N-th input from the K-th (0 <= K < N), in sorted order;\n"
                         "the index goes to OUTDIR/index.shard-K-of-N.csv")
                ->type_name("K/N");
    textgrids = a.add_option("--textgrids",
                             "look for each input's TextGrid below DIR, at its path below the\n"
                             "inputs' folder (default: beside it, NAME.TextGrid)")
                    ->type_name("DIR");
    tiers = a.add_option("--tiers", "the interval tables take these tiers only, e.g. words,phones")
                ->type_name("NAMES");
    picture.declare(a, "NAME.png", "NAME.png's");
    // Replaces the help flag CLI11 gives every new app, which was made before command_app set the
    // group and so would be listed under another heading.
    a.set_help_flag("-h,--help", "this text");
    // By reference on purpose: the address of `param` is kept in `pitch`, and a copy's address
    // would dangle after each round. Parameters whose role is not `setting` get no option.
    for (const pitchtrack::ParamSpec& param : pitchtrack::kPitchParams)
      if (param.role == pitchtrack::ParamRole::setting) {
        const std::string help = pitch_help(param);
        pitch.emplace_back(
            &param, a.add_option(option_name(param), help)->type_name(placeholder(param))->group(kPitchGroup));
      }
    a.footer(
        "\nINPUT may also be --list FILE. For each input writes NAME.env.npy, NAME.syn.npy,\n"
        "NAME.times.npy, NAME.pitch.csv, NAME.png and NAME.json under OUTDIR, and OUTDIR/index.csv\n"
        "for the batch; for an input with a TextGrid also NAME.intervals.csv and\n"
        "NAME.intervals.env.npy, and OUTDIR/intervals.csv for the batch.\n"
        "The pitch range (--f0-min to --f0-max, whole numbers from 1) chooses the tracker's rate.\n"
        "exit status: 0 every input done, 1 some inputs failed, 2 usage error");
  }
};

// Tied together like AnalyseLine: the app writes into `o`, so the object must not move before
// parsing ends.
struct MergeLine {
  std::unique_ptr<CLI::App> app = command_app(kMerge);
  MergeOptions o;
  CLI::Option* output;

  MergeLine() {
    CLI::App& a = *app;
    // Takes any number of folders and keeps their order, which matters because the default output
    // goes to the first.
    a.add_option("OUTDIR", o.dirs, "an output folder of a shard, or of several")->type_name("");
    output = a.add_option("-o,--output", "the merged index (default: index.csv in the first OUTDIR)")
                 ->type_name("FILE");
    a.set_help_flag("-h,--help", "this text");
    a.footer(
        "\nJoins the shard index files (index.shard-K-of-N.csv) found in each OUTDIR, or its index.csv\n"
        "where it has none, into one index in the order of a one-machine run; the shards must be of\n"
        "one batch (the same inputs and settings, as each shard's index.shard-K-of-N.json records).\n"
        "exit status: 0 joined, 1 a shard is missing or of another batch or an index cannot be read,\n"
        "2 usage error");
  }
};

struct ViewLine {
  std::unique_ptr<CLI::App> app = command_app(kView);
  ViewOptions o;
  CLI::Option* port;
  PictureLine picture;

  ViewLine() {
    CLI::App& a = *app;
    // A single string, so CLI11 fills it with the first folder and leaves a second one over for
    // parse_view to refuse by name.
    a.add_option("OUTDIR", o.outdir, "the output folder of speechkit analyse, with its index.csv")
        ->type_name("");
    port = a.add_option("--port", "listen on port N (default: a free port)")->type_name("N");
    a.add_flag("--no-browser", o.no_browser, "only print the address; do not open a browser")
        ->disable_flag_override();
    picture.declare(a, "the panels", "the panels'");
    a.set_help_flag("-h,--help", "this text");
    a.footer("\nShows the analyses in OUTDIR from a server on 127.0.0.1 that ends with Ctrl-C.");
  }
};

// Declares no positional, so any bare word on the command line ends in read_words' "unexpected
// argument".
struct LiveLine {
  std::unique_ptr<CLI::App> app = command_app(kLive);
  LiveOptions o;
  CLI::Option* output;
  CLI::Option* input;
  CLI::Option* device;
  CLI::Option* format;
  CLI::Option* port;
  CLI::Option* seconds;

  LiveLine() {
    CLI::App& a = *app;
    output = a.add_option("-o,--output", "where the recordings and their analyses go (default: .)")
                 ->type_name("OUTDIR");
    input = a.add_option("--input", "play FILE through the same path in real time instead of capturing")
                ->type_name("FILE");
    device = a.add_option("--device", "capture from the input device whose name holds NAME")->type_name("NAME");
    format = a.add_option("--format", "the recording's file: wav (16-bit) or flac (default wav)")
                 ->type_name("FORMAT");
    port = a.add_option("--port", "listen on port N (default: a free port)")->type_name("N");
    seconds = a.add_option("--seconds", "stop after S seconds of sound")->type_name("S");
    a.add_flag("--no-browser", o.no_browser, "only print the address; do not open a browser")
        ->disable_flag_override();
    a.set_help_flag("-h,--help", "this text");
    a.footer(
        "\nShows the auditory model and the pitch as they come, from a server on 127.0.0.1. Stop from\n"
        "the page, with Ctrl-C or SIGTERM: the recording live-YYYYMMDD-HHMMSS and its analyses land in\n"
        "OUTDIR as an entry of OUTDIR/index.csv, as speechkit analyse writes them.\n"
        "exit status: 0 saved, 1 no device, a device lost or a set not saved, 2 usage error");
  }
};

}  // namespace

// This app only prints help and parses nothing; the commands are added as names and summaries,
// without their options.
std::string usage() {
  CLI::App app("The toolkit's analyses of sound files, for one file or a whole corpus.", "speechkit");
  app.formatter(std::make_shared<Help>());
  app.option_defaults()->group(kOptionsGroup);
  app.set_help_flag("-h,--help", "this text");
  for (const Command& c : {kAnalyse, kMerge, kView, kLive}) app.add_subcommand(c.name, c.summary)->group("commands");
  // Makes the command show as required in the usage line, where CLI11 would otherwise put it in
  // brackets.
  app.require_subcommand(1);
  app.footer("\nspeechkit COMMAND --help gives the command's arguments and options.");
  return app.help();
}

// The argument is put before the app's own name, so the usage line starts with "speechkit
// analyse". The temporary lives to the end of the expression, long enough for the text to be
// returned by value.
std::string analyse_usage() { return AnalyseLine().app->help("speechkit"); }
std::string merge_usage() { return MergeLine().app->help("speechkit"); }
std::string view_usage() { return ViewLine().app->help("speechkit"); }
std::string live_usage() { return LiveLine().app->help("speechkit"); }

AnalyseOptions parse_analyse(const std::vector<std::string>& args) {
  AnalyseLine line;
  AnalyseOptions& o = line.o;
  // Help returns before the checks below, so "--help" works without -o or any input; the caller
  // must look at `help` before using the other fields.
  if (read_words(*line.app, args)) {
    o.help = true;
    return o;
  }
  if (auto g = last_given(line.output, args)) o.outdir = g->value;
  // Every --list counts, unlike the other options, where the last one replaces those before it.
  o.inputs.lists = line.list->results();
  // Zero is refused here and for --jobs because it stands for "not given" in AnalyseOptions: the
  // mean of all channels, or all usable cores.
  if (auto g = last_given(line.channel, args)) o.channel = static_cast<int>(whole_number(*g, 1, 1024));
  if (auto g = last_given(line.jobs, args)) o.jobs = static_cast<int>(whole_number(*g, 1, 4096));
  if (auto g = last_given(line.shard, args)) {
    const std::size_t slash = g->value.find('/');
    if (slash == std::string::npos) throw UsageError(g->option + " " + g->value + ": need K/N, e.g. 0/4");
    // N is read first because it sets the upper limit for K: "0/4" gives n = 4 and allows K from 0
    // to 3, so "4/4" fails. With a second slash, as in "1/2/4", the part after the first is "2/4",
    // which is not a whole number.
    o.shard_n = static_cast<int>(whole_number({g->option, g->value.substr(slash + 1)}, 1, 1000000));
    o.shard_k = static_cast<int>(whole_number({g->option, g->value.substr(0, slash)}, 0, o.shard_n - 1));
  }
  if (auto g = last_given(line.textgrids, args)) {
    // An empty folder would be taken for the default, TextGrids beside the inputs, so it is
    // refused.
    if (g->value.empty()) throw UsageError(g->option + " needs a folder");
    o.textgrids = g->value;
  }
  if (auto g = last_given(line.tiers, args)) {
    // For "words,phones" the first round takes "words" up to the comma at 5 and moves `from` to 6;
    // the second finds no comma, takes "phones" and stops. A trailing comma leaves `from` at the
    // end of the text, where substr gives an empty name, so it is refused like a doubled comma.
    for (std::size_t from = 0;;) {
      const std::size_t comma = g->value.find(',', from);
      const std::string name = g->value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (name.empty()) throw UsageError(g->option + " " + g->value + ": a tier name is empty");
      o.tiers.push_back(name);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  line.picture.read(args, &o.levels, &o.pitch_max);
  // Parameters not given are skipped and keep the value default_params() put in o.pitch.
  for (const auto& [param, option] : line.pitch) {
    const std::optional<Given> g = last_given(option, args);
    if (!g) continue;
    if (pitchtrack::kind_of(*param) == pitchtrack::ParamKind::real)
      pitchtrack::set_real(o.pitch, *param, real_number(*g));
    else
      pitchtrack::set_whole(o.pitch, *param, whole_number(*g, lowest_accepted(*param), param->high));
  }
  // Covers both a missing -o and one with an empty value. Declaring -o as required in CLI11 is not
  // needed, and the message stays the toolkit's.
  if (o.outdir.empty()) throw UsageError("no output folder: give -o OUTDIR");
  if (o.inputs.paths.empty() && o.inputs.lists.empty())
    throw UsageError("no input: give sound files, folders or --list FILE");
  // Checked after the loop because either end may still be a default: --f0-min alone can pass its
  // own range and yet reach the default --f0-max.
  if (o.pitch.f0_min >= o.pitch.f0_max)
    throw UsageError("--f0-min " + std::to_string(o.pitch.f0_min) + " must be below --f0-max " +
                     std::to_string(o.pitch.f0_max));
  return o;
}

MergeOptions parse_merge(const std::vector<std::string>& args) {
  MergeLine line;
  MergeOptions& o = line.o;
  if (read_words(*line.app, args)) {
    o.help = true;
    return o;
  }
  // Left empty when not given, which stands for index.csv in the first folder.
  if (auto g = last_given(line.output, args)) o.out = g->value;
  if (o.dirs.empty()) throw UsageError("no folder to merge: give the OUTDIR of each shard");
  return o;
}

ViewOptions parse_view(const std::vector<std::string>& args) {
  ViewLine line;
  ViewOptions& o = line.o;
  std::vector<std::string> extra;
  if (read_words(*line.app, args, &extra)) {
    o.help = true;
    return o;
  }
  if (auto g = last_given(line.port, args)) {
    // The same strict reading as whole_number, spelled out here for a message that speaks of a
    // port. 0 is refused since it stands for a free port in ViewOptions.
    long p = 0;
    auto [end, ec] = std::from_chars(g->value.data(), g->value.data() + g->value.size(), p);
    if (ec != std::errc() || end != g->value.data() + g->value.size() || p < 1 || p > 65535)
      throw UsageError(g->option + " needs a port number from 1 to 65535, not \"" + g->value + "\"");
    o.port = static_cast<int>(p);
  }
  line.picture.read(args, &o.levels, &o.pitch_max);
  // This must come before the next test, which assumes that a folder was named; there the message
  // shows the one that was taken and the first one too many.
  if (o.outdir.empty() && extra.empty()) throw UsageError("no output folder");
  if (!extra.empty()) throw UsageError("one output folder only (" + o.outdir + " and " + extra.front() + ")");
  return o;
}

LiveOptions parse_live(const std::vector<std::string>& args) {
  LiveLine line;
  LiveOptions& o = line.o;
  if (read_words(*line.app, args)) {
    o.help = true;
    return o;
  }
  if (auto g = last_given(line.output, args)) o.outdir = g->value;
  if (auto g = last_given(line.input, args)) o.input = g->value;
  if (auto g = last_given(line.device, args)) o.device = g->value;
  if (auto g = last_given(line.format, args)) {
    // Matched exactly, so "WAV" is refused.
    if (g->value != "wav" && g->value != "flac")
      throw UsageError(g->option + " " + g->value + ": need wav or flac");
    o.format = g->value;
  }
  if (auto g = last_given(line.port, args)) o.port = static_cast<int>(whole_number(*g, 1, 65535));
  if (auto g = last_given(line.seconds, args)) {
    o.seconds = real_number(*g);
    // Written as !(x > 0) so that NaN, which strtof reads and which fails every comparison, is
    // refused along with 0 and negatives; the upper limit also stops "inf".
    if (!(o.seconds > 0) || o.seconds > 1e7) throw UsageError(g->option + " " + g->value + ": need a number above 0");
  }
  // The default is ".", so this is reached only when -o was given an empty value.
  if (o.outdir.empty()) throw UsageError("-o needs a folder");
  // An empty value counts as not given here, since an empty string is the default of both.
  if (!o.input.empty() && !o.device.empty()) throw UsageError("--input and --device: give one");
  return o;
}

// Passes on only what differs from the defaults: outdir "out" with port 8080 gives "out",
// "--port", "8080". The values tested here repeat the defaults of ViewOptions, so a default
// changed there must be changed here too, or a choice would be dropped without notice.
std::vector<std::string> viewer_args(const ViewOptions& o) {
  std::vector<std::string> args{o.outdir};
  if (o.port != 0) args.insert(args.end(), {"--port", std::to_string(o.port)});
  if (o.no_browser) args.push_back("--no-browser");
  if (o.levels != "relative") args.insert(args.end(), {"--levels", o.levels});
  if (o.pitch_max != 0) args.insert(args.end(), {"--pitch-max", std::to_string(o.pitch_max)});
  return args;
}

}  // namespace speechkit
