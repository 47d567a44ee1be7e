// Stand-in until processes and namespaces are built: there is no
// namespace to join yet.
#include "vorix/errno.h"
#include "vorix/syscalls.h"

extern "C" long sys_setns(int fd, int nstype) { return -ENOSYS; }
