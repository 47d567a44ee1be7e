// Stand-ins for the platform's side of task switching and creation until
// the thread-switching work provides it. Nothing here pretends: a task
// switch or a new thread stops the system with a clear line. Kernel
// threads have no address space of their own, so the address-space steps
// of a switch are never reached yet.
#include "asm/page.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/gfp.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

[[noreturn]] static void not_built(const char *what)
{
	printk(KERN_EMERG "Vorix: %s needs the task-switch code (not built yet)\n", what);
	halt_forever();
}

extern "C" {
task_struct *switch_to(task_struct *prev, task_struct *next) { not_built("switch_to"); }

int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long unused, task_struct *p,
		regs_frame *regs)
{
	not_built("copy_thread");
}

void kernel_thread_helper(void) { not_built("kernel_thread_helper"); }

// No FPU state is kept between tasks yet (kernel/pending/fpu.cc).
void prepare_to_copy(task_struct *tsk) {}

int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
	if (src->thread.fpu_area)
		not_built("copying an FPU save area");
	*dst = *src;
	return 0;
}

void free_thread_info(thread_info *ti) { free_pages((unsigned long)ti, 1); }

// The switch code has not recorded one.
unsigned long thread_saved_pc(task_struct *tsk) { return 0; }

void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk) { not_built("switch_mm"); }
void enter_lazy_tlb(mm_struct *mm, task_struct *tsk) { not_built("enter_lazy_tlb"); }
void mmgrab(mm_struct *mm) { not_built("mmgrab"); }
void mmdrop(mm_struct *mm) { not_built("mmdrop"); }
}
