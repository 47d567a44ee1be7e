// The mount, umount and pivot_root system calls: their arguments copied
// in and checked, then handed to the mount tree code (namespace.cc).
#include "vorix/capability.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"
#include "fs/vfs/pnode.h"

extern "C" {

// Resolves name to a mount and dentry, runs the checks, and gives the mount to do_umount. retval
// is loaded with the next error code before each test, so a bare goto carries the right result
// out.
long sys_umount(char *name, int flags)
{
	struct path path;
	int retval;
	int lookup_flags = 0;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;

	retval = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (retval)
		goto out;
	retval = -EINVAL;
	// A mount is named by its own root: with a file system mounted on /mnt, the path /mnt passes,
	// while /mnt/dir gives -EINVAL.
	if (path.dentry != path.mnt->mnt_root)
		goto dput_and_out;
	if (!check_mnt(path.mnt))
		goto dput_and_out;
	retval = -EPERM;
	if (!capable(CAP_SYS_ADMIN))
		goto dput_and_out;

	retval = do_umount(path.mnt, flags);
dput_and_out:
	// The mark set by an expiry request must survive this reference.
	dput(path.dentry);
	mntput_no_expire(path.mnt);
out:
	return retval;
}

long sys_oldumount(char *name) { return sys_umount(name, 0); }

} // extern "C"

// Copies the mount data page: as many bytes as are readable, up to a page.
static long exact_copy_from_user(void *to, const void *from, unsigned long n)
{
	// The result counts the bytes left uncopied, as copy_from_user does: 0 is a full copy and n
	// means nothing could be read.
	char *t = (char *)to;
	const char *f = (const char *)from;
	unsigned long left = copy_from_user(t, f, n);
	if (!left)
		return 0;
	if (left == n) {
		// The bulk copy may refuse the whole range; take what is there.
		for (left = 0; left < n; left++) {
			if (copy_from_user(t + left, f + left, 1))
				break;
		}
		// After the loop left holds the number of bytes copied, so it is turned round: with n =
		// 4096 and 100 readable bytes, 3996 is returned.
		return (long)(n - left);
	}
	return (long)left;
}

// On success *where holds a kmalloc'd page that the caller must kfree, or 0 when data is null. It
// is also 0 after a failure.
extern "C" int copy_mount_options(const void *data, unsigned long *where)
{
	*where = 0;
	if (!data)
		return 0;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	unsigned long size = PAGE_SIZE;
	long i = exact_copy_from_user(page, data, size);
	if (!i) {
		// the whole page was copied
	} else if (i < 0 || (unsigned long)i == size) {
		kfree(page);
		return -EFAULT;
	}
	// Zeroes the part that could not be read, so do_mount sees no old heap contents: with size
	// 4096 and i = 3996 the fill starts at offset 100.
	if (i)
		memset(page + size - i, 0, i);
	*where = (unsigned long)page;
	return 0;
}

static int copy_mount_string(const void *data, char **where)
{
	// A null string is a valid argument and is passed on as null. On a failed copy *where is left
	// unwritten.
	if (!data) {
		*where = nullptr;
		return 0;
	}
	char *tmp = strndup_user((const char *)data, PAGE_SIZE);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	*where = tmp;
	return 0;
}

extern "C" {

// Collects the arguments in kernel memory, then releases them in reverse order. Each label frees
// what was obtained before the step that failed, and success falls through the same labels, so a
// new argument needs both its step and its label in matching places.
long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data)
{
	int ret;
	char *kernel_type = nullptr;
	char *kernel_dir;
	char *kernel_dev = nullptr;
	unsigned long data_page;

	ret = copy_mount_string(type, &kernel_type);
	if (ret < 0)
		goto out_type;

	kernel_dir = getname(dir_name);
	if (IS_ERR(kernel_dir)) {
		ret = PTR_ERR(kernel_dir);
		goto out_dir;
	}

	ret = copy_mount_string(dev_name, &kernel_dev);
	if (ret < 0)
		goto out_dev;

	ret = copy_mount_options(data, &data_page);
	if (ret < 0)
		goto out_data;

	ret = do_mount(kernel_dev, kernel_dir, kernel_type, flags, (void *)data_page);

	kfree((void *)data_page);
out_data:
	kfree(kernel_dev);
out_dev:
	putname(kernel_dir);
out_dir:
	kfree(kernel_type);
out_type:
	return ret;
}

} // extern "C"

