// The playback state: one process-wide set of variables that the format readers fill
// and the playback engine consumes, and start-up's recognition that runs the readers.
#pragma once
#include <cstdint>
#include <cstdio>

#include "win16/mmsystem.h"

namespace mavode {

inline constexpr int kHeaderBytes = 132;

// Codings of the 8-bit sample bytes (style).
inline constexpr std::int16_t kStyleUnsigned = 0;  // silence is 128
inline constexpr std::int16_t kStyleSigned = 1;    // two's complement
inline constexpr std::int16_t kStyleMuLaw = 2;
inline constexpr std::int16_t kStyleAdpcm = 3;  // WAVE ADPCM blocks, decoded by the engine

// Sample widths (size).
inline constexpr std::int16_t kSize8Bit = 0;
inline constexpr std::int16_t kSize16BitMsbFirst = 1;
inline constexpr std::int16_t kSize16BitLsbFirst = 2;

// data_bytes before a reader sets it: play to the end of the file.
inline constexpr std::uint32_t kToTheEnd = 0x7FFFFFFF;

extern unsigned char header[kHeaderBytes];  // first 132 bytes of the input file
extern const char* type;                    // recognised format name, or nullptr
extern std::uint16_t speed;                 // samples per second per channel
extern std::int16_t style;                  // kStyle...
extern std::int16_t size;                   // kSize...
extern std::int16_t stereo;                 // two interleaved channels (after open: mix to mono)
extern std::uint32_t data_bytes;            // sample bytes still to play
extern std::uint32_t adpcm_bytes;           // ADPCM bytes still to decode
// The WAVE reader's two format records are blocks of malloc's that live to the end of a run.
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

// Reads the first kHeaderBytes of infile into header; false when the file is shorter.
bool read_header();

// Recognition: type back to none, then the readers in the order above, each after a move
// of infile to byte 0, until one claims the file; a file that none claims plays raw from
// byte 0. A speed still 0 afterwards becomes 11000. Returns 1 when a reader claimed the file;
// either way infile is left where the engine starts reading.
int recognise();

}  // namespace mavode
