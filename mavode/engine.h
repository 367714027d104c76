// The playback engine: the window procedure that follows the wave-output device and
// fill_block, which reads, decodes and converts the next piece of sample data into the 8-bit
// unsigned PCM the device was opened for. Everything it reads comes from the playback state
// (mavode/mavode.h). The engine's code is in mavode/engine.cpp.
#pragma once
#include <cstdint>

#include "win16/mmsystem.h"
#include "win16/windows.h"

namespace mavode {

// The engine's blocks (valid from MM_WOM_OPEN to the final completion).
extern win16::HPSTR lpData[2];
extern win16::LPWAVEHDR lpWaveHdr[2];
extern unsigned char* filbuf;  // one compressed ADPCM block as read
extern unsigned char* pcmbuf;  // its decoded samples

// Fills lpData[blk] (blk 0 or 1) and returns the bytes of 8-bit unsigned PCM placed at its
// start; 0 once the data are exhausted.
std::int32_t fill_block(int blk);

win16::LRESULT WNDPROC(win16::HWND hwnd, win16::UINT message, win16::WPARAM wParam, win16::LPARAM lParam);

// Filling without a device. After the readers have filled the playback state and infile2
// is positioned at the sample data:
//   choose_stream_buffers();           // buffer2_size and two_buffers, as start-up does
//   if (!open_engine_buffers()) ...;   // out of memory
//   while ((n = fill_block(0)) > 0) use(engine_buffer(0), n);
//   close_engine_buffers();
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

// Allocates and locks lpData, lpWaveHdr and, for ADPCM, filbuf and pcmbuf, with the sizes
// MM_WOM_OPEN uses, and restarts the decoder's carry-over. False when memory ran out; then
// nothing stays allocated.
bool open_engine_buffers();
// Releases every block open_engine_buffers (or MM_WOM_OPEN) allocated.
void close_engine_buffers();
// The sample buffer blk as fill_block left it.
const unsigned char* engine_buffer(int blk);

}  // namespace mavode
