// The platform's thread state across exec and exit: the new program's
// first frame, the state exec clears, the clean-up at exit and reaping,
// personalities, the FS/GS base call, the TSC access mode and the wait
// channel of a sleeping task.
#include "asm/desc.h"
#include "asm/i387.h"
#include "asm/msr.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "asm/tss.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/panic.h"
#include "vorix/preempt.h"
#include "vorix/prctl.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/sched_text.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#define ARCH_SET_GS 0x1001
#define ARCH_SET_FS 0x1002
#define ARCH_GET_FS 0x1003
#define ARCH_GET_GS 0x1004
#define FS_TLS_SEL 0x63
#define GS_TLS_SEL 0x6b
#define READ_IMPLIES_EXEC 0x0400000

extern "C" {
DECLARE_PER_CPU(unsigned long, old_rsp);
extern int force_personality32;	/* arch/x86/mm/init_64.cc */
}

static inline int get_cpu(void)
{
	preempt_disable();
	return smp_processor_id();
}
static inline void put_cpu(void) { preempt_enable(); }

#define loadsegment_zero(seg) __asm__ __volatile__("movl %k0, %%" #seg ::"r"(0) : "memory")

extern "C" void start_thread(regs_frame *regs, unsigned long new_ip, unsigned long new_sp)
{
	loadsegment_zero(fs);
	loadsegment_zero(es);
	loadsegment_zero(ds);
	native_load_gs_index(0);
	regs->ip = new_ip;
	regs->sp = new_sp;
	percpu_write(old_rsp, new_sp);
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	regs->flags = 0x200;
	// The new program starts without an FPU area.
	free_thread_xstate(current);
}

extern "C" void flush_thread(void)
{
	task_struct *tsk = current;

	clear_tsk_thread_flag(tsk, THR_DEBUG);
	tsk->thread.dr0 = tsk->thread.dr1 = tsk->thread.dr2 = tsk->thread.dr3 = 0;
	tsk->thread.dr6 = tsk->thread.dr7 = 0;
	tsk->thread.fpu_use_count = 0;
	memset(tsk->thread.tls_desc, 0, sizeof(tsk->thread.tls_desc));
	if (task_thread_info(tsk)->status & THS_USED_FPU) {
		__asm__ __volatile__("fwait");
		task_thread_info(tsk)->status &= ~THS_USED_FPU;
		stts();
	}
	tsk->flags &= ~TASK_USED_FPU;
}

extern "C" void exit_thread(void)
{
	task_struct *me = current;
	thread_state *t = &me->thread;
	unsigned long *bp = t->io_bitmap;

	if (bp) {
		tss_struct *tss = &per_cpu(init_tss, get_cpu());
		t->io_bitmap = nullptr;
		clear_tsk_thread_flag(me, THR_IO_BITMAP);
		u32 bytes = t->io_bitmap_bytes;
		if (bytes > sizeof(tss->io_bitmap))
			bytes = sizeof(tss->io_bitmap);
		memset(tss->io_bitmap, 0xff, bytes);
		t->io_bitmap_bytes = 0;
		put_cpu();
		kfree(bp);
	}
}

// A reaped task's mm: nothing changes it after the task's exit.
static inline mm_struct *dead_task_mm(const task_struct *t) __no_lock_analysis { return t->mm; }

extern "C" void release_thread(task_struct *dead_task)
{
	mm_struct *mm = dead_task_mm(dead_task);
	if (mm && ldt_count_seen(&mm->context)) {
		printk("WARNING: dead process %8s still has LDT? <%p/%d>\n", dead_task->comm,
		       ldt_seen(&mm->context), ldt_count_seen(&mm->context));
		BUG();
	}
}

// Leaving an address space: the new image (or nothing) has no use for
// the old segment selectors.
extern "C" void deactivate_mm(task_struct *tsk, mm_struct *mm)
{
	if (tsk != current)
		return;
	native_load_gs_index(0);
	loadsegment_zero(fs);
}

extern "C" void set_personality_64bit(void)
{
	clear_tsk_thread_flag(current, THR_IA32);
	current->personality &= ~READ_IMPLIES_EXEC;
}

extern "C" void set_personality_ia32(void)
{
	set_tsk_thread_flag(current, THR_IA32);
	current->personality |= (unsigned)force_personality32;
	task_thread_info(current)->status |= THS_COMPAT;
}

// A flat 32-bit user data descriptor with the given base.
static u64 flat_tls_desc(u32 base)
{
	u64 d = 0xffff;				/* limit 0-15 */
	d |= (u64)(base & 0xffffff) << 16;
	d |= (u64)0xf2 << 40;			/* present, DPL 3, read/write data */
	d |= (u64)0xf << 48;			/* limit 16-19 */
	d |= (u64)0xd << 52;			/* 4 KiB units, 32-bit, available */
	d |= (u64)(base >> 24) << 56;
	return d;
}

static unsigned long desc_base(u64 d)
{
	return ((d >> 16) & 0xffffff) | (((d >> 56) & 0xff) << 24);
}

// A 32-bit task's limit follows the caller's 3 GB personality bit (a
// tracer's, when it sets the base).
static unsigned long task_addr_limit(task_struct *task)
{
	if (!test_tsk_thread_flag(task, THR_IA32))
		return TASK_SIZE_64;
	return TASK_SIZE_32_OF(current->personality);
}

