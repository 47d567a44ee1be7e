// The "ns" directory of a process: one file per namespace kind; an open
// one is a handle that the set-namespace call accepts.
#include "fs/proc/internal.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/nsproxy.h"
#include "vorix/string.h"

extern "C" {
// Builds a directory from the null-terminated ns_entries table; both listing and lookup require
// ptrace read access to the task. Lookup turns a matching entry into an inode through
// proc_ns_instantiate, which stores the table entry and the result of its get() in the proc inode.
// Listing hands the same function to proc_fill_cache. Later, proc_ns_fget recognises such a file
// by its f_op pointer, and get_proc_ns gives access to the stored pair.
extern const dentry_operations pid_dentry_operations;
}

namespace {

// The address of this table is what identifies a namespace file, so no other kind of file may
// share it.
constexpr file_operations ns_file_operations = {
	.llseek = no_llseek,
};

// Returns null on success and an ERR_PTR otherwise, as a lookup method does.
dentry *proc_ns_instantiate(inode *dir, dentry *dentry, task_struct *task, const void *ptr)
{
	auto *ns_ops = (const ns_operations *)ptr;
	if (!task->nsproxy)
		return ERR_PTR(-ENOENT);
	inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return ERR_PTR(-ENOENT);
	proc_inode *ei = PROC_I(inode);
	inode->i_mode = S_IFREG | S_IRUSR;
	inode->i_fop = &ns_file_operations;
	ei->ns_ops = ns_ops;
	ei->ns = ns_ops->get(task);
	// Until d_add the inode belongs to this function alone, so a failed get() has to drop it here.
	if (!ei->ns) {
		iput(inode);
		return ERR_PTR(-ENOENT);
	}
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	// The task may exit while the inode is being built; a dentry that no longer revalidates is
	// reported as -ENOENT.
	if (pid_revalidate(dentry, nullptr))
		return nullptr;
	return ERR_PTR(-ENOENT);
}

unsigned ns_count()
{
	unsigned n = 0;
	while (ns_entries[n])
		n++;
	return n;
}

int proc_ns_dir_readdir(file *filp, void *dirent, filldir_t filldir)
{
	dentry *dentry = filp->f_path.dentry;
	inode *inode = dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	int ret = -EPERM;
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		goto out;
	ret = 0;
	{
		// Positions 0 and 1 are the dot entries and table entry k sits at position k + 2, so f_pos
		// 3 resumes at ns_entries[1].
		loff_t i = filp->f_pos;
		switch (i) {
		case 0:
			if (filldir(dirent, ".", 1, i, inode->i_ino, DT_DIR) < 0)
				goto out;
			i++;
			filp->f_pos++;
			[[fallthrough]];
		case 1:
			if (filldir(dirent, "..", 2, i, dentry->d_parent->d_inode->i_ino, DT_DIR) < 0)
				goto out;
			i++;
			filp->f_pos++;
			[[fallthrough]];
		default:
			i -= 2;
			// The unsigned cast turns a negative index into a huge one, so this one test keeps
			// ns_entries + i inside the table.
			if ((unsigned long)i >= ns_count()) {
				ret = 1;
				goto out;
			}
			for (const ns_operations *const *e = ns_entries + i; *e; e++) {
				if (proc_fill_cache(filp, dirent, filldir, (*e)->name, (int)strlen((*e)->name),
						    proc_ns_instantiate, task, *e) < 0)
					goto out;
				// Advances only after an entry was accepted, so a full buffer (ret still 0)
				// resumes at the refused entry.
				filp->f_pos++;
			}
		}
	}
	ret = 1;
out:
	put_task_struct(task);
	return ret;
}

dentry *proc_ns_dir_lookup(inode *dir, dentry *dentry, nameidata *)
{
	task_struct *task = get_proc_task(dir);
	struct dentry *error = ERR_PTR(-ENOENT);
	if (!task)
		return error;
	error = ERR_PTR(-EPERM);
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		for (const ns_operations *const *e = ns_entries; *e; e++) {
			size_t len = strlen((*e)->name);
			// Comparing lengths first keeps a name that is only a prefix of another from matching.
			if (len == dentry->d_name.len && !memcmp(dentry->d_name.name, (*e)->name, len)) {
				error = proc_ns_instantiate(dir, dentry, task, *e);
				break;
			}
		}
	}
	put_task_struct(task);
	return error;
}

} // namespace

extern "C" {

extern const file_operations proc_ns_dir_operations;
extern const inode_operations proc_ns_dir_inode_operations;

constinit const file_operations proc_ns_dir_operations = {
	.read = generic_read_dir,
	.readdir = proc_ns_dir_readdir,
};

constinit const inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

// On success the caller owns the file reference and must drop it with fput.
file *proc_ns_fget(int fd)
{
	file *f = fget((unsigned)fd);
	if (!f)
		return ERR_PTR(-EBADF);
	if (f->f_op != &ns_file_operations) {
		fput(f);
		return ERR_PTR(-EINVAL);
	}
	return f;
}

// The result points into the proc inode and takes no reference, so it is usable only while the
// inode lives.
proc_ns *get_proc_ns(inode *inode)
{
	// The ns and ns_ops fields of the proc inode are laid out as proc_ns.
	static_assert(__builtin_offsetof(proc_inode, ns_ops) - __builtin_offsetof(proc_inode, ns) ==
		      __builtin_offsetof(proc_ns, ns_ops) - __builtin_offsetof(proc_ns, ns));
	return (proc_ns *)&PROC_I(inode)->ns;
}

} // extern "C"
