// Interrupt vectors: the per-line vector records, the two allocators (a
// spreading one that steps by 4 and a block one for aligned power-of-two
// runs), release, the two-phase move of a line to other processors with its
// clean-up IPI, and dynamic lines above the GSI range.
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/irq_cfg.h"
#include "asm/irq_vectors.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/interrupt.h"
#include "vorix/irqdesc.h"
#include "vorix/msi.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

#define VECTOR_COUNT 256

extern "C" {
void exit_idle(void);
void move_native_irq(int irq);

irq_cfg irq_cfgx[NR_IRQS];
int nr_irqs_gsi = NR_IRQS_LEGACY;
DEFINE_SPINLOCK(vector_lock);
}

static int spread_current_vector = FIRST_DEVICE_VECTOR;
static int block_current_vector = FIRST_DEVICE_VECTOR;
static int block_capable = -1;

extern "C" irq_cfg *irq_cfg_of(unsigned int irq) { return irq < NR_IRQS ? &irq_cfgx[irq] : nullptr; }

extern "C" void reset_vector_allocator(void)
{
	spread_current_vector = FIRST_DEVICE_VECTOR;
	block_current_vector = FIRST_DEVICE_VECTOR;
	block_capable = -1;
}

extern "C" bool vector_block_capable(void)
{
	if (block_capable < 0) {
		const x86_cpuinfo &c = boot_cpu_data;
		block_capable = c.vendor == X86_VENDOR_INTEL && (c.family > 6 || (c.family == 6 && c.model > 12));
	}
	return block_capable;
}

extern "C" void lock_vector_lock(void) __acquires(vector_lock) { spin_lock(&vector_lock); }
extern "C" void unlock_vector_lock(void) __releases(vector_lock) { spin_unlock(&vector_lock); }

// A vector is free on a set when no online processor of it serves a line
// there.
static bool vector_busy_on(int vector, const cpumask *set)
{
	unsigned int cpu;
	for_each_cpu(cpu, set)
		if (cpu_online(cpu) && per_cpu(vector_irq, cpu)[vector] != -1)
			return true;
	return false;
}

static bool keeps_vector(irq_cfg *cfg, const cpumask *mask)
{
	cpumask tmp;
	if (!cfg->vector)
		return false;
	cpumask_and(&tmp, mask, cpu_online_mask);
	cpumask_and(&tmp, &tmp, &cfg->domain);
	return !cpumask_empty(&tmp);
}

// Records the new vector on every online processor of the sharing set.
static void take_vector(int irq, irq_cfg *cfg, int vector, const cpumask *set)
{
	unsigned int cpu;
	if (cfg->vector) {
		cfg->move_in_progress = 1;
		cpumask_copy(&cfg->old_domain, &cfg->domain);
	}
	for_each_cpu(cpu, set)
		if (cpu_online(cpu))
			per_cpu(vector_irq, cpu)[vector] = irq;
	cfg->vector = (u8)vector;
	cpumask_copy(&cfg->domain, set);
}

extern "C" int __assign_irq_vector(int irq, irq_cfg *cfg, const cpumask *mask)
{
	if (cfg->move_cleanup_count || cfg->move_in_progress)
		return -EBUSY;
	if (keeps_vector(cfg, mask))
		return 0;

	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (!cpu_online(cpu))
			continue;
		cpumask set;
		apic->vector_allocation_domain((int)cpu, &set);
		int vector = spread_current_vector;
		for (;;) {
			vector += 4;
			if (vector >= first_system_vector)
				vector = FIRST_DEVICE_VECTOR;
			if (vector == spread_current_vector)
				break;
			if (test_bit((unsigned)vector, used_vectors))
				continue;
			if (vector_busy_on(vector, &set))
				continue;
			spread_current_vector = vector;
			take_vector(irq, cfg, vector, &set);
			return 0;
		}
	}
	return -ENOSPC;
}

static bool block_free(int first, int count, const cpumask *set)
{
	for (int v = first; v < first + count; v++)
		if (test_bit((unsigned)v, used_vectors) || vector_busy_on(v, set))
			return false;
	return true;
}

