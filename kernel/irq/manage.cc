// Installing and removing handlers, handler threads, enable/disable
// nesting, wake-up enabling, trigger types and the resend rule.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/irqdesc.h"
#include "vorix/kallsyms.h"
#include "vorix/kthread.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

#define MANAGE_FILE "kernel/irq/manage"
#define IRQ_THREAD_PRIO 50

// Services of the spurious-interrupt, affinity and procfs code.
extern "C" {
void register_irq_proc(unsigned int irq, irq_desc *desc);
void register_handler_proc(unsigned int irq, irq_action *action);
void unregister_handler_proc(unsigned int irq, irq_action *action);
void rand_initialize_irq(int irq);
}

extern "C" {
void synchronize_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	bool inprogress;
	do {
		while (irq_desc_status_snapshot(desc) & IRQ_INPROGRESS)
			cpu_relax();
		// The flag may have been set again between the spin and the lock.
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		inprogress = desc->status & IRQ_INPROGRESS;
		spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
	wait_event(desc->thread_waiters, !atomic_read(&desc->busy_threads));
}

void irq_set_thread_affinity(irq_desc *desc)
{
	for (irq_action *action = desc->action; action; action = action->next)
		if (action->thread)
			set_bit(IRQTF_AFFINITY, &action->thread_state);
}

void check_irq_resend(irq_desc *desc, unsigned int irq)
{
	unsigned int status = desc->status;
	desc->chip->enable(irq);
	// Level lines resend themselves while the device holds them; only an
	// edge that arrived while disabled needs the controller's replay.
	if ((status & (IRQ_LEVEL | IRQ_PENDING | IRQ_REPLAY)) == IRQ_PENDING) {
		desc->status = (desc->status & ~IRQ_PENDING) | IRQ_REPLAY;
		if (desc->chip->retrigger)
			desc->chip->retrigger(irq);
	}
}

void __disable_irq(irq_desc *desc, unsigned int irq, bool suspend)
{
	if (suspend) {
		if (!desc->action || (desc->action->flags & IRQF_KEEP_AWAKE))
			return;
		desc->status |= IRQ_SUSPENDED_LINE;
	}
	if (!desc->depth++) {
		desc->status |= IRQ_DISABLED;
		desc->chip->disable(irq);
	}
}

void __enable_irq(irq_desc *desc, unsigned int irq, bool resume)
{
	if (resume) {
		if (!(desc->status & IRQ_SUSPENDED_LINE)) {
			if (!desc->action || !(desc->action->flags & IRQF_RESUME_ALWAYS))
				return;
			desc->depth++;
		}
		desc->status &= ~IRQ_SUSPENDED_LINE;
	}
	switch (desc->depth) {
	case 0:
	err_out:
		WARN_AT(1, MANAGE_FILE, 284, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
		break;
	case 1: {
		if (desc->status & IRQ_SUSPENDED_LINE)
			goto err_out;
		desc->status = (desc->status & ~IRQ_DISABLED) | IRQ_NOPROBE;
		// A one-shot line is unmasked by its thread, not here.
		if (!desc->oneshot_mask)
			check_irq_resend(desc, irq);
		desc->depth--;
		break;
	}
	default:
		desc->depth--;
	}
}

void disable_irq_nosync(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	chip_bus_lock(desc);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	__disable_irq(desc, irq, false);
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
}

void disable_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	disable_irq_nosync(irq);
	if (irq_desc_action_snapshot(desc))
		synchronize_irq(irq);
}

void enable_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	chip_bus_lock(desc);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	__enable_irq(desc, irq, false);
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
}

static int set_irq_wake_real(unsigned int irq, unsigned int on)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc->chip->set_wake ? desc->chip->set_wake(irq, on) : -ENXIO;
}

int set_irq_wake(unsigned int irq, unsigned int on)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (on) {
		if (desc->wake_count++ == 0) {
			ret = set_irq_wake_real(irq, 1);
			if (ret)
				desc->wake_count = 0;
			else
				desc->status |= IRQ_WAKE_ARMED;
		}
	} else if (desc->wake_count == 0) {
		WARN_AT(1, MANAGE_FILE, 372, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_count == 0) {
		ret = set_irq_wake_real(irq, 0);
		if (ret)
			desc->wake_count = 1;
		else
			desc->status &= ~IRQ_WAKE_ARMED;
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || (irq_desc_status_snapshot(desc) & IRQ_NOREQUEST))
		return 0;
	// Under the lock: a free_irq elsewhere may unlink and free the action.
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_action *action = desc->action;
	if (action && (irqflags & action->flags & IRQF_SHARED_LINE))
		action = nullptr;
	spin_unlock_irqrestore(&desc->lock, flags);
	return !action;
}

