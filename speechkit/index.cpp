/*
 * Turns index rows into CSV text and back. Writing quotes just the fields that need it; reading
 * splits the text into records first, then checks the header and the width of each row as it
 * builds the result. Fields stay strings throughout, so no figure is parsed or rounded on the way.
 */
#include "speechkit/index.h"

#include <fstream>
#include <sstream>

namespace speechkit {

const char* const kIndexHeader = "path,duration_s,status,frames,voiced_fraction,median_f0_hz,error";

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  // Quotes inside are doubled: say "a,b" becomes "say ""a,b""".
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
           csv_field(r.error) + "\n";
  }
  return out;
}

namespace {

// Splits CSV text into records of fields; false when a quote is left open.
bool parse_csv(const std::string& text, std::vector<std::vector<std::string>>& records) {
  std::vector<std::string> fields;
  std::string field;
  // any tells whether the current record has begun, so that text ending in a line feed adds no
  // empty record, while a last line without one still counts.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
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
      // CR LF is one line end; taken as two it would add a record of one empty field.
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
  // The expected header goes through the same parser, so a file with CR LF line ends or quoted
  // names still matches.
  std::vector<std::vector<std::string>> header_only;
  parse_csv(std::string(kIndexHeader) + "\n", header_only);
  if (records.front() != header_only.front()) {
    *err = path + " is not an index file (its header is not " + kIndexHeader + ")";
    return std::nullopt;
  }
  std::vector<IndexRow> rows;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& f = records[i];
    // One row of another width rejects the whole file; the number in the message counts records
    // after the header, from 1.
    if (f.size() != 7) {
      *err = path + ": row " + std::to_string(i) + " has " + std::to_string(f.size()) + " fields, not 7";
      return std::nullopt;
    }
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return rows;
}

std::string index_name(int shard_k, int shard_n) {
  // A count of 0 or less means no shards; shard 0 of 4 gives index.shard-0-of-4.csv.
  if (shard_n <= 0) return "index.csv";
  return "index.shard-" + std::to_string(shard_k) + "-of-" + std::to_string(shard_n) + ".csv";
}

}  // namespace speechkit