extern "C" long sys_pivot_root(const char *new_root, const char *put_old)
{
	struct path new_path, old_path, parent_path, root_parent, root;
	vfsmount *tmp;
	int error;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path);
	if (error)
		goto out0;
	error = -EINVAL;
	if (!check_mnt(new_path.mnt))
		goto out1;

	error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_path);
	if (error)
		goto out1;

	error = security_sb_pivotroot(&old_path, &new_path);
	if (error) {
		path_put(&old_path);
		goto out1;
	}

	// The root is copied and its reference taken under one hold of the lock, so a concurrent
	// change of root cannot drop it in between.
	read_lock(&current_fs()->lock);
	root = current_fs()->root;
	path_get(&current_fs()->root);
	read_unlock(&current_fs()->lock);
	// The checks below and the moves that follow run under both locks. They are released in the
	// opposite order at out2.
	down_write(&mnt_ns_sem);
	mutex_lock(&old_path.dentry->d_inode->i_mutex);
	error = -EINVAL;
	if (IS_MNT_SHARED(old_path.mnt) || IS_MNT_SHARED(new_path.mnt->mnt_parent) ||
	    IS_MNT_SHARED(root.mnt->mnt_parent))
		goto out2;
	if (!check_mnt(root.mnt))
		goto out2;
	error = -ENOENT;
	if (IS_DEADDIR(new_path.dentry->d_inode))
		goto out2;
	if (d_unlinked(new_path.dentry))
		goto out2;
	if (d_unlinked(old_path.dentry))
		goto out2;
	error = -EBUSY;
	if (new_path.mnt == root.mnt || old_path.mnt == root.mnt)
		goto out2;
	error = -EINVAL;
	if (root.mnt->mnt_root != root.dentry)
		goto out2;
	// A mount that is its own parent is attached nowhere, so it has no place in the tree to hand
	// over.
	if (root.mnt->mnt_parent == root.mnt)
		goto out2;
	if (new_path.mnt->mnt_root != new_path.dentry)
		goto out2;
	if (new_path.mnt->mnt_parent == new_path.mnt)
		goto out2;
	spin_lock(&vfsmount_lock);
	// put_old must lie below the new root.
	tmp = old_path.mnt;
	// Climbs from put_old's mount to the one sitting directly on new_root's mount, then tests
	// where that one is mounted. For new_root /new and put_old /new/a/b with a mount on /new/a,
	// the loop stops at that mount and tests /new/a against /new.
	if (tmp != new_path.mnt) {
		for (;;) {
			if (tmp->mnt_parent == tmp)
				goto out3;
			if (tmp->mnt_parent == new_path.mnt)
				break;
			tmp = tmp->mnt_parent;
		}
		if (!is_subdir(tmp->mnt_mountpoint, new_path.dentry))
			goto out3;
	} else if (!is_subdir(old_path.dentry, new_path.dentry)) {
		goto out3;
	}
	// A new root beside or above the current one (reached through a
	// descriptor) would take the old root into its own subtree.
	if (!is_path_reachable(new_path.mnt, new_path.dentry, &root))
		goto out3;
	// root_parent records where the old root hung, and the new root is attached there after the
	// old one has moved to put_old.
	detach_mnt(new_path.mnt, &parent_path);
	detach_mnt(root.mnt, &root_parent);
	attach_mnt(root.mnt, &old_path);
	attach_mnt(new_path.mnt, &root_parent);
	touch_mnt_namespace(current_mnt_ns());
	spin_unlock(&vfsmount_lock);
	chroot_fs_refs(&root, &new_path);
	security_sb_post_pivotroot(&root, &new_path);
	error = 0;
	path_put(&root_parent);
	path_put(&parent_path);
out2:
	mutex_unlock(&old_path.dentry->d_inode->i_mutex);
	up_write(&mnt_ns_sem);
	path_put(&root);
	path_put(&old_path);
out1:
	path_put(&new_path);
out0:
	return error;
// Jumps to here come after error was last set to -EINVAL, so that is what they return.
out3:
	spin_unlock(&vfsmount_lock);
	goto out2;
}
