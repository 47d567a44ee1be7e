// Stand-ins for the address-space steps of a task switch until address
// spaces are built. Nothing here pretends: reaching one stops the system
// with a clear line. Kernel threads have no address space of their own,
// so these are never reached yet.
#include "asm/page.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/gfp.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

[[noreturn]] static void not_built(const char *what)
{
	printk(KERN_EMERG "Vorix: %s needs the address-space code (not built yet)\n", what);
	halt_forever();
}

extern "C" {
void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk) { not_built("switch_mm"); }
void enter_lazy_tlb(mm_struct *mm, task_struct *tsk) { not_built("enter_lazy_tlb"); }
void mmgrab(mm_struct *mm) { not_built("mmgrab"); }
void mmdrop(mm_struct *mm) { not_built("mmdrop"); }
}
