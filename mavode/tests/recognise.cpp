// Start-up's recognition without the program around it: the header, each reader after a
// move to byte 0, the 11000 default. A reader that would end the program throws instead,
// so that one process can try file after file.
#include <cstdio>
#include <cstdlib>

#include "mavode/mavode.h"
#include "mavode/readers.h"
#include "mavode/tests/playthrough.h"

namespace playthrough {
namespace {

struct program_end {
  int status;
};

[[noreturn]] void throw_end(int status) { throw program_end{status}; }

}  // namespace

void release_state() {
  std::free(adpcm_data);
  std::free(pcm_data);
  adpcm_data = nullptr;
  pcm_data = nullptr;
  adpcm_data_bytes = 0;
  adpcm_bytes = 0;
  reset_playback_state();
}

Playback recognise_file(const std::string& path) {
  Playback p;
  release_state();
  infile = std::fopen(path.c_str(), "rb");
  if (infile == nullptr) return p;
  p.opened = true;
  if (std::fread(header, 1, kHeaderBytes, infile) < static_cast<std::size_t>(kHeaderBytes)) {
    p.short_file = true;
    std::fclose(infile);
    infile = nullptr;
    return p;
  }

  int (*const order[])() = {au, svx, wav, voc, sndt, sndr, mod};
  const reader_exit_fn saved = reader_exit;
  reader_exit = throw_end;
  type = nullptr;
  try {
    for (auto reader : order) {
      std::fseek(infile, 0, SEEK_SET);
      if ((p.claimed = reader()) == 1) break;
    }
  } catch (const program_end& e) {
    p.ended = true;
    p.exit_status = e.status;
  }
  reader_exit = saved;
  if (p.claimed == 0) std::fseek(infile, 0, SEEK_SET);
  if (speed == 0) speed = 11000;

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

}  // namespace playthrough
