// The processor's side of interrupts: the two 8259 interrupt controllers (mask registers 0x21
// and 0xA1, commands at 0x20 and 0xA0), the interrupt vector table at 0000:0000, the interrupt
// context in which hardware interrupt routines run, the interrupt flag, software interrupts and
// far calls into resident code (drivers).
#pragma once
#include <cstdint>
#include <mutex>

#include "pcdos/memory.h"

namespace pc {

// Register set passed to software interrupts and far-called driver entry points.
struct Regs {
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
  std::uint8_t ah() const { return std::uint8_t(ax >> 8); }
  std::uint8_t al() const { return std::uint8_t(ax); }
  void set_ah(std::uint8_t v) { ax = std::uint16_t((ax & 0x00FF) | v << 8); }
  void set_al(std::uint8_t v) { ax = std::uint16_t((ax & 0xFF00) | v); }
  void set_bl(std::uint8_t v) { bx = std::uint16_t((bx & 0xFF00) | v); }
};

using isr = void (*)();               // a hardware interrupt routine
using far_routine = void (*)(Regs&);  // resident code entered with a far call or a software interrupt

// The far address at which a routine of the program lives (the same routine, the same address).
farptr code_address(isr routine);
// Vector table entries, read and written in real memory.
farptr getvect(std::uint8_t vector);
void setvect(std::uint8_t vector, farptr routine);

// The interrupt flag. While the main context has interrupts disabled no interrupt routine runs,
// and the main context cannot disable them while one runs. Not a counter: one enable undoes any
// number of disables. Inside an interrupt routine both are no-ops (it runs disabled anyway).
void disable();
void enable();
bool in_interrupt();              // true inside an interrupt routine
bool interrupts_disabled_here();  // true while this thread has disabled interrupts

void int86x(std::uint8_t number, Regs& regs);  // software interrupt
void farcall(farptr entry, Regs& regs);        // far call into resident code; no code there: no-op

void delay(unsigned milliseconds);

namespace cpu {
// For devices and drivers of the layer.
farptr install_routine(far_routine routine);  // place resident code, get its address
void hook_software_interrupt(std::uint8_t number, far_routine routine);
// An interrupt line goes active, from a device's own thread: when the processor can take the
// interrupt at once it is served on the calling thread, in the interrupt context, with no
// hand-off to another thread.
// Called with the bus lock held through bus; it is released meanwhile and held again on return.
void raise_irq_and_serve(int irq, std::unique_lock<std::mutex>& bus);
// Waits up to timeout_ms for an interrupt to have been served, a signal, or fd to become readable;
// returns true if fd is readable. fd < 0: no descriptor.
bool idle(int timeout_ms, int fd);
int wake_fd();  // written to wake an idle main context (async-signal-safe)
void install();
void power_off();
}  // namespace cpu

}  // namespace pc
