// Per-process directories: /proc/PID, /proc/PID/task/TID and their entry
// tables. Nothing here is a tree node: inodes are made on lookup and
// listing and hold the pid, so files fail cleanly once the task is reaped.
#include "vorix/cpuset.h"
#include "fs/proc/internal.h"
#include "vorix/binfmts.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// The length comes from sizeof, so NAME must be a string literal: "task" gives 4. With a pointer,
// sizeof would measure the pointer, and lookups, which compare the length first, would go wrong.
#define NOD(NAME, MODE, IOP, FOP, OP) {(NAME), sizeof(NAME) - 1, (MODE), (IOP), (FOP), OP}
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
// Links share one set of inode operations; what differs is the get_link handler, stored in the
// entry and copied into the inode's op by proc_pident_instantiate.
#define LNK(NAME, get_link) \
	NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, {.proc_get_link = get_link})
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
// INF and ONE entries each share one set of file operations and differ by the handler in op. An
// INF handler is stored as proc_read, a ONE handler as proc_show, so the macro must match the
// handler's signature.
#define INF(NAME, MODE, read) \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_info_file_operations, {.proc_read = read})
#define ONE(NAME, MODE, show) \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})

extern "C" {
extern const inode_operations proc_def_inode_operations;
extern const inode_operations proc_pid_link_inode_operations;
extern const inode_operations proc_self_inode_operations;
extern const inode_operations proc_task_inode_operations;
extern const file_operations proc_task_operations;
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_fdinfo_operations;
extern const inode_operations proc_attr_dir_inode_operations;
extern const file_operations proc_attr_dir_operations;
extern const dentry_operations pid_dentry_operations;
extern const inode_operations proc_net_inode_operations;
extern const file_operations proc_net_operations;
extern const inode_operations proc_ns_dir_inode_operations;
extern const file_operations proc_ns_dir_operations;
int proc_cwd_link(inode *inode, path *path);
int proc_root_link(inode *inode, path *path);
int proc_exe_link(inode *inode, path *path);
}

// Ownership follows the task only while it may be dumped; otherwise root.
static bool task_dumpable(task_struct *task)
{
	// Stays 0 for a task without user memory, so such a task's files belong to root. Of the values
	// get_dumpable can return, only 1 counts as dumpable. The task lock holds off the release of
	// mm while it is read.
	int dumpable = 0;
	task_lock(task);
	mm_struct *mm = task->mm;
	if (mm)
		dumpable = get_dumpable(mm);
	task_unlock(task);
	return dumpable == 1;
}

// Sets the inode's owner to the task's effective ids, or to root when the task may not be dumped.
// With force the dump test is skipped, which pid_revalidate uses for world-readable directories.
void proc_task_owner(inode *inode, task_struct *task, bool force)
{
	if (force || task_dumpable(task)) {
		rcu_read_lock();
		const cred *c = __task_cred(task);
		inode->i_uid = c->euid;
		inode->i_gid = c->egid;
		rcu_read_unlock();
	} else {
		inode->i_uid = 0;
		inode->i_gid = 0;
	}
}

extern "C" {
int proc_setattr(dentry *dentry, iattr *attr)
{
	inode *inode = dentry->d_inode;
	// Mode changes are refused outright; other attributes go through the usual permission check
	// first.
	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	int error = inode_change_ok(inode, attr);
	if (!error)
		error = inode_setattr(inode, attr);
	return error;
}

constinit const inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

// Makes the part common to the task inodes: times, pid and owner. The caller still has to set the
// mode and the operations. Null stands both for no memory and for a task that is already gone, and
// callers report either as -ENOENT.
inode *proc_pid_make_inode(super_block *sb, task_struct *task)
{
	inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	proc_inode *ei = PROC_I(inode);
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	inode->i_op = &proc_def_inode_operations;
	// The inode holds a reference on the pid, not on the task, so an open file or cached entry
	// does not keep a dead task's structure in memory.
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		// Dropping the inode here frees it, as it has no dentry yet.
		iput(inode);
		return nullptr;
	}
	proc_task_owner(inode, task, false);
	security_task_to_inode(task, inode);
	return inode;
}

