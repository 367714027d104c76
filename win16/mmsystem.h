// Wave-format records and handle types of the multimedia services, as the player uses them.
// The records are the platform's published layouts: little-endian, no gaps.
#pragma once
#include <cstdint>

namespace win16 {

using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint16_t;

struct mmio_file;                  // a multimedia-I/O file (file services)
struct wave_out_device;            // an open wave-output device (wave output)
using HMMIO = mmio_file*;
using HWAVEOUT = wave_out_device*;

#pragma pack(push, 1)
struct WAVEFORMAT {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
};

struct PCMWAVEFORMAT {
  WAVEFORMAT wf;
  WORD wBitsPerSample;
};

struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};

struct ADPCMCOEFSET {
  std::int16_t iCoef1;
  std::int16_t iCoef2;
};

// Followed in memory by wNumCoef coefficient sets; aCoef[1] stands for the open array.
struct ADPCMWAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD wSamplesPerBlock;
  WORD wNumCoef;
  ADPCMCOEFSET aCoef[1];
};
#pragma pack(pop)

static_assert(sizeof(PCMWAVEFORMAT) == 16);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(ADPCMWAVEFORMAT) == 26);

}  // namespace win16
