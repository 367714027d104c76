// Module services: the program's own path, stock resources, the command line's argument
// breaks, the per-user runtime folder and keeping libraries quiet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "win16/internal.h"
#include "win16/windows.h"

namespace win16 {

namespace {

struct CommandLine {
  const char* line = nullptr;
  std::vector<bool> breaks;
};
CommandLine& command_line() {
  static CommandLine c;
  return c;
}

icon_tag* const kAppIcon = reinterpret_cast<icon_tag*>(std::uintptr_t{1});
cursor_tag* const kArrow = reinterpret_cast<cursor_tag*>(std::uintptr_t{1});
brush_tag* const kWhiteBrush = reinterpret_cast<brush_tag*>(std::uintptr_t{1});

std::mutex silence_mutex;

}  // namespace

int GetModuleFileName(HINSTANCE hModule, LPSTR lpFilename, int nSize) {
  (void)hModule;
  if (lpFilename == nullptr || nSize <= 0) return 0;
  char path[4096];
  ssize_t got = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (got < 0) got = 0;
  path[got] = '\0';
  std::size_t n = std::strlen(path);
  if (n > static_cast<std::size_t>(nSize - 1)) n = static_cast<std::size_t>(nSize - 1);
  std::memcpy(lpFilename, path, n);
  lpFilename[n] = '\0';
  return static_cast<int>(n);
}

HICON LoadIcon(HINSTANCE, int) { return kAppIcon; }
HCURSOR LoadCursor(HINSTANCE, int) { return kArrow; }
HGDIOBJ GetStockObject(int fnObject) { return fnObject == 0 ? kWhiteBrush : nullptr; }

bool IsArgumentBreak(LPCSTR lpCmdLine, int i) {
  if (lpCmdLine == nullptr || i < 0) return false;
  const CommandLine& c = command_line();
  if (lpCmdLine == c.line) {
    return static_cast<std::size_t>(i) < c.breaks.size() && c.breaks[static_cast<std::size_t>(i)];
  }
  return lpCmdLine[i] == ' ';
}

namespace detail {

void set_command_line(const char* line, std::vector<bool> breaks) {
  command_line().line = line;
  command_line().breaks = std::move(breaks);
}

bool private_dir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string user_runtime_dir() {
  std::string base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && private_dir(xdg)) {
    base = std::string(xdg) + "/win16";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/win16-" + std::to_string(::getuid());
  }
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return private_dir(base) ? base : std::string{};
}

Silence silence_begin() {
  silence_mutex.lock();
  std::fflush(stdout);
  std::fflush(stderr);
  Silence s{::dup(1), ::dup(2)};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    if (s.saved_out >= 0) ::dup2(null, 1);
    if (s.saved_err >= 0) ::dup2(null, 2);
    ::close(null);
  }
  return s;
}

void silence_end(Silence s) {
  if (s.saved_out >= 0) {
    ::dup2(s.saved_out, 1);
    ::close(s.saved_out);
  }
  if (s.saved_err >= 0) {
    ::dup2(s.saved_err, 2);
    ::close(s.saved_err);
  }
  silence_mutex.unlock();
}

}  // namespace detail
}  // namespace win16
