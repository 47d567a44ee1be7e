// Waiting for children: one engine (do_wait) behind wait4, waitpid and
// waitid. It walks the children and traced tasks of every thread of the
// caller's process and sleeps on the process's child-exit queue until
// something is reportable. Reaping a zombie adds its usage to the parent.
#include "kernel/task/fork_internal.h"
#include "kernel/signal/signal_internal.h"
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/mm_types.h"
#include "vorix/pid.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define PIDTYPE_ANY ((enum pid_type)3)

#define JIFFY_NS 999848UL

struct wait_opts {
	enum pid_type wo_type;
	int wo_flags;
	struct pid *wo_pid;
	siginfo *wo_info;
	int *wo_stat;
	int *wo_kstat;		/* a kernel caller's status word */
	rusage *wo_rusage;
	wait_queue_t child_wait;
	int notask_error;
};

static void cputime_to_timeval(cputime_t j, timeval *tv)
{
	unsigned long ns = j * JIFFY_NS;
	tv->tv_sec = (long)(ns / 1000000000UL);
	tv->tv_usec = (long)((ns % 1000000000UL) / 1000);
}

static void accumulate_thread_rusage(task_struct *t, rusage *r)
{
	r->ru_nvcsw += (long)t->nvcsw;
	r->ru_nivcsw += (long)t->nivcsw;
	r->ru_minflt += (long)t->min_flt;
	r->ru_majflt += (long)t->maj_flt;
}

// who: RUSAGE_SELF (0), RUSAGE_CHILDREN (-1), RUSAGE_BOTH (-2), RUSAGE_THREAD (1).
static void k_getrusage(task_struct *p, int who, rusage *r)
{
	cputime_t utime = 0, stime = 0;
	unsigned long maxrss = 0;
	unsigned long flags;

	memset(r, 0, sizeof(*r));
	if (who == RUSAGE_THREAD) {
		utime = task_utime(current);
		stime = task_stime(current);
		accumulate_thread_rusage(p, r);
		maxrss = p->signal->maxrss;
		goto out;
	}

	// A stopped child being reported may be reaped meanwhile.
	if (!lock_task_sighand(p, &flags))
		return;
	signal_siglock_held(p->signal, p);
	switch (who) {
	case RUSAGE_BOTH:
	case RUSAGE_CHILDREN:
		utime = p->signal->cutime;
		stime = p->signal->cstime;
		r->ru_nvcsw = (long)p->signal->cnvcsw;
		r->ru_nivcsw = (long)p->signal->cnivcsw;
		r->ru_minflt = (long)p->signal->cmin_flt;
		r->ru_majflt = (long)p->signal->cmaj_flt;
		r->ru_inblock = (long)p->signal->cinblock;
		r->ru_oublock = (long)p->signal->coublock;
		maxrss = p->signal->cmaxrss;
		if (who == RUSAGE_CHILDREN)
			break;
		[[fallthrough]];
	case RUSAGE_SELF: {
		cputime_t tu, ts;
		thread_group_times(p, &tu, &ts);
		utime += tu;
		stime += ts;
		r->ru_nvcsw += (long)p->signal->nvcsw;
		r->ru_nivcsw += (long)p->signal->nivcsw;
		r->ru_minflt += (long)p->signal->min_flt;
		r->ru_majflt += (long)p->signal->maj_flt;
		r->ru_inblock += (long)p->signal->inblock;
		r->ru_oublock += (long)p->signal->oublock;
		if (maxrss < p->signal->maxrss)
			maxrss = p->signal->maxrss;
		task_struct *t = p;
		do {
			accumulate_thread_rusage(t, r);
		} while ((t = next_thread(t)) != p);
		break;
	}
	default:
		BUG();
	}
	unlock_task_sighand(p, &flags);

out:
	cputime_to_timeval(utime, &r->ru_utime);
	cputime_to_timeval(stime, &r->ru_stime);
	if (who != RUSAGE_CHILDREN) {
		// A waited-for stopped child may be exiting: its mm stays while
		// the task lock keeps it on the task.
		task_lock(p);
		if (mm_struct *mm = p->mm) {
			unsigned long rss = (unsigned long)(atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss));
			unsigned long hi = mm_hiwater_rss_snapshot(mm);
			hi = hi > rss ? hi : rss;
			if (maxrss < hi)
				maxrss = hi;
		}
		task_unlock(p);
	}
	r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
}