extern "C" int __assign_irq_vector_block(int irq, int count, const cpumask *mask)
{
	BUG_ON(irq + count > NR_IRQS || count <= 0 || (count & (count - 1)));
	for (int k = 0; k < count; k++) {
		irq_cfg *c = &irq_cfgx[irq + k];
		if (c->move_cleanup_count || c->move_in_progress)
			return -EBUSY;
	}
	irq_cfg *cfg = &irq_cfgx[irq];
	if (keeps_vector(cfg, mask))
		return 0;

	int restart = count == 1 ? FIRST_DEVICE_VECTOR : (FIRST_DEVICE_VECTOR & -count) + count;
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (!cpu_online(cpu))
			continue;
		cpumask set;
		apic->vector_allocation_domain((int)cpu, &set);
		int start = block_current_vector & -count;
		int vector = start, first_tried = -1;
		for (;;) {
			vector += count;
			if (vector + count >= first_system_vector)
				vector = restart;
			// The aligned start may lie below the restart vector and never
			// come round again: a full cycle also ends the search.
			if (vector == start || vector == first_tried)
				break;
			if (first_tried < 0)
				first_tried = vector;
			if (!block_free(vector, count, &set))
				continue;
			block_current_vector = vector + count - 1;
			bool moving = cfg->vector != 0;
			for (int k = 0; k < count; k++) {
				irq_cfg *c = &irq_cfgx[irq + k];
				if (moving) {
					c->move_in_progress = 1;
					cpumask_copy(&c->old_domain, &c->domain);
				}
				unsigned int other;
				for_each_cpu(other, &set)
					if (cpu_online(other))
						per_cpu(vector_irq, other)[vector + k] = irq + k;
				// Every line of a block records the block's first vector.
				c->vector = (u8)vector;
				cpumask_copy(&c->domain, &set);
			}
			return 0;
		}
	}
	return -ENOSPC;
}

extern "C" int assign_irq_vector(int irq, irq_cfg *cfg, const cpumask *mask)
{
	unsigned long flags;
	spin_lock_irqsave(&vector_lock, flags);
	int err = vector_block_capable() ? __assign_irq_vector_block(irq, 1, mask)
					 : __assign_irq_vector(irq, cfg, mask);
	spin_unlock_irqrestore(&vector_lock, flags);
	return err;
}

extern "C" int assign_irq_vector_block(int irq, int count, const cpumask *mask)
{
	unsigned long flags;
	spin_lock_irqsave(&vector_lock, flags);
	int err = __assign_irq_vector_block(irq, count, mask);
	spin_unlock_irqrestore(&vector_lock, flags);
	return err;
}

extern "C" void __clear_irq_vector(int irq, irq_cfg *cfg)
{
	BUG_ON(!cfg->vector);
	unsigned int cpu;
	// A later line of a block records the block's first vector but is
	// served at one above it; an entry of another line stays as it is.
	for_each_cpu(cpu, &cfg->domain) {
		if (!cpu_online(cpu))
			continue;
		for (int v = cfg->vector; v < VECTOR_COUNT; v++)
			if (per_cpu(vector_irq, cpu)[v] == irq) {
				per_cpu(vector_irq, cpu)[v] = -1;
				break;
			}
	}
	cfg->vector = 0;
	cpumask_clear(&cfg->domain);
	if (!cfg->move_in_progress)
		return;
	for_each_cpu(cpu, &cfg->old_domain) {
		if (!cpu_online(cpu))
			continue;
		for (int v = IRQ_MOVE_CLEANUP_VECTOR; v < VECTOR_COUNT; v++)
			if (per_cpu(vector_irq, cpu)[v] == irq) {
				per_cpu(vector_irq, cpu)[v] = -1;
				break;
			}
	}
	cfg->move_in_progress = 0;
}

