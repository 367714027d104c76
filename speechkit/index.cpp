/*
 * Turns a batch's results into CSV and JSON files and reads them back. Index rows go out through
 * index_text and come back through read_index, which parses the whole text at once. A shard's
 * index is paired with a JSON record holding a hash of the batch's inputs, and batch_difference
 * compares two such records. The interval tables can be long, so they are streamed a record at a
 * time through TableFile, first from each set into a shard's table, then merged from the shards'
 * tables. Output gets its final name only through the functions of files.h.
 */
#include "speechkit/index.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "speechkit/files.h"

namespace speechkit {

namespace fs = std::filesystem;

// The column order here is also the order index_text writes and read_index assigns by position, so
// a new column has to be changed in all three places.
const char* const kIndexHeader =
    "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error,name,path_from_outdir,warnings";

namespace {

// The header of the indexes written before the name, the path from OUTDIR and the warnings.
const char* const kFirstIndexHeader = "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error";

}  // namespace

// A field without special characters passes unchanged; otherwise it is wrapped in quotes and each
// inner quote doubled, so a"b becomes "a""b". parse_csv undoes exactly this.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string index_text(const std::vector<IndexRow>& rows) {
  std::string out = std::string(kIndexHeader) + "\n";
  for (const IndexRow& r : rows) {
    out += csv_field(r.path) + "," + csv_field(r.duration_s) + "," + csv_field(r.status) + "," +
           csv_field(r.frames) + "," + csv_field(r.voiced_fraction) + "," + csv_field(r.median_f0_hz) + "," +
           csv_field(r.error) + "," + csv_field(r.name) + "," + csv_field(r.path_from_outdir) + "," +
           csv_field(r.warnings) + "\n";
  }
  return out;
}

namespace {

// Splits CSV text into records of fields; false when a quote is left open.
bool parse_csv(const std::string& text, std::vector<std::vector<std::string>>& records) {
  // `any` says that the current record has begun. It lets a last line without a line feed still
  // count as a record, while text that ends in a line feed adds no empty one.
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one and both characters are consumed; a single
      // one closes the field. Commas and line breaks here are plain content.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
        field += text[++i];
      else if (c == '"')
        quoted = false;
      else
        field += c;
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      fields.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CR LF is one line end, so the LF is stepped over; otherwise it would add a record with one
      // empty field. A blank line does give such a record, which read_index refuses for its field
      // count.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      fields.push_back(field);
      records.push_back(fields);
      fields.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (quoted) return false;
  if (any) {
    fields.push_back(field);
    records.push_back(fields);
  }
  return true;
}

}  // namespace

std::optional<std::vector<IndexRow>> read_index(const std::string& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::vector<std::string>> records;
  if (!parse_csv(ss.str(), records) || records.empty()) {
    *err = path + " is not an index file (no header)";
    return std::nullopt;
  }
  // Both headers go through the same parser as the file, so the comparison is of field lists and
  // does not depend on the file's line ends or quoting.
  std::vector<std::vector<std::string>> header, first_header;
  parse_csv(std::string(kIndexHeader) + "\n", header);
  parse_csv(std::string(kFirstIndexHeader) + "\n", first_header);
  if (records.front() != header.front() && records.front() != first_header.front()) {
    *err = path + " is not an index file (its header is not " + kIndexHeader + ")";
    return std::nullopt;
  }
  const std::size_t columns = records.front().size();
  std::vector<IndexRow> rows;
  for (std::size_t i = 1; i < records.size(); ++i) {
    auto& f = records[i];
    // Rows must be as wide as the file's own header, ten or seven fields. The row number in the
    // message counts records after the header, not lines, since a quoted field may span several
    // lines.
    if (f.size() != columns) {
      *err = path + ": row " + std::to_string(i) + " has " + std::to_string(f.size()) + " fields, not " +
             std::to_string(columns);
      return std::nullopt;
    }
    // Rows of the seven-column form get empty name, path_from_outdir and warnings; write_intervals
    // then passes over them because their name is empty.
    f.resize(10);
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]});
  }
  return rows;
}

std::string index_name(int shard_k, int shard_n) {
  // A shard count of zero or less means the batch is not cut up; write_index asks for this name
  // with (0, 0).
  if (shard_n <= 0) return "index.csv";
  return "index.shard-" + std::to_string(shard_k) + "-of-" + std::to_string(shard_n) + ".csv";
}

std::string warnings_field(const std::vector<std::string>& warnings) {
  std::string out;
  for (const std::string& w : warnings) out += (out.empty() ? "" : " | ") + w;
  return out;
}

