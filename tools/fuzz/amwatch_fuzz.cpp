// Fuzzes what amwatch reads from others: the progress counter's text, /proc/PID/stat,
// /proc/PID/cmdline and a process id from the command line. The first byte picks which.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/amwatch/procs.h"
#include "tools/common/runfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)amtools::parse_counter(text);
      break;
    case 1:
      (void)amwatch::parse_proc_stat(text);
      break;
    case 2: {
      size_t bytes = 0;
      for (const std::string& w : amwatch::split_cmdline(text)) bytes += w.size() + 1;
      if (bytes > text.size()) std::abort();
      break;
    }
    case 3:
      if (auto pid = amwatch::parse_pid(std::string(text)); pid && *pid <= 0) std::abort();
      break;
  }
  return 0;
}
