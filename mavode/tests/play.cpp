// Start-up and the engine on one file without a window or a device: the program's own
// header read and recognition (a reader that would end the program throws instead, so that
// one process can try file after file), then infile2 at the reader's position, the buffers
// start-up chooses, and the fills in the order the device's notifications ask for.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mavode/engine.h"
#include "mavode/mavode.h"
#include "mavode/readers.h"
#include "mavode/tests/playthrough.h"
#include "win16/mmsystem.h"
#include "win16/windows.h"

namespace playthrough {

using namespace mavode;

namespace {

struct program_end {
  int status;
};

[[noreturn]] void throw_end(int status) { throw program_end{status}; }

// The engine's window, under a class name of its own: a player started meanwhile must not
// find it.
win16::HWND harness_window() {
  static const win16::HWND hwnd = [] {
    win16::WNDCLASS wndclass{};
    wndclass.lpfnWndProc = WNDPROC;
    wndclass.lpszClassName = "MavodeHarness";
    win16::RegisterClass(&wndclass);
    return win16::CreateWindow("MavodeHarness", "MavodeHarness", win16::WS_OVERLAPPEDWINDOW,
                               win16::CW_USEDEFAULT, win16::CW_USEDEFAULT, win16::CW_USEDEFAULT,
                               win16::CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  }();
  return hwnd;
}

bool open_data(const std::string& path, long data_start) {
  std::string name = path;
  infile2 = win16::mmioOpen(name.data(), nullptr, win16::MMIO_READ);
  if (infile2 == nullptr) return false;
  win16::mmioSeek(infile2, static_cast<win16::LONG>(data_start), SEEK_SET);
  return true;
}

std::uint64_t file_length(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

EngineBlocks::EngineBlocks() {
  data_[0].resize(buffer2_size);
  data_[1].resize(two_buffers ? buffer2_size : 1);
  lpData[0] = data_[0].data();
  lpData[1] = data_[1].data();
  if (style == kStyleAdpcm) {
    const std::size_t align =
        adpcm_data != nullptr && adpcm_data_bytes >= 14 ? adpcm_data->wfx.nBlockAlign : 0;
    // At least a byte each, as the platform's allocations are.
    filbuf_.resize(std::max<std::size_t>(1, kBlocksPerRead * align));
    pcmbuf_.resize(std::max<std::size_t>(1, 4 * kBlocksPerRead * align));
    filbuf = filbuf_.data();
    pcmbuf = pcmbuf_.data();
  }
  j = 0;
  k = 0;
}

EngineBlocks::~EngineBlocks() {
  lpData[0] = lpData[1] = nullptr;
  filbuf = pcmbuf = nullptr;
}

void finish_playback(win16::HWND hwnd) {
  if (hWaveOut == nullptr) return;  // the engine closed the device after releasing its blocks
  auto dispatch_until_quit = [] {
    win16::PostQuitMessage(0);
    win16::MSG msg{};
    while (win16::GetMessage(&msg, nullptr, 0, 0)) win16::DispatchMessage(&msg);
  };
  WNDPROC(hwnd, win16::WM_DESTROY, 0, 0);
  dispatch_until_quit();
  // Buffer 0's completion, then buffer 1's while the blocks are still held: a buffer whose
  // write failed never completes, and one that failed with nothing in it looks idle already.
  for (int blk = 0; blk < 2 && lpWaveHdr[0] != nullptr && lpWaveHdr[1] != nullptr; ++blk) {
    WNDPROC(hwnd, win16::MM_WOM_DONE, reinterpret_cast<win16::WPARAM>(hWaveOut),
            reinterpret_cast<win16::LPARAM>(lpWaveHdr[blk]));
  }
  dispatch_until_quit();
  if (hWaveOut != nullptr) {
    win16::waveOutReset(hWaveOut);
    win16::waveOutClose(hWaveOut);
    hWaveOut = nullptr;
  }
}

Playback recognise_file(const std::string& path) {
  Playback p;
  release_state();
  infile = std::fopen(path.c_str(), "rb");
  if (infile == nullptr) return p;
  p.opened = true;
  if (!read_header()) {
    p.short_file = true;
    std::fclose(infile);
    infile = nullptr;
    return p;
  }

  const reader_exit_fn saved = reader_exit;
  reader_exit = throw_end;
  try {
    p.claimed = recognise();
  } catch (const program_end& e) {
    p.ended = true;
    p.exit_status = e.status;
  }
  reader_exit = saved;

  p.type = type ? type : "(null)";
  p.speed = speed;
  p.style = style;
  p.size = size;
  p.stereo = stereo;
  p.data_start = std::ftell(infile);
  std::fclose(infile);
  infile = nullptr;
  return p;
}

Playback play_file(const std::string& path, bool keep_sound, Device device) {
  Playback p = recognise_file(path);
  if (!p.opened || p.short_file || p.ended) return p;

  if (!open_data(path, p.data_start)) return p;
  choose_stream_buffers();
  if (device.single_buffer) {
    choose_single_buffer(file_length(path));
  } else if (device.stereo) {
    stereo = 0;  // the device took both channels
  }
  {
    const EngineBlocks blocks;
    auto take = [&](int blk) {
      const std::int32_t n = fill_block(blk);
      if (n > 0) {
        p.sound_bytes += static_cast<std::uint64_t>(n);
        if (keep_sound) p.sound.insert(p.sound.end(), lpData[blk], lpData[blk] + n);
      }
      return n;
    };
    // Both buffers are filled at the start (buffer 0 is queued even when empty); after that
    // each completion refills its buffer until a fill yields nothing.
    take(0);
    if (two_buffers && take(1) > 0) {
      for (int blk = 0; take(blk) > 0; blk ^= 1) {
      }
    }
  }
  win16::mmioClose(infile2, 0);
  infile2 = nullptr;
  return p;
}

Playback play_through_device(const std::string& path, const std::string& sink, const std::string& sink_flags,
                             int stop_after) {
  Playback p = recognise_file(path);
  if (!p.opened || p.short_file || p.ended) return p;
  if (!open_data(path, p.data_start)) return p;
  ::setenv("WAVE_OUT_DEVICE", ("wav:" + sink + sink_flags).c_str(), 1);
  const win16::HWND hwnd = harness_window();
  if (open_wave_out(hwnd, file_length(path)) == win16::MMSYSERR_NOERROR) {
    win16::MSG msg{};
    int dispatched = 0;
    while (win16::GetMessage(&msg, nullptr, 0, 0)) {
      win16::DispatchMessage(&msg);
      if (++dispatched == stop_after) WNDPROC(hwnd, win16::WM_DESTROY, 0, 0);
    }
  }

  // The program's end: every block released and the device closed.
  finish_playback(hwnd);
  win16::mmioClose(infile2, 0);
  infile2 = nullptr;
  const std::uint64_t sink_bytes = file_length(sink);
  p.sound_bytes = sink_bytes > 44 ? sink_bytes - 44 : 0;
  std::remove(sink.c_str());
  return p;
}

}  // namespace playthrough
