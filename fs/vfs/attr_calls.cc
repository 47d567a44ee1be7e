// Calls that change a file's size, space, mode or owner, move the caller's
// directories, test access with the real ids and report file-system
// statistics.
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/file_internal.h"

// Implements the system calls as thin layers over a few helpers. Each resolves a path or
// descriptor, holds that reference for the whole operation and releases it on every exit. Calls
// that change attributes build an iattr and pass it to notify_change under the inode's i_mutex,
// and those working on a path first secure write access to the mount. The statfs calls fill a
// kernel copy and then copy it out whole, which is why the record's size is pinned here.
static_assert(sizeof(kstatfs) == 120, "statfs record");

namespace {

// On a mount that allows it, set-group-ID without group execute marks a file for mandatory
// locking: 02644 qualifies, 02755 does not.
bool mandatory_lock(const inode *ino)
{
	return IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// Checks the range between the old and new size, as that is what a truncate changes. From 100 to
// 40 it covers 60 bytes at 40; from 100 to 160, 60 bytes at 100.
int locks_verify_truncate(inode *ino, file *filp, loff_t size)
{
	if (inode_has_locks_hint(ino) && mandatory_lock(ino)) {
		loff_t old = i_size_read(ino);
		return locks_mandatory_area(2, ino, filp, size < old ? size : old,
					    (unsigned long)(size < old ? old - size : size - old));
	}
	return 0;
}

int chmod_common(path *p, unsigned mode)
{
	inode *ino = p->dentry->d_inode;
	TRY(mnt_want_write(p->mnt));
	mutex_lock(&ino->i_mutex);
	// A mode of all ones means "keep the current mode"; i_mode is read under i_mutex so a
	// concurrent chmod cannot slip in between.
	if (mode == (unsigned)-1)
		mode = ino->i_mode;
	iattr newattrs = {};
	// Only the permission bits come from the caller; the file type is kept. Mode 0755 on 0100644
	// gives 0100755.
	newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (ino->i_mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
	int error = notify_change(p->dentry, &newattrs);
	mutex_unlock(&ino->i_mutex);
	mnt_drop_write(p->mnt);
	return error;
}

// An id of -1 leaves that id alone, though ctime is still updated. The caller must hold write
// access to the mount.
int chown_common(struct dentry *d, uid_t user, gid_t group)
{
	inode *ino = d->d_inode;
	iattr newattrs = {};
	newattrs.ia_valid = ATTR_CTIME;
	if (user != (uid_t)-1) {
		newattrs.ia_valid |= ATTR_UID;
		newattrs.ia_uid = user;
	}
	if (group != (gid_t)-1) {
		newattrs.ia_valid |= ATTR_GID;
		newattrs.ia_gid = group;
	}
	// A change of owner must not leave a program running with the new owner's rights, so the
	// set-id bits and file privileges go. Directories are exempt.
	if (!S_ISDIR(ino->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
	mutex_guard g(&ino->i_mutex);
	return notify_change(d, &newattrs);
}

// The lookup flags decide whether a final symlink is followed or is itself the object changed.
int chown_path(int dfd, const char *filename, uid_t user, gid_t group, unsigned lookup)
{
	path p;
	TRY(user_path_at(dfd, filename, lookup, &p));
	int error = mnt_want_write(p.mnt);
	if (!error) {
		error = chown_common(p.dentry, user, group);
		mnt_drop_write(p.mnt);
	}
	path_put(&p);
	return error;
}

int do_statfs_path(const char *pathname, kstatfs *st)
{
	path p;
	TRY(user_path_at(AT_FDCWD, pathname, LOOKUP_FOLLOW, &p));
	int error = vfs_statfs(p.dentry, st);
	path_put(&p);
	return error;
}

int do_statfs_fd(unsigned int fd, kstatfs *st)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	int error = vfs_statfs(f->f_path.dentry, st);
	fput(f);
	return error;
}

} // namespace

extern "C" {

// Does no access checks of its own beyond the sign of length: callers test write permission, file
// type and locks first. filp may be null when there is no open file.
int do_truncate(struct dentry *d, loff_t length, unsigned int time_attrs, file *filp)
{
	if (length < 0)
		return -EINVAL;
	iattr newattrs = {};
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	// notify_change turns the kill flags into a mode change, which inode_change_ok would allow
	// only to the owner or with CAP_FOWNER. ATTR_FORCE lets anyone entitled to write the file
	// truncate it.
	int ret = should_remove_suid(d);
	if (ret)
		newattrs.ia_valid |= (unsigned)ret | ATTR_FORCE;
	mutex_guard g(&d->d_inode->i_mutex);
	return notify_change(d, &newattrs);
}

// The steps acquire the path, then mount write access, then inode write access; the labels at the
// end undo them in reverse, so a new check must jump to the label matching what is held.
long sys_truncate(const char *pathname, long length)
{
	if (length < 0)
		return -EINVAL;
	path p;
	int error = user_path_at(AT_FDCWD, pathname, LOOKUP_FOLLOW, &p);
	if (error)
		return error;
	inode *ino = p.dentry->d_inode;
	if (S_ISDIR(ino->i_mode)) {
		error = -EISDIR;
		goto dput_and_out;
	}
	if (!S_ISREG(ino->i_mode)) {
		error = -EINVAL;
		goto dput_and_out;
	}
	error = mnt_want_write(p.mnt);
	if (error)
		goto dput_and_out;
	error = inode_permission(ino, MAY_WRITE);
	if (error)
		goto mnt_drop;
	error = -EPERM;
	if (IS_APPEND(ino))
		goto mnt_drop;
	error = get_write_access(ino);
	if (error)
		goto mnt_drop;
	// Leases are broken before the lock check and the truncate; the first error skips the
	// remaining steps but still reaches put_write_access.
	error = inode_has_locks_hint(ino) ? __break_lease(ino, FMODE_WRITE) : 0;
	if (!error)
		error = locks_verify_truncate(ino, nullptr, length);
	if (!error)
		error = do_truncate(p.dentry, length, 0, nullptr);
	put_write_access(ino);
mnt_drop:
	mnt_drop_write(p.mnt);
dput_and_out:
	path_put(&p);
	return error;
}

long sys_ftruncate(unsigned int fd, unsigned long length)
{
	// The argument arrives unsigned, so a negative length is recognised by its sign after the
	// cast.
	if ((long)length < 0)
		return -EINVAL;
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long error = -EINVAL;
	struct dentry *d = f->f_path.dentry;
	inode *ino = d->d_inode;
	// Write permission was settled when the file was opened, so the open mode is tested in place
	// of the inode's permissions.
	if (!S_ISREG(ino->i_mode) || !(file_mode_hint(f) & FMODE_WRITE))
		goto out;
	// A file opened without O_LARGEFILE may not be set beyond 2147483647 bytes.
	if (!(file_flags_hint(f) & O_LARGEFILE) && length > 0x7fffffffUL)
		goto out;
	error = -EPERM;
	if (IS_APPEND(ino))
		goto out;
	error = locks_verify_truncate(ino, f, (loff_t)length);
	if (!error)
		error = do_truncate(d, (loff_t)length, ATTR_MTIME | ATTR_CTIME, f);
out:
	fput(f);
	return error;
}

// Offset zero is valid but an empty range is not. The caller holds the file reference.
int do_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if (!(file_mode_hint(f) & FMODE_WRITE))
		return -EBADF;
	TRY(security_file_permission(f, MAY_WRITE));
	inode *ino = f->f_path.dentry->d_inode;
	if (S_ISFIFO(ino->i_mode))
		return -ESPIPE;
	if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
		return -ENODEV;
	// A signed sum that overflows is undefined, so a test for a negative
	// sum of these two non-negative values is compiled away.
	loff_t end;
	// end is one past the last byte, so a range ending exactly at s_maxbytes is accepted.
	if (__builtin_add_overflow(offset, len, &end) || end > ino->i_sb->s_maxbytes)
		return -EFBIG;
	if (!ino->i_op || !ino->i_op->fallocate)
		return -EOPNOTSUPP;
	return (int)ino->i_op->fallocate(ino, mode, offset, len);
}

long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	file *f = fget((unsigned)fd);
	if (!f)
		return -EBADF;
	long ret = do_fallocate(f, mode, offset, len);
	fput(f);
	return ret;
}

// Answers for the real ids by running the lookup and the permission check under a temporary copy
// of the credentials. From override_creds on, every exit has to pass through out, or the task
// would keep the altered ids.
long sys_faccessat(int dfd, const char *filename, int mode)
{
	if (mode & ~S_IRWXO)
		return -EINVAL;
	cred *override = prepare_creds();
	if (!override)
		return -ENOMEM;
	override->fsuid = override->uid;
	override->fsgid = override->gid;
	// Effective capabilities must match the real uid too: none for an ordinary user, the full
	// permitted set for uid 0. The securebit turns this adjustment off.
	if (!(override->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP))) {
		if (override->uid)
			override->cap_effective = kernel_cap_t{};
		else
			override->cap_effective = override->cap_permitted;
	}
	const cred *old = override_creds(override);

	path p;
	int res = user_path_at(dfd, filename, LOOKUP_FOLLOW, &p);
	if (res)
		goto out;
	{
		inode *ino = p.dentry->d_inode;
		// A noexec mount refuses execution of regular files whatever their mode bits say; on
		// directories the same bit means search and is left to inode_permission.
		if ((mode & MAY_EXEC) && S_ISREG(ino->i_mode)) {
			res = -EACCES;
			if (p.mnt->mnt_flags & MNT_NOEXEC)
				goto out_path_release;
		}
		res = inode_permission(ino, mode | MAY_ACCESS);
		// The read-only test matters only for writes, and not for special files, since writing to
		// a device or pipe does not modify the file system.
		if (res || !(mode & S_IWOTH) || special_file(ino->i_mode))
			goto out_path_release;
		if (__mnt_is_readonly(p.mnt))
			res = -EROFS;
	}
out_path_release:
	path_put(&p);
out:
	// Restore the old credentials before dropping the copy the task was running on.
	revert_creds(old);
	put_cred(override);
	return res;
}

long sys_access(const char *filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

long sys_chdir(const char *filename)
{
	path p;
	TRY(user_path_at(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p));
	// Execute permission on a directory is the right to search it.
	int error = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_ACCESS);
	if (!error)
		set_fs_pwd(current_fs(), &p);
	path_put(&p);
	return error;
}

long sys_fchdir(unsigned int fd)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	inode *ino = f->f_path.dentry->d_inode;
	// Stays the result unless the descriptor turns out to be a directory.
	long error = -ENOTDIR;
	if (S_ISDIR(ino->i_mode)) {
		error = inode_permission(ino, MAY_EXEC | MAY_ACCESS);
		if (!error)
			set_fs_pwd(current_fs(), &f->f_path);
	}
	fput(f);
	return error;
}

