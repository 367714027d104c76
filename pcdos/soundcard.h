// The 16-bit sound card at base port 0x220, interrupt line 5, 16-bit DMA channel 6 (its jumper
// settings). The DSP: reset handshake (0xAA), status bits, the rate, 16-bit transfer, pause,
// continue and exit-auto-initialise commands; 16-bit mono input at the programmed rate, its
// samples moved by DMA, one interrupt per block, acknowledged by a read of base + 0xF.
#pragma once

namespace pc::soundcard {

constexpr unsigned base_port = 0x220;
constexpr int irq_line = 5;
constexpr int dma_channel = 6;

void install();    // reads PC_SOUNDCARD
void power_off();  // stops the card and releases its input

}  // namespace pc::soundcard
