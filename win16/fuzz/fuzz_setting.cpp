// The WAVE_OUT_DEVICE setting of the file sink, as any text: every setting either names a
// file and flags or is refused with a text that quotes it. Only format queries are made, so
// no file is ever created.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win16/mmsystem.h"

using namespace win16;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string setting = "wav:" + std::string(reinterpret_cast<const char*>(data), size);
  if (setting.find('\0') != std::string::npos) return 0;  // an environment value holds none
  // One environment entry rewritten in place: setenv keeps every value it replaces, which over
  // millions of inputs is all the memory there is.
  static char entry[16384];
  if (setting.size() + sizeof "WAVE_OUT_DEVICE=" > sizeof entry) return 0;
  std::snprintf(entry, sizeof entry, "WAVE_OUT_DEVICE=%s", setting.c_str());
  static const bool placed = ::putenv(entry) == 0;
  if (!placed) std::abort();
  PCMWAVEFORMAT f{};
  f.wf.wFormatTag = WAVE_FORMAT_PCM;
  f.wf.nChannels = 2;
  f.wf.nSamplesPerSec = 22050;
  f.wf.nBlockAlign = 2;
  f.wf.nAvgBytesPerSec = 44100;
  f.wBitsPerSample = 8;
  for (const DWORD flags : {DWORD{WAVE_FORMAT_QUERY}, DWORD{WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC}}) {
    const MMRESULT rc = waveOutOpen(nullptr, WAVE_MAPPER, &f.wf, 0, 0, flags);
    if (rc == MMSYSERR_BADDEVICEID) {
      char text[256];
      waveOutGetErrorText(rc, text, sizeof text);
      // A refused setting is quoted (as far as the text has room).
      if (std::strncmp(text, "The wave-output setting \"wav:", 29) != 0) std::abort();
    } else if (rc != MMSYSERR_NOERROR && rc != WAVERR_BADFORMAT && rc != WAVERR_SYNC) {
      std::abort();
    }
  }
  return 0;
}