extern "C" int getrusage(task_struct *p, int who, rusage *ru)
{
	rusage r;
	k_getrusage(p, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

extern "C" long sys_getrusage(int who, rusage *ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	return getrusage(current, who, ru);
}

static inline pid *task_pid_type(task_struct *task, enum pid_type type)
{
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	return task->pids[type].pid;
}

static int eligible_pid(wait_opts *wo, task_struct *p)
{
	return wo->wo_type == PIDTYPE_ANY || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(wait_opts *wo, task_struct *p) __requires_shared(tasklist_lock)
{
	if (!eligible_pid(wo, p))
		return 0;
	// __WCLONE asks for the children that do not signal SIGCHLD, and only those.
	if (((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) && !(wo->wo_flags & __WALL))
		return 0;
	return 1;
}

static int put_u32(u32 v, void *addr) { return __put_user_4(v, addr); }

// The information record: signo, errno, code, pid, uid, status.
static int fill_info(siginfo *infop, int why, pid_t pid, uid_t uid, int status)
{
	int retval = put_u32(SIGCHLD, &infop->si_signo);
	if (!retval)
		retval = put_u32(0, &infop->si_errno);
	if (!retval)
		retval = put_u32((u32)(int)(short)why, &infop->si_code);
	if (!retval)
		retval = put_u32((u32)pid, &infop->si_pid);
	if (!retval)
		retval = put_u32(uid, &infop->si_uid);
	if (!retval)
		retval = put_u32((u32)status, &infop->si_status);
	return retval;
}

static int wait_noreap_copyout(wait_opts *wo, task_struct *p, pid_t pid, uid_t uid, int why, int status)
{
	int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
	put_task_struct(p);
	if (!retval && wo->wo_info)
		retval = fill_info(wo->wo_info, why, pid, uid, status);
	if (!retval)
		retval = pid;
	return retval;
}

// A wait takes what a task has to report under the task-list read lock
// (the wait_take_* calls), then drops the lock and reports it.
enum class wait_kind { none, zombie, stopped, continued };

// What a wait took from a task, reported once tasklist_lock is dropped.
// The task is pinned, except a zombie claimed for reaping, which its
// reaper owns.
struct wait_claim {
	wait_kind kind;
	task_struct *p;
	int ptrace;
	pid_t pid;
	uid_t uid;
	int code;	// the exit code (WNOWAIT zombie) or stop code
	int traced;	// a claimed zombie's tracer is not its real parent
	bool noreap;
};

// Splits an exit code into the CLD_* reason and the status to report.
static int exit_code_why(int exit_code, int *status)
{
	if ((exit_code & 0x7f) == 0) {
		*status = exit_code >> 8;
		return CLD_EXITED;
	}
	*status = exit_code & 0x7f;
	return (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
}

// Claims the zombie (only one reaper wins the exchange) and adds its
// totals to its real parent's; false when another waiter won it.
static bool claim_zombie(task_struct *p, int *traced) __requires_shared(tasklist_lock)
{
	unsigned long state = (unsigned long)__atomic_exchange_n(&p->exit_state, EXIT_DEAD, __ATOMIC_SEQ_CST);
	if (state != EXIT_ZOMBIE) {
		BUG_ON(state != EXIT_DEAD);
		return false;
	}

	*traced = p->parent != p->real_parent;
	if (likely(!*traced) && likely(p->exit_signal != -1)) {
		signal_struct *psig, *sig;
		cputime_t tgutime, tgstime;

		thread_group_times(p, &tgutime, &tgstime);
		spin_lock_irq(&p->real_parent->sighand->siglock);
		psig = p->real_parent->signal;
		sig = p->signal;
		signal_siglock_held(psig, p->real_parent);
		signal_unshared(sig);
		psig->cutime += tgutime + sig->cutime;
		psig->cstime += tgstime + sig->cstime;
		psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
		psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
		psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
		psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
		psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		psig->cinblock += sig->inblock + sig->cinblock;
		psig->coublock += sig->oublock + sig->coublock;
		unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
		if (psig->cmaxrss < maxrss)
			psig->cmaxrss = maxrss;
		spin_unlock_irq(&p->real_parent->sighand->siglock);
	}
	return true;
}

// Reports a claimed zombie and releases it, or hands a traced one back
// to its real parent.
static int reap_zombie(wait_opts *wo, task_struct *p, pid_t pid, uid_t uid, int traced)
{
	int retval, status;

	retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
	// A traced thread's zombie may have live siblings, but the group's
	// code is final once its exit is set.
	status = (signal_flags_hint(p->signal) & SIGNAL_GROUP_EXIT) ? signal_group_exit_code_hint(p->signal)
								    : p->exit_code;
	if (wo->wo_kstat)
		*wo->wo_kstat = status;
	if (!retval && wo->wo_stat)
		retval = put_u32((u32)status, wo->wo_stat);

	if (!retval && wo->wo_info) {
		int why = exit_code_why(status, &status);
		retval = fill_info(wo->wo_info, why, pid, uid, status);
	}
	if (!retval)
		retval = pid;

	if (traced) {
		write_lock_irq(&tasklist_lock);
		// A traced child goes back to its real parent as a zombie.
		list_del_init(&p->ptrace_entry);
		p->parent = p->real_parent;
		p->ptrace = 0;
		if (p->exit_signal != -1 && thread_group_empty(p)) {
			do_notify_parent(p, p->exit_signal);
			if (p->exit_signal != -1) {
				p->exit_state = EXIT_ZOMBIE;
				p = nullptr;
			}
		}
		write_unlock_irq(&tasklist_lock);
	}
	if (p)
		release_task(p);
	return retval;
}

// A zombie to report: pinned under WNOWAIT, else claimed for reaping.
static bool wait_take_zombie(wait_opts *wo, task_struct *p, wait_claim *c) __requires_shared(tasklist_lock)
{
	if (!(wo->wo_flags & WEXITED))
		return false;
	c->pid = task_pid_vnr(p);
	c->uid = __task_cred(p)->uid;
	c->noreap = unlikely(wo->wo_flags & WNOWAIT);
	if (c->noreap) {
		c->code = p->exit_code;
		get_task_struct(p);
		return true;
	}
	return claim_zombie(p, &c->traced);
}

static int *task_stopped_code(task_struct *p, bool ptrace)
{
	if (ptrace) {
		if (task_is_stopped_or_traced(p))
			return &p->exit_code;
	} else {
		// Unlocked for consider_child's first look; take_stop_code
		// calls it under the siglock and reads the code there.
		if (signal_flags_hint(p->signal) & SIGNAL_STOP_STOPPED)
			return &p->signal->group_exit_code;
	}
	return nullptr;
}

// The stop code to report, taken unless WNOWAIT; 0 when there is none.
static int take_stop_code(wait_opts *wo, int ptrace, task_struct *p, uid_t *uid)
	__requires_shared(tasklist_lock)
{
	int exit_code = 0, *p_code;

	spin_lock_irq(&p->sighand->siglock);
	p_code = task_stopped_code(p, ptrace);
	if (unlikely(!p_code))
		goto unlock_sig;
	exit_code = *p_code;
	if (!exit_code)
		goto unlock_sig;
	if (!(wo->wo_flags & WNOWAIT))
		*p_code = 0;
	*uid = __task_cred(p)->uid;
unlock_sig:
	spin_unlock_irq(&p->sighand->siglock);
	return exit_code;
}

static int report_stopped(wait_opts *wo, int ptrace, task_struct *p, pid_t pid, uid_t uid, int exit_code)
{
	int retval, why = ptrace ? CLD_TRAPPED : CLD_STOPPED;

	if (unlikely(wo->wo_flags & WNOWAIT))
		return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

	retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
	if (!retval && wo->wo_stat)
		retval = put_u32((u32)((exit_code << 8) | 0x7f), wo->wo_stat);
	if (!retval && wo->wo_info)
		retval = fill_info(wo->wo_info, why, pid, uid, exit_code);
	if (!retval)
		retval = pid;
	put_task_struct(p);
	BUG_ON(!retval);
	return retval;
}

static bool wait_take_stopped(wait_opts *wo, int ptrace, task_struct *p, wait_claim *c)
	__requires_shared(tasklist_lock)
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return false;
	c->uid = 0;
	c->code = take_stop_code(wo, ptrace, p, &c->uid);
	if (!c->code)
		return false;
	get_task_struct(p);
	c->pid = task_pid_vnr(p);
	return true;
}

// Takes the continued state to report, unless WNOWAIT; false when there
// is none.
static bool take_continued(wait_opts *wo, task_struct *p, uid_t *uid) __requires_shared(tasklist_lock)
{
	if (!(signal_flags_hint(p->signal) & SIGNAL_STOP_CONTINUED))
		return false;

	spin_lock_irq(&p->sighand->siglock);
	signal_siglock_held(p->signal, p);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return false;
	}
	if (!unlikely(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	*uid = __task_cred(p)->uid;
	spin_unlock_irq(&p->sighand->siglock);
	return true;
}

static int report_continued(wait_opts *wo, task_struct *p, pid_t pid, uid_t uid)
{
	int retval;

	if (!wo->wo_info) {
		retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
		put_task_struct(p);
		if (!retval && wo->wo_stat)
			retval = put_u32(0xffff, wo->wo_stat);
		if (!retval)
			retval = pid;
	} else {
		retval = wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
		BUG_ON(retval == 0);
	}
	return retval;
}

static bool wait_take_continued(wait_opts *wo, task_struct *p, wait_claim *c) __requires_shared(tasklist_lock)
{
	if (!unlikely(wo->wo_flags & WCONTINUED))
		return false;
	if (!take_continued(wo, p, &c->uid))
		return false;
	c->pid = task_pid_vnr(p);
	get_task_struct(p);
	return true;
}

// What p has for this wait to report; none to go on to the next task.
static wait_kind consider_child(wait_opts *wo, int ptrace, task_struct *p) __requires_shared(tasklist_lock)
{
	if (!eligible_child(wo, p))
		return wait_kind::none;
	BUG_ON(!atomic_read(&p->usage));

	int ret = security_task_wait(p);
	if (unlikely(ret < 0)) {
		if (wo->notask_error)
			wo->notask_error = ret;
		return wait_kind::none;
	}
	if (likely(!ptrace) && unlikely(p->ptrace)) {
		// Its tracer reports it; the parent learns of it later.
		wo->notask_error = 0;
		return wait_kind::none;
	}
	if (p->exit_state == EXIT_DEAD)
		return wait_kind::none;
	if (p->exit_state == EXIT_ZOMBIE && !(thread_group_leader(p) && !thread_group_empty(p)))
		return wait_kind::zombie;

	wo->notask_error = 0;
	return task_stopped_code(p, ptrace) ? wait_kind::stopped : wait_kind::continued;
}

// True with what p has for this wait taken into *c.
static bool wait_take_task(wait_opts *wo, int ptrace, task_struct *p, wait_claim *c) __requires_shared(tasklist_lock)
{
	c->kind = consider_child(wo, ptrace, p);
	c->p = p;
	c->ptrace = ptrace;
	switch (c->kind) {
	case wait_kind::zombie:
		return wait_take_zombie(wo, p, c);
	case wait_kind::stopped:
		return wait_take_stopped(wo, ptrace, p, c);
	case wait_kind::continued:
		return wait_take_continued(wo, p, c);
	default:
		return false;
	}
}

static bool wait_take_child(wait_opts *wo, task_struct *tsk, wait_claim *c) __requires_shared(tasklist_lock)
{
	task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		if (p->exit_signal != -1 && wait_take_task(wo, 0, p, c))
			return true;
	}
	return false;
}

static bool wait_take_ptraced(wait_opts *wo, task_struct *tsk, wait_claim *c) __requires_shared(tasklist_lock)
{
	task_struct *p;
	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		if (wait_take_task(wo, 1, p, c))
			return true;
	}
	return false;
}

// Never 0: a pid or an error.
static int wait_report(wait_opts *wo, const wait_claim *c)
{
	switch (c->kind) {
	case wait_kind::zombie:
		if (unlikely(c->noreap)) {
			int status, why = exit_code_why(c->code, &status);
			return wait_noreap_copyout(wo, c->p, c->pid, c->uid, why, status);
		}
		return reap_zombie(wo, c->p, c->pid, c->uid, c->traced);
	case wait_kind::stopped:
		return report_stopped(wo, c->ptrace, c->p, c->pid, c->uid, c->code);
	default:
		return report_continued(wo, c->p, c->pid, c->uid);
	}
}

static int child_wait_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	wait_opts *wo = container_of(wait, wait_opts, child_wait);
	task_struct *p = (task_struct *)key;

	if (!eligible_pid(wo, p))
		return 0;
	// Only compared: the waker holds tasklist_lock anyway.
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != task_parent_rcu(p))
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

static long do_wait(wait_opts *wo)
{
	task_struct *tsk;
	wait_claim claim;
	int retval;

	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
	wo->notask_error = -ECHILD;
	if ((wo->wo_type < PIDTYPE_MAX) && (!wo->wo_pid || !wo->wo_pid->tasks[wo->wo_type].first))
		goto notask;

	set_current_state(TASK_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	tsk = current;
	do {
		if (wait_take_child(wo, tsk, &claim) || wait_take_ptraced(wo, tsk, &claim)) {
			read_unlock(&tasklist_lock);
			retval = wait_report(wo, &claim);
			goto end;
		}
		if (wo->wo_flags & __WNOTHREAD)
			break;
	} while ((tsk = next_thread(tsk)) != current);
	read_unlock(&tasklist_lock);

notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

extern "C" long sys_waitid(int which, pid_t upid, siginfo *infop, int options, rusage *ru)
{
	wait_opts wo;
	struct pid *pid = nullptr;
	enum pid_type type;
	long ret;

	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	switch (which) {
	case P_ALL:
		type = PIDTYPE_ANY;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	if (type < PIDTYPE_MAX)
		pid = find_get_pid(upid);

	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_stat = nullptr;
	wo.wo_kstat = nullptr;
	wo.wo_rusage = ru;
	ret = do_wait(&wo);

	if (ret > 0) {
		ret = 0;
	} else if (infop) {
		// Nothing to report with WNOHANG: the record says so.
		if (!ret)
			ret = put_u32(0, &infop->si_signo);
		if (!ret)
			ret = put_u32(0, &infop->si_errno);
		if (!ret)
			ret = put_u32(0, &infop->si_code);
		if (!ret)
			ret = put_u32(0, &infop->si_pid);
		if (!ret)
			ret = put_u32(0, &infop->si_uid);
		if (!ret)
			ret = put_u32(0, &infop->si_status);
	}
	put_pid(pid);
	return ret;
}

extern "C" long sys_wait4(int upid, int *stat_addr, int options, void *ru)
{
	wait_opts wo;
	struct pid *pid = nullptr;
	enum pid_type type;

	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;

	if (upid == -1) {
		type = PIDTYPE_ANY;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_info = nullptr;
	wo.wo_stat = stat_addr;
	wo.wo_kstat = nullptr;
	wo.wo_rusage = (rusage *)ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	return ret;
}

// wait4 for kernel callers: the status goes to a kernel word.
extern "C" long kernel_wait4(pid_t upid, int *status, int options)
{
	wait_opts wo;
	struct pid *pid = upid > 0 ? find_get_pid(upid) : nullptr;
	wo.wo_type = upid > 0 ? PIDTYPE_PID : PIDTYPE_ANY;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_info = nullptr;
	wo.wo_stat = nullptr;
	wo.wo_kstat = status;
	wo.wo_rusage = nullptr;
	long ret = do_wait(&wo);
	put_pid(pid);
	return ret;
}

extern "C" long sys_waitpid(pid_t pid, int *stat_addr, int options) { return sys_wait4(pid, stat_addr, options, nullptr); }
