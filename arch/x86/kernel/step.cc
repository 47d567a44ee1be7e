// Stepping a traced task one instruction (TF) or one taken branch (TF and
// BTF) without disturbing a TF the task manages itself, and the hooks the
// system-call entry runs when entry or exit work is flagged.
#include "asm/msr.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/utrace.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/mutex.h"
#include "vorix/sched.h"
#include "vorix/seccomp.h"
#include "vorix/signal.h"
#include "vorix/step.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"

#define PT_TRACED_BIT 0x1
#define PT_TRACESYSGOOD 0x4

static regs_frame *task_regs(task_struct *p)
{
	return (regs_frame *)((unsigned long)p->stack + THREAD_SIZE) - 1;
}

extern "C" unsigned long convert_ip_to_linear(task_struct *child, regs_frame *regs)
{
	unsigned long addr = regs->ip, seg = regs->cs & 0xffff;

	// Code in an LDT segment runs at the segment's base. A killed tracee
	// may be exiting: its mm is held while its LDT is read.
	mm_struct *mm = (seg & 4) ? get_task_mm(child) : nullptr;
	if (mm) {
		mm_context_t *ctx = &mm->context;
		unsigned long idx = seg >> 3;

		mutex_lock(&ctx->lock);
		if (!ctx->ldt || idx >= (unsigned long)ctx->size) {
			addr = (unsigned long)-1L;
		} else {
			const u8 *desc = (const u8 *)ctx->ldt + idx * 8;
			unsigned long base = desc[2] | (desc[3] << 8) | (desc[4] << 16) |
					     ((unsigned long)desc[7] << 24);
			if (!(desc[6] & 0x40))	/* 16-bit segment */
				addr &= 0xffff;
			addr += base;
		}
		mutex_unlock(&ctx->lock);
		mmput(mm);
	}
	return addr;
}

static bool is_setting_trap_flag(task_struct *child, regs_frame *regs)
{
	unsigned char opcode[MAX_INSN_SIZE];
	unsigned long addr = convert_ip_to_linear(child, regs);
	int copied = access_process_vm(child, addr, opcode, sizeof(opcode), 0);

	return copied > 0 && insn_sets_tf(opcode, copied, regs->cs);
}

static void set_task_debugctl(task_struct *p, unsigned long value)
{
	if (p->thread.debugctl == value)
		return;
	p->thread.debugctl = value;
	if (p == current)
		wrmsrl(MSR_IA32_DEBUGCTLMSR, value);
}

// True when TF in the frame is ours (set for the step), not the task's.
static bool enable_single_step(task_struct *child)
{
	regs_frame *regs = task_regs(child);
	thread_info *ti = task_thread_info(child);
	unsigned long oflags;

	// A step into a system-call instruction had its TF cleared by the
	// debug trap; it is restored here.
	if (test_ti_thread_flag(ti, THR_SINGLESTEP))
		regs->flags |= X86_EFLAGS_TF;
	set_ti_thread_flag(ti, THR_SINGLESTEP);
	oflags = regs->flags;
	regs->flags |= X86_EFLAGS_TF;

	if (is_setting_trap_flag(child, regs)) {
		clear_ti_thread_flag(ti, THR_FORCED_TF);
		return false;
	}
	if (oflags & X86_EFLAGS_TF)
		return test_ti_thread_flag(ti, THR_FORCED_TF);
	set_ti_thread_flag(ti, THR_FORCED_TF);
	return true;
}

static void enable_step(task_struct *child, bool block)
{
	thread_info *ti = task_thread_info(child);

	if (enable_single_step(child) && block) {
		set_ti_thread_flag(ti, THR_DEBUGCTL);
		set_task_debugctl(child, child->thread.debugctl | DEBUGCTLMSR_BTF);
	} else {
		set_task_debugctl(child, child->thread.debugctl & ~(unsigned long)DEBUGCTLMSR_BTF);
		if (!child->thread.debugctl)
			clear_ti_thread_flag(ti, THR_DEBUGCTL);
	}
}

extern "C" {
void user_enable_single_step(task_struct *child) { enable_step(child, false); }
void user_enable_block_step(task_struct *child) { enable_step(child, true); }

void user_disable_single_step(task_struct *child)
{
	thread_info *ti = task_thread_info(child);

	set_task_debugctl(child, child->thread.debugctl & ~(unsigned long)DEBUGCTLMSR_BTF);
	if (!child->thread.debugctl)
		clear_ti_thread_flag(ti, THR_DEBUGCTL);
	clear_ti_thread_flag(ti, THR_SINGLESTEP);
	// A TF the task set itself stays.
	if (test_and_clear_ti_thread_flag(ti, THR_FORCED_TF))
		task_regs(child)->flags &= ~X86_EFLAGS_TF;
}

void user_single_step_siginfo(task_struct *tsk, regs_frame *regs, siginfo *info)
{
	tsk->thread.trap_nr = 1;
	tsk->thread.trap_error = 0;
	memset(info, 0, sizeof(*info));
	info->si_signo = SIGTRAP;
	info->si_code = TRAP_BRKPT;
	info->si_addr = user_mode(regs) ? (void *)regs->ip : nullptr;
}
}

static void report_syscall(task_struct *t)
{
	ptrace_notify(SIGTRAP | ((task_ptrace_hint(t) & PT_TRACESYSGOOD) ? 0x80 : 0));
	// The tracer may leave a signal for the task to take.
	if (t->exit_code) {
		(void)send_sig(t->exit_code, t, 1);
		t->exit_code = 0;
	}
}

// The engines report first, so one of them can still cancel the call
// before the old tracer's stop sees it.
extern "C" long syscall_trace_enter(regs_frame *regs)
{
	task_struct *t = current;
	bool skip;

	if (test_thread_flag(THR_SINGLESTEP))
		regs->flags |= X86_EFLAGS_TF;
	if (test_thread_flag(THR_SECCOMP))
		__secure_computing((int)regs->orig_ax);
	skip = test_thread_flag(THR_SYSCALL_EMU);
	if (skip || test_thread_flag(THR_SYSCALL_TRACE)) {
		if (unlikely(t->utrace_flags & UTRACE_EVENT(SYSCALL_ENTRY)) && utrace_report_syscall_entry(regs))
			skip = true;
		if (task_ptrace_hint(t) & PT_TRACED_BIT)
			report_syscall(t);
	}
	return skip ? -1L : (long)regs->orig_ax;
}

extern "C" void syscall_trace_leave(regs_frame *regs)
{
	task_struct *t = current;
	bool step = test_thread_flag(THR_SINGLESTEP) && !test_thread_flag(THR_SYSCALL_EMU);

	if (!step && !test_thread_flag(THR_SYSCALL_TRACE))
		return;
	if (unlikely(t->utrace_flags & UTRACE_EVENT(SYSCALL_EXIT)))
		utrace_report_syscall_exit(regs);
	if (!(task_ptrace_hint(t) & PT_TRACED_BIT))
		return;
	if (step) {
		// A step over a system call ends with a step trap after it.
		siginfo info;
		user_single_step_siginfo(t, regs, &info);
		(void)force_sig_info(SIGTRAP, &info, t);
		return;
	}
	report_syscall(t);
}
