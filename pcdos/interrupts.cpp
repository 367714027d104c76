#include "pcdos/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pcdos/exitproc.h"
#include "pcdos/machine.h"
#include "pcdos/ports.h"

namespace pc {
namespace {

// ---- resident code: host routines given far addresses in the ROM segment ----

constexpr std::uint16_t code_segment = 0xF000;
constexpr std::uint16_t code_base = 0x1000;
constexpr int code_slots = 256;

struct CodeSlot {
  std::atomic<isr> routine{nullptr};
  std::atomic<far_routine> entry{nullptr};
};
CodeSlot code[code_slots];
std::atomic<int> code_used{0};
std::mutex code_lock;

farptr slot_address(int i) { return {std::uint16_t(code_base + 16 * i), code_segment}; }
int slot_of(farptr p) {
  if (p.seg != code_segment || p.off < code_base || (p.off - code_base) % 16) return -1;
  int i = (p.off - code_base) / 16;
  return i < code_used.load() ? i : -1;
}

// ---- the two 8259 controllers ----

struct Pic {
  std::uint8_t imr = 0xFF, irr = 0, isr = 0;
  bool read_isr = false;  // OCW3 selects which register a read of the command port returns
  int pick() const {      // highest-priority request that no equal or higher service blocks
    std::uint8_t req = irr & ~imr;
    for (int i = 0; i < 8; ++i) {
      if (isr & (1 << i)) return -1;
      if (req & (1 << i)) return i;
    }
    return -1;
  }
  void command(std::uint8_t v) {
    if (v & 0x10) return;      // initialisation words: the BIOS set the controllers up already
    if ((v & 0x18) == 0x08) {  // OCW3
      if (v & 0x02) read_isr = v & 0x01;
      return;
    }
    if ((v & 0xE0) == 0x20) {  // non-specific end of interrupt
      for (int i = 0; i < 8; ++i)
        if (isr & (1 << i)) {
          isr &= ~(1 << i);
          break;
        }
    } else if ((v & 0xE0) == 0x60) {  // specific end of interrupt
      isr &= ~(1 << (v & 7));
    }
  }
};

Pic master, slave;                    // under the bus lock
std::condition_variable pic_changed;  // waited on with the bus lock
bool cpu_stop = false;

void update_cascade() {
  if (slave.pick() >= 0)
    master.irr |= 0x04;
  else
    master.irr &= ~0x04;
}
bool pending() {
  update_cascade();
  return master.pick() >= 0;
}
// Interrupt acknowledge: the vector of the request being served, or -1.
int acknowledge() {
  update_cascade();
  int m = master.pick();
  if (m < 0) return -1;
  master.isr |= 1 << m;
  if (m != 2) {
    master.irr &= ~(1 << m);
    return 0x08 + m;
  }
  int s = slave.pick();
  slave.isr |= 1 << s;
  slave.irr &= ~(1 << s);
  update_cascade();
  return 0x70 + s;
}

struct PicPorts : PortDevice {
  Pic& pic;
  explicit PicPorts(Pic& p) : pic(p) {}
  std::uint8_t in(std::uint16_t port) override {
    if (port & 1) return pic.imr;
    return pic.read_isr ? pic.isr : pic.irr;
  }
  void out(std::uint16_t port, std::uint8_t v) override {
    if (port & 1)
      pic.imr = v;
    else
      pic.command(v);
    // Only a change that leaves a request to serve needs the interrupt context: the end of
    // interrupt of every handler would otherwise wake it for nothing.
    if (pending()) pic_changed.notify_all();
  }
};
PicPorts master_ports{master}, slave_ports{slave};

// ---- the interrupt flag and the interrupt context ----

std::mutex cpu_lock;  // held while interrupts are disabled or an interrupt routine runs
thread_local bool disabled_here = false;
thread_local bool serving_interrupt = false;
std::thread interrupt_context;

// The main context idles on this pipe, and an interrupt wakes it, except while interrupts come
// less than look_ms apart: then the main context looks every look_ms on its own (see idle), so
// it wakes at most about a hundred times a second whatever the block rate, and a write per
// interrupt would only cost both sides a system call and a switch.
int wake_pipe[2] = {-1, -1};
std::atomic<bool> main_idle{false};
constexpr int look_ms = 10;
std::atomic<bool> main_looks_soon{false};  // the main context's idle ends within look_ms
std::atomic<bool> interrupts_dense{false};
std::atomic<std::uint64_t> interrupts_served{0};
std::atomic<std::int64_t> last_served_ns{0};
constexpr std::int64_t dense_ns = std::int64_t(look_ms) * 1000000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void wake_main() {
  interrupts_served.fetch_add(1);
  const std::int64_t now = now_ns();
  interrupts_dense.store(now - last_served_ns.exchange(now) < dense_ns);
  if (!main_idle.load() || main_looks_soon.load()) return;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &c, 1);
}

void write_vector(std::uint8_t vector, farptr routine) {
  std::uint8_t* e = host(std::uint32_t(vector) * 4);
  e[0] = std::uint8_t(routine.off);
  e[1] = std::uint8_t(routine.off >> 8);
  e[2] = std::uint8_t(routine.seg);
  e[3] = std::uint8_t(routine.seg >> 8);
}

farptr read_vector(std::uint8_t vector) {
  const std::uint8_t* e = host(std::uint32_t(vector) * 4);
  return {std::uint16_t(e[0] | e[1] << 8), std::uint16_t(e[2] | e[3] << 8)};
}

isr routine_at(farptr p) {
  int i = slot_of(p);
  return i < 0 ? nullptr : code[i].routine.load();
}

// With the interrupt flag held: acknowledge and run every request the controllers let through.
void serve_pending() {
  for (;;) {
    int vector;
    {
      std::lock_guard l(bus::lock());
      vector = acknowledge();
    }
    if (vector < 0) return;
    if (isr r = routine_at(read_vector(std::uint8_t(vector)))) r();
    wake_main();
  }
}

// The interrupt context's own thread: serves what no device served on its own thread (a line
// unmasked later, interrupts enabled again).
void serve_interrupts() {
  serving_interrupt = true;
  for (;;) {
    {
      std::unique_lock l(bus::lock());
      pic_changed.wait(l, [] { return cpu_stop || pending(); });
      if (cpu_stop) return;
    }
    std::lock_guard flag(cpu_lock);
    serve_pending();
  }
}

// What the BIOS leaves in the hardware vectors: acknowledge the controllers and return.
void bios_default_irq() {
  std::lock_guard l(bus::lock());
  slave.command(0x20);
  master.command(0x20);
  pic_changed.notify_all();
}

far_routine soft_vectors[256];

}  // namespace