void compat_irq_chip_set_default_handler(irq_desc *desc)
{
	if (desc->handle_irq == handle_bad_irq)
		desc->handle_irq = nullptr;
}

int __irq_set_trigger(irq_desc *desc, unsigned int irq, unsigned long flags)
{
	irq_chip *chip = desc->chip;
	if (!chip || !chip->set_type)
		return 0;
	int ret = chip->set_type(irq, (unsigned int)(flags & IRQF_TRIGGER_MASK));
	if (ret) {
		char sym[KSYM_SYMBOL_LEN];
		sprint_symbol(sym, (unsigned long)chip->set_type);
		printk(KERN_ERR "setting trigger mode %d for irq %u failed (%s)\n",
		       (int)(flags & IRQF_TRIGGER_MASK), irq, sym);
		return ret;
	}
	unsigned int type = (unsigned int)(flags & IRQF_TRIGGER_MASK);
	if (type & (IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW))
		type |= IRQ_LEVEL;
	desc->status = (desc->status & ~(IRQ_LEVEL | IRQ_TYPE_SENSE_MASK)) | type;
	// set_type may have moved the line to another chip.
	if (chip != desc->chip)
		irq_chip_set_defaults(desc->chip);
	return 0;
}

static int irq_nested_primary_handler(int irq, void *)
{
	WARN_AT(1, MANAGE_FILE, 474, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}
}

static int irq_wait_for_interrupt(irq_action *action)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_state)) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		schedule();
	}
	return -1;
}

// A one-shot line was left masked by the flow handler; the thread that
// has now served the device opens it again. Its bit leaves the line's
// mask with the run, or enable_irq would never open the line again. The
// flow handler marks the line masked only after the chain: a thread done
// before that would find nothing to open and leave the line shut for
// good, so it waits for the handler first.
static void irq_finalize_oneshot(irq_action *action, irq_desc *desc)
{
	for (;;) {
		while (irq_desc_status_snapshot(desc) & IRQ_INPROGRESS)
			cpu_relax();
		chip_bus_lock(desc);
		spin_lock_irq(&desc->lock);
		if (!(desc->status & IRQ_INPROGRESS))
			break;
		spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
	}
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_state))
		desc->oneshot_mask &= ~action->oneshot_bit;
	if (!(desc->status & IRQ_DISABLED) && (desc->status & IRQ_MASKED)) {
		desc->status &= ~IRQ_MASKED;
		desc->chip->unmask((unsigned int)action->line);
	}
	spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

static void irq_thread_check_affinity(irq_desc *desc, irq_action *action)
{
	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_state))
		return;
	cpumask_t mask;
	spin_lock_irq(&desc->lock);
	cpumask_copy(&mask, &desc->affinity);
	spin_unlock_irq(&desc->lock);
	(void)set_cpus_allowed_ptr(current, &mask);
}

// A run the flow handler asked for (and counted busy) is done or dropped.
static void irq_thread_done(irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->busy_threads) && waitqueue_active(&desc->thread_waiters))
		wake_up_all(&desc->thread_waiters);
}

// The run the thread served is over: a one-shot line opens again and the
// line counts one busy thread less.
static void irq_thread_end_run(irq_action *action, irq_desc *desc)
{
	if (irq_desc_status_snapshot(desc) & IRQ_ONE_SHOT_LINE)
		irq_finalize_oneshot(action, desc);
	irq_thread_done(desc);
}

