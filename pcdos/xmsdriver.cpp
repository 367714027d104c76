/*
 * Serves extended memory requests made through registers. install reads the setting, registers
 * driver as a callable routine and hooks INT 2Fh, where multiplex hands out its address. driver
 * then picks a function by AH and answers through ok and fail. Blocks are host vectors keyed by
 * handle, and free_kb counts what is left of the pool. driver holds the lock for a whole call, so
 * move and locate must not take it again.
 */
#include "pcdos/xmsdriver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/memory.h"

namespace pc::xms {
namespace {

constexpr std::uint16_t version = 0x0300;
constexpr std::uint16_t revision = 0x0001;
constexpr int max_handles = 32;

enum : std::uint8_t {
  not_implemented = 0x80,
  out_of_memory = 0xA0,
  out_of_handles = 0xA1,
  bad_handle = 0xA2,
  bad_source_handle = 0xA3,
  bad_source_offset = 0xA4,
  bad_dest_handle = 0xA5,
  bad_dest_offset = 0xA6,
  bad_length = 0xA7,
};

std::mutex lock;  // called from both contexts
std::uint32_t free_kb = 65535;
std::map<std::uint16_t, std::vector<std::uint8_t>> blocks;
farptr entry_point;

void ok(Regs& r) {
  r.ax = 1;
  r.set_bl(0);
}
void fail(Regs& r, std::uint8_t code) {
  r.ax = 0;
  r.set_bl(code);
}

std::uint32_t dword_at(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Resolves one side of a move to host memory, or 0 with the error code set.
std::uint8_t* locate(std::uint16_t handle, std::uint32_t offset, std::uint32_t length, bool source,
                     std::uint8_t& error) {
  if (handle == 0) {
    // Conventional memory ends at one megabyte: no wrap-round to low memory.
    const farptr p = far_from_dword(offset);
    // Summed in 64 bits without wrapping: FFFF:FFFF gives 10FFEFh, which the check below refuses,
    // where linear would wrap it to FFEFh.
    const std::uint64_t at = (std::uint64_t(p.seg) << 4) + p.off;
    if (at + length > memory_size) {
      error = source ? bad_source_offset : bad_dest_offset;
      return nullptr;
    }
    return host(std::uint32_t(at));
  }
  auto b = blocks.find(handle);
  if (b == blocks.end()) {
    error = source ? bad_source_handle : bad_dest_handle;
    return nullptr;
  }
  if (offset > b->second.size()) {
    error = source ? bad_source_offset : bad_dest_offset;
    return nullptr;
  }
  // The offset is already known to be within the block, so this subtraction cannot go below zero,
  // while offset + length could overflow 32 bits.
  if (length > b->second.size() - offset) {
    error = bad_length;
    return nullptr;
  }
  return b->second.data() + offset;
}

void move(Regs& r) {
  // DS:SI points to a packed 16-byte record: length at 0, source handle at 4 and offset at 6,
  // destination handle at 10 and offset at 12.
  std::uint32_t at = linear(farptr{r.si, r.ds});
  if (at + 16 > memory_size) return fail(r, bad_length);
  const std::uint8_t* rec = host(at);
  std::uint32_t length = dword_at(rec);
  std::uint16_t src_handle = std::uint16_t(rec[4] | rec[5] << 8);
  std::uint32_t src_offset = dword_at(rec + 6);
  std::uint16_t dst_handle = std::uint16_t(rec[10] | rec[11] << 8);
  std::uint32_t dst_offset = dword_at(rec + 12);
  if (length & 1) return fail(r, bad_length);
  std::uint8_t error = 0;
  std::uint8_t* src = locate(src_handle, src_offset, length, true, error);
  if (!src) return fail(r, error);
  std::uint8_t* dst = locate(dst_handle, dst_offset, length, false, error);
  if (!dst) return fail(r, error);
  // Both sides may lie in the same block or in conventional memory and overlap, which memcpy does
  // not allow.
  std::memmove(dst, src, length);
  ok(r);
}

void driver(Regs& r) {
  std::lock_guard g(lock);
  switch (r.ah()) {
    case 0x00:
      r.ax = version;
      r.bx = revision;
      r.dx = 0;  // no high memory area
      return;
    case 0x08:
      r.ax = std::uint16_t(free_kb);  // one pool: the largest block is all that is free
      r.dx = std::uint16_t(free_kb);
      r.set_bl(free_kb ? 0 : out_of_memory);
      return;
    case 0x09: {
      if (blocks.size() >= max_handles) return fail(r, out_of_handles);
      if (r.dx > free_kb) return fail(r, out_of_memory);
      // Handles start at 1 because 0 means conventional memory in a move. Fewer than 32 are in use
      // here, so the search ends at 32 or below.
      std::uint16_t h = 1;
      while (blocks.count(h)) ++h;
      try {
        // Indexing creates the map entry before assign can throw, so the handler has to erase it.
        // The pool is charged only afterwards, which leaves free_kb unchanged on failure.
        blocks[h].assign(std::size_t(r.dx) * 1024, 0);
      } catch (const std::bad_alloc&) {  // the host has less memory than the driver offers
        blocks.erase(h);
        return fail(r, out_of_memory);
      }
      free_kb -= r.dx;
      ok(r);
      // DX held the requested size until now, so the handle may replace it only after free_kb is
      // reduced.
      r.dx = h;
      return;
    }
    case 0x0A: {
      auto b = blocks.find(r.dx);
      if (r.dx == 0 || b == blocks.end()) return fail(r, bad_handle);
      free_kb += std::uint32_t(b->second.size() / 1024);
      blocks.erase(b);
      return ok(r);
    }
    case 0x0B:
      return move(r);
    case 0x0F: {
      auto b = blocks.find(r.dx);
      if (r.dx == 0 || b == blocks.end()) return fail(r, bad_handle);
      std::uint32_t old_kb = std::uint32_t(b->second.size() / 1024);
      if (r.bx > old_kb && r.bx - old_kb > free_kb) return fail(r, out_of_memory);
      // Adding the old size first keeps the unsigned result from going below zero: growing 64 KB
      // to 128 with 100 free leaves 100 + 64 - 128 = 36.
      free_kb = free_kb + old_kb - r.bx;
      b->second.resize(std::size_t(r.bx) * 1024, 0);
      return ok(r);
    }
  }
  fail(r, not_implemented);
}

void multiplex(Regs& r) {
  if (r.ax == 0x4300) {
    r.set_al(0x80);
  } else if (r.ax == 0x4310) {
    r.es = entry_point.seg;
    r.bx = entry_point.off;
  }
}

}  // namespace

Setting setting_from(const char* v) {
  Setting s;
  if (!v || !*v) return s;
  if (std::strcmp(v, "none") == 0) {
    s.installed = false;
    return s;
  }
  char* end = nullptr;
  errno = 0;
  long kb = std::strtol(v, &end, 10);
  // A leftover character is refused, so 64k fails at the k; errno catches numbers too large for a
  // long.
  if (errno || *end || kb < 0 || kb > 65535) {
    s.installed = false;
    s.error = std::string("PC_XMS_KB=") + v + " is not understood: use kilobytes from 0 to 65535, or none";
    return s;
  }
  s.free_kb = std::uint16_t(kb);
  return s;
}

void install() {
  const Setting s = setting_from(std::getenv("PC_XMS_KB"));
  // Has to come before the installed test, since a bad value also clears installed and would
  // otherwise be dropped silently.
  if (!s.error.empty()) fault(s.error);
  if (!s.installed) return;
  free_kb = s.free_kb;
  // Set before the interrupt is hooked, so that multiplex cannot hand out an empty address.
  entry_point = cpu::install_routine(driver);
  cpu::hook_software_interrupt(0x2F, multiplex);
}

}  // namespace pc::xms
