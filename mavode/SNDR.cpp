// Files with an 8-byte header of two zero bytes and a plausible rate, then 8-bit samples.
#include "mavode/mavode.h"
#include "mavode/readers.h"

namespace mavode {

int sndr() {
  if (header[0] != 0 || header[1] != 0) return 0;
  const auto rate = static_cast<std::int16_t>(readers::le16(header + 2));
  if (rate < 4000 || rate > 25000) return 0;
  type = "sndr";
  if (speed == 0) speed = static_cast<std::uint16_t>(rate);
  std::fseek(infile, 8, SEEK_SET);
  return 1;
}

}  // namespace mavode