// Works out the owner afresh, because the ids or dumpable state may have changed since the inode
// was last validated. The answer is root unless a live task gives another.
int pid_getattr(vfsmount *mnt, dentry *dentry, kstat *stat)
{
	inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	stat->uid = 0;
	stat->gid = 0;
	rcu_read_lock();
	task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	// An exact comparison with a directory of mode 0555, which is how the process and thread
	// directories are made. Those show the task's ids even when it is not dumpable; a 0500
	// directory such as "fd" does not.
	if (task && ((inode->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO)) || task_dumpable(task))) {
		const cred *c = __task_cred(task);
		stat->uid = c->euid;
		stat->gid = c->egid;
	}
	rcu_read_unlock();
	return 0;
}

// Run when a cached entry is used again, and by the instantiate functions as their last step. A
// live task refreshes the owner and returns 1; for a dead one the dentry is unhashed and 0 makes
// the caller look the name up again.
int pid_revalidate(dentry *dentry, nameidata *)
{
	inode *inode = dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	if (task) {
		proc_task_owner(inode, task, inode->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO));
		// The owner may just have changed, so set-id bits must not carry over to the new one.
		inode->i_mode &= ~(S_ISUID | S_ISGID);
		security_task_to_inode(task, inode);
		put_task_struct(task);
		return 1;
	}
	d_drop(dentry);
	return 0;
}

// Asked when the last user lets go of the dentry; nonzero means it is not kept in the cache. A pid
// with no task attached has been reaped.
int pid_delete_dentry(dentry *dentry)
{
	// A dead task's entries go as soon as nobody uses them.
	return !proc_pid(dentry->d_inode)->tasks[PIDTYPE_PID].first;
}

constinit const dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};
}

