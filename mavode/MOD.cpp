// "M.K." modules: the instrument samples after the patterns play as one stream of signed
// bytes; the music itself is not interpreted.
#include <cstring>

#include "mavode/mavode.h"
#include "mavode/readers.h"

namespace mavode {

int mod() {
  if (header[0] < 0x20 || header[0] > 0x7E) return 0;
  unsigned char signature[4];
  std::fseek(infile, 1080, SEEK_SET);
  if (!readers::read_bytes(infile, signature, sizeof signature) || std::memcmp(signature, "M.K.", 4) != 0) {
    std::fseek(infile, 0, SEEK_SET);
    return 0;
  }
  type = "mod";
  style = kStyleSigned;

  // Pattern order table at 952: the largest entry is the last pattern. Entries above 128
  // are not pattern numbers.
  unsigned char order[128] = {};
  std::fseek(infile, 952, SEEK_SET);
  readers::read_bytes(infile, order, sizeof order);  // the signature follows: all 128 are there
  int patterns = 0;
  for (unsigned char entry : order) {
    if (entry <= 128 && entry > patterns) patterns = entry;
  }
  // A module cut short inside its patterns is left at its end: nothing plays.
  readers::seek_to(infile, (patterns + 1) * 1024LL + 1088, readers::stream_length(infile));
  return 1;
}

}  // namespace mavode
