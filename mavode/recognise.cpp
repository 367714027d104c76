// Start-up's recognition of the input, the one path the program, its tests and its fuzz
// target all take.
#include "mavode/mavode.h"

namespace mavode {

bool read_header() {
  return std::fread(header, 1, kHeaderBytes, infile) == static_cast<std::size_t>(kHeaderBytes);
}

int recognise() {
  int (*const readers[])() = {au, svx, wav, voc, sndt, sndr, mod};
  type = nullptr;
  int claimed = 0;
  for (auto reader : readers) {
    std::fseek(infile, 0, SEEK_SET);
    if ((claimed = reader()) == 1) break;
  }
  if (claimed != 1) std::fseek(infile, 0, SEEK_SET);
  if (speed == 0) speed = 11000;
  return claimed;
}

}  // namespace mavode
