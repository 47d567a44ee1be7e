// Lazy FPU state: a task's registers are loaded on its first FPU or SSE
// instruction of a slice (the device-not-available trap) and saved when
// it loses the processor, forks or needs its state in memory.
#include "asm/cpufeature.h"
#include "asm/asm.h"
#include "asm/cpuinfo.h"
#include "asm/i387.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "asm/xsave.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
unsigned int xstate_size;
kmem_cache *task_xstate_cachep;
}

// Overwritten by a dummy load where FXSAVE leaks the last x87 pointers.
static u32 fxsave_leak_word;

static inline void fpu_xsave(thread_xstate *fx)
{
	// xsaveq (%rdi), every component
	__asm__ __volatile__(".byte 0x48,0x0f,0xae,0x27" ::"D"(fx), "a"(-1), "d"(-1) : "memory");
}

static inline void fpu_fxsave(thread_xstate *fx)
{
	__asm__ __volatile__("fxsaveq %0" : "=m"(fx->fxsave));
}

// 0, or -1 when the restore faulted.
static inline int fpu_restore_checking(thread_xstate *fx, bool use_xsave)
{
	int err = 0;

	if (use_xsave)
		__asm__ __volatile__("1: .byte 0x48,0x0f,0xae,0x2f\n"	/* xrstorq (%rdi) */
				     "2:\n"
				     " .pushsection .fixup, \"ax\"\n"
				     "3: movl $-1, %[err]\n"
				     " jmp 2b\n"
				     " .popsection\n" _ASM_EXTABLE(1b, 3b)
				     : [err] "+r"(err)
				     : "D"(fx), "m"(*fx), "a"(-1), "d"(-1)
				     : "memory");
	else
		__asm__ __volatile__("1: fxrstorq %[fx]\n"
				     "2:\n"
				     " .pushsection .fixup, \"ax\"\n"
				     "3: movl $-1, %[err]\n"
				     " jmp 2b\n"
				     " .popsection\n" _ASM_EXTABLE(1b, 3b)
				     : [err] "+r"(err)
				     : [fx] "m"(fx->fxsave)
				     : "memory");
	return err;
}

extern "C" {
void __init init_thread_xstate(void)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		xstate_size = FXSAVE_SIZE;
		return;
	}
	xsave_cntxt_init();
}

void arch_task_cache_init(void)
{
	task_xstate_cachep = kmem_cache_create("task_xstate", xstate_size, 64, SLAB_PANIC, nullptr);
}

// Saves the task's live state into its area and gives up the FPU.
static void __save_init_fpu(task_struct *tsk)
{
	thread_info *ti = task_thread_info(tsk);
	thread_xstate *fx = tsk->thread.fpu_area;
	bool use_xsave = ti->status & THS_XSAVE;

	if (use_xsave)
		fpu_xsave(fx);
	else
		fpu_fxsave(fx);

	// Nothing of the x87 is live when its component is in the initial state.
	if (!use_xsave || (fx->xsave.xsave_hdr.xstate_bv & XSTATE_FP)) {
		if (fx->fxsave.swd & FPU_SWD_ES)
			__asm__ __volatile__("fnclex");
		if (boot_cpu_has(X86_FEATURE_FXSAVE_LEAK))
			__asm__ __volatile__("emms\n\tfildl %0" ::"m"(fxsave_leak_word));
	}
	ti->status &= ~THS_USED_FPU;
	stts();
}

void unlazy_fpu(task_struct *tsk)
{
	if (task_thread_info(tsk)->status & THS_USED_FPU)
		__save_init_fpu(tsk);
	else
		tsk->thread.fpu_use_count = 0;
}

void clear_fpu(task_struct *tsk)
{
	thread_info *ti = task_thread_info(tsk);

	if (ti->status & THS_USED_FPU) {
		__asm__ __volatile__("fwait");
		ti->status &= ~THS_USED_FPU;
		stts();
	}
}