static void load_tls_here(task_struct *t)
{
	int cpu = get_cpu();
	memcpy(&per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_TLS_MIN], t->thread.tls_desc, sizeof(t->thread.tls_desc));
	put_cpu();
}

extern "C" long do_arch_prctl(task_struct *task, int code, unsigned long addr)
{
	int ret = 0;
	bool doit = task == current;
	unsigned long base;
	unsigned sel;

	switch (code) {
	case ARCH_SET_GS:
		if (addr >= task_addr_limit(task))
			return -EPERM;
		if (addr <= 0xffffffffUL) {
			task->thread.tls_desc[1] = flat_tls_desc((u32)addr);
			if (doit) {
				load_tls_here(task);
				native_load_gs_index(GS_TLS_SEL);
			}
			task->thread.gs_sel = GS_TLS_SEL;
			task->thread.gs_base = 0;
		} else {
			task->thread.gs_sel = 0;
			task->thread.gs_base = addr;
			if (doit) {
				native_load_gs_index(0);
				ret = wrmsrl_safe(MSR_KERNEL_GS_BASE, addr) ? -EIO : 0;
			}
		}
		return ret;
	case ARCH_SET_FS:
		if (addr >= task_addr_limit(task))
			return -EPERM;
		if (addr <= 0xffffffffUL) {
			task->thread.tls_desc[0] = flat_tls_desc((u32)addr);
			if (doit) {
				load_tls_here(task);
				__asm__ __volatile__("movl %k0, %%fs" ::"r"(FS_TLS_SEL) : "memory");
			}
			task->thread.fs_sel = FS_TLS_SEL;
			task->thread.fs_base = 0;
		} else {
			task->thread.fs_sel = 0;
			task->thread.fs_base = addr;
			if (doit) {
				loadsegment_zero(fs);
				ret = wrmsrl_safe(MSR_FS_BASE, addr) ? -EIO : 0;
			}
		}
		return ret;
	case ARCH_GET_FS:
		if (task->thread.fs_sel == FS_TLS_SEL)
			base = desc_base(task->thread.tls_desc[0]);
		else if (doit)
			rdmsrl(MSR_FS_BASE, base);
		else
			base = task->thread.fs_base;
		return __put_user_8(base, (void *)addr);
	case ARCH_GET_GS:
		if (task->thread.gs_sel == GS_TLS_SEL) {
			base = desc_base(task->thread.tls_desc[1]);
		} else if (doit) {
			savesegment(gs, sel);
			if (sel)
				rdmsrl(MSR_KERNEL_GS_BASE, base);
			else
				base = task->thread.gs_base;
		} else {
			base = task->thread.gs_base;
		}
		return __put_user_8(base, (void *)addr);
	default:
		return -EINVAL;
	}
}

extern "C" long sys_arch_prctl(int code, unsigned long addr) { return do_arch_prctl(current, code, addr); }

// TSC access: mode 1 readable, mode 2 RDTSC raises SIGSEGV.
extern "C" void disable_TSC(void)
{
	if (!(__atomic_fetch_or(&task_thread_info(current)->flags, 1U << THR_NO_TSC, __ATOMIC_SEQ_CST) &
	      (1U << THR_NO_TSC))) {
		preempt_disable();
		write_cr4(read_cr4() | X86_CR4_TSD);
		preempt_enable();
	}
}

static void enable_TSC(void)
{
	if (__atomic_fetch_and(&task_thread_info(current)->flags, ~(1U << THR_NO_TSC), __ATOMIC_SEQ_CST) &
	    (1U << THR_NO_TSC)) {
		preempt_disable();
		write_cr4(read_cr4() & ~X86_CR4_TSD);
		preempt_enable();
	}
}

extern "C" int get_tsc_mode(unsigned long adr)
{
	unsigned val = test_tsk_thread_flag(current, THR_NO_TSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;
	return __put_user_4(val, (void *)adr);
}

extern "C" int set_tsc_mode(unsigned int val)
{
	if (val == PR_TSC_SIGSEGV)
		disable_TSC();
	else if (val == PR_TSC_ENABLE)
		enable_TSC();
	else
		return -EINVAL;
	return 0;
}

// The user stack pointer of a task, for /proc. A 64-bit task that came in
// by SYSCALL left it in user_sp, or old_rsp while it runs; its frame's sp
// word is not written on that path.
extern "C" unsigned long KSTK_ESP(task_struct *task)
{
	if (test_tsk_thread_flag(task, THR_IA32))
		return ((regs_frame *)((unsigned long)task->stack + THREAD_SIZE) - 1)->sp;
	if (task == current)
		return percpu_read(old_rsp);
	return task->thread.user_sp;
}

extern "C" unsigned long get_wchan(task_struct *p)
{
	if (!p || p == current || p->state == TASK_RUNNING)
		return 0;
	unsigned long stack = (unsigned long)p->stack;
	unsigned long sp = p->thread.switch_sp;
	if (sp < stack || sp >= stack + THREAD_SIZE)
		return 0;
	// The switch frame holds r15, r14, r13, r12, bx, then the saved frame
	// pointer (thread_saved_pc reads the return address two words above).
	unsigned long fp = ((unsigned long *)sp)[5];
	for (int count = 0; count < 17; count++) {
		if (fp < stack || fp >= stack + THREAD_SIZE - 8)
			return 0;
		unsigned long ip = *(unsigned long *)(fp + 8);
		if (!in_sched_functions(ip))
			return ip;
		fp = *(unsigned long *)fp;
	}
	return 0;
}
