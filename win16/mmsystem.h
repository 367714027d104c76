// Wave-format records and handle types of the multimedia services, as the player uses them.
// The records are the platform's published layouts: little-endian, no gaps.
#pragma once
#include <cstdint>

#include "win16/windows.h"

namespace win16 {

struct mmio_file;        // a multimedia-I/O file (file services)
struct wave_out_device;  // an open wave-output device (wave output)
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

using MMRESULT = UINT;
using LPHWAVEOUT = HWAVEOUT*;
using HPSTR = char*;

// The device's header for one buffer. lpData may exceed 64 KB.
struct WAVEHDR {
  HPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};
using LPWAVEHDR = WAVEHDR*;

inline constexpr UINT WAVE_MAPPER = 0xFFFF;  // the default device

// waveOutOpen flags
inline constexpr DWORD CALLBACK_NULL = 0x00000000;
inline constexpr DWORD CALLBACK_WINDOW = 0x00010000;
inline constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;
inline constexpr DWORD WAVE_ALLOWSYNC = 0x0002;

inline constexpr WORD WAVE_FORMAT_PCM = 1;

// WAVEHDR.dwFlags
inline constexpr DWORD WHDR_DONE = 0x00000001;
inline constexpr DWORD WHDR_PREPARED = 0x00000002;
inline constexpr DWORD WHDR_INQUEUE = 0x00000010;

// Notifications to the callback window.
inline constexpr UINT MM_WOM_OPEN = 0x3BB;
inline constexpr UINT MM_WOM_CLOSE = 0x3BC;
inline constexpr UINT MM_WOM_DONE = 0x3BD;

// Result codes.
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;
inline constexpr MMRESULT WAVERR_SYNC = 35;

// Wave output. The device is the machine's setting WAVE_OUT_DEVICE: unset or "default" (the
// system's sound output), "wav:PATH[,mono][,sync][,realtime]" (a RIFF WAVE file sink, RF64
// past 4 GiB; as a test aid also ",fail-prepare=N", ",fail-write=N", ",fail-alloc[=N]") or
// "none" (no driver). dwCallback is the window that receives MM_WOM_* when dwFlags holds
// CALLBACK_WINDOW. waveOutGetErrorText gives, for the code a device last failed with, that
// device's own account (the file and the reason) until the next open.
MMRESULT waveOutOpen(LPHWAVEOUT lphWaveOut, UINT uDeviceID, const WAVEFORMAT* lpFormat, DWORD_PTR dwCallback,
                     DWORD_PTR dwCallbackInstance, DWORD dwFlags);
MMRESULT waveOutPrepareHeader(HWAVEOUT hWaveOut, LPWAVEHDR lpWaveOutHdr, UINT uSize);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hWaveOut, LPWAVEHDR lpWaveOutHdr, UINT uSize);
MMRESULT waveOutWrite(HWAVEOUT hWaveOut, LPWAVEHDR lpWaveOutHdr, UINT uSize);
MMRESULT waveOutReset(HWAVEOUT hWaveOut);
MMRESULT waveOutClose(HWAVEOUT hWaveOut);
MMRESULT waveOutGetErrorText(MMRESULT wError, LPSTR lpText, UINT uSize);

// Multimedia file I/O over the file system: reads through a 64 KB buffer; a pipe refuses
// every seek.
inline constexpr DWORD MMIO_READ = 0x00000000;
LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch);
HMMIO mmioOpen(LPSTR szFilename, void* lpmmioinfo, DWORD dwOpenFlags);
LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin);
MMRESULT mmioClose(HMMIO hmmio, UINT uFlags);

}  // namespace win16
