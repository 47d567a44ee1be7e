// Processor-time and load accounting. The tick charges whole jiffies to
// the interrupted task and to this processor's usage counters; reported
// user and system times take their split from those ticks and their total
// from the nanosecond runtime. The load average samples the runnable and
// uninterruptible tasks every 5001 jiffies.
#include "kernel/sched/internal.h"
#include "vorix/posix-timers.h"
#include "vorix/jiffies.h"
#include "vorix/kernel_stat.h"
#include "vorix/preempt.h"
#include "vorix/signal.h"

extern "C" {
kernel_stat kstat[NR_CPUS];
unsigned long avenrun[3];
unsigned long calc_load_update;
}

static atomic64_t calc_load_tasks;

static inline int irq_count(void) { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
static inline int hardirq_count(void) { return preempt_count() & HARDIRQ_MASK; }

static inline cpu_usage_stat *this_cpustat(void) { return &kstat_cpu(smp_processor_id()).cpustat; }

extern "C" void account_user_time(task_struct *p, cputime_t cputime, cputime_t cputime_scaled)
{
	cpu_usage_stat *cpustat = this_cpustat();

	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	cpuacct_update_stats(p, 0, cputime);
	if (TASK_NICE(p) > 0)
		cpustat->nice += cputime;
	else
		cpustat->user += cputime;
}

// A virtual processor's time counts as user and guest time of its task.
static void account_guest_time(task_struct *p, cputime_t cputime, cputime_t cputime_scaled)
{
	cpu_usage_stat *cpustat = this_cpustat();

	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	p->gtime += cputime;
	cpustat->user += cputime;
	cpustat->guest += cputime;
}

extern "C" void account_system_time(task_struct *p, int hardirq_offset, cputime_t cputime,
				    cputime_t cputime_scaled)
{
	cpu_usage_stat *cpustat = this_cpustat();

	if ((p->flags & PF_VCPU) && irq_count() - hardirq_offset == 0) {
		account_guest_time(p, cputime, cputime_scaled);
		return;
	}
	p->stime += cputime;
	p->stimescaled += cputime_scaled;
	account_group_system_time(p, cputime);
	cpuacct_update_stats(p, 1, cputime);

	// Interrupt and softirq threads are charged as the work they do.
	if (hardirq_count() - hardirq_offset || (p->extra_flags & PFE_HARDIRQ))
		cpustat->irq += cputime;
	else if (softirq_count() || (p->extra_flags & PFE_SOFTIRQ))
		cpustat->softirq += cputime;
	else
		cpustat->system += cputime;
}

extern "C" void account_idle_time(cputime_t cputime)
{
	cpu_usage_stat *cpustat = this_cpustat();

	if (atomic_read(&this_rq()->nr_iowait) > 0)
		cpustat->iowait += cputime;
	else
		cpustat->idle += cputime;
}

extern "C" void account_steal_time(cputime_t cputime) { this_cpustat()->steal += cputime; }
extern "C" void account_idle_ticks(unsigned long ticks) { account_idle_time(ticks); }
extern "C" void account_steal_ticks(unsigned long ticks) { account_steal_time(ticks); }

// One tick: user time, system time, or idle when it interrupted the idle
// task directly (not inside a nested interrupt).
extern "C" void account_process_tick(task_struct *p, int user_tick)
{
	if (user_tick)
		account_user_time(p, 1, 1);
	else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, 1, 1);
	else
		account_idle_time(1);
}

static inline cputime_t nsecs_to_cputime(u64 ns) { return msecs_to_jiffies((unsigned)(ns / 1000000)); }

extern "C" cputime_t task_utime(task_struct *p)
{
	cputime_t utime = p->utime, total = utime + p->stime;
	cputime_t rtime = nsecs_to_cputime(p->se.sum_exec_runtime);

	if (total)
		utime = (cputime_t)((u64)rtime * utime / total);
	else
		utime = rtime;
	// Reported times never go back.
	p->prev_utime = max(p->prev_utime, utime);
	return p->prev_utime;
}

extern "C" cputime_t task_stime(task_struct *p)
{
	long stime = (long)nsecs_to_cputime(p->se.sum_exec_runtime) - (long)task_utime(p);

	if (stime >= 0)
		p->prev_stime = max(p->prev_stime, (cputime_t)stime);
	return p->prev_stime;
}

// The group's times split the group's precise run time by its tick
// counts, never below what was reported before.
extern "C" void thread_group_times(task_struct *p, cputime_t *ut, cputime_t *st)
{
	signal_struct *sig = p->signal;
	task_cputime cputime;

	thread_group_cputime(p, &cputime);
	cputime_t total = cputime.utime + cputime.stime;
	cputime_t rtime = nsecs_to_cputime(cputime.sum_exec_runtime);
	cputime_t utime = total ? (cputime_t)((u64)rtime * cputime.utime / total) : rtime;

	sig->prev_utime = max(sig->prev_utime, utime);
	long stime = (long)rtime - (long)sig->prev_utime;
	if (stime > 0)
		sig->prev_stime = max(sig->prev_stime, (cputime_t)stime);
	*ut = sig->prev_utime;
	*st = sig->prev_stime;
}

