// Real-mode memory of the emulated PC: one megabyte addressed as segment:offset, the far heap
// that hands out conventional memory, and the program's data segment, where records live that
// the hardware or a driver must find by address (DMA buffers, XMS move records).
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

namespace pc {

constexpr std::uint32_t memory_size = 1u << 20;

// A real-mode far pointer. Arithmetic moves only the offset, as on the machine.
struct farptr {
  std::uint16_t off = 0;
  std::uint16_t seg = 0;
  constexpr bool null() const { return seg == 0 && off == 0; }
  friend constexpr bool operator==(farptr, farptr) = default;
};

constexpr farptr far_add(farptr p, std::uint16_t bytes) { return {std::uint16_t(p.off + bytes), p.seg}; }
// The 32-bit form drivers take: offset in the low word, segment in the high word.
constexpr std::uint32_t far_dword(farptr p) { return std::uint32_t(p.seg) << 16 | p.off; }
constexpr farptr far_from_dword(std::uint32_t v) { return {std::uint16_t(v), std::uint16_t(v >> 16)}; }
// segment * 16 + offset, wrapped at one megabyte (address line 20 is off).
constexpr std::uint32_t linear(farptr p) { return ((std::uint32_t(p.seg) << 4) + p.off) & (memory_size - 1); }

// Host view of real memory; only [linear, memory_size) is valid behind the pointer.
std::uint8_t* host(std::uint32_t linear_address);
inline std::uint8_t* host(farptr p) { return host(linear(p)); }

// Far heap in conventional memory. A null farptr means no room.
farptr farmalloc(std::uint32_t bytes);
void farfree(farptr p);

// The program's data segment: storage inside real memory for records that must have a far
// address. Placement happens once, at start-up; the storage is zeroed.
void* data_segment_alloc(std::size_t bytes, std::size_t align);
template <class T>
T& data_segment() {
  return *new (data_segment_alloc(sizeof(T), alignof(T))) T();
}
// The far address of storage in real memory (data segment or far heap); null if it is not there.
farptr far_address(const void* host_pointer);

namespace testing {
// Restarts the far heap with its first block at first_linear (any even address) and no blocks
// allocated, so that a test can place an allocation at a chosen physical address.
void farheap_reset(std::uint32_t first_linear, std::uint32_t end_linear);
}  // namespace testing

}  // namespace pc
