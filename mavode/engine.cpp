// The playback engine: WNDPROC follows the wave-output device's notifications, fill_block
// reads, decodes and converts the next piece of sample data into 8-bit unsigned PCM.
#include "mavode/engine.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "mavode/ADPCM.h"
#include "mavode/mavode.h"
#include "win16/mmsystem.h"
#include "win16/windows.h"

namespace mavode {

using namespace win16;

namespace {

constexpr const char* kAppName = "Mavode";

HGLOBAL hData[2];
HGLOBAL hWaveHdr[2];
HGLOBAL hFilbuf;
HGLOBAL hPcmbuf;

// G.711 mu-law expansion to 16-bit linear.
struct UlawTable {
  std::int16_t v[256];
  constexpr UlawTable() : v() {
    for (int c = 0; c < 256; ++c) {
      const int u = ~c & 0xFF;
      const int t = ((u & 0x0F) * 8 + 132) << ((u & 0x70) >> 4);
      v[c] = static_cast<std::int16_t>((u & 0x80) ? 132 - t : t - 132);
    }
  }
};
constexpr UlawTable ulaw_table;

// What fill_block makes of each mu-law code: the high byte of its expansion, unsigned.
struct UlawBytes {
  unsigned char v[256];
  constexpr UlawBytes() : v() {
    for (int c = 0; c < 256; ++c) v[c] = static_cast<unsigned char>((ulaw_table.v[c] >> 8) ^ 0x80);
  }
};
constexpr UlawBytes ulaw_bytes;

// The conversions of fill_block, each one pass in place. The bulk goes in runs of kRun
// bytes whose fixed count lets the compiler use vector instructions; the rest byte by byte.
// The passes that move bytes to lower offsets gather a run in a local block first, so that
// no write can land on a byte still to be read.
constexpr std::size_t kRun = 32;

void flip_sign_bits(unsigned char* w, std::size_t n) {
  std::size_t i = 0;
  for (; i + kRun <= n; i += kRun) {
    unsigned char* p = w + i;
    for (std::size_t q = 0; q < kRun; ++q) p[q] ^= 0x80;
  }
  for (; i < n; ++i) w[i] ^= 0x80;
}

// A table lookup per byte, which has no vector form on the baseline instruction set: eight
// codes are looked up before their bytes are stored, so that the loads need not wait on
// the stores.
void expand_ulaw(unsigned char* w, std::size_t n) {
  const unsigned char* t = ulaw_bytes.v;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned char* p = w + i;
    const unsigned char b0 = t[p[0]], b1 = t[p[1]], b2 = t[p[2]], b3 = t[p[3]];
    const unsigned char b4 = t[p[4]], b5 = t[p[5]], b6 = t[p[6]], b7 = t[p[7]];
    p[0] = b0;
    p[1] = b1;
    p[2] = b2;
    p[3] = b3;
    p[4] = b4;
    p[5] = b5;
    p[6] = b6;
    p[7] = b7;
  }
  for (; i < n; ++i) w[i] = t[w[i]];
}

// The byte at offset At (0 or 1) of a pair read as one 16-bit value in the machine's order:
// whole 16-bit loads are what the vector instructions take.
template <unsigned At>
unsigned char byte_of(std::uint16_t pair) {
  constexpr unsigned shift = (std::endian::native == std::endian::little ? At : 1 - At) * 8;
  return static_cast<unsigned char>(pair >> shift);
}

inline std::uint16_t pair_at(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Byte i/2 = byte i + Msb for every even i below 2 * samples.
template <unsigned Msb>
void keep_high_bytes(unsigned char* w, std::size_t samples) {
  std::size_t o = 0;
  for (; o + kRun <= samples; o += kRun) {
    const unsigned char* r = w + 2 * o;
    unsigned char run[kRun];
    for (std::size_t q = 0; q < kRun; ++q) run[q] = byte_of<Msb>(pair_at(r + 2 * q));
    unsigned char* d = w + o;
    for (std::size_t q = 0; q < kRun; ++q) d[q] = run[q];
  }
  for (; o < samples; ++o) w[o] = w[2 * o + Msb];
}

// Byte i/2 = (byte i + byte i + 1) / 2 for every even i below 2 * frames.
void mix_channels(unsigned char* w, std::size_t frames) {
  std::size_t o = 0;
  for (; o + kRun <= frames; o += kRun) {
    const unsigned char* r = w + 2 * o;
    unsigned char run[kRun];
    for (std::size_t q = 0; q < kRun; ++q) {
      const std::uint16_t pair = pair_at(r + 2 * q);
      run[q] = static_cast<unsigned char>((unsigned{byte_of<0>(pair)} + unsigned{byte_of<1>(pair)}) / 2);
    }
    unsigned char* d = w + o;
    for (std::size_t q = 0; q < kRun; ++q) d[q] = run[q];
  }
  for (; o < frames; ++o)
    w[o] = static_cast<unsigned char>((unsigned{w[2 * o]} + unsigned{w[2 * o + 1]}) / 2);
}

WORD adpcm_block_align() {
  if (adpcm_data == nullptr || adpcm_data_bytes < 14) return 0;
  return adpcm_data->wfx.nBlockAlign;
}

void* alloc_locked(HGLOBAL& h, DWORD bytes) {
  h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes);
  return h == nullptr ? nullptr : GlobalLock(h);
}

void release(HGLOBAL& h) {
  if (h == nullptr) return;
  GlobalUnlock(h);
  GlobalFree(h);
  h = nullptr;
}

// The four blocks every playback needs; false when one of them could not be had.
bool alloc_sample_blocks() {
  lpData[0] = static_cast<HPSTR>(alloc_locked(hData[0], buffer2_size));
  lpData[1] = static_cast<HPSTR>(alloc_locked(hData[1], two_buffers ? buffer2_size : 1));
  lpWaveHdr[0] = static_cast<LPWAVEHDR>(alloc_locked(hWaveHdr[0], sizeof(WAVEHDR)));
  lpWaveHdr[1] = static_cast<LPWAVEHDR>(alloc_locked(hWaveHdr[1], sizeof(WAVEHDR)));
  return lpData[0] && lpData[1] && lpWaveHdr[0] && lpWaveHdr[1];
}

void release_sample_blocks() {
  for (int b = 0; b < 2; ++b) {
    release(hData[b]);
    release(hWaveHdr[b]);
    lpData[b] = nullptr;
    lpWaveHdr[b] = nullptr;
  }
}

void alloc_adpcm_blocks() {
  const DWORD filbuf_bytes = kBlocksPerRead * adpcm_block_align();
  filbuf = static_cast<unsigned char*>(alloc_locked(hFilbuf, filbuf_bytes));
  pcmbuf = static_cast<unsigned char*>(alloc_locked(hPcmbuf, 4 * filbuf_bytes));
  j = 0;
  k = 0;
}

void release_adpcm_blocks() {
  release(hFilbuf);
  release(hPcmbuf);
  filbuf = nullptr;
  pcmbuf = nullptr;
}

void error_box(MMRESULT code, const char* caption) {
  char text[256];
  waveOutGetErrorText(code, text, sizeof text);
  MessageBox(nullptr, text, caption, MB_ICONEXCLAMATION | MB_OK);
}

// Where a failure during playback leaves the blocks to the end of the program.
void release_and_quit() {
  release_sample_blocks();
  PostQuitMessage(0);
}

// Start of playback: the device is open.
void start_playback() {
  if (!alloc_sample_blocks()) {
    error_box(MMSYSERR_NOMEM, kAppName);
    release_and_quit();
    return;
  }
  WAVEHDR* h0 = lpWaveHdr[0];
  h0->lpData = lpData[0];
  h0->dwBufferLength = buffer2_size;
  h0->dwFlags = 0;
  h0->dwLoops = 0;
  h0->dwUser = 0;
  MMRESULT rc = waveOutPrepareHeader(hWaveOut, h0, sizeof(WAVEHDR));
  if (rc != MMSYSERR_NOERROR) {
    error_box(rc, "Mavode:[0]");
    release_and_quit();
    return;
  }
  WAVEHDR* h1 = lpWaveHdr[1];
  h1->lpData = lpData[1];
  h1->dwBufferLength = two_buffers ? buffer2_size : 1;
  h1->dwFlags = 0;
  h1->dwLoops = 0;
  h1->dwUser = 1;
  rc = waveOutPrepareHeader(hWaveOut, h1, sizeof(WAVEHDR));
  if (rc != MMSYSERR_NOERROR) {
    error_box(rc, "Mavode:[1]");
    waveOutUnprepareHeader(hWaveOut, h0, sizeof(WAVEHDR));
    release_and_quit();
    return;
  }
  if (!two_buffers) h1->dwBufferLength = 0;  // buffer 1 idle for good
  if (style == kStyleAdpcm) alloc_adpcm_blocks();

  h0->dwBufferLength = static_cast<DWORD>(fill_block(0));
  rc = waveOutWrite(hWaveOut, h0, sizeof(WAVEHDR));
  if (rc != MMSYSERR_NOERROR) {
    error_box(rc, kAppName);
    PostQuitMessage(0);
    return;
  }
  if (two_buffers) {
    h1->dwBufferLength = static_cast<DWORD>(fill_block(1));
    if (h1->dwBufferLength != 0) {
      rc = waveOutWrite(hWaveOut, h1, sizeof(WAVEHDR));
      if (rc != MMSYSERR_NOERROR) {
        error_box(rc, kAppName);
        PostQuitMessage(0);
      }
    }
  }
}

// A buffer has finished: refill it, or end once both are idle.
void buffer_done(HWAVEOUT device, const WAVEHDR* done) {
  if (done == nullptr || lpWaveHdr[0] == nullptr || lpWaveHdr[1] == nullptr) return;
  const DWORD_PTR blk = done->dwUser;
  if (blk > 1) return;
  lpWaveHdr[blk]->dwBufferLength = 0;
  if (lpWaveHdr[0]->dwBufferLength == 0 && lpWaveHdr[1]->dwBufferLength == 0) {
    waveOutUnprepareHeader(device, lpWaveHdr[0], sizeof(WAVEHDR));
    waveOutUnprepareHeader(device, lpWaveHdr[1], sizeof(WAVEHDR));
    release_sample_blocks();
    if (style == kStyleAdpcm) release_adpcm_blocks();
    waveOutClose(hWaveOut);
    hWaveOut = nullptr;  // a late stop request must not reach a closed device
    PostQuitMessage(0);
    return;
  }
  if (abort_output == 1) return;
  if (two_buffers == 1) {
    lpWaveHdr[blk]->dwBufferLength = static_cast<DWORD>(fill_block(static_cast<int>(blk)));
    if (lpWaveHdr[blk]->dwBufferLength != 0) {
      MMRESULT rc = waveOutWrite(hWaveOut, lpWaveHdr[blk], sizeof(WAVEHDR));
      if (rc != MMSYSERR_NOERROR) {
        error_box(rc, kAppName);
        PostQuitMessage(0);
      }
    }
  }
}

}  // namespace

