// Floating proportions. The global event count of the current record
// measures time: every 2^(shift - 1) events a half period passes, and a
// local that missed n of them has its count halved n times when it is next
// normalised. The descriptor's two records let the shift change under
// readers: the new record is filled, published, and the old one retired
// after every processor has passed a scheduling point.
#include "vorix/proportions.h"

#include "vorix/bitops.h"
#include "vorix/cpumask.h"
#include "vorix/export.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock.h"

namespace {

// A local's own batch: its counter is read exactly below nr_cpu_ids of them.
int prop_batch() { return 8 * (1 + (int)__fls(nr_cpu_ids ? nr_cpu_ids : 1)); }

// Readers take the published half without the mutex, under RCU: the
// writer flips to a half once it is whole and waits a grace period before
// it changes the other.
prop_global *prop_get_global(prop_descriptor *pd) __no_lock_analysis
{
	rcu_read_lock();
	int index = READ_ONCE(pd->index);
	return &pd->pg[index];
}

void prop_put_global(prop_descriptor *, prop_global *) { rcu_read_unlock(); }

void prop_adjust_shift(int *pl_shift, unsigned long *pl_period, int new_shift)
{
	int offset = *pl_shift - new_shift;
	if (!offset)
		return;
	if (offset < 0)
		*pl_period <<= -offset;
	else
		*pl_period >>= offset;
	*pl_shift = new_shift;
}

unsigned long global_period(prop_global *pg)
{
	unsigned long half = 1UL << (pg->shift - 1);
	return (unsigned long)percpu_counter_read(&pg->events) & ~(half - 1);
}

unsigned long denominator_of(prop_global *pg)
{
	unsigned long half = 1UL << (pg->shift - 1);
	return half + ((unsigned long)percpu_counter_read(&pg->events) & (half - 1));
}

// Brings a local's period to the global one; returns how many half
// periods it missed. Under the local's lock.
unsigned long prop_catch_up(prop_global *pg, int *pl_shift, unsigned long *pl_period, unsigned long g)
{
	prop_adjust_shift(pl_shift, pl_period, pg->shift);
	unsigned long missed = (g - *pl_period) >> (pg->shift - 1);
	*pl_period = g;
	return missed;
}

// Whether a local already counts in the global period, before its lock
// is taken: a stale period only sends the caller to the lock, where
// prop_catch_up finds the missed halves again.
template <typename Local> static bool prop_current_hint(const Local *pl, unsigned long g) __no_lock_analysis
{
	return READ_ONCE(pl->period) == g;
}

void prop_norm_percpu(prop_global *pg, prop_local_percpu *pl)
{
	unsigned long g = global_period(pg);
	if (prop_current_hint(pl, g))
		return;

	unsigned long flags;
	spin_lock_irqsave(&pl->lock, flags);
	unsigned long missed = prop_catch_up(pg, &pl->shift, &pl->period, g);
	if (missed < BITS_PER_LONG) {
		s64 val = percpu_counter_read(&pl->events);
		if (val < (s64)nr_cpu_ids * prop_batch())
			val = percpu_counter_sum(&pl->events);
		__percpu_counter_add(&pl->events, (val >> missed) - val, prop_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	spin_unlock_irqrestore(&pl->lock, flags);
}

void prop_norm_single(prop_global *pg, prop_local_single *pl)
{
	unsigned long g = global_period(pg);
	if (prop_current_hint(pl, g))
		return;

	unsigned long flags;
	spin_lock_irqsave(&pl->lock, flags);
	unsigned long missed = prop_catch_up(pg, &pl->shift, &pl->period, g);
	pl->events = missed < BITS_PER_LONG ? pl->events >> missed : 0;
	spin_unlock_irqrestore(&pl->lock, flags);
}

} // namespace

extern "C" {

// Before the descriptor is shared.
int prop_descriptor_init(prop_descriptor *pd, int shift) __no_lock_analysis
{
	if (shift > PROP_MAX_SHIFT)
		shift = PROP_MAX_SHIFT;
	pd->index = 0;
	pd->pg[0].shift = shift;
	mutex_init(&pd->mutex);
	int err = percpu_counter_init(&pd->pg[0].events, 0);
	if (err)
		return err;
	err = percpu_counter_init(&pd->pg[1].events, 0);
	if (err)
		percpu_counter_destroy(&pd->pg[0].events);
	return err;
}
EXPORT_SYMBOL(prop_descriptor_init);

void prop_change_shift(prop_descriptor *pd, int shift)
{
	if (shift > PROP_MAX_SHIFT)
		shift = PROP_MAX_SHIFT;

	mutex_lock(&pd->mutex);
	int index = pd->index ^ 1;
	int offset = pd->pg[pd->index].shift - shift;
	if (offset) {
		pd->pg[index].shift = shift;
		unsigned long flags;
		local_irq_save(flags);
		u64 events = (u64)percpu_counter_sum(&pd->pg[pd->index].events);
		if (offset < 0)
			events <<= -offset;
		else
			events >>= offset;
		percpu_counter_set(&pd->pg[index].events, (s64)events);
		smp_wmb();	/* the record is whole before it is published */
		WRITE_ONCE(pd->index, index);
		local_irq_restore(flags);
		synchronize_sched();
	}
	mutex_unlock(&pd->mutex);
}
EXPORT_SYMBOL(prop_change_shift);

// Before init returns no one else reaches the local.
int prop_local_init_single(prop_local_single *pl) __no_lock_analysis
{
	spin_lock_init(&pl->lock);
	pl->shift = 0;
	pl->period = 0;
	pl->events = 0;
	return 0;
}
EXPORT_SYMBOL(prop_local_init_single);

void prop_local_destroy_single(prop_local_single *) {}
EXPORT_SYMBOL(prop_local_destroy_single);

void __prop_inc_single(prop_descriptor *pd, prop_local_single *pl)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_single(pg, pl);
	pl->events++;
	percpu_counter_add(&pg->events, 1);
	prop_put_global(pd, pg);
}
EXPORT_SYMBOL(__prop_inc_single);

void prop_fraction_single(prop_descriptor *pd, prop_local_single *pl, long *numerator, long *denominator)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_single(pg, pl);
	*numerator = (long)pl->events;
	*denominator = (long)denominator_of(pg);
	prop_put_global(pd, pg);
}
EXPORT_SYMBOL(prop_fraction_single);

// Before init returns no one else reaches the local.
static void prop_local_percpu_set_up(prop_local_percpu *pl) __no_lock_analysis
{
	spin_lock_init(&pl->lock);
	pl->shift = 0;
	pl->period = 0;
}

int prop_local_init_percpu(prop_local_percpu *pl)
{
	prop_local_percpu_set_up(pl);
	return percpu_counter_init(&pl->events, 0);
}
EXPORT_SYMBOL(prop_local_init_percpu);

void prop_local_destroy_percpu(prop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }
EXPORT_SYMBOL(prop_local_destroy_percpu);

void __prop_inc_percpu(prop_descriptor *pd, prop_local_percpu *pl)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	__percpu_counter_add(&pl->events, 1, prop_batch());
	percpu_counter_add(&pg->events, 1);
	prop_put_global(pd, pg);
}
EXPORT_SYMBOL(__prop_inc_percpu);

// Counts the event only while the local's share stays within frac/2^31.
void __prop_inc_percpu_max(prop_descriptor *pd, prop_local_percpu *pl, long frac)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	if ((unsigned long)frac != PROP_FRAC_BASE) {
		unsigned long numerator = (unsigned long)percpu_counter_read_positive(&pl->events);
		unsigned long denominator = denominator_of(pg);
		if (numerator > ((denominator * (unsigned long)frac) >> PROP_FRAC_SHIFT)) {
			prop_put_global(pd, pg);
			return;
		}
	}
	percpu_counter_add(&pl->events, 1);
	percpu_counter_add(&pg->events, 1);
	prop_put_global(pd, pg);
}
EXPORT_SYMBOL(__prop_inc_percpu_max);

void prop_fraction_percpu(prop_descriptor *pd, prop_local_percpu *pl, long *numerator, long *denominator)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	*numerator = (long)percpu_counter_read_positive(&pl->events);
	*denominator = (long)denominator_of(pg);
	prop_put_global(pd, pg);
}
EXPORT_SYMBOL(prop_fraction_percpu);

} // extern "C"
