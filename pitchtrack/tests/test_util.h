// Helpers for the tests that run the whole program in a scratch folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pitchtrack::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProgramRun {
  int status = -1;
  std::string out;  // everything the program printed on standard output
  std::string err;
};

// Runs bin/pitchtrack with `args` (each quoted) in folder `dir`.
ProgramRun run_pitchtrack(const std::string& dir, const std::vector<std::string>& args);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_samples(const std::string& path, const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> read_pit(const std::string& path);

// The eleven label/value lines of a parameter file.
struct ParamFile {
  std::string input_name = "in.raw";
  std::string text_name = "out.txt";
  std::string sample_rate = "8000";
  std::string order = "2";
  std::string amdf_span_ms = "20";
  std::string window_ms = "30";
  std::string step_ms = "10";
  std::string f0_min = "60";
  std::string f0_max = "400";
  std::string preemph_percent = "95";
  std::string preemph_on = "1";
  std::string text() const;
};

// One parsed line of the text output.
struct Record {
  long number = 0;
  double time = 0.0;
  double pitch = 0.0;
};
std::vector<Record> parse_records(const std::string& text);

}  // namespace pitchtrack::testing
