// The playback engine: the window procedure that follows the wave-output device and
// fill_block, which reads, decodes and converts the next piece of sample data into the 8-bit
// unsigned PCM the device was opened for. Everything it reads comes from the playback state
// (mavode/mavode.h). The engine's code is in mavode/engine.cpp.
#pragma once
#include <cstdint>

#include "win16/mmsystem.h"
#include "win16/windows.h"

namespace mavode {

// ADPCM blocks read and decoded together, so that one read serves them all and the decoder
// can run their chains side by side; what a fill does not take waits for the next, as the
// rest of a single block always has. filbuf holds kBlocksPerRead blocks of nBlockAlign bytes
// and pcmbuf four times as many bytes: each block keeps the room it would get alone.
inline constexpr std::uint32_t kBlocksPerRead = 16;

// The engine's blocks (valid from MM_WOM_OPEN to the final completion).
extern win16::HPSTR lpData[2];
extern win16::LPWAVEHDR lpWaveHdr[2];
extern unsigned char* filbuf;  // compressed ADPCM blocks as read
extern unsigned char* pcmbuf;  // their decoded samples

// The decoder's carry-over between fills: the bytes the last decoder call placed in pcmbuf
// (j), and how many of them are already in a sample buffer (k). Both 0 at MM_WOM_OPEN.
extern std::uint32_t j;
extern std::uint32_t k;

// Fills lpData[blk] (blk 0 or 1) and returns the bytes of 8-bit unsigned PCM placed at its
// start; 0 once the data are exhausted.
std::int32_t fill_block(int blk);

win16::LRESULT WNDPROC(win16::HWND hwnd, win16::UINT message, win16::WPARAM wParam, win16::LPARAM lParam);

// Start-up's choice of buffer size for streaming (two buffers).
void choose_stream_buffers();
// The device only takes the whole sound in one buffer: file_bytes long, twice that for ADPCM
// (which decodes to more); buffer 1 stays idle.
void choose_single_buffer(std::uint64_t file_bytes);
// Start-up's opening of the device for 8-bit unsigned PCM at speed, with hwnd as the
// target of its notifications: the streaming buffers, then stereo (when the file is; the
// device then takes both channels and stereo is cleared), mono, and last the whole sound of
// file_bytes in one buffer. MMSYSERR_NOERROR once one way worked, else the last error.
win16::MMRESULT open_wave_out(win16::HWND hwnd, std::uint64_t file_bytes);

}  // namespace mavode
