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
void do_exit(long code) { panic("do_exit(%ld) of %s with no process exit yet", code, current->comm); }
}
