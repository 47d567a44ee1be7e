// Secure computing, strict mode: a task that switches it on may only
// read, write, exit and return from signal handlers; any other call ends
// it as if killed by SIGKILL. One-way, inherited by its children.
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/seccomp.h"
#include "vorix/signal.h"

extern "C" void disable_TSC(void);

extern "C" {
void __secure_computing(int this_syscall)
{
	if (current->seccomp.mode == SECCOMP_MODE_STRICT &&
	    seccomp_strict_allows(this_syscall, current_thread_info()->status & THS_COMPAT))
		return;
	do_exit(SIGKILL);
}

long prctl_get_seccomp(void)
{
	return current->seccomp.mode;
}

long prctl_set_seccomp(unsigned long seccomp_mode)
{
	if (current->seccomp.mode)
		return -EPERM;
	if (seccomp_mode != SECCOMP_MODE_STRICT)
		return -EINVAL;
	current->seccomp.mode = SECCOMP_MODE_STRICT;
	set_tsk_thread_flag(current, THR_SECCOMP);
	disable_TSC();
	return 0;
}
}
