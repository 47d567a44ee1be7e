// Per-line set-up of controller, flow handler and controller data, the
// controller defaults, and the flow handlers that drive each kind of
// controller around the handler chain.
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/irqdesc.h"
#include "vorix/msi.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// Configures interrupt lines and runs their flow handlers. The setters work on a line's descriptor
// and give up when there is none; set_irq_chip also fills in missing startup, shutdown, enable and
// disable callbacks. The flow handlers other than the per-CPU one drop desc->lock while the
// actions run and set IRQ_INPROGRESS for that time, so another CPU or a disable can reach the
// descriptor meanwhile. Status bits carry what happened in between, which is why they are tested
// again once the lock is back.
#define CHIP_FILE "kernel/irq/chip"

static void default_enable(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	irq_desc_locked(desc);
	desc->chip->unmask(irq);
	desc->status &= ~IRQ_MASKED;
}
// The line is left unmasked here. If it fires while IRQ_DISABLED is set, the level, edge and
// fasteoi handlers mask it then, and the last two also note it as IRQ_PENDING.
static void default_disable(unsigned int) {}
static unsigned int default_startup(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	irq_desc_locked(desc);
	desc->status &= ~IRQ_MASKED;
	desc->chip->enable(irq);
	return 0;
}
static void default_shutdown(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	irq_desc_locked(desc);
	desc->chip->mask(irq);
	desc->status |= IRQ_MASKED;
}
static void noop(unsigned int) {}

// Fills the chip in place, so it must be writable; a second call changes nothing. disable has to
// be settled before shutdown, whose default depends on it.
extern "C" void irq_chip_set_defaults(irq_chip *chip)
{
	if (!chip->enable)
		chip->enable = default_enable;
	if (!chip->disable)
		chip->disable = default_disable;
	if (!chip->startup)
		chip->startup = default_startup;
	// A chip whose disable does nothing must still stop the line when its
	// last handler goes: the default masks it.
	if (!chip->shutdown)
		chip->shutdown = chip->disable != default_disable ? chip->disable : default_shutdown;
	if (!chip->name)
		chip->name = chip->fallback_name;
	if (!chip->end)
		chip->end = noop;
}

static void dynamic_irq_init_x(unsigned int irq, bool keep_chip_data)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		WARN_AT(1, CHIP_FILE, 28, KERN_ERR "Trying to initialize invalid IRQ%d\n", irq);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->status = IRQ_DISABLED;
	desc->chip = &no_irq_chip;
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->msi = nullptr;
	desc->flow_data = nullptr;
	if (!keep_chip_data)
		desc->chip_data = nullptr;
	desc->action = nullptr;
	desc->count = 0;
	desc->unhandled = 0;
	cpumask_setall(&desc->affinity);
	cpumask_clear(&desc->pending_affinity);
	spin_unlock_irqrestore(&desc->lock, flags);
}

static void dynamic_irq_cleanup_x(unsigned int irq, bool keep_chip_data)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		WARN_AT(1, CHIP_FILE, 80, KERN_ERR "Trying to cleanup invalid IRQ%d\n", irq);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	// A line that still has a handler is left untouched, and the lock is dropped before the
	// warning is printed.
	if (desc->action) {
		spin_unlock_irqrestore(&desc->lock, flags);
		WARN_AT(1, CHIP_FILE, 88, KERN_ERR "Destroying IRQ%d without calling free_irq\n", irq);
		return;
	}
	desc->msi = nullptr;
	desc->flow_data = nullptr;
	if (!keep_chip_data)
		desc->chip_data = nullptr;
	desc->handle_irq = handle_bad_irq;
	desc->chip = &no_irq_chip;
	desc->name = nullptr;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		desc->kstat_irqs[cpu] = 0;
	spin_unlock_irqrestore(&desc->lock, flags);
}

