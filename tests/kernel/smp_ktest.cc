// Every processor brought up at start-up really works: each takes its own
// local APIC timer tick, runs kernel threads bound to it, answers
// cross-processor calls, and takes TLB shootdown IPIs.
#include "asm/hw_irq.h"
#include "asm/irqflags.h"
#include "asm/cpuinfo.h"
#include "asm/processor.h"
#include "asm/tlbflush.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/irqdesc.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"

extern "C" {
extern unsigned int irq_tlb_count[NR_CPUS];
void flush_tlb_others_ipi(const cpumask *mask, mm_struct *mm, unsigned long va);
}

namespace {
struct bound_slot {
	volatile int ran_on;
	volatile int done;
};
bound_slot slots[NR_CPUS];

int bound_fn(void *data)
{
	auto *s = (bound_slot *)data;
	s->ran_on = raw_smp_processor_id();
	s->done = 1;
	ktest_sleep_until_stopped();
	return 0;
}

unsigned long called_mask;
void mark_cpu(void *)
{
	__atomic_fetch_or(&called_mask, 1UL << raw_smp_processor_id(), __ATOMIC_SEQ_CST);
}

unsigned long online_word(void) { return cpumask_bits(cpu_online_mask)[0]; }

unsigned int ticks_on(unsigned c) { return per_cpu(irq_stat, c).apic_timer_irqs + kstat_irqs_cpu(0, (int)c); }
}  // namespace

extern "C" {
DECLARE_PER_CPU(cpumask_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_t, cpu_core_map);
}

KTEST_THREADED(smp_every_processor_works)
{
	unsigned int n = num_online_cpus();
	if (n < 2)
		KTEST_SKIP("one processor");
	KEXPECT(n == (unsigned)__builtin_popcountl(cpumask_bits(cpu_present_mask)[0]));

	// Each processor is in its own sibling and core maps, and its package
	// counts the cores booted in it.
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!cpu_online(c))
			continue;
		const cpumask *sib = &per_cpu(cpu_sibling_map, c), *core = &per_cpu(cpu_core_map, c);
		KEXPECT(cpumask_test_cpu(c, sib) && cpumask_test_cpu(c, core));
		KEXPECT(per_cpu(cpu_info, c).booted_cores * cpumask_weight(sib) == cpumask_weight(core));
	}

	// The tick reaches every processor: through its own APIC timer, or,
	// when that is a dummy, by broadcast (the processor that owns the
	// broadcast device takes it as IRQ 0, the others as timer IPIs).
	// A loaded host may leave one of eight emulated processors unrun for
	// longer than the 200 ms of the clock's: up to 20 s are waited for.
	unsigned int before[NR_CPUS];
	for (unsigned c = 0; c < NR_CPUS; c++)
		before[c] = ticks_on(c);
	msleep(200);
	for (int waited = 200; waited < 20000; waited += 10) {
		bool all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c) && ticks_on(c) <= before[c] + 10)
				all = false;
		if (all)
			break;
		msleep(10);
	}
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(ticks_on(c) > before[c] + 10);

	// Bound kernel threads run where they are bound.
	task_struct *threads[NR_CPUS] = {};
	memset(slots, 0, sizeof(slots));
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!cpu_online(c))
			continue;
		slots[c].ran_on = -1;
		threads[c] = kthread_create(bound_fn, &slots[c], "ktest-bound/%u", c);
		KEXPECT(!IS_ERR(threads[c]));
		if (IS_ERR(threads[c])) {
			threads[c] = nullptr;
			continue;
		}
		kthread_bind(threads[c], c);
		wake_up_process(threads[c]);
	}
	for (int i = 0; i < 2000; i++) {
		bool all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (threads[c] && !slots[c].done)
				all = false;
		if (all)
			break;
		msleep(1);
	}
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!threads[c])
			continue;
		KEXPECT(slots[c].done && slots[c].ran_on == (int)c);
		KEXPECT(kthread_stop(threads[c]) == 0);
	}

	// Cross-processor calls, to all at once and to each in turn.
	called_mask = 0;
	KEXPECT(on_each_cpu(mark_cpu, nullptr, 1) == 0);
	KEXPECT(called_mask == online_word());
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!cpu_online(c))
			continue;
		called_mask = 0;
		KEXPECT(smp_call_function_single((int)c, mark_cpu, nullptr, 1) == 0);
		KEXPECT(called_mask == 1UL << c);
	}
	// A processor that is not online is refused.
	if (nr_cpu_ids < NR_CPUS)
		KEXPECT(smp_call_function_single((int)nr_cpu_ids, mark_cpu, nullptr, 1) == -ENXIO);

	// TLB shootdown: every other processor takes the invalidation IPI and
	// acknowledges it before the sender goes on. Its count goes up just
	// after the acknowledgement, so the sender may look a moment early.
	unsigned int tlb_before[NR_CPUS];
	for (unsigned c = 0; c < NR_CPUS; c++)
		tlb_before[c] = READ_ONCE(irq_tlb_count[c]);
	preempt_disable();
	unsigned me = (unsigned)smp_processor_id();
	flush_tlb_others_ipi(cpu_online_mask, current->active_mm, ~0UL);	/* the whole space */
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!cpu_online(c) || c == me)
			continue;
		unsigned long until = jiffies + HZ;
		while (READ_ONCE(irq_tlb_count[c]) == tlb_before[c] && time_before(jiffies, until))
			cpu_relax();
		KEXPECT(READ_ONCE(irq_tlb_count[c]) > tlb_before[c]);
	}
	preempt_enable();
}
