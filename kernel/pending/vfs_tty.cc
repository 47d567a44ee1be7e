// Stand-in for the terminal layer's hang-up of the caller's controlling
// terminal: no terminal exists yet, so there is nothing to hang up and the
// call says so.
#include "vorix/errno.h"

extern "C" int tty_vhangup_self(void) { return -ENOSYS; }
