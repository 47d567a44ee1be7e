// Directory operations: creating and removing names, links and renames,
// with their checks and the system calls that drive them.
//
// Lock order for renames: the super block's s_vfs_rename_mutex (only for
// renames between two directories), then the i_mutex of the ancestor
// directory before the other (or p1 before p2 when neither contains the
// other), then the victim inode's i_mutex. Every other operation locks
// the parent directory, then the victim.
#include "vorix/fsnotify.h"
#include "vorix/err.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "fs/vfs/internal.h"

// Append-only, immutable and swap files cannot lose a name.
#define UNREMOVABLE_FLAGS (S_APPEND | S_IMMUTABLE | S_SWAPFILE)

// Adds, removes and moves directory entries in two layers. The system calls copy the names in,
// walk to the parent, lock it, look up the last component and claim write access to the mount. The
// vfs_ functions then check permission, ask the security hook, call the file system's method and
// send an event on success; they rely on the caller for the parent's lock and lock only the inode
// being linked, removed or replaced. On failure a system call jumps to the label that undoes what
// it holds so far, in reverse order, and frees the names last because nd.last points into them.
static inline int check_sticky(inode *dir, inode *inode)
{
	uid_t fsuid = current_fsuid();
	if (!(dir->i_mode & S_ISVTX))
		return 0;
	if (inode->i_uid == fsuid)
		return 0;
	if (dir->i_uid == fsuid)
		return 0;
	// Nonzero forbids the removal. In a sticky directory a name can be removed by the owner of the
	// file, the owner of the directory or a holder of CAP_FOWNER.
	return !capable(CAP_FOWNER);
}

