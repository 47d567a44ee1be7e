// The descriptor table: one statically allocated descriptor per line
// number, never allocated or freed, and the per-CPU count rows.
#include "vorix/init.h"
#include "vorix/irqdesc.h"
#include "vorix/printk.h"

extern "C" {
int nr_irqs = NR_IRQS;
unsigned int kstat_irqs_all[NR_IRQS][NR_CPUS];

__weak int arch_probe_nr_irqs(void) { return 0; }
__weak int arch_init_chip_data(struct irq_desc *, int) { return 0; }
}

#define IRQ_DESC_INIT                                                               \
	{.handle_irq = handle_bad_irq, .chip = &no_irq_chip, .status = IRQ_DISABLED, \
	 .depth = 1, .lock = __RAW_SPIN_LOCK_UNLOCKED}
#define X4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
#define X256(...) X4(X4(X4(X4(__VA_ARGS__))))
static_assert(NR_IRQS == 3 * 256);

// From here on the name irq_desc is the table, as the interface names it.
extern "C" {
struct irq_desc irq_desc[NR_IRQS] = {X256(IRQ_DESC_INIT), X256(IRQ_DESC_INIT), X256(IRQ_DESC_INIT)};
}

extern "C" {
struct irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_desc[irq] : nullptr; }
struct irq_desc *irq_to_desc_alloc_node(unsigned int irq, int) { return irq_to_desc(irq); }

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? desc->kstat_irqs[cpu] : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
	unsigned int sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		sum += kstat_irqs_cpu(irq, cpu);
	return sum;
}

// Interrupt descriptors' locks get no lock class of their own: nothing to do.
void early_init_irq_lock_class(void) {}

int __init early_irq_init(void)
{
	printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = &irq_desc[i];
		desc->irq = i;
		desc->kstat_irqs = kstat_irqs_all[i];
		cpumask_setall(&desc->affinity);
		cpumask_clear(&desc->pending_affinity);
		init_waitqueue_head(&desc->thread_waiters);
	}
	return arch_early_irq_init();
}
}
