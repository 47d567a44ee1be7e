// Rt-mutexes: sleeping locks whose owner inherits the priority of its most
// urgent waiter, transitively along chains of owners that wait themselves.
// Unlock hands the lock to the top waiter as pending owner; a more urgent
// task may steal it before the pending owner runs.
#include "vorix/rtmutex.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp_lock.h"
#include "vorix/time.h"

// Ownership and two flag bits share one word, so an uncontended lock or unlock is a single
// compare-and-exchange; contention leads to the slow paths under wait_lock. A blocked task's
// waiter record sits in the lock's wait_list and, while it is the top waiter, also in the owner's
// pi_waiters, where it lends its priority. Blocking, giving up and priority changes may start the
// chain walk, which carries the change from owner to owner. Normal lock order is wait_lock, then
// pi_lock. The proxy functions queue a waiter for a task passed in by the caller.
#define WARN_ON(c) WARN_ON_AT(c, "kernel/rtmutex", __LINE__)

extern "C" {
// Bounds the chain walk: with 1024, the 1025th pass through retry gives up.
int max_lock_depth = 1024;
extern mutex kernel_sem;
}

// The raw word, flag bits included; it is not a usable task pointer while a flag is set.
static inline unsigned long owner_bits(const rt_mutex *lock) { return (unsigned long)lock->owner; }
static inline bool rt_mutex_owner_pending(const rt_mutex *lock) { return owner_bits(lock) & RT_MUTEX_OWNER_PENDING; }

// Rewrites the whole word, so a waiters bit left by mark_rt_mutex_waiters drops out when the wait
// list is empty, and the new owner can use the fast unlock again.
static void rt_mutex_set_owner(rt_mutex *lock, task_struct *owner, unsigned long mask)
{
	unsigned long val = (unsigned long)owner | mask;
	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	__atomic_store_n(&lock->owner, (task_struct *)val, __ATOMIC_RELEASE);
}

static inline void clear_rt_mutex_waiters(rt_mutex *lock)
{
	__atomic_store_n(&lock->owner, (task_struct *)(owner_bits(lock) & ~RT_MUTEX_HAS_WAITERS), __ATOMIC_RELEASE);
}

// An attempt that fails or gives up can leave the waiters bit set with nobody queued. Clearing it
// lets the owner release by compare-and-exchange again. Call with wait_lock held, as the list test
// and the store are separate steps.
static void fixup_rt_mutex_waiters(rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		clear_rt_mutex_waiters(lock);
}

