// The keyboard: a key press is a byte waiting on standard input (a terminal, switched to raw
// mode while the program runs, or a pipe). End of input is not a key press.
#pragma once

namespace pc {

// True if a key is waiting. When none is, it idles the processor for a few milliseconds or
// until an interrupt has been served, so a polling loop does not burn a core.
bool kbhit();
// The next key; waits for one. -1 at end of input.
int getch();

namespace keyboard {
void power_off();                      // terminal back as it was
void restore_terminal_from_signal();   // the same, async-signal-safe
}  // namespace keyboard

}  // namespace pc
