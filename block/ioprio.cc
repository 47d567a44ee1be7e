// I/O priorities of processes, groups and users: the ioprio_set and
// ioprio_get calls, and the rule that picks the better of two priorities.
#include "vorix/task_pgrp.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/iocontext.h"
#include "vorix/ioprio.h"
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/spinlock.h"
#include "vorix/syscalls.h"

// Stores an I/O priority in a task's io_context, creating the context if there is none, and reads
// it back for one process, a process group or a user. sys_ioprio_set validates the value with
// check_ioprio once and then calls set_task_ioprio for each selected task; sys_ioprio_get merges
// the values from get_task_ioprio with ioprio_best. Both walk tasks under tasklist_lock, and
// task_lock nests inside it to guard the task's io_context pointer.
int set_task_ioprio(task_struct *task, int ioprio)
{
	const cred *c = current_cred(), *tcred = __task_cred(task);
	if (tcred->uid != c->euid && tcred->uid != c->uid && !capable(CAP_SYS_NICE))
		return -EPERM;
	int err = security_task_setioprio(task, ioprio);
	if (err)
		return err;

	task_lock(task);
	io_context *ioc = task->io_context;
	// Both locks are held: the context is made without sleeping.
	if (!ioc) {
		// Past its exit the task would never drop a context made now; it
		// does no more I/O, so there is no priority left to set.
		if (task != current && (task->flags & PF_EXITING)) {
			task_unlock(task);
			return 0;
		}
		ioc = alloc_io_context(GFP_ATOMIC, -1);
		if (!ioc) {
			task_unlock(task);
			return -ENOMEM;
		}
		task->io_context = ioc;
	}
	ioc->ioprio = ioprio;
	// The new priority must be visible before the flag that announces it; otherwise another CPU
	// could see the flag and still use the old value.
	smp_wmb();
	ioc->ioprio_changed = 1;
	task_unlock(task);
	return 0;
}
EXPORT_SYMBOL(set_task_ioprio);

// A negative result is an error from the security hook. A task without a context reports class
// NONE with the IOPRIO_NORM level.
static int get_task_ioprio(task_struct *p)
{
	int ret = security_task_getioprio(p);
	if (ret)
		return ret;
	// exit_io_context takes the context off the task before dropping it.
	task_lock(p);
	ret = p->io_context ? p->io_context->ioprio : IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
	task_unlock(p);
	return ret;
}

static int check_ioprio(int ioprio)
{
	int cls = IOPRIO_PRIO_CLASS(ioprio), data = IOPRIO_PRIO_DATA(ioprio);
	switch (cls) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Real-time needs the capability and then passes the same level check as best-effort: 0 up
		// to IOPRIO_BE_NR - 1.
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		if (data >= IOPRIO_BE_NR || data < 0)
			return -EINVAL;
		return 0;
	case IOPRIO_CLASS_IDLE:
		return 0;
	case IOPRIO_CLASS_NONE:
		// Class NONE has no levels, so nonzero data with it is refused.
		return data ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

extern "C" long sys_ioprio_set(int which, int who, int ioprio)
{
	task_struct *p, *g;
	int ret;

	// Negative values have class bits beyond the three: refused here.
	if (ioprio < 0)
		return -EINVAL;
	ret = check_ioprio(ioprio);
	if (ret)
		return ret;

	// Remains the result when no task matches.
	ret = -ESRCH;
	read_lock(&tasklist_lock);
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		// A who of 0 means the caller, and in the cases below the caller's own group or user.
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = set_task_ioprio(p, ioprio);
		break;
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp_of(current);
		if (!pgrp)
			break;
		for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
			g = hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node);
			p = g;
			do {
				ret = set_task_ioprio(p, ioprio);
				if (ret)
					break;
			} while ((p = next_thread(p)) != g);
		}
		break;
	}
	case IOPRIO_WHO_USER: {
		uid_t uid = who ? (uid_t)who : current_uid();
		user_struct *user = nullptr;
		// Only another user's record is looked up. The reference find_user takes is dropped by
		// free_uid, which is why an error in the walk jumps to out_user and does not return.
		if (who && uid != current_uid()) {
			user = find_user(uid);
			if (!user)
				break;
		}
		do_each_thread(g, p) {
			if (__task_cred(p)->uid != uid)
				continue;
			ret = set_task_ioprio(p, ioprio);
			if (ret)
				goto out_user;
		} while_each_thread(g, p);
out_user:
		if (user)
			free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

extern "C" long sys_ioprio_get(int which, int who)
{
	task_struct *g, *p;
	int ret = -ESRCH, tmpio;

	read_lock(&tasklist_lock);
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = get_task_ioprio(p);
		break;
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp_of(current);
		if (!pgrp)
			break;
		for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
			g = hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node);
			p = g;
			do {
				tmpio = get_task_ioprio(p);
				// An unreadable thread is skipped, not reported. In a do-while, continue jumps to
				// the condition, so the walk still advances.
				if (tmpio < 0)
					continue;
				// -ESRCH doubles as "nothing found yet": the first value replaces it, and later
				// ones are merged with it.
				ret = ret == -ESRCH ? tmpio : ioprio_best(ret, tmpio);
			} while ((p = next_thread(p)) != g);
		}
		break;
	}
	case IOPRIO_WHO_USER: {
		uid_t uid = who ? (uid_t)who : current_uid();
		user_struct *user = nullptr;
		if (who && uid != current_uid()) {
			user = find_user(uid);
			if (!user)
				break;
		}
		do_each_thread(g, p) {
			if (__task_cred(p)->uid != uid)
				continue;
			tmpio = get_task_ioprio(p);
			if (tmpio < 0)
				continue;
			ret = ret == -ESRCH ? tmpio : ioprio_best(ret, tmpio);
		} while_each_thread(g, p);
		if (user)
			free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	read_unlock(&tasklist_lock);
	return ret;
}