// The word must equal old exactly, so any flag bit defeats the exchange: rt_mutex_unlock passes
// the bare current pointer and fails once the waiters bit is set.
static inline bool rt_mutex_cmpxchg(rt_mutex *lock, task_struct *old, task_struct *nw)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, nw, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// From now on the owner's atomic release fails and takes the slow path.
static void mark_rt_mutex_waiters(rt_mutex *lock)
{
	task_struct *old = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	// A failed exchange reloads old, so a fast lock or unlock racing with this loop is never
	// overwritten with a stale owner.
	while (!__atomic_compare_exchange_n(&lock->owner, &old,
					    (task_struct *)((unsigned long)old | RT_MUTEX_HAS_WAITERS), false,
					    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		;
}

// A lock defined as all zeroes gets its lists on first use.
static void init_lists(rt_mutex *lock) __requires(lock->wait_lock)
{
	if (unlikely(!lock->wait_list.node_list.next))
		plist_head_init(&lock->wait_list);
}

static void __rt_mutex_adjust_prio(task_struct *task) __requires(task->pi_lock)
{
	int prio = rt_mutex_getprio(task);
	if (task->prio != prio)
		task_setprio(task, prio);
}

extern "C" void rt_mutex_adjust_prio(task_struct *task)
{
	unsigned long flags;
	spin_lock_irqsave(&task->pi_lock, flags);
	__rt_mutex_adjust_prio(task);
	spin_unlock_irqrestore(&task->pi_lock, flags);
}

// Walk the chain of owners from task (referenced by the caller), requeueing
// each waiter at its task's priority and boosting or deboosting the owner.
static int rt_mutex_adjust_prio_chain(task_struct *task, int deadlock_detect, rt_mutex *orig_lock,
				      rt_mutex_waiter *orig_waiter, task_struct *top_task)
{
	// The last limit reported: the warning is not repeated until max_lock_depth changes.
	static int prev_max;
	rt_mutex *lock;
	rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
	int ret = 0, depth = 0;
	bool requeue = true;
	unsigned long flags;

retry:
	if (++depth > max_lock_depth) {
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, top_task->pid);
		}
		put_task_struct(task);
		return deadlock_detect ? -EDEADLK : 0;
	}
again:
	spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	// No lock is held between steps, so the task may have stopped waiting meanwhile. A null
	// waiter->task means it was already handed its lock or taken off the queue.
	if (!waiter || !waiter->task)
		goto out_unlock_pi;
	if (orig_waiter && !orig_waiter->task)
		goto out_unlock_pi;
	if (top_waiter && (!task_has_pi_waiters(task) || top_waiter != task_top_pi_waiter(task))) {
		// No priority to pass on from here; with detection the walk
		// still follows the owners, or a cycle closed by a waiter that
		// is not its owner's most urgent would go unreported.
		if (!deadlock_detect || !task_has_pi_waiters(task))
			goto out_unlock_pi;
		// Stays false for the rest of the walk: later owners are followed but no longer requeued
		// or boosted.
		requeue = false;
	}
	// Already queued at its current priority, so nothing changes further along the chain.
	if (!deadlock_detect && waiter->list_entry.prio == task->prio)
		goto out_unlock_pi;

	lock = waiter->lock;
	// This takes wait_lock inside pi_lock, against the normal order, so blocking here could
	// deadlock with a task doing it the other way. After a failure everything is read afresh,
	// since the task may no longer wait; jumping to again leaves depth uncounted.
	if (!spin_trylock(&lock->wait_lock)) {
		spin_unlock_irqrestore(&task->pi_lock, flags);
		cpu_relax();
		goto again;
	}
	// The chain has closed. If A holds L1 and blocks on L2, whose owner B waits for L1, the walk
	// starts at B with orig_lock L2 and finds L1 owned by A, the top_task. With detection that is
	// -EDEADLK; without it the walk just ends.
	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		spin_unlock(&lock->wait_lock);
		ret = deadlock_detect ? -EDEADLK : 0;
		goto out_unlock_pi;
	}

	if (!requeue) {
		spin_unlock_irqrestore(&task->pi_lock, flags);
		put_task_struct(task);
		task = rt_mutex_owner(lock);
		// Take the reference before wait_lock goes: after that the owner could release the lock
		// and exit.
		get_task_struct(task);
		spin_unlock(&lock->wait_lock);
		top_waiter = nullptr;
		goto retry;
	}

	// Remember who was on top before the requeue; the comparison below decides whether the owner's
	// pi_waiters must change. The node leaves the list before its prio is altered because the list
	// is sorted by it.
	top_waiter = rt_mutex_top_waiter(lock);
	plist_del(&waiter->list_entry, &lock->wait_list);
	waiter->list_entry.prio = task->prio;
	plist_add(&waiter->list_entry, &lock->wait_list);
	spin_unlock_irqrestore(&task->pi_lock, flags);
	put_task_struct(task);

	task = rt_mutex_owner(lock);
	get_task_struct(task);
	spin_lock_irqsave(&task->pi_lock, flags);
	// The waiter is on top now. With waiters at 40 and 50, if the second rises to 30, the entry of
	// the first leaves the owner's pi_waiters and the second goes in at 30.
	if (waiter == rt_mutex_top_waiter(lock)) {
		plist_del(&top_waiter->pi_list_entry, &task->pi_waiters);
		waiter->pi_list_entry.prio = waiter->list_entry.prio;
		plist_add(&waiter->pi_list_entry, &task->pi_waiters);
		__rt_mutex_adjust_prio(task);
	} else if (top_waiter == waiter) {
		// The waiter was on top and fell back. If it drops from 30 to 50 while another waits at
		// 40, that other one takes its place in the owner's pi_waiters, and the owner is adjusted
		// to it.
		plist_del(&waiter->pi_list_entry, &task->pi_waiters);
		waiter = rt_mutex_top_waiter(lock);
		waiter->pi_list_entry.prio = waiter->list_entry.prio;
		plist_add(&waiter->pi_list_entry, &task->pi_waiters);
		__rt_mutex_adjust_prio(task);
	}
	spin_unlock_irqrestore(&task->pi_lock, flags);

	top_waiter = rt_mutex_top_waiter(lock);
	spin_unlock(&lock->wait_lock);
	// A waiter that is not on top leaves the owner's priority as it was. After a fall from the
	// top, waiter already names the new top waiter, so the walk goes on.
	if (!deadlock_detect && waiter != top_waiter)
		goto out_put_task;
	goto retry;

