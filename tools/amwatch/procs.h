// Following a process amwatch did not start: what /proc tells of it (alive or not, when it
// started, its command line, name and folder) and which analysis program it runs.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/amwatch/watch.h"

namespace amwatch {

// A process id as given on the command line: a whole decimal number that fits a pid
// (1..2^31-1); nullopt for anything else, so a number is never cut to another process's id.
std::optional<pid_t> parse_pid(const std::string& text);

// /proc/PID/stat: the state letter and the start time in clock ticks since boot, found
// after the command name (which may hold blanks and parentheses).
struct ProcStat {
  char state = 0;
  unsigned long long start_ticks = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// /proc/PID/cmdline: the words, each ended by a NUL.
std::vector<std::string> split_cmdline(std::string_view text);

bool process_alive(pid_t pid);        // also false for a zombie its parent has not collected
int64_t process_start_ns(pid_t pid);  // wall-clock start, 0 when unknown
std::string process_cwd(pid_t pid);   // empty when unknown

// The analysis program a process runs, with the arguments after the program's name (also
// behind an interpreter: "/bin/sh pitchtrack amdf.ini"). A process started from a shell may
// not have become the program yet, so an unknown name is looked at again for a moment.
Kind process_kind(pid_t pid, std::vector<std::string>* args);

}  // namespace amwatch
