// Policy and priority changes, and the scheduler system calls that read
// and change a task's policy, priority, nice value and allowed processors.
#include "kernel/sched/internal.h"
#include "vorix/bitmap.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpuset.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/resource.h"
#include "vorix/rtmutex.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/syscalls.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

// Changes how tasks are scheduled and answers queries about it. Policy requests from system calls
// copy in their arguments, find and pin the task, and end in one function that checks the request
// first and then applies it under p->pi_lock and the run-queue lock, taken in that order. Policy,
// priority and nice changes share a pattern: a queued task leaves its queue, its fields change,
// and it is queued again, since the real-time lists are indexed by prio. A smaller prio is
// stronger, while a larger rt_priority is stronger. Queries read under tasklist_lock and copy to
// user space only after dropping it.
#define JIFFY_NS 999848UL


// The priority without any inheritance boost. Real-time priorities are turned round so that
// smaller is stronger: rt_priority 1 gives MAX_RT_PRIO - 2, and 50 gives MAX_RT_PRIO - 51.
static int normal_prio(task_struct *p)
{
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

extern "C" void __setscheduler(rq *rq, task_struct *p, int policy, int prio) __requires(p->pi_lock)
{
	// A queued task sits in the list of its old priority; changing prio now would make the later
	// dequeue update the wrong list's bookkeeping.
	BUG_ON(p->se.on_rq);
	p->policy = (unsigned)policy;
	if (policy == SCHED_FIFO || policy == SCHED_RR)
		p->sched_class = &rt_sched_class;
	else
		p->sched_class = &fair_sched_class;
	p->rt_priority = (unsigned)prio;
	// A task becoming round-robin starts with a whole slice.
	if (policy == SCHED_RR && !p->rt.time_slice)
		p->rt.time_slice = 100;
	// Computed from the policy, rt_priority and static_prio, so it must follow the assignments
	// above.
	p->normal_prio = normal_prio(p);
	p->prio = rt_mutex_getprio(p);
	set_load_weight(p);
}

// Whether the task's effective or real user is the caller's effective user.
static bool check_same_owner(task_struct *p)
{
	const cred *c = current_cred(), *pcred;
	// The other task's credentials may be replaced and freed at any time, so both comparisons
	// finish inside the read section. The caller's own need no such protection.
	rcu_read_lock();
	pcred = __task_cred(p);
	bool match = c->euid == pcred->euid || c->euid == pcred->uid;
	rcu_read_unlock();
	return match;
}

static inline bool is_rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// The permission rules of a policy change by an unprivileged caller.
extern "C" int sched_policy_check(int policy, int old_policy, unsigned int prio, unsigned int old_prio,
				  unsigned long rlim_rtprio, bool reset_on_fork, bool old_reset_on_fork,
				  bool same_owner, bool has_cap_sys_nice)
{
	if (has_cap_sys_nice)
		return 0;
	if (is_rt_policy(policy)) {
		if (policy != old_policy && !rlim_rtprio)
			return -EPERM;
		// Only a raise is held to the limit. With old priority 10 and limit 5, going down to 8
		// passes although 8 is above 5, while 12 is refused.
		if (prio > old_prio && prio > rlim_rtprio)
			return -EPERM;
	}
	if (old_policy == SCHED_IDLE && policy != SCHED_IDLE)
		return -EPERM;
	if (!same_owner)
		return -EPERM;
	if (old_reset_on_fork && !reset_on_fork)
		return -EPERM;
	return 0;
}

// A negative policy keeps the task's current one and changes only the priority. With user false
// the permission, group budget and security checks are skipped, but the policy and priority are
// still validated.
static int __sched_setscheduler(task_struct *p, int policy, const sched_param *param, bool user)
{
	int retval, oldprio, oldpolicy = -1, on_rq, running;
	unsigned long flags;
	const sched_class *prev_class;
	rq *rq;
	bool reset_on_fork;

	BUG_ON(in_interrupt());
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		// Read without a lock; oldpolicy remembers the value so that it can be compared again once
		// the locks are held.
		policy = oldpolicy = (int)p->policy;
	} else {
		reset_on_fork = !!(policy & SCHED_RESET_ON_FORK);
		policy &= ~SCHED_RESET_ON_FORK;
		if (policy != SCHED_FIFO && policy != SCHED_RR && policy != SCHED_NORMAL && policy != SCHED_BATCH &&
		    policy != SCHED_IDLE)
			return -EINVAL;
	}
	if (param->sched_priority < 0 || param->sched_priority > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	// Real-time policies need a priority of at least 1, all others exactly 0.
	if (is_rt_policy(policy) != (param->sched_priority != 0))
		return -EINVAL;

	if (user) {
		unsigned long rlim_rtprio = 0;
		if (is_rt_policy(policy)) {
			// Fails when the task is exiting and has already given up its signal state, from which
			// the limit is read.
			if (!lock_task_sighand(p, &flags))
				return -ESRCH;
			rlim_rtprio = p->signal->rlim[RLIMIT_RTPRIO].rlim_cur;
			unlock_task_sighand(p, &flags);
		}
		bool privileged = capable(CAP_SYS_NICE);
		retval = sched_policy_check(policy, (int)p->policy, (unsigned)param->sched_priority, p->rt_priority,
					    rlim_rtprio, reset_on_fork, p->sched_reset_on_fork, check_same_owner(p),
					    privileged);
		if (retval)
			return retval;
		// A group granted no real-time time would never run the task.
		if (rt_bandwidth_enabled() && is_rt_policy(policy)) {
			rcu_read_lock();
			bool no_budget = rt_b_runtime(&task_group_of_task(p)->rt_bandwidth) == 0;
			rcu_read_unlock();
			if (no_budget)
				return -EPERM;
		}
		retval = security_task_setscheduler(p, policy, const_cast<sched_param *>(param));
		if (retval)
			return retval;
	}

	spin_lock_irqsave(&p->pi_lock, flags);
	unsigned long rqflags;
	task_rq_lock(p, &rq, &rqflags);
	// The kept policy changed before the locks were taken. Both variables return to -1 so that the
	// retry reads the new policy and repeats every check against it. An explicitly requested
	// policy never comes here, as oldpolicy is then -1.
	if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
		policy = oldpolicy = -1;
		task_rq_unlock(rq, &rqflags);
		spin_unlock_irqrestore(&p->pi_lock, flags);
		goto recheck;
	}
	update_rq_clock(rq);
	on_rq = p->se.on_rq;
	running = task_current(rq, p);
	// The old class must finish while prio and sched_class still hold the old values. Dequeuing
	// comes first: put_prev_task_rt would otherwise find the task still listed and add it to the
	// pushable tasks.
	if (on_rq)
		deactivate_task(rq, p, 0);
	if (running)
		p->sched_class->put_prev_task(rq, p);

	p->sched_reset_on_fork = reset_on_fork;
	oldprio = p->prio;
	prev_class = p->sched_class;
	__setscheduler(rq, p, policy, param->sched_priority);

	if (running)
		p->sched_class->set_curr_task(rq);
	if (on_rq) {
		// A running task that got weaker stays at the head of its list.
		activate_task(rq, p, 0, running && oldprio < p->prio);
		check_class_changed(rq, p, prev_class, oldprio, running);
	}
	task_rq_unlock(rq, &rqflags);
	spin_unlock_irqrestore(&p->pi_lock, flags);
	// The owners of the rt-mutexes p waits on inherit its new priority.
	rt_mutex_adjust_pi(p);
	return 0;
}

