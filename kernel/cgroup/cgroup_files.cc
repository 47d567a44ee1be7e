// Control-group directories and files: mkdir, rmdir and rename of groups,
// the control-file plumbing, "tasks" and "cgroup.procs", notify_on_release
// and the release agent, and the procfs files.
#include "kernel/cgroup/cgroup_internal.h"
#include "asm/irqflags.h"
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/eventfd.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/kmod.h"
#include "vorix/namei.h"
#include "vorix/pid.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/sort.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

// Serves the directories and control files of the cgroup filesystem. A mkdir builds a group with a
// state for each subsystem of its root and fills the directory; an rmdir drains references and
// unhooks the group, and the final teardown waits for the last reference to its dentry. File
// operations find the cftype in the file's own dentry and the group in the parent dentry, then
// choose a handler by which callbacks are set. cgroup_mutex guards the tree of groups, and
// release_list, under its own spinlock, passes empty groups to a work item that runs the release
// agent.
static LIST_HEAD(release_list);
static DEFINE_SPINLOCK(release_list_lock);
static DECLARE_WAIT_QUEUE_HEAD(cgroup_rmdir_waitq);
extern "C" void cgroup_release_agent(work_item *work);
static DECLARE_WORK(release_agent_work, cgroup_release_agent);

extern "C" const file_operations cgroup_file_operations;

// d_fsdata holds a cgroup on a directory and a cftype on a control file, with nothing to tell them
// apart, so the caller must know which kind of dentry it has.
static inline cgroup *__d_cgrp(dentry *d) { return (cgroup *)d->d_fsdata; }
static inline cftype *__d_cft(dentry *d) { return (cftype *)d->d_fsdata; }
static inline cgroup *file_cgroup(file *f) { return __d_cgrp(f->f_path.dentry->d_parent); }

extern "C" {

// On true the caller owns cgroup_mutex and must drop it; on false it is already released. Testing
// under the mutex matters because cgroup_rmdir sets the removed flag while holding it.
bool cgroup_lock_live_group(cgroup *cgrp)
{
	mutex_lock(&cgroup_mutex);
	if (cgroup_is_removed(cgrp)) {
		mutex_unlock(&cgroup_mutex);
		return false;
	}
	return true;
}

// Takes every hierarchy_mutex of the root's subsystems: a set the analysis
// cannot name.
static void cgroup_lock_hierarchy(cgroup_root *root) __no_lock_analysis
{
	// Locks are taken in table order on every call, so two callers cannot wait for each other's.
	for (cgroup_subsys *ss : cgroup_subsys_table)
		if (ss->root == root)
			mutex_lock(&ss->hierarchy_mutex);
}

// Drops the set cgroup_lock_hierarchy took.
static void cgroup_unlock_hierarchy(cgroup_root *root) __no_lock_analysis
{
	for (cgroup_subsys *ss : cgroup_subsys_table)
		if (ss->root == root)
			mutex_unlock(&ss->hierarchy_mutex);
}

// Writes the path from the hierarchy's top to the group. The dentry is read through RCU, so a
// caller needs either an RCU read section or cgroup_mutex. A buffer that is too small gives
// -ENAMETOOLONG, and its contents are then not a usable path.
int cgroup_path(const cgroup *cgrp, char *buf, int buflen)
{
	dentry *d = rcu_dereference(((cgroup *)cgrp)->dentry);
	if (!d || cgrp == &rootnode.top_cgroup || !cgrp->parent) {
		if (buflen < 2)
			return -ENAMETOOLONG;
		strcpy(buf, "/");
		return 0;
	}
	// The path is built backwards from the end of the buffer and then moved to the front. For
	// /a/bc in 16 bytes the terminator is at 15, "bc" at 13, a slash at 12, "a" at 11 and the
	// first slash at 10, so 6 bytes move down.
	char *start = buf + buflen - 1;
	*start = '\0';
	for (;;) {
		int len = (int)d->d_name.len;
		if ((start -= len) < buf)
			return -ENAMETOOLONG;
		memcpy(start, d->d_name.name, (size_t)len);
		cgrp = cgrp->parent;
		// The top group has no parent and adds no name; only the leading slash stands for it.
		if (!cgrp->parent)
			break;
		d = rcu_dereference(((cgroup *)cgrp)->dentry);
		if (--start < buf)
			return -ENAMETOOLONG;
		*start = '/';
	}
	if (--start < buf)
		return -ENAMETOOLONG;
	*start = '/';
	memmove(buf, start, (size_t)(buf + buflen - start));
	return 0;
}

// ---- release ----

static bool cgroup_has_css_refs(cgroup *cgrp)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		cgroup_subsys_state *css = cgrp->subsys[i];
		// cgroup_create sets the count to 1 as the base reference, so anything above 1 is an
		// outside holder.
		if (css && atomic_read(&css->refcnt) > 1)
			return true;
	}
	return false;
}

// Queues the group for the release agent once it has no tasks, children or outside references.
// Both flags are needed: one says that the user wants notice, the other that the group has been in
// use since that was last set.
void check_for_release(cgroup *cgrp)
{
	if (!test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags) || !test_bit(CGRP_RELEASABLE, &cgrp->flags))
		return;
	if (atomic_read(&cgrp->count) || !list_empty(&cgrp->children) || cgroup_has_css_refs(cgrp))
		return;
	bool need_schedule = false;
	unsigned long flags;
	spin_lock_irqsave(&release_list_lock, flags);
	// Tested under the lock because cgroup_rmdir sets CGRP_REMOVED and unlinks the entry under the
	// same lock, so a removed group cannot be queued again. A non-empty link means that the group
	// is already waiting.
	if (!cgroup_is_removed(cgrp) && list_empty(&cgrp->release_list)) {
		list_add(&cgrp->release_list, &release_list);
		need_schedule = true;
	}
	spin_unlock_irqrestore(&release_list_lock, flags);
	if (need_schedule)
		schedule_work(&release_agent_work);
}

void cgroup_release_agent(work_item *)
{
	mutex_lock(&cgroup_mutex);
	unsigned long flags;
	spin_lock_irqsave(&release_list_lock, flags);
	while (!list_empty(&release_list)) {
		cgroup *cgrp = list_entry(release_list.next, cgroup, release_list);
		// Reinitialised rather than just unlinked, so check_for_release can queue the group again
		// while its agent runs.
		list_del_init(&cgrp->release_list);
		// The allocations below may sleep, so the spinlock is dropped. The loop then starts again
		// from the head of the list, which may have changed meanwhile.
		spin_unlock_irqrestore(&release_list_lock, flags);
		char *pathbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		char *agentbuf = nullptr;
		// A path that does not fit, an empty agent path or a failed allocation leaves agentbuf
		// null, and the group is passed over without running anything.
		if (pathbuf && cgroup_path(cgrp, pathbuf, PAGE_SIZE) == 0 && cgrp->root->release_agent_path[0])
			agentbuf = kstrdup(cgrp->root->release_agent_path, GFP_KERNEL);
		if (agentbuf) {
			char *argv[] = {agentbuf, pathbuf, nullptr};
			char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
			char *envp[] = {home, path, nullptr};
			// The agent may itself need cgroup_mutex (to rmdir the group).
			mutex_unlock(&cgroup_mutex);
			subprocess_info *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL);
			if (info)
				(void)call_usermodehelper_exec(info, UMH_WAIT_EXEC);
			mutex_lock(&cgroup_mutex);
		}
		// Only the copies are used from here on: with cgroup_mutex dropped during the call, the
		// group may have been removed by now.
		kfree(agentbuf);
		kfree(pathbuf);
		spin_lock_irqsave(&release_list_lock, flags);
	}
	spin_unlock_irqrestore(&release_list_lock, flags);
	mutex_unlock(&cgroup_mutex);
}

