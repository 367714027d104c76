// The program's entry: finds out whether a copy of the same program runs already for this
// user (an exclusive lock in the per-user runtime folder, released by the system however a
// copy ends, so a dead copy never blocks a start), joins the arguments into the command
// line and calls WinMain. WinMain's result is the exit status.
#include <string>
#include <vector>

#include "win16/internal.h"
#include "win16/windows.h"

namespace {

win16::instance_tag* const kThisInstance = reinterpret_cast<win16::instance_tag*>(std::uintptr_t{1});
win16::instance_tag* const kOtherInstance = reinterpret_cast<win16::instance_tag*>(std::uintptr_t{2});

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
  const win16::HINSTANCE previous = win16::detail::take_instance_lock() ? nullptr : kOtherInstance;
  return WinMain(kThisInstance, previous, line.data(), 1);
}
