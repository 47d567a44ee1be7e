// Stand-in for the 32-bit block ioctls until 32-bit callers are served:
// they are refused clearly.
#include "vorix/errno.h"
#include "vorix/genhd.h"

extern "C" __weak long compat_blkdev_ioctl(file *, unsigned, unsigned long) { return -ENOTTY; }
