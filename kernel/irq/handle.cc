// Running a line's handler chain, the two built-in chips, and the report
// for an interrupt on a line nobody set up.
#include "asm/irqflags.h"
#include "vorix/bitops.h"
#include "vorix/irqdesc.h"
#include "vorix/kallsyms.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

extern "C" void add_interrupt_randomness(int irq);

static void print_symbol_of(const void *fn)
{
	char sym[KSYM_SYMBOL_LEN];
	sprint_symbol(sym, (unsigned long)fn);
	printk("%s\n", sym);
}

// Runs with desc->lock (from the chip's ack) and without (from the bad-line
// flow handler); it only prints.
static void print_irq_desc(unsigned int irq, irq_desc *desc) __no_lock_analysis
{
	static const struct {
		unsigned int bit;
		const char *name;
	} bits[] = {
		{IRQ_INPROGRESS, "IRQ_INPROGRESS"}, {IRQ_DISABLED, "IRQ_DISABLED"},
		{IRQ_PENDING, "IRQ_PENDING"},	    {IRQ_REPLAY, "IRQ_REPLAY"},
		{IRQ_AUTODETECT, "IRQ_AUTODETECT"}, {IRQ_WAITING, "IRQ_WAITING"},
		{IRQ_LEVEL, "IRQ_LEVEL"},	    {IRQ_MASKED, "IRQ_MASKED"},
		{IRQ_NOPROBE, "IRQ_NOPROBE"},	    {IRQ_NOREQUEST, "IRQ_NOREQUEST"},
		{IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
	};
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->count, desc->unhandled);
	printk("->handle_irq():  %p, ", (void *)desc->handle_irq);
	print_symbol_of((const void *)desc->handle_irq);
	printk("->chip(): %p, ", desc->chip);
	print_symbol_of(desc->chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action) {
		printk("->action->handler(): %p, ", (void *)desc->action->handler);
		print_symbol_of((const void *)desc->action->handler);
	}
	for (const auto &b : bits)
		if (desc->status & b.bit)
			printk("%14s set\n", b.name);
}

static void ack_bad(unsigned int irq)
{
	print_irq_desc(irq, irq_to_desc(irq));
	ack_bad_irq(irq);
}

static void noop(unsigned int) {}
static unsigned int noop_ret(unsigned int) { return 0; }

extern "C" {
irq_chip no_irq_chip = {
	.name = "none",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = ack_bad,
	.end = noop,
};

irq_chip dummy_irq_chip = {
	.name = "dummy",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = noop,
	.mask = noop,
	.unmask = noop,
	.end = noop,
};

void handle_bad_irq(unsigned int irq, irq_desc *desc)
{
	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(irq, desc);
	ack_bad_irq(irq);
}

int irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }
}

// One-shot lines skip the primary handler: the line stays masked and the
// thread does all the work.
static int handle_irq_action(unsigned int irq, irq_action *action)
{
	irq_desc *desc = irq_to_desc(irq);
	if (irq_desc_status_snapshot(desc) & IRQ_ONE_SHOT_LINE) {
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		desc->oneshot_mask |= action->oneshot_bit;
		spin_unlock_irqrestore(&desc->lock, flags);
		return IRQ_WAKE_THREAD;
	}
	return action->handler((int)irq, action->cookie);
}

extern "C" int handle_IRQ_event(unsigned int irq, irq_action *action)
{
	int retval = 0;
	unsigned long status = 0;

	if (!(action->flags & IRQF_DISABLED))
		local_irq_enable();
	do {
		int ret = handle_irq_action(irq, action);
		switch (ret) {
		case IRQ_WAKE_THREAD:
			ret = IRQ_HANDLED;
			if (unlikely(!action->thread_function)) {
				if (!test_and_set_bit(IRQTF_WARNED, &action->thread_state))
					printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no "
					       "thread function available.",
					       irq, action->name);
				break;
			}
			// A thread that died on its own is never woken again.
			// The line counts the thread busy from here, so that
			// synchronize_irq waits for a run that has not begun.
			if (!test_bit(IRQTF_DIED, &action->thread_state)) {
				if (!test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_state))
					atomic_inc(&irq_to_desc(irq)->busy_threads);
				wake_up_process(action->thread);
			}
			status |= action->flags;
			break;
		case IRQ_HANDLED:
			status |= action->flags;
			break;
		default:
			break;
		}
		retval |= ret;
		action = action->next;
	} while (action);

	if (status & IRQF_ENTROPY)
		add_interrupt_randomness((int)irq);
	local_irq_disable();
	return retval;
}
