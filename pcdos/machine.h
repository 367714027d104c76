// Power-on of the emulated PC: the devices are set up on first use of the machine, in the order
// a BIOS would bring them up, and powered off after the program's exit procedures have run.
#pragma once

namespace pc {
void power_on();
}
