// CPU-time clocks and timers: the negative clock ids, clocks 2 and 3, the
// CPU interval timers and RLIMIT_CPU/RLIMIT_RTTIME. Timers sit in per-thread
// and per-process lists sorted by expiry; each tick compares the current
// task's expiry caches with its usage, and the slow path collects and fires
// the expired timers. prof and virt samples are in jiffies, sched in ns.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "asm/thread_info.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/pid.h"
#include "vorix/posix-timers.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

// Measures CPU time of threads and processes and fires timers set against it. posix_cpu_timer_set
// turns a request into an absolute expiry and arm_timer queues it; run_posix_cpu_timers collects
// due timers under siglock, then fires them under their it_lock, and a periodic one returns to its
// list through posix_cpu_timer_schedule. Where these locks nest, the order is it_lock,
// tasklist_lock, siglock, with interrupts off. The firing mark covers the gap between collecting
// and firing. An expires.sched of 0 means disarmed on every clock, and 0 in an expiry cache means
// nothing to wait for.
#define PROCESS_CLOCK MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)
#define THREAD_CLOCK MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)

// One jiffy in nanoseconds, for the interval timers' rounding error.
static u32 onecputick;

// Threads of one process share one signal_struct, so comparing the pointers is enough.
static inline bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }
static inline bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_group); }

// Strictly earlier: a sample equal to the expiry is not before it, so the timer counts as due.
static inline bool cpu_time_before(clockid_t which, cpu_time_count a, cpu_time_count b)
{
	return CPUCLOCK_WHICH(which) == CPUCLOCK_SCHED ? a.sched < b.sched : a.cpu < b.cpu;
}

static inline void cpu_time_add(clockid_t which, cpu_time_count *acc, cpu_time_count val)
{
	if (CPUCLOCK_WHICH(which) == CPUCLOCK_SCHED)
		acc->sched += val.sched;
	else
		acc->cpu += val.cpu;
}

static inline cpu_time_count cpu_time_sub(clockid_t which, cpu_time_count a, cpu_time_count b)
{
	if (CPUCLOCK_WHICH(which) == CPUCLOCK_SCHED)
		a.sched -= b.sched;
	else
		a.cpu -= b.cpu;
	return a;
}

static cpu_time_count timespec_to_sample(clockid_t which, const timespec *tp)
{
	cpu_time_count ret;
	// Cleared for the tick clocks too, since callers test sched against 0 whatever the clock to
	// see whether a time was given.
	ret.sched = 0;
	if (CPUCLOCK_WHICH(which) == CPUCLOCK_SCHED)
		ret.sched = (unsigned long long)tp->tv_sec * NSEC_PER_SEC + (unsigned long long)tp->tv_nsec;
	else
		ret.cpu = timespec_to_jiffies(tp);
	return ret;
}

static void sample_to_timespec(clockid_t which, cpu_time_count cpu, timespec *tp)
{
	if (CPUCLOCK_WHICH(which) == CPUCLOCK_SCHED)
		*tp = ns_to_timespec((s64)cpu.sched);
	else
		jiffies_to_timespec(cpu.cpu, tp);
}

static inline unsigned long prof_ticks(const task_struct *p) { return p->utime + p->stime; }
static inline unsigned long virt_ticks(const task_struct *p) { return p->utime; }

// The target must exist: a thread of the caller's process for per-thread
// ids, a process leader for per-process ones.
static int check_clock(clockid_t which_clock)
{
	pid_t pid = CPUCLOCK_PID(which_clock);

	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	// Pid 0 stands for the caller, who surely exists, so no lookup or lock is needed.
	if (pid == 0)
		return 0;
	int error = 0;
	// The lock keeps the task in place while it is examined. No reference is taken, so the answer
	// may be out of date once the lock is dropped.
	read_lock(&tasklist_lock);
	task_struct *p = find_task_by_vpid(pid);
	if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current) : thread_group_leader(p)))
		error = -EINVAL;
	read_unlock(&tasklist_lock);
	return error;
}

static void cpu_clock_sample(clockid_t which_clock, task_struct *p, cpu_time_count *cpu)
{
	switch (CPUCLOCK_WHICH(which_clock)) {
	case CPUCLOCK_PROF:
		cpu->cpu = prof_ticks(p);
		break;
	case CPUCLOCK_VIRT:
		cpu->cpu = virt_ticks(p);
		break;
	default:
		cpu->sched = task_sched_runtime(p);
		break;
	}
}

extern "C" void thread_group_cputime(task_struct *tsk, task_cputime *times)
{
	signal_struct *sig = tsk->signal;

	times->utime = times->stime = 0;
	times->sum_exec_runtime = 0;
	rcu_read_lock();
	// A task already reaped has no sighand; the caller then gets the zeros stored above.
	if (!tsk->sighand || !sig)
		goto out;
	{
		task_struct *t = tsk;
		do {
			times->utime += t->utime;
			times->stime += t->stime;
			times->sum_exec_runtime += t->se.sum_exec_runtime;
		} while_each_thread(tsk, t);
	}
	// The signal_struct holds the time of threads that have exited. Without it the process clock
	// would drop whenever a thread ended.
	times->utime += sig->utime;
	times->stime += sig->stime;
	times->sum_exec_runtime += sig->sum_sched_runtime;
out:
	rcu_read_unlock();
}

// The running totals never go backwards.
static void update_gt_cputime(task_cputime *a, const task_cputime *b)
{
	if (b->utime > a->utime)
		a->utime = b->utime;
	if (b->stime > a->stime)
		a->stime = b->stime;
	if (b->sum_exec_runtime > a->sum_exec_runtime)
		a->sum_exec_runtime = b->sum_exec_runtime;
}

extern "C" void thread_group_cputimer(task_struct *tsk, task_cputime *times)
{
	// The running totals start on demand. The first call after a stop walks all threads; later
	// calls just copy what the account_group functions have kept up to date since.
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	unsigned long flags;

	spin_lock_irqsave(&cputimer->lock, flags);
	if (!cputimer->running) {
		task_cputime sum;
		cputimer->running = 1;
		thread_group_cputime(tsk, &sum);
		// The old totals survive a stop and act as a floor: with 120 ticks of utime stored and a
		// fresh sum of 118, 120 stays.
		update_gt_cputime(&cputimer->cputime, &sum);
	}
	*times = cputimer->cputime;
	spin_unlock_irqrestore(&cputimer->lock, flags);
}

