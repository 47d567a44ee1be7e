// Resource counters: a charge walks from the counter to the top, one lock
// at a time, and undoes itself below the counter that refused.
#include "vorix/res_counter.h"
#include "vorix/bug.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

extern "C" {

// The counter is not yet shared.
void res_counter_init(res_counter *counter, res_counter *parent) __no_lock_analysis
{
	spin_lock_init(&counter->lock);
	// Both limits start at the maximum. usage, max_usage and failcnt are not written here, so they
	// start from whatever the memory holds.
	counter->limit = RESOURCE_MAX;
	counter->soft_limit = RESOURCE_MAX;
	counter->parent = parent;
}

// A refused charge leaves usage alone and only raises failcnt. With limit 8192 and usage 4096, a
// charge of 4096 lands on the limit and passes; 4097 is refused.
static int res_counter_charge_locked(res_counter *counter, unsigned long val) __requires(counter->lock)
{
	if (counter->usage + val > counter->limit) {
		counter->failcnt++;
		return -ENOMEM;
	}
	counter->usage += val;
	if (counter->usage > counter->max_usage)
		counter->max_usage = counter->usage;
	return 0;
}

static void res_counter_uncharge_locked(res_counter *counter, unsigned long val) __requires(counter->lock)
{
	// Taking off more than was charged would wrap the unsigned count to a huge value, so it warns
	// and stops at zero.
	if (WARN_ON_AT(counter->usage < val, "kernel/res_counter", 57))
		val = (unsigned long)counter->usage;
	counter->usage -= val;
}

// If A has parent B and B has parent C, and C refuses, A and B are uncharged again and
// *limit_fail_at is C. The peaks that A and B reached meanwhile stay in max_usage.
int res_counter_charge(res_counter *counter, unsigned long val, res_counter **limit_fail_at)
{
	int ret = 0;
	unsigned long flags;
	*limit_fail_at = nullptr;
	// Interrupts stay off for the whole walk, so the plain spin_lock calls are enough: a handler
	// on this processor cannot spin on a lock the walk holds.
	local_irq_save(flags);
	res_counter *c;
	for (c = counter; c; c = c->parent) {
		spin_lock(&c->lock);
		ret = res_counter_charge_locked(c, val);
		spin_unlock(&c->lock);
		if (ret < 0) {
			*limit_fail_at = c;
			break;
		}
	}
	if (ret < 0) {
		// c still points at the counter that refused; it took nothing, so the undo stops before
		// it.
		for (res_counter *u = counter; u != c; u = u->parent) {
			spin_lock(&u->lock);
			res_counter_uncharge_locked(u, val);
			spin_unlock(&u->lock);
		}
	}
	local_irq_restore(flags);
	return ret;
}

// Walks to the top, so it must start at the same counter the charge started at, with the same
// amount.
void res_counter_uncharge(res_counter *counter, unsigned long val)
{
	unsigned long flags;
	local_irq_save(flags);
	for (res_counter *c = counter; c; c = c->parent) {
		spin_lock(&c->lock);
		res_counter_uncharge_locked(c, val);
		spin_unlock(&c->lock);
	}
	local_irq_restore(flags);
}

// Each member is one aligned word: a reader sees it before or after a
// charge, which is all a report or a drain loop's test needs.
u64 res_counter_read_u64(res_counter *counter, int member) __no_lock_analysis
{
	switch (member) {
	case RES_USAGE:
		return READ_ONCE(counter->usage);
	case RES_MAX_USAGE:
		return READ_ONCE(counter->max_usage);
	case RES_LIMIT:
		return READ_ONCE(counter->limit);
	case RES_FAILCNT:
		return READ_ONCE(counter->failcnt);
	case RES_SOFT_LIMIT:
		return READ_ONCE(counter->soft_limit);
	}
	BUG();
}

// Turns text into a byte limit, rounded up to a multiple of 4096: "5k" becomes 5120, then 8192.
// *res is written only on success.
int res_counter_memparse_write_strategy(const char *buf, unsigned long long *res)
{
	char *end;
	// The one negative value accepted is -1, meaning no limit.
	if (*buf == '-') {
		unsigned long long v = simple_strtoull(buf + 1, &end, 10);
		if (v != 1 || end == buf + 1 || *end)
			return -EINVAL;
		*res = RESOURCE_MAX;
		return 0;
	}
	unsigned long long v = simple_strtoull(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	unsigned shift = 0;
	switch (*end) {
	case 'k':
	case 'K':
		shift = 10;
		end++;
		break;
	case 'm':
	case 'M':
		shift = 20;
		end++;
		break;
	case 'g':
	case 'G':
		shift = 30;
		end++;
		break;
	}
	// Anything after the number and its one suffix letter is refused, so "5kb" fails on the b.
	if (*end)
		return -EINVAL;
	// A value that overflows on scaling or rounding is refused, not wrapped.
	if (v > (RESOURCE_MAX >> shift))
		return -EINVAL;
	v <<= shift;
	if (v > RESOURCE_MAX - 4095)
		return -EINVAL;
	*res = (v + 4095) & ~4095ULL;
	return 0;
}

// A limit below current usage gives -EBUSY and changes nothing; one equal to usage is accepted.
// Test and store share one hold of the lock, so no charge can slip in between.
int res_counter_set_limit(res_counter *counter, unsigned long long limit)
{
	unsigned long flags;
	int ret = -EBUSY;
	spin_lock_irqsave(&counter->lock, flags);
	if (counter->usage <= limit) {
		counter->limit = limit;
		ret = 0;
	}
	spin_unlock_irqrestore(&counter->lock, flags);
	return ret;
}

void res_counter_reset_max(res_counter *counter)
{
	unsigned long flags;
	spin_lock_irqsave(&counter->lock, flags);
	// The peak restarts from current usage, not zero, so it never reads lower than what is charged
	// now.
	counter->max_usage = counter->usage;
	spin_unlock_irqrestore(&counter->lock, flags);
}

void res_counter_reset_failcnt(res_counter *counter)
{
	unsigned long flags;
	spin_lock_irqsave(&counter->lock, flags);
	counter->failcnt = 0;
	spin_unlock_irqrestore(&counter->lock, flags);
}

// Unlike the hard limit, this is stored without looking at usage, and charging does not consult
// it.
void res_counter_set_soft_limit(res_counter *counter, unsigned long long soft_limit)
{
	unsigned long flags;
	spin_lock_irqsave(&counter->lock, flags);
	counter->soft_limit = soft_limit;
	spin_unlock_irqrestore(&counter->lock, flags);
}

u64 res_counter_soft_limit_excess(res_counter *counter)
{
	unsigned long flags;
	spin_lock_irqsave(&counter->lock, flags);
	// The comparison keeps the unsigned subtraction from wrapping when usage is below the soft
	// limit.
	u64 excess = counter->usage > counter->soft_limit ? counter->usage - counter->soft_limit : 0;
	spin_unlock_irqrestore(&counter->lock, flags);
	return excess;
}

// Strictly under: a counter exactly at its limit answers false. The answer may be stale once the
// lock is dropped, so only a charge settles whether there is room.
bool res_counter_check_under_limit(res_counter *counter)
{
	unsigned long flags;
	spin_lock_irqsave(&counter->lock, flags);
	bool under = counter->usage < counter->limit;
	spin_unlock_irqrestore(&counter->lock, flags);
	return under;
}

bool res_counter_check_under_soft_limit(res_counter *counter)
{
	unsigned long flags;
	spin_lock_irqsave(&counter->lock, flags);
	bool under = counter->usage < counter->soft_limit;
	spin_unlock_irqrestore(&counter->lock, flags);
	return under;
}
}
