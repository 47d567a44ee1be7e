// Attributes of a file and the stat family of calls, plus readlink.
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs_struct.h"
#include "vorix/path.h"
#include "vorix/uaccess.h"
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"

extern "C" {

void generic_fillattr(inode *inode, kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->size = i_size_read(inode);
	stat->blocks = inode->i_blocks;
	// i_blkbits is a power of two: 12 gives a block size of 4096.
	stat->blksize = (1UL << inode->i_blkbits);
}

// The security hook runs first, so a refusal leaves stat unfilled. A file system's own getattr
// replaces generic_fillattr entirely and has to fill stat itself.
int vfs_getattr(vfsmount *mnt, dentry *dentry, kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	TRY(security_inode_getattr(mnt, dentry));
	if (inode->i_op->getattr)
		return inode->i_op->getattr(mnt, dentry, stat);
	generic_fillattr(inode, stat);
	return 0;
}

int vfs_fstat(unsigned int fd, kstat *stat)
{
	// The reference from fget keeps the file, and with it the mount and dentry, in place until the
	// attributes are read.
	struct file *f = fget(fd);
	int error = -EBADF;
	if (f) {
		error = vfs_getattr(f->f_path.mnt, f->f_path.dentry, stat);
		fput(f);
	}
	return error;
}

int vfs_fstatat(int dfd, const char *filename, kstat *stat, int flag)
{
	struct path path;
	int error = -EINVAL;
	int lookup_flags = 0;

	// Unknown flag bits are refused before user memory is touched or a path is looked up.
	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		goto out;
	if (!(flag & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	// The C library's fstat is fstatat(fd, "", AT_EMPTY_PATH): the
	// descriptor's own file.
	if (flag & AT_EMPTY_PATH) {
		// One byte is enough to tell whether the name is empty. A name that is not empty goes on
		// to the ordinary lookup below, even with AT_EMPTY_PATH set.
		char c;
		if (copy_from_user(&c, filename, 1))
			return -EFAULT;
		if (!c) {
			if (dfd != AT_FDCWD)
				return vfs_fstat((unsigned)dfd, stat);
			// AT_FDCWD is no real descriptor, so an empty name with it means the working
			// directory. The path obtained here is released with path_put, whether or not
			// vfs_getattr succeeds.
			struct path pwd;
			get_fs_pwd(current_fs(), &pwd);
			error = vfs_getattr(pwd.mnt, pwd.dentry, stat);
			path_put(&pwd);
			return error;
		}
	}

	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		goto out;
	error = vfs_getattr(path.mnt, path.dentry, stat);
	path_put(&path);
out:
	return error;
}

int vfs_stat(const char *name, kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }
int vfs_lstat(const char *name, kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW); }

} // extern "C"

static int cp_old_stat(kstat *stat, __old_kernel_stat *statbuf)
{
	// One count shared by all callers: the warning is printed for the first five calls and then
	// stops.
	static int warncount = 5;
	__old_kernel_stat tmp;

	if (warncount > 0) {
		warncount--;
		printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	// Clears padding as well as fields, since the whole structure is copied to user space and must
	// not carry old stack bytes.
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (unsigned short)stat->ino;
	// Narrowing and comparing finds a number that does not fit: inode 65537 would become 1, so the
	// call fails with -EOVERFLOW rather than name the wrong file. The link count gets the same
	// test.
	if (tmp.st_ino != stat->ino)
		return -EOVERFLOW;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (unsigned short)stat->nlink;
	if (tmp.st_nlink != stat->nlink)
		return -EOVERFLOW;
	// An id too large for 16 bits does not fail the call but is replaced by the overflow id. Plain
	// truncation would turn 70000 into 4464, which could be another user.
	tmp.st_uid = stat->uid > 0xffff ? (unsigned short)overflowuid : (unsigned short)stat->uid;
	tmp.st_gid = stat->gid > 0xffff ? (unsigned short)overflowgid : (unsigned short)stat->gid;
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = (unsigned int)stat->size;
	tmp.st_atime = (unsigned int)stat->atime.tv_sec;
	tmp.st_mtime = (unsigned int)stat->mtime.tv_sec;
	tmp.st_ctime = (unsigned int)stat->ctime.tv_sec;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_new_stat(kstat *stat, struct stat *statbuf)
{
	struct stat tmp;

	// Zeroed for the same reason as in cp_old_stat: padding and unset fields reach user space as
	// zeros.
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = stat->nlink;
	tmp.st_uid = stat->uid;
	tmp.st_gid = stat->gid;
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_atime = stat->atime.tv_sec;
	tmp.st_mtime = stat->mtime.tv_sec;
	tmp.st_ctime = stat->ctime.tv_sec;
	tmp.st_atime_nsec = stat->atime.tv_nsec;
	tmp.st_mtime_nsec = stat->mtime.tv_nsec;
	tmp.st_ctime_nsec = stat->ctime.tv_nsec;
	tmp.st_blocks = stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" {

// The attributes are gathered in a kernel kstat and converted afterwards, so a failed lookup
// leaves statbuf unwritten. The other stat calls below work the same way, differing in the lookup
// and the record layout.
long sys_newstat(const char *filename, struct stat *statbuf)
{
	kstat st;
	TRY(vfs_stat(filename, &st));
	return cp_new_stat(&st, statbuf);
}

long sys_newlstat(const char *filename, struct stat *statbuf)
{
	kstat st;
	TRY(vfs_lstat(filename, &st));
	return cp_new_stat(&st, statbuf);
}

long sys_newfstatat(int dfd, const char *filename, struct stat *statbuf, int flag)
{
	kstat st;
	TRY(vfs_fstatat(dfd, filename, &st, flag));
	return cp_new_stat(&st, statbuf);
}

long sys_newfstat(unsigned int fd, struct stat *statbuf)
{
	kstat st;
	TRY(vfs_fstat(fd, &st));
	return cp_new_stat(&st, statbuf);
}

long sys_stat(const char *filename, __old_kernel_stat *statbuf)
{
	kstat st;
	TRY(vfs_stat(filename, &st));
	return cp_old_stat(&st, statbuf);
}

long sys_lstat(const char *filename, __old_kernel_stat *statbuf)
{
	kstat st;
	TRY(vfs_lstat(filename, &st));
	return cp_old_stat(&st, statbuf);
}

long sys_fstat(unsigned int fd, __old_kernel_stat *statbuf)
{
	kstat st;
	TRY(vfs_fstat(fd, &st));
	return cp_old_stat(&st, statbuf);
}

long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
	struct path path;
	int error;

	if (bufsiz <= 0)
		return -EINVAL;
	// Lookup flags of 0 leave a final symbolic link unfollowed, so path names the link itself and
	// not its target.
	error = user_path_at(dfd, pathname, 0, &path);
	if (!error) {
		struct inode *inode = path.dentry->d_inode;
		error = -EINVAL;
		// An inode without a readlink method is not a symbolic link, and the call gives -EINVAL.
		if (inode->i_op->readlink) {
			error = security_inode_readlink(path.dentry);
			if (!error) {
				// The access time is updated only once the security hook has agreed, but before
				// the link is read, so a readlink that then fails has still touched it.
				touch_atime(path.mnt, path.dentry);
				error = inode->i_op->readlink(path.dentry, buf, bufsiz);
			}
		}
		path_put(&path);
	}
	return error;
}

long sys_readlink(const char *path, char *buf, int bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

} // extern "C"
