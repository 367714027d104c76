#include "pcdos/ports.h"

#include <atomic>

#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/machine.h"

namespace pc {
namespace {

std::mutex bus_lock;
PortDevice* decoders[0x10000];
std::atomic<bus::Observer> observer{nullptr};

// A main-context port access is a point where a pending Ctrl-C or device failure is acted on,
// unless interrupts are disabled (the program is in the middle of changing hardware state).
void after_access() {
  if (!in_interrupt() && !interrupts_disabled_here()) checkpoint();
}

}  // namespace

std::uint8_t inportb(std::uint16_t port) {
  power_on();
  std::uint8_t value;
  {
    std::lock_guard g(bus_lock);
    PortDevice* d = decoders[port];
    value = d ? d->in(port) : 0xFF;
    if (auto o = observer.load()) o(false, port, value);
  }
  after_access();
  return value;
}

void outportb(std::uint16_t port, std::uint8_t value) {
  power_on();
  {
    std::lock_guard g(bus_lock);
    if (PortDevice* d = decoders[port]) d->out(port, value);
    if (auto o = observer.load()) o(true, port, value);
  }
  after_access();
}

namespace bus {
std::mutex& lock() { return bus_lock; }
void map(std::uint16_t first, std::uint16_t last, PortDevice* device) {
  std::lock_guard g(bus_lock);
  for (std::uint32_t p = first; p <= last; ++p) decoders[p] = device;
}
void set_observer(Observer o) { observer.store(o); }
}  // namespace bus

}  // namespace pc
