// Sessions and process groups, nice values of processes, groups and
// users, resource limits, and CPU times.
#include "kernel/signal/signal_internal.h"
#include "vorix/cn_proc.h"
#include "vorix/posix-timers.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/jiffies.h"
#include "vorix/pid.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/tty.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

// Moves tasks between sessions and process groups, adjusts nice values, stores resource limits and
// reports CPU times. Session, group and priority changes run under tasklist_lock, for writing
// where the links between tasks change and for reading where they are walked. Priority calls share
// PRIO_WALK, which finds the tasks and runs a piece of code on each. Limits belong to the whole
// thread group: they are read under the leader's task_lock and written by signal_store_rlimits
// under that lock and the siglock. Times are kept in jiffies and turned into clock ticks on the
// way out.
#define JIFFY_NS 999848UL
// Clock ticks of 1/100 s.
static inline long jiffies_to_clock_t_local(unsigned long j) { return (long)((j * JIFFY_NS) / 10000000UL); }

struct tms {
	long tms_utime, tms_stime, tms_cutime, tms_cstime;
};
// sys_times copies the structure to user space byte for byte, so its size is part of the call's
// interface.
static_assert(sizeof(tms) == 32);

extern "C" {
int can_nice(const task_struct *p, const int nice);

}

extern "C" long sys_setsid(void)
{
	task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	// The number is taken before the lock and becomes the return value if the new session comes
	// about.
	pid_t session = pid_vnr(sid);
	long err = -EPERM;

	write_lock_irq(&tasklist_lock);
	// A process that already leads a session cannot start another. The mark is set below under the
	// same lock, so two threads calling at once cannot both succeed.
	if (group_leader->signal->leader)
		goto out;
	// A process group with the leader's number must not exist already.
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	__set_special_pids(sid);
	proc_clear_tty(group_leader);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	// Reports the new session after the lock is dropped. err is positive only on success, where it
	// holds the session number.
	if (err > 0)
		proc_sid_connector(group_leader);
	return err;
}

