// earmodel: auditory model analyser.  No arguments, no console output, exit status 0 on every
// path; out_err.am says whether the run succeeded.
#include "earmodel/driver.h"

int main()
{
    earmodel_run();
    return 0;
}