extern "C" unsigned int set_desc_affinity(irq_desc *desc, const cpumask *mask)
{
	cpumask tmp;
	cpumask_and(&tmp, mask, cpu_online_mask);
	if (cpumask_empty(&tmp))
		return BAD_DESTINATION;
	unsigned int irq = desc->irq;
	irq_cfg *cfg = irq_cfg_of(irq);
	if (vector_block_capable()) {
		// A multi-message MSI block moves as a whole, from its first line
		// whichever line is asked: the device derives every message of
		// it from the first line's vector.
		int count = desc->msi ? 1 << desc->msi->msi_attrib.multiple : 1;
		unsigned int first = count > 1 ? desc->msi->irq : irq;
		if (assign_irq_vector_block((int)first, count, mask))
			return BAD_DESTINATION;
		for (int k = 0; k < count; k++)
			cpumask_copy(&irq_to_desc(first + (unsigned)k)->affinity, mask);
	} else {
		if (assign_irq_vector((int)irq, cfg, mask))
			return BAD_DESTINATION;
		cpumask_copy(&desc->affinity, mask);
	}
	return apic->cpu_mask_to_apicid_and(&desc->affinity, &cfg->domain);
}

// The vector a line is served at: a later line of an MSI block records the
// block's first vector and sits above it.
static unsigned int served_vector(const irq_desc *desc, const irq_cfg *cfg)
{
	const msi_desc *msi = desc->msi;
	unsigned int k = msi && msi->irq <= desc->irq ? desc->irq - msi->irq : 0;
	return cfg->vector + k;
}

static void send_cleanup_vector(irq_cfg *cfg)
{
	cpumask cleanup;
	cpumask_and(&cleanup, &cfg->old_domain, cpu_online_mask);
	cfg->move_cleanup_count = (unsigned)cpumask_weight(&cleanup);
	if (cfg->move_cleanup_count)
		apic->send_IPI_mask(&cleanup, IRQ_MOVE_CLEANUP_VECTOR);
	cfg->move_in_progress = 0;
}

extern "C" void __irq_complete_move(irq_desc *desc, unsigned int vector)
{
	irq_cfg *cfg = irq_cfg_of(desc->irq);
	if (!cfg || !cfg->move_in_progress)
		return;
	if (vector != served_vector(desc, cfg) ||
	    !cpumask_test_cpu((unsigned)raw_smp_processor_id(), &cfg->domain))
		return;
	send_cleanup_vector(cfg);
}

// The interrupted frame's vector word holds the complement of the vector.
extern "C" void irq_complete_move(irq_desc *desc)
{
	regs_frame *regs = get_irq_regs();
	if (regs)
		__irq_complete_move(desc, ~(unsigned int)regs->orig_ax);
}

extern "C" void irq_force_complete_move(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	irq_cfg *cfg = irq_cfg_of(irq);
	if (desc && cfg)
		__irq_complete_move(desc, served_vector(desc, cfg));
}

// The end of an edge interrupt on any line served at a vector (IO-APIC,
// MSI, HyperTransport, HPET): a move completes, a new affinity asked from
// process context is carried out now that the line is quiet, then EOI.
extern "C" void ack_apic_edge(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	irq_complete_move(desc);
	move_native_irq((int)irq);
	ack_APIC_irq();
}

// A later line of an MSI block is resent at its own vector: the block's
// first vector would raise the first line instead.
extern "C" int ioapic_retrigger_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	irq_cfg *cfg = irq_cfg_of(irq);
	unsigned long flags;
	spin_lock_irqsave(&vector_lock, flags);
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(cpumask_first(&cfg->domain), &one);
	apic->send_IPI_mask(&one, (int)served_vector(desc, cfg));
	spin_unlock_irqrestore(&vector_lock, flags);
	return 1;
}

