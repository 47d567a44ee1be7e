// 64-bit signal delivery: the work done on the way back to user mode, the
// frame a handler runs on, the restart of interrupted calls, and the
// return through rt_sigreturn.
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/i387.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "asm/sigcontext.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "asm/unistd_64.h"
#include "asm/xsave.h"
#include "vorix/utrace.h"
#include "vorix/key.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

extern "C" {
void mce_notify_process(void);
int ia32_setup_frame(int sig, const k_sigaction *ka, sigset_t *set, regs_frame *regs);
int ia32_setup_rt_frame(int sig, const k_sigaction *ka, siginfo *info, sigset_t *set, regs_frame *regs);
int save_i387_xstate(void *buf);
int restore_i387_xstate(void *buf);
}

// The flags a frame may change: AC, OF, DF, TF, SF, ZF, AF, PF, CF.
#define FIX_EFLAGS 0x40DD5UL
#define USER_ADDR_LIMIT 0x7FFFFFFFF000UL
// The red zone below a user sp that a handler's frame must not touch.
#define RED_ZONE 128

static bool on_alt_stack(unsigned long sp)
{
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

static int alt_stack_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_alt_stack(sp) ? SS_ONSTACK : 0;
}

extern "C" void signal_fault(regs_frame *regs, void *frame, const char *where)
{
	task_struct *me = current;

	if (show_unhandled_signals && printk_ratelimit()) {
		printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx",
		       me->pid > 1 ? KERN_INFO : KERN_EMERG, me->comm, me->pid, where, frame, regs->ip,
		       regs->sp, regs->orig_ax);
		print_vma_addr(" in ", regs->ip);
		printk(KERN_CONT "\n");
	}
	force_sig(SIGSEGV, me);
}

// The frame's place: below the red zone or at the top of the alternate
// stack, with the FPU block above it. *fpstate is 0 when there is none.
static unsigned long get_sigframe(const k_sigaction *ka, regs_frame *regs, unsigned long *fpstate)
{
	unsigned long sp = regs->sp;
	bool onstack = on_alt_stack(sp);
	unsigned long frame;

	sp -= RED_ZONE;
	if (!onstack && (ka->sa_flags & SA_ONSTACK) && current->sas_ss_size)
		sp = current->sas_ss_sp + current->sas_ss_size;

	*fpstate = 0;
	if (current->flags & TASK_USED_FPU) {
		sp = (sp - sig_xstate_size) & ~63UL;
		*fpstate = sp;
	}
	// As after a call: frame + 8 is 16-byte aligned.
	frame = ((sp - sizeof(rt_sigframe)) & ~15UL) - 8;

	// Running off the alternate stack would overwrite what lies below.
	if (onstack && !on_alt_stack(frame))
		return (unsigned long)-1L;
	if (*fpstate && save_i387_xstate((void *)*fpstate) < 0)
		return (unsigned long)-1L;
	return frame;
}

static int setup_sigcontext(sigcontext *sc, unsigned long fpstate, regs_frame *regs,
			    unsigned long mask)
{
	sigcontext k = {};
	task_struct *me = current;

	k.r8 = regs->r8;
	k.r9 = regs->r9;
	k.r10 = regs->r10;
	k.r11 = regs->r11;
	k.r12 = regs->r12;
	k.r13 = regs->r13;
	k.r14 = regs->r14;
	k.r15 = regs->r15;
	k.di = regs->di;
	k.si = regs->si;
	k.bp = regs->bp;
	k.bx = regs->bx;
	k.dx = regs->dx;
	k.ax = regs->ax;
	k.cx = regs->cx;
	k.sp = regs->sp;
	k.ip = regs->ip;
	k.flags = regs->flags;
	k.cs = (unsigned short)regs->cs;
	k.gs = 0;
	k.fs = 0;
	k.err = me->thread.trap_error;
	k.trapno = me->thread.trap_nr;
	k.oldmask = mask;
	k.cr2 = me->thread.fault_addr;
	k.fpstate = fpstate;
	// Everything up to the reserved words; the pad is written as 0.
	return copy_to_user(sc, &k, __builtin_offsetof(sigcontext, reserved1)) ? -EFAULT : 0;
}

