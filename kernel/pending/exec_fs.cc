// Stand-in for the time-setting call that the archive unpacker uses, until
// the file system layer provides it: entries keep the time of their
// creation.
#include "vorix/errno.h"
#include "vorix/types.h"

struct timespec;

extern "C" {
}
