// Switching the processor between address spaces: the page-table root,
// the processor's bit in the space's mask (which TLB shoot-downs target),
// the lazy-TLB state of kernel threads, and the local descriptor table.
#include "asm/desc.h"
#include "asm/processor.h"
#include "asm/tlbflush.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/mm.h"
#include "vorix/sched.h"

// The task's local descriptor table (arch/x86/kernel/ldt.cc); without it
// every space runs with the null table.
extern "C" void load_mm_ldt(mm_struct *mm) __attribute__((weak));

static void switch_ldt(mm_struct *next)
{
	if (load_mm_ldt)
		load_mm_ldt(next);
	else
		native_load_ldt(0);
}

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
		if (!prev || prev->context.ldt != next->context.ldt)
			switch_ldt(next);
		return;
	}
	cpu_tlbstate[cpu].state = TLBSTATE_OK;
	BUG_ON(cpu_tlbstate[cpu].active_mm != next);
	// Left lazily meanwhile (a shoot-down reloaded the reference table):
	// the tables may have changed, so load them again.
	if (!cpumask_test_cpu(cpu, mm_cpumask(next))) {
		cpumask_set_cpu(cpu, mm_cpumask(next));
		write_cr3(__pa(next->pgd));
		switch_ldt(next);
	}
}

extern "C" void enter_lazy_tlb(mm_struct *mm, task_struct *tsk)
{
	unsigned int cpu = smp_processor_id();
	if (cpu_tlbstate[cpu].state == TLBSTATE_OK)
		cpu_tlbstate[cpu].state = TLBSTATE_LAZY;
}