// Puts process pid into group pgid, where 0 stands for the caller's process and for pid itself.
// The target must be the caller's own process or one of its children, and may not lead a session.
extern "C" long sys_setpgid(pid_t pid, pid_t pgid)
{
	task_struct *p;
	task_struct *group_leader = current->group_leader;
	struct pid *pgrp;
	long err;

	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;
	rcu_read_lock();
	// Held from the lookup to the change, so that the target's parent, session and group cannot
	// shift between the tests and change_pid.
	write_lock_irq(&tasklist_lock);

	err = -ESRCH;
	p = find_task_by_vpid(pid);
	if (!p)
		goto out;
	err = -EINVAL;
	// Groups are made of whole processes, so the number of a thread that is not its group's leader
	// is refused.
	if (!thread_group_leader(p))
		goto out;

	// Any thread of the caller's process may be the parent, hence the comparison of thread groups
	// and not of tasks. A child must still be in the caller's session and must not have called
	// exec.
	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session_of(p) != task_session_of(group_leader))
			goto out;
		err = -EACCES;
		if (p->did_exec)
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}

	err = -EPERM;
	if (p->signal->leader)
		goto out;

	pgrp = task_pid(p);
	// With pgid equal to pid the process goes into a group under its own number, which need not
	// exist yet. Any other group must already have a member, and that member must be in the
	// caller's session: moving 120 into group 100 fails with -EPERM if 100 has no members.
	if (pgid != pid) {
		task_struct *g;
		pgrp = find_vpid(pgid);
		g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
		if (!g || task_session_of(g) != task_session_of(group_leader))
			goto out;
	}

	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	// Skips the relinking when the process is already in that group; the call still succeeds.
	if (task_pgrp_of(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

// Serves getpgid and getsid, which differ in the id fetched and the hook asked. For pid 0 the
// caller asks about itself and no hook is consulted. The RCU read lock keeps the task and its pid
// structures in place until the number has been read.
static long get_special_id(pid_t pid, enum pid_type type)
{
	task_struct *p;
	struct pid *grp;
	long retval;

	rcu_read_lock();
	if (!pid) {
		grp = type == PIDTYPE_SID ? task_session_of(current) : task_pgrp_of(current);
	} else {
		retval = -ESRCH;
		p = find_task_by_vpid(pid);
		if (!p)
			goto out;
		grp = type == PIDTYPE_SID ? task_session_of(p) : task_pgrp_of(p);
		if (!grp)
			goto out;
		retval = type == PIDTYPE_SID ? security_task_getsid(p) : security_task_getpgid(p);
		if (retval)
			goto out;
	}
	retval = pid_vnr(grp);
out:
	rcu_read_unlock();
	return retval;
}

extern "C" long sys_getpgid(pid_t pid) { return get_special_id(pid, PIDTYPE_PGID); }
extern "C" long sys_getpgrp(void) { return sys_getpgid(0); }
extern "C" long sys_getsid(pid_t pid) { return get_special_id(pid, PIDTYPE_SID); }

// Priorities.
static bool set_one_prio_perm(task_struct *p)
{
	// The target's real or effective uid must match the caller's effective uid. The caller's real
	// uid plays no part.
	const cred *c = current_cred(), *pcred = __task_cred(p);
	return pcred->uid == c->euid || pcred->euid == c->euid || capable(CAP_SYS_NICE);
}

// Handles one task of a walk and returns the error to carry on to the next. It starts as -ESRCH,
// the first success turns that into 0, and a refusal replaces it. A later success does not erase a
// refusal, so a walk of one refused and one changed task reports the refusal though one nice value
// was changed.
static int set_one_prio(task_struct *p, int niceval, int error)
{
	int no_nice;
	if (!set_one_prio_perm(p)) {
		error = -EPERM;
		goto out;
	}
	// Only a lower nice value, meaning more priority, needs can_nice; raising it is open to
	// whoever passed the test above.
	if (niceval < TASK_NICE(p) && !can_nice(p, niceval)) {
		error = -EACCES;
		goto out;
	}
	no_nice = security_task_setnice(p, niceval);
	if (no_nice) {
		error = no_nice;
		goto out;
	}
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
out:
	return error;
}

// Runs body with p set to each selected task: one task, all threads of a process group, or all
// threads whose real uid matches. The caller must hold tasklist_lock and provide the label
// out_unlock, which is the way out when the user does not exist. The body must not leave the walk
// early, or the reference from find_user is not given back. It also must not contain a comma
// outside parentheses, which would split the macro argument.
#define PRIO_WALK(which, who, body)                                                       \
	do {                                                                              \
		task_struct *g, *p;                                                       \
		switch (which) {                                                          \
		case PRIO_PROCESS:                                                        \
			p = who ? find_task_by_vpid(who) : current;                       \
			if (p) {                                                          \
				body;                                                     \
			}                                                                 \
			break;                                                            \
		case PRIO_PGRP: {                                                         \
			struct pid *pgrp = who ? find_vpid(who) : task_pgrp_of(current);  \
			if (!pgrp)                                                        \
				break;                                                    \
			for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) { \
				g = hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node); \
				p = g;                                                    \
				do {                                                      \
					body;                                             \
				} while ((p = next_thread(p)) != g);                      \
			}                                                                 \
			break;                                                            \
		}                                                                         \
		case PRIO_USER: {                                                         \
			uid_t uid = who ? (uid_t)who : current_uid();                     \
			user_struct *user = nullptr;                                      \
			if (who && uid != current_uid()) {                                \
				user = find_user(uid);                                    \
				if (!user)                                                \
					goto out_unlock;                                  \
			}                                                                 \
			do_each_thread(g, p) {                                            \
				if (__task_cred(p)->uid == uid) {                         \
					body;                                             \
				}                                                         \
			} while_each_thread(g, p);                                        \
			if (user)                                                         \
				free_uid(user);                                           \
			break;                                                            \
		}                                                                         \
		}                                                                         \
	} while (0)

// Nice values out of range are clamped, not refused: -100 becomes -20 and 50 becomes 19. If no
// task matches, the initial -ESRCH comes back.
extern "C" long sys_setpriority(int which, int who, int niceval)
{
	int error = -EINVAL;
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return error;
	error = -ESRCH;
	if (niceval < -20)
		niceval = -20;
	if (niceval > 19)
		niceval = 19;

	read_lock(&tasklist_lock);
	PRIO_WALK(which, who, error = set_one_prio(p, niceval, error));
out_unlock:
	read_unlock(&tasklist_lock);
	return error;
}

// Returns 20 minus the nice value, so that valid results are positive and cannot be taken for an
// error: nice 19 gives 1, 0 gives 20 and -20 gives 40. Among several tasks the largest result
// wins, that is, the most favoured task.
extern "C" long sys_getpriority(int which, int who)
{
	long retval = -ESRCH;
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;

	read_lock(&tasklist_lock);
	PRIO_WALK(which, who, {
		long niceval = 20 - TASK_NICE(p);
		if (niceval > retval)
			retval = niceval;
	});
out_unlock:
	read_unlock(&tasklist_lock);
	return retval;
}

