// The access rules of per-process files, the cwd/root/exe links, and the
// "fd" and "fdinfo" directories.
#include "fs/proc/internal.h"
#include "vorix/binfmts.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/exe_file_vma.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs_struct.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/path.h"
#include "vorix/rwsem.h"
#include "vorix/security.h"
#include "vorix/stat.h"
#include "vorix/uaccess.h"


extern "C" {
// Returns the task's mm with a reference that the caller drops with mmput, or null when the wait
// for the mutex is killed, the task has no mm, or access is denied. A caller asking for its own mm
// skips the ptrace check.
mm_struct *mm_for_maps(task_struct *task)
{
	// Holding cred_guard_mutex across both the lookup and the check keeps an exec from changing
	// credentials in between, so the permission verdict applies to the mm that is returned.
	if (mutex_lock_killable(&task->cred_guard_mutex))
		return nullptr;
	mm_struct *mm = get_task_mm(task);
	if (mm && mm != current_mm() && !ptrace_may_access(task, PTRACE_MODE_READ)) {
		// The reference from get_task_mm has to be given back here, since the caller sees only
		// null and cannot drop it.
		mmput(mm);
		mm = nullptr;
	}
	mutex_unlock(&task->cred_guard_mutex);
	return mm;
}

// Held only when 0 is returned.
int lock_trace(task_struct *task)
{
	// A killed wait returns the error without the mutex held, so unlock_trace must be called only
	// after a result of 0.
	int err = mutex_lock_killable(&task->cred_guard_mutex);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
		mutex_unlock(&task->cred_guard_mutex);
		return -EPERM;
	}
	return 0;
}

void unlock_trace(task_struct *task) { mutex_unlock(&task->cred_guard_mutex); }

void set_mm_exe_file(mm_struct *mm, file *new_exe_file)
{
	// The new reference is taken before the old one is dropped, so passing the file that is
	// already installed cannot free it midway. Null is accepted and just clears the field.
	if (new_exe_file)
		get_file(new_exe_file);
	if (mm->exe_file)
		fput(mm->exe_file);
	mm->exe_file = new_exe_file;
	// The count restarts with the new file; added_exe_file_vma and removed_exe_file_vma then move
	// it as regions come and go.
	mm->num_exe_file_vmas = 0;
}

file *get_mm_exe_file(mm_struct *mm)
{
	// mmap_sem keeps exe_file in place between reading the pointer and taking the reference. The
	// caller owns that reference and must fput it.
	rwsem_read_guard g(&mm->mmap_sem);
	file *exe_file = mm->exe_file;
	if (exe_file)
		get_file(exe_file);
	return exe_file;
}

// The regions that map the executable, for the "exe" link.
void added_exe_file_vma(mm_struct *mm) { mm->num_exe_file_vmas++; }
// The last region that maps the executable takes the file with it.
void removed_exe_file_vma(mm_struct *mm)
{
	mm->num_exe_file_vmas--;
	// With two regions mapping the executable, the first removal leaves a count of 1 and keeps the
	// file; the second reaches 0 and drops it. The null test covers an mm that has no file set.
	if (mm->num_exe_file_vmas == 0 && mm->exe_file) {
		fput(mm->exe_file);
		mm->exe_file = nullptr;
	}
}