extern "C" int sched_setscheduler(task_struct *p, int policy, const sched_param *param)
{
	return __sched_setscheduler(p, policy, param, true);
}

extern "C" int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
	return __sched_setscheduler(p, policy, param, false);
}

// Sets the effective priority and the matching class only. Policy, rt_priority, static_prio and
// normal_prio stay untouched, so the task's own priority can be restored later.
extern "C" void task_setprio(task_struct *p, int prio)
{
	unsigned long flags;
	BUG_ON(prio < 0 || prio > MAX_PRIO);
	rq *rq;
	task_rq_lock(p, &rq, &flags);
	// The idle task is never requeued or given another class; the request is dropped.
	if (p == rq->idle) {
		WARN_ON_AT(p != rq->curr, "kernel/sched", 6560);
		WARN_ON_AT(p->blocked_on, "kernel/sched", 6562);
		task_rq_unlock(rq, &flags);
		return;
	}
	update_rq_clock(rq);
	int oldprio = p->prio;
	const sched_class *prev_class = p->sched_class;
	int on_rq = p->se.on_rq;
	int running = task_current(rq, p);
	if (on_rq)
		dequeue_task(rq, p, 0);
	if (running)
		p->sched_class->put_prev_task(rq, p);
	p->sched_class = rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
	p->prio = prio;
	if (running)
		p->sched_class->set_curr_task(rq);
	if (on_rq) {
		// A weakened task goes to the head of its new list, ahead of tasks of equal priority; a
		// strengthened one goes to the tail.
		enqueue_task(rq, p, 0, oldprio < prio);
		check_class_changed(rq, p, prev_class, oldprio, running);
	}
	task_rq_unlock(rq, &flags);
}