// Limits.
// Under the siglock too: a CPU-time check raising the soft limit from
// the tick would otherwise write back the value it read before this.
void signal_store_rlimits(task_struct *t, unsigned int resource, const rlimit *r, unsigned int n)
{
	task_struct *leader = t->group_leader;
	// The order is the leader's task_lock first, then the siglock; other code that takes both must
	// keep to it. The limits start at resource and run for n entries, and nothing here checks the
	// range, so the caller must.
	task_lock(leader);
	spin_lock_irq(&t->sighand->siglock);
	memcpy(t->signal->rlim + resource, r, n * sizeof(*r));
	spin_unlock_irq(&t->sighand->siglock);
	task_unlock(leader);
}

extern "C" long sys_getrlimit(unsigned int resource, rlimit *rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	task_struct *leader = current->group_leader;
	task_lock(leader);
	// Copied under the lock so that soft and hard limit belong together; the copy to the user may
	// sleep and waits until after the unlock.
	rlimit value = current->signal->rlim[resource];
	task_unlock(leader);
	return copy_to_user(rlim, &value, sizeof(*rlim)) ? -EFAULT : 0;
}

extern "C" long sys_old_getrlimit(unsigned int resource, rlimit *rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	task_struct *leader = current->group_leader;
	task_lock(leader);
	rlimit x = current->signal->rlim[resource];
	task_unlock(leader);
	// This older form reports values that fit a signed 32-bit number. Larger ones, the infinite
	// limit among them, read as 2147483647, while a limit of 1024 stays as it is.
	if (x.rlim_cur > 0x7FFFFFFF)
		x.rlim_cur = 0x7FFFFFFF;
	if (x.rlim_max > 0x7FFFFFFF)
		x.rlim_max = 0x7FFFFFFF;
	return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

extern "C" long sys_setrlimit(unsigned int resource, rlimit *rlim)
{
	rlimit new_rlim;
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (copy_from_user(&new_rlim, rlim, sizeof(*rlim)))
		return -EFAULT;
	rlimit *old_rlim = current->signal->rlim + resource;
	// The capability is asked for only if the hard limit goes up. Lowering it or keeping it needs
	// no privilege.
	bool can_raise = new_rlim.rlim_max <= old_rlim->rlim_max || capable(CAP_SYS_RESOURCE);
	int retval = rlimit_check(resource, old_rlim, &new_rlim, can_raise, (unsigned long)sysctl_nr_open);
	if (retval)
		return retval;
	retval = security_task_setrlimit(resource, &new_rlim);
	if (retval)
		return retval;
	// The CPU-time checks take 0 as "never set".
	if (resource == RLIMIT_CPU && new_rlim.rlim_cur == 0)
		new_rlim.rlim_cur = 1;
	signal_store_rlimits(current, resource, &new_rlim, 1);
	// Runs after the limit has been stored, and passes the adjusted value, so a request for 0
	// arrives as 1. An infinite limit needs no such update.
	if (resource == RLIMIT_CPU && new_rlim.rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(new_rlim.rlim_cur);
	return 0;
}

// The process's times and its children's, read together under the signal
// lock so that an exiting thread is counted once.
extern "C" void do_sys_times(tms *t)
{
	cputime_t utime, stime;
	// Stays held until the children's totals have been read too, since those live in the shared
	// signal structure.
	spin_lock_irq(&current->sighand->siglock);
	thread_group_times(current, &utime, &stime);
	t->tms_utime = jiffies_to_clock_t_local(utime);
	t->tms_stime = jiffies_to_clock_t_local(stime);
	t->tms_cutime = jiffies_to_clock_t_local(current->signal->cutime);
	t->tms_cstime = jiffies_to_clock_t_local(current->signal->cstime);
	spin_unlock_irq(&current->sighand->siglock);
}

extern "C" long sys_times(tms *tbuf)
{
	if (tbuf) {
		tms t;
		do_sys_times(&t);
		if (copy_to_user(tbuf, &t, sizeof(t)))
			return -EFAULT;
	}
	// A null tbuf is allowed and yields just this tick count. The division rounds down: 10 jiffies
	// are 9998480 ns and give 0 ticks, 11 jiffies give 1.
	return jiffies_to_clock_t_local((unsigned long)jiffies_64);
}
