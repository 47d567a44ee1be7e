#pragma once
// Counting semaphores: up to count holders; a release with waiters hands
// the semaphore straight to the first of them. up() may be called from any
// context and by any task.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"

struct semaphore {
	spinlock_t lock;
	unsigned int count __guarded_by(lock);	/* further holders admitted */
	list_head wait_list __guarded_by(lock);	/* in arrival order */
};

#define __SEMAPHORE_INITIALIZER(name, n) {__RAW_SPIN_LOCK_UNLOCKED, (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

// Before the semaphore is shared.
static inline void sema_init(semaphore *sem, int val) __no_lock_analysis
{
	spin_lock_init(&sem->lock);
	sem->count = (unsigned)val;
	INIT_LIST_HEAD(&sem->wait_list);
}

__BEGIN_C
void down(semaphore *sem);
// 0, or -EINTR when a signal (a fatal one for the killable form) arrived.
[[nodiscard]] int down_interruptible(semaphore *sem);
[[nodiscard]] int down_killable(semaphore *sem);
// 0 when taken (note the sense), 1 when not; never sleeps.
[[nodiscard]] int down_trylock(semaphore *sem);
// 0, or -ETIME when the jiffies ran out first.
[[nodiscard]] int down_timeout(semaphore *sem, long jiffies);
void up(semaphore *sem);
__END_C
