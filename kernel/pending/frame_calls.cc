// Stand-ins for the calls that take the whole register frame, until
// processes, signal delivery and I/O privilege are built. No user program
// can reach them yet; should one, it is told the call does not exist.
#include "vorix/errno.h"
#include "vorix/syscalls.h"

extern "C" {
long sys_iopl(unsigned int level, regs_frame *regs) { return -ENOSYS; }
}
