// Start-up and the engine on one file without a window or a device: the program's own
// header read and recognition (a reader that would end the program throws instead, so that
// one process can try file after file), then infile2 at the reader's position, the buffers
// start-up chooses, and the fills in the order the device's notifications ask for.
#include <cstdio>

#include "mavode/engine.h"
#include "mavode/mavode.h"
#include "mavode/readers.h"
#include "mavode/tests/playthrough.h"
#include "win16/mmsystem.h"

namespace playthrough {

using namespace mavode;

namespace {

struct program_end {
  int status;
};

[[noreturn]] void throw_end(int status) { throw program_end{status}; }

}  // namespace

void release_state() {
  release_format_blocks();
  reset_playback_state();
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

  std::string name = path;
  infile2 = win16::mmioOpen(name.data(), nullptr, win16::MMIO_READ);
  if (infile2 == nullptr) return p;
  win16::mmioSeek(infile2, static_cast<win16::LONG>(p.data_start), SEEK_SET);
  choose_stream_buffers();
  if (device.single_buffer) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    long length = 0;
    if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
    if (f != nullptr) std::fclose(f);
    choose_single_buffer(static_cast<std::uint64_t>(length));
  } else if (device.stereo) {
    stereo = 0;  // the device took both channels
  }
  if (!open_engine_buffers()) {
    win16::mmioClose(infile2, 0);
    infile2 = nullptr;
    return p;
  }

  auto take = [&](int blk) {
    const std::int32_t n = fill_block(blk);
    if (n > 0) {
      p.sound_bytes += static_cast<std::uint64_t>(n);
      if (keep_sound) p.sound.insert(p.sound.end(), engine_buffer(blk), engine_buffer(blk) + n);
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

  close_engine_buffers();
  win16::mmioClose(infile2, 0);
  infile2 = nullptr;
  return p;
}

}  // namespace playthrough
