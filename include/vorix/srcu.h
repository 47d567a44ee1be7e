#pragma once
// Sleepable RCU: readers may sleep; each srcu_struct has its own grace
// periods. Readers count themselves in one of two halves per processor,
// chosen by the low bit of completed; a grace period flips the halves and
// waits for the old one to drain.
#include "vorix/compiler.h"
#include "vorix/mutex.h"

struct srcu_struct_array {
	int c[2];
};

struct srcu_struct {
	int completed __guarded_by(mutex);	/* grace periods flipped */
	srcu_struct_array *per_cpu_ref;	/* one pair per possible processor */
	struct mutex mutex;		/* serialises grace periods */
};

__BEGIN_C
// 0, or -ENOMEM when the counters cannot be allocated.
[[nodiscard]] int init_srcu_struct(srcu_struct *sp);
void cleanup_srcu_struct(srcu_struct *sp);
int srcu_read_lock(srcu_struct *sp);
void srcu_read_unlock(srcu_struct *sp, int idx);
// Process context: waits for every reader that entered before the call.
void synchronize_srcu(srcu_struct *sp);
long srcu_batches_completed(srcu_struct *sp);
__END_C
