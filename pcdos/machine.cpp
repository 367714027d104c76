#include "pcdos/machine.h"

#include <cstdlib>
#include <mutex>

#include "pcdos/dma.h"
#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/keyboard.h"
#include "pcdos/soundcard.h"
#include "pcdos/xmsdriver.h"

namespace pc {
namespace {
std::once_flag powered;

void power_off() {
  soundcard::power_off();
  cpu::power_off();
  keyboard::power_off();
}
}  // namespace

void power_on() {
  std::call_once(powered, [] {
    exitproc::install(power_off);
    dma::install();
    soundcard::install();
    xms::install();
    cpu::install();  // last: the interrupt context starts with every device in place
  });
}

}  // namespace pc
