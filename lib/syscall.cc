// Which system call another task is blocked in: a snapshot of its saved
// user registers, void if the task ran while it was taken.
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/ptrace.h"
#include "vorix/sched.h"

// Reads the saved user registers at the top of a task's kernel stack. For another task,
// task_current_syscall brackets that read with two wait_task_inactive calls and returns -EAGAIN
// unless both report the same nonzero count.
static int collect_syscall(task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
			   unsigned long *sp, unsigned long *pc)
{
	if (!target->stack)
		return -EAGAIN;
	auto *regs = (regs_frame *)((unsigned long)target->stack + THREAD_SIZE) - 1;
	*sp = regs->sp;
	*pc = regs->ip;
	*callno = (long)(int)regs->orig_ax;
	// The int cast above sign-extends a 32-bit -1, so this test catches it; sp and pc are set by
	// then, but args stays untouched.
	if (*callno == -1 || !maxargs)
		return 0;
	unsigned long a[6];
	if (task_thread_info(target)->status & THS_COMPAT) {
		unsigned long c[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
		__builtin_memcpy(a, c, sizeof(a));
	} else {
		unsigned long n[6] = {regs->di, regs->si, regs->dx, regs->r10, regs->r8, regs->r9};
		__builtin_memcpy(a, n, sizeof(a));
	}
	for (unsigned int i = 0; i < maxargs; i++)
		args[i] = a[i];
	return 0;
}

extern "C" int task_current_syscall(task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
				    unsigned long *sp, unsigned long *pc)
{
	if (maxargs > 6)
		return -EINVAL;
	if (target == current)
		return collect_syscall(target, callno, args, maxargs, sp, pc);
	long state = target->state;
	if (!state)
		return -EAGAIN;
	unsigned long ncsw = wait_task_inactive(target, state);
	// The second wait has to follow the read, since a changed count means the registers may have
	// changed too.
	if (!ncsw || collect_syscall(target, callno, args, maxargs, sp, pc) ||
	    wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
