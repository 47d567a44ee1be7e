#pragma once
// Sleeping locks with priority inheritance (kernel/locking/rtmutex.cc): while a
// task waits, the owner runs at least at the waiter's priority, along the
// whole chain of owners that wait themselves.
#include "vorix/compiler.h"
#include "vorix/hrtimer.h"
#include "vorix/ktime.h"
#include "vorix/plist.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

#define RT_MUTEX_OWNER_PENDING 1UL	/* handed over, not yet taken */
#define RT_MUTEX_HAS_WAITERS 2UL	/* the owner's atomic release must fail */
#define RT_MUTEX_OWNER_MASKALL 3UL

struct rt_mutex {
	spinlock_t wait_lock;
	plist_head wait_list __guarded_by(wait_lock);	/* most urgent first */
	task_struct *owner;	/* low two bits: the flags above */
};

struct rt_mutex_waiter {
	plist_node list_entry;		/* in the lock's wait_list */
	plist_node pi_list_entry;	/* in the owner's pi_waiters while top waiter */
	task_struct *task;		/* null once handed the lock or removed */
	rt_mutex *lock;
};

// An absolute deadline on the monotonic or realtime clock for a lock or
// futex sleep: a timer sleeper whose task is cleared when it fires
// (kernel/locking/rtmutex_timeout.cc).
struct rt_timeout {
	hrtimer_sleeper sleeper;
};

__BEGIN_C
extern int max_lock_depth;

void __rt_mutex_init(rt_mutex *lock, const char *name);
void rt_mutex_destroy(rt_mutex *lock);
void rt_mutex_lock(rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex *lock, int detect_deadlock);
[[nodiscard]] int rt_mutex_lock_killable(rt_mutex *lock, int detect_deadlock);
[[nodiscard]] int rt_mutex_timed_lock(rt_mutex *lock, rt_timeout *timeout, int detect_deadlock);
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);
task_struct *rt_mutex_next_owner(rt_mutex *lock);
void rt_mutex_adjust_prio(task_struct *task);
void rt_mutex_adjust_pi(task_struct *task);

void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *proxy_owner);
[[nodiscard]] int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task,
					    int detect_deadlock);
[[nodiscard]] int rt_mutex_finish_proxy_lock(rt_mutex *lock, rt_timeout *to, rt_mutex_waiter *waiter,
					     int detect_deadlock);

// Deadlines: set up for the current task with the timer slack; started
// (task cleared at once when already past); passed; a sleep until woken
// or the deadline; the timer stopped.
void rt_timeout_init(rt_timeout *to, ktime_t expires, bool realtime);
void rt_timeout_start(rt_timeout *to);
bool rt_timeout_expired(rt_timeout *to);
void rt_timeout_sleep(rt_timeout *to);
void rt_timeout_cancel(rt_timeout *to);
// The scheduler's change of a task's effective priority (kernel/sched/policy.cc).
void task_setprio(task_struct *p, int prio);
__END_C

#define rt_mutex_init(l) __rt_mutex_init((l), nullptr)

static inline task_struct *rt_mutex_owner(const rt_mutex *lock)
{
	return (task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_OWNER_MASKALL);
}
static inline bool rt_mutex_is_locked(const rt_mutex *lock) { return lock->owner != nullptr; }
static inline bool rt_mutex_has_waiters(const rt_mutex *lock) { return !plist_head_empty(&lock->wait_list); }
static inline rt_mutex_waiter *rt_mutex_top_waiter(const rt_mutex *lock)
{
	return plist_first_entry(&lock->wait_list, rt_mutex_waiter, list_entry);
}
// A task record set up without the list (all zeroes) has no waiters.
static inline bool task_has_pi_waiters(const task_struct *p) __requires(p->pi_lock)
{
	return p->pi_waiters.node_list.next && !plist_head_empty(&p->pi_waiters);
}
static inline rt_mutex_waiter *task_top_pi_waiter(const task_struct *p) __requires(p->pi_lock)
{
	return plist_first_entry(&p->pi_waiters, rt_mutex_waiter, pi_list_entry);
}
// The priority a task runs at: its own, or its most urgent waiter's.
static inline int rt_mutex_getprio(task_struct *task) __requires(task->pi_lock)
{
	if (likely(!task_has_pi_waiters(task)))
		return task->normal_prio;
	int p = task_top_pi_waiter(task)->pi_list_entry.prio;
	return p < task->normal_prio ? p : task->normal_prio;
}