static int irq_thread(void *data)
{
	auto *action = (irq_action *)data;
	sched_param param = {.sched_priority = IRQ_THREAD_PRIO};
	irq_desc *desc = irq_to_desc((unsigned int)action->line);
	task_struct *tsk = current;

	(void)sched_setscheduler(tsk, SCHED_FIFO, &param);
	tsk->extra_flags |= PFE_HARDIRQ;
	tsk->irqaction = action;

	while (!irq_wait_for_interrupt(action)) {
		irq_thread_check_affinity(desc, action);
		action->thread_function(action->line, action->cookie);
		irq_thread_end_run(action, desc);
	}

	__set_current_state(TASK_RUNNING);
	if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_state))
		irq_thread_done(desc);
	if (irq_desc_status_snapshot(desc) & IRQ_ONE_SHOT_LINE) {
		// The flow handler may be about to mark this action; let it finish.
		for (;;) {
			spin_lock_irq(&desc->lock);
			if (!(desc->status & IRQ_INPROGRESS))
				break;
			spin_unlock_irq(&desc->lock);
			while (irq_desc_status_snapshot(desc) & IRQ_INPROGRESS)
				cpu_relax();
		}
		unsigned long was = desc->oneshot_mask;
		if (!test_bit(IRQTF_RUNTHREAD, &action->thread_state))
			desc->oneshot_mask &= ~action->oneshot_bit;
		if (was && !desc->oneshot_mask && !(desc->status & IRQ_DISABLED))
			desc->chip->unmask((unsigned int)action->line);
		spin_unlock_irq(&desc->lock);
		// A run asked for meanwhile never comes.
		if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_state))
			irq_thread_done(desc);
	}
	tsk->irqaction = nullptr;
	return 0;
}

extern "C" void exit_irq_thread(void)
{
	task_struct *tsk = current;
	if (!tsk->irqaction)
		return;
	irq_action *action = tsk->irqaction;
	irq_desc *desc = irq_to_desc((unsigned int)action->line);
	printk(KERN_ERR "exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm,
	       tsk->pid, action->line);
	set_bit(IRQTF_DIED, &action->thread_state);
	// It dies serving a run (the loop is the only way on to exit): the run
	// ends here, or its one-shot line stays masked and free_irq waits on
	// it for good.
	irq_thread_end_run(action, desc);
	if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_state))
		irq_thread_done(desc);
	tsk->irqaction = nullptr;
}

static void stop_action_thread(irq_action *action)
{
	task_struct *t = action->thread;
	if (!t)
		return;
	action->thread = nullptr;
	if (!test_bit(IRQTF_DIED, &action->thread_state))
		kthread_stop(t);
	put_task_struct(t);
}

static int __setup_irq(unsigned int irq, irq_desc *desc, irq_action *new_action)
{
	if (!desc)
		return -EINVAL;
	if (desc->chip == &no_irq_chip)
		return -ENOSYS;

	if (new_action->flags & IRQF_ENTROPY)
		rand_initialize_irq((int)irq);

	if (irq_desc_status_snapshot(desc) & IRQ_NESTED_LINE) {
		if (!new_action->thread_function)
			return -EINVAL;
		// The parent line's thread calls the thread function directly.
		new_action->handler = irq_nested_primary_handler;
	} else if (new_action->thread_function) {
		task_struct *t = kthread_create(irq_thread, new_action, "irq/%d-%s", irq,
						new_action->name);
		if (IS_ERR(t))
			return (int)PTR_ERR(t);
		get_task_struct(t);
		new_action->thread = t;
	}

	int ret = 0;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_action **link = &desc->action;
	irq_action *old = *link;
	bool shared = old != nullptr;
	unsigned long thread_mask = 0;
	bool affinity_chosen = false;
	if (old) {
		if (!((old->flags & new_action->flags) & IRQF_SHARED_LINE) ||
		    ((old->flags ^ new_action->flags) & IRQF_TRIGGER_MASK)) {
			ret = -EBUSY;
			goto mismatch;
		}
		do {
			thread_mask |= old->oneshot_bit;
			link = &old->next;
			old = *link;
		} while (old);
	}
	// Computed as an int, as the mask bits of the line are defined.
	new_action->oneshot_bit = (unsigned long)(long)(int)(1u << __builtin_ctzl(~thread_mask));

	if (!shared) {
		irq_chip_set_defaults(desc->chip);
		// The line's wait head was set up with its descriptor and is
		// not set up again: a free_irq of the line's last handler may
		// still sleep on it, waiting for that handler's thread.
		if (new_action->flags & IRQF_TRIGGER_MASK) {
			ret = __irq_set_trigger(desc, irq, new_action->flags & IRQF_TRIGGER_MASK);
			if (ret)
				goto mismatch;
		} else {
			compat_irq_chip_set_default_handler(desc);
		}
		desc->status &= ~(IRQ_AUTODETECT | IRQ_WAITING | IRQ_ONE_SHOT_LINE | IRQ_INPROGRESS |
				  IRQ_SPURIOUS_OFF);
		if (new_action->flags & IRQF_ONE_SHOT)
			desc->status |= IRQ_ONE_SHOT_LINE;
		if (desc->msi)
			new_action->flags |= IRQF_DISABLED;
		if (!(desc->status & IRQ_NOAUTOEN)) {
			desc->depth = 0;
			desc->status &= ~IRQ_DISABLED;
			desc->chip->startup(irq);
		} else {
			desc->depth = 1;
		}
		if (new_action->flags & IRQF_FIXED_AFFINITY)
			desc->status |= IRQ_NO_REBALANCE;
		affinity_chosen = !setup_affinity(irq, desc);
	} else if ((new_action->flags & IRQF_TRIGGER_MASK) &&
		   (new_action->flags & IRQF_TRIGGER_MASK) != (desc->status & IRQ_TYPE_SENSE_MASK)) {
		printk(KERN_WARNING "IRQ %d uses trigger mode %d; requested %d\n", irq,
		       (int)(desc->status & IRQ_TYPE_SENSE_MASK),
		       (int)(new_action->flags & IRQF_TRIGGER_MASK));
	}

	new_action->line = (int)irq;
	// A caller's own record may come back after remove_irq with the link
	// it had in its old place on the chain.
	new_action->next = nullptr;
	*link = new_action;
	desc->count = 0;
	desc->unhandled = 0;
	if (affinity_chosen)
		irq_set_thread_affinity(desc);

	if (shared && (desc->status & IRQ_SPURIOUS_OFF)) {
		desc->status &= ~IRQ_SPURIOUS_OFF;
		__enable_irq(desc, irq, false);
	}
	spin_unlock_irqrestore(&desc->lock, flags);

	if (new_action->thread)
		wake_up_process(new_action->thread);
	register_irq_proc(irq, desc);
	new_action->dir = nullptr;
	register_handler_proc(irq, new_action);
	return 0;

mismatch:
	spin_unlock_irqrestore(&desc->lock, flags);
	stop_action_thread(new_action);
	return ret;
}

