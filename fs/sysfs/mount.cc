// The "sysfs" file system: one super block per set of namespace tags of
// the mounting task, all over the one tree; and the start-up of sysfs.
#include "fs/sysfs/sysfs.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// Registers and mounts the sysfs file system. sysfs_get_sb collects the mounting task's namespace
// tags and has sget find a super block with the same tags or make one, which sysfs_fill_super then
// roots at sysfs_root. sysfs_init prepares the record cache and the backing device before
// registering, since its own kernel mount takes the same path.
void sysfs_delete_inode(inode *ino);
static vfsmount *sysfs_mount;

static constinit const super_operations sysfs_ops = {
	.drop_inode = generic_delete_inode,
	.delete_inode = sysfs_delete_inode,
	.statfs = simple_statfs,
};

static int sysfs_fill_super(super_block *sb, void *, int)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = SYSFS_MAGIC;
	sb->s_op = &sysfs_ops;
	sb->s_time_gran = 1;

	mutex_lock(&sysfs_mutex);
	inode *root_inode = sysfs_get_inode(sb, &sysfs_root);
	mutex_unlock(&sysfs_mutex);
	if (!root_inode) {
		printk(KERN_DEBUG "sysfs: could not get root inode\n");
		return -ENOMEM;
	}
	dentry *root = d_alloc_root(root_inode);
	if (!root) {
		printk(KERN_DEBUG "%s: could not get root dentry!\n", "sysfs_fill_super");
		iput(root_inode);
		return -ENOMEM;
	}
	// The root record is static: no reference is counted for it.
	root->d_fsdata = &sysfs_root;
	sb->s_root = root;
	return 0;
}

// An existing super block is reused only if the tags of all types are equal; a single difference
// rules it out.
static int sysfs_test_super(super_block *sb, void *data)
{
	sysfs_super_info *sb_info = sysfs_info(sb);
	sysfs_super_info *info = (sysfs_super_info *)data;
	for (int type = KOBJ_NS_TYPE_NONE; type < KOBJ_NS_TYPES; type++)
		if (sb_info->ns[type] != info->ns[type])
			return 0;
	return 1;
}

static int sysfs_set_super(super_block *sb, void *data)
{
	int error = set_anon_super(sb, data);
	if (!error)
		sb->s_fs_info = data;
	return error;
}

static int sysfs_get_sb(fs_type *type, int flags, const char *, void *, vfsmount *mnt)
{
	auto *info = (sysfs_super_info *)kzalloc(sizeof(sysfs_super_info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	for (int t = KOBJ_NS_TYPE_NONE; t < KOBJ_NS_TYPES; t++)
		info->ns[t] = kobj_ns_current((enum kobj_ns_type)t);

	super_block *sb = sget(type, sysfs_test_super, sysfs_set_super, info);
	// A new super block owns info through s_fs_info, and sysfs_kill_sb frees it. If an existing
	// one matched or sget failed, info has no owner and is freed here.
	if (IS_ERR(sb) || sb->s_fs_info != info)
		kfree(info);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	// No root yet means the super block is new; a reused one is already filled.
	if (!sb->s_root) {
		sb->s_flags = (unsigned long)flags;
		int error = sysfs_fill_super(sb, nullptr, flags & MS_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= MS_ACTIVE;
	}
	simple_set_mnt(mnt, sb);
	return 0;
}

static void sysfs_kill_sb(super_block *sb)
{
	// Read before kill_anon_super, after which sb may no longer be used.
	sysfs_super_info *info = sysfs_info(sb);
	kill_anon_super(sb);
	kfree(info);
}

static fs_type sysfs_fs_type = {
	.name = "sysfs",
	.get_sb = sysfs_get_sb,
	.kill_sb = sysfs_kill_sb,
};

extern "C" void sysfs_exit_ns(int type, const void *ns)
{
	mutex_lock(&sysfs_mutex);
	spin_lock(&sb_lock);
	super_block *sb;
	// A super block may outlive the namespace, so the tag is cleared: a later namespace at the
	// same address would otherwise match it in sysfs_test_super.
	list_for_each_entry(sb, &sysfs_fs_type.fs_supers, s_instances) {
		sysfs_super_info *info = sysfs_info(sb);
		if (info && info->ns[type] == ns)
			info->ns[type] = nullptr;
	}
	spin_unlock(&sb_lock);
	mutex_unlock(&sysfs_mutex);
}

extern "C" int __init sysfs_init(void)
{
	int err = -ENOMEM;
	sysfs_dir_cachep = kmem_cache_create("sysfs_dir_cache", sizeof(sysfs_dirent), 0, 0, nullptr);
	if (!sysfs_dir_cachep)
		return err;
	err = sysfs_inode_init();
	if (err)
		goto out_err;
	err = register_filesystem(&sysfs_fs_type);
	if (!err) {
		sysfs_mount = kern_mount_data(&sysfs_fs_type, nullptr);
		if (IS_ERR(sysfs_mount)) {
			printk(KERN_ERR "sysfs: could not mount!\n");
			err = (int)PTR_ERR(sysfs_mount);
			sysfs_mount = nullptr;
			(void)unregister_filesystem(&sysfs_fs_type);
			goto out_err;
		}
	} else {
		goto out_err;
	}
	return 0;
out_err:
	kmem_cache_destroy(sysfs_dir_cachep);
	sysfs_dir_cachep = nullptr;
	return err;
}
