// OUTDIR/index.csv: one row per input of a batch, and the joining of the index files that
// the shards of a batch write.
#pragma once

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
};

extern const char* const kIndexHeader;  // the header line, without its line feed

// The file's text: the header, then the rows in the order given.
std::string index_text(const std::vector<IndexRow>& rows);

// Reads an index file; nullopt with *err set when it cannot be read or is not an index.
std::optional<std::vector<IndexRow>> read_index(const std::string& path, std::string* err);

// The index file a batch writes: index.csv, or index.shard-K-of-N.csv for shard K of N.
std::string index_name(int shard_k, int shard_n);

// One field as CSV writes it: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& s);

}  // namespace speechkit