extern "C" cputime_t task_gtime(task_struct *p) { return p->gtime; }

static u64 do_task_delta_exec(task_struct *p, struct rq *rq) __requires(rq->lock)
{
	if (task_current(rq, p)) {
		update_rq_clock(rq);
		s64 delta = (s64)(rq->clock - p->se.exec_start);
		if (delta > 0)
			return (u64)delta;
	}
	return 0;
}

extern "C" unsigned long long task_delta_exec(task_struct *p)
{
	unsigned long flags;
	struct rq *rq;
	task_rq_lock(p, &rq, &flags);
	u64 ns = do_task_delta_exec(p, rq);
	task_rq_unlock(rq, &flags);
	return ns;
}

extern "C" unsigned long long task_sched_runtime(task_struct *p)
{
	unsigned long flags;
	struct rq *rq;
	task_rq_lock(p, &rq, &flags);
	u64 ns = p->se.sum_exec_runtime + do_task_delta_exec(p, rq);
	task_rq_unlock(rq, &flags);
	return ns;
}

// The group's threads summed, plus p's time not yet charged when p runs.
// Any context; takes p's run-queue lock with interrupts saved.
extern "C" unsigned long long thread_group_sched_runtime(task_struct *p)
{
	unsigned long flags;
	task_cputime totals;
	struct rq *rq;
	task_rq_lock(p, &rq, &flags);
	thread_group_cputime(p, &totals);
	u64 ns = totals.sum_exec_runtime + do_task_delta_exec(p, rq);
	task_rq_unlock(rq, &flags);
	return ns;
}

static long calc_load_fold_active(struct rq *this_rq) __requires(this_rq->lock)
{
	long nr_active = (long)this_rq->nr_running + (long)this_rq->nr_uninterruptible;
	long delta = 0;

	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

// From the tick of every processor, when its sample is due.
extern "C" void calc_load_account_active(struct rq *this_rq)
{
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	long delta = calc_load_fold_active(this_rq);
	if (delta)
		atomic64_add(delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}

// A processor about to idle, perhaps for long, folds its count at once.
extern "C" void calc_load_account_idle(struct rq *this_rq)
{
	long delta = calc_load_fold_active(this_rq);
	if (delta)
		atomic64_add(delta, &calc_load_tasks);
}

// A processor that goes away takes its count with it.
extern "C" void calc_load_migrate(struct rq *rq)
{
	atomic64_sub(rq->calc_load_active, &calc_load_tasks);
	rq->calc_load_active = 0;
}

static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	return (load * exp + active * (FIXED_1 - exp)) >> FSHIFT;
}

// From the timekeeping tick: after every processor has sampled.
extern "C" void calc_global_load(void)
{
	unsigned long upd = calc_load_update + 10;

	if (time_before(jiffies, upd))
		return;
	long active = atomic64_read(&calc_load_tasks);
	unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;

	avenrun[0] = calc_load(avenrun[0], EXP_1, a);
	avenrun[1] = calc_load(avenrun[1], EXP_5, a);
	avenrun[2] = calc_load(avenrun[2], EXP_15, a);
	calc_load_update += LOAD_FREQ;
}

extern "C" void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (avenrun[i] + offset) << shift;
}

extern "C" unsigned long nr_running(void)
{
	unsigned long sum = 0;

	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			sum += rq_nr_running_snapshot(cpu_rq((int)c));
	return sum;
}

// Per processor these may go negative; only the sum counts.
extern "C" unsigned long nr_uninterruptible(void)
{
	long sum = 0;

	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_possible(c))
			sum += (long)rq_nr_uninterruptible_snapshot(cpu_rq((int)c));
	return sum < 0 ? 0 : (unsigned long)sum;
}

extern "C" unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;

	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_possible(c))
			sum += rq_nr_switches_snapshot(cpu_rq((int)c));
	return sum;
}

extern "C" unsigned long nr_iowait(void)
{
	long sum = 0;

	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_possible(c))
			sum += atomic_read(&cpu_rq((int)c)->nr_iowait);
	return sum < 0 ? 0 : (unsigned long)sum;
}

extern "C" unsigned long nr_iowait_cpu(void) { return (unsigned long)atomic_read(&this_rq()->nr_iowait); }
extern "C" unsigned long this_cpu_load(void) { return rq_cpu_load_hint(this_rq(), 0); }
extern "C" long nr_uninterruptible_cpu(int cpu) { return (long)rq_nr_uninterruptible_snapshot(cpu_rq(cpu)); }
extern "C" unsigned long long cpu_nr_migrations(int cpu) { return (unsigned long long)atomic64_read(&cpu_rq(cpu)->nr_migrations_in); }
