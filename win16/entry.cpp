// The program's entry: finds out whether a copy of the same program runs already for this
// user (an exclusive lock in the per-user runtime folder, released by the system however a
// copy ends, so a dead copy never blocks a start), joins the arguments into the command
// line and calls WinMain. WinMain's result is the exit status.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "win16/internal.h"
#include "win16/windows.h"

namespace {

win16::instance_tag* const kThisInstance = reinterpret_cast<win16::instance_tag*>(std::uintptr_t{1});
win16::instance_tag* const kOtherInstance = reinterpret_cast<win16::instance_tag*>(std::uintptr_t{2});

std::string module_name() {
  char path[4096];
  const int n = win16::GetModuleFileName(nullptr, path, sizeof path);
  std::string p(path, static_cast<std::size_t>(n));
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Null when no copy runs; the lock stays held for the whole run.
win16::HINSTANCE previous_instance() {
  const std::string dir = win16::detail::user_runtime_dir();
  if (dir.empty()) return nullptr;
  const std::string path = dir + "/" + module_name() + ".instance";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return nullptr;
  ::close(fd);
  return kOtherInstance;
}

}  // namespace

int main(int argc, char** argv) {
  static std::string line;
  std::vector<bool> breaks;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) {
      line += ' ';
      breaks.resize(line.size(), false);
      breaks.back() = true;
    }
    line += argv[i];
  }
  breaks.resize(line.size(), false);
  win16::detail::set_command_line(line.c_str(), std::move(breaks));
  const win16::HINSTANCE previous = previous_instance();
  return WinMain(kThisInstance, previous, line.data(), 1);
}
