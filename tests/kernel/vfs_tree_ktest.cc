// Trees on ramfs built through the directory calls with kernel buffers:
// link counts and attributes after each step, symbolic links stored in the
// page cache, set-group-ID inheritance, mount options of ramfs, the single
// rootfs, bind mounts and their removal, mount pins, write access and
// the expiry of automounts.
#include "asm/thread_info.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

namespace {

bool root_ready() { return current->fs && current->fs->root.dentry; }

long st(const char *name, kstat *s, bool follow = true)
{
	return follow ? vfs_stat(name, s) : vfs_lstat(name, s);
}

long mnt(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data = nullptr)
{
	static char page[4096];
	if (data) {
		strlcpy(page, data, sizeof(page));
		return do_mount((char *)dev, (char *)dir, (char *)type, flags, page);
	}
	return do_mount((char *)dev, (char *)dir, (char *)type, flags, nullptr);
}

} // namespace

KTEST(vfs_tree_on_ramfs)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	kstat s;

	KEXPECT(sys_mkdir("/kt", 0755) == 0);
	KEXPECT(mnt("none", "/kt", "ramfs", 0) == 0);
	KEXPECT(sys_mkdir("/kt/a", 0755) == 0);
	KEXPECT(sys_mkdir("/kt/a/b", 0700) == 0);
	KEXPECT(sys_mknod("/kt/a/f", S_IFREG | 0640, 0) == 0);
	KEXPECT(sys_mknod("/kt/a/fifo", S_IFIFO | 0600, 0) == 0);
	KEXPECT(sys_mknod("/kt/a/tty", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 1))) == 0);

	// A directory has its name and "." plus one ".." per child directory.
	KEXPECT(st("/kt/a", &s) == 0 && s.nlink == 3 && S_ISDIR(s.mode));
	KEXPECT(st("/kt/a/b", &s) == 0 && s.nlink == 2 && (s.mode & 07777) == 0700);
	KEXPECT(st("/kt/a/f", &s) == 0 && s.nlink == 1 && s.mode == (S_IFREG | 0640));
	KEXPECT(st("/kt/a/fifo", &s) == 0 && S_ISFIFO(s.mode));
	KEXPECT(st("/kt/a/tty", &s) == 0 && S_ISCHR(s.mode) && s.rdev == MKDEV(4, 1));

	// Hard links count; renames move; unlinking the last name frees it.
	KEXPECT(sys_link("/kt/a/f", "/kt/a/b/f2") == 0);
	KEXPECT(st("/kt/a/f", &s) == 0 && s.nlink == 2);
	KEXPECT(sys_rename("/kt/a/b", "/kt/b") == 0);
	KEXPECT(st("/kt/a", &s) == 0 && s.nlink == 2);
	KEXPECT(st("/kt/b/f2", &s) == 0 && s.nlink == 2);
	KEXPECT(sys_unlink("/kt/a/f") == 0);
	KEXPECT(st("/kt/b/f2", &s) == 0 && s.nlink == 1);
	KEXPECT(sys_rmdir("/kt/b") == -ENOTEMPTY);
	KEXPECT(sys_unlink("/kt/b/f2") == 0);
	KEXPECT(sys_rmdir("/kt/b") == 0);
	KEXPECT(st("/kt/b", &s) == -ENOENT);

	// Symbolic links live in the page cache.
	long r = sys_symlink("a/tty", "/kt/lnk");
	if (r == 0) {
		char buf[16];
		KEXPECT(sys_readlink("/kt/lnk", buf, sizeof(buf)) == 5 && memcmp(buf, "a/tty", 5) == 0);
		KEXPECT(sys_readlink("/kt/lnk", buf, 2) == 2);
		KEXPECT(st("/kt/lnk", &s, false) == 0 && S_ISLNK(s.mode) && s.size == 5);
		KEXPECT(st("/kt/lnk", &s) == 0 && S_ISCHR(s.mode));
		KEXPECT(sys_readlink("/kt/a", buf, sizeof(buf)) == -EINVAL);
		KEXPECT(sys_unlink("/kt/lnk") == 0);
	} else {
		KEXPECT(r == -ENOMEM || r == -ENOSYS);
	}

	// Set-group-ID directories hand their group on, and the bit to
	// directories only.
	KEXPECT(sys_mkdir("/kt/sg", 0755) == 0);
	nameidata nd;
	if (path_lookup("/kt/sg", 0, &nd) == 0) {
		nd.path.dentry->d_inode->i_mode |= S_ISGID;
		nd.path.dentry->d_inode->i_gid = 77;
		path_put(&nd.path);
	}
	KEXPECT(sys_mkdir("/kt/sg/d", 0755) == 0);
	KEXPECT(sys_mknod("/kt/sg/f", S_IFREG | 0644, 0) == 0);
	KEXPECT(st("/kt/sg/d", &s) == 0 && s.gid == 77 && (s.mode & S_ISGID));
	KEXPECT(st("/kt/sg/f", &s) == 0 && s.gid == 77 && !(s.mode & S_ISGID));

	KEXPECT(sys_umount((char *)"/kt", 0) == 0);
	KEXPECT(st("/kt/a", &s) == -ENOENT);
	KEXPECT(sys_rmdir("/kt") == 0);
}

