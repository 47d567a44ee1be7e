// Answers for numbers without a call, and the platform's reserved calls,
// which this system does not provide.
#include "vorix/errno.h"
#include "vorix/syscalls.h"

extern "C" {
long sys_ni_syscall(void) { return -ENOSYS; }
long sys_msa(void) { return -ENOSYS; }
long sys_setvrf(void) { return -ENOSYS; }
long sys_getvrf(void) { return -ENOSYS; }
}