extern "C" int setup_irq(unsigned int irq, irq_action *act)
{
	return __setup_irq(irq, irq_to_desc(irq), act);
}

static irq_action *__free_irq(unsigned int irq, void *cookie)
{
	irq_desc *desc = irq_to_desc(irq);
	WARN_AT(in_interrupt(), MANAGE_FILE, 955, "Trying to free IRQ %d from IRQ context!\n", irq);
	if (!desc)
		return nullptr;

	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_action **link = &desc->action;
	irq_action *action;
	for (;;) {
		action = *link;
		if (!action) {
			spin_unlock_irqrestore(&desc->lock, flags);
			WARN_AT(1, MANAGE_FILE, 971, "Trying to free already-free IRQ %d\n", irq);
			return nullptr;
		}
		if (action->cookie == cookie)
			break;
		link = &action->next;
	}
	*link = action->next;
	if (!desc->action) {
		desc->status |= IRQ_DISABLED;
		if (desc->chip->shutdown)
			desc->chip->shutdown(irq);
		else
			desc->chip->disable(irq);
	}
	spin_unlock_irqrestore(&desc->lock, flags);

	unregister_handler_proc(irq, action);
	synchronize_irq(irq);
	stop_action_thread(action);
	return action;
}

extern "C" {
void remove_irq(unsigned int irq, irq_action *act) { __free_irq(irq, act->cookie); }

void free_irq(unsigned int irq, void *cookie)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	chip_bus_lock(desc);
	kfree(__free_irq(irq, cookie));
	chip_bus_sync_unlock(desc);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *cookie)
{
	if ((irqflags & (IRQF_SHARED_LINE | IRQF_DISABLED)) == (IRQF_SHARED_LINE | IRQF_DISABLED))
		printk(KERN_WARNING "IRQ %d/%s: IRQF_DISABLED is not guaranteed on shared IRQs\n", irq,
		       devname);

	// A shared line finds the action to free by its cookie.
	if ((irqflags & IRQF_SHARED_LINE) && !cookie)
		return -EINVAL;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || (irq_desc_status_snapshot(desc) & IRQ_NOREQUEST))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	auto *action = (irq_action *)kzalloc(sizeof(irq_action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_function = thread_fn;
	action->flags = irqflags;
	action->name = devname;
	action->cookie = cookie;

	chip_bus_lock(desc);
	int ret = __setup_irq(irq, desc, action);
	chip_bus_sync_unlock(desc);
	if (ret)
		kfree(action);
	return ret;
}
}
