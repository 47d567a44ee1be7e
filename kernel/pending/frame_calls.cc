// Stand-ins for the calls that take the whole register frame, until
// processes, signal delivery and I/O privilege are built. No user program
// can reach them yet; should one, it is told the call does not exist.
#include "vorix/errno.h"
#include "vorix/syscalls.h"

extern "C" {
long sys_clone(unsigned long flags, unsigned long newsp, void *parent_tid, void *child_tid,
	       regs_frame *regs)
{
	return -ENOSYS;
}
long sys_fork(regs_frame *regs) { return -ENOSYS; }
long sys_vfork(regs_frame *regs) { return -ENOSYS; }
long sys_execve(const char *name, const char *const *argv, const char *const *envp,
		regs_frame *regs)
{
	return -ENOSYS;
}
long sys_rt_sigreturn(regs_frame *regs) { return -ENOSYS; }
long sys_sigaltstack(const void *uss, void *uoss, regs_frame *regs) { return -ENOSYS; }
long sys_iopl(unsigned int level, regs_frame *regs) { return -ENOSYS; }
}