// Emits one generated entry, making its inode so that listing and stat
// agree on the number.
int proc_fill_cache(file *filp, void *dirent, filldir_t filldir, const char *name, int len,
		    instantiate_t instantiate, task_struct *task, const void *ptr)
{
	dentry *dir = filp->f_path.dentry;
	unsigned type = DT_UNKNOWN;
	u64 ino = 0;
	qstr qname;
	qname.name = (const unsigned char *)name;
	qname.len = (unsigned)len;
	// Must give the same value as the hash under which a path lookup files the name, or d_lookup
	// would miss the cached entry. For "1", character 49, it is (0 + 784 + 3) * 11 = 8657.
	unsigned long hash = 0;
	for (int i = 0; i < len; i++) {
		unsigned long c = (unsigned char)name[i];
		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	qname.hash = (unsigned)hash;

	dentry *child = d_lookup(dir, &qname);
	if (!child) {
		dentry *n = d_alloc(dir, &qname);
		if (n) {
			// Null from instantiate means that n itself was filled in, so n becomes the child. Any
			// other result, an error included, takes its place and n is released.
			child = instantiate(dir->d_inode, n, task, ptr);
			if (child)
				dput(n);
			else
				child = n;
		}
	}
	if (child && !IS_ERR(child)) {
		if (child->d_inode) {
			ino = child->d_inode->i_ino;
			// The file type bits of the mode shifted down are the DT_ values: a directory's
			// 0040000 becomes 4, which is DT_DIR.
			type = child->d_inode->i_mode >> 12;
		}
		dput(child);
	}
	// An inode number of 0 (the counter wrapped) is not a usable answer
	// either; the dentry is already released either way.
	if (!ino)
		ino = find_inode_number(dir, &qname);
	// Readers of directories take inode number 0 for a deleted entry, so 1 is given when no number
	// could be found. A failure to make the inode therefore still lists the name, with type
	// DT_UNKNOWN.
	if (!ino)
		ino = 1;
	// The current f_pos is passed as the entry's offset, so callers advance it after success; a
	// negative result leaves it on this entry for the next call.
	return filldir(dirent, name, len, filp->f_pos, ino, type);
}

// Turns one table row into an inode and attaches it to the dentry. Returns null on success, as
// lookup methods do, or -ENOENT when the task has gone.
static dentry *proc_pident_instantiate(inode *dir, dentry *dentry, task_struct *task, const void *ptr)
{
	auto *p = (const pid_entry *)ptr;
	inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return ERR_PTR(-ENOENT);
	proc_inode *ei = PROC_I(inode);
	inode->i_mode = p->mode;
	if (S_ISDIR(inode->i_mode))
		inode->i_nlink = 2;
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	// Set before d_add makes the dentry visible, so that another lookup finding it already
	// revalidates it.
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	// Checked after d_add on purpose. A task reaped before the dentry was hashed would have been
	// missed by proc_flush_task, which finds only hashed entries; this check drops such an entry.
	if (pid_revalidate(dentry, nullptr))
		return nullptr;
	return ERR_PTR(-ENOENT);
}

static dentry *proc_pident_lookup(inode *dir, dentry *dentry, const pid_entry *ents, unsigned nents)
{
	// The reference keeps the task through the table search and the making of the inode, and is
	// dropped on both outcomes.
	task_struct *task = get_proc_task(dir);
	struct dentry *error = ERR_PTR(-ENOENT);
	if (!task)
		return error;
	for (unsigned i = 0; i < nents; i++) {
		const pid_entry *p = &ents[i];
		if ((unsigned)p->len == dentry->d_name.len &&
		    !memcmp(dentry->d_name.name, p->name, (size_t)p->len)) {
			error = proc_pident_instantiate(dir, dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return error;
}

// Positions 0 and 1 are "." and "..", and table row n is at position n + 2. Returns 1 once the
// table has been listed, 0 when filldir stops early and -ENOENT when the task has gone.
static int proc_pident_readdir(file *filp, void *dirent, filldir_t filldir, const pid_entry *ents,
			       unsigned nents)
{
	dentry *dentry = filp->f_path.dentry;
	inode *inode = dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	int ret = 0;
	// A local copy that moves in step with f_pos through the first two cases, so that falling into
	// the default case works from any starting position.
	loff_t i = filp->f_pos;
	switch (i) {
	case 0:
		if (filldir(dirent, ".", 1, i, inode->i_ino, DT_DIR) < 0)
			goto out;
		i++;
		filp->f_pos++;
		[[fallthrough]];
	case 1: {
		// The lock keeps d_parent from changing while its inode number is read.
		spin_lock(&dentry->d_lock);
		unsigned long pino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, i, pino, DT_DIR) < 0)
			goto out;
		i++;
		filp->f_pos++;
	}
		[[fallthrough]];
	default:
		// Position 5 becomes row 3. The unsigned comparison below also ends the listing for a
		// negative row, which turns into a huge number.
		i -= 2;
		if ((unsigned long)i >= nents) {
			ret = 1;
			goto out;
		}
		for (const pid_entry *p = ents + i; p < ents + nents; p++) {
			if (proc_fill_cache(filp, dirent, filldir, p->name, p->len, proc_pident_instantiate,
					    task, p) < 0)
				goto out;
			// Advanced only after the entry was accepted, so a full buffer resumes with the same
			// row.
			filp->f_pos++;
		}
	}
	ret = 1;
out:
	put_task_struct(task);
	return ret;
}

// The "attr" directory: security attributes of the task.
static const pid_entry attr_dir_stuff[] = {
	REG("current", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("prev", S_IRUGO, proc_pid_attr_operations),
	REG("exec", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("fscreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("keycreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	REG("sockcreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
};

// Listing and lookup use the same table, so a row added there appears in both.
static int proc_attr_dir_readdir(file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}
static dentry *proc_attr_dir_lookup(inode *dir, dentry *dentry, nameidata *)
{
	return proc_pident_lookup(dir, dentry, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

extern "C" {
constinit const file_operations proc_attr_dir_operations = {
	.read = generic_read_dir,
	.readdir = proc_attr_dir_readdir,
};
constinit const inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};
}

// A process's own directory. The row order fixes the listing positions, with "task" at 2. Its
// "stat" sums over all threads, where the table for threads uses the single-thread form.
static const pid_entry tgid_base_stuff[] = {
	DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	INF("auxv", S_IRUSR, proc_pid_auxv),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUGO, proc_pid_personality),
	INF("limits", S_IRUSR, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	INF("syscall", S_IRUGO, proc_pid_syscall),
	INF("cmdline", S_IRUGO, proc_pid_cmdline),
	ONE("stat", S_IRUGO, proc_tgid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("mountstats", S_IRUSR, proc_mountstats_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_smaps_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	REG("fault_notify", S_IRUSR | S_IWUSR, proc_fault_notify_operations),
	REG("times", S_IRUSR | S_IWUSR, proc_times_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	INF("wchan", S_IRUGO, proc_pid_wchan),
	INF("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
	INF("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adjust_operations),
	REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
};

// A single thread's directory. It lacks six of the process rows: "task", "net", "mountstats",
// "fault_notify", "times" and "coredump_filter". An entry meant for both kinds of directory has to
// be added to both tables.
static const pid_entry tid_base_stuff[] = {
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	INF("auxv", S_IRUSR, proc_pid_auxv),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUGO, proc_pid_personality),
	INF("limits", S_IRUSR, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	INF("syscall", S_IRUGO, proc_pid_syscall),
	INF("cmdline", S_IRUGO, proc_pid_cmdline),
	ONE("stat", S_IRUGO, proc_tid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_smaps_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	INF("wchan", S_IRUGO, proc_pid_wchan),
	INF("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
	INF("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adjust_operations),
};

// Counts a table's directory rows for the link count; the array's size is deduced, so a new DIR
// row is picked up by itself.
template <unsigned N> static constexpr unsigned pid_entry_count_dirs(const pid_entry (&ents)[N])
{
	unsigned count = 0;
	for (unsigned i = 0; i < N; i++)
		if (S_ISDIR(ents[i].mode))
			count++;
	return count;
}

static int proc_tgid_base_readdir(file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
static dentry *proc_tgid_base_lookup(inode *dir, dentry *dentry, nameidata *)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
static int proc_tid_base_readdir(file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}
static dentry *proc_tid_base_lookup(inode *dir, dentry *dentry, nameidata *)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static constinit const file_operations proc_tgid_base_operations = {
	.read = generic_read_dir,
	.readdir = proc_tgid_base_readdir,
};
static constinit const inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};
static constinit const file_operations proc_tid_base_operations = {
	.read = generic_read_dir,
	.readdir = proc_tid_base_readdir,
};
static constinit const inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

// Makes the directory of a process. The task passed in stays the caller's: the inode keeps only
// its pid.
static dentry *proc_pid_instantiate(inode *dir, dentry *dentry, task_struct *task, const void *)
{
	inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return ERR_PTR(-ENOENT);
	// This exact mode is what pid_getattr and pid_revalidate test for, so changing it here alone
	// would make the owner of an undumpable task's directory root.
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tgid_base_inode_operations;
	inode->i_fop = &proc_tgid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	// Two links of its own plus one for each subdirectory: six DIR rows give 8.
	inode->i_nlink = 2 + pid_entry_count_dirs(tgid_base_stuff);
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	if (pid_revalidate(dentry, nullptr))
		return nullptr;
	return ERR_PTR(-ENOENT);
}

// The same for one thread under "task", using the thread table, whose four DIR rows give a link
// count of 6.
static dentry *proc_task_instantiate(inode *dir, dentry *dentry, task_struct *task, const void *)
{
	inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return ERR_PTR(-ENOENT);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tid_base_inode_operations;
	inode->i_fop = &proc_tid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	inode->i_nlink = 2 + pid_entry_count_dirs(tid_base_stuff);
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	// Repeats the check after hashing, for a thread that was reaped while its entry was being
	// made.
	if (pid_revalidate(dentry, nullptr))
		return nullptr;
	return ERR_PTR(-ENOENT);
}

// A decimal process number: no leading zero, fits in 32 bits; ~0U if not.
unsigned name_to_int(dentry *dentry)
{
	const char *name = (const char *)dentry->d_name.name;
	unsigned len = dentry->d_name.len;
	unsigned n = 0;
	// "0" alone is a number, but "01" is refused, so that each number has one spelling and one
	// dentry.
	if (len > 1 && *name == '0')
		return ~0U;
	while (len-- > 0) {
		// Characters below '0' wrap to large unsigned values, so the single test against 9 rejects
		// both sides of the digit range.
		unsigned c = (unsigned)(*name++ - '0');
		if (c > 9)
			return ~0U;
		// Tested before multiplying. The bound is 429496728, so the largest result is 4294967279:
		// the sum cannot wrap and cannot equal the error value ~0U.
		if (n >= (~0U - 9) / 10)
			return ~0U;
		n *= 10;
		n += c;
	}
	return n;
}

// "self": a link to the reader's own process number.
static int proc_self_readlink(dentry *dentry, char *buffer, int buflen)
{
	pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	char tmp[PROC_NUMBUF];
	// The reader has no number in this mount's namespace, so there is nothing to point at.
	if (!tgid)
		return -ENOENT;
	snprintf(tmp, sizeof(tmp), "%d", tgid);
	return vfs_readlink(dentry, buffer, buflen, tmp);
}

// The target is allocated for each walk, as it depends on who is reading. The buffer passes to nd
// and is freed in proc_self_put_link; failures are passed on the same way, as error pointers.
static void *proc_self_follow_link(dentry *dentry, nameidata *nd)
{
	pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	char *name = ERR_PTR(-ENOENT);
	if (tgid) {
		name = (char *)kmalloc(PROC_NUMBUF, GFP_KERNEL);
		if (!name)
			name = ERR_PTR(-ENOMEM);
		else
			snprintf(name, PROC_NUMBUF, "%d", tgid);
	}
	nd_set_link(nd, name);
	return nullptr;
}

static void proc_self_put_link(dentry *, nameidata *nd, void *)
{
	char *s = nd_get_link(nd);
	// What was stored may be an error pointer from proc_self_follow_link, which must not be freed.
	if (!IS_ERR(s))
		kfree(s);
}

extern "C" constinit const inode_operations proc_self_inode_operations = {
	.readlink = proc_self_readlink,
	.follow_link = proc_self_follow_link,
	.put_link = proc_self_put_link,
};

// Unlike pid_revalidate this leaves the inode's owner alone; it just checks that the task behind
// the entry still exists.
static int proc_base_revalidate(dentry *dentry, nameidata *)
{
	inode *inode = dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	if (task) {
		put_task_struct(task);
		return 1;
	}
	d_drop(dentry);
	return 0;
}

static constinit const dentry_operations proc_base_dentry_operations = {
	.d_revalidate = proc_base_revalidate,
	.d_delete = pid_delete_dentry,
};

// Names in the top directory that are not numbers. proc_pid_readdir lists row 0 alone, so a
// further row would be found by lookup but not listed.
static const pid_entry proc_base_stuff[] = {
	NOD("self", S_IFLNK | S_IRWXUGO, &proc_self_inode_operations, nullptr, {}),
};

static dentry *proc_base_instantiate(inode *dir, dentry *dentry, task_struct *task, const void *ptr)
{
	auto *p = (const pid_entry *)ptr;
	// Either failure is reported as a shortage, whatever the cause.
	inode *inode = new_inode(dir->i_sb);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	proc_inode *ei = PROC_I(inode);
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return ERR_PTR(-ENOMEM);
	}
	inode->i_mode = p->mode;
	if (S_ISDIR(inode->i_mode))
		inode->i_nlink = 2;
	// A fixed size, since the real target's length differs from reader to reader.
	if (S_ISLNK(inode->i_mode))
		inode->i_size = 64;
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	dentry->d_op = &proc_base_dentry_operations;
	d_add(dentry, inode);
	return nullptr;
}

// The task here is the one behind the top directory's own inode, not the caller. Without it no
// fixed name is found, and proc_pid_lookup goes on to try the name as a number.
static dentry *proc_base_lookup(inode *dir, dentry *dentry)
{
	task_struct *task = get_proc_task(dir);
	struct dentry *error = ERR_PTR(-ENOENT);
	if (!task)
		return error;
	for (const pid_entry &p : proc_base_stuff)
		if ((unsigned)p.len == dentry->d_name.len && !memcmp(dentry->d_name.name, p.name, (size_t)p.len)) {
			error = proc_base_instantiate(dir, dentry, task, &p);
			break;
		}
	put_task_struct(task);
	return error;
}

extern "C" {
dentry *proc_pid_lookup(inode *dir, dentry *dentry, nameidata *)
{
	struct dentry *result = proc_base_lookup(dir, dentry);
	// Null, meaning success, and errors other than -ENOENT are final; only a name missing from the
	// fixed table is tried as a number.
	if (!IS_ERR(result) || PTR_ERR(result) != -ENOENT)
		return result;

	unsigned tgid = name_to_int(dentry);
	if (tgid == ~0U)
		return ERR_PTR(-ENOENT);
	pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	// The task is found and referenced within one RCU section; without the reference it could be
	// freed after the unlock. There is no test for a group leader, so a thread's number can be
	// looked up here although the listing leaves it out.
	rcu_read_lock();
	task_struct *task = find_task_by_pid_ns((int)tgid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return ERR_PTR(-ENOENT);
	result = proc_pid_instantiate(dir, dentry, task, nullptr);
	put_task_struct(task);
	return result;
}
}

// Process number n is listed at position n + TGID_OFFSET; the extra 1 leaves FIRST_PROCESS_ENTRY
// itself to "self".
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 1)
// The position stored when the walk is complete, so that the next call returns at once.
#define PROC_LISTING_END 0x400101

// The next thread-group leader with a number of at least tgid.
static task_struct *next_tgid(unsigned tgid, pid_namespace *ns, unsigned *nr)
{
	// Returned with a reference that the caller drops. If 100 and 102 are leaders and 101 is a
	// thread, a search from 101 passes over it and returns 102, with *nr set to 102.
	task_struct *task = nullptr;
	rcu_read_lock();
	for (;;) {
		struct pid *pid = find_ge_pid((int)tgid, ns);
		if (!pid)
			break;
		tgid = (unsigned)pid_nr_ns(pid, ns);
		task = pid_task(pid, PIDTYPE_PID);
		if (task && thread_group_leader(task)) {
			get_task_struct(task);
			break;
		}
		// Cleared before going on, as the loop may end at the next step and would otherwise return
		// a thread that is no leader and has no reference.
		task = nullptr;
		tgid++;
	}
	rcu_read_unlock();
	*nr = tgid;
	return task;
}

// Lists "self" and then the processes in number order. Returns 0 both when finished and when the
// buffer is full; f_pos tells the two apart.
extern "C" int proc_pid_readdir(file *filp, void *dirent, filldir_t filldir)
{
	pid_namespace *ns = proc_sb_ns(filp->f_path.dentry->d_sb);
	if (filp->f_pos >= PROC_LISTING_END)
		return 0;
	task_struct *reaper = get_proc_task(filp->f_path.dentry->d_inode);
	if (reaper) {
		if (filp->f_pos == FIRST_PROCESS_ENTRY) {
			const pid_entry *p = &proc_base_stuff[0];
			if (proc_fill_cache(filp, dirent, filldir, p->name, p->len, proc_base_instantiate, reaper, p) <
			    0)
				goto out;
			filp->f_pos++;
		}
	}
	{
		unsigned nr = (unsigned)(filp->f_pos - TGID_OFFSET);
		for (;;) {
			task_struct *task = next_tgid(nr, ns, &nr);
			if (!task)
				break;
			// The position follows the process number, not a count, so processes that start or
			// exit between calls do not shift the rest. If the buffer fills at 300, the next call
			// searches from 300 again.
			filp->f_pos = nr + TGID_OFFSET;
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%u", nr);
			int r = proc_fill_cache(filp, dirent, filldir, name, len, proc_pid_instantiate, task, nullptr);
			put_task_struct(task);
			if (r < 0)
				goto out;
			nr++;
		}
		filp->f_pos = PROC_LISTING_END;
	}
out:
	if (reaper)
		put_task_struct(reaper);
	return 0;
}

// The "task" directory.
static dentry *proc_task_lookup(inode *dir, dentry *dentry, nameidata *)
{
	struct dentry *result = ERR_PTR(-ENOENT);
	task_struct *leader = get_proc_task(dir);
	if (!leader)
		return result;
	unsigned tid = name_to_int(dentry);
	if (tid != ~0U) {
		pid_namespace *ns = proc_sb_ns(dentry->d_sb);
		rcu_read_lock();
		task_struct *task = find_task_by_pid_ns((int)tid, ns);
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (task) {
			// Lookup by number finds threads of other processes too; the comparison keeps them out
			// of this directory.
			if (task->tgid == leader->tgid)
				result = proc_task_instantiate(dir, dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return result;
}

// The process's threads not yet released; 0 once the task itself has
// been, when its signal state may already be freed.
extern "C" int proc_thread_count(task_struct *p)
{
	// Taking the lock is what proves that p->signal is still there, so the count must be read
	// before the unlock.
	unsigned long flags;
	int n = 0;
	if (lock_task_sighand(p, &flags)) {
		n = atomic_read(&p->signal->count);
		unlock_task_sighand(p, &flags);
	}
	return n;
}

static int proc_task_getattr(vfsmount *mnt, dentry *dentry, kstat *stat)
{
	inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	task_struct *p = get_proc_task(inode);
	if (p) {
		// One link is added for each thread: an inode count of 2 with three threads shows 5. The
		// number is computed at each stat and not stored.
		stat->nlink += (unsigned)proc_thread_count(p);
		put_task_struct(p);
	}
	return 0;
}

// The thread to list at index nr (or the one the listing stopped at).
static task_struct *first_tid(task_struct *leader, int tid, int nr, pid_namespace *ns)
{
	task_struct *pos = nullptr;
	rcu_read_lock();
	// Tries the thread remembered from the last call first, which stays right even if earlier
	// threads have exited and shifted the indexes. The group check is needed because the number
	// may since belong to another process.
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && pos->group_leader == leader)
			goto found;
	}
	pos = nullptr;
	// An index past the last thread ends the listing without walking the ring.
	if (nr && nr >= proc_thread_count(leader))
		goto out;
	pos = leader;
	// Steps nr threads on from the leader: with threads A, B and C, index 2 gives C. Reaching the
	// leader again means that threads have gone meanwhile and the list is over.
	while (nr--) {
		pos = next_thread(pos);
		if (pos == leader) {
			pos = nullptr;
			goto out;
		}
	}
found:
	// The reference is taken before the RCU section ends, while the task cannot yet be freed.
	get_task_struct(pos);
out:
	rcu_read_unlock();
	return pos;
}

// The thread after start, which the listing holds; once start has left
// its process its link may lead to a thread freed since.
extern "C" task_struct *next_tid(task_struct *start)
{
	task_struct *pos = nullptr;
	rcu_read_lock();
	// A thread that has exited has no pid any more, so its link is not followed and the listing
	// ends here.
	if (task_pid(start)) {
		pos = next_thread(start);
		// The leader is listed first, so coming back to it means that the ring is complete.
		if (thread_group_leader(pos))
			pos = nullptr;
		else
			get_task_struct(pos);
	}
	rcu_read_unlock();
	// The caller's reference on start is used up on every path, which lets the loop in
	// proc_task_readdir go on without a put of its own.
	put_task_struct(start);
	return pos;
}

static int proc_task_readdir(file *filp, void *dirent, filldir_t filldir)
{
	dentry *dentry = filp->f_path.dentry;
	inode *inode = dentry->d_inode;
	task_struct *start = get_proc_task(inode);
	if (!start)
		return -ENOENT;
	// The listing starts from the group leader whichever thread the directory's pid names. The
	// leader's reference is taken before that on start is dropped, as start is what leads to it.
	task_struct *leader = start->group_leader;
	get_task_struct(leader);
	put_task_struct(start);
	pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	int retval = 0;
	loff_t pos = filp->f_pos;
	switch (pos) {
	case 0:
		if (filldir(dirent, ".", 1, pos, inode->i_ino, DT_DIR) < 0)
			goto out;
		pos++;
		filp->f_pos++;
		[[fallthrough]];
	case 1: {
		spin_lock(&dentry->d_lock);
		unsigned long pino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, pos, pino, DT_DIR) < 0)
			goto out;
		pos++;
		filp->f_pos++;
	}
		[[fallthrough]];
	default:
		break;
	}
	{
		// f_version carries the number of the thread at which the last call stopped. It is cleared
		// straight away, so it serves for one resumption.
		int tid = (int)filp->f_version;
		filp->f_version = 0;
		for (task_struct *task = first_tid(leader, tid, (int)(pos - 2), ns); task;
		     task = next_tid(task), filp->f_pos++) {
			tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%d", tid);
			if (proc_fill_cache(filp, dirent, filldir, name, len, proc_task_instantiate, task, nullptr) <
			    0) {
				// The buffer is full: the thread's number is kept for first_tid, and f_pos still
				// holds its index as a fallback. The reference is dropped here because next_tid
				// will not run.
				filp->f_version = (u64)tid;
				put_task_struct(task);
				break;
			}
		}
	}
out:
	put_task_struct(leader);
	return retval;
}

extern "C" {
constinit const inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};
constinit const file_operations proc_task_operations = {
	.read = generic_read_dir,
	.readdir = proc_task_readdir,
};
}

// Drops the cached entries of a reaped task from the namespace's mount.
static void proc_flush_task_mnt(vfsmount *mnt, pid_t pid, pid_t tgid)
{
	// Removes two cached directories, the one named pid at the top and the one under tgid's
	// "task". Lookups are in the dentry cache only, so nothing is created for a task that is going
	// away.
	char buf[PROC_NUMBUF];
	qstr name;
	name.name = (const unsigned char *)buf;
	name.len = (unsigned)snprintf(buf, sizeof(buf), "%d", pid);
	dentry *dentry = d_hash_and_lookup(mnt->mnt_root, &name);
	if (dentry) {
		// The children go first, then the directory itself is unhashed, and last the reference
		// from the lookup is dropped.
		shrink_dcache_parent(dentry);
		d_drop(dentry);
		dput(dentry);
	}
	name.name = (const unsigned char *)buf;
	name.len = (unsigned)snprintf(buf, sizeof(buf), "%d", tgid);
	// For a group leader pid equals tgid and its entry was unhashed just above, so this normally
	// finds nothing and the work is done.
	struct dentry *leader = d_hash_and_lookup(mnt->mnt_root, &name);
	if (!leader)
		return;
	name.name = (const unsigned char *)"task";
	name.len = 4;
	struct dentry *dir = d_hash_and_lookup(leader, &name);
	if (dir) {
		name.name = (const unsigned char *)buf;
		// buf held the leader's number for the lookup above and is now written again with the
		// thread's own.
		name.len = (unsigned)snprintf(buf, sizeof(buf), "%d", pid);
		dentry = d_hash_and_lookup(dir, &name);
		if (dentry) {
			shrink_dcache_parent(dentry);
			d_drop(dentry);
			dput(dentry);
		}
		dput(dir);
	}
	dput(leader);
}

extern "C" void proc_flush_task(task_struct *task)
{
	struct pid *pid = task_pid(task);
	struct pid *tgid = task->group_leader ? task->group_leader->pids[PIDTYPE_PID].pid : nullptr;
	if (!pid)
		return;
	// A pid has one number for each namespace level from 0 to its own, and each namespace may have
	// its own mount. A pid at level 1 might be 4321 in the outer one and 7 in the inner, and is
	// flushed under both.
	for (unsigned i = 0; i <= pid->level; i++) {
		upid *upid = &pid->numbers[i];
		if (!upid->ns->proc_mnt)
			continue;
		// Without a leader's pid the task's own number is used, as if it led its group.
		int tg = tgid ? pid_nr_ns(tgid, upid->ns) : upid->nr;
		proc_flush_task_mnt((vfsmount *)upid->ns->proc_mnt, upid->nr, tg);
	}
	// Number 1 in the innermost namespace is that namespace's first process, and with it the
	// namespace's mount is released. This comes after the loop, which still uses that mount.
	upid *upid = &pid->numbers[pid->level];
	if (upid->nr == 1)
		pid_ns_release_proc(upid->ns);
}
