// Until the format readers are built, no reader claims a file: every file plays raw.
#include "mavode/mavode.h"

int au() { return 0; }
int svx() { return 0; }
int wav() { return 0; }
int voc() { return 0; }
int sndt() { return 0; }
int sndr() { return 0; }
int mod() { return 0; }
