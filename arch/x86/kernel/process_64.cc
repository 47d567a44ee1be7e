// The platform half of task creation and of the switch between tasks:
// the new task's first frame, and the machine state that follows a task
// from one time slice to the next.
#include "asm/asm.h"
#include "asm/desc.h"
#include "asm/ldt.h"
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
#include "vorix/gfp.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define CLONE_SETTLS 0x00080000
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define ARCH_SET_FS 0x1002

__BEGIN_C
// The user stack pointer of the task that entered through SYSCALL.
DEFINE_PER_CPU(unsigned long, old_rsp);

task_struct *__switch_stack(task_struct *prev, task_struct *next, unsigned long *save_sp,
			    unsigned long next_sp);
task_struct *__switch_to(task_struct *prev, task_struct *next);
__END_C

// A selector the processor refuses is replaced by the null selector.
#define loadsegment_safe(seg, value)                                    \
	do {                                                            \
		unsigned __sel = (value);                               \
		__asm__ __volatile__("1: movl %k0, %%" #seg "\n"        \
				     "2:\n"                             \
				     " .pushsection .fixup, \"ax\"\n"   \
				     "3: xorl %k0, %k0\n"               \
				     " movl %k0, %%" #seg "\n"          \
				     " jmp 2b\n"                        \
				     " .popsection\n"                   \
				     _ASM_EXTABLE(1b, 3b)               \
				     : "+r"(__sel) : : "memory");       \
	} while (0)

static inline regs_frame *task_frame(task_struct *p)
{
	return (regs_frame *)((unsigned long)p->stack + THREAD_SIZE) - 1;
}

// Copies the live part of next's bitmap into the TSS, or closes the ports
// that the previous task had open.
static void set_io_bitmap(tss_struct *tss, const thread_state *next, u32 bytes)
{
	if (bytes > IO_BITMAP_BYTES)
		bytes = IO_BITMAP_BYTES;
	if (next->io_bitmap)
		memcpy(tss->io_bitmap, next->io_bitmap, bytes);
	else
		memset(tss->io_bitmap, 0xff, bytes);
}

static void __switch_to_xtra(task_struct *prev_p, task_struct *next_p, tss_struct *tss)
{
	thread_state *prev = &prev_p->thread, *next = &next_p->thread;

	if (!test_tsk_thread_flag(prev_p, THR_DS_AREA) && !test_tsk_thread_flag(next_p, THR_DS_AREA) &&
	    next->debugctl != prev->debugctl)
		wrmsrl(MSR_IA32_DEBUGCTLMSR, next->debugctl);

	if (test_tsk_thread_flag(next_p, THR_DEBUG)) {
		set_debugreg(next->dr0, 0);
		set_debugreg(next->dr1, 1);
		set_debugreg(next->dr2, 2);
		set_debugreg(next->dr3, 3);
		set_debugreg(next->dr6, 6);
		set_debugreg(next->dr7, 7);
	}

	if (test_tsk_thread_flag(prev_p, THR_NO_TSC) != test_tsk_thread_flag(next_p, THR_NO_TSC)) {
		if (test_tsk_thread_flag(next_p, THR_NO_TSC))
			write_cr4(read_cr4() | X86_CR4_TSD);
		else
			write_cr4(read_cr4() & ~X86_CR4_TSD);
	}

	if (test_tsk_thread_flag(next_p, THR_IO_BITMAP) || test_tsk_thread_flag(prev_p, THR_IO_BITMAP))
		set_io_bitmap(tss, next, max(prev->io_bitmap_bytes, next->io_bitmap_bytes));
}

// Runs with interrupts off on the CPU that switches, on next's stack.
extern "C" task_struct *__switch_to(task_struct *prev_p, task_struct *next_p)
{
	thread_state *prev = &prev_p->thread, *next = &next_p->thread;
	int cpu = smp_processor_id();
	tss_struct *tss = &per_cpu(init_tss, cpu);
	unsigned fsindex, gsindex, sel;
	// A task that used the FPU in each of its last slices gets its state
	// loaded now instead of through the trap.
	bool preload_fpu = (next_p->flags & TASK_USED_FPU) && next->fpu_use_count > 5;

	if (preload_fpu)
		__builtin_prefetch(next->fpu_area);

	tss->x86_tss.sp0 = next->kstack_top;

	savesegment(es, sel);
	prev->es_sel = (u16)sel;
	if (prev->es_sel | next->es_sel)
		loadsegment_safe(es, next->es_sel);
	savesegment(ds, sel);
	prev->ds_sel = (u16)sel;
	if (prev->ds_sel | next->ds_sel)
		loadsegment_safe(ds, next->ds_sel);

	savesegment(fs, fsindex);
	savesegment(gs, gsindex);

	desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
	static_assert(sizeof(desc_struct) == sizeof(u64));
	memcpy(&gdt[GDT_ENTRY_TLS_MIN], next->tls_desc, sizeof(next->tls_desc));

	unlazy_fpu(prev_p);
	if (preload_fpu)
		clts();

	if (unlikely((u16)fsindex | next->fs_sel | prev->fs_base)) {
		loadsegment_safe(fs, next->fs_sel);
		if ((u16)fsindex)
			prev->fs_base = 0;
	}
	// A null selector keeps the previous base on some processors: write
	// the next base, 0 too, unless a TLS selector supplied it.
	if (next->fs_base || !next->fs_sel)
		wrmsrl(MSR_FS_BASE, next->fs_base);
	prev->fs_sel = (u16)fsindex;

	if (unlikely((u16)gsindex | next->gs_sel | prev->gs_base)) {
		native_load_gs_index(next->gs_sel);
		if ((u16)gsindex)
			prev->gs_base = 0;
	}
	if (next->gs_base || !next->gs_sel)
		wrmsrl(MSR_KERNEL_GS_BASE, next->gs_base);
	prev->gs_sel = (u16)gsindex;

	prev->user_sp = percpu_read(old_rsp);
	percpu_write(old_rsp, next->user_sp);
	percpu_write(current_task, next_p);
	percpu_write(kernel_stack, (unsigned long)next_p->stack + THREAD_SIZE - KERNEL_STACK_OFFSET);

	if (preload_fpu)
		__math_state_restore();

	if (unlikely((task_thread_info(next_p)->flags & THR_WORK_CTXSW_NEXT) ||
		     (task_thread_info(prev_p)->flags & THR_WORK_CTXSW_PREV)))
		__switch_to_xtra(prev_p, next_p, tss);

	return prev_p;
}