// ---- inodes and dentries ----

// Control files hold no pages worth accounting or writing back.
backing_dev_info cgroup_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
	.name = "cgroup",
};

static inode *cgroup_new_inode(umode_t mode, super_block *sb)
{
	inode *inode = new_inode(sb);
	if (inode) {
		inode->i_mode = mode;
		inode->i_mapping->backing_dev_info = &cgroup_backing_dev_info;
		inode->i_uid = current_fsuid();
		inode->i_gid = current_fsgid();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	}
	return inode;
}

// A new inode for the dentry: 0, or the errno with nothing made.
static int cgroup_make_inode(dentry *dentry, umode_t mode, super_block *sb, inode **out)
{
	if (!dentry)
		return -ENOENT;
	if (dentry->d_inode)
		return -EEXIST;
	inode *inode = cgroup_new_inode(mode, sb);
	if (!inode)
		return -ENOMEM;
	if (S_ISDIR(mode)) {
		inode->i_op = &cgroup_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// A new inode starts with one link; the second stands for the directory's own "." entry.
		inc_nlink(inode);
	} else if (S_ISREG(mode)) {
		inode->i_size = 0;
		inode->i_fop = &cgroup_file_operations;
	}
	*out = inode;
	return 0;
}

// Nothing on disk could bring the entry back, so an extra reference keeps the dentry in memory.
// simple_unlink or simple_rmdir drops that reference on removal. d_op is set first so that the
// final release of a directory reaches cgroup_diput.
static void cgroup_instantiate(dentry *dentry, inode *inode)
{
	dentry->d_op = &cgroup_dops;
	d_instantiate(dentry, inode);
	dget(dentry);	/* the pin until removal */
}

static int cgroup_create_file(dentry *dentry, umode_t mode, super_block *sb)
{
	inode *inode;
	int err = cgroup_make_inode(dentry, S_IFREG | mode, sb, &inode);
	if (!err)
		cgroup_instantiate(dentry, inode);
	return err;
}

// On success the new directory's i_mutex is held until its files exist.
static int cgroup_create_dir(dentry *dentry, umode_t mode, super_block *sb)
	__try_acquires(0, dentry->d_inode->i_mutex)
{
	inode *inode;
	int err = cgroup_make_inode(dentry, S_IFDIR | mode, sb, &inode);
	if (err)
		return err;
	// Locked before the dentry gets its inode, so nobody can work in the directory between its
	// appearance and the creation of its files.
	mutex_lock(&inode->i_mutex);
	cgroup_instantiate(dentry, inode);
	return 0;
}

int cgroup_create_root_dir(super_block *sb)
{
	inode *inode = cgroup_new_inode(S_IFDIR | 0755, sb);
	if (!inode)
		return -ENOMEM;
	inode->i_op = &cgroup_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inc_nlink(inode);
	// On failure the inode still belongs to this function, hence the iput. On success the dentry
	// owns it, and the superblock owns the dentry through s_root.
	dentry *root = d_alloc_root(inode);
	if (!root) {
		iput(inode);
		return -ENOMEM;
	}
	root->d_op = &cgroup_dops;
	sb->s_root = root;
	return 0;
}

// Removes every control file of a group directory (the caller holds its
// i_mutex).
static void cgroup_clear_directory(dentry *dir)
{
	// The scan starts over for each file, because dcache_lock is dropped for the unlink and the
	// list may change in that time.
	for (;;) {
		dentry *victim = nullptr;
		spin_lock(&dcache_lock);
		list_head *node;
		list_for_each(node, &dir->d_subdirs) {
			dentry *d = list_entry(node, dentry, d_u.d_child);
			if (d->d_inode && !d_unhashed(d)) {
				// Child directories must be gone before this runs; meeting a live one stops the
				// kernel.
				BUG_ON(S_ISDIR(d->d_inode->i_mode));
				victim = dget(d);
				break;
			}
		}
		spin_unlock(&dcache_lock);
		if (!victim)
			return;
		// Dropped from the hash while still held twice: a file left as a
		// hashed negative entry would pin the directory, and with it the
		// group, until the dcache is next shrunk.
		d_delete(victim);
		(void)simple_unlink(dir->d_inode, victim);
		// Drops the reference taken in the scan; simple_unlink has already dropped the pin from
		// cgroup_instantiate.
		dput(victim);
	}
}

static void free_cgroup_rcu(rcu_head *head) { kfree(container_of(head, cgroup, rcu_head)); }

// The last step of a group's life, run when the final reference to its directory dentry goes. That
// may be long after rmdir returned, for instance when a process still has the directory open. The
// top group is skipped, as it is not freed on its own.
static void cgroup_diput(dentry *dentry, inode *inode)
{
	if (S_ISDIR(inode->i_mode) && dentry->d_fsdata) {
		cgroup *cgrp = __d_cgrp(dentry);
		if (cgrp != cgrp->top_cgroup) {
			BUG_ON(!cgroup_is_removed(cgrp));
			// Lets RCU readers that still see the group finish before the subsystems destroy its
			// states.
			synchronize_rcu();
			mutex_lock(&cgroup_mutex);
			cgroup_subsys *ss;
			for_each_subsys(cgrp->root, ss)
				ss->destroy(ss, cgrp);
			cgrp->root->number_of_cgroups--;
			mutex_unlock(&cgroup_mutex);
			// Read now because the group is handed to RCU below. deactivate_super comes last, as
			// it gives back the reference cgroup_create took and may take down the whole
			// hierarchy.
			super_block *sb = cgrp->root->sb;
			BUG_ON(!list_empty(&cgrp->pidlists));
			call_rcu(&cgrp->rcu_head, free_cgroup_rcu);
			deactivate_super(sb);
		}
	}
	iput(inode);
}

constinit const dentry_operations cgroup_dops = {
	.d_iput = cgroup_diput,
};

// ---- mkdir, rmdir, rename ----

