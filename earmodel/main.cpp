// earmodel: auditory model analyser.  Takes no arguments and writes nothing on the console:
// out_err.am says whether the run succeeded, and the exit status is 0 whenever it can say so.
// "--help" alone prints the usage and touches no file.
#include <cstdio>
#include <cstring>

#include "earmodel/driver.h"

namespace {

const char usage[] =
    "Usage: earmodel\n"
    "Runs the 40-channel auditory model over the samples of input.am in the current directory.\n"
    "\n"
    "Reads:   am.par     the sample count and the frame length in ms\n"
    "         input.am   raw signed 16-bit little-endian samples at 16000/s\n"
    "         coeff.dat  the filter bank\n"
    "Writes:  out_env.am, out_syn.am  40 doubles per frame: envelope, synchrony\n"
    "         envsyn.am  the image, 128 16-bit values per frame\n"
    "         curfr.am   the number of frames done\n"
    "         out_err.am empty after a finished run, else the error line\n"
    "\n"
    "Takes no other arguments; exit status 1 only when out_err.am cannot be written.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return earmodel::earmodel_run();
}
