/*
 * Runs the registered exit procedures and then the power-off routine once, whichever way the
 * program ends. Signals and faults are only recorded where they occur, with a byte written to the
 * wake descriptor; checkpoint() later acts on them in the main context.
 */
#include "pcdos/exitproc.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pcdos/interrupts.h"
#include "pcdos/keyboard.h"
#include "pcdos/machine.h"

namespace pc {
namespace {

// Guards procs and fault_message, and is not held while an exit procedure runs.
std::mutex lock;
std::vector<void (*)()> procs;
void (*machine_power_off)() = nullptr;
std::atomic<bool> ran{false};

std::atomic<bool> fault_pending{false};
std::string fault_message;  // under lock

volatile sig_atomic_t pending_signal = 0;
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_signal(int sig) {
  if (pending_signal) {
    // Second signal: the program did not reach a checkpoint; end now, terminal restored.
    keyboard::restore_terminal_from_signal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  pending_signal = sig;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(cpu::wake_fd(), &c, 1);
}

void at_exit() { exitproc::run_all(); }

}  // namespace

void register_exitproc(void (*proc)()) {
  power_on();
  std::lock_guard g(lock);
  procs.push_back(proc);
}

void fault(const std::string& message) {
  std::lock_guard g(lock);
  // The first fault wins; later messages are dropped.
  if (fault_pending.load()) return;
  fault_message = message;
  fault_pending.store(true);
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(cpu::wake_fd(), &c, 1);
}

void checkpoint() {
  // The test of ran keeps a checkpoint reached from an exit procedure from starting the ending
  // again.
  if (in_interrupt() || ran.load()) return;
  if (int sig = pending_signal) {
    std::fflush(nullptr);
    exitproc::run_all();
    // Raising the signal again under its default action lets the parent see a death by signal; the
    // _exit is a fallback, 130 for SIGINT.
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  if (fault_pending.load()) {
    std::string m;
    {
      std::lock_guard g(lock);
      m = fault_message;
    }
    std::fprintf(stderr, "%s\n", m.c_str());
    std::fflush(nullptr);
    exitproc::run_all();
    // exit() calls at_exit, whose run_all returns at once because ran is set.
    std::exit(1);
  }
}

namespace exitproc {

void install(void (*power_off)()) {
  machine_power_off = power_off;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : handled_signals) ::sigaction(s, &sa, nullptr);
  std::atexit(at_exit);
}

void run_all() {
  if (ran.exchange(true)) return;
  // Last registered runs first. Each procedure is removed before its call, and one registered
  // meanwhile is still picked up.
  for (;;) {
    void (*p)() = nullptr;
    {
      std::lock_guard g(lock);
      if (procs.empty()) break;
      p = procs.back();
      procs.pop_back();
    }
    p();
  }
  if (machine_power_off) machine_power_off();
}

}  // namespace exitproc
}  // namespace pc