static int cgroup_create(cgroup *parent, dentry *dentry, umode_t mode)
{
	cgroup_root *root = parent->root;
	super_block *sb = root->sb;
	auto *cgrp = (cgroup *)kzalloc(sizeof(cgroup), GFP_KERNEL);
	if (!cgrp)
		return -ENOMEM;
	// Each child group holds the superblock active, so unmounting cannot free the hierarchy under
	// it. Either the error path or cgroup_diput gives the reference back.
	atomic_inc(&sb->s_active);
	mutex_lock(&cgroup_mutex);
	init_cgroup_housekeeping(cgrp);
	cgrp->parent = parent;
	cgrp->root = root;
	cgrp->top_cgroup = parent->top_cgroup;
	if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
		set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	bool clone = test_bit(CGRP_CLONE_CHILDREN, &parent->flags);
	if (clone)
		set_bit(CGRP_CLONE_CHILDREN, &cgrp->flags);

	int err;
	cgroup_subsys *ss;
	for_each_subsys(root, ss) {
		cgroup_subsys_state *css = ss->create(ss, cgrp);
		if (IS_ERR(css)) {
			err = (int)PTR_ERR(css);
			goto err_destroy;
		}
		css->cgroup = cgrp;
		atomic_set(&css->refcnt, 1);
		css->flags = 0;
		// Stays null for a subsystem without ids, and cgroup_populate_dir relies on that to skip
		// it.
		css->id = nullptr;
		BUG_ON(cgrp->subsys[ss->subsys_id]);
		// Stored before the id is allocated, so that a failure there still lets err_destroy find
		// and destroy this state.
		cgrp->subsys[ss->subsys_id] = css;
		if (ss->use_id) {
			err = cgroup_alloc_css_id(ss, parent, cgrp);
			if (err)
				goto err_destroy;
		}
		if (clone && ss->post_clone)
			ss->post_clone(ss, cgrp);
	}

	// The child list changes only with all of these mutexes held, so code holding just one of them
	// sees a stable list.
	cgroup_lock_hierarchy(root);
	list_add(&cgrp->sibling, &parent->children);
	cgroup_unlock_hierarchy(root);
	root->number_of_cgroups++;

	err = cgroup_create_dir(dentry, mode, sb);
	if (err) {
		cgroup_lock_hierarchy(root);
		list_del(&cgrp->sibling);
		cgroup_unlock_hierarchy(root);
		root->number_of_cgroups--;
		goto err_destroy;
	}
	// Set before the dentry is published in cgrp->dentry, since file operations reach the group
	// through d_fsdata.
	dentry->d_fsdata = cgrp;
	// Accounts for the ".." entry of the new directory; simple_rmdir takes this link away again.
	inc_nlink(parent->dentry->d_inode);
	rcu_assign_pointer(cgrp->dentry, dentry);

	(void)cgroup_populate_dir(cgrp);
	mutex_unlock(&cgroup_mutex);
	mutex_unlock(&dentry->d_inode->i_mutex);
	return 0;

err_destroy:
	// The group was zeroed at allocation, so the slots of subsystems not reached yet are null and
	// are passed over.
	for_each_subsys(root, ss)
		if (cgrp->subsys[ss->subsys_id])
			ss->destroy(ss, cgrp);
	mutex_unlock(&cgroup_mutex);
	deactivate_super(sb);
	kfree(cgrp);
	return err;
}

static int cgroup_mkdir(inode *dir, dentry *dentry, int mode)
{
	cgroup *parent = __d_cgrp(dentry->d_parent);
	return cgroup_create(parent, dentry, (umode_t)(mode & 07777));
}

// Drops the base references of every state unless another holder exists;
// interrupts are off so that the attempt is short.
static bool cgroup_clear_css_refs(cgroup *cgrp)
{
	// Works in two passes, all or nothing. With counts 1, 1 and 3 the first two drop to 0 and the
	// third fails the attempt; the second pass sets the zeros back to 1 and leaves the 3 alone. On
	// success each state is marked CSS_REMOVED instead.
	bool failed = false;
	unsigned long flags;
	local_irq_save(flags);
	cgroup_subsys *ss;
	for_each_subsys(cgrp->root, ss) {
		cgroup_subsys_state *css = cgrp->subsys[ss->subsys_id];
		for (;;) {
			int refcnt = atomic_read(&css->refcnt);
			if (refcnt > 1) {
				failed = true;
				break;
			}
			BUG_ON(!refcnt);
			// The swap takes effect only if the count is still what was read; a reference taken in
			// between sends the loop round to look again.
			if (atomic_cmpxchg(&css->refcnt, refcnt, 0) == refcnt)
				break;
		}
		if (failed)
			break;
	}
	for_each_subsys(cgrp->root, ss) {
		cgroup_subsys_state *css = cgrp->subsys[ss->subsys_id];
		if (failed) {
			if (!atomic_read(&css->refcnt))
				atomic_set(&css->refcnt, 1);
		} else {
			set_bit(CSS_REMOVED, &css->flags);
		}
	}
	local_irq_restore(flags);
	return !failed;
}

static void cgroup_events_signal_removal(cgroup *cgrp);

// Removes a group without tasks or children. References held by others make it sleep until a
// holder calls cgroup_wakeup_rmdir_waiter, then start over from the first test, so pre_destroy may
// run more than once for one group. A signal ends the wait with -EINTR.
static int cgroup_rmdir(inode *dir, dentry *dentry)
{
	cgroup *cgrp = __d_cgrp(dentry);
	cgroup_subsys *ss;
again:
	mutex_lock(&cgroup_mutex);
	if (atomic_read(&cgrp->count) || !list_empty(&cgrp->children)) {
		mutex_unlock(&cgroup_mutex);
		return -EBUSY;
	}
	mutex_unlock(&cgroup_mutex);

	// Set before pre_destroy, so that a wake-up arriving at any later point leaves its mark by
	// clearing the flag.
	set_bit(CGRP_WAIT_ON_RMDIR, &cgrp->flags);
	for_each_subsys(cgrp->root, ss) {
		if (ss->pre_destroy) {
			int ret = ss->pre_destroy(ss, cgrp);
			if (ret) {
				clear_bit(CGRP_WAIT_ON_RMDIR, &cgrp->flags);
				return ret;
			}
		}
	}

	cgroup_events_signal_removal(cgrp);

	mutex_lock(&cgroup_mutex);
	// Tasks or children may have arrived while cgroup_mutex was dropped for pre_destroy, so the
	// test is repeated.
	if (atomic_read(&cgrp->count) || !list_empty(&cgrp->children)) {
		clear_bit(CGRP_WAIT_ON_RMDIR, &cgrp->flags);
		mutex_unlock(&cgroup_mutex);
		return -EBUSY;
	}
	DEFINE_WAIT(wait);
	// Joins the queue before trying the counts. A wake-up between the failed attempt and
	// schedule() then makes the task runnable again instead of being lost.
	prepare_to_wait(&cgroup_rmdir_waitq, &wait, TASK_INTERRUPTIBLE);
	if (!cgroup_clear_css_refs(cgrp)) {
		mutex_unlock(&cgroup_mutex);
		// A cleared flag means that a holder has already signalled, so there is nothing to sleep
		// for.
		if (test_bit(CGRP_WAIT_ON_RMDIR, &cgrp->flags))
			schedule();
		finish_wait(&cgroup_rmdir_waitq, &wait);
		clear_bit(CGRP_WAIT_ON_RMDIR, &cgrp->flags);
		if (signal_pending(current))
			return -EINTR;
		goto again;
	}
	finish_wait(&cgroup_rmdir_waitq, &wait);
	clear_bit(CGRP_WAIT_ON_RMDIR, &cgrp->flags);

	unsigned long flags;
	spin_lock_irqsave(&release_list_lock, flags);
	// The flag and the unlinking share one critical section with the test in check_for_release, so
	// the group cannot slip back onto the release list.
	set_bit(CGRP_REMOVED, &cgrp->flags);
	if (!list_empty(&cgrp->release_list))
		list_del_init(&cgrp->release_list);
	spin_unlock_irqrestore(&release_list_lock, flags);

	cgroup_lock_hierarchy(cgrp->root);
	list_del_init(&cgrp->sibling);
	cgroup_unlock_hierarchy(cgrp->root);

	cgroup_clear_directory(dentry);
	cgroup *parent = cgrp->parent;
	// Losing a child may leave the parent empty, so it becomes a candidate for release and is
	// checked at once.
	set_bit(CGRP_RELEASABLE, &parent->flags);
	check_for_release(parent);
	mutex_unlock(&cgroup_mutex);
	// Drops the pin on the directory. Once other users let go of the dentry too, cgroup_diput
	// destroys the states and frees the group.
	return simple_rmdir(dir, dentry);
}

