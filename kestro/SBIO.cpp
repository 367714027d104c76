/*
 * Moves 16-bit samples by DMA between the card and a buffer of two blocks. init_sb resets the card
 * and sets the shared ports and masks, and getbuffer sets the buffer's address and lengths, so
 * both must come before startio. From then on inthandler runs at each block's end, calls the block
 * handler, counts the samples down and raises done.
 */
#include "kestro/SBIO.h"

#include <cstdlib>

#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/ports.h"

namespace kestro {

std::uint16_t resetport, readport, writeport, pollport, poll16port;
std::uint8_t irq_intvector;
std::uint8_t irq_stopmask, irq_startmask;
std::uint16_t pic_maskport;
pc::farptr oldintvector;
std::uint16_t handlerinstalled;
void (*handler)();
std::uint16_t dma_maskport, dma_clrptrport, dma_modeport, dma_baseaddrport, dma_countport, dma_pageport;
std::uint8_t dma_stopmask, dma_startmask;
std::uint8_t dma_mode;
mode iomode;
std::uint16_t samplingrate;
std::uint16_t block_length;
std::uint16_t buf_length;
std::uint32_t buf_addr;
std::uint8_t buf_page;
std::uint16_t buf_ofs;
pc::farptr memarea;
std::uint16_t memareasize;
std::int32_t samplesremaining;
std::uint8_t curblock;
std::atomic<std::int16_t> done;

namespace {
// A DSP that never gets ready must not hang the program: give up after this many looks at
// the status bit (about 65 ms on the machine).
constexpr long dsp_patience = 65536;
}  // namespace

// Bit 7 set means the DSP is still busy; a byte that outlasts the wait is dropped without a
// report.
void write_dsp(std::uint8_t value) {
  for (long i = 0; i < dsp_patience; ++i) {
    if (!(pc::inportb(writeport) & 0x80)) {
      pc::outportb(writeport, value);
      return;
    }
  }
}

std::uint8_t read_dsp() {
  for (long i = 0; i < dsp_patience; ++i)
    if (pc::inportb(pollport) & 0x80) return pc::inportb(readport);
  return 0;
}

int reset_dsp() {
  pc::outportb(resetport, 1);
  pc::outportb(resetport, 0);
  // Skips bytes left over from before the reset until the ready byte 0xAA turns up.
  for (int i = 0; i < 101; ++i)
    if (read_dsp() == 0xAA) return 1;
  return 0;
}

int init_sb(std::uint16_t baseio, std::uint8_t irq, std::uint8_t dma16, mode io, std::uint16_t rate) {
  resetport = baseio + 0x6;
  readport = baseio + 0xA;
  writeport = baseio + 0xC;
  pollport = baseio + 0xE;
  poll16port = baseio + 0xF;
  if (!reset_dsp()) return 0;

  // IRQ 5 gives vector 0x0D on the first controller; IRQ 10 gives 0x72 and mask bit 2 on the
  // second.
  if (irq < 8) {
    pic_maskport = 0x21;
    irq_intvector = irq + 8;
  } else {
    pic_maskport = 0xA1;
    irq_intvector = irq + 0x68;
  }
  irq_stopmask = std::uint8_t(1 << (irq % 8));
  irq_startmask = std::uint8_t(~irq_stopmask);

  // Channel 6 gives c = 2, address port 0xC8 and count port 0xCA.
  const std::uint8_t c = dma16 - 4;
  dma_maskport = 0xD4;
  dma_clrptrport = 0xD8;
  dma_modeport = 0xD6;
  dma_baseaddrport = 0xC0 + 4 * c;
  dma_countport = 0xC2 + 4 * c;
  switch (dma16) {
    case 5:
      dma_pageport = 0x8B;
      break;
    case 6:
      dma_pageport = 0x89;
      break;
    case 7:
      dma_pageport = 0x8A;
      break;
  }
  dma_stopmask = dma16;
  dma_startmask = c;

  samplingrate = rate;
  iomode = io;
  dma_mode = std::uint8_t((io == input ? 0x54 : 0x58) + c);

  installhandler();
  pc::register_exitproc(sb_exitproc);
  return 1;
}

void installhandler() {
  pc::disable();
  // The line stays masked until the new vector is in place.
  pc::outportb(pic_maskport, pc::inportb(pic_maskport) | irq_stopmask);
  oldintvector = pc::getvect(irq_intvector);
  pc::setvect(irq_intvector, pc::code_address(inthandler));
  pc::outportb(pic_maskport, pc::inportb(pic_maskport) & irq_startmask);
  pc::enable();
  handlerinstalled = 1;
}

void uninstallhandler() {
  pc::disable();
  pc::outportb(pic_maskport, pc::inportb(pic_maskport) | irq_stopmask);
  pc::setvect(irq_intvector, oldintvector);
  pc::enable();
  handlerinstalled = 0;
}

std::uint32_t getlinearaddr(pc::farptr p) { return (std::uint32_t(p.seg) << 4) + p.off; }

void getbuffer(pc::farptr* bufptr, std::uint16_t length) {
  memareasize = 8 * length;
  memarea = pc::farmalloc(memareasize);
  if (memarea.null()) std::exit(1);
  pc::farptr buf = memarea;
  // The allocation is twice the buffer's size to leave room for a move: with length 256 and w =
  // 65300, w + 512 passes 65536, so the buffer starts 1024 bytes on, at word 276 of the next page.
  std::uint32_t w = (getlinearaddr(buf) / 2) % 65536;
  if (w + 2u * length > 65536) buf = pc::far_add(buf, std::uint16_t(4 * length));
  *bufptr = buf;
  buf_addr = getlinearaddr(buf);
  buf_page = std::uint8_t(buf_addr >> 16);
  buf_ofs = std::uint16_t((buf_addr / 2) % 65536);
  buf_length = 2 * length;
  block_length = length;
}

void freebuffer(pc::farptr* bufptr) {
  *bufptr = {};
  // Frees the allocation's own start, as the buffer may begin halfway into it.
  pc::farfree(memarea);
}

void sethandler(void (*proc)()) { handler = proc; }

void startio(std::uint32_t length) {
  done = 0;
  // For 1000 samples in blocks of 256 this starts at 744 and falls to 488, 232 and -24, so done is
  // set at the third interrupt.
  samplesremaining = std::int32_t(length) - block_length;
  curblock = 0;

  pc::outportb(dma_maskport, dma_stopmask);
  pc::outportb(dma_clrptrport, 0);
  pc::outportb(dma_modeport, dma_mode);
  pc::outportb(dma_baseaddrport, std::uint8_t(buf_ofs));
  pc::outportb(dma_baseaddrport, std::uint8_t(buf_ofs >> 8));
  pc::outportb(dma_countport, std::uint8_t(buf_length - 1));
  pc::outportb(dma_countport, std::uint8_t((buf_length - 1) >> 8));
  pc::outportb(dma_pageport, buf_page);
  pc::outportb(dma_maskport, dma_startmask);

  write_dsp(iomode == input ? 0x42 : 0x41);
  write_dsp(std::uint8_t(samplingrate >> 8));
  write_dsp(std::uint8_t(samplingrate));
  write_dsp(iomode == input ? 0xBE : 0xB6);
  write_dsp(0x10);
  // The DSP counts one block where the DMA counts two, so an interrupt comes at each half of the
  // buffer.
  write_dsp(std::uint8_t(block_length - 1));
  write_dsp(std::uint8_t((block_length - 1) >> 8));
}

void inthandler() {
  // Runs before curblock flips, so the handler sees the index of the block just finished.
  if (handler) handler();
  samplesremaining -= block_length;
  curblock ^= 1;
  if (samplesremaining < 0) {
    done = 1;
    write_dsp(0xD9);
  }
  // Reading this port acknowledges the card's 16-bit interrupt.
  pc::inportb(poll16port);
  pc::outportb(0x20, 0x20);
  pc::outportb(0xA0, 0x20);
}

void shutdown_sb() {
  if (handlerinstalled) uninstallhandler();
  reset_dsp();
}

void sb_exitproc() {
  // An exit from within the block handler skips inthandler's own end-of-interrupt, so it is sent
  // here.
  pc::outportb(0x20, 0x20);
  pc::outportb(0xA0, 0x20);
  write_dsp(0xD5);
  pc::outportb(dma_maskport, dma_stopmask);
  if (handlerinstalled) uninstallhandler();
  reset_dsp();
}

}  // namespace kestro
