// ext2 inode allocation: the group choice (Orlov with directory debts,
// the old spread, or near the directory), the inode bitmaps, and the
// initial state of a new inode.
#include "fs/ext2/ext2.h"
#include "fs/ext_common/ialloc.h"
#include "fs/ext_common/super.h"
#include "fs/ext2/policy.h"
#include "vorix/backing-dev.h"
#include "vorix/blkdev.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

#define EXT2_FL_DIR_EXTRA (EXT3_DIRSYNC_FL | EXT3_TOPDIR_FL)

static void ext2_release_inode(super_block *sb, int group, int dir)
{
	buffer_head *bh;
	ext3_group_desc *desc = ext2_get_group_desc(sb, group, &bh);
	if (!desc) {
		ext2_error(sb, "ext2_release_inode", "can't get descriptor for group %d", group);
		return;
	}
	spin_lock(ext_bgl_lock(EXT2_SB(sb), group));
	le16_add_cpu(&desc->bg_free_inodes_count, 1);
	if (dir)
		le16_add_cpu(&desc->bg_used_dirs_count, -1);
	spin_unlock(ext_bgl_lock(EXT2_SB(sb), group));
	percpu_counter_inc(&EXT2_SB(sb)->s_freeinodes_counter);
	if (dir)
		percpu_counter_dec(&EXT2_SB(sb)->s_dirs_counter);
	sb->s_dirt = 1;
	mark_buffer_dirty(bh);
}

// Reads every group's counts for the placement decisions.
static ext_group_table ext2_group_stats_read(super_block *sb)
{
	return ext_group_stats_read(sb, EXT2_SB(sb), ext2_get_group_desc, EXT2_SB(sb)->s_debts);
}

extern "C" {

buffer_head *read_inode_bitmap(super_block *sb, unsigned long block_group)
{
	ext3_group_desc *desc = ext2_get_group_desc(sb, block_group, nullptr);
	if (!desc)
		return nullptr;
	return __bread(sb->s_bdev, le32_to_cpu(desc->bg_inode_bitmap), sb->s_blocksize);
}

void ext2_free_inode(struct inode *inode)
{
	super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	int is_directory = S_ISDIR(inode->i_mode);

	if (!is_bad_inode(inode))
		ext2_xattr_delete_inode(inode);
	clear_inode(inode);

	ext3_super_block *es = EXT2_SB(sb)->s_es;
	if (ino < (unsigned long)EXT2_FIRST_INO(sb) || ino > le32_to_cpu(es->s_inodes_count)) {
		ext2_error(sb, "ext2_free_inode", "reserved or nonexistent inode %lu", ino);
		return;
	}
	unsigned long block_group = (ino - 1) / EXT2_INODES_PER_GROUP(sb);
	unsigned long bit = (ino - 1) % EXT2_INODES_PER_GROUP(sb);
	buffer_head *bitmap_bh = read_inode_bitmap(sb, block_group);
	if (!bitmap_bh)
		return;
	if (!ext2_clear_bit_atomic(bit, (u8 *)bitmap_bh->b_data))
		ext2_error(sb, "ext2_free_inode", "bit already cleared for inode %lu", ino);
	else
		ext2_release_inode(sb, block_group, is_directory);
	mark_buffer_dirty(bitmap_bh);
	if (sb->s_flags & MS_SYNCHRONOUS)
		(void)sync_dirty_buffer(bitmap_bh);
	brelse(bitmap_bh);
}

// The state of a new inode numbered ino in group: owner and group by the
// directory's rules, times, empty block map, the flags it inherits.
static void ext2_init_new_inode(struct inode *inode, struct inode *dir, int mode, unsigned long ino, long group)
{
	super_block *sb = inode->i_sb;
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext2_inode_info *ei = EXT2_I(inode);
	ext2_inode_unshared(ei);

	ext_init_new_inode_ids(sb, inode, dir, mode, ino, test_opt(sb, GRPID));
	memset(ei->i_data, 0, sizeof(ei->i_data));
	ei->i_flags = EXT2_I(dir)->i_flags & EXT2_FL_INHERITED;
	if (S_ISREG(mode))
		ei->i_flags &= EXT2_REG_FLMASK;
	else if (!S_ISDIR(mode))
		ei->i_flags &= EXT2_OTHER_FLMASK;
	ei->i_faddr = 0;
	ei->i_frag_no = 0;
	ei->i_frag_size = 0;
	ei->i_file_acl = 0;
	ei->i_dir_acl = 0;
	ei->i_dtime = 0;
	ei->i_block_alloc_info = nullptr;
	ei->i_block_group = group;
	ei->i_dir_start_lookup = 0;
	ei->i_state = EXT2_STATE_NEW;
	ext2_set_inode_flags(inode);
	spin_lock(&sbi->s_next_gen_lock);
	inode->i_generation = sbi->s_next_generation++;
	spin_unlock(&sbi->s_next_gen_lock);
}

// Claims a clear bit in the inode bitmaps, from group on through every
// group (wrapping): its number within *group, whose descriptor it leaves
// in *gdp and *bh2; -EIO or -ENOSPC.
static long ext2_claim_inode(super_block *sb, long *group, ext3_group_desc **gdp, buffer_head **bh2)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	for (unsigned long i = 0; i < sbi->s_groups_count; i++) {
		*gdp = ext2_get_group_desc(sb, *group, bh2);
		bh_ref bitmap_bh(read_inode_bitmap(sb, *group));
		if (!*gdp || !bitmap_bh)
			return -EIO;
		unsigned long ino = 0;
		for (;;) {
			ino = find_next_zero_bit((unsigned long *)bitmap_bh->b_data, EXT2_INODES_PER_GROUP(sb), ino);
			if (ino >= EXT2_INODES_PER_GROUP(sb))
				break;
			if (!ext2_set_bit_atomic(ino, (u8 *)bitmap_bh->b_data)) {
				mark_buffer_dirty(bitmap_bh.get());
				if (sb->s_flags & MS_SYNCHRONOUS)
					(void)sync_dirty_buffer(bitmap_bh.get());
				return ino;
			}
			if (++ino >= EXT2_INODES_PER_GROUP(sb))
				break;
		}
		if (++*group == (long)sbi->s_groups_count)
			*group = 0;
	}
	return -ENOSPC;
}