HPSTR lpData[2];
LPWAVEHDR lpWaveHdr[2];
unsigned char* filbuf;
unsigned char* pcmbuf;
std::uint32_t j;
std::uint32_t k;

namespace {

// Moves decoded bytes k.. of pcmbuf to w at n, as far as there are any and room goes.
void copy_decoded(unsigned char* w, std::uint32_t& n, std::uint32_t room) {
  const std::uint32_t count = std::min(k < j ? j - k : 0, room - n);
  std::memcpy(w + n, pcmbuf + k, count);
  n += count;
  k += count;
}

}  // namespace

std::int32_t fill_block(int blk) {
  if (blk < 0 || blk > 1 || lpData[blk] == nullptr) return 0;
  unsigned char* w = reinterpret_cast<unsigned char*>(lpData[blk]);
  const std::uint32_t room = blk == 1 && !two_buffers ? 1 : buffer2_size;
  std::uint32_t n = 0;

  if (style == kStyleAdpcm) {
    if (filbuf == nullptr || pcmbuf == nullptr) return 0;
    copy_decoded(w, n, room);
    const DWORD align = adpcm_block_align();
    bool delivered = true;
    while (n < room && adpcm_bytes != 0 && delivered) {
      LONG got =
          mmioRead(infile2, reinterpret_cast<HPSTR>(filbuf), static_cast<LONG>(kBlocksPerRead * align));
      if (got < 0) got = 0;
      std::uint32_t count = static_cast<std::uint32_t>(got);
      if (count > adpcm_bytes) count = adpcm_bytes;
      // Block by block, as if each had been read and decoded alone.
      j = adpcmDecodeBlocks(adpcm_data, filbuf, pcm_data, pcmbuf, count, adpcm_data_bytes, 4 * align);
      k = 0;
      copy_decoded(w, n, room);
      adpcm_bytes -= count;
      delivered = count != 0;
    }
  } else {
    // A count that does not fit a read request is a read error: nothing more plays.
    LONG got = room > 0x7FFFFFFF ? -1 : mmioRead(infile2, lpData[blk], static_cast<LONG>(room));
    n = got < 0 ? 0 : static_cast<std::uint32_t>(got);
    if (n > data_bytes) n = data_bytes;
    data_bytes -= n;
  }

  if (style == kStyleSigned) {
    flip_sign_bits(w, n);
  } else if (style == kStyleMuLaw) {
    expand_ulaw(w, n);
  }

  // A block that did not fill its buffer loses its last byte; a single byte plays.
  if (1 < n && n < buffer2_size) n -= 1;

  // 16-bit samples keep their most significant byte; with an odd n the last byte belongs
  // to no sample and is not read.
  if (size == kSize16BitMsbFirst) {
    keep_high_bytes<0>(w, n / 2);
    n /= 2;
  } else if (size == kSize16BitLsbFirst) {
    keep_high_bytes<1>(w, n / 2);
    n /= 2;
  }

  // Two channels on a mono device: their mean.
  if (stereo == 1) {
    mix_channels(w, n / 2);
    n /= 2;
  }
  return static_cast<std::int32_t>(n);
}

