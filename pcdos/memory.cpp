/*
 * Holds the machine's megabyte in one static array and converts between linear addresses, host
 * pointers and far pointers into it. The far heap's bookkeeping is a locked map outside that
 * array, so nothing written to real memory can damage it. The data segment only grows; its
 * placements are never given back.
 */
#include "pcdos/memory.h"

#include <map>
#include <mutex>

namespace pc {
namespace {

alignas(64) std::uint8_t real_memory[memory_size];

// Layout: vector table and BIOS data below 0x10000, the program's data segment at 0x10000
// (one 64-kilobyte segment), the far heap from 0x20000 to the end of conventional memory.
constexpr std::uint32_t data_segment_base = 0x10000;
constexpr std::uint32_t data_segment_size = 0x10000;
constexpr std::uint32_t heap_base = 0x20000;
constexpr std::uint32_t heap_end = 0xA0000;

std::size_t data_segment_used = 0;

struct FarHeap {
  std::mutex lock;
  std::uint32_t first = heap_base;
  std::uint32_t end = heap_end;
  std::map<std::uint32_t, std::uint32_t> blocks;  // start -> size (a multiple of 16)
};
FarHeap& heap() {
  static FarHeap& h = *new FarHeap;
  // Never destroyed, so farfree still works while static destructors run.
  return h;
}

}  // namespace

std::uint8_t* host(std::uint32_t linear_address) {
  return real_memory + (linear_address & (memory_size - 1));
}

farptr farmalloc(std::uint32_t bytes) {
  FarHeap& h = heap();
  std::lock_guard g(h.lock);
  // Checked before rounding, which would wrap to 0 for sizes near 4 GB.
  if (bytes == 0 || bytes > h.end - h.first) return {};
  std::uint32_t size = (bytes + 15) & ~15u;
  std::uint32_t at = h.first;
  // First fit in address order: with 0x20-byte blocks at 0x20000 and 0x20040, a 0x20-byte request
  // stops at the second with at = 0x20020.
  for (auto [start, len] : h.blocks) {
    if (start - at >= size) break;
    at = start + len;
  }
  if (at > h.end || h.end - at < size) return {};
  h.blocks.emplace(at, size);
  return {std::uint16_t(at & 15), std::uint16_t(at >> 4)};
}

void farfree(farptr p) {
  if (p.null()) return;
  FarHeap& h = heap();
  std::lock_guard g(h.lock);
  // Any segment:offset form of the block's start matches; an address inside a block frees nothing.
  h.blocks.erase(linear(p));
}

void* data_segment_alloc(std::size_t bytes, std::size_t align) {
  std::size_t at = (data_segment_used + align - 1) & ~(align - 1);
  if (at + bytes > data_segment_size) throw std::bad_alloc();
  data_segment_used = at + bytes;
  return real_memory + data_segment_base + at;
}

farptr far_address(const void* host_pointer) {
  auto p = static_cast<const std::uint8_t*>(host_pointer);
  if (p < real_memory || p >= real_memory + memory_size) return {};
  std::uint32_t lin = std::uint32_t(p - real_memory);
  // Data segment addresses share one segment: 0x10010 gives 1000:0010, while heap address 0x20010
  // gives 2001:0000.
  if (lin >= data_segment_base && lin < data_segment_base + data_segment_size)
    return {std::uint16_t(lin - data_segment_base), std::uint16_t(data_segment_base >> 4)};
  return {std::uint16_t(lin & 15), std::uint16_t(lin >> 4)};
}

namespace testing {
void farheap_reset(std::uint32_t first_linear, std::uint32_t end_linear) {
  FarHeap& h = heap();
  std::lock_guard g(h.lock);
  h.blocks.clear();
  h.first = first_linear;
  h.end = end_linear;
}
}  // namespace testing

}  // namespace pc
