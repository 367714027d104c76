#include "pcdos/machine.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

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
    // A host that cannot give the machine its threads or memory (a tight ulimit) is a failure
    // the program reports and ends on, not an abort.
    try {
      dma::install();
      soundcard::install();
      xms::install();
      cpu::install();  // last: the interrupt context starts with every device in place
    } catch (const std::exception& e) {
      fault(std::string("the emulated PC cannot start: ") + e.what());
    }
  });
}

}  // namespace pc