// Does nothing unless an rmdir of this group is waiting. The queue is shared by all groups, so
// waiters for other groups wake as well and simply try again.
void cgroup_wakeup_rmdir_waiter(cgroup *cgrp)
{
	if (test_and_clear_bit(CGRP_WAIT_ON_RMDIR, &cgrp->flags))
		wake_up_all(&cgroup_rmdir_waitq);
}

// The reference is dropped last because it keeps the state, and through it the group, from going
// away during the wake-up.
void cgroup_release_and_wakeup_rmdir(cgroup_subsys_state *css)
{
	cgroup_wakeup_rmdir_waiter(css->cgroup);
	css_put(css);
}

// A group can get a new name but not a new parent: moving to another directory gives -EIO, and an
// existing target is not replaced.
static int cgroup_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	if (!S_ISDIR(old_dentry->d_inode->i_mode))
		return -ENOTDIR;
	if (new_dentry->d_inode)
		return -EEXIST;
	if (old_dir != new_dir)
		return -EIO;
	return simple_rename(old_dir, old_dentry, new_dir, new_dentry);
}

constinit const inode_operations cgroup_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup_rename,
};

// ---- control files ----

static ssize_t cgroup_file_read(file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	cftype *cft = __d_cft(file->f_path.dentry);
	cgroup *cgrp = file_cgroup(file);
	if (cgroup_is_removed(cgrp))
		return -ENODEV;
	// A raw read callback takes precedence and handles the user buffer itself. Otherwise a number
	// is formatted into tmp afresh on each call, and *ppos picks the part that is still to be
	// copied.
	if (cft->read)
		return cft->read(cgrp, cft, file, buf, nbytes, ppos);
	char tmp[64];
	int len;
	if (cft->read_u64)
		len = snprintf(tmp, sizeof(tmp), "%llu\n", (unsigned long long)cft->read_u64(cgrp, cft));
	else if (cft->read_s64)
		len = snprintf(tmp, sizeof(tmp), "%lld\n", (long long)cft->read_s64(cgrp, cft));
	else
		return -EINVAL;
	return simple_read_from_buffer(buf, nbytes, ppos, tmp, (size_t)len);
}

// Parses one number for write_u64 or write_s64. At most 63 bytes are accepted, which leaves room
// for the terminator, and the whole write must arrive in one call.
static ssize_t cgroup_write_X64(cgroup *cgrp, cftype *cft, const char *userbuf, size_t nbytes)
{
	char buffer[64];
	if (!nbytes)
		return -EINVAL;
	if (nbytes >= sizeof(buffer))
		return -E2BIG;
	if (copy_from_user(buffer, userbuf, nbytes))
		return -EFAULT;
	buffer[nbytes] = 0;
	char *text = strstrip(buffer);
	char *end;
	int retval;
	unsigned long long val;
	if (cft->write_u64) {
		// The number must fill the stripped text: "12" with a newline passes, while "12x" stops at
		// the x and blank text yields no digits, both giving -EINVAL.
		if (!simple_strtoull_fits(text, &end, 0, &val) || *end || end == text)
			return -EINVAL;
		retval = cft->write_u64(cgrp, cft, val);
	} else {
		bool negative = *text == '-';
		// The sign is taken off and the magnitude checked against a limit that is one higher for
		// negatives. So -9223372036854775808 is accepted while 9223372036854775808 is refused, and
		// 0 - val wraps to the right bit pattern.
		const char *digits = text + negative;
		if (!simple_strtoull_fits(digits, &end, 0, &val) || *end || end == digits ||
		    val > (u64)S64_MAX + negative)
			return -EINVAL;
		retval = cft->write_s64(cgrp, cft, negative ? (s64)(0 - val) : (s64)val);
	}
	return retval ? retval : (ssize_t)nbytes;
}

static ssize_t cgroup_write_string(cgroup *cgrp, cftype *cft, const char *userbuf, size_t nbytes)
{
	char local[64];
	// The length must stay below the limit, so the text and its terminator together fit in
	// max_write_len bytes. Without a limit of its own a file takes up to 62 bytes.
	size_t max = cft->max_write_len ? cft->max_write_len : 63;
	if (nbytes >= max)
		return -E2BIG;
	char *buffer = local;
	if (nbytes >= sizeof(local)) {
		buffer = (char *)kmalloc(nbytes + 1, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
	}
	ssize_t retval;
	if (nbytes && copy_from_user(buffer, userbuf, nbytes)) {
		retval = -EFAULT;
	} else {
		buffer[nbytes] = 0;
		// The buffer is gone once this function returns, so a handler has to copy whatever it
		// wants to keep.
		retval = cft->write_string(cgrp, cft, strstrip(buffer));
		if (!retval)
			retval = (ssize_t)nbytes;
	}
	if (buffer != local)
		kfree(buffer);
	return retval;
}

static ssize_t cgroup_file_write(file *file, const char *buf, size_t nbytes, loff_t *ppos)
{
	cftype *cft = __d_cft(file->f_path.dentry);
	cgroup *cgrp = file_cgroup(file);
	if (cgroup_is_removed(cgrp))
		return -ENODEV;
	if (cft->write)
		return cft->write(cgrp, cft, file, buf, nbytes, ppos);
	if (cft->write_u64 || cft->write_s64)
		return cgroup_write_X64(cgrp, cft, buf, nbytes);
	if (cft->write_string)
		return cgroup_write_string(cgrp, cft, buf, nbytes);
	// A trigger gets only the file's private_ value; the bytes written are not looked at, yet they
	// are reported as consumed.
	if (cft->trigger) {
		int ret = cft->trigger(cgrp, (unsigned int)cft->private_);
		return ret ? ret : (ssize_t)nbytes;
	}
	return -EINVAL;
}

// Carries the file and its group to cgroup_seqfile_show, which is given only the seq_file.
// Allocated at open and freed by cgroup_seqfile_release.
struct cgroup_seqfile_state {
	cftype *cft;
	cgroup *cgroup;
};

// Receives each pair from a read_map callback and prints it as a line, with the seq_file
// travelling in cb->state.
static int cgroup_map_add(cgroup_map_cb *cb, const char *key, u64 value)
{
	auto *sf = (seq_file *)cb->state;
	return seq_printf(sf, "%s %llu\n", key, (unsigned long long)value);
}

static int cgroup_seqfile_show(seq_file *m, void *)
{
	auto *state = (cgroup_seqfile_state *)m->private_;
	cftype *cft = state->cft;
	if (cft->read_map) {
		cgroup_map_cb cb = {.fill = cgroup_map_add, .state = m};
		return cft->read_map(state->cgroup, cft, &cb);
	}
	return cft->read_seq_string(state->cgroup, cft, m);
}

static int cgroup_seqfile_release(inode *inode, file *file)
{
	auto *seq = (seq_file *)file->private_data;
	// Must come before single_release, which frees the seq_file that holds this pointer.
	kfree(seq->private_);
	return single_release(inode, file);
}

static constinit const file_operations cgroup_seqfile_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = cgroup_file_write,
	.release = cgroup_seqfile_release,
};

