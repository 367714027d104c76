/*
 * Keeps port accesses in one list: the bus observer appends to it, trace_start empties it before
 * attaching the observer, and trace copies it out under the bus lock.
 */
#include "pcdos/tracer.h"

#include <mutex>

#include "pcdos/interrupts.h"
#include "pcdos/machine.h"
#include "pcdos/ports.h"

namespace pc::testing {
namespace {
std::vector<PortAccess> record;  // under the bus lock, which the observer runs with

void observe(bool write, std::uint16_t port, std::uint8_t value) {
  record.push_back({write, port, value, in_interrupt()});
}
}  // namespace

void trace_start() {
  power_on();
  {
    std::lock_guard g(bus::lock());
    record.clear();
  }
  bus::set_observer(observe);
}

void trace_stop() { bus::set_observer(nullptr); }

std::vector<PortAccess> trace() {
  std::lock_guard g(bus::lock());
  return record;
}

}  // namespace pc::testing
