// Stand-in read-copy update until the scheduler and the grace-period
// machinery exist. It is correct only while one processor runs and no
// reader can be preempted: then a reader is in progress exactly while the
// nesting count is non-zero (an interrupt that arrives inside a reader
// sees the count too). A callback queued with no reader in progress runs
// at once; the others run at the outermost rcu_read_unlock.
#include "asm/irqflags.h"
#include "vorix/rcupdate.h"

static int rcu_nesting;
static rcu_head *rcu_waiting;
static rcu_head **rcu_waiting_tail = &rcu_waiting;

static void rcu_run_waiting(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_head *list = rcu_waiting;
	rcu_waiting = nullptr;
	rcu_waiting_tail = &rcu_waiting;
	local_irq_restore(flags);
	while (list) {
		rcu_head *next = list->next;
		list->func(list);
		list = next;
	}
}

extern "C" {
void __rcu_read_lock(void)
{
	rcu_nesting++;
	barrier();
}

void __rcu_read_unlock(void)
{
	barrier();
	if (--rcu_nesting == 0 && READ_ONCE(rcu_waiting))
		rcu_run_waiting();
}

void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
	unsigned long flags;
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	if (rcu_nesting) {
		*rcu_waiting_tail = head;
		rcu_waiting_tail = &head->next;
		local_irq_restore(flags);
		return;
	}
	local_irq_restore(flags);
	func(head);
}
}