extern "C" {
void account_group_user_time(task_struct *tsk, unsigned long cputime)
{
	signal_struct *sig = tsk->signal;
	// Tested without the lock, so that a process without armed CPU timers pays almost nothing
	// here. Totals that were just stopped need no update, as the next start sums the threads
	// again.
	if (!sig || !cputimer_running_hint(&sig->cputimer))
		return;
	spin_lock(&sig->cputimer.lock);
	sig->cputimer.cputime.utime += cputime;
	spin_unlock(&sig->cputimer.lock);
}

void account_group_system_time(task_struct *tsk, unsigned long cputime)
{
	signal_struct *sig = tsk->signal;
	if (!sig || !cputimer_running_hint(&sig->cputimer))
		return;
	spin_lock(&sig->cputimer.lock);
	sig->cputimer.cputime.stime += cputime;
	spin_unlock(&sig->cputimer.lock);
}

void account_group_exec_runtime(task_struct *tsk, unsigned long long ns)
{
	signal_struct *sig = tsk->signal;
	// The same scheme as for the two tick counts, but the amount is in nanoseconds.
	if (!sig || !cputimer_running_hint(&sig->cputimer))
		return;
	spin_lock(&sig->cputimer.lock);
	sig->cputimer.cputime.sum_exec_runtime += ns;
	spin_unlock(&sig->cputimer.lock);
}
}

// A process sample for clock reads: exact sums over the threads.
static void cpu_clock_sample_group(clockid_t which_clock, task_struct *p, cpu_time_count *cpu)
{
	task_cputime cputime;

	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) {
		cpu->sched = thread_group_sched_runtime(p);
		return;
	}
	// Sums directly instead of using thread_group_cputimer, so that merely reading a clock does
	// not switch on the running totals and their cost at each accounting.
	thread_group_cputime(p, &cputime);
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_PROF)
		cpu->cpu = cputime.utime + cputime.stime;
	else
		cpu->cpu = cputime.utime;
}

// A process sample for timers: from the running totals.
static void cpu_timer_sample_group(clockid_t which_clock, task_struct *p, cpu_time_count *cpu)
{
	task_cputime cputime;

	// This also switches the running totals on, which a process timer needs: the tick compares its
	// expiry with them.
	thread_group_cputimer(p, &cputime);
	switch (CPUCLOCK_WHICH(which_clock)) {
	case CPUCLOCK_PROF:
		cpu->cpu = cputime.utime + cputime.stime;
		break;
	case CPUCLOCK_VIRT:
		cpu->cpu = cputime.utime;
		break;
	default:
		cpu->sched = cputime.sum_exec_runtime + task_delta_exec(p);
		break;
	}
}

extern "C" {
int posix_cpu_clock_getres(clockid_t which_clock, timespec *tp)
{
	int error = check_clock(which_clock);
	if (!error) {
		tp->tv_sec = 0;
		// prof and virt advance by whole ticks, so they report 1 ms; sched is kept in nanoseconds.
		tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : NSEC_PER_MSEC;
	}
	return error;
}

int posix_cpu_clock_set(clockid_t which_clock, timespec *)
{
	// A bad clock id is reported as -EINVAL first; a valid one can still never be set.
	int error = check_clock(which_clock);
	return error ? error : -EPERM;
}

int posix_cpu_clock_get(clockid_t which_clock, timespec *tp)
{
	pid_t pid = CPUCLOCK_PID(which_clock);
	// Stays in force for a pid that is not found, a thread of another process, or a process id
	// that does not name a leader.
	int error = -EINVAL;
	cpu_time_count rtn;

	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	if (pid == 0) {
		if (CPUCLOCK_PERTHREAD(which_clock)) {
			cpu_clock_sample(which_clock, current, &rtn);
		} else {
			read_lock(&tasklist_lock);
			cpu_clock_sample_group(which_clock, current, &rtn);
			read_unlock(&tasklist_lock);
		}
		error = 0;
	} else {
		// RCU keeps the task found by the lookup from being freed while it is sampled. Summing a
		// whole process takes tasklist_lock as well, to hold its thread list still.
		rcu_read_lock();
		task_struct *p = find_task_by_vpid(pid);
		if (p) {
			if (CPUCLOCK_PERTHREAD(which_clock)) {
				if (same_thread_group(p, current)) {
					cpu_clock_sample(which_clock, p, &rtn);
					error = 0;
				}
			} else {
				read_lock(&tasklist_lock);
				if (thread_group_leader(p) && p->signal) {
					cpu_clock_sample_group(which_clock, p, &rtn);
					error = 0;
				}
				read_unlock(&tasklist_lock);
			}
		}
		rcu_read_unlock();
	}
	if (error)
		return error;
	sample_to_timespec(which_clock, rtn, tp);
	return 0;
}

int posix_cpu_timer_create(k_itimer *new_timer)
{
	pid_t pid = CPUCLOCK_PID(new_timer->it_clock);
	task_struct *p;
	int ret = 0;

	if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	// A self-linked entry lets the set and delete paths call list_del_init whether or not the
	// timer was ever queued.
	INIT_LIST_HEAD(&new_timer->it.cpu.entry);
	new_timer->it.cpu.expires.sched = 0;
	new_timer->it.cpu.incr.sched = 0;
	new_timer->it.cpu.firing = 0;

	read_lock(&tasklist_lock);
	if (CPUCLOCK_PERTHREAD(new_timer->it_clock)) {
		p = pid == 0 ? current : find_task_by_vpid(pid);
		if (p && !same_thread_group(p, current))
			p = nullptr;
	} else {
		// A process timer is tied to the group leader, which stands for the whole process.
		p = pid == 0 ? current->group_leader : find_task_by_vpid(pid);
		if (p && !thread_group_leader(p))
			p = nullptr;
	}
	new_timer->it.cpu.task = p;
	// Taken before tasklist_lock is dropped, or the task could be freed in between. The reference
	// keeps the task_struct but not its sighand, which is why later users test sighand under
	// tasklist_lock.
	if (p)
		get_task_struct(p);
	else
		ret = -EINVAL;
	read_unlock(&tasklist_lock);
	return ret;
}

// Called with it_lock held. TIMER_RETRY means the tick has collected the timer and is about to
// fire it: the caller must drop it_lock, let the tick finish, and call again, as do_cpu_nanosleep
// does.
int posix_cpu_timer_del(k_itimer *timer)
{
	task_struct *p = timer->it.cpu.task;
	int ret = 0;

	if (likely(p != nullptr)) {
		read_lock(&tasklist_lock);
		if (unlikely(p->sighand == nullptr)) {
			// Reaped: its exit took the timer off the lists.
			BUG_ON(!list_empty(&timer->it.cpu.entry));
		} else {
			// A plain lock, so interrupts must be off already: the tick takes siglock too and
			// would spin on its own CPU.
			spin_lock(&p->sighand->siglock);
			if (timer->it.cpu.firing)
				ret = TIMER_RETRY;
			else
				list_del_init(&timer->it.cpu.entry);
			spin_unlock(&p->sighand->siglock);
		}
		read_unlock(&tasklist_lock);
		// On a retry the reference stays, because the next call needs the task again.
		if (!ret) {
			put_task_struct(p);
			timer->it.cpu.task = nullptr;
		}
	}
	return ret;
}
}