static int cgroup_file_open(inode *inode, file *file)
{
	int err = 0;
	cftype *cft = __d_cft(file->f_path.dentry);
	if (cft->read_map || cft->read_seq_string) {
		auto *state = (cgroup_seqfile_state *)kmalloc(sizeof(cgroup_seqfile_state), GFP_USER);
		if (!state)
			return -ENOMEM;
		state->cft = cft;
		state->cgroup = file_cgroup(file);
		// Switches only this open file to the seq operations. The inode keeps
		// cgroup_file_operations, so the next open comes through here again. Writes still go to
		// cgroup_file_write.
		file->f_op = &cgroup_seqfile_operations;
		err = single_open(file, cgroup_seqfile_show, state);
		// A failed open gets no release call, so the state has to be freed here.
		if (err < 0)
			kfree(state);
	} else if (cft->open) {
		err = cft->open(inode, file);
	}
	return err;
}

static int cgroup_file_release(inode *inode, file *file)
{
	cftype *cft = __d_cft(file->f_path.dentry);
	return cft->release ? cft->release(inode, file) : 0;
}

constinit const file_operations cgroup_file_operations = {
	.llseek = generic_file_llseek,
	.read = cgroup_file_read,
	.write = cgroup_file_write,
	.open = cgroup_file_open,
	.release = cgroup_file_release,
};

// An explicit mode wins. Otherwise the callbacks decide: notify_on_release has read_u64 and
// write_u64, which gives 0444 plus 0200, thus 0644.
static umode_t cgroup_file_mode(const cftype *cft)
{
	if (cft->mode)
		return (umode_t)cft->mode;
	umode_t mode = 0;
	if (cft->read || cft->read_u64 || cft->read_s64 || cft->read_map || cft->read_seq_string)
		mode |= S_IRUGO;
	if (cft->write || cft->write_u64 || cft->write_s64 || cft->write_string || cft->trigger)
		mode |= S_IWUSR;
	return mode;
}

// Creates one control file in the group's directory. The cftype is stored by pointer, not copied,
// so it has to outlive the file.
int cgroup_add_file(cgroup *cgrp, cgroup_subsys *subsys, const cftype *cft)
{
	dentry *dir = cgrp->dentry;
	char name[32 + MAX_CFTYPE_NAME + 2];
	name[0] = 0;
	// A subsystem "cpu" with a file "shares" gives "cpu.shares", or just "shares" on a hierarchy
	// with ROOT_NOPREFIX. The core files pass no subsystem and never get a prefix.
	if (subsys && !test_bit(ROOT_NOPREFIX, (unsigned long *)&cgrp->root->flags)) {
		strcpy(name, subsys->name);
		strcat(name, ".");
	}
	strcat(name, cft->name);
	BUG_ON(!mutex_is_locked(&dir->d_inode->i_mutex));
	dentry *d = lookup_one_len(name, dir, (int)strlen(name));
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	int error = cgroup_create_file(d, cgroup_file_mode(cft), cgrp->root->sb);
	if (!error)
		d->d_fsdata = (void *)cft;
	// Gives back the lookup's reference; the pin taken in cgroup_instantiate keeps a created file
	// alive.
	dput(d);
	return error;
}

// Stops at the first failure and leaves the files already made in place.
int cgroup_add_files(cgroup *cgrp, cgroup_subsys *subsys, const cftype cft[], int count)
{
	for (int i = 0; i < count; i++) {
		int err = cgroup_add_file(cgrp, subsys, &cft[i]);
		if (err)
			return err;
	}
	return 0;
}

// ---- pid lists ----

// One sorted array of pids shared by every reader of one kind of list in
// one pid namespace; each open rebuilds it, so positions are pid values.
struct cgroup_pidlist {
	// The namespace is part of the key because the same task can have a different pid number in
	// each one.
	struct {
		int type;	/* 1 "tasks", 0 "cgroup.procs" */
		pid_namespace *ns;
	} key;
	pid_t *list;
	int length;
	int use_count;	/* open files, under owner->pidlist_mutex */
	list_head links;
	cgroup *owner;
	rw_semaphore mutex;	/* guards list and length */
	// Says how list was allocated, because pidlist_free must use the matching call.
	bool vmalloced;
};

static int cmppid(const pid_t *a, const pid_t *b) { return *a < *b ? -1 : *a > *b; }

// Arrays above two pages come from vmalloc, so a large group does not need physically contiguous
// memory.
static pid_t *pidlist_allocate(int count, bool *vmalloced)
{
	size_t size = (size_t)count * sizeof(pid_t);
	*vmalloced = size > PAGE_SIZE * 2;
	return (pid_t *)(*vmalloced ? vmalloc(size) : kmalloc(size, GFP_KERNEL));
}

static void pidlist_free(pid_t *p, bool vmalloced)
{
	if (vmalloced)
		vfree(p);
	else
		kfree(p);
}

// The array cut down to count entries, in the same kind of memory; nullptr
// leaves the caller with the larger one.
static pid_t *pidlist_resize(pid_t *p, int count, bool vmalloced)
{
	size_t size = (size_t)count * sizeof(pid_t);
	if (!vmalloced)
		return (pid_t *)krealloc(p, size, GFP_KERNEL);
	auto *smaller = (pid_t *)vmalloc(size);
	if (smaller) {
		memcpy(smaller, p, size);
		vfree(p);
	}
	return smaller;
}

// Sorted: drops repeated pids, returns how many are left.
static int pidlist_uniq(pid_t **p, int length, bool vmalloced)
{
	pid_t *list = *p;
	if (length < 2)
		return length;
	// The entry at dest - 1 is the last one kept. From 3, 3, 5, 5, 7 the loop leaves 3, 5, 7 at
	// the front and the result is 3.
	int dest = 1;
	for (int src = 1; src < length; src++)
		if (list[src] != list[dest - 1])
			list[dest++] = list[src];
	// The difference is unsigned: a list under PAGE_SIZE entries always
	// shrinks, a longer one only when that many go.
	if ((size_t)length - PAGE_SIZE >= (size_t)dest) {
		// With 4096-byte pages, 100 entries wrap to a huge difference and are trimmed, while 5000
		// entries cut to 4000 compare 904 with 4000 and keep their array. If the resize fails, the
		// larger array simply stays in use.
		pid_t *smaller = pidlist_resize(list, dest, vmalloced);
		if (smaller)
			*p = smaller;
	}
	return dest;
}

