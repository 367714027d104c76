// The second DMA controller (16-bit channels 4 to 7) with its page registers. A device asks
// for word transfers on its channel; the controller moves them to or from real memory at the
// programmed address, counts down, and reloads at terminal count when auto-initialise is set.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pc::dma {

// Called by a device with the bus lock held. Writes up to n words to memory on the channel and
// returns how many the controller took (0 while the channel is masked or not in write mode;
// fewer than n when a single-cycle transfer reaches terminal count).
std::size_t write_to_memory(int channel, const std::uint16_t* words, std::size_t n);

void install();

}  // namespace pc::dma
