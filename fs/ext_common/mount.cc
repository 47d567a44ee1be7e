// Mount and registration steps shared by ext2 and ext3.
#include "fs/ext_common/mount.h"
#include "fs/ext_common/options.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"

extern "C" {

// Builds up the in-memory volume step by step in one ext_sb_info and registers the file system
// itself. Once the caller has set s_es, ext_default_options and ext_read_geometry read from it;
// the geometry then sizes the descriptor array, whose blocks must be read before descriptors are
// looked up or counters summed. Failures come back as return values, and a caller that gives up
// must undo the earlier steps.
ext_sb_info *ext_alloc_sb_info(super_block *sb, size_t size, unsigned long sb_block)
{
	auto *sbi = (ext_sb_info *)kzalloc(size, GFP_KERNEL);
	if (!sbi)
		return nullptr;
	sbi->s_blockgroup_lock = (ext_blockgroup_lock *)kzalloc(sizeof(ext_blockgroup_lock), GFP_KERNEL);
	if (!sbi->s_blockgroup_lock) {
		kfree(sbi);
		return nullptr;
	}
	sb->s_fs_info = sbi;
	sbi->s_sb_block = sb_block;
	return sbi;
}

void ext_free_sb_info(super_block *sb, ext_sb_info *sbi)
{
	sb->s_fs_info = nullptr;
	kfree(sbi->s_blockgroup_lock);
	kfree(sbi);
}

void ext_default_options(ext_sb_info *sbi, const ext_mount_bits *b)
{
	const ext3_super_block *es = sbi->s_es;
	unsigned long def = le32_to_cpu(es->s_default_mount_opts);
	if (def & EXT3_DEFM_DEBUG)
		sbi->s_mount_opt |= b->debug;
	if (def & EXT3_DEFM_BSDGROUPS)
		sbi->s_mount_opt |= b->grpid;
	if (def & EXT3_DEFM_UID16)
		sbi->s_mount_opt |= b->no_uid32;
	if (def & EXT3_DEFM_XATTR_USER)
		sbi->s_mount_opt |= b->xattr_user;
	// A value that is neither panic nor continue, even an unknown one, selects the read-only
	// remount.
	if (le16_to_cpu(es->s_errors) == EXT3_ERRORS_PANIC)
		sbi->s_mount_opt |= b->errors_panic;
	else if (le16_to_cpu(es->s_errors) == EXT3_ERRORS_CONTINUE)
		sbi->s_mount_opt |= b->errors_cont;
	else
		sbi->s_mount_opt |= b->errors_ro;
	sbi->s_resuid = le16_to_cpu(es->s_def_resuid);
	sbi->s_resgid = le16_to_cpu(es->s_def_resgid);
	sbi->s_mount_opt |= b->reservation;
}

bool ext_read_geometry(ext_sb_info *sbi, buffer_head *sbh, unsigned long blocksize)
{
	const ext3_super_block *es = sbi->s_es;
	sbi->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
	sbi->s_frags_per_group = le32_to_cpu(es->s_frags_per_group);
	sbi->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
	// s_inode_size must already be set and nonzero. An inode larger than the block gives 0 here,
	// which is refused below before it becomes a divisor.
	sbi->s_inodes_per_block = blocksize / sbi->s_inode_size;
	if (sbi->s_inodes_per_block == 0 || sbi->s_inodes_per_group == 0)
		return false;
	sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
	sbi->s_desc_per_block = blocksize / sizeof(ext3_group_desc);
	sbi->s_sbh = sbh;
	sbi->s_mount_state = le16_to_cpu(es->s_state);
	// Counting trailing zeros gives the logarithm of a power of two: 1024-byte blocks hold 256
	// addresses, so 8 bits.
	sbi->s_addr_per_block_bits = __builtin_ctzl(blocksize / sizeof(u32));
	sbi->s_desc_per_block_bits = __builtin_ctzl(sbi->s_desc_per_block);
	return true;
}

int ext_alloc_group_descs(ext_sb_info *sbi)
{
	// Rounds up, so that a partly filled last block counts: 33 groups at 32 a block need 2. The
	// geometry must have been read before.
	int count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
	sbi->s_group_desc = (buffer_head **)kzalloc(count * sizeof(buffer_head *), GFP_KERNEL);
	if (!sbi->s_group_desc)
		return -ENOMEM;
	for (int i = 0; i < EXT_NR_BG_LOCKS; i++)
		spin_lock_init(&sbi->s_blockgroup_lock->locks[i]);
	return count;
}

int ext_read_group_descs(super_block *sb, ext_sb_info *sbi, const ext_desc_loc *loc, unsigned long logic_sb_block,
			 int count)
{
	for (int i = 0; i < count; i++) {
		unsigned long block = ext_descriptor_loc(loc, logic_sb_block, i);
		// A failed read leaves null in its slot, and the zeroed array keeps the later ones null as
		// well.
		sbi->s_group_desc[i] = __bread(sb->s_bdev, block, sb->s_blocksize);
		if (!sbi->s_group_desc[i])
			return i;
	}
	return count;
}

ext3_group_desc *ext_get_group_desc(super_block *sb, ext_sb_info *sbi, unsigned int group, buffer_head **bh,
				    const char *function, ext_error_fn error)
{
	unsigned long groups = ext_groups_count(sbi);
	if (group >= groups) {
		error(sb, function, "block_group >= groups_count - block_group = %d, groups_count = %lu", group,
		      groups);
		return nullptr;
	}
	// Shift and mask split the number into block and slot: with 32 descriptors a block, group 70
	// is slot 6 of block 2.
	unsigned long group_desc = group >> sbi->s_desc_per_block_bits;
	unsigned long offset = group & (sbi->s_desc_per_block - 1);
	// A grown ext3 replaces the array and frees the old one after a grace
	// period; the buffers in it stay for the whole mount.
	rcu_read_lock();
	buffer_head *gdb = rcu_dereference(sbi->s_group_desc)[group_desc];
	rcu_read_unlock();
	if (!gdb) {
		error(sb, function, "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
		      group, group_desc, offset);
		return nullptr;
	}
	if (bh)
		*bh = gdb;
	return (ext3_group_desc *)gdb->b_data + offset;
}

int ext_init_counters(super_block *sb, ext_sb_info *sbi, ext_get_desc_fn get_desc)
{
	unsigned long n = sbi->s_groups_count;
	// Each counter is set up only if those before it succeeded; after a failure the earlier ones
	// remain, for the caller to dispose of.
	int err = percpu_counter_init(&sbi->s_freeblocks_counter, ext_sum_descs(sb, n, get_desc, EXT_FREE_BLOCKS));
	if (!err)
		err = percpu_counter_init(&sbi->s_freeinodes_counter,
					  ext_sum_descs(sb, n, get_desc, EXT_FREE_INODES));
	if (!err)
		err = percpu_counter_init(&sbi->s_dirs_counter, ext_sum_descs(sb, n, get_desc, EXT_USED_DIRS));
	return err;
}

void ext_init_rsv_windows(ext_sb_info *sbi, const char *fs)
{
	spin_lock_init(&sbi->s_rsv_window_lock);
	// Held until the function returns, so the insertion below also runs under the lock.
	spin_guard g(&sbi->s_rsv_window_lock);
	sbi->s_rsv_window_root = RB_ROOT;
	sbi->s_rsv_window_head.rsv_window._rsv_start = EXT_RESERVE_WINDOW_NOT_ALLOCATED;
	sbi->s_rsv_window_head.rsv_window._rsv_end = EXT_RESERVE_WINDOW_NOT_ALLOCATED;
	sbi->s_rsv_window_head.rsv_alloc_hit = 0;
	sbi->s_rsv_window_head.rsv_goal_size = 0;
	ext_rsv_window_add(&sbi->s_rsv_window_root, &sbi->s_rsv_window_head, fs);
}

// Nobody else reaches the root before its dentry is set, so its size
// and block count need no i_lock here. A root without links would be
// deleted, its blocks freed, by the last release at unmount.
static bool ext_root_usable(const inode *root)
{
	return S_ISDIR(root->i_mode) && root->i_nlink && root->i_blocks && root->i_size;
}

// Takes over the caller's reference to root: the dentry keeps it on success, and the failure paths
// drop it, so the caller must not release it again.
int ext_set_root(super_block *sb, inode *root, const ext_root_msgs *m)
{
	if (IS_ERR(root)) {
		if (m->iget_failed)
			printk("%s", m->iget_failed);
		return PTR_ERR(root);
	}
	if (!ext_root_usable(root)) {
		// Released as a bad inode: a refused volume is neither written
		// back nor, for a root without links, deleted.
		make_bad_inode(root);
		iput(root);
		printk("%s", m->corrupt);
		return -EINVAL;
	}
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		// Without a dentry nothing else owns the reference, so it is dropped here.
		iput(root);
		printk("%s", m->no_dentry);
		return -ENOMEM;
	}
	return 0;
}

int ext_register_fs(const ext_fs_reg *r)
{
	int err = TRY(r->init_xattr());
	*r->cachep = kmem_cache_create(r->cache_name, r->inode_size, 0, SLAB_RECLAIM_ACCOUNT, r->init_once);
	if (!*r->cachep) {
		r->exit_xattr();
		return -ENOMEM;
	}
	// Registration comes last because a mount may arrive as soon as the type is known, and it
	// needs the cache and the attribute handlers. A failure undoes both in reverse order.
	err = register_filesystem(r->type);
	if (err) {
		kmem_cache_destroy(*r->cachep);
		r->exit_xattr();
	}
	return err;
}

// The type goes first, so that no new mount can reach the cache and the handlers while they are
// taken down.
void ext_unregister_fs(const ext_fs_reg *r)
{
	(void)unregister_filesystem(r->type);
	kmem_cache_destroy(*r->cachep);
	r->exit_xattr();
}

}	// extern "C"
