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

// The number, the counts array, node, name and /proc entry are set once.
// The flow handler, chip and their data are installed (under lock) before
// the line has handlers and stay while it has: each interrupt reads them
// unlocked.
struct irq_desc {
	unsigned int irq;
	void *rand_state;
	unsigned int *kstat_irqs;
	irq_flow_handler_t handle_irq;
	irq_chip *chip;
	msi_desc *msi;
	void *flow_data;
	void *chip_data;
	irq_action *action __guarded_by(lock);	/* the handler chain */
	unsigned int status __guarded_by(lock);	/* IRQ_* bits and the trigger type */
	unsigned int depth __guarded_by(lock);	/* disable nesting */
	unsigned int wake_count __guarded_by(lock);
	// The stuck-line detector's: only the processor running the chain
	// (IRQ_INPROGRESS) counts; a new handler or the line's teardown resets
	// them under lock, a restart of the count the detector can bear.
	unsigned int count;
	unsigned long last_unhandled;
	unsigned int unhandled;
	spinlock_t lock;
	cpumask_t affinity __guarded_by(lock);
	unsigned int node;
	cpumask_t pending_affinity __guarded_by(lock);
	atomic_t busy_threads;
	unsigned long oneshot_mask __guarded_by(lock);
	wait_queue_head_t thread_waiters;
	void *dir;
	const char *name;
};

// Looks without desc->lock. The status: for spins on IRQ_INPROGRESS that
// look again under the lock, for the line's set-up bits, which change only
// while no handler is installed, and for reports.
static inline unsigned int irq_desc_status_snapshot(const irq_desc *desc) __no_lock_analysis
{
	return READ_ONCE(desc->status);
}
// The handler chain, for per-processor lines, handlers running on the line
// and reports: an unlinked action is freed only after synchronize_irq.
static inline irq_action *irq_desc_action_snapshot(const irq_desc *desc) __no_lock_analysis
{
	return READ_ONCE(desc->action);
}

// Tells the analysis that the caller holds desc->lock where it reached the
// descriptor by line number: chip operations and move_masked_irq, which
// run under the lock. Generates no code.
static inline void irq_desc_locked(const irq_desc *desc) __asserts_held(desc->lock) { (void)desc; }

__BEGIN_C
extern int nr_irqs;
extern unsigned int kstat_irqs_all[NR_IRQS][NR_CPUS];

irq_desc *irq_to_desc(unsigned int irq);
irq_desc *irq_to_desc_alloc_node(unsigned int irq, int node);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);

// Under desc->lock (kernel/irq/manage.cc, kernel/irq/proc.cc).
void __disable_irq(irq_desc *desc, unsigned int irq, bool suspend) __requires(desc->lock);
void __enable_irq(irq_desc *desc, unsigned int irq, bool resume) __requires(desc->lock);
int __irq_set_trigger(irq_desc *desc, unsigned int irq, unsigned long flags) __requires(desc->lock);
void check_irq_resend(irq_desc *desc, unsigned int irq) __requires(desc->lock);
void irq_set_thread_affinity(irq_desc *desc) __requires(desc->lock);
int setup_affinity(unsigned int irq, irq_desc *desc) __requires(desc->lock);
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
