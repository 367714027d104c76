// Test-only port tracer: records every port access, with the context it came from, so that a
// test can check the order in which a program programs the hardware.
#pragma once
#include <cstdint>
#include <vector>

namespace pc::testing {

struct PortAccess {
  bool write;
  std::uint16_t port;
  std::uint8_t value;
  bool from_interrupt;
  friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

void trace_start();  // clears the record and starts recording
void trace_stop();
std::vector<PortAccess> trace();  // a copy of what was recorded so far

}  // namespace pc::testing
