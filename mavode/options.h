// Start-up's command line: MAVODE input_file [-r speed] [-s] [-u] [-v].
#pragma once
#include <string>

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

// A path split at this platform's separator into drive (none here), directory (with its
// trailing separator), name and extension (with its dot).
struct PathParts {
  std::string drive, dir, name, ext;
};
PathParts split_path(const std::string& path);
std::string join_path(const PathParts& p);

// The 8.3 form of a name as the player has always built it: cut to 79 characters, then the
// drive to 2, the directory to 65, the name to 8 and the extension to 4 (with its dot).
std::string short_name(const char* given);

}  // namespace mavode
