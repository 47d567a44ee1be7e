// The killer's score of a task: the CPU time of its whole thread group
// lowers it, threads that have already exited included.
#include "ktest_mm.h"
#include "vorix/ktest.h"
#include "vorix/oom.h"
#include "vorix/signal.h"
#include "vorix/timekeeping.h"

KTEST_THREADED(oom_badness_counts_the_time_of_exited_threads)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	mm->total_vm = 1UL << 24;
	timespec ts;
	ktime_get_ts(&ts);
	unsigned long uptime = (unsigned long)ts.tv_sec;

	signal_struct *sig = current->signal;
	unsigned long saved = sig->utime;
	unsigned long live = badness(current, uptime);
	// What a finished worker thread leaves behind: 64 << 13 jiffies, a
	// divisor of 8 where the live threads alone give at most 7.
	sig->utime = saved + (64UL << 13);
	unsigned long with_dead = badness(current, uptime);
	sig->utime = saved;
	KEXPECT(live > 0);
	KEXPECT(with_dead < live);

	unuse_mm(mm);
	mmput(mm);
}
