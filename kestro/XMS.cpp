#include "kestro/XMS.h"

#include "pcdos/interrupts.h"

namespace kestro {

pc::farptr xms_driver;

namespace {
std::uint16_t call(pc::Regs& r) {
  pc::farcall(xms_driver, r);
  return r.ax;
}
}  // namespace

int xms_init() {
  // Ask whether a driver is there before asking for its entry point: without one, INT 2Fh
  // leaves ES:BX as they were and a call through them would go nowhere.
  pc::Regs r;
  r.ax = 0x4300;
  pc::int86x(0x2F, r);
  if (r.al() != 0x80) return 0;
  r = {};
  r.ax = 0x4310;
  pc::int86x(0x2F, r);
  xms_driver = {r.bx, r.es};
  return 1;
}

std::uint16_t xms_getversion() {
  pc::Regs r;
  r.set_ah(0x00);
  return call(r);
}

std::uint16_t xms_getfreemem() {
  pc::Regs r;
  r.set_ah(0x08);
  call(r);
  return r.dx;
}

std::uint16_t xms_allocate(std::uint16_t* handle, std::uint16_t size) {
  pc::Regs r;
  r.set_ah(0x09);
  r.dx = size;
  std::uint16_t result = call(r);
  if (result) *handle = r.dx;  // on failure DX holds no handle
  return result;
}

std::uint16_t xms_reallocate(std::uint16_t handle, std::uint16_t newsize) {
  pc::Regs r;
  r.set_ah(0x0F);
  r.dx = handle;
  r.bx = newsize;
  return call(r);
}

std::uint16_t xms_free(std::uint16_t* handle) {
  pc::Regs r;
  r.set_ah(0x0A);
  r.dx = *handle;
  std::uint16_t result = call(r);
  *handle = 0;
  return result;
}

std::uint16_t xms_move(MOVEPARAMS* params) {
  pc::farptr p = pc::far_address(params);
  pc::Regs r;
  r.set_ah(0x0B);
  r.ds = p.seg;
  r.si = p.off;
  return call(r);
}

}  // namespace kestro
