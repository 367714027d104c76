// The extended-memory driver. Installed unless PC_XMS_KB=none; PC_XMS_KB gives its free memory
// in kilobytes (0 to 65535, default 65535). Found through INT 2Fh: AX=4300h answers AL=80h,
// AX=4310h returns the entry point in ES:BX. Functions (AH): 00h version, 08h free memory,
// 09h allocate, 0Ah free, 0Bh move, 0Fh reallocate; AX=1 on success, else AX=0 and an error
// code in BL. Moves check handles, offsets and lengths and fail rather than touch memory
// outside a block.
#pragma once

#include <cstdint>
#include <string>

namespace pc::xms {

struct Setting {
  bool installed = true;
  std::uint16_t free_kb = 65535;
  std::string error;  // a value that cannot be understood (then no driver)
};
// What a value of PC_XMS_KB asks for (null or empty: the default).
Setting setting_from(const char* value);

void install();

}  // namespace pc::xms