// Takes the timers off a dying thread's or process's lists, keeping what
// was left of each as a residual amount.
static void cleanup_timers(list_head *head, unsigned long utime, unsigned long stime,
			   unsigned long long sum_exec_runtime)
{
	cpu_timer_list *timer, *next;
	unsigned long ptime = utime + stime;

	list_for_each_entry_safe(timer, next, head, entry) {
		list_del_init(&timer->entry);
		// From an absolute time to an amount left: an expiry of 700 with 650 ticks used leaves 50,
		// and with 800 used it leaves 0.
		timer->expires.cpu = timer->expires.cpu < ptime ? 0 : timer->expires.cpu - ptime;
	}
	// The three lists lie next to each other in the order prof, virt, sched, and each is measured
	// by its own clock.
	++head;
	list_for_each_entry_safe(timer, next, head, entry) {
		list_del_init(&timer->entry);
		timer->expires.cpu = timer->expires.cpu < utime ? 0 : timer->expires.cpu - utime;
	}
	++head;
	list_for_each_entry_safe(timer, next, head, entry) {
		list_del_init(&timer->entry);
		timer->expires.sched =
			timer->expires.sched < sum_exec_runtime ? 0 : timer->expires.sched - sum_exec_runtime;
	}
}

extern "C" {
void posix_cpu_timers_exit(task_struct *tsk)
{
	cleanup_timers(tsk->cpu_timers, tsk->utime, tsk->stime, tsk->se.sum_exec_runtime);
}

void posix_cpu_timers_exit_group(task_struct *tsk)
{
	signal_struct *const sig = tsk->signal;
	signal_siglock_held(sig, tsk);
	// The time of the exiting task is not yet part of the totals in sig, so both are added to get
	// the process's usage.
	cleanup_timers(sig->cpu_timers, tsk->utime + sig->utime, tsk->stime + sig->stime,
		       tsk->se.sum_exec_runtime + sig->sum_sched_runtime);
}
}

static void clear_dead_task(k_itimer *timer, cpu_time_count now)
{
	// Gives back the reference from posix_cpu_timer_create. With the pointer null, a later set
	// returns -ESRCH and a delete has nothing left to do.
	put_task_struct(timer->it.cpu.task);
	timer->it.cpu.task = nullptr;
	timer->it.cpu.expires = cpu_time_sub(timer->it_clock, timer->it.cpu.expires, now);
}

// Overruns stop at INT_MAX, as on the other POSIX timers: past it the
// count would wrap and timer_getoverrun would read as a failure.
static inline void add_overruns(k_itimer *timer, u64 more) __requires(timer->it_lock)
{
	const u64 cap = (u64)INT_MAX * 2;	/* enough to saturate from -1 */
	// The count starts at -1, so the expiry that is being delivered brings it to 0 and only
	// further ones count: 4 periods passed give 3 overruns.
	s64 sum = (s64)timer->it_overrun + (s64)(more > cap ? cap : more);
	timer->it_overrun = sum > INT_MAX ? INT_MAX : (int)sum;
}

// Moves a periodic timer past now by whole increments, counting them as
// overruns; doubling the step keeps it logarithmic.
static void bump_cpu_timer(k_itimer *timer, cpu_time_count now) __requires(timer->it_lock)
{
	int i;

	// One-shot timers stay as they are. A zero step would also never grow in the doubling loop
	// below, which would not end.
	if (timer->it.cpu.incr.sched == 0)
		return;
	if (CPUCLOCK_WHICH(timer->it_clock) == CPUCLOCK_SCHED) {
		unsigned long long delta, incr;
		if (now.sched < timer->it.cpu.expires.sched)
			return;
		incr = timer->it.cpu.incr.sched;
		// With expiry 100, increment 10 and now 135, delta is 45. The step doubles to 40 with i =
		// 2, is applied once for 4 periods, and the expiry becomes 140; the remaining 5 is less
		// than one increment.
		delta = now.sched + incr - timer->it.cpu.expires.sched;
		// Written as a subtraction because doubling incr for the comparison could overflow; delta
		// is at least incr here, so this side cannot wrap.
		for (i = 0; incr < delta - incr; i++)
			incr = incr << 1;
		for (; i >= 0; incr >>= 1, i--) {
			if (delta < incr)
				continue;
			timer->it.cpu.expires.sched += incr;
			add_overruns(timer, 1ULL << i);
			delta -= incr;
		}
	} else {
		unsigned long delta, incr;
		if (now.cpu < timer->it.cpu.expires.cpu)
			return;
		incr = timer->it.cpu.incr.cpu;
		delta = now.cpu + incr - timer->it.cpu.expires.cpu;
		// The same search as above in jiffies: find the largest useful step, then walk back down
		// to the single increment.
		for (i = 0; incr < delta - incr; i++)
			incr += incr;
		for (; i >= 0; incr >>= 1, i--) {
			if (delta < incr)
				continue;
			timer->it.cpu.expires.cpu += incr;
			add_overruns(timer, 1ULL << i);
			delta -= incr;
		}
	}
}

