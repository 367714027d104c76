// The keyboard: a key press is a byte typed on the terminal that is standard input, switched to
// raw mode while the program runs (given back as it was on Ctrl-Z, set again on continuing).
// Standard input that is not a terminal has no keys and is never read.
#pragma once

namespace pc {

// True if a key is waiting. When none is, it idles the processor until a key, an interrupt, a
// signal or at most 50 ms, so a polling loop does not burn a core.
bool kbhit();
// The next key; waits for one. -1 when there will be none (not a terminal, or it hung up).
int getch();

namespace keyboard {
void power_off();                     // terminal back as it was
void restore_terminal_from_signal();  // the same, async-signal-safe
}  // namespace keyboard

}  // namespace pc