KTEST(vfs_mounts_on_ramfs)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	kstat s;

	KEXPECT(sys_mkdir("/km", 0755) == 0);
	KEXPECT(sys_mkdir("/km2", 0755) == 0);
	// The mode option sets the root; unknown options are ignored; a bad
	// mode is refused.
	KEXPECT(mnt("none", "/km", "ramfs", 0, "size=1m,mode=1777") == 0);
	KEXPECT(st("/km", &s) == 0 && s.mode == (S_IFDIR | 01777));
	KEXPECT(mnt("none", "/km2", "ramfs", 0, "mode=99x") == -EINVAL);
	// There is one rootfs.
	KEXPECT(mnt("rootfs", "/km2", "rootfs", 0) == -EINVAL);

	KEXPECT(sys_mkdir("/km/in", 0755) == 0);
	KEXPECT(mnt("/km", "/km2", nullptr, MS_BIND) == 0);
	KEXPECT(st("/km2/in", &s) == 0);
	KEXPECT(sys_rename("/km/in", "/km2/in2") == -EXDEV);
	KEXPECT(sys_umount((char *)"/km", 0) == 0);
	// The bind mount keeps the instance alive.
	KEXPECT(st("/km2/in", &s) == 0);
	KEXPECT(sys_umount((char *)"/km2", 0) == 0);
	KEXPECT(st("/km2/in", &s) == -ENOENT);
	KEXPECT(sys_rmdir("/km") == 0);
	KEXPECT(sys_rmdir("/km2") == 0);
}

// Pins outlive the last ordinary reference as references of their own; a
// writer refused on a read-only instance leaves no count behind.
KTEST(vfs_mount_pins_and_write_access)
{
	vfsmount *m = do_kern_mount("ramfs", 0, "none", nullptr);
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	mnt_pin(m);
	mntput(m);
	KEXPECT(atomic_read(&m->mnt_count) == 1 && m->mnt_pinned == 0);
	mnt_unpin(m);
	KEXPECT(atomic_read(&m->mnt_count) == 1);
	mnt_pin(m);
	mnt_unpin(m);
	KEXPECT(atomic_read(&m->mnt_count) == 2 && m->mnt_pinned == 0);
	mntput(m);
	KEXPECT(mnt_want_write(m) == 0);
	mnt_drop_write(m);
	mntput(m);

	vfsmount *ro = do_kern_mount("ramfs", MS_RDONLY, "none", nullptr);
	KEXPECT(!IS_ERR(ro));
	if (IS_ERR(ro))
		return;
	KEXPECT(mnt_want_write(ro) == -EROFS);
	int writers = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		writers += ro->mnt_writers[cpu];
	KEXPECT(writers == 0);
	mntput(ro);
}

namespace {

list_head expiry = LIST_HEAD_INIT(expiry);

// An automounted ramfs on /kx/s, on the expiry list.
int automount()
{
	struct path p;
	if (kern_path("/kx/s", LOOKUP_FOLLOW, &p))
		return -ENOENT;
	vfsmount *m = do_kern_mount("ramfs", 0, "none", nullptr);
	int err = IS_ERR(m) ? (int)PTR_ERR(m) : do_add_mount(m, &p, MNT_SHRINKABLE, &expiry);
	path_put(&p);
	return err;
}

bool automounted()
{
	kstat top, sub;
	return st("/kx", &top) == 0 && st("/kx/s", &sub) == 0 && top.dev != sub.dev;
}

} // namespace

// An automount expires on the second pass after its last use, and an idle
// one goes with the mount it sits on.
KTEST(vfs_automount_expiry)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;

	KEXPECT(sys_mkdir("/kx", 0755) == 0);
	KEXPECT(mnt("none", "/kx", "ramfs", 0) == 0);
	KEXPECT(sys_mkdir("/kx/s", 0755) == 0);
	KEXPECT(automount() == 0 && automounted());
	// Looking at the mount would use it: the expiry list tells whether it
	// is still there.
	mark_mounts_for_expiry(&expiry);
	KEXPECT(!list_empty(&expiry));
	// A use in between clears the mark.
	struct path p;
	KEXPECT(kern_path("/kx/s", LOOKUP_FOLLOW, &p) == 0);
	path_put(&p);
	mark_mounts_for_expiry(&expiry);
	KEXPECT(!list_empty(&expiry));
	mark_mounts_for_expiry(&expiry);
	KEXPECT(list_empty(&expiry) && !automounted());

	KEXPECT(automount() == 0 && automounted());
	KEXPECT(sys_umount((char *)"/kx", 0) == 0);
	KEXPECT(list_empty(&expiry));
	KEXPECT(sys_rmdir("/kx") == 0);
}