// Queues the timer of p (its target) after all that expire no later, with
// interrupts off. A new first entry lowers the expiry cache.
static void arm_timer(k_itimer *timer, task_struct *p) __requires(p->sighand->siglock)
{
	cpu_timer_list *const nt = &timer->it.cpu;
	signal_struct *const sig = p->signal;
	list_head *head, *listpos;
	cpu_timer_list *next;
	clockid_t which = timer->it_clock;

	signal_siglock_held(sig, p);
	if (CPUCLOCK_PERTHREAD(which))
		head = p->cpu_timers;
	else
		head = sig->cpu_timers;
	// The clock number is the index of the list, so the three lists must keep the order of the
	// CPUCLOCK constants.
	head += CPUCLOCK_WHICH(which);

	listpos = head;
	list_for_each_entry(next, head, entry) {
		if (cpu_time_before(which, nt->expires, next->expires))
			break;
		listpos = &next->entry;
	}
	list_add(&nt->entry, listpos);
	// Behind another timer it cannot be the next to expire, so the cache needs no change.
	if (listpos != head)
		return;

	if (CPUCLOCK_PERTHREAD(which)) {
		task_cputime *c = &p->cputime_expires;
		switch (CPUCLOCK_WHICH(which)) {
		case CPUCLOCK_PROF:
			// Zero means that nothing is cached, so it has to be tested apart from the comparison;
			// otherwise no first expiry would ever be stored.
			if (c->prof_exp == 0 || c->prof_exp > nt->expires.cpu)
				c->prof_exp = nt->expires.cpu;
			break;
		case CPUCLOCK_VIRT:
			if (c->virt_exp == 0 || c->virt_exp > nt->expires.cpu)
				c->virt_exp = nt->expires.cpu;
			break;
		default:
			if (c->sched_exp == 0 || c->sched_exp > nt->expires.sched)
				c->sched_exp = nt->expires.sched;
			break;
		}
		return;
	}

	switch (CPUCLOCK_WHICH(which)) {
	case CPUCLOCK_VIRT:
		// An interval timer that is due no later already decides when the next check is needed.
		if (sig->it[CPUCLOCK_VIRT].expires && sig->it[CPUCLOCK_VIRT].expires <= nt->expires.cpu)
			break;
		sig->cputime_expires.virt_exp = nt->expires.cpu;
		break;
	case CPUCLOCK_PROF:
		if (sig->it[CPUCLOCK_PROF].expires && sig->it[CPUCLOCK_PROF].expires <= nt->expires.cpu)
			break;
		{
			unsigned long i = sig->rlim[RLIMIT_CPU].rlim_cur;
			// The limit is in seconds and the expiry in jiffies. At 1000 ticks a second, a limit
			// of 5 comes before an expiry of 5,400, which divides down to 5, and the cache is left
			// alone.
			if (i != RLIM_INFINITY && i <= nt->expires.cpu / HZ)
				break;
		}
		sig->cputime_expires.prof_exp = nt->expires.cpu;
		break;
	default:
		sig->cputime_expires.sched_exp = nt->expires.sched;
		break;
	}
}

// Handles one expiry with the timer already off its list. A periodic timer is not queued again
// here unless its signal is ignored; normally the delivery of the signal does that, so undelivered
// signals do not pile up.
static void cpu_timer_fire(k_itimer *timer) __requires(timer->it_lock)
{
	if (unlikely(timer->sigq == nullptr)) {
		// A sleep's temporary timer.
		wake_up_process(timer->it_process);
		// The woken sleeper reads this only after taking it_lock, which is held here, so clearing
		// it after the wakeup is in time.
		timer->it.cpu.expires.sched = 0;
	} else if (timer->it.cpu.incr.sched == 0) {
		(void)posix_timer_event(timer, 0);
		// Marks the one-shot timer disarmed, so that reading it gives 0 from now on.
		timer->it.cpu.expires.sched = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		// Ignored: no delivery will re-arm it.
		posix_cpu_timer_schedule(timer);
	}
}

