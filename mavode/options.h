// Start-up's command line: MAVODE input_file [-r speed] [-s] [-u] [-v].
#pragma once

namespace mavode {

inline constexpr int kCommandLineBytes = 256;

// The command-line state of start-up.
struct Options {
  int error_flag = 0;                 // 0 none, 1 bad option, 2 usage requested (-?)
  int local_verbose = 0;              // -v: the "Playing" box before playback
  const char* infile_name = nullptr;  // the last word that is not an option, or none
};

// Copies lpCmdLine (cut to 255 characters) into cmdline and cuts it into words at the
// spaces between arguments. -r, -s and -u preset speed and style of the playback state;
// infile_name points into cmdline.
Options parse_command_line(const char* lpCmdLine, char (&cmdline)[kCommandLineBytes]);

}  // namespace mavode