// The task's working or root directory, whichever `which` names.
static int fs_path_link(inode *inode, path *out, path fs_struct::*which)
{
	task_struct *task = get_proc_task(inode);
	int result = -ENOENT;
	if (task) {
		// task_lock keeps task->fs from being detached while it is used, and fs->lock, nested
		// inside it, keeps the path from changing between the copy and path_get. On 0 the caller
		// owns a reference on *out; otherwise *out is untouched.
		task_lock(task);
		fs_struct *fs = task->fs;
		if (fs) {
			read_lock(&fs->lock);
			*out = fs->*which;
			path_get(&(fs->*which));
			read_unlock(&fs->lock);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

int proc_cwd_link(inode *inode, path *path) { return fs_path_link(inode, path, &fs_struct::pwd); }

int proc_root_link(inode *inode, path *path) { return fs_path_link(inode, path, &fs_struct::root); }

int proc_exe_link(inode *inode, path *exe_path)
{
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	mm_struct *mm = get_task_mm(task);
	// The mm reference stands on its own, so the task can be released before the mm is examined.
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	file *exe_file = get_mm_exe_file(mm);
	mmput(mm);
	if (!exe_file)
		return -ENOENT;
	*exe_path = exe_file->f_path;
	// The path needs its own reference before fput, because dropping the file may release the one
	// that the file holds on its path.
	path_get(&exe_file->f_path);
	fput(exe_file);
	return 0;
}

static int proc_fd_link(inode *inode, path *path)
{
	task_struct *task = get_proc_task(inode);
	int fd = PROC_I(inode)->fd;
	if (!task)
		return -ENOENT;
	files_struct *files = get_files_struct(task);
	put_task_struct(task);
	if (!files)
		return -ENOENT;
	int result = -ENOENT;
	// file_lock stops the descriptor from being closed between the lookup and path_get, so no
	// reference on the file itself is needed.
	spin_lock(&files->file_lock);
	file *f = fcheck_files(files, (unsigned)fd);
	if (f) {
		*path = f->f_path;
		path_get(&f->f_path);
		result = 0;
	}
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	return result;
}
}

// Gate shared by following and reading these links: the caller needs ptrace read access to the
// target task. A task that has already gone counts as denied, so callers report -EACCES.
static bool proc_fd_access_allowed(inode *inode)
{
	bool allowed = false;
	task_struct *task = get_proc_task(inode);
	if (task) {
		allowed = ptrace_may_access(task, PTRACE_MODE_READ);
		put_task_struct(task);
	}
	return allowed;
}

static void *proc_pid_follow_link(dentry *dentry, nameidata *nd)
{
	inode *inode = dentry->d_inode;
	int error = -EACCES;
	// The lookup's current path is released first because proc_get_link overwrites nd->path with
	// the target.
	path_put(&nd->path);
	if (!proc_fd_access_allowed(inode))
		return ERR_PTR(error);
	error = PROC_I(inode)->op.proc_get_link(inode, &nd->path);
	// LAST_BIND tells the path walk that nd->path has already been set directly, so there is no
	// link text to parse. With error 0, ERR_PTR yields null, which means success.
	nd->last_type = LAST_BIND;
	return ERR_PTR(error);
}

static int do_proc_readlink(path *path, char *buffer, int buflen)
{
	char *tmp = (char *)__get_free_page(GFP_TEMPORARY);
	if (!tmp)
		return -ENOMEM;
	char *pathname = d_path(path, tmp, PAGE_SIZE);
	int len = (int)PTR_ERR(pathname);
	if (!IS_ERR(pathname)) {
		// d_path builds the string at the end of the page, terminator included, so the length is
		// the distance to the last byte. With a 4096-byte page, "/bin/sh" starts at offset 4088
		// and gives 4096 - 1 - 4088 = 7. A longer result is cut to buflen, and no terminator is
		// copied, as readlink expects.
		len = (int)(tmp + PAGE_SIZE - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, (unsigned long)len))
			len = -EFAULT;
	}
	free_page((unsigned long)tmp);
	return len;
}

static int proc_pid_readlink(dentry *dentry, char *buffer, int buflen)
{
	inode *inode = dentry->d_inode;
	path path;
	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	int error = PROC_I(inode)->op.proc_get_link(inode, &path);
	// The local path is filled in only on success, so this early return must not call path_put.
	if (error)
		return error;
	error = do_proc_readlink(&path, buffer, buflen);
	path_put(&path);
	return error;
}

extern "C" constinit const inode_operations proc_pid_link_inode_operations = {
	.readlink = proc_pid_readlink,
	.follow_link = proc_pid_follow_link,
	.setattr = proc_setattr,
};

// Returns 1 while the descriptor is still open in the task, refreshing the inode's ownership on
// the way; otherwise it unhashes the dentry and returns 0. Both instantiate functions also call it
// as their last step.
static int tid_fd_revalidate(dentry *dentry, nameidata *)
{
	inode *inode = dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	int fd = PROC_I(inode)->fd;
	if (task) {
		files_struct *files = get_files_struct(task);
		if (files) {
			// The file is only compared with null after the RCU section ends and is not
			// dereferenced, so no reference is taken.
			rcu_read_lock();
			file *f = fcheck_files(files, (unsigned)fd);
			rcu_read_unlock();
			put_files_struct(files);
			if (f) {
				proc_task_owner(inode, task, false);
				inode->i_mode &= ~(S_ISUID | S_ISGID);
				security_task_to_inode(task, inode);
				put_task_struct(task);
				return 1;
			}
		}
		put_task_struct(task);
	}
	d_drop(dentry);
	return 0;
}

static constinit const dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

static dentry *proc_fd_instantiate(inode *dir, dentry *dentry, task_struct *task, const void *ptr)
{
	unsigned fd = *(const unsigned *)ptr;
	inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return ERR_PTR(-ENOENT);
	proc_inode *ei = PROC_I(inode);
	// The number must be stored before the dentry is added, since revalidation and proc_fd_link
	// read it back from the inode.
	ei->fd = (int)fd;
	files_struct *files = get_files_struct(task);
	if (!files) {
		iput(inode);
		return ERR_PTR(-ENOENT);
	}
	// The lock keeps the file open while its mode is read. Each failure exit below undoes what has
	// been acquired so far, with iput discarding the unused inode.
	spin_lock(&files->file_lock);
	file *f = fcheck_files(files, fd);
	if (!f) {
		spin_unlock(&files->file_lock);
		put_files_struct(files);
		iput(inode);
		return ERR_PTR(-ENOENT);
	}
	inode->i_mode = S_IFLNK;
	// The link's permission bits mirror how the file was opened: read-only gives 0500, write-only
	// 0300, and both 0700.
	if (file_mode_hint(f) & FMODE_READ)
		inode->i_mode |= S_IRUSR | S_IXUSR;
	if (file_mode_hint(f) & FMODE_WRITE)
		inode->i_mode |= S_IWUSR | S_IXUSR;
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	dentry->d_op = &tid_fd_dentry_operations;
	d_add(dentry, inode);
	// The descriptor may have been closed once file_lock was dropped, so it is checked again after
	// d_add. Null means success here, and a failed check has already unhashed the dentry.
	if (tid_fd_revalidate(dentry, nullptr))
		return nullptr;
	return ERR_PTR(-ENOENT);
}

static ssize_t proc_fdinfo_read(file *file, char *buf, size_t len, loff_t *ppos)
{
	inode *inode = file->f_path.dentry->d_inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	files_struct *files = get_files_struct(task);
	put_task_struct(task);
	if (!files)
		return -ENOENT;
	char tmp[64];
	int n = -ENOENT;
	spin_lock(&files->file_lock);
	struct file *f = fcheck_files(files, (unsigned)PROC_I(inode)->fd);
	if (f)
		n = snprintf(tmp, sizeof(tmp), "pos:\t%lli\nflags:\t0%o\n", (long long)f->f_pos, file_flags_hint(f));
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	// n is still -ENOENT when the descriptor is no longer open; otherwise it holds the formatted
	// length.
	if (n < 0)
		return n;
	// snprintf returns the length it wanted, not what it stored, so this clamp keeps the later
	// copy inside tmp.
	if (n >= (int)sizeof(tmp))
		n = sizeof(tmp) - 1;
	return simple_read_from_buffer(buf, len, ppos, tmp, (size_t)n);
}

static constinit const file_operations proc_fdinfo_file_operations = {
	.read = proc_fdinfo_read,
	.open = nonseekable_open,
};

static dentry *proc_fdinfo_instantiate(inode *dir, dentry *dentry, task_struct *task, const void *ptr)
{
	unsigned fd = *(const unsigned *)ptr;
	inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return ERR_PTR(-ENOENT);
	// No open check comes first here; tid_fd_revalidate at the end makes it, and it needs this
	// number.
	PROC_I(inode)->fd = (int)fd;
	inode->i_mode = S_IFREG | S_IRUSR;
	inode->i_fop = &proc_fdinfo_file_operations;
	dentry->d_op = &tid_fd_dentry_operations;
	d_add(dentry, inode);
	if (tid_fd_revalidate(dentry, nullptr))
		return nullptr;
	return ERR_PTR(-ENOENT);
}

static dentry *proc_lookupfd_common(inode *dir, dentry *dentry, instantiate_t instantiate)
{
	task_struct *task = get_proc_task(dir);
	unsigned fd = name_to_int(dentry);
	struct dentry *result = ERR_PTR(-ENOENT);
	if (!task)
		return result;
	// name_to_int marks a name that is not a usable number with ~0U, and such names fall through
	// to -ENOENT.
	if (fd != ~0U)
		result = instantiate(dir, dentry, task, &fd);
	put_task_struct(task);
	return result;
}

static int proc_readfd_common(file *filp, void *dirent, filldir_t filldir, instantiate_t instantiate)
{
	dentry *dentry = filp->f_path.dentry;
	inode *inode = dentry->d_inode;
	task_struct *p = get_proc_task(inode);
	if (!p)
		return -ENOENT;
	int retval = 0;
	// Positions 0 and 1 stand for "." and "..", and position p from 2 up stands for descriptor p -
	// 2. A listing resumed at position 5 therefore continues with descriptor 3.
	loff_t fd = filp->f_pos;
	switch (fd) {
	case 0:
		if (filldir(dirent, ".", 1, 0, inode->i_ino, DT_DIR) < 0)
			goto out;
		filp->f_pos++;
		[[fallthrough]];
	case 1: {
		// d_lock holds d_parent steady while the parent's inode number is read.
		spin_lock(&dentry->d_lock);
		unsigned long pino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, 1, pino, DT_DIR) < 0)
			goto out;
		filp->f_pos++;
	}
		[[fallthrough]];
	default: {
		files_struct *files = get_files_struct(p);
		if (!files)
			goto out;
		// f_pos advances together with n, also across closed slots. When the buffer fills, the
		// break skips the increment, so the next call retries the same descriptor.
		for (unsigned n = (unsigned)(filp->f_pos - 2);; n++, filp->f_pos++) {
			// The lock is taken anew for each slot and released before proc_fill_cache, which may
			// sleep and whose instantiate callback can take file_lock itself. Reading max_fds each
			// time also picks up a table that has grown.
			spin_lock(&files->file_lock);
			fdtable *fdt = files_fdtable(files);
			if (n >= fdt->max_fds) {
				spin_unlock(&files->file_lock);
				break;
			}
			bool open = fcheck_files(files, n) != nullptr;
			spin_unlock(&files->file_lock);
			if (!open)
				continue;
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%u", n);
			if (proc_fill_cache(filp, dirent, filldir, name, len, instantiate, p, &n) < 0)
				break;
		}
		put_files_struct(files);
	}
	}
