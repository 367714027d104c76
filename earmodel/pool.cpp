/*
 * Tries the calling thread's affinity mask first; if that fails, the hardware thread count, whose
 * 0 for unknown becomes 1.
 */
#include "earmodel/pool.h"

#include <sched.h>

namespace earmodel::detail {

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace earmodel::detail
