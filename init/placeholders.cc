// Stand-ins for the start-up steps of subsystems that are not built yet.
// Each later subsystem deletes its entries here when it provides the real
// step. Steps that can be passed over this early do nothing.
#include "asm/apic.h"
#include "asm/processor.h"
#include "init/start_steps.h"
#include "kernel/sched/internal.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

#define PASSED_OVER(name) \
	extern "C" void name(void) {}

// Nothing to do this early on one processor with no other subsystem up.
PASSED_OVER(smp_setup_processor_id)
PASSED_OVER(core_imv_update)
PASSED_OVER(early_init_irq_lock_class)
PASSED_OVER(mm_init_owner)

// Steps of subsystems not built yet that nothing relies on so far: the
// profiler, immediate values and early ACPI. Each does nothing until its
// subsystem is built; the steps that would use what they set up are
// stand-ins themselves.
PASSED_OVER(profile_init)
PASSED_OVER(imv_init_complete)
PASSED_OVER(acpi_early_init)

// Without immediate values there are no references to drop.
PASSED_OVER(imv_unref_core_init)


extern "C" {

// The first kernel thread may run on every processor. Widening the allowed
// set of the running task never needs to move it.
void set_cpus_allowed_all(task_struct *p)
{
	cpumask all = CPU_MASK_NONE;
	unsigned long flags;

	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			cpumask_set_cpu(cpu, &all);
	struct rq *rq = task_rq_lock(p, &flags);
	if (p->sched_class->set_cpus_allowed) {
		p->sched_class->set_cpus_allowed(p, &all);
	} else {
		cpumask_copy(&p->cpus_allowed, &all);
		p->rt.nr_cpus_allowed = cpumask_weight(&all);
	}
	task_rq_unlock(rq, &flags);
}
}


// Architecture set-up steps of later subsystems.
#include "arch/x86/kernel/setup_percpu.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/e820.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/x86_init.h"
#include "vorix/errno.h"

PASSED_OVER(select_vga_console)
PASSED_OVER(setup_cpu_local_masks)

extern "C" {

void init_mm_set_layout(unsigned long, unsigned long, unsigned long, unsigned long) {}

void e820_mark_nosave_regions(unsigned long) {}
void reserve_trampoline_memory(void) { reserve_early(0x6000, 0x8000, "TRAMPOLINE"); }


}
