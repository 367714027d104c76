/*
 * Reads a process's state, start time, folder and program from /proc. A process can vanish between
 * two reads, so a failed read becomes an empty string or nullopt, and each query turns that into
 * its own answer for "unknown". process_kind() builds on the others and may block while it waits
 * for a name it knows.
 */
#include "tools/amwatch/procs.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace amwatch {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string proc(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

std::optional<ProcStat> proc_stat(pid_t pid) { return parse_proc_stat(read_file(proc(pid, "stat"))); }

}  // namespace

std::optional<pid_t> parse_pid(const std::string& text) {
  // strtoll() would accept leading blanks and a sign, so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != 0 || errno == ERANGE || v <= 0 || v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // Fields after the name: state (3), then up to starttime (22).
  auto close = text.rfind(')');
  // The last parenthesis ends the name: in "7 (a) b) S 1" the state is S. The length test keeps
  // substr() from throwing on cut text.
  if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream in{std::string(text.substr(close + 2))};
  ProcStat st;
  std::string field;
  if (!(in >> st.state)) return std::nullopt;
  for (int i = 4; i <= 21 && in >> field; ++i) {
  }
  if (!(in >> st.start_ticks)) return std::nullopt;
  return st;
}

std::vector<std::string> split_cmdline(std::string_view s) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == 0) {
      v.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return v;
}

bool process_alive(pid_t pid) {
  // Only ESRCH means gone; EPERM means the process exists but belongs to someone else. A zombie
  // still answers kill(), hence the look at its state.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  if (auto st = proc_stat(pid)) return st->state != 'Z' && st->state != 'X';
  return true;
}

int64_t process_start_ns(pid_t pid) {
  auto st = proc_stat(pid);
  if (!st) return 0;
  timespec boot, wall;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  // At 100 ticks per second, start_ticks 50000 is 500 s after boot; with the boot clock at 620 s
  // the age is 120 s, which is then taken off the wall clock.
  double age = boot.tv_sec + boot.tv_nsec / 1e9 - static_cast<double>(st->start_ticks) / sysconf(_SC_CLK_TCK);
  return static_cast<int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec - static_cast<int64_t>(age * 1e9);
}

std::string process_cwd(pid_t pid) {
  char buf[4096];
  ssize_t n = readlink(proc(pid, "cwd").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Kind process_kind(pid_t pid, std::vector<std::string>* args) {
  // Up to 40 looks 50 ms apart, about two seconds. A match by comm leaves args untouched.
  for (int tries = 0; tries < 40; ++tries) {
    auto pa = split_cmdline(read_file(proc(pid, "cmdline")));
    for (size_t i = 0; i < pa.size(); ++i) {
      Kind k = kind_from_name(pa[i]);
      if (k != Kind::Unknown) {
        args->assign(pa.begin() + static_cast<std::ptrdiff_t>(i) + 1, pa.end());
        return k;
      }
    }
    std::string comm = read_file(proc(pid, "comm"));
    Kind k = kind_from_name(comm.substr(0, comm.find('\n')));
    if (k != Kind::Unknown) return k;
    if (!process_alive(pid)) break;
    ::usleep(50000);
  }
  return Kind::Unknown;
}

}  // namespace amwatch
