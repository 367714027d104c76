#include <algorithm>

#include "speechkit/outputs/output.h"

namespace speechkit {

const std::vector<const Output*>& outputs() {
  static const std::vector<const Output*> list = [] {
#define SPEECHKIT_LIST_OUTPUT(name) &name(),
    std::vector<const Output*> all = {SPEECHKIT_OUTPUTS(SPEECHKIT_LIST_OUTPUT)};
#undef SPEECHKIT_LIST_OUTPUT
    std::stable_partition(all.begin(), all.end(), [](const Output* o) { return !o->closes_set(); });
    return all;
  }();
  return list;
}

}  // namespace speechkit