BatchRecord batch_record(const std::vector<std::string>& input_paths, const std::string& settings, int k, int n) {
  // FNV-1a, 64 bits, over each path and a NUL: a change of the list, not an adversary, is what
  // it must show.
  std::uint64_t h = 14695981039346656037ull;
  for (const std::string& p : input_paths)
    for (std::size_t i = 0; i <= p.size(); ++i) {
      // The index runs one past the last character to feed in the NUL, so the lists "ab", "c" and
      // "a", "bc" give different byte streams. The cast keeps bytes above 127 from being
      // sign-extended into the upper bits of h.
      h ^= static_cast<unsigned char>(i < p.size() ? p[i] : '\0');
      h *= 1099511628211ull;
    }
  // Sixteen digits and the terminator. Zero padding keeps the width fixed, and the hash is kept
  // and compared as text.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return {k, n, input_paths.size(), hex, settings};
}

std::string batch_record_name(int shard_k, int shard_n) {
  return "index.shard-" + std::to_string(shard_k) + "-of-" + std::to_string(shard_n) + ".json";
}

namespace {

std::string record_text(const BatchRecord& r) {
  nlohmann::ordered_json j;
  j["shard"] = r.shard;
  j["shards"] = r.shards;
  j["inputs"] = r.inputs;
  j["inputs_fnv1a64"] = r.inputs_hash;
  // Parsed so that the settings stand in the record as JSON rather than as a quoted string; text
  // that is not valid JSON throws here.
  j["settings"] = nlohmann::ordered_json::parse(r.settings);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::optional<BatchRecord> read_batch_record(const std::string& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read " + path;
    return std::nullopt;
  }
  try {
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(in);
    // A missing key or a wrong type throws as a syntax error does, and all end in the one message
    // below. dump() gives the settings as compact text in the file's key order, so the indentation
    // of the file plays no part in batch_difference.
    return BatchRecord{j.at("shard").get<int>(), j.at("shards").get<int>(), j.at("inputs").get<std::size_t>(),
                       j.at("inputs_fnv1a64").get<std::string>(), j.at("settings").dump()};
  } catch (const std::exception&) {
    *err = path + " is not the record of a shard's batch";
    return std::nullopt;
  }
}

// The shard numbers are not compared, since shards of one batch differ in them. The hash is looked
// at only when the counts agree, so changed inputs are reported once. With 4 shards in a and 3 in
// b the text is "cut into 3 shards, not 4".
std::string batch_difference(const BatchRecord& a, const BatchRecord& b) {
  std::string out;
  auto say = [&](const std::string& s) { out += (out.empty() ? "" : "; ") + s; };
  if (b.shards != a.shards) say("cut into " + std::to_string(b.shards) + " shards, not " + std::to_string(a.shards));
  if (b.inputs != a.inputs)
    say("other inputs (" + std::to_string(b.inputs) + ", not " + std::to_string(a.inputs) + ")");
  else if (b.inputs_hash != a.inputs_hash)
    say("other inputs (as many, not the same)");
  if (b.settings != a.settings) say("other settings");
  return out;
}

void write_index(const std::string& outdir, const std::vector<IndexRow>& rows, const BatchRecord* record) {
  if (!record) {
    write_file_atomically((fs::path(outdir) / index_name(0, 0)).string(), index_text(rows));
    return;
  }
  const std::string record_path = (fs::path(outdir) / batch_record_name(record->shard, record->shards)).string();
  // Each write below is atomic only by itself. Stopping between these steps leaves an index with
  // no record, never one beside a stale record.
  remove_file(record_path);
  write_file_atomically((fs::path(outdir) / index_name(record->shard, record->shards)).string(), index_text(rows));
  write_file_atomically(record_path, record_text(*record));
}

}  // namespace speechkit

namespace speechkit {

std::string intervals_name(int shard_k, int shard_n) {
  if (shard_n <= 0) return "intervals.csv";
  return "intervals.shard-" + std::to_string(shard_k) + "-of-" + std::to_string(shard_n) + ".csv";
}

std::string intervals_beside(const std::string& index_path) {
  const fs::path p(index_path);
  const std::string name = p.filename().string();
  // Only the leading "index" is swapped, and only when a dot or hyphen follows: index-old.csv
  // gives intervals-old.csv, but indexes.csv gives indexes.intervals.csv.
  if (name.rfind("index", 0) == 0 && name.size() > 5 && (name[5] == '.' || name[5] == '-'))
    return (p.parent_path() / ("intervals" + name.substr(5))).string();
  if (p.extension() == ".csv") return (p.parent_path() / (p.stem().string() + ".intervals.csv")).string();
  return index_path + ".intervals.csv";
}

namespace {

// The next CSV record of a file, without its line end: a line, and the lines after it while a
// quote is open (quotes inside a field are doubled, so an odd count leaves one open).
bool next_record(std::istream& in, std::string& record) {
  if (!std::getline(in, record)) return false;
  auto quotes = [](const std::string& s) { return std::count(s.begin(), s.end(), '"'); };
  std::string more;
  // Lines are joined while the running quote count is odd. For a,"x followed by y",b the counts
  // are 1 and 1, so the record closes after the second line. If the file ends with a quote open,
  // what was read is returned as it is.
  for (auto open = quotes(record) % 2; open && std::getline(in, more); open = (open + quotes(more)) % 2)
    record += "\n" + more;
  return true;
}

// The first field of a record, unquoted.
std::string first_field(const std::string& record) {
  if (record.empty() || record[0] != '"') return record.substr(0, record.find(','));
  std::string out;
  for (std::size_t i = 1; i < record.size(); ++i) {
    if (record[i] == '"') {
      if (i + 1 < record.size() && record[i + 1] == '"')
        out += record[++i];
      else
        break;
    } else {
      out += record[i];
    }
  }
  return out;
}

// A table written a record at a time to a temporary file beside its place, renamed there by
// commit().
class TableFile {
 public:
  // The members are initialised in their declared order: files_ must exist before reserve() is
  // called on it, and temp_ must be set before out_ opens it. Destruction runs backwards, so the
  // stream is closed before files_ goes.
  explicit TableFile(const std::string& path) : path_(path), temp_(files_.reserve(path)), out_(temp_, std::ios::binary) {
    if (!out_) throw WriteError("cannot write " + path_);
  }
  void line(const std::string& text) { out_ << text << '\n'; }
  void commit() {
    // line() does not check its writes. A failed one leaves the stream in a failed state, and
    // close() flushes the rest, so the one test after it covers them all before the rename.
    out_.close();
    if (!out_) throw WriteError("cannot write " + path_);
    files_.commit();
  }