extern "C" task_struct *switch_to(task_struct *prev, task_struct *next)
{
	return __switch_stack(prev, next, &prev->thread.switch_sp, next->thread.switch_sp);
}

extern "C" int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long unused,
			   task_struct *p, regs_frame *regs)
{
	regs_frame *childregs = task_frame(p);
	task_struct *me = current;
	unsigned sel;
	int err = 0;

	*childregs = *regs;
	childregs->ax = 0;
	// A kernel-mode frame can only continue on the child's own stack,
	// whatever stack argument came with it.
	if (sp == (unsigned long)-1 || !(regs->cs & 3))
		childregs->sp = (unsigned long)childregs;
	else
		childregs->sp = sp;

	p->thread.switch_sp = (unsigned long)childregs;
	p->thread.kstack_top = (unsigned long)p->stack + THREAD_SIZE;
	p->thread.user_sp = me->thread.user_sp;
	set_tsk_thread_flag(p, THR_FORK);

	savesegment(gs, sel);
	p->thread.gs_sel = (u16)sel;
	p->thread.gs_base = (u16)sel ? 0 : me->thread.gs_base;
	savesegment(fs, sel);
	p->thread.fs_sel = (u16)sel;
	p->thread.fs_base = (u16)sel ? 0 : me->thread.fs_base;
	savesegment(es, sel);
	p->thread.es_sel = (u16)sel;
	savesegment(ds, sel);
	p->thread.ds_sel = (u16)sel;

	p->thread.io_bitmap = nullptr;
	clear_tsk_thread_flag(p, THR_IO_BITMAP);
	if (unlikely(test_tsk_thread_flag(me, THR_IO_BITMAP))) {
		p->thread.io_bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);
		if (!p->thread.io_bitmap) {
			p->thread.io_bitmap_bytes = 0;
			return -ENOMEM;
		}
		memcpy(p->thread.io_bitmap, me->thread.io_bitmap, IO_BITMAP_BYTES);
		set_tsk_thread_flag(p, THR_IO_BITMAP);
	}

	if (clone_flags & CLONE_SETTLS) {
		if (test_tsk_thread_flag(me, THR_IA32))
			err = do_set_thread_area(p, -1, (user_desc *)childregs->si, 0);
		else
			err = (int)do_arch_prctl(p, ARCH_SET_FS, childregs->r8);
	}
	if (err) {
		if (p->thread.io_bitmap) {
			kfree(p->thread.io_bitmap);
			p->thread.io_bitmap = nullptr;
			p->thread.io_bitmap_bytes = 0;
		}
		return err;
	}

	clear_tsk_thread_flag(p, THR_DS_AREA);
	clear_tsk_thread_flag(p, THR_DEBUGCTL);
	p->thread.ds_context = nullptr;
	p->thread.debugctl = 0;
	return 0;
}

// The return address of the switch is the word above the saved frame
// pointer: flags, bp, then bx, r12-r15 below them.
extern "C" unsigned long thread_saved_pc(task_struct *tsk)
{
	unsigned long *sp = (unsigned long *)tsk->thread.switch_sp;

	if (!sp || test_tsk_thread_flag(tsk, THR_FORK))
		return 0;
	return sp[7];
}

// The child copies the parent's FPU area, so it must be current.
extern "C" void prepare_to_copy(task_struct *tsk) { unlazy_fpu(tsk); }

extern "C" int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
	*dst = *src;
	// An FPU area is never shared.
	dst->thread.fpu_area = nullptr;
	if (src->thread.fpu_area) {
		dst->thread.fpu_area = (thread_xstate *)kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL);
		if (!dst->thread.fpu_area)
			return -ENOMEM;
		memcpy(dst->thread.fpu_area, src->thread.fpu_area, xstate_size);
		WARN_ON_AT((unsigned long)dst->thread.fpu_area & 15, "arch/x86/kernel/process", 36);
	}
	return 0;
}

extern "C" void free_thread_info(thread_info *ti)
{
	free_thread_xstate(ti->task);
	free_pages((unsigned long)ti, 1);
}
