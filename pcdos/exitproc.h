// Program end: the exit procedures the program registers run however it ends, by returning
// from main, by exit(), or by a signal such as Ctrl-C; then the machine powers off (devices
// stopped, terminal restored).
#pragma once
#include <string>

namespace pc {

void register_exitproc(void (*proc)());

// A device failure that the program cannot go on with (a capture device that cannot be
// opened, a bad machine setting). The message is printed and the program ends with status 1
// at the next point where the main context enters the machine.
void fault(const std::string& message);

// Where the main context acts on a pending signal or fault. Called by the machine's entry
// points; does nothing inside an interrupt routine.
void checkpoint();

namespace exitproc {
void install(void (*power_off)());
void run_all();  // exit procedures, then power-off; runs once
}  // namespace exitproc

}  // namespace pc
