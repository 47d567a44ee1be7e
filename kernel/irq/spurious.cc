// Lines that fire with no handler claiming them: counted, reported and,
// past 99900 of 100000, switched off and polled; the "irqfixup" and
// "irqpoll" modes poll the other lines for misrouted interrupts.
#define MODULE_PARAM_PREFIX "spurious."
#include "asm/irqflags.h"
#include "asm/stacktrace.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/jiffies.h"
#include "vorix/kallsyms.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"

static int irqfixup;

extern "C" {
int noirqdebug;
}

#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)
static void poll_spurious_irqs(unsigned long dummy);
static DEFINE_TIMER(poll_spurious_irq_timer, poll_spurious_irqs, 0, 0);

// Runs the shared handlers of one line; 1 when one of them claimed it.
static int try_one_irq(int irq, irq_desc *desc)
{
	int ok = 0, work = 0;
	spin_lock(&desc->lock);
	if (desc->status & IRQ_INPROGRESS) {
		// The processor running the chain looks again when told.
		if (desc->action && (desc->action->flags & IRQF_SHARED_LINE))
			desc->status |= IRQ_PENDING;
		spin_unlock(&desc->lock);
		return ok;
	}
	desc->status |= IRQ_INPROGRESS;
	irq_action *action = desc->action;
	spin_unlock(&desc->lock);
	while (action) {
		if (action->flags & IRQF_SHARED_LINE) {
			if (action->handler(irq, action->cookie) == IRQ_HANDLED)
				ok = 1;
		}
		action = action->next;
	}
	local_irq_disable();
	spin_lock(&desc->lock);
	action = desc->action;
	while ((desc->status & IRQ_PENDING) && action) {
		work = 1;
		spin_unlock(&desc->lock);
		handle_IRQ_event((unsigned)irq, action);
		spin_lock(&desc->lock);
		desc->status &= ~IRQ_PENDING;
	}
	desc->status &= ~IRQ_INPROGRESS;
	if (work && desc->chip && desc->chip->end)
		desc->chip->end((unsigned)irq);
	spin_unlock(&desc->lock);
	return ok;
}

static int misrouted_irq(int irq)
{
	int ok = 0;
	for (int i = 1; i < nr_irqs; i++) {
		if (i == irq)
			continue;
		irq_desc *desc = irq_to_desc((unsigned)i);
		if (desc && try_one_irq(i, desc))
			ok = 1;
	}
	return ok;
}

static void poll_spurious_irqs(unsigned long)
{
	for (int i = 1; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc((unsigned)i);
		if (!desc || !(irq_desc_status_snapshot(desc) & IRQ_SPURIOUS_OFF))
			continue;
		unsigned long flags;
		local_irq_save(flags);
		try_one_irq(i, desc);
		local_irq_restore(flags);
	}
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static void __report_bad_irq(unsigned int irq, irq_desc *desc, int action_ret)
{
	if (action_ret != IRQ_HANDLED && action_ret != IRQ_NONE)
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	for (irq_action *action = irq_desc_action_snapshot(desc); action; action = action->next) {
		printk(KERN_ERR "[<%p>]", (void *)action->handler);
		printk(" (%pS)", (void *)action->handler);
		printk("\n");
	}
}

static int report_budget = 100;

static void report_bad_irq(unsigned int irq, irq_desc *desc, int action_ret)
{
	if (report_budget > 0) {
		report_budget--;
		__report_bad_irq(irq, desc, action_ret);
	}
}

static bool irq_polls_line(const irq_desc *desc)
{
	irq_action *action = irq_desc_action_snapshot(desc);
	return action && (action->flags & IRQF_POLL_LINE);
}

extern "C" void note_interrupt(unsigned int irq, irq_desc *desc, int action_ret)
{
	if (action_ret != IRQ_HANDLED) {
		if (time_after(jiffies, desc->last_unhandled + HZ / 10))
			desc->unhandled = 1;
		else
			desc->unhandled++;
		desc->last_unhandled = jiffies;
		if (action_ret != IRQ_NONE)
			report_bad_irq(irq, desc, action_ret);
	}
	if (irqfixup && (action_ret == IRQ_NONE ||
			 (irqfixup >= 2 && (irq == 0 || irq_polls_line(desc))))) {
		int ok = misrouted_irq((int)irq);
		if (action_ret == IRQ_NONE)
			desc->unhandled -= (unsigned)ok;
	}
	desc->count++;
	if (desc->count < 100000)
		return;
	desc->count = 0;
	if (desc->unhandled > 99900) {
		// The line is stuck: report it, switch it off and poll it instead.
		__report_bad_irq(irq, desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		// disable_irq and enable_irq elsewhere change the same fields.
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		desc->status |= IRQ_DISABLED | IRQ_SPURIOUS_OFF;
		desc->depth++;
		desc->chip->disable(irq);
		spin_unlock_irqrestore(&desc->lock, flags);
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->unhandled = 0;
}

static int __init noirqdebug_setup(char *str)
{
	noirqdebug = 1;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);
module_param(noirqdebug, bool, 0644);

static int __init irqfixup_setup(char *str)
{
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);
module_param(irqfixup, int, 0644);

static int __init irqpoll_setup(char *str)
{
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);