out_unlock_pi:
	spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
	put_task_struct(task);
	return ret;
}

// The pending owner gives way to a more urgent task; its boost from the
// lock's top waiter moves to the thief.
static bool try_to_steal_lock(rt_mutex *lock, task_struct *task)
{
	task_struct *pendowner = rt_mutex_owner(lock);
	unsigned long flags;

	// An owner that has claimed the lock cannot be displaced, only one still marked pending.
	if (!rt_mutex_owner_pending(lock))
		return false;
	// The pending owner itself arrives to claim the lock it was handed.
	if (pendowner == task)
		return true;
	spin_lock_irqsave(&pendowner->pi_lock, flags);
	// Lower numbers are more urgent: a pending owner at 50 yields to a task at 40, but not to one
	// at 50 or 60.
	if (task->prio >= pendowner->prio) {
		spin_unlock_irqrestore(&pendowner->pi_lock, flags);
		return false;
	}
	if (likely(!rt_mutex_has_waiters(lock))) {
		spin_unlock_irqrestore(&pendowner->pi_lock, flags);
		return true;
	}
	rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
	plist_del(&next->pi_list_entry, &pendowner->pi_waiters);
	__rt_mutex_adjust_prio(pendowner);
	spin_unlock_irqrestore(&pendowner->pi_lock, flags);

	// When the thief is itself the top waiter, its own record must not go on its own pi_waiters.
	if (likely(next->task != task)) {
		spin_lock_irqsave(&task->pi_lock, flags);
		plist_add(&next->pi_list_entry, &task->pi_waiters);
		__rt_mutex_adjust_prio(task);
		spin_unlock_irqrestore(&task->pi_lock, flags);
	}
	return true;
}

// wait_lock held.
static bool try_to_take_rt_mutex(rt_mutex *lock, task_struct *task)
{
	// Mark first, then look at the owner. With the bit set a fast unlock fails and has to wait for
	// wait_lock, so the owner cannot let go unnoticed between this test and the queueing of a
	// waiter.
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock) && !try_to_steal_lock(lock, task))
		return false;
	rt_mutex_set_owner(lock, task, 0);
	return true;
}

// Queue waiter for task and boost the owner; wait_lock held (interrupts
// off, flags saved by the caller).
static int task_blocks_on_rt_mutex(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task,
				   int detect_deadlock, unsigned long flags) __requires(lock->wait_lock)
{
	task_struct *owner = rt_mutex_owner(lock);
	// With an empty queue this stays the new waiter, and the plist_del below then meets a freshly
	// initialised node that is on no list.
	rt_mutex_waiter *top_waiter = waiter;
	bool chain_walk = false;

	spin_lock(&task->pi_lock);
	// Bring the priority up to date first, as both nodes are queued with it.
	__rt_mutex_adjust_prio(task);
	waiter->task = task;
	waiter->lock = lock;
	plist_node_init(&waiter->list_entry, task->prio);
	plist_node_init(&waiter->pi_list_entry, task->prio);
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	plist_add(&waiter->list_entry, &lock->wait_list);
	task->pi_blocked_on = waiter;
	spin_unlock(&task->pi_lock);

	if (waiter == rt_mutex_top_waiter(lock)) {
		spin_lock(&owner->pi_lock);
		plist_del(&top_waiter->pi_list_entry, &owner->pi_waiters);
		plist_add(&waiter->pi_list_entry, &owner->pi_waiters);
		__rt_mutex_adjust_prio(owner);
		// An owner that is blocked too must be requeued on the lock it waits for, which is the
		// chain walk's work.
		if (owner->pi_blocked_on)
			chain_walk = true;
		spin_unlock(&owner->pi_lock);
	} else if (detect_deadlock) {
		// Not the top waiter, so there is no boost to pass on, but a cycle may still have been
		// closed.
		chain_walk = true;
	}
	if (!chain_walk)
		return 0;

	// The walk takes wait_locks itself, so this one is dropped and the reference keeps the owner
	// alive; the walk puts it. The lock may be handed to the waiter meanwhile, so callers must
	// look at waiter->task again before trusting the result.
	get_task_struct(owner);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	int res = rt_mutex_adjust_prio_chain(owner, detect_deadlock, lock, waiter, task);
	spin_lock_irq(&lock->wait_lock);
	return res;
}

