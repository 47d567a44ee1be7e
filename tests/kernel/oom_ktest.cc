// The killer's score of a task: the CPU time of its whole thread group
// lowers it, threads that have already exited included. A kernel thread
// working in a user space it borrowed (as the aio workers do) frees none
// of that space by dying and ignores the signal: it scores nothing.
#include "ktest_mm.h"
#include "ktest_threads.h"
#include "vorix/ktest.h"
#include "vorix/mm_types.h"
#include "vorix/mman.h"
#include "vorix/oom.h"
#include "vorix/sched.h"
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

	// Scored as the user task it stands in for: a kernel thread in a
	// borrowed space scores nothing (below).
	unsigned int kthread = current->flags & PF_KTHREAD;
	current->flags &= ~PF_KTHREAD;
	signal_struct *sig = current->signal;
	unsigned long saved = sig->utime;
	unsigned long live = badness(current, uptime);
	// What a finished worker thread leaves behind: 64 << 13 jiffies, a
	// divisor of 8 where the live threads alone give at most 7.
	sig->utime = saved + (64UL << 13);
	unsigned long with_dead = badness(current, uptime);
	sig->utime = saved;
	current->flags |= kthread;
	KEXPECT(live > 0);
	KEXPECT(with_dead < live);

	unuse_mm(mm);
	mmput(mm);
}

struct borrowed_mm_job {
	bool kthread;
	unsigned long total_vm;
	unsigned long points;
};

static void score_with_borrowed_mm(void *arg)
{
	borrowed_mm_job *j = (borrowed_mm_job *)arg;
	mm_struct *mm = ktest_user_mm();
	if (!mm)
		return;
	use_mm(mm);
	down_write(&mm->mmap_sem);
	(void)do_mmap_pgoff(nullptr, 0, 256 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	j->kthread = current->flags & PF_KTHREAD;
	j->total_vm = mm_vm_counts_snapshot(mm).total;
	timespec now;
	ktime_get_ts(&now);
	j->points = badness(current, (unsigned long)now.tv_sec);
	unuse_mm(mm);
	mmput(mm);
}

KTEST_THREADED(oom_badness_of_a_kernel_thread_in_a_borrowed_mm_is_zero)
{
	borrowed_mm_job j = {false, 0, ~0UL};
	ktest_thread *t = ktest_thread_start(score_with_borrowed_mm, &j);
	KEXPECT(t != nullptr);
	if (!t)
		return;
	KEXPECT(ktest_thread_join(t));
	KEXPECT(j.kthread);
	KEXPECT(j.total_vm >= 256);
	KEXPECT(j.points == 0);
}