extern "C" {
void dynamic_irq_init(unsigned int irq) { dynamic_irq_init_x(irq, false); }
void dynamic_irq_init_keep_chip_data(unsigned int irq) { dynamic_irq_init_x(irq, true); }
void dynamic_irq_cleanup(unsigned int irq) { dynamic_irq_cleanup_x(irq, false); }
void dynamic_irq_cleanup_keep_chip_data(unsigned int irq) { dynamic_irq_cleanup_x(irq, true); }

int set_irq_chip(unsigned int irq, irq_chip *chip)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		WARN_AT(1, CHIP_FILE, 134, KERN_ERR "Trying to install chip for IRQ%d\n", irq);
		return -EINVAL;
	}
	if (!chip)
		chip = &no_irq_chip;
	// Done before the chip is put in the descriptor, so that nobody reaches it from there with
	// these callbacks still empty. A null chip has become no_irq_chip by now and gets the defaults
	// too.
	irq_chip_set_defaults(chip);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->chip = chip;
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int set_irq_type(unsigned int irq, unsigned int type)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		printk(KERN_ERR "Trying to set irq type for IRQ%d\n", irq);
		return -ENODEV;
	}
	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		return 0;
	unsigned long flags;
	// The bus lock goes outside the spinlock because a controller on a slow bus may sleep in it.
	// Such a chip can write out its changes in the matching unlock, after the spinlock is dropped.
	chip_bus_lock(desc);
	spin_lock_irqsave(&desc->lock, flags);
	int ret = __irq_set_trigger(desc, irq, type);
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	return ret;
}

int set_irq_data(unsigned int irq, void *data)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		printk(KERN_ERR "Trying to install controller data for IRQ%d\n", irq);
		return -EINVAL;
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->flow_data = data;
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int set_irq_msi(unsigned int irq, msi_desc *entry)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		printk(KERN_ERR "Trying to install msi data for IRQ%d\n", irq);
		return -EINVAL;
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->msi = entry;
	// A null entry only detaches the old one, whose own irq field stays as it was.
	if (entry)
		entry->irq = irq;
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int set_irq_chip_data(unsigned int irq, void *data)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		printk(KERN_ERR "Trying to install chip data for IRQ%d\n", irq);
		return -EINVAL;
	}
	if (!desc->chip) {
		printk(KERN_ERR "BUG: bad set_irq_chip_data(IRQ#%d)\n", irq);
		return -EINVAL;
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->chip_data = data;
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

void set_irq_nested_thread(unsigned int irq, int nest)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (nest)
		desc->status |= IRQ_NESTED_LINE;
	else
		desc->status &= ~IRQ_NESTED_LINE;
	spin_unlock_irqrestore(&desc->lock, flags);
}

static void set_probe_bit(unsigned int irq, bool noprobe, const char *msg)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		printk(msg, irq);
#pragma GCC diagnostic pop
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (noprobe)
		desc->status |= IRQ_NOPROBE;
	else
		desc->status &= ~IRQ_NOPROBE;
	spin_unlock_irqrestore(&desc->lock, flags);
}
void set_irq_probe(unsigned int irq)
{
	set_probe_bit(irq, false, KERN_ERR "Trying to mark IRQ%d probeable\n");
}
void set_irq_noprobe(unsigned int irq)
{
	set_probe_bit(irq, true, KERN_ERR "Trying to mark IRQ%d non-probeable\n");
}
}

static void mask_ack_irq(irq_desc *desc, unsigned int irq)
{
	// Masking comes before the acknowledge, so a level line still asserted cannot fire again in
	// between. A chip without mask_ack must have mask; ack is optional.
	if (desc->chip->mask_ack) {
		desc->chip->mask_ack(irq);
	} else {
		desc->chip->mask(irq);
		if (desc->chip->ack)
			desc->chip->ack(irq);
	}
}

// Call with desc->lock dropped. noirqdebug turns off the check for interrupts that no handler
// claims.
static void run_chain(unsigned int irq, irq_desc *desc, irq_action *action)
{
	int ret = handle_IRQ_event(irq, action);
	if (!noirqdebug)
		note_interrupt(irq, desc, ret);
}

