// ext2 block allocation: goal-directed search of the block bitmaps, group
// descriptor counts under the group locks, and freeing.
#include "fs/ext2/ext2.h"
#include "fs/ext_common/balloc.h"
#include "fs/ext_common/mount.h"
#include "fs/ext_common/super.h"
#include "fs/ext2/policy.h"
#include "fs/ext2/balloc_rsv.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

// Allocates and frees ext2 blocks by changing bits in a group's bitmap, then bringing the group
// descriptor, the filesystem-wide free counter and the inode's byte count into line. Allocation
// charges the inode first, searches group by group from a goal, and refunds what it did not get.
// Freeing clears bits one group at a time and credits just the bits that were really set. Both
// paths change descriptor counts through one helper that takes the group's lock, and they write
// the bitmap out at once on synchronous mounts.
static void group_adjust_blocks(super_block *sb, int group_no, ext3_group_desc *desc, buffer_head *bh, int count)
{
	if (count) {
		ext2_sb_info *sbi = EXT2_SB(sb);
		spin_lock(ext_bgl_lock(sbi, group_no));
		le16_add_cpu(&desc->bg_free_blocks_count, (s16)count);
		spin_unlock(ext_bgl_lock(sbi, group_no));
		sb->s_dirt = 1;
		mark_buffer_dirty(bh);
	}
}

static int ext2_valid_block_bitmap(super_block *sb, ext3_group_desc *desc, unsigned int block_group,
				   buffer_head *bh)
{
	bool ok = ext_block_bitmap_marks_metadata(desc, (const u8 *)bh->b_data, ext2_group_first_block_no(sb, block_group),
						  EXT2_BLOCKS_PER_GROUP(sb), EXT2_SB(sb)->s_itb_per_group);
	if (!ok)
		ext2_error(sb, __func__, "Invalid block bitmap - block_group = %d, block = %lu", block_group,
			   (unsigned long)le32_to_cpu(desc->bg_block_bitmap));
	return ok;
}

// True when the caller may take a block: the reserved blocks are kept for
// the reserved user and group and for the resource capability.
static bool ext2_has_free_blocks(ext2_sb_info *sbi)
{
	s64 free_blocks = percpu_counter_read_positive(&sbi->s_freeblocks_counter);
	s64 root_blocks = le32_to_cpu(sbi->s_es->s_r_blocks_count);
	if (free_blocks < root_blocks + 1 && !capable(CAP_SYS_RESOURCE) && sbi->s_resuid != current_fsuid() &&
	    (sbi->s_resgid == 0 || !in_group_p(sbi->s_resgid)))
		return false;
	return true;
}

