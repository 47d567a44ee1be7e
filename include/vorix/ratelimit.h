#pragma once
// Rate limits for repeated messages (lib/ratelimit.cc): at most `burst`
// events per `interval` ticks; suppressed events are counted and reported
// when the next window opens.
#include "vorix/compiler.h"
#include "vorix/config.h"
#include "vorix/spinlock_types.h"

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	spinlock_t lock;
	int interval;		/* ticks; 0 = no limit */
	int burst;
	int printed __guarded_by(lock);
	int missed __guarded_by(lock);
	unsigned long begin __guarded_by(lock);	/* tick count of the window start, 0 = none open */
};

#define RATELIMIT_STATE_INIT(name, interval, burst) \
	{__RAW_SPIN_LOCK_UNLOCKED, (interval), (burst), 0, 0, 0}
#define DEFINE_RATELIMIT_STATE(name, interval, burst) \
	ratelimit_state name = RATELIMIT_STATE_INIT(name, interval, burst)

__BEGIN_C
// 1 if the event may proceed now, 0 if it is suppressed. Never waits: a
// state that another processor is updating means "suppress".
int __ratelimit(ratelimit_state *rs);
extern ratelimit_state printk_ratelimit_state;
__END_C
