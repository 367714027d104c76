// 16-bit sound card I/O: the DSP byte protocol, an auto-initialising 16-bit DMA transfer over a
// double buffer that never crosses a 128-kilobyte page, the card's interrupt hooked in the
// interrupt controllers, and a block count that ends the transfer. After each finished block
// the interrupt routine calls the user's block handler.
#pragma once
#include <atomic>
#include <cstdint>

#include "pcdos/memory.h"

namespace kestro {

enum mode : std::uint8_t { input = 0, output = 1 };

extern std::uint16_t resetport, readport, writeport, pollport, poll16port;
extern std::uint8_t irq_intvector;
extern std::uint8_t irq_stopmask, irq_startmask;
extern std::uint16_t pic_maskport;
extern pc::farptr oldintvector;
extern std::uint16_t handlerinstalled;
extern void (*handler)();
extern std::uint16_t dma_maskport, dma_clrptrport, dma_modeport, dma_baseaddrport, dma_countport,
    dma_pageport;
extern std::uint8_t dma_stopmask, dma_startmask;
extern std::uint8_t dma_mode;
extern mode iomode;
extern std::uint16_t samplingrate;
extern std::uint16_t block_length;
extern std::uint16_t buf_length;
extern std::uint32_t buf_addr;
extern std::uint8_t buf_page;
extern std::uint16_t buf_ofs;
extern pc::farptr memarea;
extern std::uint16_t memareasize;
extern std::int32_t samplesremaining;
extern std::uint8_t curblock;
// Set by the interrupt side, polled by the main program.
extern std::atomic<std::int16_t> done;

void write_dsp(std::uint8_t value);
std::uint8_t read_dsp();
int reset_dsp();
int init_sb(std::uint16_t baseio, std::uint8_t irq, std::uint8_t dma16, mode io, std::uint16_t rate);
void getbuffer(pc::farptr* bufptr, std::uint16_t length);
void freebuffer(pc::farptr* bufptr);
void sethandler(void (*proc)());
void startio(std::uint32_t length);
void shutdown_sb();

// Used inside the module; visible for its tests.
void installhandler();
void uninstallhandler();
void inthandler();
std::uint32_t getlinearaddr(pc::farptr p);
void sb_exitproc();

}  // namespace kestro