extern "C" {

ext3_group_desc *ext2_get_group_desc(super_block *sb, unsigned int block_group, buffer_head **bh)
{
	return ext_get_group_desc(sb, EXT2_SB(sb), block_group, bh, "ext2_get_group_desc", ext2_error);
}

// Returns a buffer reference that the caller must drop with brelse, or null when the descriptor,
// the buffer or the read fails.
buffer_head *read_block_bitmap(super_block *sb, unsigned int block_group)
{
	ext3_group_desc *desc = ext2_get_group_desc(sb, block_group, nullptr);
	if (!desc)
		return nullptr;
	ext2_fsblk_t bitmap_blk = le32_to_cpu(desc->bg_block_bitmap);
	buffer_head *bh = __getblk(sb->s_bdev, bitmap_blk, sb->s_blocksize);
	if (!bh)
		return nullptr;
	// A buffer that is already up to date returns here without validation. Otherwise it comes back
	// locked, as bh_submit_read expects.
	if (bh_uptodate_or_lock(bh))
		return bh;
	if (bh_submit_read(bh) < 0) {
		brelse(bh);
		return nullptr;
	}
	// Checked after a fresh read; a damaged bitmap is reported and used.
	(void)ext2_valid_block_bitmap(sb, desc, block_group, bh);
	return bh;
}

// A failed allocation is not an error: the null pointer is stored, and ext2_new_blocks then works
// without a reservation window. GFP_NOFS keeps memory reclaim from re-entering the filesystem.
void ext2_init_block_alloc_info(struct inode *inode)
{
	ext2_block_alloc_info *info = (ext2_block_alloc_info *)kzalloc(sizeof(*info), GFP_NOFS);
	if (info) {
		info->rsv_window_node.rsv_start = EXT2_RESERVE_WINDOW_NOT_ALLOCATED;
		info->rsv_window_node.rsv_end = EXT2_RESERVE_WINDOW_NOT_ALLOCATED;
		// A goal size of 0 turns windows off for this inode, since ext2_new_blocks uses the node
		// only when the size is above zero.
		info->rsv_window_node.rsv_goal_size =
			test_opt(inode->i_sb, RESERVATION) ? EXT2_DEFAULT_RESERVE_BLOCKS : 0;
		info->rsv_window_node.rsv_alloc_hit = 0;
		info->last_alloc_logical_block = 0;
		info->last_alloc_physical_block = 0;
	}
	EXT2_I(inode)->i_block_alloc_info = info;
}

static constinit const ext_free_ops ext2_free_ops = {
	.function = "ext2_free_blocks",
	.read_bitmap = read_block_bitmap,
	.get_desc = ext2_get_group_desc,
	.error = ext2_error,
	.bg_has_super = ext2_bg_has_super,
	.bg_num_gdb = ext2_group_desc_blocks,
};

void ext2_free_blocks(struct inode *inode, unsigned long block, unsigned long count)
{
	super_block *sb = inode->i_sb;
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext3_super_block *es = sbi->s_es;
	unsigned long freed = 0;

	if (!ext_blocks_in_datazone(es, block, count)) {
		ext2_error(sb, "ext2_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu", block,
			   count);
		return;
	}
	while (count) {
		// A range may cross groups, so each round handles one group's part. If 2 of 5 blocks fit
		// in the first group, overflow is 3 and the next round starts 2 blocks further on.
		const ext_group_span span = ext_split_at_group(es, EXT2_BLOCKS_PER_GROUP(sb), block, count);
		unsigned long block_group = span.group, bit = span.bit, here = span.here, overflow = count - here;
		ext_freeing f;
		// Failure ends the loop but not the function: groups already processed still reach the
		// counter and the inode below.
		if (!ext_free_group_get(sb, sbi, &ext2_free_ops, &span, block, &f))
			break;
		buffer_head *bitmap_bh = f.bitmap_bh, *gd_bh = f.gd_bh;
		ext3_group_desc *desc = f.desc;
		unsigned long group_freed = 0;
		// A block freed twice is a map naming it twice: reported, and not
		// counted again.
		for (unsigned long i = 0; i < here; i++) {
			if (ext2_clear_bit_atomic(bit + i, (u8 *)bitmap_bh->b_data))
				group_freed++;
			else
				ext2_error(sb, "ext2_free_blocks", "bit already cleared for block %lu", block + i);
		}
		mark_buffer_dirty(bitmap_bh);
		if (sb->s_flags & MS_SYNCHRONOUS)
			(void)sync_dirty_buffer(bitmap_bh);
		group_adjust_blocks(sb, block_group, desc, gd_bh, group_freed);
		freed += group_freed;
		brelse(bitmap_bh);
		block += here;
		count = overflow;
	}
	if (freed) {
		percpu_counter_add(&sbi->s_freeblocks_counter, freed);
		sb->s_dirt = 1;
	}
	// Uses freed rather than the requested count, so blocks whose bits were already clear are not
	// taken off the inode. Three freed blocks of 1024 bytes subtract 3072.
	inode_sub_bytes(inode, (loff_t)freed << sb->s_blocksize_bits);
	mark_inode_dirty(inode);
}

// On entry *count is the number of blocks wanted; on success it becomes the number obtained, which
// may be smaller, and the first block is returned. On failure *count is left alone, because the
// refund at the end depends on it.
ext2_fsblk_t ext2_new_blocks(struct inode *inode, ext2_fsblk_t goal, unsigned long *count, int *errp)
{
	super_block *sb = inode->i_sb;
	// Every 0 returned comes with an error, this one too.
	*errp = -ENOSPC;
	if (!sb) {
		printk("ext2_new_blocks: nonexistent device");
		return 0;
	}
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext3_super_block *es = sbi->s_es;
	unsigned long num = *count;
	unsigned long ngroups = sbi->s_groups_count;
	unsigned long first_data = le32_to_cpu(es->s_first_data_block);
	unsigned long blocks_count = le32_to_cpu(es->s_blocks_count);

	// The whole request is charged up front; what is not obtained is
	// given back below.
	inode_add_bytes(inode, (loff_t)num << sb->s_blocksize_bits);
	ext2_reserve_window_node *my_rsv = nullptr;
	unsigned short windowsz = 0;
	ext2_block_alloc_info *block_i = EXT2_I(inode)->i_block_alloc_info;
	if (block_i) {
		windowsz = block_i->rsv_window_node.rsv_goal_size;
		if (windowsz > 0)
			my_rsv = &block_i->rsv_window_node;
	}
	if (!ext2_has_free_blocks(sbi))
		goto out;
	if (goal < first_data || goal >= blocks_count)
		goal = first_data;
	for (;;) {
		// With first_data 1 and 8192 blocks per group, goal 20000 gives group 2 and offset 3615.
		unsigned long group_no = (goal - first_data) / EXT2_BLOCKS_PER_GROUP(sb);
		long grp_goal = (goal - first_data) % EXT2_BLOCKS_PER_GROUP(sb);
		long grp_alloc = -1;
		buffer_head *bitmap_bh = nullptr, *gdp_bh;
		ext3_group_desc *gdp = nullptr;
		// Runs ngroups + 1 times so the goal group is tried twice, first from the goal and last
		// with no goal. Starting at group 2 of 4, the order is 2, 3, 0, 1, 2.
		for (unsigned long pass = 0; pass <= ngroups; pass++) {
			if (pass) {
				if (++group_no >= ngroups)
					group_no = 0;
				grp_goal = -1;
			}
			gdp = ext2_get_group_desc(sb, group_no, &gdp_bh);
			if (!gdp) {
				*errp = -EIO;
				goto out;
			}
			unsigned free_blocks = le16_to_cpu(gdp->bg_free_blocks_count);
			// A goal group too full for a new window: this allocation
			// goes without one, in every group.
			if (!pass && my_rsv && free_blocks > 0 && free_blocks < windowsz &&
			    my_rsv->rsv_end == EXT2_RESERVE_WINDOW_NOT_ALLOCATED) {
				my_rsv = nullptr;
				windowsz = 0;
			}
			// Later groups must have more than half a window free: with a window of 8, a group
			// with 4 free blocks is skipped.
			if (pass && my_rsv && free_blocks <= (unsigned)(windowsz / 2))
				continue;
			if (!free_blocks && (!pass || my_rsv))
				continue;
			bitmap_bh = read_block_bitmap(sb, group_no);
			if (!bitmap_bh) {
				*errp = -EIO;
				goto out;
			}
			// Reset for each group because the call below may change num.
			num = *count;
			grp_alloc = ext2_try_to_allocate_with_rsv(sb, group_no, bitmap_bh, grp_goal, my_rsv, &num);
			if (grp_alloc >= 0)
				break;
			brelse(bitmap_bh);
			bitmap_bh = nullptr;
		}
		if (grp_alloc < 0) {
			// The windows can hide free blocks: once more without one.
			if (my_rsv) {
				// Happens at most once, as my_rsv stays null afterwards; the search restarts from
				// the original goal.
				my_rsv = nullptr;
				windowsz = 0;
				continue;
			}
			goto out;
		}
		ext2_fsblk_t ret_block = grp_alloc + ext2_group_first_block_no(sb, group_no);
		if (ext_in_system_zone(gdp, ret_block, num, sbi->s_itb_per_group)) {
			ext2_error(sb, "ext2_new_blocks", "Allocating block in system zone - blocks from %lu, length %lu",
				   ret_block, num);
			// The bits stay set, so the next search moves past them.
			brelse(bitmap_bh);
			continue;
		}
		if (ret_block + num - 1 >= blocks_count) {
			ext2_error(sb, "ext2_new_blocks", "block(%lu) >= blocks count(%d) - block_group = %lu, es == %p ",
				   ret_block, (int)blocks_count, group_no, (void *)es);
			brelse(bitmap_bh);
			goto out;
		}
		group_adjust_blocks(sb, group_no, gdp, gdp_bh, -(int)num);
		percpu_counter_add(&sbi->s_freeblocks_counter, -(s64)num);
		mark_buffer_dirty(bitmap_bh);
		if (sb->s_flags & MS_SYNCHRONOUS)
			(void)sync_dirty_buffer(bitmap_bh);
		brelse(bitmap_bh);
		*errp = 0;
		// Refunds the shortfall: 8 blocks wanted and 5 obtained returns 3 blocks' worth of bytes.
		if (num < *count)
			inode_sub_bytes(inode, (loff_t)(*count - num) << sb->s_blocksize_bits);
		*count = num;
		return ret_block;
	}
out:
	// Nothing was allocated: the whole charge goes back.
	inode_sub_bytes(inode, (loff_t)*count << sb->s_blocksize_bits);
	return 0;
}

ext2_fsblk_t ext2_new_block(struct inode *inode, unsigned long goal, int *errp)
{
	unsigned long count = 1;
	return ext2_new_blocks(inode, goal, &count, errp);
}

// Adds up the group descriptors instead of reading the per-CPU counter that the allocator checks.
unsigned long ext2_count_free_blocks(super_block *sb)
{
	return ext_sum_descs(sb, EXT2_SB(sb)->s_groups_count, ext2_get_group_desc, EXT_FREE_BLOCKS);
}

int ext2_bg_has_super(super_block *sb, int group)
{
	// Without the sparse feature every group holds a superblock copy.
	if (EXT2_HAS_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER) && !ext3_group_sparse(group))
		return 0;
	return 1;
}

unsigned long ext2_bg_num_gdb(super_block *sb, int group)
{
	return ext2_bg_has_super(sb, group) ? EXT2_SB(sb)->s_gdb_count : 0;
}

unsigned long ext2_group_desc_blocks(super_block *sb, int group)
{
	// With meta groups each group of descriptors sits at the head of the
	// first, second and last group it describes.
	unsigned long metagroup = (unsigned long)group / EXT2_SB(sb)->s_desc_per_block;
	if (!EXT2_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_META_BG) ||
	    metagroup < le32_to_cpu(EXT2_SB(sb)->s_es->s_first_meta_bg))
		return ext2_bg_num_gdb(sb, group);
	unsigned long first = metagroup * EXT2_SB(sb)->s_desc_per_block, g = (unsigned long)group;
	// Yields 1 or 0. With 32 descriptors per block, metagroup 2 starts at group 64, so groups 64,
	// 65 and 95 give 1 and group 70 gives 0.
	return g == first || g == first + 1 || g == first + EXT2_SB(sb)->s_desc_per_block - 1;
}

}	// extern "C"