// The rw semaphore is the list's own, reached through the seq file: more
// than the analysis can follow.
static void *cgroup_pidlist_start(seq_file *s, loff_t *pos) __no_lock_analysis
{
	auto *l = (cgroup_pidlist *)s->private_;
	// Held until cgroup_pidlist_stop, which seq_file calls even when start returns nullptr.
	down_read(&l->mutex);
	int index = 0;
	if (*pos) {
		// Finds the first pid not below *pos, so a read can resume even if the array was rebuilt
		// and that pid is gone. With 4, 9, 20 and position 10, the middle entry 9 moves index to 2
		// and the read goes on at 20.
		int end = l->length;
		while (index < end) {
			int mid = (index + end) / 2;
			if (l->list[mid] == *pos) {
				index = mid;
				break;
			}
			if (l->list[mid] < *pos)
				index = mid + 1;
			else
				end = mid;
		}
	}
	if (index >= l->length)
		return nullptr;
	*pos = l->list[index];
	return &l->list[index];
}

static void *cgroup_pidlist_next(seq_file *s, void *v, loff_t *pos)
{
	auto *l = (cgroup_pidlist *)s->private_;
	pid_t *p = (pid_t *)v + 1;
	if (p >= l->list + l->length)
		return nullptr;
	*pos = *p;
	return p;
}

// Drops what cgroup_pidlist_start took.
static void cgroup_pidlist_stop(seq_file *s, void *) __no_lock_analysis
{
	auto *l = (cgroup_pidlist *)s->private_;
	up_read(&l->mutex);
}

static int cgroup_pidlist_show(seq_file *s, void *v) { return seq_printf(s, "%d\n", *(int *)v); }

static constinit const seq_operations cgroup_pidlist_seq_operations = {
	.start = cgroup_pidlist_start,
	.stop = cgroup_pidlist_stop,
	.next = cgroup_pidlist_next,
	.show = cgroup_pidlist_show,
};

// Drops one open file's hold on the list, and the last one frees it. The lock order, pidlist_mutex
// before the list's own semaphore, is the same as in cgroup_pidlist_find.
static void cgroup_release_pid_array(cgroup_pidlist *l)
{
	cgroup *cgrp = l->owner;
	mutex_lock(&cgrp->pidlist_mutex);
	// Both locks are needed for the count, because cgroup_pidlist_open raises it holding only this
	// semaphore.
	down_write(&l->mutex);
	BUG_ON(!l->use_count);
	if (--l->use_count) {
		up_write(&l->mutex);
		mutex_unlock(&cgrp->pidlist_mutex);
		return;
	}
	list_del(&l->links);
	// Nobody can be waiting for the semaphore now: cgroup_pidlist_find takes it before letting go
	// of pidlist_mutex, and the list can no longer be found. That makes freeing it below possible.
	mutex_unlock(&cgrp->pidlist_mutex);
	pidlist_free(l->list, l->vmalloced);
	put_pid_ns(l->key.ns);
	up_write(&l->mutex);
	kfree(l);
}

static int cgroup_pidlist_release(inode *inode, file *file)
{
	auto *seq = (seq_file *)file->private_data;
	// Done while the seq_file still exists, as seq_release frees it and with it the pointer to the
	// list.
	cgroup_release_pid_array((cgroup_pidlist *)seq->private_);
	return seq_release(inode, file);
}

static constinit const file_operations cgroup_pidlist_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = cgroup_file_write,
	.release = cgroup_pidlist_release,
};

// The group's list of this type in the reader's pid namespace, found or
// made, returned with its rw semaphore held for writing; nullptr without
// memory.
static cgroup_pidlist *cgroup_pidlist_find(cgroup *cgrp, int type) __no_lock_analysis
{
	pid_namespace *ns = task_active_pid_ns(current);
	get_pid_ns(ns);
	mutex_lock(&cgrp->pidlist_mutex);
	cgroup_pidlist *l;
	list_for_each_entry(l, &cgrp->pidlists, links) {
		if (l->key.type == type && l->key.ns == ns) {
			// An existing list holds its own reference to the namespace, so the one just taken is
			// surplus. A new list keeps it until it is freed.
			put_pid_ns(ns);
			// Taken before pidlist_mutex is released, so the list cannot be freed between finding
			// and locking it.
			down_write(&l->mutex);
			mutex_unlock(&cgrp->pidlist_mutex);
			return l;
		}
	}
	l = (cgroup_pidlist *)kzalloc(sizeof(cgroup_pidlist), GFP_KERNEL);
	if (!l) {
		mutex_unlock(&cgrp->pidlist_mutex);
		put_pid_ns(ns);
		return nullptr;
	}
	init_rwsem(&l->mutex);
	// Locked before it is linked, so another opener that finds the new list waits until its array
	// is in place.
	down_write(&l->mutex);
	l->key.type = type;
	l->key.ns = ns;
	l->owner = cgrp;
	list_add(&l->links, &cgrp->pidlists);
	mutex_unlock(&cgrp->pidlist_mutex);
	return l;
}

// type 1: the group's tasks; type 0: its thread groups.
static int cgroup_pidlist_open(file *file, int type) __no_lock_analysis
{
	// An open for writing only needs no array and stays with cgroup_file_operations, whose write
	// path reaches cgroup_tasks_write.
	if (!(file_mode_hint(file) & FMODE_READ))
		return 0;
	cgroup *cgrp = file_cgroup(file);
	int length = cgroup_task_count(cgrp);
	bool vmalloced;
	// An empty group still gets room for one entry, so a null result can only mean lack of memory.
	pid_t *array = pidlist_allocate(length ? length : 1, &vmalloced);
	if (!array)
		return -ENOMEM;
	int n = 0;
	cgroup_iter it;
	cgroup_iter_start(cgrp, &it);
	task_struct *tsk;
	// The count was taken earlier and tasks may have joined since. The bound protects the array,
	// and surplus tasks are left out of this snapshot.
	while (n < length && (tsk = cgroup_iter_next(cgrp, &it))) {
		pid_t pid = task_pid_vnr(type ? tsk : tsk->group_leader);
		// A task that is not visible in the reader's namespace has pid 0 there and is skipped.
		if (pid > 0)
			array[n++] = pid;
	}
	cgroup_iter_end(cgrp, &it);
	sort_array(array, (size_t)n, cmppid);
	// Each thread of a process reports the same leader, so only this list has repeats to drop.
	// Sorting has placed them side by side.
	if (!type)
		n = pidlist_uniq(&array, n, vmalloced);

	cgroup_pidlist *l = cgroup_pidlist_find(cgrp, type);
	if (!l) {
		pidlist_free(array, vmalloced);
		return -ENOMEM;
	}
	// Under the write lock no reader is inside the old array. Files opened earlier share the list
	// and see the new array on their next read.
	pidlist_free(l->list, l->vmalloced);
	l->list = array;
	l->length = n;
	l->vmalloced = vmalloced;
	l->use_count++;
	up_write(&l->mutex);

	file->f_op = &cgroup_pidlist_operations;
	int ret = seq_open(file, &cgroup_pidlist_seq_operations);
	if (ret) {
		// The count was already raised, so the failed open must drop it the same way a close
		// would.
		cgroup_release_pid_array(l);
		return ret;
	}
	((seq_file *)file->private_data)->private_ = l;
	return 0;
}

static int cgroup_tasks_open(inode *, file *file) { return cgroup_pidlist_open(file, 1); }
static int cgroup_procs_open(inode *, file *file) { return cgroup_pidlist_open(file, 0); }

