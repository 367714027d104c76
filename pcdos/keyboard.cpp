#include "pcdos/keyboard.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/machine.h"

namespace pc {
namespace {

constexpr int idle_ms = 10;

std::mutex lock;
bool started = false;
bool at_end = false;
int waiting = -1;  // a byte read ahead by kbhit

termios saved_mode;
std::atomic<bool> mode_saved{false};

void start() {
  if (started) return;
  started = true;
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_mode) == 0) {
    termios raw = saved_mode;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    mode_saved.store(true);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
}

}  // namespace

bool kbhit() {
  power_on();
  checkpoint();
  {
    std::lock_guard g(lock);
    start();
    if (waiting >= 0) return true;
  }
  bool readable = cpu::idle(idle_ms, at_end ? -1 : STDIN_FILENO);
  checkpoint();
  if (!readable) return false;
  std::lock_guard g(lock);
  unsigned char c;
  ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (n == 1) {
    waiting = c;
    return true;
  }
  if (n == 0) at_end = true;
  return false;
}

int getch() {
  while (!kbhit()) {
    std::lock_guard g(lock);
    if (at_end) return -1;
  }
  std::lock_guard g(lock);
  int c = waiting;
  waiting = -1;
  return c;
}

namespace keyboard {
void power_off() { restore_terminal_from_signal(); }
void restore_terminal_from_signal() {
  if (mode_saved.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}
}  // namespace keyboard

}  // namespace pc