extern "C" {
// Called with it_lock held and interrupts off. The old setting is sampled and the new one queued
// under a single siglock hold, so both refer to the same moment. TIMER_RETRY leaves the new
// setting unapplied, and the caller has to try again.
int posix_cpu_timer_set(k_itimer *timer, int flags, itimerspec *new_setting, itimerspec *old)
{
	task_struct *p = timer->it.cpu.task;
	cpu_time_count old_expires, new_expires, old_incr, val;
	int ret;

	if (unlikely(p == nullptr))
		return -ESRCH;
	new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);

	read_lock(&tasklist_lock);
	// Reaped. Every release clears sighand under tasklist_lock; signal
	// stays set on a thread that was not the process's last.
	if (unlikely(p->sighand == nullptr)) {
		read_unlock(&tasklist_lock);
		put_task_struct(p);
		timer->it.cpu.task = nullptr;
		return -ESRCH;
	}
	BUG_ON(!irqs_disabled());

	ret = 0;
	old_incr = timer->it.cpu.incr;
	spin_lock(&p->sighand->siglock);
	old_expires = timer->it.cpu.expires;
	if (unlikely(timer->it.cpu.firing)) {
		// The tick has this timer on its private list. The -1 tells run_posix_cpu_timers to drop
		// the expiry instead of firing it.
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		list_del_init(&timer->it.cpu.entry);
	}

	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		cpu_clock_sample(timer->it_clock, p, &val);
	else
		cpu_timer_sample_group(timer->it_clock, p, &val);

	if (old) {
		if (old_expires.sched == 0) {
			old->it_value.tv_sec = 0;
			old->it_value.tv_nsec = 0;
		} else {
			// A periodic timer that is overdue first moves to its next period, so the caller sees
			// the time to the coming expiry and not a stale one.
			bump_cpu_timer(timer, val);
			if (cpu_time_before(timer->it_clock, val, timer->it.cpu.expires)) {
				old_expires = cpu_time_sub(timer->it_clock, timer->it.cpu.expires, val);
				sample_to_timespec(timer->it_clock, old_expires, &old->it_value);
			} else {
				// Due but not yet delivered: 1 ns is reported, because 0 would claim that the
				// timer is disarmed.
				old->it_value.tv_nsec = 1;
				old->it_value.tv_sec = 0;
			}
		}
	}

	if (unlikely(ret)) {
		spin_unlock(&p->sighand->siglock);
		read_unlock(&tasklist_lock);
		goto out;
	}

	// A relative request becomes absolute on the target's clock: 20 ticks asked for at 480 used
	// are stored as 500. Zero must stay zero, as it means disarm.
	if (new_expires.sched != 0 && !(flags & TIMER_ABSTIME))
		cpu_time_add(timer->it_clock, &new_expires, val);
	timer->it.cpu.expires = new_expires;
	// A SIGEV_NONE timer is never queued; it exists to be read, and posix_cpu_timer_get works out
	// its state. One already due skips the list as well and is fired below.
	if (new_expires.sched != 0 && (timer->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
	    cpu_time_before(timer->it_clock, val, new_expires))
		arm_timer(timer, p);
	spin_unlock(&p->sighand->siglock);
	read_unlock(&tasklist_lock);

	// Can be set after siglock is dropped: a tick may collect the timer at once, but it cannot
	// fire it before it_lock is released.
	timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
	// Moves the number on, so that a signal queued for the previous setting no longer carries the
	// current one.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;

	// Already due: fire now instead of at the next tick.
	if (new_expires.sched != 0 && (timer->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
	    !cpu_time_before(timer->it_clock, val, new_expires))
		cpu_timer_fire(timer);
	ret = 0;
out:
	// The interval was saved before it was replaced, and it is reported on a retry as well.
	if (old)
		sample_to_timespec(timer->it_clock, old_incr, &old->it_interval);
	return ret;
}

void posix_cpu_timer_get(k_itimer *timer, itimerspec *itp)
{
	cpu_time_count now;
	task_struct *p = timer->it.cpu.task;
	bool clear_dead;

	sample_to_timespec(timer->it_clock, timer->it.cpu.incr, &itp->it_interval);
	if (timer->it.cpu.expires.sched == 0) {
		itp->it_value.tv_sec = itp->it_value.tv_nsec = 0;
		return;
	}
	if (unlikely(p == nullptr))
		goto dead;

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		cpu_clock_sample(timer->it_clock, p, &now);
		// A thread's clock stops for good when the thread exits, so the timer can let go of it.
		clear_dead = task_exit_state_hint(p) != 0;
	} else {
		read_lock(&tasklist_lock);
		if (unlikely(p->sighand == nullptr)) {
			// Reaped: release it and report the timer disarmed.
			put_task_struct(p);
			timer->it.cpu.task = nullptr;
			timer->it.cpu.expires.sched = 0;
			read_unlock(&tasklist_lock);
			goto dead;
		}
		cpu_timer_sample_group(timer->it_clock, p, &now);
		// A process clock goes on while other threads live, even if the leader has exited; only an
		// empty group is finished.
		clear_dead = task_exit_state_hint(p) && thread_group_empty(p);
		read_unlock(&tasklist_lock);
	}

	// No tick ever touches a SIGEV_NONE timer, so its passing is noticed here: a one-shot becomes
	// disarmed, a periodic one advances.
	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		if (timer->it.cpu.incr.sched == 0 && !cpu_time_before(timer->it_clock, now, timer->it.cpu.expires)) {
			timer->it.cpu.expires.sched = 0;
			itp->it_value.tv_sec = itp->it_value.tv_nsec = 0;
			return;
		}
		bump_cpu_timer(timer, now);
	}
	if (unlikely(clear_dead)) {
		clear_dead_task(timer, now);
		goto dead;
	}
	if (cpu_time_before(timer->it_clock, now, timer->it.cpu.expires)) {
		sample_to_timespec(timer->it_clock, cpu_time_sub(timer->it_clock, timer->it.cpu.expires, now),
				   &itp->it_value);
	} else {
		itp->it_value.tv_nsec = 1;
		itp->it_value.tv_sec = 0;
	}
	return;
dead:
	// Without a target there is no clock to compare with, so the field is shown as an amount left.
	sample_to_timespec(timer->it_clock, timer->it.cpu.expires, &itp->it_value);
}
}

// Moves the due timers of one list to firing, at most 19 per tick; the
// first one not yet due (or the 20th) sets the cache.
template <typename Due>
static void collect_due(list_head *timers, list_head *firing, unsigned long long *cache, bool sched, Due due)
{
	int maxfire = 20;
	*cache = 0;
	while (!list_empty(timers)) {
		cpu_timer_list *t = list_first_entry(timers, cpu_timer_list, entry);
		// The limit bounds the work done in one interrupt. If the 20th timer is already due, its
		// expiry in the cache lies in the past and sends the next tick here again.
		if (!--maxfire || !due(t)) {
			*cache = sched ? t->expires.sched : t->expires.cpu;
			break;
		}
		// Set while siglock is still held. Once it is dropped, this mark is what tells a set or
		// delete that the entry sits on the tick's own list.
		t->firing = 1;
		list_move_tail(&t->entry, firing);
	}
}

static void check_thread_timers(task_struct *tsk, list_head *firing) __requires(tsk->sighand->siglock)
{
	list_head *timers = tsk->cpu_timers;
	signal_struct *const sig = tsk->signal;
	unsigned long long cache;

	unsigned long ptime = prof_ticks(tsk), vtime = virt_ticks(tsk);
	unsigned long long stime = tsk->se.sum_exec_runtime;
	collect_due(&timers[0], firing, &cache, false, [&](cpu_timer_list *t) { return ptime >= t->expires.cpu; });
	tsk->cputime_expires.prof_exp = (unsigned long)cache;
	collect_due(&timers[1], firing, &cache, false, [&](cpu_timer_list *t) { return vtime >= t->expires.cpu; });
	tsk->cputime_expires.virt_exp = (unsigned long)cache;
	collect_due(&timers[2], firing, &cache, true, [&](cpu_timer_list *t) { return stime >= t->expires.sched; });
	tsk->cputime_expires.sched_exp = cache;

	// The run time of a real-time task without sleeping, in ticks.
	unsigned long soft = sig->rlim[RLIMIT_RTTIME].rlim_cur;
	if (soft != RLIM_INFINITY) {
		unsigned long hard = sig->rlim[RLIMIT_RTTIME].rlim_max;
		const unsigned long us_per_tick = USEC_PER_SEC / HZ;
		// Limits are in microseconds and the run time in ticks, rounded up so that nobody is cut
		// short: with 1000 us a tick, 2,500 us is 3 ticks and the signal comes at the 4th.
		if (hard != RLIM_INFINITY && tsk->rt.timeout > (hard + us_per_tick - 1) / us_per_tick) {
			(void)__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
			return;
		}
		if (tsk->rt.timeout > (soft + us_per_tick - 1) / us_per_tick) {
			// Raising the soft limit by a second spaces the SIGXCPU signals a second apart instead
			// of sending one at each tick, until the hard limit is passed.
			if (soft < hard) {
				soft += USEC_PER_SEC;
				sig->rlim[RLIMIT_RTTIME].rlim_cur = soft;
			}
			printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid);
			(void)__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
		}
	}
}