 private:
  std::string path_;
  StagedFiles files_;
  std::string temp_;
  std::ofstream out_;
};

}  // namespace

void write_intervals(const std::string& outdir, const std::vector<IndexRow>& rows, int shard_k, int shard_n) {
  const std::string path = (fs::path(outdir) / intervals_name(shard_k, shard_n)).string();
  // Created at the first set that has a header, whose columns then bind the later sets. Until
  // commit() an earlier table at path stays as it was, also when a later set throws.
  std::optional<TableFile> table;
  std::string header;
  for (const IndexRow& r : rows) {
    // Rows marked "skipped" are kept, since their outputs from an earlier run still belong in the
    // table.
    if (r.status == "failed" || r.name.empty()) continue;
    const std::string set = (fs::path(outdir) / (r.name + ".intervals.csv")).string();
    std::ifstream in(set, std::ios::binary);
    if (!in) continue;
    std::string record;
    if (!next_record(in, record)) continue;
    if (!table) {
      table.emplace(path);
      header = record;
      table->line("path," + header);
    } else if (record != header) {
      throw WriteError("cannot join " + set + " into " + path + ": its columns are not those of the others");
    }
    // Only the path is encoded here; the set's record is copied as raw text, so its quoting and
    // inner line breaks stay intact.
    const std::string first = csv_field(r.path) + ",";
    while (next_record(in, record)) table->line(first + record);
    // The loop ends alike at the end of the file and on a read error; without this test a cut-off
    // set would be committed as complete.
    if (in.bad()) throw WriteError("cannot read " + set);
  }
  if (table)
    table->commit();
  else
    remove_file(path);
}

bool join_intervals(const std::vector<std::string>& parts, const std::string& out, std::string* err) {
  struct Part {
    std::string file;
    std::unique_ptr<std::ifstream> in;
    std::string record, path;
    bool more = false;
    void next() {
      // Holds one record ahead of the merge, with its path unquoted so that ordering is by the
      // real path, not its CSV spelling.
      more = next_record(*in, record);
      if (more) path = first_field(record);
    }
  };
  std::vector<Part> open;
  std::string header;
  for (const std::string& f : parts) {
    Part p{f, std::make_unique<std::ifstream>(f, std::ios::binary), "", "", false};
    if (!*p.in) {
      *err = "cannot read " + f;
      return false;
    }
    std::string h;
    if (!next_record(*p.in, h) || h.rfind("path,", 0) != 0) {
      *err = f + " is not a table of intervals (no header)";
      return false;
    }
    if (!open.empty() && h != header) {
      *err = f + " has other columns than " + open.front().file;
      return false;
    }
    header = h;
    p.next();
    open.push_back(std::move(p));
  }
  // Opened only after every part's header has been accepted, so a refused part leaves out
  // untouched.
  TableFile table(out);
  table.line(header);
  for (;;) {
    // Picks the part whose waiting record has the smallest path: parts with a, c and b come out as
    // a, b, c. Paths compare byte by byte, so the parts must be sorted that way too. The strict
    // comparison favours the earlier part on a tie, and rows of one path keep their order within a
    // part.
    Part* least = nullptr;
    for (Part& p : open)
      if (p.more && (!least || p.path < least->path)) least = &p;
    if (!least) break;
    table.line(least->record);
    least->next();
  }
  // A part that failed to read looks exhausted to the merge, so this must come before commit();
  // returning here drops the temporary table.
  for (const Part& p : open)
    if (p.in->bad()) {
      *err = "cannot read " + p.file;
      return false;
    }
  table.commit();
  return true;
}

}  // namespace speechkit
