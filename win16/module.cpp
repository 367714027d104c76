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

namespace {

// Why path cannot be the runtime folder (mkdir_error: what making it said).
std::string unusable(const std::string& path, int mkdir_error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return std::string("cannot be made (") + std::strerror(mkdir_error) + ")";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::getuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("is open to other users (mode ") + mode + ")";
}

// Each reason is said once per run, however often the folder is looked for.
void say_once(const std::string& text) {
  static std::mutex mu;
  static std::vector<std::string> said;
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& s : said) {
    if (s == text) return;
  }
  said.push_back(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

std::string user_runtime_dir() {
  std::string base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && private_dir(xdg)) {
    base = std::string(xdg) + "/win16";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/win16-" + std::to_string(::getuid());
  }
  const int made = ::mkdir(base.c_str(), 0700) == 0 ? 0 : errno;
  if (private_dir(base)) return base;
  // A folder another user made first (or a link, a file) is never used: a copy would find
  // theirs or they ours. A fresh name elsewhere would not help: other copies would not know it.
  say_once(std::string(program_invocation_short_name) + ": the runtime folder " + base + " " +
           unusable(base, made) +
           ", so copies of this program cannot find each other: a second start cannot stop a running copy");
  return {};
}

namespace {

struct InstanceLock {
  std::mutex mu;
  std::string path;  // where the lock of this program lies; empty when nowhere
  int fd = -1;       // held by this process
};
InstanceLock& instance_lock() {
  static InstanceLock* l = new InstanceLock;
  return *l;
}

std::string program_name() {
  char path[4096];
  const int n = GetModuleFileName(nullptr, path, sizeof path);
  std::string p(path, static_cast<std::size_t>(n));
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// An open-file-description lock: the system drops it however the copy ends, and it can be
// asked about without taking it (so asking never makes a starting copy think one runs).
bool take_instance_lock() {
  InstanceLock& l = instance_lock();
  std::lock_guard<std::mutex> guard(l.mu);
  const std::string dir = user_runtime_dir();
  if (dir.empty()) return true;
  l.path = dir + "/" + program_name() + ".instance";
  const int fd = ::open(l.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
    l.fd = fd;
    return true;
  }
  ::close(fd);
  return false;
}

bool another_copy_runs() {
  InstanceLock& l = instance_lock();
  std::lock_guard<std::mutex> guard(l.mu);
  if (l.path.empty() || l.fd >= 0) return false;
  const int fd = ::open(l.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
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