static void stop_process_timers(task_struct *tsk)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	unsigned long flags;

	spin_lock_irqsave(&cputimer->lock, flags);
	// From here the account_group functions return early. The totals keep their values for the
	// next start.
	cputimer->running = 0;
	spin_unlock_irqrestore(&cputimer->lock, flags);
}

static void check_cpu_itimer(task_struct *tsk, cpu_itimer *it, unsigned long *expires, unsigned long cur_time,
			     int signo) __requires(tsk->sighand->siglock)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		if (it->incr) {
			// Counted from the old expiry and not from now, so a late tick does not shift the
			// following periods.
			it->expires += it->incr;
			it->error += it->incr_error;
			// Pay back the rounding error a jiffy at a time.
			if (it->error >= onecputick) {
				// With a tick of 999,848 ns and both errors 998,328, the first expiry brings the
				// sum to 1,996,656: one jiffy is taken off and 996,808 is carried on.
				it->expires -= 1;
				it->error -= onecputick;
			}
		} else {
			it->expires = 0;
		}
		(void)__group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
	}
	// Lowers the caller's next expiry if this timer comes first; 0 there means that none has been
	// found yet.
	if (it->expires && (!*expires || it->expires < *expires))
		*expires = it->expires;
}

static void check_process_timers(task_struct *tsk, list_head *firing) __requires(tsk->sighand->siglock)
{
	signal_struct *const sig = tsk->signal;
	signal_siglock_held(sig, tsk);
	list_head *timers = sig->cpu_timers;
	task_cputime cputime;
	unsigned long long cache;

	// Every user of the process totals has to be gone before they stop: the three lists, both
	// interval timers and the CPU limit. Arming another timer starts them again.
	if (list_empty(&timers[CPUCLOCK_PROF]) && !sig->it[CPUCLOCK_PROF].expires &&
	    sig->rlim[RLIMIT_CPU].rlim_cur == RLIM_INFINITY && list_empty(&timers[CPUCLOCK_VIRT]) &&
	    !sig->it[CPUCLOCK_VIRT].expires && list_empty(&timers[CPUCLOCK_SCHED])) {
		stop_process_timers(tsk);
		// Nothing is armed: a stale cache would send every tick here.
		sig->cputime_expires = {};
		return;
	}

	thread_group_cputimer(tsk, &cputime);
	unsigned long utime = cputime.utime;
	unsigned long ptime = utime + cputime.stime;
	unsigned long long sum_sched_runtime = cputime.sum_exec_runtime;

	collect_due(&timers[0], firing, &cache, false, [&](cpu_timer_list *t) { return ptime >= t->expires.cpu; });
	unsigned long prof_expires = (unsigned long)cache;
	collect_due(&timers[1], firing, &cache, false, [&](cpu_timer_list *t) { return utime >= t->expires.cpu; });
	unsigned long virt_expires = (unsigned long)cache;
	collect_due(&timers[2], firing, &cache, true,
		    [&](cpu_timer_list *t) { return sum_sched_runtime >= t->expires.sched; });
	unsigned long long sched_expires = cache;

	// These run after the lists were collected, because they can only lower the expiry that
	// collect_due left behind.
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

	if (sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY) {
		unsigned long psecs = ptime / HZ;
		if (psecs >= sig->rlim[RLIMIT_CPU].rlim_max) {
			// The hard limit: at once, and nothing else to check.
			(void)__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
			return;
		}
		// With a soft limit of 10 s and a hard one of 12 s, SIGXCPU comes at 10 s and 11 s, the
		// soft limit moving up each time, and SIGKILL at 12 s.
		if (psecs >= sig->rlim[RLIMIT_CPU].rlim_cur) {
			(void)__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
			if (sig->rlim[RLIMIT_CPU].rlim_cur < sig->rlim[RLIMIT_CPU].rlim_max)
				sig->rlim[RLIMIT_CPU].rlim_cur++;
		}
		unsigned long x = sig->rlim[RLIMIT_CPU].rlim_cur * HZ;
		if (!prof_expires || x < prof_expires)
			prof_expires = x;
	}

	if (prof_expires && (!sig->cputime_expires.prof_exp || sig->cputime_expires.prof_exp > prof_expires))
		sig->cputime_expires.prof_exp = prof_expires;
	if (virt_expires && (!sig->cputime_expires.virt_exp || sig->cputime_expires.virt_exp > virt_expires))
		sig->cputime_expires.virt_exp = virt_expires;
	if (sched_expires && (!sig->cputime_expires.sched_exp || sig->cputime_expires.sched_exp > sched_expires))
		sig->cputime_expires.sched_exp = sched_expires;
}

// Puts a periodic timer back after its signal, with it_lock held and interrupts off. The expiry is
// moved past the present before the timer is queued, and the periods skipped on the way become the
// overrun count.
extern "C" void posix_cpu_timer_schedule(k_itimer *timer)
{
	task_struct *p = timer->it.cpu.task;
	cpu_time_count now;

	if (unlikely(p == nullptr))
		goto out;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		cpu_clock_sample(timer->it_clock, p, &now);
		bump_cpu_timer(timer, now);
		if (unlikely(task_exit_state_hint(p))) {
			clear_dead_task(timer, now);
			goto out;
		}
		read_lock(&tasklist_lock);
		// It may have been reaped since the test: no siglock to take.
		if (unlikely(p->sighand == nullptr)) {
			clear_dead_task(timer, now);
			goto out_unlock;
		}
	} else {
		read_lock(&tasklist_lock);
		if (unlikely(p->sighand == nullptr)) {
			put_task_struct(p);
			timer->it.cpu.task = nullptr;
			timer->it.cpu.expires.sched = 0;
			goto out_unlock;
		} else if (unlikely(task_exit_state_hint(p)) && thread_group_empty(p)) {
			cpu_timer_sample_group(timer->it_clock, p, &now);
			clear_dead_task(timer, now);
			goto out_unlock;
		}
		cpu_timer_sample_group(timer->it_clock, p, &now);
		bump_cpu_timer(timer, now);
	}
	spin_lock(&p->sighand->siglock);
	arm_timer(timer, p);
	spin_unlock(&p->sighand->siglock);
out_unlock:
	read_unlock(&tasklist_lock);