static int setup_rt_frame(int sig, const k_sigaction *ka, siginfo *info, sigset_t *set,
			  regs_frame *regs)
{
	unsigned long fpstate;
	unsigned long addr = get_sigframe(ka, regs, &fpstate);
	rt_sigframe *frame = (rt_sigframe *)addr;
	ucontext uc_head;

	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;
	if ((ka->sa_flags & SA_SIGINFO) && copy_siginfo_to_user(&frame->info, info))
		return -EFAULT;

	uc_head.uc_flags = boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0;
	uc_head.uc_link = nullptr;
	uc_head.uc_stack.ss_sp = (void *)current->sas_ss_sp;
	uc_head.uc_stack.ss_flags = alt_stack_flags(regs->sp);
	uc_head.uc_stack.ss_size = current->sas_ss_size;
	if (copy_to_user(&frame->uc, &uc_head, __builtin_offsetof(ucontext, uc_mcontext)))
		return -EFAULT;
	if (setup_sigcontext(&frame->uc.uc_mcontext, fpstate, regs, set->sig[0]))
		return -EFAULT;
	if (put_user(set->sig[0], &frame->uc.uc_sigmask))
		return -EFAULT;
	// A 64-bit handler returns through the restorer it registered;
	// there is no other return path on this system.
	if (!(ka->sa_flags & SA_RESTORER))
		return -EFAULT;
	if (put_user((unsigned long)ka->sa_restorer, &frame->pretcode))
		return -EFAULT;

	regs->di = (unsigned long)sig;
	regs->ax = 0;
	regs->si = (unsigned long)&frame->info;
	regs->dx = (unsigned long)&frame->uc;
	regs->ip = (unsigned long)ka->sa_handler;
	regs->sp = (unsigned long)frame;
	regs->cs = __USER_CS;
	return 0;
}

// ax of a call that ended with a restart code, seen as a 32-bit task's
// result would be.
static long syscall_result(regs_frame *regs)
{
	if (current_thread_info()->status & THS_COMPAT)
		return (long)(int)regs->ax;
	return (long)regs->ax;
}

static void apply_restart(regs_frame *regs, restart_action act)
{
	switch (act) {
	case restart_action::none:
		break;
	case restart_action::eintr:
		regs->ax = (unsigned long)-EINTR;
		break;
	case restart_action::reexecute:
		regs->ax = regs->orig_ax;
		regs->ip -= 2;
		break;
	case restart_action::restart_block:
		regs->ax = test_thread_flag(THR_IA32) ? 0 : __NR_restart_syscall;
		regs->ip -= 2;
		break;
	}
}

static void handle_signal(int sig, siginfo *info, k_sigaction *ka, sigset_t *oldset, regs_frame *regs)
{
	int ret;

	if ((long)regs->orig_ax >= 0)
		apply_restart(regs, signal_restart_action(syscall_result(regs), true, ka->sa_flags));

	// The handler's context shows the user's own flags, not a TF the
	// kernel set for stepping.
	if ((regs->flags & X86_EFLAGS_TF) &&
	    test_and_clear_ti_thread_flag(current_thread_info(), THR_FORCED_TF))
		regs->flags &= ~X86_EFLAGS_TF;

	// Saving the FPU block hands the handler a fresh state; a frame that
	// then fails is never entered, so the task keeps the state it had.
	bool used_fpu = current->flags & TASK_USED_FPU;
	if (!test_thread_flag(THR_IA32))
		ret = setup_rt_frame(sig, ka, info, oldset, regs);
	else if (ka->sa_flags & SA_SIGINFO)
		ret = ia32_setup_rt_frame(sig, ka, info, oldset, regs);
	else
		ret = ia32_setup_frame(sig, ka, oldset, regs);
	if (ret) {
		if (used_fpu)
			current->flags |= TASK_USED_FPU;
		force_sigsegv(sig, current);
		return;
	}

	current_thread_info()->addr_limit.seg = USER_ADDR_LIMIT;
	regs->flags &= ~(X86_EFLAGS_DF | X86_EFLAGS_TF);

	spin_lock_irq(&current->sighand->siglock);
	current->blocked.sig[0] |= ka->sa_mask.sig[0];
	if (!(ka->sa_flags & SA_NODEFER))
		sigaddset(&current->blocked, sig);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);

	if (unlikely(current->utrace_flags))
		utrace_signal_handler(current, test_thread_flag(THR_SINGLESTEP));
	if (test_thread_flag(THR_SINGLESTEP) && (task_ptrace_hint(current) & 0x1))
		ptrace_notify(SIGTRAP);
	current_thread_info()->status &= ~THS_RESTORE_SIGMASK;
}

