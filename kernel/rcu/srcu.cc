// Sleepable RCU. Readers count themselves in one half of a per-processor
// pair; a grace period flips the half new readers use and waits until the
// old half sums to zero. A reader that sleeps and wakes elsewhere
// decrements another processor's counter: single counters may go
// negative, the sums stay right.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/srcu.h"

// Before the structure is shared.
extern "C" int init_srcu_struct(srcu_struct *sp) __no_lock_analysis
{
	sp->completed = 0;
	mutex_init(&sp->mutex);
	sp->per_cpu_ref = (srcu_struct_array *)kcalloc(NR_CPUS, sizeof(srcu_struct_array), GFP_KERNEL);
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}

// The grace-period count without the mutex: a reader picks its half by
// it, and a grace period waits on the half it flipped away from, so a
// reader that saw the count just before a flip is still waited for.
// synchronize_srcu's early look is checked again under the mutex.
static int srcu_completed_snapshot(const srcu_struct *sp) __no_lock_analysis { return READ_ONCE(sp->completed); }

static int srcu_readers_active_idx(srcu_struct *sp, int idx)
{
	int sum = 0;

	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			sum += READ_ONCE(sp->per_cpu_ref[cpu].c[idx]);
	return sum;
}

static int srcu_readers_active(srcu_struct *sp)
{
	return srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1);
}

// A reader still inside: warn and keep the counters.
extern "C" void cleanup_srcu_struct(srcu_struct *sp)
{
	if (WARN_ON_AT(srcu_readers_active(sp), "kernel/srcu", __LINE__))
		return;
	kfree(sp->per_cpu_ref);
	sp->per_cpu_ref = nullptr;
}

extern "C" int srcu_read_lock(srcu_struct *sp)
{
	int idx = srcu_completed_snapshot(sp) & 0x1;

	barrier();
	sp->per_cpu_ref[smp_processor_id()].c[idx]++;
	return idx;
}

extern "C" void srcu_read_unlock(srcu_struct *sp, int idx)
{
	barrier();
	sp->per_cpu_ref[smp_processor_id()].c[idx]--;
}

extern "C" void synchronize_srcu(srcu_struct *sp)
{
	int idx = srcu_completed_snapshot(sp);

	mutex_lock(&sp->mutex);
	// Another caller did a full flip for us meanwhile.
	if ((sp->completed - idx) >= 2) {
		mutex_unlock(&sp->mutex);
		return;
	}

	// Every processor sees earlier updates before it sees the flip.
	synchronize_sched();
	idx = sp->completed & 0x1;
	sp->completed++;
	// Every reader that chose the old half has counted itself.
	synchronize_sched();
	while (srcu_readers_active_idx(sp, idx))
		(void)schedule_timeout_interruptible(1);
	// The readers' decrements and accesses are complete.
	synchronize_sched();
	mutex_unlock(&sp->mutex);
}

extern "C" long srcu_batches_completed(srcu_struct *sp) { return srcu_completed_snapshot(sp); }
