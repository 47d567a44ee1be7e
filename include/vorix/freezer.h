#pragma once
// The task freezer (kernel/power/freezer.cc).
#include "vorix/compiler.h"
#include "vorix/sched.h"

__BEGIN_C
bool freezing(task_struct *p);
bool try_to_freeze(void);
void refrigerator(void);
bool freeze_task(task_struct *p, bool sig_only);
void cancel_freezing(task_struct *p);
int thaw_process(task_struct *p);
void set_freezable(void);
// Every task at once (kernel/power/process.cc): 0 or -EBUSY.
int freeze_processes(void);
void thaw_processes(void);
__END_C

// Unlocked: the refrigerator rereads it after setting its sleep state, and
// the freeze and thaw passes test it again on their next round.
static inline bool frozen(const task_struct *p) __no_lock_analysis
{
	return READ_ONCE(p->freezer_flags) & PF_FROZEN;
}