int init_fpu(task_struct *tsk)
{
	if (tsk->flags & TASK_USED_FPU) {
		if (tsk == current)
			unlazy_fpu(tsk);
		return 0;
	}
	if (!tsk->thread.fpu_area) {
		if (!task_xstate_cachep)
			return -ENOMEM;
		tsk->thread.fpu_area = (thread_xstate *)kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL);
		if (!tsk->thread.fpu_area)
			return -ENOMEM;
	}
	fpu_area_init(tsk->thread.fpu_area, xstate_size);
	tsk->flags |= TASK_USED_FPU;
	return 0;
}

void __math_state_restore(void)
{
	task_struct *tsk = current;
	thread_info *ti = task_thread_info(tsk);

	if (fpu_restore_checking(tsk->thread.fpu_area, ti->status & THS_XSAVE)) {
		stts();
		force_sig(SIGSEGV, tsk);
		return;
	}
	ti->status |= THS_USED_FPU;
	tsk->thread.fpu_use_count++;
}

void math_state_restore(void)
{
	task_struct *tsk = current;

	if (!(tsk->flags & TASK_USED_FPU)) {
		local_irq_enable();
		int err = init_fpu(tsk);
		local_irq_disable();
		// CR0.TS stays set; the kill is taken before the task runs again.
		if (err) {
			force_sig(SIGKILL, tsk);
			return;
		}
	}
	clts();
	__math_state_restore();
}

void free_thread_xstate(task_struct *tsk)
{
	WARN_AT(tsk->thread.ds_context, "arch/x86/kernel/process.c", 49, "leaking DS context\n");
	if (tsk->thread.fpu_area) {
		kmem_cache_free(task_xstate_cachep, tsk->thread.fpu_area);
		tsk->thread.fpu_area = nullptr;
	}
}

// Kernel use of FPU/SSE registers: the owner's state goes to its area
// first, so it is reloaded lazily afterwards.
void kernel_fpu_begin(void)
{
	preempt_disable();
	if (task_thread_info(current)->status & THS_USED_FPU)
		__save_init_fpu(current);
	clts();
}

void kernel_fpu_end(void)
{
	stts();
	preempt_enable();
}

int dump_fpu(regs_frame *regs, user_i387_ia32_struct *fpu)
{
	task_struct *tsk = current;
	unsigned cs, ds;

	if (!(tsk->flags & TASK_USED_FPU))
		return 0;
	unlazy_fpu(tsk);
	savesegment(cs, cs);
	savesegment(ds, ds);
	convert_from_fxsr(fpu, &tsk->thread.fpu_area->fxsave, cs, ds);
	return 1;
}
EXPORT_SYMBOL(dump_fpu);

// Both run in the faulting task with the state still live in the FPU:
// it is saved so that the handler sees it and the next use reloads it.
static void fpu_fault_prepare(task_struct *task, int trapnr, siginfo *info, void *ip)
{
	unlazy_fpu(task);
	task->thread.trap_nr = (unsigned long)trapnr;
	task->thread.trap_error = 0;
	__builtin_memset(info, 0, sizeof(*info));
	info->si_signo = SIGFPE;
	info->si_errno = 0;
	info->si_addr = ip;
}

void math_error(void *ip)
{
	task_struct *task = current;
	siginfo info;

	fpu_fault_prepare(task, 16, &info, ip);
	if (!task->thread.fpu_area)
		return;
	const i387_fxsave_struct *fx = &task->thread.fpu_area->fxsave;
	info.si_code = x87_fpe_code(fx->swd, fx->cwd);
	if (!info.si_code)
		return;	/* spurious: nothing unmasked */
	(void)force_sig_info(SIGFPE, &info, task);
}

void simd_math_error(void *ip)
{
	task_struct *task = current;
	siginfo info;

	fpu_fault_prepare(task, 19, &info, ip);
	info.si_code = task->thread.fpu_area ? simd_fpe_code(task->thread.fpu_area->fxsave.mxcsr) : 0;
	(void)force_sig_info(SIGFPE, &info, task);
}
}