extern "C" void smp_irq_move_cleanup_interrupt(regs_frame *regs)
{
	(void)regs;
	ack_APIC_irq();
	exit_idle();
	irq_enter();
	int me = raw_smp_processor_id();
	for (int vector = IRQ_MOVE_CLEANUP_VECTOR; vector < VECTOR_COUNT; vector++) {
		int irq = per_cpu(vector_irq, me)[vector];
		if (irq == -1)
			continue;
		irq_desc *desc = irq_to_desc((unsigned)irq);
		if (!desc)
			continue;
		irq_cfg *cfg = irq_cfg_of((unsigned)irq);
		spin_lock(&desc->lock);
		if (!cfg->move_cleanup_count)
			goto unlock;
		if ((unsigned)vector == served_vector(desc, cfg) && cpumask_test_cpu((unsigned)me, &cfg->domain))
			goto unlock;
		// Still requested here: serve it first, clean up at the next IPI.
		if (apic_read(APIC_IRR + (unsigned)(vector / 32) * 0x10) & (1u << (vector % 32))) {
			apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
			goto unlock;
		}
		per_cpu(vector_irq, me)[vector] = -1;
		cfg->move_cleanup_count--;
unlock:
		spin_unlock(&desc->lock);
	}
	irq_exit();
}

extern "C" void __setup_vector_irq(int cpu)
{
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		irq_cfg *cfg = &irq_cfgx[irq];
		irq_desc *desc = irq_to_desc(irq);
		if (desc && cfg->vector && cpumask_test_cpu((unsigned)cpu, &cfg->domain))
			per_cpu(vector_irq, cpu)[served_vector(desc, cfg)] = (int)irq;
	}
	for (int vector = 0; vector < VECTOR_COUNT; vector++) {
		int irq = per_cpu(vector_irq, cpu)[vector];
		if (irq < 0)
			continue;
		if (!cpumask_test_cpu((unsigned)cpu, &irq_cfgx[irq].domain))
			per_cpu(vector_irq, cpu)[vector] = -1;
	}
}

extern "C" int arch_early_irq_init(void)
{
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		irq_cfg *cfg = &irq_cfgx[i];
		if (i < NR_IRQS_LEGACY) {
			cfg->vector = (u8)(IRQ0_VECTOR + i);
			cpumask_setall(&cfg->domain);
		}
		irq_to_desc(i)->chip_data = cfg;
	}
	return 0;
}

extern "C" int create_irq_nr(unsigned int irq_want, int count, int node)
{
	(void)node;
	if (count > 1 && !vector_block_capable())
		return 0;
	unsigned int from = irq_want > (unsigned)nr_irqs_gsi ? irq_want : (unsigned)nr_irqs_gsi;
	int found = 0;
	unsigned long flags;
	spin_lock_irqsave(&vector_lock, flags);
	unsigned int run = from, len = 0;
	for (unsigned int irq = from; irq < NR_IRQS; irq++) {
		if (!irq_to_desc_alloc_node(irq, node)) {
			printk(KERN_INFO "can not get irq_desc for %d\n", irq);
			len = 0;
			continue;
		}
		if (irq_cfgx[irq].vector) {
			len = 0;
			continue;
		}
		if (!len)
			run = irq;
		if (++len < (unsigned)count)
			continue;
		int err = vector_block_capable()
				  ? __assign_irq_vector_block((int)run, count, apic->target_cpus())
				  : __assign_irq_vector((int)run, &irq_cfgx[run], apic->target_cpus());
		if (!err) {
			found = (int)run;
			break;
		}
		len = 0;
	}
	spin_unlock_irqrestore(&vector_lock, flags);
	if (found)
		for (int k = 0; k < count; k++)
			dynamic_irq_init_keep_chip_data((unsigned)(found + k));
	return found;
}

extern "C" int create_irq(void)
{
	int irq = create_irq_nr((unsigned)nr_irqs_gsi, 1, 0);
	return irq ? irq : -1;
}

extern "C" void destroy_irq(unsigned int irq)
{
	dynamic_irq_cleanup_keep_chip_data(irq);
	unsigned long flags;
	spin_lock_irqsave(&vector_lock, flags);
	irq_cfg *cfg = irq_cfg_of(irq);
	if (cfg && cfg->vector)
		__clear_irq_vector((int)irq, cfg);
	spin_unlock_irqrestore(&vector_lock, flags);
}