farptr code_address(isr routine) {
  std::lock_guard g(code_lock);
  int n = code_used.load();
  for (int i = 0; i < n; ++i)
    if (code[i].routine.load() == routine) return slot_address(i);
  code[n].routine.store(routine);
  code_used.store(n + 1);
  return slot_address(n);
}

farptr getvect(std::uint8_t vector) {
  power_on();
  return read_vector(vector);
}

void setvect(std::uint8_t vector, farptr routine) {
  power_on();
  write_vector(vector, routine);
}

void disable() {
  power_on();
  if (serving_interrupt || disabled_here) return;
  cpu_lock.lock();
  disabled_here = true;
}

void enable() {
  if (serving_interrupt || !disabled_here) return;
  disabled_here = false;
  cpu_lock.unlock();
}

bool in_interrupt() { return serving_interrupt; }
bool interrupts_disabled_here() { return disabled_here; }

void int86x(std::uint8_t number, Regs& regs) {
  power_on();
  if (!serving_interrupt) checkpoint();
  if (far_routine r = soft_vectors[number]) r(regs);
}

void farcall(farptr entry, Regs& regs) {
  power_on();
  if (!serving_interrupt) checkpoint();
  int i = slot_of(entry);
  if (i < 0) return;
  if (far_routine r = code[i].entry.load()) r(regs);
}

void delay(unsigned milliseconds) {
  power_on();
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (!serving_interrupt) checkpoint();
    const clock::duration left = until - clock::now();
    if (left <= clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

namespace cpu {

farptr install_routine(far_routine routine) {
  std::lock_guard g(code_lock);
  int n = code_used.load();
  code[n].entry.store(routine);
  code_used.store(n + 1);
  return slot_address(n);
}

void hook_software_interrupt(std::uint8_t number, far_routine routine) { soft_vectors[number] = routine; }

void raise_irq_and_serve(int irq, std::unique_lock<std::mutex>& bus) {
  if (irq < 8)
    master.irr |= 1 << irq;
  else
    slave.irr |= 1 << (irq - 8);
  bus.unlock();
  // The flag is free unless the main context has disabled interrupts or a routine is running:
  // then the interrupt context's thread takes the request when it can, as it would any other.
  if (cpu_lock.try_lock()) {
    serving_interrupt = true;
    serve_pending();
    serving_interrupt = false;
    cpu_lock.unlock();
  } else {
    pic_changed.notify_all();
  }
  bus.lock();
}

bool idle(int timeout_ms, int fd) {
  // An interrupt served since the last idle ended may not have been seen by the main context
  // yet, and one that came in a dense run may not wake it: look again within look_ms.
  // Idle is announced before the count is looked at, so that an interrupt either is counted
  // here or sees the announcement and writes.
  static thread_local std::uint64_t served_seen = 0;
  main_looks_soon.store(false);
  main_idle.store(true);
  // A dense run is over once no interrupt has come for two of its gaps' limit.
  const bool dense = interrupts_dense.load() && now_ns() - last_served_ns.load() < 2 * dense_ns;
  if ((dense || interrupts_served.load() != served_seen) && timeout_ms > look_ms) timeout_ms = look_ms;
  if (timeout_ms <= look_ms) main_looks_soon.store(true);
  pollfd p[2] = {{wake_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
  int n = ::poll(p, fd >= 0 ? 2 : 1, timeout_ms);
  main_idle.store(false);
  served_seen = interrupts_served.load();
  if (n <= 0) return false;
  if (p[0].revents & POLLIN) {
    char drain[64];
    while (::read(wake_pipe[0], drain, sizeof drain) == sizeof drain) {
    }
  }
  return fd >= 0 && (p[1].revents & (POLLIN | POLLHUP));
}

int wake_fd() { return wake_pipe[1]; }

void install() {
  if (::pipe(wake_pipe) == 0) {
    for (int fd : wake_pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // The BIOS's start-up state: timer, keyboard and cascade unmasked, the rest masked.
  master.imr = 0xB8;
  slave.imr = 0xBD;
  farptr dflt = code_address(bios_default_irq);
  for (int v = 0x08; v < 0x10; ++v) write_vector(std::uint8_t(v), dflt);
  for (int v = 0x70; v < 0x78; ++v) write_vector(std::uint8_t(v), dflt);
  bus::map(0x20, 0x21, &master_ports);
  bus::map(0xA0, 0xA1, &slave_ports);
  interrupt_context = std::thread(serve_interrupts);
}

void power_off() {
  // The interrupt context may be waiting for the flag this thread holds.
  enable();
  {
    std::lock_guard l(bus::lock());
    cpu_stop = true;
    pic_changed.notify_all();
  }
  if (interrupt_context.joinable()) interrupt_context.join();
}

}  // namespace cpu
}  // namespace pc
