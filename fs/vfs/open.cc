// Opening by name and closing: the open intent walk, the common open
// step, the open/close system calls, and the attribute calls that act on a
// path or a descriptor (truncate, fallocate, access, chdir, chroot, chmod,
// chown, statfs).
#include "vorix/fsnotify.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/stat.h"
#include "vorix/uaccess.h"
#include "fs/vfs/file_internal.h"
#include "fs/vfs/internal.h"

namespace {

// Access-mode form of the open flags: 0 -> 1 (read), 1 -> 2, 2 -> 3.
int open_to_namei_flags(int flag)
{
	// Access mode 3 is left alone: adding 1 would carry out of the two low bits into the flags
	// above them.
	if ((flag + 1) & O_ACCMODE)
		flag++;
	return flag;
}

// Expects the shifted flags from open_to_namei_flags. O_RDWR arrives as 3 and gives read and
// write; the raw value 2 would give write alone.
int acc_mode_of(int namei_flags)
{
	static constexpr int table[4] = {0, MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
	return MAY_OPEN | table[namei_flags & O_ACCMODE];
}

bool wants_truncate(int flag, const inode *ino)
{
	return (flag & O_TRUNC) && !special_file(ino->i_mode);
}

// Moves p's references into nd. When both name the same mount, p has only borrowed it, so dropping
// it here would lose the reference nd still needs.
void path_to_nameidata(path *p, nameidata *nd)
{
	dput(nd->path.dentry);
	if (nd->path.mnt != p->mnt)
		mntput(nd->path.mnt);
	nd->path = *p;
}

// Follow one trailing symbolic link whose (mount, dentry) is p, walking
// its text from nd's position.
int do_follow_link(path *p, nameidata *nd)
{
	struct dentry *d = p->dentry;
	int err = security_inode_follow_link(d, nd);
	if (err) {
		// open_walk takes an error from this function to mean that nd->path is already released,
		// and goes on to clean up just the intent file.
		path_put_conditional(p, nd);
		path_put(&nd->path);
		return err;
	}
	touch_atime(p->mnt, d);
	nd_set_link(nd, nullptr);
	// If the last step crossed a mount, p owns its mount reference. Both references move into nd,
	// and new ones are taken for p. Otherwise p owns its dentry and lacks just the mount
	// reference. Either way the path_put(p) at the end is balanced.
	if (p->mnt != nd->path.mnt) {
		path_to_nameidata(p, nd);
		dget(d);
	}
	mntget(p->mnt);
	// The link's text is a walk of its own: one that names only the root
	// ("/") leaves no last name, where the earlier walk's would remain.
	nd->last_type = LAST_ROOT;
	// A file system that fails here has let go of nd->path itself.
	void *cookie = d->d_inode->i_op->follow_link(d, nd);
	err = (int)PTR_ERR(cookie);
	if (!IS_ERR(cookie)) {
		char *s = nd_get_link(nd);
		err = 0;
		if (s)
			err = vfs_follow_link(nd, s);
		// The last name points into the link text, which put_link
		// releases: keep a copy for the lookup that follows, with the
		// rest of the text, since a trailing slash makes it a directory.
		if (!err && nd->last_type == LAST_NORM && (nd->flags & LOOKUP_PARENT)) {
			size_t len = strlen((const char *)nd->last.name);
			char *copy = (char *)kmalloc(len + 1, GFP_KERNEL);
			if (!copy) {
				err = -ENOMEM;
				path_put(&nd->path);
			} else {
				memcpy(copy, nd->last.name, len + 1);
				nd->last.name = (const unsigned char *)copy;
			}
		}
		if (d->d_inode->i_op->put_link)
			d->d_inode->i_op->put_link(d, nd, cookie);
	}
	path_put(p);
	return err;
}

// The hint spares inodes without locks the call to __break_lease.
int break_lease(inode *ino, unsigned int mode)
{
	return inode_has_locks_hint(ino) ? __break_lease(ino, mode) : 0;
}

// Setgid without group execute is the mark of mandatory locking: on a mount that allows it, mode
// 02644 qualifies and 02755 does not.
bool mandatory_lock(const inode *ino)
{
	return IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

int locks_verify_locked(inode *ino)
{
	return mandatory_lock(ino) ? locks_mandatory_locked(ino) : 0;
}

// Cuts the file to length 0 while holding write access to the inode. If a mandatory lock stands in
// the way, the truncation is skipped and that error is returned.
int handle_truncate(path *p)
{
	inode *ino = p->dentry->d_inode;
	TRY(get_write_access(ino));
	int error = locks_verify_locked(ino);
	if (!error)
		error = do_truncate(p->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, nullptr);
	put_write_access(ino);
	return error;
}

// Uses up nd's path and intent file whatever the outcome: they pass to the opened file or are
// released. open_flag is the caller's raw form, for the truncation test and the file's own flags;
// flag is the shifted form that may_open expects.
file *finish_open(nameidata *nd, int open_flag, int acc_mode, int flag)
{
	int will_truncate = wants_truncate(open_flag, nd->path.dentry->d_inode);
	int error;
	if (will_truncate) {
		// An O_RDONLY | O_TRUNC open gets no write hold on the mount from __dentry_open, so this
		// one has to last until the truncation is done.
		error = mnt_want_write(nd->path.mnt);
		if (error)
			goto exit;
	}
	error = may_open(&nd->path, acc_mode, flag);
	if (error) {
		if (will_truncate)
			mnt_drop_write(nd->path.mnt);
		goto exit;
	}
	{
		file *filp = nameidata_to_filp(nd, open_flag);
		if (!IS_ERR(filp) && will_truncate) {
			error = handle_truncate(&filp->f_path);
			if (error) {
				fput(filp);
				filp = ERR_PTR(error);
			}
		}
		if (will_truncate)
			mnt_drop_write(nd->path.mnt);
		return filp;
	}
exit:
	// An error pointer in the intent means the file is already gone, so there is nothing to
	// release.
	if (!IS_ERR(nd->intent.open.file))
		release_open_intent(nd);
	path_put(&nd->path);
	return ERR_PTR(error);
}

// Drops the parent's i_mutex do_filp_open took, reached here through nd.
file *do_last_create(nameidata *nd, path *p, int open_flag, int mode, int flag) __no_lock_analysis
{
	// Parent i_mutex held; p->dentry is negative.
	struct dentry *dir = nd->path.dentry;
	int error = mnt_want_write(nd->path.mnt);
	if (error) {
		mutex_unlock(&dir->d_inode->i_mutex);
		dput(p->dentry);
		goto fail;
	}
	// Where the directory supports ACLs the mode goes on unmasked, since a default ACL takes the
	// place of the umask.
	if (!IS_POSIXACL(dir->d_inode))
		mode &= ~current_umask();
	error = vfs_create(dir->d_inode, p->dentry, mode, nd);
	mutex_unlock(&dir->d_inode->i_mutex);
	// nd swaps the parent for the new dentry even if vfs_create failed, so that the path_put at
	// fail drops p's dentry too. The parent's mutex must be released before this dput.
	dput(nd->path.dentry);
	nd->path.dentry = p->dentry;
	if (error) {
		mnt_drop_write(nd->path.mnt);
		goto fail;
	}
	// A file just created is neither checked again nor truncated.
	error = may_open(&nd->path, 0, flag & ~O_TRUNC);
	if (error) {
		mnt_drop_write(nd->path.mnt);
		goto fail;
	}
	{
		file *filp = nameidata_to_filp(nd, open_flag);
		mnt_drop_write(nd->path.mnt);
		return filp;
	}
fail:
	if (!IS_ERR(nd->intent.open.file))
		release_open_intent(nd);
	path_put(&nd->path);
	return ERR_PTR(error);
}

} // namespace

extern "C" {

// flag must be in the shifted form, because it is tested against FMODE_WRITE: O_WRONLY has become
// 2 and O_RDWR 3, and both contain that bit.
int may_open(path *p, int acc_mode, int flag)
{
	struct dentry *d = p->dentry;
	inode *ino = d->d_inode;
	if (!ino)
		return -ENOENT;
	switch (ino->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (p->mnt->mnt_flags & MNT_NODEV)
			return -EACCES;
		// Truncation does not apply to devices, so the flag is cleared and cannot trip the
		// append-only test below.
		flag &= ~O_TRUNC;
		break;
	case S_IFIFO:
	case S_IFSOCK:
		flag &= ~O_TRUNC;
		break;
	}
	TRY(inode_permission(ino, acc_mode));
	if (IS_APPEND(ino)) {
		if ((flag & FMODE_WRITE) && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && current_fsuid() != ino->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	// Leases are broken last, so an open refused by the checks above does not disturb a lease
	// holder.
	return break_lease(ino, (unsigned)flag);
}

// A file without a dentry was not opened and goes straight back through put_filp; one opened
// during the lookup needs the full fput. The intent must hold a real file here, which callers
// check with IS_ERR first.
void release_open_intent(nameidata *nd)
{
	file *f = nd->intent.open.file;
	if (f->f_path.dentry == nullptr)
		put_filp(f);
	else
		fput(f);
}

// The lookup loop retakes the parent's i_mutex on some passes only and
// hands it to do_last_create: locking the analysis cannot follow.
static file *open_walk(nameidata &nd, int dfd, const char *pathname, int open_flag, int mode, int acc_mode)
	__no_lock_analysis
{
	path p;
	int flag = open_to_namei_flags(open_flag);
	int count = 0;
	int error;
	file *filp;

	if (!acc_mode)
		acc_mode = acc_mode_of(flag);
	// Truncation changes the file, so even O_RDONLY | O_TRUNC needs write permission.
	if (flag & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flag & O_APPEND)
		acc_mode |= MAY_APPEND;

	if (!(open_flag & O_CREAT)) {
		unsigned lf = LOOKUP_OPEN;
		if (!(open_flag & O_NOFOLLOW))
			lf |= LOOKUP_FOLLOW;
		if (open_flag & O_DIRECTORY)
			lf |= LOOKUP_DIRECTORY;
		// The file is allocated before the walk, so that a file system can open it during the
		// lookup through lookup_instantiate_filp.
		filp = get_empty_filp();
		if (!filp)
			return ERR_PTR(-ENFILE);
		nd.intent.open.file = filp;
		nd.intent.open.flags = flag;
		nd.intent.open.create_mode = 0;
		error = do_path_lookup(dfd, pathname, lf, &nd);
		// The walk can succeed while the open made during it failed. The path is then still held
		// and has to be put here.
		if (IS_ERR(nd.intent.open.file)) {
			if (error == 0) {
				error = (int)PTR_ERR(nd.intent.open.file);
				path_put(&nd.path);
			}
			return ERR_PTR(error);
		}
		if (error) {
			release_open_intent(&nd);
			return ERR_PTR(error);
		}
		return finish_open(&nd, open_flag, acc_mode, flag);
	}

	// Creation: walk to the parent, then look the last name up locked.
	error = do_path_lookup(dfd, pathname, LOOKUP_PARENT, &nd);
	if (error)
		return ERR_PTR(error);
	// last.name runs on into the rest of the path, so a nonzero byte at last.len is a trailing
	// slash: "dir/new/" asks for a directory, which this call does not create.
	if (nd.last_type != LAST_NORM || nd.last.name[nd.last.len]) {
		path_put(&nd.path);
		return ERR_PTR(-EISDIR);
	}
	filp = get_empty_filp();
	if (!filp) {
		path_put(&nd.path);
		return ERR_PTR(-ENFILE);
	}
	nd.intent.open.file = filp;
	nd.intent.open.flags = flag;
	nd.intent.open.create_mode = mode;
	nd.flags &= ~LOOKUP_PARENT;
	nd.flags |= LOOKUP_CREATE | LOOKUP_OPEN;
	if (open_flag & O_EXCL)
		nd.flags |= LOOKUP_EXCL;

	// False for the pass right after a symbolic link, whose branch has already locked the new
	// parent and filled in p.
	bool relock = true;
	for (;;) {
		struct dentry *dir = nd.path.dentry;
		if (relock) {
			mutex_lock(&dir->d_inode->i_mutex);
			p.dentry = lookup_hash(&nd);
			p.mnt = nd.path.mnt;
			if (IS_ERR(p.dentry)) {
				mutex_unlock(&dir->d_inode->i_mutex);
				error = (int)PTR_ERR(p.dentry);
				goto exit;
			}
		}
		relock = true;
		if (IS_ERR(nd.intent.open.file)) {
			error = (int)PTR_ERR(nd.intent.open.file);
			mutex_unlock(&dir->d_inode->i_mutex);
			dput(p.dentry);
			path_put(&nd.path);
			return ERR_PTR(error);
		}
		if (!p.dentry->d_inode)
			return do_last_create(&nd, &p, open_flag, mode, flag);

		mutex_unlock(&dir->d_inode->i_mutex);
		error = -EEXIST;
		if (open_flag & O_EXCL)
			goto exit_dput;
		// p borrows nd's mount: only the mounts crossed here are its own.
		// A mount point of another mount (seen through a bind) is not one.
		error = -ELOOP;
		if (__follow_mount(&p) && (open_flag & O_NOFOLLOW))
			goto exit_dput;
		error = -ENOENT;
		if (!p.dentry->d_inode)
			goto exit_dput;
		if (p.dentry->d_inode->i_op && p.dentry->d_inode->i_op->follow_link) {
			// A trailing symbolic link.
			error = -ELOOP;
			if (open_flag & O_NOFOLLOW)
				goto exit_dput;
			// With LOOKUP_PARENT the link's text is walked up to the parent of its target, so a
			// link whose target does not exist yet can still create it.
			nd.flags |= LOOKUP_PARENT;
			error = do_follow_link(&p, &nd);
			if (error)
				goto exit_intent;
			nd.flags &= ~LOOKUP_PARENT;
			// The link has put nd on its target directly, so there is no last name to look up.
			if (nd.last_type == LAST_BIND)
				return finish_open(&nd, open_flag, acc_mode, flag);
			error = -EISDIR;
			if (nd.last_type != LAST_NORM)
				goto exit_path;
			if (nd.last.name[nd.last.len])
				goto exit_copied;
			error = -ELOOP;
			// Lets 32 links through: the 33rd finds count at 32 and fails with -ELOOP.
			if (count++ == 32)
				goto exit_copied;
			{
				// Look the copied last name up under the new parent.
				const unsigned char *copied = nd.last.name;
				struct dentry *dir2 = nd.path.dentry;
				mutex_lock(&dir2->d_inode->i_mutex);
				p.dentry = lookup_hash(&nd);
				p.mnt = nd.path.mnt;
				// The copy made by do_follow_link is needed up to the lookup and is freed on both
				// outcomes of it.
				kfree(copied);
				nd.last.name = nullptr;
				if (IS_ERR(p.dentry)) {
					mutex_unlock(&dir2->d_inode->i_mutex);
					error = (int)PTR_ERR(p.dentry);
					goto exit;
				}
				relock = false;
			}
			continue;
		}
		path_to_nameidata(&p, &nd);
		error = -EISDIR;
		if (S_ISDIR(p.dentry->d_inode->i_mode))
			goto exit_path;
		return finish_open(&nd, open_flag, acc_mode, flag);
	}

// The exit labels differ in what is still held: exit_dput also has p, exit_copied also has the
// copied last name, and at exit_intent nd's path has already gone. A new failure path must pick
// the one matching its state.
exit_dput:
	path_put_conditional(&p, &nd);
exit:
	if (!IS_ERR(nd.intent.open.file))
		release_open_intent(&nd);
	path_put(&nd.path);
	return ERR_PTR(error);
exit_copied:
	kfree(nd.last.name);
exit_path:
	if (!IS_ERR(nd.intent.open.file))
		release_open_intent(&nd);
	path_put(&nd.path);
	return ERR_PTR(error);
exit_intent:
	if (!IS_ERR(nd.intent.open.file))
		release_open_intent(&nd);
	return ERR_PTR(error);
}

file *do_filp_open(int dfd, const char *pathname, int open_flag, int mode, int acc_mode)
{
	nameidata nd;
	// Null marks that no root reference is held, which is what the test after the walk relies on.
	nd.root.mnt = nullptr;
	file *filp = open_walk(nd, dfd, pathname, open_flag, mode, acc_mode);
	// A creating open keeps the walk's state after its parent walk: links
	// it follows from there may have taken the root.
	if (nd.root.mnt)
		path_put(&nd.root);
	return filp;
}

file *filp_open(const char *filename, int flags, int mode)
{
	return do_filp_open(AT_FDCWD, filename, flags, mode, 0);
}

// Takes over f and the references on d and mnt. On failure it releases them itself, so callers
// must not put them again.
file *__dentry_open(struct dentry *d, vfsmount *mnt, int flags, file *f,
		    int (*open)(inode *, file *), const cred *c)
{
	inode *ino = d->d_inode;
	int error;

	file_flags_unshared(f) = (unsigned)flags;
	// Adding 1 turns the open mode into the read and write bits: O_RDONLY 0 becomes 1, O_WRONLY 1
	// becomes 2, O_RDWR 2 becomes 3.
	file_mode_unshared(f) = (unsigned)((flags + 1) & O_ACCMODE) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	if (file_mode_hint(f) & FMODE_WRITE) {
		error = get_write_access(ino);
		if (error)
			goto cleanup_file;
		if (!special_file(ino->i_mode)) {
			error = mnt_want_write(mnt);
			if (error) {
				put_write_access(ino);
				goto cleanup_file;
			}
		}
	}
	f->f_mapping = ino->i_mapping;
	f->f_path.dentry = d;
	f->f_path.mnt = mnt;
	f->f_pos = 0;
	// An owner on its way out leaves the file without operations.
	f->f_op = fops_get(ino->i_fop);
	file_move(f, &ino->i_sb->s_files);

	error = security_dentry_open(f, c);
	if (error)
		goto cleanup_all;
	// An open function passed in by the caller takes precedence over the one in the file's
	// operations.
	if (!open && f->f_op)
		open = f->f_op->open;
	if (open) {
		error = open(ino, f);
		if (error)
			goto cleanup_all;
	}
	// These flags concern the act of opening, so they are removed once the open method has had the
	// chance to see them.
	file_flags_unshared(f) &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	// Checked after the open method, which may have changed the mapping. The file is fully open by
	// now, so fput does the undoing instead of the cleanup labels.
	if (file_flags_hint(f) & O_DIRECT) {
		if (!f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO) {
			fput(f);
			return ERR_PTR(-EINVAL);
		}
	}
	return f;

cleanup_all:
	fops_put(f->f_op);
	if (file_mode_hint(f) & FMODE_WRITE) {
		put_write_access(ino);
		if (!special_file(ino->i_mode))
			mnt_drop_write(mnt);
	}
	file_kill(f);
	// The path is cleared because its two references are dropped below through d and mnt.
	f->f_path.dentry = nullptr;
	f->f_path.mnt = nullptr;
cleanup_file:
	put_filp(f);
	dput(d);
	mntput(mnt);
	return ERR_PTR(error);
}

file *dentry_open(struct dentry *d, vfsmount *mnt, int flags, const cred *c)
{
	if (!mnt) {
		printk(KERN_WARNING "%s called with NULL vfsmount\n", "dentry_open");
		dump_stack();
		return ERR_PTR(-EINVAL);
	}
	file *f = get_empty_filp();
	if (!f) {
		dput(d);
		mntput(mnt);
		return ERR_PTR(-ENFILE);
	}
	return __dentry_open(d, mnt, flags, f, nullptr, c);
}

file *nameidata_to_filp(nameidata *nd, int flags)
{
	file *filp = nd->intent.open.file;
	// An unopened file takes over nd's references. One opened during the lookup has its own, so
	// nd's are dropped.
	if (filp->f_path.dentry == nullptr)
		return __dentry_open(nd->path.dentry, nd->path.mnt, flags, filp, nullptr, current_cred());
	path_put(&nd->path);
	return filp;
}

// Opens the intent's file from within a lookup and leaves the outcome in the intent: the open file
// or an error pointer. open_walk and release_open_intent's callers test for the latter.
file *lookup_instantiate_filp(nameidata *nd, struct dentry *d, int (*open)(inode *, file *))
{
	if (IS_ERR(nd->intent.open.file))
		return nd->intent.open.file;
	if (IS_ERR(d)) {
		release_open_intent(nd);
		nd->intent.open.file = (file *)d;
		return nd->intent.open.file;
	}
	BUG_ON(atomic_read(&d->d_count) == 0);
	// Subtracting 1 undoes the shift of open_to_namei_flags, so O_WRONLY goes from 2 back to 1.
	// The file gets references of its own, since nd keeps the ones it has.
	nd->intent.open.file = __dentry_open(dget(d), mntget(nd->path.mnt), nd->intent.open.flags - 1,
					     nd->intent.open.file, open, current_cred());
	return nd->intent.open.file;
}

int generic_file_open(inode *ino, file *filp)
{
	// The limit is the largest signed 32-bit offset. A file of exactly 0x7fffffff bytes still
	// opens; one byte more needs O_LARGEFILE.
	if (!(file_flags_hint(filp) & O_LARGEFILE) && i_size_read(ino) > 0x7fffffffLL)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(inode *, file *filp)
{
	// __dentry_open sets these bits before it calls the open method, so clearing them from there
	// lasts.
	file_mode_unshared(filp) &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

long do_sys_open(int dfd, const char *filename, int flags, int mode)
{
	char *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	// The descriptor is reserved first, so running out of them fails before a file has been
	// created or truncated.
	long fd = get_unused_fd_flags((unsigned)flags);
	if (fd >= 0) {
		file *f = do_filp_open(dfd, tmp, flags, mode, 0);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned)fd);
			fd = PTR_ERR(f);
		} else {
			// Notification comes before fd_install: once installed, another thread can close the
			// descriptor and drop the file.
			fsnotify_open(f);
			fd_install((unsigned)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

long sys_open(const char *filename, int flags, int mode)
{
	return do_sys_open(AT_FDCWD, filename, flags | O_LARGEFILE, mode);
}

long sys_openat(int dfd, const char *filename, int flags, int mode)
{
	return do_sys_open(dfd, filename, flags | O_LARGEFILE, mode);
}

long sys_creat(const char *pathname, int mode)
{
	return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// The error from flush is reported, but the reference is dropped all the same, so the caller must
// not use or close filp again.
int filp_close(file *filp, files_struct *id)
{
	if (!atomic64_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	dnotify_flush(filp, id);
	locks_remove_posix(filp, id);
	fput(filp);
	return retval;
}

long sys_close(unsigned int fd)
{
	files_struct *files = current_files();
	spin_lock(&files->file_lock);
	fdtable *fdt = files->fdt;
	if (fd >= fdt->max_fds || !fdt->fd[fd]) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	file *filp = fdt->fd[fd];
	// The slot is emptied under the lock, so of two threads closing the same descriptor one gets
	// the file and the other -EBADF.
	rcu_assign_pointer(fdt->fd[fd], (file *)nullptr);
	__clear_bit(fd, fdt->close_on_exec);
	__clear_bit(fd, fdt->open_fds);
	// Keeps next_fd at or below the lowest free descriptor: closing 3 while it stands at 7 moves
	// it back to 3.
	if (fd < files->next_fd)
		files->next_fd = fd;
	spin_unlock(&files->file_lock);
	// Called after the spinlock is dropped, since a flush method may sleep.
	long retval = filp_close(filp, files);
	// The descriptor is gone: the call cannot be restarted.
	if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
	    retval == -ERESTART_RESTARTBLOCK)
		retval = -EINTR;
	return retval;
}

long sys_vhangup(void)
{
	if (capable(CAP_SYS_TTY_CONFIG))
		return tty_vhangup_self();
	return -EPERM;
}

} // extern "C"
