// The playback state: one process-wide set of variables that the format readers fill
// and the playback engine consumes.
#pragma once
#include <cstdint>
#include <cstdio>

#include "win16/mmsystem.h"

inline constexpr int kHeaderBytes = 132;

extern unsigned char header[kHeaderBytes];  // first 132 bytes of the input file
extern const char* type;                    // recognised format name, or nullptr
extern std::uint16_t speed;                 // samples per second per channel
extern std::int16_t style;                  // 0 unsigned, 1 signed, 2 mu-law, 3 WAVE ADPCM
extern std::int16_t size;                   // 0 8-bit, 1 16-bit MSB first, 2 16-bit LSB first
extern std::int16_t stereo;                 // two interleaved channels (after open: mix to mono)
extern std::uint32_t data_bytes;            // sample bytes still to play (0x7FFFFFFF: to the end)
extern std::uint32_t adpcm_bytes;           // ADPCM bytes still to decode
extern win16::ADPCMWAVEFORMAT* adpcm_data;  // the WAVE reader's copy of the format chunk
extern std::uint32_t adpcm_data_bytes;      // how many bytes that copy holds (bounds the decoder)
extern win16::PCMWAVEFORMAT* pcm_data;      // decoder output description (wBitsPerSample only)
extern std::FILE* infile;                   // buffered stream the readers parse
extern win16::HMMIO infile2;                // the engine's handle on the sample data
extern win16::HWAVEOUT hWaveOut;
extern std::int16_t two_buffers;
extern std::uint32_t buffer2_size;
extern std::int16_t abort_output;

// Resets every field to its value at start-up (before the command line is read).
void reset_playback_state();

// Format readers, tried in this order; each returns 1 when it claims the file and then
// leaves infile at the first byte of the sample data.
int au();
int svx();
int wav();
int voc();
int sndt();
int sndr();
int mod();
