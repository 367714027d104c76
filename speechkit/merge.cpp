/*
 * Joins the index files of several folders into one index sorted by path, and the tables of
 * intervals beside them into one table. The folders are scanned first, then the set of shards is
 * checked for gaps and for shards of different batches, and only then are the rows read and
 * pooled. Output is touched only after all these checks have passed, the table before the index. A
 * refusal prints its reason to err and returns 1.
 */
#include "speechkit/merge.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>

#include "speechkit/files.h"
#include "speechkit/index.h"

namespace speechkit {

namespace fs = std::filesystem;

int run_merge(const MergeOptions& options, std::ostream& err) {
  // The whole file name must match. At most nine digits are taken, so std::stol cannot overflow
  // even where long has 32 bits.
  static const std::regex shard_name(R"(index\.shard-(\d{1,9})-of-(\d{1,9})\.csv)");
  std::vector<std::string> files;
  std::map<long, std::set<long>> shards_seen;  // N -> the K found
  std::map<long, std::string> shard_files;     // K -> its index file
  std::vector<std::string> whole;              // index.csv of folders without shards
  for (const std::string& dir : options.dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      err << "speechkit merge: " << dir << " is not a folder\n";
      return 1;
    }
    std::vector<std::string> here;
    // With an error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
      std::smatch m;
      std::string name = e.path().filename().string();
      if (!std::regex_match(name, m, shard_name)) continue;
      long k = std::stol(m[1]), n = std::stol(m[2]);
      // Numbers are compared, not names, so the same shard is refused across folders, when one
      // folder is given twice, and when 01 and 1 stand for the same K.
      if (!shards_seen[n].insert(k).second) {
        err << "speechkit merge: shard " << k << " of " << n << " is there twice (" << e.path().string()
            << ")\n";
        return 1;
      }
      here.push_back(e.path().string());
      // Keyed by K alone, which is enough because batches with different N are refused before this
      // map is used.
      shard_files[k] = e.path().string();
    }
    // A plain index.csv counts only in a folder without shard indexes. This keeps the result of an
    // earlier merge, written by default into the first folder, from being read as an input beside
    // its own shards.
    if (here.empty() && fs::exists(fs::path(dir) / "index.csv")) {
      here.push_back((fs::path(dir) / "index.csv").string());
      whole.push_back(here.back());
    }
    if (here.empty()) {
      err << "speechkit merge: " << dir << " holds no index file\n";
      return 1;
    }
    // Directory iteration has no fixed order; sorting makes the order of reading, and so the
    // messages, repeatable.
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
  }
  if (shards_seen.size() > 1) {
    err << "speechkit merge: the folders hold shards of batches cut in different numbers of shards\n";
    return 1;
  }
  for (const auto& [n, ks] : shards_seen) {
    // Shards count from 0: with N = 3 and only 0 and 2 found, this stops at 1.
    for (long k = 0; k < n; ++k) {
      if (!ks.count(k)) {
        err << "speechkit merge: shard " << k << " of " << n << " is missing (no index.shard-" << k << "-of-"
            << n << ".csv): its inputs are not in the index\n";
        return 1;
      }
    }
  }

  if (!shard_files.empty() && !whole.empty()) {
    err << "speechkit merge: " << whole.front() << " is the index of a whole batch, not a shard of the batch of "
        << shard_files.begin()->second << "\n";
    return 1;
  }
  // Every shard of one batch: the same inputs, the same settings, cut the same way.
  std::optional<BatchRecord> first;
  std::string first_file;
  for (const auto& [k, file] : shard_files) {
    // At most one N is left after the checks above, so the first key is the N of every shard here.
    const long n = shards_seen.begin()->first;
    const std::string record_file = (fs::path(file).parent_path() / batch_record_name(k, n)).string();
    std::string why;
    std::optional<BatchRecord> record = read_batch_record(record_file, &why);
    if (!record) {
      err << "speechkit merge: " << file << " has no record of its batch beside it (" << why
          << "): an earlier speechkit wrote it, or its run was cut short; run shard " << k << " of " << n
          << " again\n";
      return 1;
    }
    // The record's own numbers must agree with those in the file name, which catches a renamed or
    // misplaced file.
    if (record->shard != k || record->shards != n) {
      err << "speechkit merge: " << record_file << " is the record of shard " << record->shard << " of "
          << record->shards << ", not of shard " << k << " of " << n << "\n";
      return 1;
    }
    // The map runs in order of K, so the lowest shard becomes the reference that the later ones
    // are compared with.
    if (!first) {
      first = record;
      first_file = file;
    } else if (std::string d = batch_difference(*first, *record); !d.empty()) {
      err << "speechkit merge: shard " << k << " of " << n << " (" << file << ") is not of the batch of shard "
          << first->shard << " of " << n << " (" << first_file << "): " << d
          << "; run every shard of one batch, then merge\n";
      return 1;
    }
  }

  std::vector<IndexRow> rows;
  std::map<std::string, std::string> from;  // path -> the index file that had it
  for (const std::string& f : files) {
    std::string why;
    auto part = read_index(f, &why);
    if (!part) {
      err << "speechkit merge: " << why << "\n";
      return 1;
    }
    for (IndexRow& r : *part) {
      // emplace leaves an existing entry alone, so on a duplicate path it->second still names the
      // index file that had it first. For whole indexes, which have no batch check, this is the
      // guard against overlapping inputs.
      auto [it, fresh] = from.emplace(r.path, f);
      if (!fresh) {
        err << "speechkit merge: " << r.path << " is in both " << it->second << " and " << f << "\n";
        return 1;
      }
      rows.push_back(std::move(r));
    }
  }
  // A one-machine run lists its inputs sorted by path.
  std::sort(rows.begin(), rows.end(), [](const IndexRow& a, const IndexRow& b) { return a.path < b.path; });
  std::string out =
      options.out.empty() ? (fs::path(options.dirs.front()) / "index.csv").string() : options.out;
  // The tables of intervals beside the index files, joined the same way.
  std::vector<std::string> tables;
  // An index without a table beside it is passed over, so a mixed set still joins the tables it
  // has.
  for (const std::string& f : files)
    if (std::error_code ec; fs::exists(intervals_beside(f), ec)) tables.push_back(intervals_beside(f));
  try {
    if (!tables.empty()) {
      std::string why;
      if (!join_intervals(tables, intervals_beside(out), &why)) {
        err << "speechkit merge: " << why << "\n";
        return 1;
      }
    } else {
      remove_file(intervals_beside(out));  // of an earlier merge, when the sets had TextGrids
    }
    // Written last, so a failure with the table returns before a new index appears beside it.
    write_file_atomically(out, index_text(rows));
  } catch (const WriteError& e) {
    err << "speechkit merge: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace speechkit
