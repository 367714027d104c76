// OUTDIR/index.csv: one row per input of a batch, and the joining of the index files that
// the shards of a batch write, each beside a record of the batch it is a shard of.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace speechkit {

struct IndexRow {
  std::string path;
  std::string duration_s;  // the fields as written, so that joining copies them exactly
  std::string status;      // "done", "skipped" (outputs up to date) or "failed"
  std::string frames;
  std::string voiced_fraction;
  std::string median_f0_hz;
  std::string error;
  std::string name;              // the output name NAME below OUTDIR; empty for an input never analysed
  std::string path_from_outdir;  // the input's path relative to OUTDIR
  std::string warnings;          // the set's warnings, joined by " | "
  bool operator==(const IndexRow&) const = default;
};

extern const char* const kIndexHeader;  // the header line, without its line feed

// The file's text: the header, then the rows in the order given.
std::string index_text(const std::vector<IndexRow>& rows);

// Reads an index file, also one of the first seven columns only (an earlier speechkit's);
// nullopt with *err set when it cannot be read or is not an index.
std::optional<std::vector<IndexRow>> read_index(const std::string& path, std::string* err);

// The index file a batch writes: index.csv, or index.shard-K-of-N.csv for shard K of N.
std::string index_name(int shard_k, int shard_n);

// One field as CSV writes it: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& s);

// The warnings of a set as its index row holds them.
std::string warnings_field(const std::vector<std::string>& warnings);

// What tells the shards of one batch from those of another, written beside each shard's index
// as index.shard-K-of-N.json.
struct BatchRecord {
  int shard = 0, shards = 0;
  std::size_t inputs = 0;   // of the whole batch
  std::string inputs_hash;  // of the whole batch's input paths, in order
  std::string settings;     // the settings as NAME.json gives them, as JSON text
};

// The record of shard k of n of the batch of these inputs (every shard's, in order).
BatchRecord batch_record(const std::vector<std::string>& input_paths, const std::string& settings, int k, int n);
std::string batch_record_name(int shard_k, int shard_n);
// nullopt with *err set when it cannot be read or is not such a record.
std::optional<BatchRecord> read_batch_record(const std::string& path, std::string* err);
// What makes b another batch than a ("other inputs (7, not 8)", "other settings"); empty when
// they are of one batch.
std::string batch_difference(const BatchRecord& a, const BatchRecord& b);

// Writes a batch's index into outdir, and for a shard (record given) its record: the old record
// goes first and the new one comes after the index, so that an index never stands beside the
// record of another batch.
void write_index(const std::string& outdir, const std::vector<IndexRow>& rows, const BatchRecord* record);

// OUTDIR/intervals.csv: every set's NAME.intervals.csv in the index's order, each row with its
// recording's path first; intervals.shard-K-of-N.csv for shard K of N.
std::string intervals_name(int shard_k, int shard_n);
// The table beside an index file: index.csv -> intervals.csv, index.shard-K-of-N.csv ->
// intervals.shard-K-of-N.csv, other.csv -> other.intervals.csv.
std::string intervals_beside(const std::string& index_path);

// Writes the batch's table into outdir, written whole under a temporary name and renamed, from
// the sets of the rows that did not fail and have a NAME.intervals.csv; when none has one, an
// earlier table there is removed. The sets' files are read a record at a time. Throws
// WriteError.
void write_intervals(const std::string& outdir, const std::vector<IndexRow>& rows, int shard_k, int shard_n);

// Joins tables of the corpus (each sorted by path, no path in two) into one sorted by path, at
// out, as write_intervals writes it. False with *err set when one cannot be read or their
// columns differ; throws WriteError.
bool join_intervals(const std::vector<std::string>& parts, const std::string& out, std::string* err);

}  // namespace speechkit
