#pragma once
// The per-processor timer wheel, for the wheel's own code, the timer list
// file and the tests.
#include "asm/page.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

struct notifier_block;

#define TVN_BITS 6
#define TVR_BITS 8
#define TVN_SIZE (1 << TVN_BITS)
#define TVR_SIZE (1 << TVR_BITS)
#define TVN_MASK (TVN_SIZE - 1)
#define TVR_MASK (TVR_SIZE - 1)

struct tvec_base {
	spinlock_t lock;
	timer_list *running __guarded_by(lock);	/* the callback running now */
	wait_queue_head_t running_waiters;
	unsigned long clock __guarded_by(lock);	/* next jiffy to process */
	list_head level1[TVR_SIZE] __guarded_by(lock);
	list_head level2[TVN_SIZE] __guarded_by(lock);
	list_head level3[TVN_SIZE] __guarded_by(lock);
	list_head level4[TVN_SIZE] __guarded_by(lock);
	list_head level5[TVN_SIZE] __guarded_by(lock);
};
static_assert(sizeof(tvec_base) <= 4 * PAGE_SIZE);
// The wheel's clock read without its lock: the softirq's early test, which
// __run_timers makes again under the lock, and the emergency dump.
static inline unsigned long tvec_clock_snapshot(const tvec_base *base) __no_lock_analysis { return base->clock; }
// The callback running now, for the emergency dump, which takes no lock.
static inline timer_list *tvec_running_snapshot(const tvec_base *base) __no_lock_analysis
{
	return READ_ONCE(base->running);
}
// Cleared without the lock once the callback has returned, so that a
// spinning del_timer_sync is let go before the softirq gives way; a reader
// under the lock that still sees the timer tries again.
static inline void tvec_running_done(tvec_base *base) __no_lock_analysis { WRITE_ONCE(base->running, nullptr); }
static_assert(alignof(tvec_base) >= 2);

__BEGIN_C
extern tvec_base boot_tvec_bases;
extern tvec_base *tvec_bases[NR_CPUS];
int timer_cpu_notify(notifier_block *self, unsigned long action, void *hcpu);
__END_C
