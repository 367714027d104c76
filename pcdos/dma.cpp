#include "pcdos/dma.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pcdos/memory.h"
#include "pcdos/ports.h"

namespace pc::dma {
namespace {

struct Channel {
  std::uint16_t base_address = 0, base_count = 0, address = 0, count = 0;
  std::uint8_t mode = 0, page = 0;
};

struct Controller : PortDevice {
  Channel ch[4];
  std::uint8_t mask = 0x0F;  // all channels masked at power-on
  std::uint8_t status = 0;
  bool flipflop = false;  // false: next byte is the low byte

  void write_word_register(std::uint16_t& base, std::uint16_t& current, std::uint8_t v) {
    if (!flipflop)
      base = std::uint16_t((base & 0xFF00) | v);
    else
      base = std::uint16_t((base & 0x00FF) | v << 8);
    current = base;
    flipflop = !flipflop;
  }
  std::uint8_t read_word_register(std::uint16_t current) {
    std::uint8_t v = flipflop ? std::uint8_t(current >> 8) : std::uint8_t(current);
    flipflop = !flipflop;
    return v;
  }
  static int page_channel(std::uint16_t port) {
    switch (port) {
      case 0x8F:
        return 0;
      case 0x8B:
        return 1;
      case 0x89:
        return 2;
      case 0x8A:
        return 3;
    }
    return -1;
  }

  std::uint8_t in(std::uint16_t port) override {
    if (port >= 0xC0 && port < 0xD0) {
      int c = (port - 0xC0) / 4, reg = (port - 0xC0) % 4;
      if (reg == 0) return read_word_register(ch[c].address);
      if (reg == 2) return read_word_register(ch[c].count);
      return 0xFF;
    }
    if (port == 0xD0) {
      std::uint8_t s = status;
      status &= 0xF0;  // terminal-count bits clear on read
      return s;
    }
    if (int c = page_channel(port); c >= 0) return ch[c].page;
    return 0xFF;
  }

  void out(std::uint16_t port, std::uint8_t v) override {
    if (port >= 0xC0 && port < 0xD0) {
      int c = (port - 0xC0) / 4, reg = (port - 0xC0) % 4;
      if (reg == 0) write_word_register(ch[c].base_address, ch[c].address, v);
      if (reg == 2) write_word_register(ch[c].base_count, ch[c].count, v);
      return;
    }
    switch (port) {
      case 0xD4:  // single mask bit
        if (v & 4)
          mask |= 1 << (v & 3);
        else
          mask &= ~(1 << (v & 3));
        return;
      case 0xD6:
        ch[v & 3].mode = v;
        return;
      case 0xD8:
        flipflop = false;
        return;
      case 0xDA:
        mask = 0x0F;
        flipflop = false;
        status = 0;
        return;  // master clear
      case 0xDC:
        mask = 0;
        return;
      case 0xDE:
        mask = v & 0x0F;
        return;
    }
    if (int c = page_channel(port); c >= 0) ch[c].page = v;
  }

  std::size_t transfer(int c, const std::uint16_t* words, std::size_t n) {
    Channel& k = ch[c];
    if ((mask & (1 << c)) || ((k.mode >> 2) & 3) != 1) return 0;
    bool autoinit = k.mode & 0x10, down = k.mode & 0x20;
    std::size_t done = 0;
    while (done < n) {
      // Counting up, the words up to terminal count or the end of the page lie side by side in
      // memory: move them at once (the machine's memory is little-endian, like the host's).
      if (!down && std::endian::native == std::endian::little) {
        const std::size_t run =
            std::min<std::size_t>({n - done, std::size_t(k.count) + 1, 0x10000u - k.address});
        if (run > 1) {
          const std::uint32_t phys = (std::uint32_t(k.page & 0xFE) << 16) | (std::uint32_t(k.address) << 1);
          std::memcpy(host(phys), words + done, 2 * run);
          done += run - 1;
          k.address = std::uint16_t(k.address + (run - 1));
          k.count = std::uint16_t(k.count - (run - 1));
          // The last word of the run goes the common way, which handles terminal count.
        }
      }
      // A 16-bit channel addresses words inside a 128-kilobyte page: the page register gives
      // address bits 17-23, the address register bits 1-16; it wraps inside the page.
      std::uint32_t phys = (std::uint32_t(k.page & 0xFE) << 16) | (std::uint32_t(k.address) << 1);
      std::uint8_t* m = host(phys);
      m[0] = std::uint8_t(words[done]);
      m[1] = std::uint8_t(words[done] >> 8);
      ++done;
      k.address = std::uint16_t(down ? k.address - 1 : k.address + 1);
      if (k.count-- == 0) {
        status |= 1 << c;
        if (autoinit) {
          k.address = k.base_address;
          k.count = k.base_count;
        } else {
          mask |= 1 << c;
          break;
        }
      }
    }
    return done;
  }
};

Controller controller;

}  // namespace

std::size_t write_to_memory(int channel, const std::uint16_t* words, std::size_t n) {
  if (channel < 4 || channel > 7) return 0;
  return controller.transfer(channel - 4, words, n);
}

void install() {
  bus::map(0xC0, 0xDF, &controller);
  bus::map(0x89, 0x8B, &controller);
  bus::map(0x8F, 0x8F, &controller);
}

}  // namespace pc::dma