LRESULT WNDPROC(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:  // another copy asks this one to stop
      abort_output = 1;
      waveOutReset(hWaveOut);
      return 0;
    case MM_WOM_OPEN:
      start_playback();
      return 0;
    case MM_WOM_DONE:
      buffer_done(reinterpret_cast<HWAVEOUT>(wParam), reinterpret_cast<const WAVEHDR*>(lParam));
      return 0;
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void choose_stream_buffers() {
  buffer2_size = stereo ? 8192 : 4096;
  if (size != kSize8Bit) buffer2_size *= 2;
  two_buffers = 1;
}

void choose_single_buffer(std::uint64_t file_bytes) {
  two_buffers = 0;
  buffer2_size = static_cast<std::uint32_t>(file_bytes);
  if (style == kStyleAdpcm) buffer2_size *= 2;
}

MMRESULT open_wave_out(HWND hwnd, std::uint64_t file_bytes) {
  // Whatever the file holds, the device always plays 8-bit unsigned PCM.
  PCMWAVEFORMAT PFormat{};
  PFormat.wf.wFormatTag = WAVE_FORMAT_PCM;
  PFormat.wf.nChannels = stereo ? 2 : 1;
  PFormat.wf.nSamplesPerSec = speed;
  PFormat.wf.nBlockAlign = stereo ? 2 : 1;
  PFormat.wf.nAvgBytesPerSec = DWORD{speed} * PFormat.wf.nBlockAlign;
  PFormat.wBitsPerSample = 8;
  choose_stream_buffers();

  const DWORD_PTR callback = reinterpret_cast<DWORD_PTR>(hwnd);
  MMRESULT rc = MMSYSERR_NOERROR;
  if (stereo) {
    rc = waveOutOpen(&hWaveOut, WAVE_MAPPER, &PFormat.wf, callback, 0, CALLBACK_WINDOW);
    if (rc == MMSYSERR_NOERROR) {
      stereo = 0;
      return rc;
    }
  }
  PFormat.wf.nChannels = 1;
  PFormat.wf.nBlockAlign = 1;
  PFormat.wf.nAvgBytesPerSec = speed;
  rc = waveOutOpen(&hWaveOut, WAVE_MAPPER, &PFormat.wf, callback, 0, CALLBACK_WINDOW);
  if (rc == MMSYSERR_NOERROR) return rc;
  choose_single_buffer(file_bytes);
  return waveOutOpen(&hWaveOut, WAVE_MAPPER, &PFormat.wf, callback, 0, CALLBACK_WINDOW | WAVE_ALLOWSYNC);
}

}  // namespace mavode
