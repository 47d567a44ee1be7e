// Polled completion in the BLOCK_IOPOLL softirq: instances scheduled on a
// processor are polled round robin with a budget of 256 completions and
// one jiffy per run.
#include "vorix/bitops.h"
#include "vorix/blk-iopoll.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/notifier.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/timer.h"
#include "asm/irqflags.h"
#include "asm/percpu.h"

// Keeps a list of scheduled instances per processor and polls them from a softirq. The SCHED bit
// tells who owns an instance: blk_iopoll_init leaves it held, blk_iopoll_enable releases it, and
// blk_iopoll_disable takes it again. The lists are changed with interrupts off, because
// blk_iopoll_sched may interrupt the softirq on the same processor.
int blk_iopoll_enabled = 1;
EXPORT_SYMBOL(blk_iopoll_enabled);
static const int blk_iopoll_budget = 256;
static DEFINE_PER_CPU(list_head, blk_cpu_iopoll);

// The instance must not be on a list already, since adding a linked entry again would corrupt both
// chains.
void blk_iopoll_sched(blk_iopoll *iop)
{
	unsigned long flags;
	local_irq_save(flags);
	list_add_tail(&iop->list, &per_cpu(blk_cpu_iopoll, smp_processor_id()));
	__raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
	local_irq_restore(flags);
}

void __blk_iopoll_complete(blk_iopoll *iop)
{
	list_del_init(&iop->list);
	// Cleared after the unlinking, with release order, so that the next holder of the bit finds
	// the list link free.
	__atomic_fetch_and(&iop->state, ~(1UL << IOPOLL_F_SCHED), __ATOMIC_RELEASE);
}

void blk_iopoll_complete(blk_iopoll *iop)
{
	unsigned long flags;
	local_irq_save(flags);
	__blk_iopoll_complete(iop);
	local_irq_restore(flags);
}

static void blk_iopoll_softirq(softirq_action *)
{
	list_head *list = &per_cpu(blk_cpu_iopoll, smp_processor_id());
	int rearm = 0, budget = blk_iopoll_budget;
	unsigned long start_time = jiffies;

	local_irq_disable();
	while (!list_empty(list)) {
		// Bounded by the budget and by one jiffy.
		if (budget <= 0 || time_after(jiffies, start_time)) {
			rearm = 1;
			break;
		}
		local_irq_enable();
		// Interrupts are on here, but blk_iopoll_sched adds at the tail, so the head entry stays
		// the head.
		blk_iopoll *iop = list_entry(list->next, blk_iopoll, list);
		int weight = iop->weight, work = 0;
		if (test_bit(IOPOLL_F_SCHED, &iop->state))
			work = iop->poll(iop, weight);
		// The budget is tested before a poll, not during it, so a run may overshoot: with weight
		// 100, three full polls leave 256 - 300 = -44, and then the loop stops.
		budget -= work;
		local_irq_disable();
		// The driver used its whole weight: it still owns the instance.
		if (work >= weight) {
			if (test_bit(IOPOLL_F_DISABLE, &iop->state))
				__blk_iopoll_complete(iop);
			else
				list_move_tail(&iop->list, list);
		}
	}
	if (rearm)
		__raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
	local_irq_enable();
}

// Sleeps, so it needs process context. DISABLE makes the softirq let go of an instance that keeps
// using its full weight; otherwise the wait for SCHED might not end. The caller then holds SCHED
// until blk_iopoll_enable.
void blk_iopoll_disable(blk_iopoll *iop)
{
	set_bit(IOPOLL_F_DISABLE, &iop->state);
	while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state))
		msleep(1);
	clear_bit(IOPOLL_F_DISABLE, &iop->state);
}

void blk_iopoll_enable(blk_iopoll *iop)
{
	BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
	__atomic_fetch_and(&iop->state, ~(1UL << IOPOLL_F_SCHED), __ATOMIC_RELEASE);
}

void blk_iopoll_init(blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn)
{
	iop->state = 0;
	iop->data = 0;
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll_fn;
	// A new instance starts disabled.
	set_bit(IOPOLL_F_SCHED, &iop->state);
}

static int blk_iopoll_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(unsigned long)hcpu;
		local_irq_disable();
		list_head *mine = &per_cpu(blk_cpu_iopoll, smp_processor_id());
		list_head *theirs = &per_cpu(blk_cpu_iopoll, cpu);
		// To the front: they were waiting longest.
		if (!list_empty(theirs)) {
			// With X and Y on the dead processor's list and A on this one, the result is X, Y, A.
			list_head *first = theirs->next, *last = theirs->prev;
			first->prev = mine;
			last->next = mine->next;
			mine->next->prev = last;
			mine->next = first;
			INIT_LIST_HEAD(theirs);
		}
		__raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static constinit notifier_block blk_iopoll_cpu_notifier = {
	.notifier_call = blk_iopoll_cpu_notify,
};

int blk_iopoll_setup(void)
{
	for (int i = 0; i < NR_CPUS; i++)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, i));
	open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
	register_cpu_notifier(&blk_iopoll_cpu_notifier);
	return 0;
}
subsys_initcall(blk_iopoll_setup);