// Hand the lock to the top waiter as pending owner; wait_lock held.
static void wakeup_next_waiter(rt_mutex *lock)
{
	spin_lock(&current->pi_lock);
	rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
	BUG_ON(waiter->lock != lock);
	plist_del(&waiter->list_entry, &lock->wait_list);
	plist_del(&waiter->pi_list_entry, &current->pi_waiters);
	task_struct *pendowner = waiter->task;
	// A null task tells the sleeper that it has been picked: it skips schedule and tries to take
	// the lock.
	waiter->task = nullptr;
	// The woken task needs wait_lock to get any further, so it cannot look at the owner before the
	// pending mark below is stored.
	wake_up_process(pendowner);
	rt_mutex_set_owner(lock, pendowner, RT_MUTEX_OWNER_PENDING);
	spin_unlock(&current->pi_lock);

	spin_lock(&pendowner->pi_lock);
	WARN_ON(!pendowner->pi_blocked_on);
	WARN_ON(pendowner->pi_blocked_on != waiter);
	WARN_ON(pendowner->pi_blocked_on && pendowner->pi_blocked_on->lock != lock);
	pendowner->pi_blocked_on = nullptr;
	// The next waiter in line now lends its priority to the pending owner instead of to current.
	if (rt_mutex_has_waiters(lock)) {
		rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
		plist_add(&next->pi_list_entry, &pendowner->pi_waiters);
	}
	spin_unlock(&pendowner->pi_lock);
}

// Take a queued waiter off the lock and deboost the owner; wait_lock
// held. The waiter's task need not be current (a failed proxy lock).
static void remove_waiter(rt_mutex *lock, rt_mutex_waiter *waiter, unsigned long flags)
	__requires(lock->wait_lock)
{
	// Must be read before the waiter is dequeued.
	bool first = waiter == rt_mutex_top_waiter(lock);
	task_struct *owner = rt_mutex_owner(lock);
	task_struct *task = waiter->task;
	bool chain_walk = false;

	spin_lock(&task->pi_lock);
	plist_del(&waiter->list_entry, &lock->wait_list);
	waiter->task = nullptr;
	task->pi_blocked_on = nullptr;
	spin_unlock(&task->pi_lock);

	// A task that deadlocked on its own lock boosted itself: undo that too.
	if (first && owner) {
		spin_lock(&owner->pi_lock);
		plist_del(&waiter->pi_list_entry, &owner->pi_waiters);
		if (rt_mutex_has_waiters(lock)) {
			rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
			plist_add(&next->pi_list_entry, &owner->pi_waiters);
		}
		__rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
		spin_unlock(&owner->pi_lock);
	}
	WARN_ON(!plist_node_empty(&waiter->pi_list_entry));
	if (!chain_walk)
		return;
	get_task_struct(owner);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	// Detection is off, since this walk only spreads the lower priority. orig_waiter is null
	// because the waiter has already left the queue.
	rt_mutex_adjust_prio_chain(owner, 0, lock, nullptr, task);
	spin_lock_irq(&lock->wait_lock);
}

// Puts a blocked task back in line with its current priority and passes the change along the
// chain. Does nothing if the task is not blocked or is queued at the right priority already.
extern "C" void rt_mutex_adjust_pi(task_struct *task)
{
	unsigned long flags;
	spin_lock_irqsave(&task->pi_lock, flags);
	rt_mutex_waiter *waiter = task->pi_blocked_on;
	if (!waiter || waiter->list_entry.prio == task->prio) {
		spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	spin_unlock_irqrestore(&task->pi_lock, flags);
	// The chain walk drops this reference.
	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, 0, nullptr, nullptr, task);
}