// Moves one task into the group. The pid is read in the writer's namespace, and 0 stands for the
// writer itself.
static int cgroup_tasks_write(cgroup *cgrp, cftype *, u64 pid)
{
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	task_struct *tsk;
	if (pid) {
		rcu_read_lock();
		// A number beyond the pid range must not wrap onto another task.
		tsk = pid <= (u64)0x7fffffff ? find_task_by_vpid((int)pid) : nullptr;
		if (!tsk || (tsk->flags & PF_EXITING)) {
			rcu_read_unlock();
			cgroup_unlock();
			return -ESRCH;
		}
		const cred *c = current_cred(), *tcred = __task_cred(tsk);
		// Root may move any task; others only those whose real or saved uid equals their effective
		// uid.
		if (c->euid && c->euid != tcred->uid && c->euid != tcred->suid) {
			rcu_read_unlock();
			cgroup_unlock();
			return -EACCES;
		}
		// RCU keeps the task valid only inside the read section, and the attach runs outside it,
		// so a reference is taken first.
		get_task_struct(tsk);
		rcu_read_unlock();
	} else {
		tsk = current;
		get_task_struct(tsk);
	}
	int ret = cgroup_attach_task(cgrp, tsk);
	put_task_struct(tsk);
	cgroup_unlock();
	return ret;
}

static u64 cgroup_read_notify_on_release(cgroup *cgrp, cftype *)
{
	return test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
}

static int cgroup_write_notify_on_release(cgroup *cgrp, cftype *, u64 val)
{
	// Forgets earlier use, so switching the flag on does not by itself release a group that is
	// already empty. Removal of a child sets CGRP_RELEASABLE again.
	clear_bit(CGRP_RELEASABLE, &cgrp->flags);
	if (val)
		set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	else
		clear_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	return 0;
}

static u64 cgroup_clone_children_read(cgroup *cgrp, cftype *) { return test_bit(CGRP_CLONE_CHILDREN, &cgrp->flags); }

static int cgroup_clone_children_write(cgroup *cgrp, cftype *, u64 val)
{
	if (val)
		set_bit(CGRP_CLONE_CHILDREN, &cgrp->flags);
	else
		clear_bit(CGRP_CLONE_CHILDREN, &cgrp->flags);
	return 0;
}

// One watcher on "cgroup.event_control": it lives until its eventfd is
// closed or its group is removed, whichever comes first.
struct cgroup_event {
	// The list link shows who owns the removal: whoever takes the event off event_list, hang-up or
	// rmdir, queues the work, so it is queued once.
	cgroup *cgrp;
	cftype *cft;
	eventfd_ctx *eventfd;
	list_head list;
	poll_table pt;
	wait_queue_head_t *wqh;
	wait_queue_t wait;
	work_item remove;
	dentry *pin;	/* keeps the group (and so its cftype owner) until removal ran */
};

static void cgroup_event_remove(work_item *work)
{
	cgroup_event *event = container_of(work, cgroup_event, remove);
	// Unregistered while the eventfd reference is still held, so the controller stops using the
	// context before it can go.
	event->cft->unregister_event(event->cgrp, event->cft, event->eventfd);
	// The wait queue is the eventfd's: off it before the last
	// reference may free it.
	remove_wait_queue(event->wqh, &event->wait);
	eventfd_ctx_put(event->eventfd);
	// Saved because the event is freed first. The dput comes last: it may drop the final reference
	// to the directory and so free the group.
	dentry *pin = event->pin;
	kfree(event);
	dput(pin);
}

// Runs under the eventfd's wait-queue lock, with interrupts off.
static int cgroup_event_wake(wait_queue_t *wait, unsigned, int, void *key)
{
	cgroup_event *event = container_of(wait, cgroup_event, wait);
	unsigned long flags = (unsigned long)key;
	if (flags & POLLHUP) {
		cgroup *cgrp = event->cgrp;
		bool queued = false;
		spin_lock(&cgrp->event_list_lock);
		// rmdir may have taken it off already and queued its removal.
		if (!list_empty(&event->list)) {
			list_del_init(&event->list);
			queued = true;
		}
		spin_unlock(&cgrp->event_list_lock);
		// The removal is left to a work item because remove_wait_queue needs the queue lock that
		// is held around this callback.
		if (queued)
			schedule_work(&event->remove);
	}
	return 0;
}

// Called from the eventfd's poll. It remembers the queue so that cgroup_event_remove can later
// leave it.
static void cgroup_event_ptable_queue_proc(file *, wait_queue_head_t *wqh, poll_table *pt)
{
	cgroup_event *event = container_of(pt, cgroup_event, pt);
	event->wqh = wqh;
	add_wait_queue(wqh, &event->wait);
}

// Text: "<eventfd> <control file fd>[ <arguments>]".
static int cgroup_write_event_control(cgroup *cgrp, cftype *, const char *buffer)
{
	char *endp;
	unsigned long long efd, cfd;
	// A number past the descriptor range names no open file.
	bool efd_open = simple_strtoull_fits(buffer, &endp, 10, &efd) && efd <= INT_MAX;
	// The text "7 9 50M" watches descriptor 9 through eventfd 7 and passes "50M" to the
	// controller. With no third field, args points at the terminator and is an empty string.
	if (endp == buffer || *endp != ' ')
		return -EINVAL;
	buffer = endp + 1;
	bool cfd_open = simple_strtoull_fits(buffer, &endp, 10, &cfd) && cfd <= INT_MAX;
	if (endp == buffer || (*endp && *endp != ' '))
		return -EINVAL;
	const char *args = *endp ? endp + 1 : endp;

	// Zeroed, so the fail path can tell from a null eventfd that there is no context to put.
	auto *event = (cgroup_event *)kzalloc(sizeof(cgroup_event), GFP_KERNEL);
	if (!event)
		return -ENOMEM;
	event->cgrp = cgrp;
	INIT_LIST_HEAD(&event->list);
	init_poll_funcptr(&event->pt, cgroup_event_ptable_queue_proc);
	event->wait.func = cgroup_event_wake;
	INIT_LIST_HEAD(&event->wait.task_list);
	INIT_WORK(&event->remove, cgroup_event_remove);

	int ret;
	file *cfile = nullptr;
	file *efile = efd_open ? eventfd_fget((int)efd) : (file *)ERR_PTR(-EBADF);
	if (IS_ERR(efile)) {
		ret = (int)PTR_ERR(efile);
		efile = nullptr;
		goto fail;
	}
	event->eventfd = eventfd_ctx_fileget(efile);
	if (IS_ERR(event->eventfd)) {
		ret = (int)PTR_ERR(event->eventfd);
		event->eventfd = nullptr;
		goto fail;
	}
	cfile = cfd_open ? fget((unsigned int)cfd) : nullptr;
	if (!cfile) {
		ret = -EBADF;
		goto fail;
	}
	ret = file_permission(cfile, MAY_READ);
	if (ret)
		goto fail;
	// Only our own control files, and only those that offer events;
	// the watched file must sit in the group being written.
	if (cfile->f_path.dentry->d_inode->i_fop != &cgroup_file_operations ||
	    file_cgroup(cfile) != cgrp) {
		ret = -EINVAL;
		goto fail;
	}
	// The cast holds because the inode's operations have shown this to be one of our control
	// files. The inode is asked rather than the open file, whose operations cgroup_file_open may
	// have switched.
	event->cft = __d_cft(cfile->f_path.dentry);
	if (!event->cft->register_event || !event->cft->unregister_event) {
		ret = -EINVAL;
		goto fail;
	}
	ret = event->cft->register_event(cgrp, event->cft, event->eventfd, args);
	if (ret)
		goto fail;
	// Keeps the directory, and so the group, until the removal work has run.
	event->pin = dget(cgrp->dentry);
	// Polling also hooks the event onto the eventfd's wait queue. If the eventfd has already hung
	// up, the registration is undone and the write still reports success.
	if (efile->f_op->poll(efile, &event->pt) & POLLHUP) {
		event->cft->unregister_event(cgrp, event->cft, event->eventfd);
		remove_wait_queue(event->wqh, &event->wait);
		dput(event->pin);
		ret = 0;
		goto fail;
	}
	// Interrupts off: the hang-up wake-up takes this lock under the
	// eventfd's queue lock, which an I/O completion may want meanwhile.
	spin_lock_irq(&cgrp->event_list_lock);
	list_add(&event->list, &cgrp->event_list);
	spin_unlock_irq(&cgrp->event_list_lock);
	// The files are released only after the event is listed. While efile is held its eventfd
	// cannot hang up, so the wake-up that reports the hang-up finds the event on the list.
	fput(cfile);
	fput(efile);
	return 0;

fail:
	if (cfile)
		fput(cfile);
	if (event->eventfd)
		eventfd_ctx_put(event->eventfd);
	if (efile)
		fput(efile);
	kfree(event);
	return ret;
}

