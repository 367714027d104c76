// What start-up and the engine do with one file, without a window or a device: the 132-byte
// header, recognition in the fixed order, and (play_file) every fill of the engine until the
// data are exhausted. Shared by the fuzz target, its corpus replay, the end-to-end checks
// and the format benchmark.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mavode/mavode.h"
#include "win16/windows.h"

namespace playthrough {

// The engine's blocks for filling without a device, owned here and sized as MM_WOM_OPEN
// sizes them from the playback state at construction: buffer2_size bytes for lpData[0],
// buffer2_size or (one buffer) 1 for lpData[1], and for ADPCM filbuf of kBlocksPerRead
// blocks and pcmbuf of four times as many bytes; the decoder's carry-over starts empty. The
// engine's pointers are cleared again at destruction.
class EngineBlocks {
 public:
  EngineBlocks();
  ~EngineBlocks();
  EngineBlocks(const EngineBlocks&) = delete;
  EngineBlocks& operator=(const EngineBlocks&) = delete;

 private:
  std::vector<char> data_[2];
  std::vector<unsigned char> filbuf_, pcmbuf_;
};

// The end of a run the engine did not finish itself (a failed write leaves its blocks and
// the device to the program's end), through the engine's own paths: the stop request of a
// second start (the device hands back what it holds), then the completion of every buffer
// still marked busy, so that the engine releases its blocks and closes the device. A device
// left open without blocks (a failed start) is closed here. Late messages are dispatched.
void finish_playback(win16::HWND hwnd);

struct Playback {
  bool opened = false;      // the file could be opened
  bool short_file = false;  // fewer than 132 bytes: start-up stops with "Short Input File"
  bool ended = false;       // a reader ended the program (status in exit_status)
  int exit_status = 0;
  int claimed = 0;  // 1 when a reader claimed the file, else it plays raw
  std::string type = "(null)";
  std::uint16_t speed = 0;  // after the 11000 default
  std::int16_t style = 0;
  std::int16_t size = 0;
  std::int16_t stereo = 0;
  long data_start = 0;               // where the engine starts reading
  std::uint64_t sound_bytes = 0;     // bytes of 8-bit PCM the fills produced
  std::vector<unsigned char> sound;  // those bytes, when kept
};

// Start-up steps 8 and 9 on the file at path. The playback state keeps what the readers set
// (the stream is closed again); release_state() frees the reader's blocks.
Playback recognise_file(const std::string& path);

// How the device was opened (start-up step 13).
struct Device {
  bool stereo = false;         // it took both channels of a stereo file: no mixing
  bool single_buffer = false;  // only the one-buffer way succeeded (mono, whole file)
};

// Recognition, then the engine's fills in the order the device's notifications call them
// (buffer 0, buffer 1, then each completed buffer again) until one yields nothing; in
// single-buffer mode the one fill of the whole file. keep_sound: collect the bytes.
Playback play_file(const std::string& path, bool keep_sound, Device device = {});

// Recognition, then what start-up and the engine do with a real device: the device opened
// by start-up's three ways on WAVE_OUT_DEVICE=wav:<sink><sink_flags>, and the messages it
// sends dispatched to the engine's window procedure until the quit request. When
// stop_after is above 0, the stop request of a second start arrives after that many
// messages. Whatever the engine left behind (a failed write leaves its blocks and the
// device to the program's end) is released afterwards. sound_bytes is the sink's data
// length.
Playback play_through_device(const std::string& path, const std::string& sink, const std::string& sink_flags,
                             int stop_after);

// Frees the format records the WAVE reader copied (they live to the end of a run) and
// resets the playback state.
inline void release_state() {
  std::free(mavode::adpcm_data);
  std::free(mavode::pcm_data);
  mavode::adpcm_data = nullptr;
  mavode::pcm_data = nullptr;
  mavode::adpcm_data_bytes = 0;
  mavode::adpcm_bytes = 0;
  mavode::reset_playback_state();
}

}  // namespace playthrough
