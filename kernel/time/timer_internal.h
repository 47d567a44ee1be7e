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
	timer_list *running;		/* the callback running now; lock */
	wait_queue_head_t running_waiters;
	unsigned long clock __guarded_by(lock);	/* next jiffy to process */
	list_head level1[TVR_SIZE];
	list_head level2[TVN_SIZE];
	list_head level3[TVN_SIZE];
	list_head level4[TVN_SIZE];
	list_head level5[TVN_SIZE];
};
static_assert(sizeof(tvec_base) <= 4 * PAGE_SIZE);
// The wheel's clock read without its lock: the softirq's early test, which
// __run_timers makes again under the lock, and the emergency dump.
static inline unsigned long tvec_clock_snapshot(const tvec_base *base) __no_lock_analysis { return base->clock; }
static_assert(alignof(tvec_base) >= 2);

__BEGIN_C
extern tvec_base boot_tvec_bases;
extern tvec_base *tvec_bases[NR_CPUS];
int timer_cpu_notify(notifier_block *self, unsigned long action, void *hcpu);
__END_C
