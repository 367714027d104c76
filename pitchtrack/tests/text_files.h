// pitchtrack's own two text files for its tests: the parameter file they write and the records
// they read back. Folders, runs and raw samples come from testsupport/testkit.h.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace pitchtrack::testing {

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
  std::string text() const {
    return "input " + input_name + "\ntext " + text_name + "\nrate " + sample_rate + "\norder " + order +
           "\nspan " + amdf_span_ms + "\nwindow " + window_ms + "\nstep " + step_ms + "\nf0min " + f0_min +
           "\nf0max " + f0_max + "\npreemph " + preemph_percent + "\nemphasis " + preemph_on + "\n";
  }
};

// One parsed line of the text output.
struct Record {
  long number = 0;
  double time = 0.0;
  double pitch = 0.0;
};

inline std::vector<Record> parse_records(const std::string& text) {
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
