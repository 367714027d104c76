// pitchtrack [parameter file]: frame-by-frame pitch of a raw 16-bit speech signal.
#include "pitchtrack/driver.h"

int main(int argc, char** argv) { return pitchtrack::run_pitchtrack(argc, argv); }