out:
	// Reached by a timer with a dead target as well: the count collected so far becomes the one
	// for this delivery, and counting starts over.
	timer->it_overrun_last = timer->it_overrun;
	timer->it_overrun = -1;
	++timer->it_requeue_pending;
}

static inline bool task_cputime_zero(const task_cputime *c)
{
	return !c->utime && !c->stime && !c->sum_exec_runtime;
}

static inline bool task_cputime_expired(const task_cputime *sample, const task_cputime *expires)
{
	// A zero expiry has to be skipped in all three tests, as any sample would have reached it.
	if (expires->virt_exp && sample->utime >= expires->virt_exp)
		return true;
	if (expires->prof_exp && sample->utime + sample->stime >= expires->prof_exp)
		return true;
	if (expires->sched_exp && sample->sum_exec_runtime >= expires->sched_exp)
		return true;
	return false;
}

// Runs at each tick without siglock, so the cached expiries are hints. A positive answer only
// leads to the slow path, which compares again under the lock.
static bool fastpath_timer_check(task_struct *tsk)
{
	const task_cputime expires = task_cputime_expires_hint(tsk);
	if (!task_cputime_zero(&expires)) {
		task_cputime task_sample = {tsk->utime, tsk->stime, tsk->se.sum_exec_runtime};
		if (task_cputime_expired(&task_sample, &expires))
			return true;
	}
	signal_struct *sig = tsk->signal;
	const task_cputime group_expires = signal_cputime_expires_hint(sig);
	if (!task_cputime_zero(&group_expires)) {
		task_cputime group_sample;
		// Only done when a process expiry is cached, since it takes a lock and could start the
		// running totals for nothing.
		thread_group_cputimer(tsk, &group_sample);
		if (task_cputime_expired(&group_sample, &group_expires))
			return true;
	}
	// A finite CPU limit sends every tick to the slow path, whatever the caches say.
	return sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY;
}

extern "C" void run_posix_cpu_timers(task_struct *tsk)
{
	LIST_HEAD(firing);
	k_itimer *timer, *next;

	BUG_ON(!irqs_disabled());
	// A task on its way out has no further use for the check and may have lost the structures it
	// needs.
	if (task_exit_state_hint(tsk) || !tsk->signal || !tsk->sighand)
		return;
	if (!fastpath_timer_check(tsk))
		return;

	spin_lock(&tsk->sighand->siglock);
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	// siglock must be released before it_lock is taken: set and delete nest them the other way
	// round, and holding both here could deadlock.
	spin_unlock(&tsk->sighand->siglock);

	// Fired outside the siglock; a set or delete that raced with the
	// collection marked the timer -1 and already counted it.
	list_for_each_entry_safe(timer, next, &firing, it.cpu.entry) {
		spin_lock(&timer->it_lock);
		// Unlinked before firing, because firing may queue the same entry on its normal list
		// again.
		list_del_init(&timer->it.cpu.entry);
		int cpu_firing = timer->it.cpu.firing;
		// Cleared under it_lock, so a set or delete that was told to retry gets through once the
		// lock is free.
		timer->it.cpu.firing = 0;
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		spin_unlock(&timer->it_lock);
	}
}

extern "C" {
// Works in two ways, with siglock held. With oldval, newval is relative and is made absolute, and
// oldval turns from an expiry into the ticks left. Without oldval, newval is an absolute time that
// is only entered in the cache.
void set_process_cpu_timer(task_struct *tsk, unsigned int clock_idx, unsigned long *newval, unsigned long *oldval)
{
	cpu_time_count now;

	BUG_ON(clock_idx == CPUCLOCK_SCHED);
	cpu_timer_sample_group((clockid_t)clock_idx, tsk, &now);

	if (oldval) {
		if (*oldval) {
			// An old expiry of 900 with 850 used becomes 50; with 900 used it becomes 1, since 0
			// would say that no timer was set.
			if (*oldval <= now.cpu)
				*oldval = 1;	/* just about to fire */
			else
				*oldval -= now.cpu;
		}
		// Disarming leaves the cache alone. An expiry that is too early costs a pass through the
		// slow path but loses no signal.
		if (!*newval)
			return;
		*newval += now.cpu;
		// RLIMIT_CPU comes first: nothing more to cache.
		if (tsk->signal->rlim[RLIMIT_CPU].rlim_cur < *newval / HZ)
			return;
	}

	signal_struct *const sig = tsk->signal;
	signal_siglock_held(sig, tsk);
	list_head *head = &sig->cpu_timers[clock_idx];
	// An earlier timer at the head of the list already sets the time of the next check, so the
	// cache is written only when this one comes first.
	if (list_empty(head) || list_first_entry(head, cpu_timer_list, entry)->expires.cpu >= *newval) {
		if (clock_idx == CPUCLOCK_PROF)
			sig->cputime_expires.prof_exp = *newval;
		else
			sig->cputime_expires.virt_exp = *newval;
	}
}

void update_rlimit_cpu(unsigned long rlim_new)
{
	unsigned long cputime = rlim_new * HZ;

	spin_lock_irq(&current->sighand->siglock);
	cpu_itimer *it = &current->signal->it[CPUCLOCK_PROF];
	// The limit is an absolute amount of CPU time, hence no oldval. An interval timer due sooner
	// brings the check early enough by itself.
	if (!it->expires || it->expires > cputime)
		set_process_cpu_timer(current, CPUCLOCK_PROF, &cputime, nullptr);
	spin_unlock_irq(&current->sighand->siglock);
}
}

