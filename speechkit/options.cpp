/*
 * Turns the words of a command line into an options struct, or throws UsageError with the reason.
 * Both parsers draw words from the same small reader, which splits "--name=value" and hands the
 * value out when the option asks for it. Checks on a single value happen as it is read; checks
 * that involve several options, or that something was given at all, wait until the words have run
 * out.
 */
#include "speechkit/options.h"

#include <sched.h>

#include <charconv>

namespace speechkit {

const char* const kUsage =
    "usage: speechkit COMMAND ...\n"
    "  speechkit analyse [options] INPUT... -o OUTDIR   analyse sound files\n"
    "  speechkit merge [-o FILE] OUTDIR...               join the index files of sharded runs\n"
    "  speechkit view [--port N] [--no-browser] OUTDIR   look at and listen to the results\n"
    "  speechkit COMMAND --help                          the command's options\n";

// The default pitch range in this text repeats the initial values in AnalyseOptions, so the two
// have to be changed together.
const char* const kAnalyseUsage =
    "usage: speechkit analyse [options] INPUT... -o OUTDIR\n"
    "INPUT is a sound file, a folder (searched for sound files below it) or --list FILE\n"
    "(one path a line). For each input writes NAME.env.npy, NAME.syn.npy, NAME.pitch.csv,\n"
    "NAME.png and NAME.json under OUTDIR, and OUTDIR/index.csv for the batch.\n"
    "  -o, --output OUTDIR     where the results go (required)\n"
    "  --list FILE             read input paths from FILE, one a line\n"
    "  --channel N             analyse channel N alone (1 = first); default: the mean of all\n"
    "  --f0-min HZ, --f0-max HZ  pitch range (default 60 to 400)\n"
    "  -j, --jobs N            files analysed at a time (default: the cores this process may use)\n"
    "  --force                 analyse again inputs whose outputs are up to date\n"
    "  --keep-program-files    also keep the programs' own files (NAME.am/)\n"
    "  --shard K/N             take every N-th input from the K-th (0 <= K < N), in sorted order;\n"
    "                          the index goes to OUTDIR/index.shard-K-of-N.csv\n"
    "  -h, --help              this text\n"
    "exit status: 0 every input done, 1 some inputs failed, 2 usage error\n";

const char* const kMergeUsage =
    "usage: speechkit merge [-o FILE] OUTDIR...\n"
    "Joins the shard index files (index.shard-K-of-N.csv) found in each OUTDIR, or its index.csv\n"
    "where it has none, into one index in the order of a one-machine run.\n"
    "  -o, --output FILE       the merged index (default: index.csv in the first OUTDIR)\n"
    "  -h, --help              this text\n"
    "exit status: 0 joined, 1 a shard is missing or an index cannot be read, 2 usage error\n";

namespace {

// Walks the words, taking "--name value" and "--name=value" alike.
class Words {
 public:
  // Keeps a reference, so the vector has to outlive this object.
  explicit Words(const std::vector<std::string>& args) : args_(args) {}
  bool more() const { return i_ < args_.size(); }
  // Call only while more() is true; there is no bounds check here. Each call drops a value left
  // over from the word before.
  std::string next() {
    pending_.clear();
    std::string w = args_[i_++];
    // The size test lets a bare "--" through unsplit. Only long options are split, so "-j=4" comes
    // back whole and is refused as unknown.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      auto eq = w.find('=');
      if (eq != std::string::npos) {
        pending_ = w.substr(eq + 1);
        // The flag, not the text, tells that a value was given: "--output=" has an empty one, and
        // value() then returns it instead of taking the next word.
        has_pending_ = true;
        return w.substr(0, eq);
      }
    }
    has_pending_ = false;
    return w;
  }
  // Belongs right after the next() that returned the option. Without an attached value it uses up
  // the following word, even one that starts with a dash.
  std::string value(const std::string& option) {
    if (has_pending_) {
      has_pending_ = false;
      return pending_;
    }
    if (!more()) throw UsageError(option + " needs a value");
    return args_[i_++];
  }
  void no_value(const std::string& option) {
    if (has_pending_) throw UsageError(option + " takes no value");
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
  std::string pending_;
  bool has_pending_ = false;
};

// The whole text has to be a number: "4x" stops before the end, while "", "+4" and " 4" fail to
// parse. A number too big for int sets ec, so it is refused like one outside low to high.
int whole_number(const std::string& option, const std::string& text, int low, int high) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
    throw UsageError(option + " " + text + ": need a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  return v;
}

}  // namespace

// Paths and list files add up over the line; for the other options that take a value, the last one
// given wins.
AnalyseOptions parse_analyse(const std::vector<std::string>& args) {
  AnalyseOptions o;
  Words w(args);
  bool options_end = false;
  while (w.more()) {
    std::string a = w.next();
    // A lone "-" and an empty word are taken as paths, not as options.
    if (options_end || a == "-" || a.empty() || a[0] != '-') {
      o.inputs.paths.push_back(a);
      continue;
    }
    if (a == "--")
      options_end = true;
    else if (a == "-o" || a == "--output")
      o.outdir = w.value(a);
    else if (a == "--list")
      o.inputs.lists.push_back(w.value(a));
    else if (a == "--channel")
      o.channel = whole_number(a, w.value(a), 1, 1024);
    else if (a == "--f0-min")
      o.f0_min = whole_number(a, w.value(a), 1, 32767);
    else if (a == "--f0-max")
      o.f0_max = whole_number(a, w.value(a), 1, 32767);
    else if (a == "-j" || a == "--jobs")
      o.jobs = whole_number(a, w.value(a), 1, 4096);
    else if (a == "--force") {
      w.no_value(a);
      o.force = true;
    } else if (a == "--keep-program-files") {
      w.no_value(a);
      o.keep_program_files = true;
    } else if (a == "-h" || a == "--help") {
      // Returns before the checks below, so --help works without an input or output folder. Words
      // after it are not looked at, but a mistake before it has already thrown.
      o.help = true;
      return o;
    } else if (a == "--shard") {
      std::string v = w.value(a);
      auto slash = v.find('/');
      if (slash == std::string::npos) throw UsageError("--shard " + v + ": need K/N, e.g. 0/4");
      // N is read first because it bounds K: with "3/4" K may be 0 to 3, so "4/4" is refused. N is
      // at least 1, which leaves shard_n 0 free to mean an unsharded run.
      o.shard_n = whole_number(a, v.substr(slash + 1), 1, 1000000);
      o.shard_k = whole_number(a, v.substr(0, slash), 0, o.shard_n - 1);
    } else
      throw UsageError("unknown option " + a);
  }
  if (o.outdir.empty()) throw UsageError("no output folder: give -o OUTDIR");
  if (o.inputs.paths.empty() && o.inputs.lists.empty())
    throw UsageError("no input: give sound files, folders or --list FILE");
  // Compared after the loop, since the options come in either order and one may be left at its
  // default: "--f0-min 500" alone fails against the default maximum of 400.
  if (o.f0_min >= o.f0_max)
    throw UsageError("--f0-min " + std::to_string(o.f0_min) + " must be below --f0-max " +
                     std::to_string(o.f0_max));
  return o;
}

// Works like parse_analyse, except that a lone "-" is refused as an unknown option. An empty out
// is left for run_merge to fill in.
MergeOptions parse_merge(const std::vector<std::string>& args) {
  MergeOptions o;
  Words w(args);
  bool options_end = false;
  while (w.more()) {
    std::string a = w.next();
    if (options_end || a.empty() || a[0] != '-') {
      o.dirs.push_back(a);
      continue;
    }
    if (a == "--")
      options_end = true;
    else if (a == "-o" || a == "--output")
      o.out = w.value(a);
    else if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    } else
      throw UsageError("unknown option " + a);
  }
  if (o.dirs.empty()) throw UsageError("no folder to merge: give the OUTDIR of each shard");
  return o;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; the batch then runs one
  // file at a time.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace speechkit
