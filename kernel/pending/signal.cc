// Stand-ins until signal delivery and process exit are built. There are
// no user tasks yet, so the trap handlers' user-mode paths cannot reach
// these; a kernel task that would be killed stops the system instead.
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

extern "C" {
int force_sig_info(int sig, siginfo *info, task_struct *t)
{
	panic("signal %d for %s[%d] with no signal delivery yet", sig, t->comm, t->pid);
}
void force_sig(int sig, task_struct *t) { force_sig_info(sig, nullptr, t); }
int unhandled_signal(task_struct *t, int sig) { return 1; }
void send_sigtrap(task_struct *t, regs_frame *regs, int error_code, int si_code)
{
	force_sig_info(SIGTRAP, nullptr, t);
}
void do_notify_resume(regs_frame *regs, void *unused, u32 thread_info_flags)
{
	panic("notify-resume work 0x%x with no signal delivery yet", thread_info_flags);
}
void print_vma_addr(const char *prefix, unsigned long ip) {}
// Kernel threads have no signal handlers to ignore yet.
void ignore_signals(task_struct *t) {}
}

// Until process exit is built, only kernel threads can exit: their parent
// ignores children's signals, so they are released at once. A user
// process or the first process stops the system as before.
#include "vorix/completion.h"
#include "vorix/pid.h"
#include "vorix/spinlock.h"

extern "C" unsigned long process_counts[NR_CPUS];

extern "C" void do_exit(long code)
{
	task_struct *tsk = current;

	if (tsk->mm || tsk->pid <= 1)
		panic("do_exit(%ld) of %s with no process exit yet", code, tsk->comm);
	tsk->flags |= PF_EXITING;
	tsk->exit_code = (int)code;
	if (completion *vfork = tsk->vfork_done) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}

	write_lock_irq(&tasklist_lock);
	list_del_init(&tsk->sibling);
	if (thread_group_leader(tsk)) {
		list_del_init(&tsk->tasks);
		detach_pid(tsk, PIDTYPE_PGID);
		detach_pid(tsk, PIDTYPE_SID);
		process_counts[smp_processor_id()]--;
	}
	detach_pid(tsk, PIDTYPE_PID);
	nr_threads--;
	tsk->exit_state = EXIT_DEAD;
	write_unlock_irq(&tasklist_lock);
	// The task lists' reference; the switch away drops the last one.
	put_task_struct(tsk);

	tsk->state = TASK_DEAD;
	schedule();
	panic("dead task %s[%d] ran again", tsk->comm, tsk->pid);
}
