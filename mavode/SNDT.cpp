// "SOUND" files: a 124-byte header with the rate at offset 20, then 8-bit samples.
#include <cstring>

#include "mavode/mavode.h"
#include "mavode/readers.h"

namespace mavode {

int sndt() {
  if (std::memcmp(header, "SOUND", 5) != 0) return 0;
  type = "sndt";
  if (speed == 0) speed = readers::le16(header + 20);
  std::fseek(infile, 124, SEEK_SET);
  return 1;
}

}  // namespace mavode
