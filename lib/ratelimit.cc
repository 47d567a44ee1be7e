// Event rate limiting over fixed windows of ticks.
#include "asm/irqflags.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/spinlock.h"

extern "C" int __ratelimit(ratelimit_state *rs)
{
	unsigned long flags;
	int ret;

	if (!rs->interval)
		return 1;

	// Whoever holds the state is printing already; this event is dropped.
	local_irq_save(flags);
	if (!spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		return 0;
	}

	if (!rs->begin)
		rs->begin = jiffies;

	if (time_after(jiffies, rs->begin + rs->interval)) {
		if (rs->missed)
			printk(KERN_DEBUG "%s: %d callbacks suppressed\n", "__ratelimit", rs->missed);
		rs->begin = 0;
		rs->printed = 0;
		rs->missed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	spin_unlock_irqrestore(&rs->lock, flags);
	return ret;
}