long sys_chroot(const char *filename)
{
	path p;
	TRY(user_path_at(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p));
	int error = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_ACCESS);
	// Search permission is tested first, so its error takes precedence over -EPERM. Only the root
	// changes; the working directory stays where it was.
	if (!error && !capable(CAP_SYS_CHROOT))
		error = -EPERM;
	if (!error)
		set_fs_root(current_fs(), &p);
	path_put(&p);
	return error;
}

long sys_fchmod(unsigned int fd, unsigned mode)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long err = chmod_common(&f->f_path, mode);
	fput(f);
	return err;
}

long sys_fchmodat(int dfd, const char *filename, unsigned mode)
{
	path p;
	TRY(user_path_at(dfd, filename, LOOKUP_FOLLOW, &p));
	int error = chmod_common(&p, mode);
	path_put(&p);
	return error;
}

long sys_chmod(const char *filename, unsigned mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

long sys_chown(const char *filename, unsigned user, unsigned group)
{
	return chown_path(AT_FDCWD, filename, user, group, LOOKUP_FOLLOW);
}

long sys_lchown(const char *filename, unsigned user, unsigned group)
{
	return chown_path(AT_FDCWD, filename, user, group, 0);
}

long sys_fchownat(int dfd, const char *filename, unsigned user, unsigned group, int flag)
{
	// AT_SYMLINK_NOFOLLOW is the one flag accepted; unknown bits are rejected rather than ignored.
	if (flag & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	return chown_path(dfd, filename, user, group, (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW);
}

long sys_fchown(unsigned int fd, unsigned user, unsigned group)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	// The descriptor may have been opened for reading only, so write access to the mount is
	// requested here.
	long error = mnt_want_write(f->f_path.mnt);
	if (!error) {
		error = chown_common(f->f_path.dentry, user, group);
		mnt_drop_write(f->f_path.mnt);
	}
	fput(f);
	return error;
}

int vfs_statfs(struct dentry *d, kstatfs *buf)
{
	if (!d)
		return -ENODEV;
	if (!d->d_sb->s_op->statfs)
		return -ENOSYS;
	// Clearing the record first means that fields the file system leaves alone reach user space as
	// zero, not as old stack contents.
	memset(buf, 0, sizeof(*buf));
	TRY(security_sb_statfs(d));
	int retval = d->d_sb->s_op->statfs(d, buf);
	// A file system that reports no fragment size gets its block size: f_bsize 4096 with f_frsize
	// 0 yields 4096 for both.
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

long sys_statfs(const char *pathname, kstatfs *buf)
{
	kstatfs tmp;
	int error = do_statfs_path(pathname, &tmp);
	// tmp is copied only on success, as a failed lookup leaves it unset.
	if (!error && copy_to_user(buf, &tmp, sizeof(tmp)))
		error = -EFAULT;
	return error;
}

long sys_statfs64(const char *pathname, size_t sz, kstatfs *buf)
{
	// The caller's idea of the record must match exactly, 120 bytes, before anything is written to
	// its buffer.
	if (sz != sizeof(*buf))
		return -EINVAL;
	return sys_statfs(pathname, buf);
}

long sys_fstatfs(unsigned int fd, kstatfs *buf)
{
	kstatfs tmp;
	int error = do_statfs_fd(fd, &tmp);
	if (!error && copy_to_user(buf, &tmp, sizeof(tmp)))
		error = -EFAULT;
	return error;
}

long sys_fstatfs64(unsigned int fd, size_t sz, kstatfs *buf)
{
	if (sz != sizeof(*buf))
		return -EINVAL;
	return sys_fstatfs(fd, buf);
}

} // extern "C"