out:
	put_task_struct(p);
	// A full buffer is not an error: the result stays 0 and f_pos records where to go on.
	return retval;
}

static int proc_readfd(file *filp, void *dirent, filldir_t filldir)
{
	return proc_readfd_common(filp, dirent, filldir, proc_fd_instantiate);
}
static dentry *proc_lookupfd(inode *dir, dentry *dentry, nameidata *)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}
static int proc_readfdinfo(file *filp, void *dirent, filldir_t filldir)
{
	return proc_readfd_common(filp, dirent, filldir, proc_fdinfo_instantiate);
}
static dentry *proc_lookupfdinfo(inode *dir, dentry *dentry, nameidata *)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

// A process may always list its own descriptors.
static int proc_fd_permission(inode *inode, int mask)
{
	int rv = generic_permission(inode, mask, nullptr);
	if (rv == 0)
		return 0;
	// Reached only after the ordinary mode check has refused; a caller whose pid matches the
	// directory's is let in anyway, and others keep the original error.
	if (task_pid(current) == proc_pid(inode))
		rv = 0;
	return rv;
}

extern "C" {
constinit const file_operations proc_fd_operations = {
	.read = generic_read_dir,
	.readdir = proc_readfd,
};
constinit const inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};
constinit const file_operations proc_fdinfo_operations = {
	.read = generic_read_dir,
	.readdir = proc_readfdinfo,
};
constinit const inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.setattr = proc_setattr,
};
}
