// Switching the processor between address spaces: the page-table root,
// the processor's bit in the space's mask (which TLB shoot-downs target),
// the lazy-TLB state of kernel threads, and the local descriptor table.
#include "asm/desc.h"
#include "asm/ldt.h"
#include "asm/processor.h"
#include "asm/tlbflush.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/mm.h"
#include "vorix/sched.h"

extern "C" void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk)
{
	unsigned int cpu = smp_processor_id();

	if (likely(prev != next)) {
		cpu_tlbstate[cpu].state = TLBSTATE_OK;
		cpu_tlbstate[cpu].active_mm = next;
		cpumask_set_cpu(cpu, mm_cpumask(next));
		write_cr3(__pa(next->pgd));
		if (prev)
			cpumask_clear_cpu(cpu, mm_cpumask(prev));
		if (!prev || ldt_seen(&prev->context) != ldt_seen(&next->context))
			load_mm_ldt(next);
		return;
	}
	cpu_tlbstate[cpu].state = TLBSTATE_OK;
	BUG_ON(cpu_tlbstate[cpu].active_mm != next);
	// Left lazily meanwhile (a shoot-down reloaded the reference table):
	// the tables may have changed, so load them again.
	if (!cpumask_test_cpu(cpu, mm_cpumask(next))) {
		cpumask_set_cpu(cpu, mm_cpumask(next));
		write_cr3(__pa(next->pgd));
		load_mm_ldt(next);
	}
}

extern "C" void enter_lazy_tlb(mm_struct *mm, task_struct *tsk)
{
	unsigned int cpu = smp_processor_id();
	if (cpu_tlbstate[cpu].state == TLBSTATE_OK)
		cpu_tlbstate[cpu].state = TLBSTATE_LAZY;
}