// The group's free inode, directory and debt counts for a new inode.
static void ext2_account_new_inode(super_block *sb, ext3_group_desc *gdp, buffer_head *bh2, long group, int mode)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	percpu_counter_add(&sbi->s_freeinodes_counter, -1);
	if (S_ISDIR(mode))
		percpu_counter_inc(&sbi->s_dirs_counter);
	spin_lock(ext_bgl_lock(sbi, group));
	le16_add_cpu(&gdp->bg_free_inodes_count, -1);
	if (S_ISDIR(mode)) {
		if (sbi->s_debts[group] < 255)
			sbi->s_debts[group]++;
		le16_add_cpu(&gdp->bg_used_dirs_count, 1);
	} else if (sbi->s_debts[group])
		sbi->s_debts[group]--;
	spin_unlock(ext_bgl_lock(sbi, group));
	sb->s_dirt = 1;
	mark_buffer_dirty(bh2);
}

static struct inode *ext2_new_inode_failed(struct inode *inode, long err)
{
	make_bad_inode(inode);
	iput(inode);
	return ERR_PTR(err);
}

struct inode *ext2_new_inode(struct inode *dir, int mode)
{
	super_block *sb = dir->i_sb;
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext3_super_block *es = sbi->s_es;
	buffer_head *bh2;
	ext3_group_desc *gdp;
	long group;

	struct inode *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	{
		ext_group_table t = ext2_group_stats_read(sb);
		if (!t.g)
			return ext2_new_inode_failed(inode, -ENOMEM);
		group = ext_find_inode_group(sb, sbi, &t, dir, EXT2_I(dir)->i_block_group, EXT2_I(dir)->i_flags, mode,
					     test_opt(sb, OLDALLOC));
		kfree(t.g);
	}
	if (group < 0)
		return ext2_new_inode_failed(inode, -ENOSPC);
	long bit = ext2_claim_inode(sb, &group, &gdp, &bh2);
	if (bit < 0)
		return ext2_new_inode_failed(inode, bit);

	unsigned long ino = bit + group * EXT2_INODES_PER_GROUP(sb) + 1;
	if (ino < (unsigned long)EXT2_FIRST_INO(sb) || ino > le32_to_cpu(es->s_inodes_count)) {
		ext2_error(sb, "ext2_new_inode", "reserved inode or inode > inodes count - block_group = %d,inode=%lu",
			   (int)group, ino);
		return ext2_new_inode_failed(inode, -EIO);
	}
	ext2_account_new_inode(sb, gdp, bh2, group, mode);
	ext2_init_new_inode(inode, dir, mode, ino, group);
	if (insert_inode_locked(inode) < 0) {
		// A live inode of this number had its bit clear: the bit and
		// the free count are right now, the directory count is not;
		// the new inode goes without the delete path, which would write
		// over the live one's slot.
		ext2_error(sb, "ext2_new_inode", "inode %lu in use but free in its bitmap", ino);
		if (S_ISDIR(mode)) {
			spin_lock(ext_bgl_lock(sbi, group));
			le16_add_cpu(&gdp->bg_used_dirs_count, -1);
			spin_unlock(ext_bgl_lock(sbi, group));
			percpu_counter_dec(&sbi->s_dirs_counter);
			mark_buffer_dirty(bh2);
		}
		make_bad_inode(inode);
		inode->i_nlink = 0;
		unlock_new_inode(inode);
		iput(inode);
		return ERR_PTR(-EINVAL);
	}
	mark_inode_dirty(inode);
	// The inode's table block is about to be written: start reading it.
	backing_dev_info *bdi = sb->s_bdev ? blk_get_backing_dev_info(sb->s_bdev) : nullptr;
	if (bdi && !bdi_read_congested(bdi) && !bdi_write_congested(bdi)) {
		unsigned long offset = ((ino - 1) % EXT2_INODES_PER_GROUP(sb)) * EXT2_INODE_SIZE(sb);
		__breadahead(sb->s_bdev, le32_to_cpu(gdp->bg_inode_table) + (offset >> EXT2_BLOCK_SIZE_BITS(sb)),
			     sb->s_blocksize);
	}
	return inode;
}

unsigned long ext2_count_free_inodes(super_block *sb)
{
	return ext_sum_descs(sb, EXT2_SB(sb)->s_groups_count, ext2_get_group_desc, EXT_FREE_INODES);
}

unsigned long ext2_count_dirs(super_block *sb)
{
	return ext_sum_descs(sb, EXT2_SB(sb)->s_groups_count, ext2_get_group_desc, EXT_USED_DIRS);
}

}	// extern "C"
