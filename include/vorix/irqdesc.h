#pragma once
// Interrupt line descriptors: a fixed table of NR_IRQS entries, one per
// line number, each with its row of per-CPU counts.
#include "vorix/atomic.h"
#include "vorix/config.h"
#include "vorix/cpumask.h"
#include "vorix/irq.h"
#include "vorix/spinlock_types.h"
#include "vorix/wait.h"

#define NR_IRQS 768

struct irq_desc {
	unsigned int irq;
	void *rand_state;
	unsigned int *kstat_irqs;
	irq_flow_handler_t handle_irq;
	irq_chip *chip;
	msi_desc *msi;
	void *flow_data;
	void *chip_data;
	irq_action *action;	/* the handler chain; lock */
	unsigned int status;	/* IRQ_* bits and the trigger type; lock */
	unsigned int depth;	/* disable nesting; lock */
	unsigned int wake_count;
	unsigned int count;
	unsigned long last_unhandled;
	unsigned int unhandled;
	spinlock_t lock;
	cpumask_t affinity;
	unsigned int node;
	cpumask_t pending_affinity;
	atomic_t busy_threads;
	unsigned long oneshot_mask;	/* lock */
	wait_queue_head_t thread_waiters;
	void *dir;
	const char *name;
};

__BEGIN_C
extern int nr_irqs;
extern unsigned int kstat_irqs_all[NR_IRQS][NR_CPUS];

irq_desc *irq_to_desc(unsigned int irq);
irq_desc *irq_to_desc_alloc_node(unsigned int irq, int node);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
__END_C

// Counts an accepted interrupt on the running processor's row.
static inline void kstat_incr_irqs_this_cpu(unsigned int irq, irq_desc *desc)
{
	desc->kstat_irqs[raw_smp_processor_id()]++;
}

// Chips behind a slow bus batch their register updates between these.
static inline void chip_bus_lock(irq_desc *desc)
{
	if (desc->chip->bus_lock)
		desc->chip->bus_lock(desc->irq);
}
static inline void chip_bus_sync_unlock(irq_desc *desc)
{
	if (desc->chip->bus_sync_unlock)
		desc->chip->bus_sync_unlock(desc->irq);
}