// An unchanged or out-of-range nice value is ignored without an error, so callers that must report
// one check the range themselves.
extern "C" void set_user_nice(task_struct *p, long nice)
{
	unsigned long flags;

	if (TASK_NICE(p) == nice || nice < -20 || nice > 19)
		return;
	rq *rq;
	task_rq_lock(p, &rq, &flags);
	update_rq_clock(rq);
	// A real-time task keeps its priority; its nice value is remembered.
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
		p->static_prio = NICE_TO_PRIO(nice);
		goto out_unlock;
	}
	{
		int on_rq = p->se.on_rq;
		if (on_rq)
			dequeue_task(rq, p, 0);
		p->static_prio = NICE_TO_PRIO(nice);
		set_load_weight(p);
		int old_prio = p->prio;
		p->normal_prio = normal_prio(p);
		// A task boosted to a real-time priority keeps it; only normal_prio and the weight follow
		// the new nice value. Its delta is then 0 and nothing is rescheduled.
		if (!rt_prio(p->prio))
			p->prio = p->normal_prio;
		int delta = p->prio - old_prio;
		if (on_rq) {
			enqueue_task(rq, p, 0, false);
			// A stronger task may now deserve the processor, and a weakened running task may have
			// to give it up. A weakened task that is only waiting changes nothing for the current
			// one.
			if (delta < 0 || (delta > 0 && task_running(rq, p)))
				resched_task(rq->curr);
		}
	}
out_unlock:
	task_rq_unlock(rq, &flags);
}

// Whether 20 - nice is within the nice limit, or the caller may anyway.
extern "C" int can_nice(const task_struct *p, const int nice)
{
	// Maps nice 19 to 1 and -20 to 40, so a larger limit allows a stronger value. Unsigned
	// wrap-around gives the right result for negative input: -5 becomes 25.
	unsigned long nice_rlim = 20 - (unsigned long)(long)nice;
	return nice_rlim <= p->signal->rlim[RLIMIT_NICE].rlim_cur || capable(CAP_SYS_NICE);
}

extern "C" int task_nice(const task_struct *p) { return TASK_NICE(p); }
// Real-time tasks come out negative: an unboosted one with rt_priority 1 has prio MAX_RT_PRIO - 2
// and gives -2.
extern "C" int task_prio(const task_struct *p) { return p->prio - MAX_RT_PRIO; }

extern "C" long sys_nice(int increment)
{
	// Forty steps already cross the whole nice range, and bounding the increment first keeps the
	// sum below from overflowing. At nice 10, an increment of 100 becomes 40, the sum 50, and the
	// result 19.
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	long nice = TASK_NICE(current) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	if (increment < 0 && !can_nice(current, (int)nice))
		return -EPERM;
	int retval = security_task_setnice(current, (int)nice);
	if (retval)
		return retval;
	set_user_nice(current, nice);
	return 0;
}