// Serves unlink, rmdir and both sides of a rename. isdir is the kind the caller expects, and a
// mismatch gives -ENOTDIR or -EISDIR. The parent must be locked, or a concurrent rename could
// change d_parent and trip the BUG_ON.
static int may_delete(inode *dir, dentry *victim, int isdir)
{
	if (!victim->d_inode)
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);

	// Removing a name changes the directory, so its permissions count and the victim's own mode
	// does not.
	TRY(inode_permission(dir, MAY_WRITE | MAY_EXEC));
	if (IS_APPEND(dir))
		return -EPERM;
	if (check_sticky(dir, victim->d_inode) || (victim->d_inode->i_flags & UNREMOVABLE_FLAGS))
		return -EPERM;
	if (isdir) {
		if (!S_ISDIR(victim->d_inode->i_mode))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (S_ISDIR(victim->d_inode->i_mode)) {
		return -EISDIR;
	}
	if (IS_DEADDIR(dir))
		return -ENOENT;
	if (d_flags_snapshot(victim) & DCACHE_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

// An existing name is reported before permission is checked, so making a directory that is already
// there gives -EEXIST even where the caller may not write.
static inline int may_create(inode *dir, dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

extern "C" {

// Takes one lock or three, as p1 and p2 are one directory or two (a
// condition the analysis cannot carry to unlock_rename).
dentry *lock_rename(dentry *p1, dentry *p2) __no_lock_analysis
{
	struct dentry *p;

	if (p1 == p2) {
		mutex_lock(&p1->d_inode->i_mutex);
		return nullptr;
	}
	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);

	// s_vfs_rename_mutex keeps the tree's shape still during these tests. With p2 as /a and p1 as
	// /a/b/c, p2 is locked first and the result is b, the child of the upper directory on the way
	// to the lower. sys_renameat refuses that entry as source or target.
	p = d_ancestor(p2, p1);
	if (p) {
		mutex_lock(&p2->d_inode->i_mutex);
		mutex_lock(&p1->d_inode->i_mutex);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		mutex_lock(&p1->d_inode->i_mutex);
		mutex_lock(&p2->d_inode->i_mutex);
		return p;
	}
	// For unrelated directories either order will do, as the rename mutex admits one such caller
	// at a time.
	mutex_lock(&p1->d_inode->i_mutex);
	mutex_lock(&p2->d_inode->i_mutex);
	return nullptr;
}

// Drops what lock_rename took: one lock or three, on the same condition.
void unlock_rename(dentry *p1, dentry *p2) __no_lock_analysis
{
	mutex_unlock(&p1->d_inode->i_mutex);
	if (p1 != p2) {
		mutex_unlock(&p2->d_inode->i_mutex);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}

int vfs_create(inode *dir, dentry *dentry, int mode, nameidata *nd)
{
	TRY(may_create(dir, dentry));
	if (!dir->i_op->create)
		return -EACCES;
	// The type is set here whatever the caller passed, so mknod with no type and with S_IFREG both
	// make a regular file.
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	TRY(security_inode_create(dir, dentry, mode));
	int error = dir->i_op->create(dir, dentry, mode, nd);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mknod(inode *dir, dentry *dentry, int mode, dev_t dev)
{
	TRY(may_create(dir, dentry));
	// A device node opens the way to a driver, so making one takes a capability; fifos and sockets
	// do not.
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	TRY(devcgroup_inode_mknod(mode, dev));
	TRY(security_inode_mknod(dir, dentry, mode, dev));
	int error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mkdir(inode *dir, dentry *dentry, int mode)
{
	TRY(may_create(dir, dentry));
	if (!dir->i_op->mkdir)
		return -EPERM;
	// The set-user and set-group bits are dropped from the request: 04755 becomes 0755.
	mode &= (S_IRWXUGO | S_ISVTX);
	TRY(security_inode_mkdir(dir, dentry, mode));
	int error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
	return error;
}

int vfs_symlink(inode *dir, dentry *dentry, const char *oldname)
{
	TRY(may_create(dir, dentry));
	if (!dir->i_op->symlink)
		return -EPERM;
	TRY(security_inode_symlink(dir, dentry, oldname));
	int error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

// Gives an inode another name. An entry can only refer to an inode of its own file system, hence
// -EXDEV. Directories are refused, since a second parent would make ".." ambiguous and allow
// loops.
int vfs_link(dentry *old_dentry, inode *dir, struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	int error;

	if (!inode)
		return -ENOENT;
	TRY(may_create(dir, new_dentry));
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	TRY(security_inode_link(old_dentry, dir, new_dentry));

	// The same mutex is held by vfs_unlink, so the link count of one inode is not changed by both
	// at once.
	mutex_lock(&inode->i_mutex);
	error = dir->i_op->link(old_dentry, dir, new_dentry);
	mutex_unlock(&inode->i_mutex);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}

} // extern "C"

// Prunes the dentries below a directory about to go and unhashes it when
// only the caller's references remain, so that no lookup finds it again.
static void dentry_unhash(dentry *dentry)
{
	dget(dentry);
	shrink_dcache_parent(dentry);
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	// One reference is the caller's and one comes from the dget above, so 2 means nobody else uses
	// the directory; with more it stays hashed. The extra reference is left for the caller to
	// drop.
	if (atomic_read(&dentry->d_count) == 2)
		__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
}

extern "C" {

int vfs_rmdir(inode *dir, dentry *dentry)
{
	int error = may_delete(dir, dentry, 1);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	mutex_lock(&dentry->d_inode->i_mutex);
	dentry_unhash(dentry);
	if (d_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = security_inode_rmdir(dir, dentry);
		if (!error) {
			error = dir->i_op->rmdir(dir, dentry);
			// A task may still have the removed directory open or as its working directory. The
			// flag makes its later lookups and creations there fail with -ENOENT.
			if (!error)
				dentry->d_inode->i_flags |= S_DEAD;
		}
	}
	mutex_unlock(&dentry->d_inode->i_mutex);
	if (!error)
		d_delete(dentry);
	// Balances the dget in dentry_unhash, on failure as well as on success.
	dput(dentry);
	return error;
}

int vfs_unlink(inode *dir, dentry *dentry)
{
	int error = may_delete(dir, dentry, 0);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	// Held through the method, so nothing can be created, linked or removed on this inode under
	// the same mutex meanwhile.
	mutex_lock(&dentry->d_inode->i_mutex);
	if (d_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = security_inode_unlink(dir, dentry);
		if (!error)
			error = dir->i_op->unlink(dir, dentry);
	}
	mutex_unlock(&dentry->d_inode->i_mutex);
	// A name the file system renamed aside still exists.
	if (!error && !(d_flags_snapshot(dentry) & DCACHE_NFSFS_RENAMED)) {
		fsnotify_link_count(dentry->d_inode);
		d_delete(dentry);
	}
	return error;
}

} // extern "C"

// Locks the target only when there is one: two tests of one pointer the
// analysis cannot tie together.
static int vfs_rename_dir(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
	__no_lock_analysis
{
	int error = 0;
	struct inode *target;

	// Moving a directory to another parent rewrites its "..".
	if (new_dir != old_dir) {
		TRY(inode_permission(old_dentry->d_inode, MAY_WRITE));
	}
	TRY(security_inode_rename(old_dir, old_dentry, new_dir, new_dentry));

	target = new_dentry->d_inode;
	if (target) {
		// A directory about to be replaced is treated as in vfs_rmdir: locked, pruned, unhashed
		// and, if the rename succeeds, marked dead.
		mutex_lock(&target->i_mutex);
		dentry_unhash(new_dentry);
	}
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		error = -EBUSY;
	else
		error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	if (target) {
		if (!error)
			target->i_flags |= S_DEAD;
		mutex_unlock(&target->i_mutex);
		// dentry_unhash may have taken the target out of the hash. It goes back before d_move, and
		// after a failed rename so that the surviving directory can be found again.
		if (d_unhashed(new_dentry))
			d_rehash(new_dentry);
		dput(new_dentry);
	}
	// A file system with FS_RENAME_DOES_D_MOVE moves the dentry in its own method, and the move
	// must not be done twice.
	if (!error)
		if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
			d_move(old_dentry, new_dentry);
	return error;
}

// Locks the target only when there is one: two tests of one pointer the
// analysis cannot tie together.
static int vfs_rename_other(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
	__no_lock_analysis
{
	struct inode *target;
	int error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry);
	if (error)
		return error;

	// Keeps the target's dentry alive through the method and the move; the matching dput comes
	// after the inode is unlocked.
	dget(new_dentry);
	target = new_dentry->d_inode;
	if (target)
		mutex_lock(&target->i_mutex);
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		error = -EBUSY;
	else
		error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	if (!error) {
		if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
			d_move(old_dentry, new_dentry);
	}
	if (target)
		mutex_unlock(&target->i_mutex);
	dput(new_dentry);
	return error;
}

extern "C" int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	int error;
	int is_dir = S_ISDIR(old_dentry->d_inode->i_mode);

	// Both names belong to one inode. POSIX has rename succeed here and leave the two names in
	// place.
	if (old_dentry->d_inode == new_dentry->d_inode)
		return 0;

	error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	// A free target name follows the rules for creation. An existing one must be removable and of
	// the same kind: a directory over a file gives -ENOTDIR, a file over a directory -EISDIR.
	if (!new_dentry->d_inode)
		error = may_create(new_dir, new_dentry);
	else
		error = may_delete(new_dir, new_dentry, is_dir);
	if (error)
		return error;
	if (!old_dir->i_op->rename)
		return -EPERM;

	// The old name, for the events: the rename replaces it. Without a
	// copy the events still go out, only nameless.
	char *old_name = kstrdup((const char *)old_dentry->d_name.name, GFP_KERNEL);
	struct inode *target = new_dentry->d_inode;
	if (is_dir)
		error = vfs_rename_dir(old_dir, old_dentry, new_dir, new_dentry);
	else
		error = vfs_rename_other(old_dir, old_dentry, new_dir, new_dentry);
	if (!error)
		fsnotify_move(old_dir, new_dir, old_name, is_dir, target, old_dentry);
	kfree(old_name);
	return error;
}

// Returns a negative dentry ready for creation. The parent's mutex is held on return even with an
// error pointer, so callers go to their unlock label in both cases. A path ending in ".", ".." or
// the root itself has no new name to offer and gives -EEXIST.
extern "C" dentry *lookup_create(nameidata *nd, int is_dir)
{
	struct dentry *dentry = ERR_PTR(-EEXIST);

	mutex_lock(&nd->path.dentry->d_inode->i_mutex);
	if (nd->last_type != LAST_NORM)
		goto fail;
	nd->flags &= ~LOOKUP_PARENT;
	nd->flags |= LOOKUP_CREATE | LOOKUP_EXCL;
	nd->intent.open.flags = O_EXCL;

	dentry = lookup_hash(nd);
	if (IS_ERR(dentry))
		goto fail;
	if (dentry->d_inode)
		goto eexist;
	// A name with a trailing slash can only be made as a directory.
	if (unlikely(!is_dir && nd->last.name[nd->last.len])) {
		// The byte after the component is a slash in "new/" and zero in "new". The file is
		// reported as missing, since only a directory could bear the first form.
		dput(dentry);
		dentry = ERR_PTR(-ENOENT);
	}
	return dentry;
eexist:
	dput(dentry);
	dentry = ERR_PTR(-EEXIST);
fail:
	return dentry;
}

static int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

extern "C" {

long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev)
{
	int error;
	char *tmp;
	struct dentry *dentry;
	nameidata nd;

	if (S_ISDIR(mode))
		return -EPERM;

	TRY(user_path_parent(dfd, filename, &nd, &tmp));

	dentry = lookup_create(&nd, 0);
	if (IS_ERR(dentry)) {
		error = PTR_ERR(dentry);
		goto out_unlock;
	}
	// With POSIX ACLs the umask is left to the file system, because a default ACL on the parent
	// takes its place.
	if (!IS_POSIXACL(nd.path.dentry->d_inode))
		mode &= ~current_umask();
	error = may_mknod(mode);
	if (error)
		goto out_dput;
	// Fails on a read-only mount. Until the matching mnt_drop_write the mount cannot be made
	// read-only under the operation.
	error = mnt_want_write(nd.path.mnt);
	if (error)
		goto out_dput;
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(nd.path.dentry->d_inode, dentry, mode, &nd);
		break;
	case S_IFCHR:
	case S_IFBLK:
		error = vfs_mknod(nd.path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
		break;
	// Fifos and sockets have no device number, so the caller's dev is ignored.
	case S_IFIFO:
	case S_IFSOCK:
		error = vfs_mknod(nd.path.dentry->d_inode, dentry, mode, 0);
		break;
	}
	mnt_drop_write(nd.path.mnt);
out_dput:
	dput(dentry);
out_unlock:
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	path_put(&nd.path);
	putname(tmp);
	return error;
}

long sys_mknod(const char *filename, int mode, unsigned dev) { return sys_mknodat(AT_FDCWD, filename, mode, dev); }

long sys_mkdirat(int dfd, const char *pathname, int mode)
{
	int error = 0;
	char *tmp;
	struct dentry *dentry;
	nameidata nd;

	error = user_path_parent(dfd, pathname, &nd, &tmp);
	if (error)
		goto out_err;

	// Passing 1 lets the new name end in a slash, as in "dir/".
	dentry = lookup_create(&nd, 1);
	error = PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out_unlock;

	if (!IS_POSIXACL(nd.path.dentry->d_inode))
		mode &= ~current_umask();
	error = mnt_want_write(nd.path.mnt);
	if (error)
		goto out_dput;
	error = vfs_mkdir(nd.path.dentry->d_inode, dentry, mode);
	mnt_drop_write(nd.path.mnt);
out_dput:
	dput(dentry);
out_unlock:
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	path_put(&nd.path);
	putname(tmp);
out_err:
	return error;
}

long sys_mkdir(const char *pathname, int mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

} // extern "C"

static long do_rmdir(int dfd, const char *pathname)
{
	int error = 0;
	char *name;
	struct dentry *dentry;
	nameidata nd;

	TRY(user_path_parent(dfd, pathname, &nd, &name));

	// None of these endings is a name that can be removed from the parent. They are sorted out
	// before the lock is taken, as no lookup is needed.
	switch (nd.last_type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case LAST_DOT:
		error = -EINVAL;
		goto exit1;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit1;
	}

	nd.flags &= ~LOOKUP_PARENT;

	mutex_lock(&nd.path.dentry->d_inode->i_mutex);
	dentry = lookup_hash(&nd);
	error = PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto exit2;
	error = mnt_want_write(nd.path.mnt);
	if (error)
		goto exit3;
	error = vfs_rmdir(nd.path.dentry->d_inode, dentry);
	mnt_drop_write(nd.path.mnt);
exit3:
	dput(dentry);
exit2:
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
exit1:
	path_put(&nd.path);
	putname(name);
	return error;
}

extern "C" long sys_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, pathname); }

// The victim's inode reference is dropped after the parent is unlocked, so
// the final truncation of an unlinked file does not hold up the directory.
static long do_unlinkat(int dfd, const char *pathname)
{
	int error;
	char *name;
	struct dentry *dentry;
	nameidata nd;
	struct inode *inode = nullptr;

	TRY(user_path_parent(dfd, pathname, &nd, &name));

	error = -EISDIR;
	if (nd.last_type != LAST_NORM)
		goto exit1;

	nd.flags &= ~LOOKUP_PARENT;

	mutex_lock(&nd.path.dentry->d_inode->i_mutex);
	dentry = lookup_hash(&nd);
	error = PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		// A trailing slash names a directory.
		if (nd.last.name[nd.last.len])
			goto slashes;
		inode = dentry->d_inode;
		// Keeps the inode alive past vfs_unlink and the dput, so that the iput after the unlock
		// can be the last.
		if (inode)
			atomic_inc(&inode->i_count);
		error = mnt_want_write(nd.path.mnt);
		if (error)
			goto exit2;
		error = vfs_unlink(nd.path.dentry->d_inode, dentry);
		mnt_drop_write(nd.path.mnt);
exit2:
		dput(dentry);
	}
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	if (inode)
		iput(inode);
exit1:
	path_put(&nd.path);
	putname(name);
	return error;

slashes:
	// For "name/" the answer depends on what is there: nothing gives -ENOENT, a directory -EISDIR
	// because unlink does not remove directories, anything else -ENOTDIR. inode is still null on
	// this path, so the iput is skipped.
	error = !dentry->d_inode ? -ENOENT : S_ISDIR(dentry->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
	goto exit2;
}

extern "C" {

long sys_unlinkat(int dfd, const char *pathname, int flag)
{
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, pathname);
	return do_unlinkat(dfd, pathname);
}

long sys_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, pathname); }

long sys_symlinkat(const char *oldname, int newdfd, const char *newname)
{
	int error;
	char *from;
	char *to;
	struct dentry *dentry;
	nameidata nd;

	// The target text is copied but not walked, so a link may point to a name that does not exist.
	// An empty text is refused by getname with -ENOENT.
	from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);

	error = user_path_parent(newdfd, newname, &nd, &to);
	if (error)
		goto out_putname;

	dentry = lookup_create(&nd, 0);
	error = PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out_unlock;

	error = mnt_want_write(nd.path.mnt);
	if (error)
		goto out_dput;
	error = vfs_symlink(nd.path.dentry->d_inode, dentry, from);
	mnt_drop_write(nd.path.mnt);
out_dput:
	dput(dentry);
out_unlock:
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	path_put(&nd.path);
	putname(to);
out_putname:
	putname(from);
	return error;
}

long sys_symlink(const char *oldname, const char *newname) { return sys_symlinkat(oldname, AT_FDCWD, newname); }

long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
{
	struct dentry *new_dentry;
	nameidata nd;
	struct path old_path;
	int error;
	char *to;

	if ((flags & ~AT_SYMLINK_FOLLOW) != 0)
		return -EINVAL;

	// Without AT_SYMLINK_FOLLOW a symbolic link given as the old name is itself what gets the
	// second name.
	TRY(user_path_at(olddfd, oldname, flags & AT_SYMLINK_FOLLOW ? LOOKUP_FOLLOW : 0, &old_path));

	error = user_path_parent(newdfd, newname, &nd, &to);
	if (error)
		goto out;
	error = -EXDEV;
	// Mounts are compared here, not super blocks: two mounts of one file system give -EXDEV
	// although vfs_link would accept the pair.
	if (old_path.mnt != nd.path.mnt)
		goto out_release;
	new_dentry = lookup_create(&nd, 0);
	error = PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out_unlock;
	error = mnt_want_write(nd.path.mnt);
	if (error)
		goto out_dput;
	error = vfs_link(old_path.dentry, nd.path.dentry->d_inode, new_dentry);
	mnt_drop_write(nd.path.mnt);
out_dput:
	dput(new_dentry);
out_unlock:
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
out_release:
	path_put(&nd.path);
	putname(to);
out:
	path_put(&old_path);
	return error;
}

long sys_link(const char *oldname, const char *newname) { return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }

// Both parents are found without locks and then locked together, and only after that are the two
// last names looked up. What is checked is thus what gets renamed, since neither directory can
// change in between.
long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname)
{
	struct dentry *old_dir, *new_dir;
	struct dentry *old_dentry, *new_dentry;
	struct dentry *trap;
	nameidata oldnd, newnd;
	char *from;
	char *to;
	int error;

	error = user_path_parent(olddfd, oldname, &oldnd, &from);
	if (error)
		goto exit;

	error = user_path_parent(newdfd, newname, &newnd, &to);
	if (error)
		goto exit1;

	error = -EXDEV;
	if (oldnd.path.mnt != newnd.path.mnt)
		goto exit2;

	old_dir = oldnd.path.dentry;
	error = -EBUSY;
	// A path that ends in ".", ".." or the root has no entry of its own to move or replace.
	if (oldnd.last_type != LAST_NORM)
		goto exit2;

	new_dir = newnd.path.dentry;
	if (newnd.last_type != LAST_NORM)
		goto exit2;

	oldnd.flags &= ~LOOKUP_PARENT;
	newnd.flags &= ~LOOKUP_PARENT;
	newnd.flags |= LOOKUP_RENAME_TARGET;

	trap = lock_rename(new_dir, old_dir);

	old_dentry = lookup_hash(&oldnd);
	error = PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (!old_dentry->d_inode)
		goto exit4;
	// Only a directory may be named with a trailing slash.
	if (!S_ISDIR(old_dentry->d_inode->i_mode)) {
		error = -ENOTDIR;
		if (oldnd.last.name[oldnd.last.len])
			goto exit4;
		if (newnd.last.name[newnd.last.len])
			goto exit4;
	}
	// A directory cannot move below itself.
	error = -EINVAL;
	// Moving /a/b into /a/b/c makes the parents /a and /a/b/c, so trap is b, which is also the
	// source.
	if (old_dentry == trap)
		goto exit4;
	new_dentry = lookup_hash(&newnd);
	error = PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	// Nor can an ancestor of the source be replaced.
	error = -ENOTEMPTY;
	// Moving /a/b/c/f onto /a/b gives the same trap b, now as the target; it holds the source and
	// so cannot be empty.
	if (new_dentry == trap)
		goto exit5;

	// Both parents lie on one mount, as tested above, so a single claim covers them.
	error = mnt_want_write(oldnd.path.mnt);
	if (error)
		goto exit5;
	error = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry);
	mnt_drop_write(oldnd.path.mnt);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	// Takes the directories in the same order as lock_rename, and must run before the path_puts
	// below, which may drop the last references to them.
	unlock_rename(new_dir, old_dir);
exit2:
	path_put(&newnd.path);
	putname(to);
exit1:
	path_put(&oldnd.path);
	putname(from);
exit:
	return error;
}

long sys_rename(const char *oldname, const char *newname) { return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname); }

} // extern "C"
