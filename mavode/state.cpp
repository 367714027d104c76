/*
 * Gives the shared playback variables their storage and start-up values, and puts part of them
 * back for another run.
 */
#include "mavode/mavode.h"

namespace mavode {

unsigned char header[kHeaderBytes];
const char* type = nullptr;
// 0 means unset: recognise() turns a 0 left after the readers into 11000.
std::uint16_t speed = 0;
std::int16_t style = kStyleUnsigned;
std::int16_t size = kSize8Bit;
std::int16_t stereo = 0;
std::uint32_t data_bytes = kToTheEnd;
std::uint32_t adpcm_bytes = 0;
win16::ADPCMWAVEFORMAT* adpcm_data = nullptr;
std::uint32_t adpcm_data_bytes = 0;
win16::PCMWAVEFORMAT* pcm_data = nullptr;
std::FILE* infile = nullptr;
win16::HMMIO infile2 = nullptr;
win16::HWAVEOUT hWaveOut = nullptr;
std::int16_t two_buffers = 1;
std::uint32_t buffer2_size = 0;
std::int16_t abort_output = 0;

// Handles, format records, adpcm_bytes and buffer settings keep their values; nothing is closed or
// freed here.
void reset_playback_state() {
  type = nullptr;
  speed = 0;
  style = kStyleUnsigned;
  size = kSize8Bit;
  stereo = 0;
  data_bytes = kToTheEnd;
  abort_output = 0;
}

}  // namespace mavode