// Pid 0 means the caller. No reference is taken, so the result is valid only while the caller
// holds the RCU read lock or tasklist_lock, unless it pins the task.
static task_struct *find_process_by_pid(pid_t pid) { return pid ? find_task_by_vpid(pid) : current; }

static long do_sched_setscheduler(pid_t pid, int policy, sched_param *param)
{
	sched_param lparam;
	if (!param || pid < 0)
		return -EINVAL;
	if (copy_from_user(&lparam, param, sizeof(sched_param)))
		return -EFAULT;
	rcu_read_lock();
	long retval = -ESRCH;
	task_struct *p = find_process_by_pid(pid);
	if (p) {
		// The reference keeps the task from being freed after the read section ends, since the
		// policy change runs outside it.
		get_task_struct(p);
		rcu_read_unlock();
		retval = sched_setscheduler(p, policy, &lparam);
		put_task_struct(p);
		return retval;
	}
	rcu_read_unlock();
	return retval;
}

extern "C" long sys_sched_setscheduler(pid_t pid, int policy, sched_param *param)
{
	// Negative values are reserved for sys_sched_setparam, which passes -1 to mean "keep the
	// policy".
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

extern "C" long sys_sched_setparam(pid_t pid, sched_param *param) { return do_sched_setscheduler(pid, -1, param); }

extern "C" long sys_sched_getscheduler(pid_t pid)
{
	if (pid < 0)
		return -EINVAL;
	long retval = -ESRCH;
	read_lock(&tasklist_lock);
	task_struct *p = find_process_by_pid(pid);
	if (p) {
		retval = security_task_getscheduler(p);
		if (!retval)
			retval = p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
	}
	read_unlock(&tasklist_lock);
	return retval;
}

extern "C" long sys_sched_getparam(pid_t pid, sched_param *param)
{
	sched_param lp;
	if (!param || pid < 0)
		return -EINVAL;
	read_lock(&tasklist_lock);
	task_struct *p = find_process_by_pid(pid);
	long retval = -ESRCH;
	if (!p)
		goto out_unlock;
	retval = security_task_getscheduler(p);
	if (retval)
		goto out_unlock;
	lp.sched_priority = (int)p->rt_priority;
	// The value is already in lp; copying to user space may fault and sleep, which is not allowed
	// under the lock.
	read_unlock(&tasklist_lock);
	return copy_to_user(param, &lp, sizeof(*param)) ? -EFAULT : 0;
out_unlock:
	read_unlock(&tasklist_lock);
	return retval;
}

// Together with the minimum below, this reports the same range that __sched_setscheduler enforces.
extern "C" long sys_sched_get_priority_max(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return MAX_USER_RT_PRIO - 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -EINVAL;
}

extern "C" long sys_sched_get_priority_min(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -EINVAL;
}

extern "C" long sys_sched_rr_get_interval(pid_t pid, timespec *interval)
{
	if (pid < 0)
		return -EINVAL;
	read_lock(&tasklist_lock);
	task_struct *p = find_process_by_pid(pid);
	long retval = -ESRCH;
	if (!p) {
		read_unlock(&tasklist_lock);
		return retval;
	}
	retval = security_task_getscheduler(p);
	if (retval) {
		read_unlock(&tasklist_lock);
		return retval;
	}
	unsigned int slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(p) : 0;
	read_unlock(&tasklist_lock);
	// The slice is in ticks. Round-robin's 100 ticks give 99984800 ns, that is 0 s and 99984800
	// ns; a FIFO task reports 0.
	unsigned long ns = (unsigned long)slice * JIFFY_NS;
	timespec t = {(long)(ns / 1000000000UL), (long)(ns % 1000000000UL)};
	return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

extern "C" long sched_setaffinity(pid_t pid, const cpumask *in_mask)
{
	rcu_read_lock();
	task_struct *p = find_process_by_pid(pid);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(p);
	rcu_read_unlock();
	long retval = -EPERM;
	if (!check_same_owner(p) && !capable(CAP_SYS_NICE))
		goto out;
	retval = security_task_setscheduler(p, 0, nullptr);
	if (retval)
		goto out;
	// No processor goes or comes while the new set is checked and applied.
	get_online_cpus();
	{
		cpumask_t cpus_allowed, new_mask;
		cpuset_cpus_allowed(p, &cpus_allowed);
		// The request is silently narrowed to what the task's cpuset permits.
		cpumask_and(&new_mask, in_mask, &cpus_allowed);
		for (;;) {
			retval = set_cpus_allowed_ptr(p, &new_mask);
			if (retval)
				break;
			// The cpuset may have changed meanwhile: its set wins.
			cpuset_cpus_allowed(p, &cpus_allowed);
			if (bitmap_subset(cpumask_bits(&new_mask), cpumask_bits(&cpus_allowed), NR_CPUS))
				break;
			// The whole cpuset replaces the request, not their overlap. If {1,2} was applied and
			// the cpuset became {0,1}, the next round applies {0,1}.
			cpumask_copy(&new_mask, &cpus_allowed);
		}
	}
	put_online_cpus();
out:
	put_task_struct(p);
	return retval;
}

extern "C" long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr)
{
	cpumask_t new_mask;
	cpumask_clear(&new_mask);
	unsigned long bits = 0;
	// A shorter user mask leaves the remaining bits 0, and bytes beyond one word are ignored.
	unsigned n = len < sizeof(bits) ? len : (unsigned)sizeof(bits);
	if (copy_from_user(&bits, user_mask_ptr, n))
		return -EFAULT;
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (bits & (1UL << c))
			cpumask_set_cpu(c, &new_mask);
	return sched_setaffinity(pid, &new_mask);
}

// The processors the task may run on that are online now. Process context
// (it may sleep holding processor hot-plug off); 0, -ESRCH or the security
// layer's refusal.
extern "C" long sched_getaffinity(pid_t pid, cpumask *mask)
{
	// The online set is stable while it is read.
	get_online_cpus();
	// Taken after get_online_cpus, which may sleep and so cannot be called under this lock.
	read_lock(&tasklist_lock);
	long retval = -ESRCH;
	task_struct *p = find_process_by_pid(pid);
	if (p) {
		retval = security_task_getscheduler(p);
		if (!retval)
			cpumask_and(mask, &p->cpus_allowed, cpu_online_mask);
	}
	read_unlock(&tasklist_lock);
	put_online_cpus();
	return retval;
}

extern "C" long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr)
{
	// The buffer must have a bit for each possible processor id and be a multiple of a word: with
	// 8-byte words, a length of 4 or 12 is refused.
	if ((len * 8) < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	cpumask_t mask;
	long retval = sched_getaffinity(pid, &mask);
	if (retval)
		return retval;
	unsigned long bits = cpumask_bits(&mask)[0];
	if (copy_to_user(user_mask_ptr, &bits, sizeof(bits)))
		return -EFAULT;
	// Success returns the number of bytes written, not 0, even when the buffer is longer.
	return sizeof(bits);
}

extern "C" {

// The first kernel thread may run on every processor. Widening the allowed
// set of the running task never needs to move it.
void set_cpus_allowed_all(task_struct *p)
{
	cpumask all = CPU_MASK_NONE;
	unsigned long flags;

	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			cpumask_set_cpu(cpu, &all);
	struct rq *rq;
	task_rq_lock(p, &rq, &flags);
	// The real-time class must see the change itself, because its count of movable tasks depends
	// on nr_cpus_allowed. Without a hook, the mask and its weight are set here together, as they
	// must always agree.
	if (p->sched_class->set_cpus_allowed) {
		p->sched_class->set_cpus_allowed(p, &all);
	} else {
		cpumask_copy(&p->cpus_allowed, &all);
		p->rt.nr_cpus_allowed = cpumask_weight(&all);
	}
	task_rq_unlock(rq, &flags);
}
}