static void do_signal(regs_frame *regs)
{
	k_sigaction ka;
	siginfo info;
	sigset_t *oldset;
	int signr;

	if (!user_mode(regs))
		return;

	if (current_thread_info()->status & THS_RESTORE_SIGMASK)
		oldset = &current->saved_sigmask;
	else
		oldset = &current->blocked;

	signr = get_signal_to_deliver(&info, &ka, regs, nullptr);
	if (signr > 0) {
		// A watchpoint hit inside the kernel cleared DR7.
		if (current->thread.dr7)
			set_debugreg(current->thread.dr7, 7);
		handle_signal(signr, &info, &ka, oldset, regs);
		return;
	}

	if ((long)regs->orig_ax >= 0)
		apply_restart(regs, signal_restart_action(syscall_result(regs), false, 0));

	if (current_thread_info()->status & THS_RESTORE_SIGMASK) {
		current_thread_info()->status &= ~THS_RESTORE_SIGMASK;
		(void)sigprocmask(SIG_SETMASK, &current->saved_sigmask, nullptr);
	}
}

extern "C" void do_notify_resume(regs_frame *regs, void *unused, u32 thread_info_flags)
{
	if (thread_info_flags & (1U << THR_MCE_NOTIFY))
		mce_notify_process();
	if (thread_info_flags & (1U << THR_SIGPENDING))
		do_signal(regs);
	if (thread_info_flags & (1U << THR_NOTIFY_RESUME)) {
		clear_ti_thread_flag(current_thread_info(), THR_NOTIFY_RESUME);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (unlikely(current->utrace_flags))
			utrace_resume(current, regs);
		// A child may have given this process its session keyring.
		key_replace_session_keyring();
	}
}

// 0, or non-zero when the context could not be read.
static int restore_sigcontext(regs_frame *regs, const sigcontext *usc, unsigned long *pax)
{
	sigcontext sc;

	current_thread_info()->restart.fn = do_no_restart_syscall;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return 1;

	regs->di = sc.di;
	regs->si = sc.si;
	regs->bp = sc.bp;
	regs->sp = sc.sp;
	regs->bx = sc.bx;
	regs->dx = sc.dx;
	regs->cx = sc.cx;
	regs->ip = sc.ip;
	regs->r8 = sc.r8;
	regs->r9 = sc.r9;
	regs->r10 = sc.r10;
	regs->r11 = sc.r11;
	regs->r12 = sc.r12;
	regs->r13 = sc.r13;
	regs->r14 = sc.r14;
	regs->r15 = sc.r15;
	// User privilege is forced whatever the frame says.
	regs->cs = (unsigned long)sc.cs | 3;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	regs->orig_ax = (unsigned long)-1L;

	if (restore_i387_xstate((void *)sc.fpstate))
		return 1;
	*pax = sc.ax;
	return 0;
}

extern "C" long sys_rt_sigreturn(regs_frame *regs)
{
	rt_sigframe *frame = (rt_sigframe *)(regs->sp - 8);
	unsigned long mask;
	sigset_t set;
	unsigned long ax;

	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (get_user(mask, &frame->uc.uc_sigmask))
		goto badframe;

	siginitset(&set, mask & ~SIG_KERNEL_ONLY_MASK);
	spin_lock_irq(&current->sighand->siglock);
	current->blocked = set;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);

	if (restore_sigcontext(regs, &frame->uc.uc_mcontext, &ax))
		goto badframe;
	if (do_sigaltstack(&frame->uc.uc_stack, nullptr, regs->sp) == -EFAULT)
		goto badframe;
	return (long)ax;

badframe:
	signal_fault(regs, frame, "rt_sigreturn");
	return 0;
}

extern "C" long sys_sigaltstack(const void *uss, void *uoss, regs_frame *regs)
{
	return (long)(int)do_sigaltstack((const stack_t *)uss, (stack_t *)uoss, regs->sp);
}
