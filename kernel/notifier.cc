// Notifier chains and the kernel's own chains for reboot, die and idle
// events. A walk remembers the next block before calling a callback, so a
// callback may unregister its own block.
#include "asm/kdebug.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock.h"
#include "vorix/vmalloc.h"

// Stops at the first block of lower priority.
static int notifier_chain_register(notifier_block **nl, notifier_block *n)
{
	while (*nl) {
		// Equal priorities do not stop the walk, so blocks of one priority run in the order they
		// were registered. With 10, 5, 5 in the chain, a new 7 goes after the 10 and a new 5 goes
		// last.
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	// The block's own link must be set before the block is published, or a walker without a lock
	// could follow a stale next.
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

// Registering a block that is already in the chain does nothing and still returns 0. The search
// may end at the first lower priority because the chain is sorted, which holds only while a
// registered block's priority stays unchanged.
static int notifier_chain_cond_register(notifier_block **nl, notifier_block *n)
{
	while (*nl) {
		if (*nl == n)
			return 0;
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

static int notifier_chain_unregister(notifier_block **nl, notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			// nl is the address of the link that leads to n, so the head needs no special case.
			// n->next is left as it was, so a walker standing on n can still go on.
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

// Returns the last callback's result, or NOTIFY_DONE if none ran. nr_to_call limits the calls; -1
// counts down away from zero and so stands for the whole chain.
static int notifier_call_chain(notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	int ret = NOTIFY_DONE;
	notifier_block *nb = rcu_dereference(*nl);

	while (nb && nr_to_call) {
		notifier_block *next_nb = rcu_dereference(nb->next);

		ret = nb->notifier_call(nb, val, v);
		// Added to, never reset, so the caller sets the start value. The block that stops the walk
		// is counted too: if the second of three stops it, the count grows by 2.
		if (nr_calls)
			(*nr_calls)++;
		if ((ret & NOTIFY_STOP_MASK) == NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

extern "C" {
int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *n)
{
	unsigned long flags;

	// The lock orders writers only. Interrupts are off so that a handler on this processor cannot
	// spin on a lock its own processor holds.
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_register(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

// Callers walk without a lock: wait until none can still see the block.
int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *n)
{
	unsigned long flags;

	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_unregister(&nh->head, n);
	// Dropped before the wait, which sleeps and so must not happen under a spinlock; the caller
	// must be able to sleep as well.
	spin_unlock_irqrestore(&nh->lock, flags);
	synchronize_sched();
	return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	// Callbacks run inside this read section, so they must not sleep.
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// Before the scheduler runs nothing else does, and sleeping locks must
// not be taken yet. From then on other processors may walk the chain (the
// initcalls run with them up).
int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);

	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *n)
{
	// Takes the semaphore in every system state, unlike the plain registration, so the caller must
	// be allowed to sleep.
	down_write(&nh->rwsem);
	int ret = notifier_chain_cond_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);

	// Waits for walks under way, so once this returns none of them is still in the block's
	// callback. A callback that came here from a walk of the same chain would wait for itself.
	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;

	// An empty chain is common: skip the semaphore then.
	if (rcu_dereference(nh->head)) {
		// The check above is only a hint; the walk reads the head again under the semaphore. A
		// block registered just after the check misses this event.
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// Raw chains take no lock at all: the caller must keep registration, removal and walks apart.
int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
			      int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);

	// Orders writers only; walkers never take the mutex.
	mutex_lock(&nh->mutex);
	int ret = notifier_chain_register(&nh->head, n);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);

	mutex_lock(&nh->mutex);
	int ret = notifier_chain_unregister(&nh->head, n);
	mutex_unlock(&nh->mutex);
	// Waits for the walks that may still hold the block, after which its owner may free it. Called
	// from a callback of the same chain, it would wait for its own read section.
	synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	// The index names the reader count that was raised and must go back to the matching unlock.
	// Callbacks may sleep here, as SRCU permits it.
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// Before the head is shared.
void srcu_init_notifier_head(srcu_notifier_head *nh) __no_lock_analysis
{
	mutex_init(&nh->mutex);
	// The set-up can fail and this function has no result to report it with, so the kernel stops.
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

// The kernel's chains.
BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static ATOMIC_NOTIFIER_HEAD(die_chain);
static ATOMIC_NOTIFIER_HEAD(idle_notifier);

int register_reboot_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

// Debuggers, probes and watchdogs see every trap first.
int notify_die(enum die_val val, const char *str, regs_frame *regs, long err, int trap, int sig)
{
	// Lives on this stack, so a callback must not keep the pointer after it returns.
	die_args args = {.regs = regs, .str = str, .err = err, .trapnr = trap, .signr = sig};
	return atomic_notifier_call_chain(&die_chain, val, &args);
}

// A callback may run from any fault, vmalloc'ed code included.
int register_die_notifier(notifier_block *nb)
{
	// Must come before the registration, since the next trap on any processor may already call the
	// block.
	vmalloc_sync_all();
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }
EXPORT_SYMBOL(register_die_notifier);
EXPORT_SYMBOL(unregister_die_notifier);

int register_idle_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&idle_notifier, nb); }
int unregister_idle_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&idle_notifier, nb);
}
// Callbacks get no data, only val. Their result is dropped, though a stop still ends the walk.
void notify_idle(unsigned long val) { atomic_notifier_call_chain(&idle_notifier, val, nullptr); }
}
