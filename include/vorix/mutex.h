#pragma once
// Sleeping locks with one owner. Waiters queue in arrival order and sleep
// in the scheduler; a released mutex wakes the first waiter, which then
// competes again (there is no hand-over). The debugging checks are always
// on: every operation takes the wait lock.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"

struct thread_info;
struct task_struct;

struct __capability("mutex") mutex {
	atomic_t count;		/* 1 unlocked, 0 locked, negative: waiters possible */
	spinlock_t wait_lock;
	list_head wait_list;	/* in arrival order */
	thread_info *owner;
	void *magic;		/* the mutex itself once initialised */
};

// One sleeping task, on its stack.
struct mutex_waiter {
	list_head list;
	task_struct *task;
	void *magic;
};

#define __MUTEX_INITIALIZER(lockname) \
	{ATOMIC_INIT(1), __RAW_SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((lockname).wait_list), nullptr, &(lockname)}
#define DEFINE_MUTEX(m) mutex m = __MUTEX_INITIALIZER(m)

__BEGIN_C
void __mutex_init(mutex *lock, const char *name, void *key);
// Process context only; they may sleep.
void mutex_lock(mutex *lock) __acquires(lock);
// 0, or -EINTR when a signal (a fatal one for the killable form) arrived.
[[nodiscard]] int mutex_lock_interruptible(mutex *lock) __try_acquires(0, lock);
[[nodiscard]] int mutex_lock_killable(mutex *lock) __try_acquires(0, lock);
// 1 when the mutex was taken, 0 when somebody holds it; never sleeps.
[[nodiscard]] int mutex_trylock(mutex *lock) __try_acquires(1, lock);
void mutex_unlock(mutex *lock) __releases(lock);
// Unlocks without waking a waiter (true when one waits); the caller has
// mutex_wake_waiter run later where tasks may be woken. Any context.
bool mutex_unlock_nowake(mutex *lock) __releases(lock);
void mutex_wake_waiter(mutex *lock);
void mutex_destroy(mutex *lock);
// Decrements cnt; returns 1 holding lock when that brought it to 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock) __try_acquires(1, lock);
__END_C

#define mutex_init(m) __mutex_init((m), #m, nullptr)
static inline int mutex_is_locked(mutex *lock) { return atomic_read(&lock->count) != 1; }

#ifdef __cplusplus
#include "vorix/lock_guard.h"
// Holds a mutex for the rest of a block.
using mutex_guard = lock_guard<mutex, mutex_lock, mutex_unlock>;
#endif