// rmdir: every watcher hears the group go once, then is taken down.
static void cgroup_events_signal_removal(cgroup *cgrp)
{
	// Signalled outside event_list_lock: the wake-up takes that lock
	// under the eventfd's queue lock. Once off the list, only this path
	// queues the removal.
	for (;;) {
		spin_lock_irq(&cgrp->event_list_lock);
		cgroup_event *event = list_empty(&cgrp->event_list)
					      ? nullptr
					      : list_first_entry(&cgrp->event_list, cgroup_event, list);
		if (event)
			list_del_init(&event->list);
		spin_unlock_irq(&cgrp->event_list_lock);
		if (!event)
			break;
		(void)eventfd_signal(event->eventfd, 1);
		// Queued after the signal, because the work drops the event's reference to the eventfd and
		// frees the event.
		schedule_work(&event->remove);
	}
}

static int cgroup_release_agent_write(cgroup *cgrp, cftype *, const char *buffer)
{
	static_assert(sizeof(cgrp->root->release_agent_path) == PATH_MAX);
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	// The text fits: cgroup_write_string refuses PATH_MAX bytes or more for this file, and the
	// assertion ties the array to that size. The path belongs to the root and so applies to the
	// whole hierarchy.
	strcpy(cgrp->root->release_agent_path, buffer);
	cgroup_unlock();
	return 0;
}

static int cgroup_release_agent_show(cgroup *cgrp, cftype *, seq_file *seq)
{
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	seq_puts(seq, cgrp->root->release_agent_path);
	seq_putc(seq, '\n');
	cgroup_unlock();
	return 0;
}

// Created in every group's directory. Entries without a mode get one from cgroup_file_mode.
static constinit cftype files[] = {
	{.name = "tasks", .mode = 0644, .open = cgroup_tasks_open, .write_u64 = cgroup_tasks_write},
	{.name = "cgroup.procs", .mode = 0444, .open = cgroup_procs_open},
	{.name = "notify_on_release",
	 .read_u64 = cgroup_read_notify_on_release,
	 .write_u64 = cgroup_write_notify_on_release},
	{.name = "cgroup.clone_children",
	 .read_u64 = cgroup_clone_children_read,
	 .write_u64 = cgroup_clone_children_write},
	{.name = "cgroup.event_control", .mode = 0222, .write_string = cgroup_write_event_control},
};

// Kept apart from files because only the top group's directory shows it.
static constinit cftype cft_release_agent = {
	.name = "release_agent",
	.max_write_len = PATH_MAX,
	.read_seq_string = cgroup_release_agent_show,
	.write_string = cgroup_release_agent_write,
};

// Fills a group's directory and may be called again, since the old files are cleared first. The
// caller must hold the directory's i_mutex, which cgroup_add_file checks. An error returns early,
// leaving the files made so far and the ids unpublished.
int cgroup_populate_dir(cgroup *cgrp)
{
	cgroup_clear_directory(cgrp->dentry);
	int err = cgroup_add_files(cgrp, nullptr, files, (int)ARRAY_SIZE(files));
	if (err < 0)
		return err;
	if (cgrp == cgrp->top_cgroup) {
		err = cgroup_add_file(cgrp, nullptr, &cft_release_agent);
		if (err < 0)
			return err;
	}
	cgroup_subsys *ss;
	for_each_subsys(cgrp->root, ss) {
		if (ss->populate) {
			err = ss->populate(ss, cgrp);
			if (err < 0)
				return err;
		}
	}
	// Lookups by id find a state only once its files exist.
	for_each_subsys(cgrp->root, ss) {
		cgroup_subsys_state *css = cgrp->subsys[ss->subsys_id];
		if (css->id)
			rcu_assign_pointer(css->id->css, css);
	}
	return 0;
}

// ---- procfs ----

int proc_cgroup_show(seq_file *m, pid_namespace *, struct pid *, task_struct *tsk)
{
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int retval = 0;
	mutex_lock(&cgroup_mutex);
	cgroup_root *root;
	list_for_each_entry(root, &cgroup_roots, root_list) {
		// Counts the names printed so far to place the commas. A hierarchy 2 with cpu and memory
		// gives "2:cpu,memory:/a" for a task in group a, and a named one without subsystems gives
		// "3:name=x:/a".
		int count = 0;
		seq_printf(m, "%d:", root->hierarchy_id);
		cgroup_subsys *ss;
		for_each_subsys(root, ss)
			seq_printf(m, "%s%s", count++ ? "," : "", ss->name);
		if (root->name[0])
			seq_printf(m, "%sname=%s", count ? "," : "", root->name);
		seq_putc(m, ':');
		cgroup *cgrp = task_cgroup_from_root(tsk, root);
		retval = cgroup_path(cgrp, buf, PAGE_SIZE);
		// A path longer than a page ends the whole listing with the error, not just this line.
		if (retval < 0)
			break;
		seq_puts(m, buf);
		seq_putc(m, '\n');
	}
	mutex_unlock(&cgroup_mutex);
	kfree(buf);
	return retval;
}

static int proc_cgroupstats_show(seq_file *m, void *)
{
	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	// Keeps each subsystem's root and its group count from changing while the table is printed.
	mutex_lock(&cgroup_mutex);
	for (cgroup_subsys *ss : cgroup_subsys_table)
		seq_printf(m, "%s\t%d\t%d\t%d\n", ss->name, ss->root->hierarchy_id, ss->root->number_of_cgroups,
			   !ss->disabled);
	mutex_unlock(&cgroup_mutex);
	return 0;
}

static int cgroupstats_open(inode *, file *file) { return single_open(file, proc_cgroupstats_show, nullptr); }

static constinit const file_operations proc_cgroupstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cgroupstats_open,
	.release = single_release,
};

void cgroup_files_init(void) { proc_create("cgroups", 0, nullptr, &proc_cgroupstats_operations); }
}