// A killable sleeper hit by a fatal signal keeps waiting for the lock,
// but must not spin: it sleeps uninterruptibly from then on.
static long sleep_state(int state)
{
	if (state == TASK_KILLABLE && fatal_signal_pending(current))
		return TASK_UNINTERRUPTIBLE;
	return state;
}

// The wait loop; wait_lock held with interrupts off.
static int __rt_mutex_slowlock(rt_mutex *lock, int state, rt_timeout *timeout, rt_mutex_waiter *waiter,
			       int detect_deadlock, unsigned long flags) __requires(lock->wait_lock)
{
	int ret = 0;

	for (;;) {
		// Tried before signals and the timeout are looked at, so a lock that can be had wins over
		// both.
		if (try_to_take_rt_mutex(lock, current))
			break;
		if (unlikely(state == TASK_INTERRUPTIBLE)) {
			if (signal_pending(current))
				ret = -EINTR;
			// If a signal is pending as well, -ETIMEDOUT replaces -EINTR.
			if (timeout && rt_timeout_expired(timeout))
				ret = -ETIMEDOUT;
			if (ret)
				break;
		}
		// Null on a first pass without a queued waiter, and again when the lock was handed over
		// but stolen before this task ran; it then queues anew.
		if (!waiter->task) {
			ret = task_blocks_on_rt_mutex(lock, waiter, current, detect_deadlock, flags);
			// The lock was handed over while the chain walk had wait_lock dropped, so even a
			// deadlock result is out of date.
			if (unlikely(!waiter->task)) {
				ret = 0;
				continue;
			}
			if (unlikely(ret))
				break;
		}
		spin_unlock_irq(&lock->wait_lock);
		// The task state was set before wait_lock was dropped, so a wake-up that comes between
		// this test and schedule is not lost.
		if (waiter->task) {
			if (timeout)
				rt_timeout_sleep(timeout);
			else
				schedule();
		}
		spin_lock_irq(&lock->wait_lock);
		set_current_state(sleep_state(state));
	}
	return ret;
}

// The big kernel lock is not held across the sleep. The caller holds it
// only when its lock_depth says so, which the analysis cannot follow.
// Returns the depth to restore, or -1.
static int drop_kernel_lock(rt_mutex *lock, unsigned long flags) __requires(lock->wait_lock) __no_lock_analysis
{
	int saved_lock_depth = current->lock_depth;
	if (likely(saved_lock_depth < 0))
		return -1;
	current->lock_depth = -1;
	// The failed attempt before this call left the waiters bit set, and nobody may be queued yet
	// when wait_lock is dropped.
	fixup_rt_mutex_waiters(lock);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	mutex_unlock(&kernel_sem);
	spin_lock_irq(&lock->wait_lock);
	return saved_lock_depth;
}

// Takes the big lock back only when drop_kernel_lock gave it up.
static void retake_kernel_lock(int saved_lock_depth) __no_lock_analysis
{
	if (likely(saved_lock_depth < 0))
		return;
	mutex_lock(&kernel_sem);
	current->lock_depth = saved_lock_depth;
}

static int rt_mutex_slowlock(rt_mutex *lock, int state, rt_timeout *timeout, int detect_deadlock)
{
	rt_mutex_waiter waiter{};
	unsigned long flags;
	int ret;

	plist_node_init(&waiter.list_entry, 0);
	plist_node_init(&waiter.pi_list_entry, 0);
	spin_lock_irqsave(&lock->wait_lock, flags);
	init_lists(lock);
	if (try_to_take_rt_mutex(lock, current)) {
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}

	// This may drop wait_lock for a while, so the wait loop begins with a fresh attempt at the
	// lock.
	int saved_lock_depth = drop_kernel_lock(lock, flags);

	set_current_state(sleep_state(state));
	if (timeout)
		rt_timeout_start(timeout);
	ret = __rt_mutex_slowlock(lock, state, timeout, &waiter, detect_deadlock, flags);
	set_current_state(TASK_RUNNING);
	// Still queued: the wait ended in an error, or the lock was taken without being handed over.
	if (unlikely(waiter.task))
		remove_waiter(lock, &waiter, flags);
	fixup_rt_mutex_waiters(lock);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (timeout)
		rt_timeout_cancel(timeout);
	// Without the lock, current must not keep a boost that came from it.
	if (unlikely(ret))
		rt_mutex_adjust_prio(current);
	// Done last, with wait_lock released and the task running again, because mutex_lock may sleep.
	retake_kernel_lock(saved_lock_depth);
	return ret;
}

