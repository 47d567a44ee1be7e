// Super blocks of a block device through get_sb_bdev, on a RAM disk: one
// instance per device shared by its mounts in the same mode, a mount in
// the other mode refused, and no mount of a frozen device, with or without
// a file system on it.
#include "vorix/blkdev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

extern "C" void kill_block_super(super_block *sb);
extern "C" int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
			   int (*fill_super)(super_block *, void *, int), vfsmount *mnt);

namespace {

int fill_empty(super_block *sb, void *, int)
{
	static const tree_descr none[] = {{""}};
	return simple_fill_super(sb, 0x6b73, none);
}

int ktsb_get_sb(fs_type *t, int flags, const char *dev, void *data, vfsmount *mnt)
{
	return get_sb_bdev(t, flags, dev, data, fill_empty, mnt);
}

fs_type ktsb_type = {
	.name = "ktest-bdev-sb",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = ktsb_get_sb,
	.kill_sb = kill_block_super,
};

long mount_err(vfsmount *m) { return IS_ERR(m) ? PTR_ERR(m) : 0; }

} // namespace

KTEST_THREADED(block_super_blocks_per_device_and_frozen_devices)
{
	if (!current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	const char *node = "/ktest-sb-ram9";
	const dev_t dev = MKDEV(1, 9);
	KEXPECT(sys_mknod(node, S_IFBLK | 0600, new_encode_dev(dev)) == 0);
	KEXPECT(register_filesystem(&ktsb_type) == 0);
	bdev *bd = open_by_devnum(dev, FMODE_READ);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;

	// Two mounts read-write share one instance; read-only is refused.
	vfsmount *a = vfs_kern_mount(&ktsb_type, 0, node, nullptr);
	vfsmount *b = vfs_kern_mount(&ktsb_type, 0, node, nullptr);
	KEXPECT(mount_err(a) == 0 && mount_err(b) == 0);
	if (!IS_ERR(a) && !IS_ERR(b))
		KEXPECT(a->mnt_sb == b->mnt_sb && a->mnt_sb->s_bdev == bd);
	KEXPECT(mount_err(vfs_kern_mount(&ktsb_type, MS_RDONLY, node, nullptr)) == -EBUSY);

	// Frozen under its mounts, the device takes no further one.
	super_block *sb = freeze_bdev(bd);
	KEXPECT(!IS_ERR(a) && sb == a->mnt_sb);
	KEXPECT(mount_err(vfs_kern_mount(&ktsb_type, 0, node, nullptr)) == -EBUSY);
	KEXPECT(thaw_bdev(bd, sb) == 0 && bd->bd_freeze_count == 0);
	if (!IS_ERR(b))
		mntput(b);
	if (!IS_ERR(a))
		mntput(a);

	// Frozen with nothing on it, the same; thawed, it mounts again.
	KEXPECT(freeze_bdev(bd) == nullptr);
	vfsmount *c = vfs_kern_mount(&ktsb_type, 0, node, nullptr);
	KEXPECT(mount_err(c) == -EBUSY);
	if (!IS_ERR(c))
		mntput(c);
	KEXPECT(thaw_bdev(bd, nullptr) == 0 && bd->bd_freeze_count == 0);
	c = vfs_kern_mount(&ktsb_type, MS_RDONLY, node, nullptr);
	KEXPECT(mount_err(c) == 0);
	if (!IS_ERR(c)) {
		KEXPECT(c->mnt_sb->s_flags & MS_RDONLY);
		mntput(c);
	}

	KEXPECT(blkdev_put(bd, FMODE_READ) == 0);
	KEXPECT(unregister_filesystem(&ktsb_type) == 0);
	KEXPECT(sys_unlink(node) == 0);
}