static int do_cpu_nanosleep(clockid_t which_clock, int flags, timespec *rqtp, itimerspec *it)
{
	k_itimer timer;
	int error;

	// Zeroing leaves sigq null, which makes cpu_timer_fire wake the sleeper instead of sending a
	// signal.
	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	it_overrun_unseen(&timer) = -1;
	error = posix_cpu_timer_create(&timer);
	// The task to wake is the caller; the task whose CPU time is measured is kept apart in
	// it.cpu.task.
	timer.it_process = current;
	if (error)
		return error;

	itimerspec zero_it;
	memset(&zero_it, 0, sizeof(zero_it));
	memset(it, 0, sizeof(*it));
	it->it_value = *rqtp;

	spin_lock_irq(&timer.it_lock);
	// A time already reached fires within this call and clears the expiry, so the loop below ends
	// without sleeping.
	error = posix_cpu_timer_set(&timer, flags, it, nullptr);
	if (error)
		goto out_unlock;
	while (!signal_pending(current)) {
		if (timer.it.cpu.expires.sched == 0)
			goto out_unlock;	/* fired and disarmed */
		// The state is set before it_lock is dropped. A timer firing between the unlock and
		// schedule() makes the task runnable again, so the wakeup is not lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}

	// Interrupted: the request becomes the absolute expiry, and the
	// disarming reads what is left.
	sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
	(void)posix_cpu_timer_set(&timer, 0, &zero_it, it);
	if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0)
		error = 0;	/* it fired meanwhile */
	else
		error = -ERESTART_RESTARTBLOCK;
out_unlock:
	spin_unlock_irq(&timer.it_lock);
	// The on-stack timer drops its hold on the target.
	for (;;) {
		// The lock is dropped between tries because the tick needs it to finish firing. The
		// function must not return before the delete succeeds, as the timer lies on this stack.
		spin_lock_irq(&timer.it_lock);
		int retry = posix_cpu_timer_del(&timer) == TIMER_RETRY;
		spin_unlock_irq(&timer.it_lock);
		if (!retry)
			break;
		cpu_relax();
	}
	return error;
}

extern "C" {
int posix_cpu_nsleep(clockid_t which_clock, int flags, timespec *rqtp, timespec *rmtp)
{
	restart_block *restart_block = &current_thread_info()->restart;
	itimerspec it;

	// Sleeping on one's own thread clock would never end.
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;

	int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		// An absolute request can simply be issued again with the same arguments, so no restart
		// data is stored.
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		restart_block->fn = posix_cpu_nsleep_restart;
		// Widened through long so that the sign of a negative clock id survives the round trip.
		restart_block->arg0 = (unsigned long)(long)which_clock;
		restart_block->arg1 = (unsigned long)rmtp;
		// rqtp now holds the absolute expiry written by do_cpu_nanosleep, not the caller's
		// interval.
		restart_block->arg2 = (unsigned long)rqtp->tv_sec;
		restart_block->arg3 = (unsigned long)rqtp->tv_nsec;
	}
	return error;
}

long posix_cpu_nsleep_restart(restart_block *restart_block)
{
	clockid_t which_clock = (clockid_t)(long)restart_block->arg0;
	timespec *rmtp = (timespec *)restart_block->arg1;
	timespec t;
	itimerspec it;

	t.tv_sec = (long)restart_block->arg2;
	t.tv_nsec = (long)restart_block->arg3;
	// Reset first, so that a sleep that completes leaves no restart behind; another interruption
	// installs it again.
	restart_block->fn = do_no_restart_syscall;
	// Sleeping until the absolute expiry keeps CPU time used during the interruption from
	// lengthening the sleep.
	int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		restart_block->fn = posix_cpu_nsleep_restart;
		restart_block->arg2 = (unsigned long)t.tv_sec;
		restart_block->arg3 = (unsigned long)t.tv_nsec;
	}
	return error;
}
}

// Clocks 2 and 3: the caller's process and thread.
static int process_cpu_clock_getres(clockid_t, timespec *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
static int process_cpu_clock_get(clockid_t, timespec *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
static int process_cpu_timer_create(k_itimer *timer)
{
	// The id is replaced for good, so later calls on this timer see the encoded form that the
	// CPUCLOCK macros can take apart.
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}
static int process_cpu_nsleep(clockid_t, int flags, timespec *rqtp, timespec *rmtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
// posix_cpu_nsleep stores its own restart function in the restart block, so this entry just
// refuses.
static long process_cpu_nsleep_restart(restart_block *) { return -EINVAL; }
static int thread_cpu_clock_getres(clockid_t, timespec *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
static int thread_cpu_clock_get(clockid_t, timespec *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
static int thread_cpu_timer_create(k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}
// The caller's own thread clock stands still while it sleeps, so the wait could not end.
static int thread_cpu_nsleep(clockid_t, int, timespec *, timespec *) { return -EINVAL; }
static long thread_cpu_nsleep_restart(restart_block *) { return -EINVAL; }

static int __init init_posix_cpu_timers(void)
{
	k_clock process = {};
	process.clock_getres = process_cpu_clock_getres;
	process.clock_get = process_cpu_clock_get;
	process.clock_set = do_posix_clock_nosettime;
	process.timer_create = process_cpu_timer_create;
	process.nsleep = process_cpu_nsleep;
	process.nsleep_restart = process_cpu_nsleep_restart;
	k_clock thread = {};
	thread.clock_getres = thread_cpu_clock_getres;
	thread.clock_get = thread_cpu_clock_get;
	thread.clock_set = do_posix_clock_nosettime;
	thread.timer_create = thread_cpu_timer_create;
	thread.nsleep = thread_cpu_nsleep;
	thread.nsleep_restart = thread_cpu_nsleep_restart;

	register_posix_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	register_posix_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

	timespec ts;
	jiffies_to_timespec(1, &ts);
	// A tick is shorter than a second, so the nanosecond part is the whole length and fits 32
	// bits.
	onecputick = (u32)ts.tv_nsec;
	WARN_ON_AT(ts.tv_sec != 0, "kernel/time/posix-cpu-timers.cc", __LINE__);
	return 0;
}
device_initcall(init_posix_cpu_timers);

extern "C" {
// Sets up a new process with no timers armed and its totals stopped. The resource limits must
// already be in place, because the CPU limit is read at the end.
void posix_timers_init_group(signal_struct *sig)
{
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	sig->it_real_incr = 0;
	memset(sig->it, 0, sizeof(sig->it));
	signal_unshared(sig);
	memset(&sig->cputimer, 0, sizeof(sig->cputimer));
	spin_lock_init(&sig->cputimer.lock);
	sig->cputime_expires = {};
	for (int i = 0; i < 3; i++)
		INIT_LIST_HEAD(&sig->cpu_timers[i]);
	// An inherited CPU limit is watched from the start.
	if (sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY)
		sig->cputime_expires.prof_exp = sig->rlim[RLIMIT_CPU].rlim_cur * HZ;
}

void posix_cpu_timers_init(task_struct *tsk)
{
	// A new thread starts with empty caches and lists of its own and takes over no timers from its
	// creator.
	new_task_cputime_expires(tsk) = {};
	for (int i = 0; i < 3; i++)
		INIT_LIST_HEAD(&new_task_cpu_timers(tsk)[i]);
}
}
