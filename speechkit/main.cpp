// speechkit: sound files in, the toolkit's analyses out. The first word is the command.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "earmodel/api.h"
#include "speechkit/analyse.h"
#include "speechkit/batch.h"
#include "speechkit/files.h"
#include "speechkit/index.h"
#include "speechkit/merge.h"
#include "speechkit/options.h"
#include "speechkit/live/live.h"
#include "speechkit/view/server.h"

namespace fs = std::filesystem;
using namespace speechkit;

namespace {

// Gives the exit status of the command: 1 when an input failed, when there were no sound files or
// when the output could not be written, otherwise 0. Faults in the arguments leave as UsageError
// instead, which main turns into status 2 with the help text.
int run_analyse(const AnalyseOptions& o) {
  Settings settings = settings_for(o);
  if (std::error_code ec; !o.textgrids.empty() && !fs::is_directory(o.textgrids, ec))
    throw UsageError("--textgrids " + o.textgrids + ": no such folder");
  std::vector<Input> inputs;
  PassedOver hidden;
  try {
    inputs = collect_inputs(o.inputs, &hidden);
  } catch (const std::runtime_error& e) {
    // Rethrown as a usage error, so that an input that cannot be collected ends with status 2 and
    // the help, not with the plain status 1.
    throw UsageError(e.what());
  }
  // Taken before the cut into shards: an empty shard of a batch that has inputs is a success,
  // while a batch without any input is an error.
  const bool none_at_all = inputs.empty();
  // The paths of the whole batch, also copied before the cut, because the batch record must come
  // out alike for every shard if merge is to accept them together.
  std::vector<std::string> batch_paths;
  for (const Input& in : inputs) batch_paths.push_back(in.path);
  // A shard may hold nothing when there are more shards than inputs; it still writes its index.
  if (o.shard_n > 0) inputs = shard_of(inputs, o.shard_k, o.shard_n);
  std::error_code ec;
  fs::create_directories(o.outdir, ec);
  if (ec || !fs::is_directory(o.outdir)) {
    std::cerr << "speechkit analyse: cannot create the output folder " << o.outdir << ": "
              << (ec ? ec.message() : "a file of that name is there") << "\n";
    return 1;
  }
  find_textgrids(inputs, o.textgrids);
  relate_to_outdir(inputs, o.outdir);
  if (hidden.count)
    std::cerr << "speechkit analyse: skipped " << hidden.count
              << (hidden.count == 1 ? " name" : " names") << " beginning with a dot below the folders given ("
              << hidden.first << (hidden.count > 1 ? " and others" : "")
              << "): hidden folders and AppleDouble files are not searched\n";
  // The jobs are shared between files and the model's own workers. With 8 jobs and 3 inputs, busy
  // is 3 and each file gets 8 / 3 = 2 workers; with 20 inputs, busy is 8 and each gets 1. The
  // lower bound of 1 on busy keeps an empty shard from dividing by zero.
  const int jobs = o.jobs > 0 ? o.jobs : earmodel::usable_cores();
  const std::size_t busy =
      std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(jobs), inputs.size()));
  settings.model_workers = std::max(1, jobs / static_cast<int>(busy));

  // The lambda holds settings by reference, so model_workers has to be set before this call.
  std::vector<FileResult> results = run_batch(
      inputs, jobs, [&](const Input& in) { return analyse_input(in, o.outdir, settings, o.force); },
      std::cerr, ::isatty(STDERR_FILENO));

  std::vector<IndexRow> rows;
  std::size_t done = 0, skipped = 0, failed = 0;
  // Failed inputs keep their row in the index too. The failed flag is tested before the status, so
  // each result is counted once.
  for (const FileResult& r : results) {
    rows.push_back(r.row);
    if (r.failed)
      ++failed;
    else if (r.row.status == "skipped")
      ++skipped;
    else
      ++done;
  }
  const std::string index_path = (fs::path(o.outdir) / index_name(o.shard_k, o.shard_n)).string();
  const BatchRecord batch = batch_record(batch_paths, settings_text(settings, o.textgrids), o.shard_k, o.shard_n);
  try {
    // The corpus's table of intervals first: an index stands beside the table of its own run
    // (and a shard's table not beside the record of an earlier batch).
    if (o.shard_n > 0) remove_file((fs::path(o.outdir) / batch_record_name(o.shard_k, o.shard_n)).string());
    write_intervals(o.outdir, rows, o.shard_k, o.shard_n);
    // Only a shard passes its batch record; an unsharded run passes null.
    write_index(o.outdir, rows, o.shard_n > 0 ? &batch : nullptr);
  } catch (const WriteError& e) {
    std::cerr << "speechkit analyse: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "speechkit: " << done << " analysed, " << skipped << " up to date, " << failed
            << " failed; index " << index_path << "\n";
  // Reported only now, after the table and the index have been written, so a run without sound
  // files still leaves both behind.
  if (none_at_all) {
    std::cerr << "speechkit analyse: no sound files among the inputs\n";
    return 1;
  }
  return failed ? 1 : 0;
}

// The help of a command, for its usage errors.
std::string usage_of(const std::string& command) {
  // Any command not named here gets the help of analyse, which covers both of its spellings.
  if (command == "merge") return merge_usage();
  if (command == "view") return view_usage();
  if (command == "live") return live_usage();
  return analyse_usage();
}

}  // namespace

// Each command parses its arguments, answers a help request on stdout with status 0, or hands over
// to its runner, whose result becomes the exit status. Errors go to stderr: 2 for bad usage or an
// unknown command, 1 for other exceptions.
int main(int argc, char** argv) {
  // The bound keeps the range valid when there is no command: with argc 1 it starts at argv + 1,
  // which is also its end, and args is empty.
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  const std::string command = argc >= 2 ? argv[1] : "";
  try {
    if (command == "analyse" || command == "analyze") {
      AnalyseOptions o = parse_analyse(args);
      if (o.help) {
        std::cout << analyse_usage();
        return 0;
      }
      return run_analyse(o);
    }
    if (command == "view") {
      ViewOptions o = parse_view(args);
      if (o.help) {
        std::cout << view_usage();
        return 0;
      }
      return view::run_view(viewer_args(o));
    }
    if (command == "live") {
      LiveOptions o = parse_live(args);
      if (o.help) {
        std::cout << live_usage();
        return 0;
      }
      return live::run_live(o);
    }
    if (command == "merge") {
      MergeOptions o = parse_merge(args);
      if (o.help) {
        std::cout << merge_usage();
        return 0;
      }
      return run_merge(o, std::cerr);
    }
    if (command == "-h" || command == "--help" || command == "help") {
      std::cout << usage();
      return 0;
    }
    std::cerr << (command.empty() ? std::string("speechkit: no command")
                                  : "speechkit: unknown command " + command)
              << "\n"
              << usage();
    return 2;
  } catch (const UsageError& e) {
    std::cerr << "speechkit " << command << ": " << e.what() << "\n" << usage_of(command);
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "speechkit " << command << ": " << e.what() << "\n";
    return 1;
  }
}
