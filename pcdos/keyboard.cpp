#include "pcdos/keyboard.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/machine.h"

namespace pc {
namespace {

// An idle ends early on a key, an interrupt, a signal or a fault; this is only the longest.
constexpr int idle_ms = 50;

std::mutex lock;
bool started = false;
bool is_terminal = false;  // decided once: only a terminal has keys
int waiting = -1;          // a byte read ahead by kbhit

termios saved_mode, raw_mode;
std::atomic<bool> mode_saved{false};
std::atomic<bool> raw_wanted{false};  // until power-off

// Only the foreground may set the terminal (a background tcsetattr would stop the program).
void set_raw_from_signal() {
  if (raw_wanted.load() && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp())
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode);
}

void on_continue(int) {
  const int saved_errno = errno;
  set_raw_from_signal();
  errno = saved_errno;
}

// Ctrl-Z: the shell gets its terminal back as it was, then the program stops; when it goes on,
// the keyboard mode is set again.
void on_stop(int sig) {
  const int saved_errno = errno;
  keyboard::restore_terminal_from_signal();
  struct sigaction dfl {
  }, ours{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, &ours);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);  // stops here until SIGCONT
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
  ::sigaction(sig, &ours, nullptr);
  set_raw_from_signal();
  errno = saved_errno;
}

void start() {
  if (started) return;
  started = true;
  is_terminal = ::isatty(STDIN_FILENO);
  if (is_terminal && ::tcgetattr(STDIN_FILENO, &saved_mode) == 0) {
    raw_mode = saved_mode;
    raw_mode.c_lflag &= ~(ICANON | ECHO);
    raw_mode.c_cc[VMIN] = 1;
    raw_mode.c_cc[VTIME] = 0;
    mode_saved.store(true);
    raw_wanted.store(true);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    ::sigaction(SIGTSTP, &sa, nullptr);
    sa.sa_handler = on_continue;
    ::sigaction(SIGCONT, &sa, nullptr);
    set_raw_from_signal();
  }
}

}  // namespace

bool kbhit() {
  power_on();
  checkpoint();
  bool terminal;
  {
    std::lock_guard g(lock);
    start();
    if (waiting >= 0) return true;
    terminal = is_terminal;
  }
  // Standard input that is not a terminal is the user's data, not keys: never read it.
  bool readable = cpu::idle(idle_ms, terminal ? STDIN_FILENO : -1);
  checkpoint();
  if (!readable) return false;
  std::lock_guard g(lock);
  unsigned char c;
  ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (n == 1) {
    waiting = c;
    return true;
  }
  if (n == 0) is_terminal = false;  // the terminal hung up: no more keys
  return false;
}

int getch() {
  while (!kbhit()) {
    std::lock_guard g(lock);
    if (!is_terminal) return -1;
  }
  std::lock_guard g(lock);
  int c = waiting;
  waiting = -1;
  return c;
}

namespace keyboard {
void power_off() {
  raw_wanted.store(false);  // a later continue must not take the terminal again
  restore_terminal_from_signal();
}
void restore_terminal_from_signal() {
  if (mode_saved.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}
}  // namespace keyboard

}  // namespace pc