extern "C" {
// Level lines stay masked while the chain runs, so a second interrupt
// cannot arrive before the device has been serviced.
void handle_level_irq(unsigned int irq, irq_desc *desc)
{
	spin_lock(&desc->lock);
	mask_ack_irq(desc, irq);
	// Another CPU is running the chain. This one leaves the line masked, and the other settles the
	// mask when it is done.
	if (desc->status & IRQ_INPROGRESS)
		goto out_unlock;
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	kstat_incr_irqs_this_cpu(irq, desc);
	{
		irq_action *action = desc->action;
		// With no handler, or while disabled, the line stays masked, or an asserted level would
		// interrupt without end. IRQ_WAITING is already cleared above, which is how autoprobing
		// learns that the line fired.
		if (!action || (desc->status & IRQ_DISABLED))
			goto out_unlock;
		desc->status |= IRQ_INPROGRESS;
		spin_unlock(&desc->lock);
		run_chain(irq, desc, action);
		spin_lock(&desc->lock);
	}
	desc->status &= ~IRQ_INPROGRESS;
	// A one-shot line stays masked beyond the chain so that its threaded handler can finish first.
	// IRQ_DISABLED is tested again because the line may have been disabled while the lock was
	// dropped.
	if (desc->status & IRQ_ONE_SHOT_LINE)
		desc->status |= IRQ_MASKED;
	else if (!(desc->status & IRQ_DISABLED) && desc->chip->unmask)
		desc->chip->unmask(irq);
out_unlock:
	spin_unlock(&desc->lock);
}

// Edge lines are acknowledged at once and stay unmasked; an edge that
// arrives while the chain runs elsewhere is replayed by the running CPU.
void handle_edge_irq(unsigned int irq, irq_desc *desc)
{
	spin_lock(&desc->lock);
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING | IRQ_ONE_SHOT_LINE);
	if ((desc->status & (IRQ_INPROGRESS | IRQ_DISABLED)) || !desc->action) {
		desc->status |= IRQ_PENDING | IRQ_MASKED;
		mask_ack_irq(desc, irq);
		goto out_unlock;
	}
	kstat_incr_irqs_this_cpu(irq, desc);
	// Acknowledged before the chain runs: an edge after this point is latched anew, while a later
	// acknowledge could wipe out one that came during the run.
	if (desc->chip->ack)
		desc->chip->ack(irq);
	desc->status |= IRQ_INPROGRESS;
	// Say CPU 0 runs the chain when a new edge reaches CPU 1, which sees IRQ_INPROGRESS, sets
	// IRQ_PENDING and IRQ_MASKED, masks the line and leaves. CPU 0 then finds IRQ_PENDING,
	// unmasks, clears both bits and runs the chain once more. A disable in the meantime ends the
	// loop with IRQ_PENDING still set.
	do {
		irq_action *action = desc->action;
		if (unlikely(!action)) {
			desc->chip->mask(irq);
			break;
		}
		// The pending edge masked the line; the handler will serve it.
		if ((desc->status & (IRQ_PENDING | IRQ_MASKED | IRQ_DISABLED)) ==
		    (IRQ_PENDING | IRQ_MASKED)) {
			desc->chip->unmask(irq);
			desc->status &= ~IRQ_MASKED;
		}
		// Cleared before the lock is dropped, so an edge during the run sets it afresh and is not
		// lost.
		desc->status &= ~IRQ_PENDING;
		spin_unlock(&desc->lock);
		run_chain(irq, desc, action);
		spin_lock(&desc->lock);
	} while ((desc->status & (IRQ_PENDING | IRQ_DISABLED)) == IRQ_PENDING);
	desc->status &= ~IRQ_INPROGRESS;
out_unlock:
	spin_unlock(&desc->lock);
}

// For controllers that hold a line back until told the interrupt is over. Each path, early exits
// included, ends in eoi; without it the line could stay blocked.
void handle_fasteoi_irq(unsigned int irq, irq_desc *desc)
{
	spin_lock(&desc->lock);
	if (desc->status & IRQ_INPROGRESS)
		goto out;
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	kstat_incr_irqs_this_cpu(irq, desc);
	{
		irq_action *action = desc->action;
		if (unlikely(!action || (desc->status & IRQ_DISABLED))) {
			desc->status |= IRQ_PENDING;
			if (desc->chip->mask)
				desc->chip->mask(irq);
			goto out;
		}
		// Masked ahead of the chain, since the eoi below would otherwise let the line fire again
		// before its thread has run.
		if (desc->status & IRQ_ONE_SHOT_LINE) {
			if (desc->chip->mask)
				desc->chip->mask(irq);
			desc->status |= IRQ_MASKED;
		}
		desc->status |= IRQ_INPROGRESS;
		desc->status &= ~IRQ_PENDING;
		spin_unlock(&desc->lock);
		run_chain(irq, desc, action);
		spin_lock(&desc->lock);
		desc->status &= ~IRQ_INPROGRESS;
	}
out:
	desc->chip->eoi(irq);
	spin_unlock(&desc->lock);
}

