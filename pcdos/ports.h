// The I/O port bus. The processor reads and writes ports; each device answers for the ports it
// decodes, and a port that no device decodes reads as 0xFF (a floating bus).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pc {

std::uint8_t inportb(std::uint16_t port);
void outportb(std::uint16_t port, std::uint8_t value);

// What a device implements to sit on the bus. Both calls run with the bus lock held.
struct PortDevice {
  virtual std::uint8_t in(std::uint16_t port) = 0;
  virtual void out(std::uint16_t port, std::uint8_t value) = 0;
  virtual ~PortDevice() = default;
};

namespace bus {
// Guards the registers of every device: one bus cycle at a time, from either context or from a
// device's own activity (a DMA cycle, a capture block arriving).
std::mutex& lock();
void map(std::uint16_t first, std::uint16_t last, PortDevice* device);
// Sees every port access, with the bus lock held (the test tracer uses this).
using Observer = void (*)(bool write, std::uint16_t port, std::uint8_t value);
void set_observer(Observer observer);
}  // namespace bus

}  // namespace pc
