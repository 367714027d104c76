// Extended memory through the installed XMS driver: its entry point, and one small routine per
// driver function that loads the registers, calls the entry point and hands back AX.
#pragma once
#include <cstdint>

#include "pcdos/memory.h"

namespace kestro {

#pragma pack(push, 1)
// The driver's move request: handle 0 means conventional memory, its offset a real-mode far
// address (offset in the low word, segment in the high word).
struct MOVEPARAMS {
  std::uint32_t length;
  std::uint16_t sourcehandle;
  std::uint32_t sourceoffset;
  std::uint16_t desthandle;
  std::uint32_t destoffset;
};
#pragma pack(pop)
static_assert(sizeof(MOVEPARAMS) == 16);

extern pc::farptr xms_driver;

// Finds the driver; 1 if one is installed, 0 if not (then no other call may be made).
int xms_init();
std::uint16_t xms_getversion();
std::uint16_t xms_getfreemem();  // total free extended memory in kilobytes
std::uint16_t xms_allocate(std::uint16_t* handle, std::uint16_t size);
std::uint16_t xms_reallocate(std::uint16_t handle, std::uint16_t newsize);
std::uint16_t xms_free(std::uint16_t* handle);
// params must lie in real memory (the driver reads it at DS:SI).
std::uint16_t xms_move(MOVEPARAMS* params);

}  // namespace kestro
