#pragma once
// Floating proportions (lib/proportions.cc): each of many local event
// sources gets its share of all events in a recent, exponentially decaying
// window. The window advances by counting, so no local is touched when it
// does; a local catches up (halving its count per missed half period) the
// next time it is used.
#include "asm/irqflags.h"
#include "vorix/mutex.h"
#include "vorix/percpu_counter.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

#define PROP_MAX_SHIFT 32
#define PROP_FRAC_SHIFT 31
#define PROP_FRAC_BASE (1UL << PROP_FRAC_SHIFT)

struct prop_global {
	int shift;		/* the half period is 2^(shift - 1) events */
	percpu_counter events;
};

// Two global records, so the shift can change while readers use the old.
struct prop_descriptor {
	int index __guarded_by(mutex);	/* the published half of pg */
	prop_global pg[2];
	struct mutex mutex;
};

struct prop_local_single {
	unsigned long events;	/* bumped by its owner unlocked, halved under lock */
	unsigned long period __guarded_by(lock);
	int shift __guarded_by(lock);
	spinlock_t lock;
};

struct prop_local_percpu {
	percpu_counter events;
	int shift __guarded_by(lock);
	unsigned long period __guarded_by(lock);
	spinlock_t lock;
};

__BEGIN_C
[[nodiscard]] int prop_descriptor_init(prop_descriptor *pd, int shift);
void prop_change_shift(prop_descriptor *pd, int new_shift);

[[nodiscard]] int prop_local_init_single(prop_local_single *pl);
void prop_local_destroy_single(prop_local_single *pl);
void __prop_inc_single(prop_descriptor *pd, prop_local_single *pl);
void prop_fraction_single(prop_descriptor *pd, prop_local_single *pl, long *numerator, long *denominator);

[[nodiscard]] int prop_local_init_percpu(prop_local_percpu *pl);
void prop_local_destroy_percpu(prop_local_percpu *pl);
void __prop_inc_percpu(prop_descriptor *pd, prop_local_percpu *pl);
void __prop_inc_percpu_max(prop_descriptor *pd, prop_local_percpu *pl, long frac);
void prop_fraction_percpu(prop_descriptor *pd, prop_local_percpu *pl, long *numerator, long *denominator);
__END_C

// The callers count from process context; these keep interrupts out.
static inline void prop_inc_single(prop_descriptor *pd, prop_local_single *pl)
{
	unsigned long flags;
	local_irq_save(flags);
	__prop_inc_single(pd, pl);
	local_irq_restore(flags);
}

static inline void prop_inc_percpu(prop_descriptor *pd, prop_local_percpu *pl)
{
	unsigned long flags;
	local_irq_save(flags);
	__prop_inc_percpu(pd, pl);
	local_irq_restore(flags);
}