static void rt_mutex_slowunlock(rt_mutex *lock)
{
	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	// The waiters bit can bring the owner here although the list is empty, when a contender marked
	// the lock but has not queued.
	if (!rt_mutex_has_waiters(lock)) {
		__atomic_store_n(&lock->owner, (task_struct *)nullptr, __ATOMIC_RELEASE);
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		return;
	}
	wakeup_next_waiter(lock);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	// The top waiter's entry has left current's pi_waiters by now, so this ends the boost it gave.
	rt_mutex_adjust_prio(current);
}

extern "C" {

void __rt_mutex_init(rt_mutex *lock, const char *name)
{
	lock->owner = nullptr;
	spin_lock_init(&lock->wait_lock);
	plist_head_init(&lock->wait_list);
}

void rt_mutex_destroy(rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }

void rt_mutex_lock(rt_mutex *lock)
{
	might_sleep();
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return;
	(void)rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}

int rt_mutex_lock_interruptible(rt_mutex *lock, int detect_deadlock)
{
	might_sleep();
	// Detection goes through the slow path even for a free lock, which is then taken at the first
	// attempt.
	if (!detect_deadlock && likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}

int rt_mutex_lock_killable(rt_mutex *lock, int detect_deadlock)
{
	might_sleep();
	if (!detect_deadlock && likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_KILLABLE, nullptr, detect_deadlock);
}

int rt_mutex_timed_lock(rt_mutex *lock, rt_timeout *timeout, int detect_deadlock)
{
	might_sleep();
	if (!detect_deadlock && likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	// The sleep is interruptible too, so callers can see -EINTR as well as -ETIMEDOUT.
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}

// Returns 1 when the lock was taken and 0 when not, the reverse of the error-returning lock
// functions.
int rt_mutex_trylock(rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 1;
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&lock->wait_lock, flags);
	// Not recursive: an attempt on a lock already held by the caller fails.
	if (likely(rt_mutex_owner(lock) != current)) {
		init_lists(lock);
		ret = try_to_take_rt_mutex(lock, current);
		fixup_rt_mutex_waiters(lock);
	}
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

void rt_mutex_unlock(rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, current, nullptr)))
		return;
	rt_mutex_slowunlock(lock);
}

// Takes no lock itself, so the caller must keep the wait list from changing.
task_struct *rt_mutex_next_owner(rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		return nullptr;
	return rt_mutex_top_waiter(lock)->task;
}

void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner)
{
	__rt_mutex_init(lock, nullptr);
	rt_mutex_set_owner(lock, proxy_owner, 0);
}

// Only clears the owner: nobody is woken, and the waiters bit stays while the list is not empty.
void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *proxy_owner)
{
	rt_mutex_set_owner(lock, nullptr, 0);
}

// Returns 1 when the lock was taken for task, 0 when the waiter was queued or already handed the
// lock, or an error with the waiter off the queue.
int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task, int detect_deadlock)
{
	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	mark_rt_mutex_waiters(lock);
	if (!rt_mutex_owner(lock) || try_to_steal_lock(lock, task)) {
		rt_mutex_set_owner(lock, task, 0);
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 1;
	}
	int ret = task_blocks_on_rt_mutex(lock, waiter, task, detect_deadlock, flags);
	if (ret && !waiter->task)
		ret = 0;
	// A refused waiter must not stay queued: its record lives on the
	// stack of a task that will leave without it.
	if (ret && waiter->task)
		remove_waiter(lock, waiter, flags);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

// Waits in current on a waiter that may already be queued by rt_mutex_start_proxy_lock. The timer
// is neither started nor cancelled here; that is left to the caller.
int rt_mutex_finish_proxy_lock(rt_mutex *lock, rt_timeout *to, rt_mutex_waiter *waiter, int detect_deadlock)
{
	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter, detect_deadlock, flags);
	set_current_state(TASK_RUNNING);
	if (unlikely(waiter->task))
		remove_waiter(lock, waiter, flags);
	fixup_rt_mutex_waiters(lock);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (unlikely(ret))
		rt_mutex_adjust_prio(current);
	return ret;
}

}  // extern "C"