// Calls nothing on the chip, for lines that need no controller work around the chain. An interrupt
// that comes during a run, while disabled or without a handler is dropped, not marked pending.
void handle_simple_irq(unsigned int irq, irq_desc *desc)
{
	spin_lock(&desc->lock);
	if (unlikely(desc->status & IRQ_INPROGRESS))
		goto out_unlock;
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	kstat_incr_irqs_this_cpu(irq, desc);
	{
		irq_action *action = desc->action;
		if (unlikely(!action || (desc->status & IRQ_DISABLED)))
			goto out_unlock;
		desc->status |= IRQ_INPROGRESS;
		spin_unlock(&desc->lock);
		run_chain(irq, desc, action);
		spin_lock(&desc->lock);
	}
	desc->status &= ~IRQ_INPROGRESS;
out_unlock:
	spin_unlock(&desc->lock);
}

// Takes no lock and sets no IRQ_INPROGRESS: each processor gets its own interrupt on such a line,
// so several may be in here at once.
void handle_percpu_irq(unsigned int irq, irq_desc *desc)
{
	kstat_incr_irqs_this_cpu(irq, desc);
	if (desc->chip->ack)
		desc->chip->ack(irq);
	run_chain(irq, desc, irq_desc_action_snapshot(desc));
	if (desc->chip->eoi)
		desc->chip->eoi(irq);
}

// Runs in the parent line's handler thread, so the nested line's own
// thread function is called directly.
void handle_nested_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	__might_sleep(CHIP_FILE, 379, 0);
	spin_lock_irq(&desc->lock);
	kstat_incr_irqs_this_cpu(irq, desc);
	// Only the first action is run, and through its thread function, which must therefore be set.
	irq_action *action = desc->action;
	if (unlikely(!action || (desc->status & IRQ_DISABLED))) {
		spin_unlock_irq(&desc->lock);
		return;
	}
	desc->status |= IRQ_INPROGRESS;
	spin_unlock_irq(&desc->lock);
	int ret = action->thread_function((int)irq, action->cookie);
	if (!noirqdebug)
		note_interrupt(irq, desc, ret);
	spin_lock_irq(&desc->lock);
	desc->status &= ~IRQ_INPROGRESS;
	spin_unlock_irq(&desc->lock);
}

void __set_irq_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc) {
		printk(KERN_ERR "Trying to install type control for IRQ%d\n", irq);
		return;
	}
	if (!handle) {
		handle = handle_bad_irq;
	} else if (desc->chip == &no_irq_chip) {
		printk(KERN_WARNING "Trying to install %sinterrupt handler for IRQ%d\n",
		       is_chained ? "chained " : "", irq);
		// Any flow handler needs a chip to call; the dummy one does nothing.
		desc->chip = &dummy_irq_chip;
	}
	chip_bus_lock(desc);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	// Uninstalling: the line is masked if it has a real chip, and goes back to disabled with a
	// depth of 1.
	if (handle == handle_bad_irq) {
		if (desc->chip != &no_irq_chip)
			mask_ack_irq(desc, irq);
		desc->status |= IRQ_DISABLED;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;
	// A chained handler has no action whose request would enable the line, so it is started here,
	// after handle_irq is in place. IRQ_NOREQUEST and IRQ_NOPROBE keep drivers and autoprobing off
	// it.
	if (handle != handle_bad_irq && is_chained) {
		desc->status &= ~IRQ_DISABLED;
		desc->status |= IRQ_NOREQUEST | IRQ_NOPROBE;
		desc->depth = 0;
		desc->chip->startup(irq);
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
}

// The chip has to go in first: on a fresh line __set_irq_handler would otherwise find no_irq_chip,
// warn and install the dummy chip.
void set_irq_chip_and_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle)
{
	(void)set_irq_chip(irq, chip);
	__set_irq_handler(irq, handle, 0, nullptr);
}

void set_irq_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	(void)set_irq_chip(irq, chip);
	__set_irq_handler(irq, handle, 0, name);
}
}
