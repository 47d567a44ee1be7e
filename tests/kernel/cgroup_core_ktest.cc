// The control-group core on the running machine, in a "cpuacct" hierarchy
// of its own: a task that moves back to a combination of groups shares
// the css set it had, and rmdir waits while a controller holds a state
// reference, until the reference goes or a signal ends the wait.
#include "vorix/cgroup.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/timer.h"

namespace {

int idle_until_stopped(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

css_set *set_of(task_struct *t)
{
	rcu_read_lock();
	css_set *cg = task_css_set(t);
	rcu_read_unlock();
	return cg;
}

int move(cgroup *to, task_struct *t)
{
	cgroup_lock();
	int ret = cgroup_attach_task(to, t);
	cgroup_unlock();
	return ret;
}

int remove_group(cgroup *grp)
{
	dentry *d = dget(grp->dentry);
	inode *dir = d->d_parent->d_inode;
	mutex_lock(&dir->i_mutex);
	int ret = vfs_rmdir(dir, d);
	mutex_unlock(&dir->i_mutex);
	dput(d);
	return ret;
}

// A new group under the test thread's, which the thread leaves again.
cgroup *new_group(const char *name)
{
	if (cgroup_clone(current, &cpuacct_subsys, name))
		return nullptr;
	cgroup *grp = task_cgroup(current, cpuacct_subsys_id);
	if (!grp->parent || move(grp->parent, current))
		return nullptr;
	return grp;
}

struct rmdir_call {
	cgroup *grp;
	int ret;
	bool done;
};

int rmdir_thread(void *arg)
{
	auto *call = (rmdir_call *)arg;
	(void)allow_signal(SIGUSR1);
	call->ret = remove_group(call->grp);
	smp_mb();
	WRITE_ONCE(call->done, true);
	flush_signals(current);
	ktest_sleep_until_stopped();
	return 0;
}

// Until cond holds or about two seconds pass.
template <typename Cond> bool wait_for(Cond cond)
{
	for (int i = 0; i < 200 && !cond(); i++)
		msleep(10);
	return cond();
}

}  // namespace

KTEST_THREADED(cgroup_moving_back_shares_the_earlier_css_set)
{
	vfsmount *mnt = do_kern_mount("cgroup", 0, "none", (void *)"cpuacct");
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	task_struct *k = kthread_run(idle_until_stopped, nullptr, "kt-cg-share");
	KEXPECT(!IS_ERR(k));
	cgroup *grp = new_group("share");
	KEXPECT(grp);
	if (IS_ERR(k) || !grp) {
		if (!IS_ERR(k))
			(void)kthread_stop(k);
		mntput(mnt);
		return;
	}
	cgroup *top = grp->parent;
	css_set *before = set_of(current);
	KEXPECT(set_of(k) == before);
	KEXPECT(move(grp, k) == 0);
	css_set *in_group = set_of(k);
	KEXPECT(in_group != before);
	KEXPECT(move(grp, current) == 0);
	KEXPECT(set_of(current) == in_group);
	KEXPECT(move(top, current) == 0);
	KEXPECT(set_of(current) == before);
	KEXPECT(move(grp, current) == 0);
	KEXPECT(set_of(current) == in_group);

	KEXPECT(move(top, current) == 0);
	KEXPECT(move(top, k) == 0);
	KEXPECT(set_of(k) == before);
	KEXPECT(remove_group(grp) == 0);
	(void)kthread_stop(k);
	mntput(mnt);
}

KTEST_THREADED(cgroup_rmdir_waits_for_state_references_and_a_signal_ends_the_wait)
{
	vfsmount *mnt = do_kern_mount("cgroup", 0, "none", (void *)"cpuacct");
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	cgroup *grp = new_group("held");
	KEXPECT(grp);
	if (!grp) {
		mntput(mnt);
		return;
	}
	cgroup_subsys_state *css = grp->subsys[cpuacct_subsys_id];

	// A signal ends the wait with -EINTR and leaves the group as it was.
	css_get(css);
	rmdir_call first = {.grp = grp};
	task_struct *r = kthread_run(rmdir_thread, &first, "kt-cg-rmdir");
	KEXPECT(!IS_ERR(r));
	if (IS_ERR(r)) {
		css_put(css);
		mntput(mnt);
		return;
	}
	KEXPECT(wait_for([&] { return test_bit(CGRP_WAIT_ON_RMDIR, &grp->flags); }));
	msleep(50);
	KEXPECT(!READ_ONCE(first.done));
	(void)send_sig(SIGUSR1, r, 1);
	KEXPECT(wait_for([&] { return READ_ONCE(first.done); }));
	KEXPECT(first.ret == -EINTR);
	KEXPECT(!cgroup_is_removed(grp) && atomic_read(&css->refcnt) == 2);
	(void)kthread_stop(r);

	// Otherwise rmdir finishes once the reference is dropped.
	rmdir_call second = {.grp = grp};
	r = kthread_run(rmdir_thread, &second, "kt-cg-rmdir");
	KEXPECT(!IS_ERR(r));
	if (IS_ERR(r)) {
		css_put(css);
		mntput(mnt);
		return;
	}
	KEXPECT(wait_for([&] { return test_bit(CGRP_WAIT_ON_RMDIR, &grp->flags); }));
	msleep(50);
	KEXPECT(!READ_ONCE(second.done) && !cgroup_is_removed(grp));
	css_put(css);
	bool done = wait_for([&] { return READ_ONCE(second.done); });
	KEXPECT(done);
	if (!done)	/* not woken: let it go */
		(void)send_sig(SIGUSR1, r, 1);
	KEXPECT(wait_for([&] { return READ_ONCE(second.done); }));
	KEXPECT(second.ret == 0);
	(void)kthread_stop(r);
	mntput(mnt);
}
