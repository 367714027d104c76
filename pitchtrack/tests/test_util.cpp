/*
 * Sets up a temporary folder, runs the pitchtrack binary in it through the shell, and turns its
 * files into values a test can compare. A test creates the folder first, writes parameters and
 * samples into it, runs the program, then reads the results back before the folder object is
 * destroyed. Standard output and error travel through two hidden files in that same folder, which
 * are deleted once read.
 */
#include "pitchtrack/tests/test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pitchtrack::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pitchtrack-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer of pattern, which
  // afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports failure without a filesystem_error, which would end the
  // process if it left a destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
  // reopens: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

ProgramRun run_pitchtrack(const std::string& dir, const std::vector<std::string>& args) {
  // If cd fails, the program is not started and the redirections do not happen; status is then
  // that of cd and both texts read as empty.
  std::string cmd = "cd " + shell_quote(dir) + " && " + shell_quote(std::string(KIT_BIN_DIR) + "/pitchtrack");
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " >.stdout 2>.stderr";
  ProgramRun run;
  const int raw = std::system(cmd.c_str());
  // -1 stands for a shell that did not exit normally, including a failed std::system call.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(dir + "/.stdout");
  run.err = read_file(dir + "/.stderr");
  std::remove((dir + "/.stdout").c_str());
  std::remove((dir + "/.stderr").c_str());
  return run;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void write_samples(const std::string& path, const std::vector<std::int16_t>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    // The low byte goes first whatever the host's own order: -2 is 0xfffe and is written as fe ff.
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  write_file(path, bytes);
}

std::vector<std::int16_t> read_pit(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<std::int16_t> values;
  // Comparing i + 1 avoids the wrap that size() - 1 would give on an empty file, and drops an odd
  // last byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    values.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
  }
  return values;
}

std::string ParamFile::text() const {
  return "input " + input_name + "\ntext " + text_name + "\nrate " + sample_rate + "\norder " + order +
         "\nspan " + amdf_span_ms + "\nwindow " + window_ms + "\nstep " + step_ms + "\nf0min " + f0_min +
         "\nf0max " + f0_max + "\npreemph " + preemph_percent + "\nemphasis " + preemph_on + "\n";
}

std::vector<Record> parse_records(const std::string& text) {
  std::vector<Record> records;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Record r;
    if (std::sscanf(line.c_str(), "%ld %lf %lf", &r.number, &r.time, &r.pitch) == 3) records.push_back(r);
  }
  return records;
}

}  // namespace pitchtrack::testing
