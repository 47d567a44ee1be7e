// ext3 block allocation: a goal-directed search of the group bitmaps in
// which a block freed by a transaction that has not committed yet stays
// taken (its bit is still set in the journal's committed copy), so that a
// crash can never leave it owned twice.
#include "fs/ext3/ext3.h"
#include "fs/ext_common/balloc.h"
#include "fs/ext_common/super.h"
#include "fs/ext2/policy.h"
#include "vorix/bitops.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/journal-head.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

// The group's own metadata must show as used, or the map is damaged.
static bool ext3_valid_block_bitmap(super_block *sb, const ext3_group_desc *desc, unsigned int block_group,
				    const buffer_head *bh)
{
	bool ok = ext_block_bitmap_marks_metadata(desc, (const u8 *)bh->b_data, ext3_group_first_block_no(sb, block_group),
						  EXT3_BLOCKS_PER_GROUP(sb), EXT3_SB(sb)->s_itb_per_group);
	if (!ok)
		ext3_error(sb, "ext3_read_block_bitmap", "Invalid block bitmap - block_group = %d, block = %lu",
			   block_group, (unsigned long)le32_to_cpu(desc->bg_block_bitmap));
	return ok;
}

extern "C" buffer_head *ext3_read_block_bitmap(super_block *sb, unsigned int block_group)
{
	ext3_group_desc *desc = ext3_get_group_desc(sb, block_group, nullptr);
	if (!desc)
		return nullptr;
	ext3_fsblk_t bitmap_blk = le32_to_cpu(desc->bg_block_bitmap);
	buffer_head *bh = ext3_sb_getblk(sb, bitmap_blk);
	if (bh && !bh_uptodate_or_lock(bh)) {
		if (bh_submit_read(bh) < 0) {
			brelse(bh);
			bh = nullptr;
		} else {
			// Checked once, after the read; a damaged map is reported
			// and used all the same: the system-zone check of the
			// allocator keeps the group's metadata from being handed
			// out, and frees in the group still reach it.
			(void)ext3_valid_block_bitmap(sb, desc, block_group, bh);
		}
	}
	if (!bh)
		ext3_error(sb, "ext3_read_block_bitmap", "Cannot read block bitmap - block_group = %d, block_bitmap = %u",
			   block_group, (unsigned)bitmap_blk);
	return bh;
}

extern "C" ext3_fsblk_t ext3_count_free_blocks(super_block *sb)
{
	return ext_sum_descs(sb, ext_groups_count(EXT3_SB(sb)), ext3_get_group_desc, EXT_FREE_BLOCKS);
}

static ext_rsv_tree ext3_rsv_tree(super_block *sb)
{
	return {&EXT3_SB(sb)->s_rsv_window_root, &EXT3_SB(sb)->s_rsv_window_lock, "ext3"};
}

extern "C" void ext3_rsv_window_add(super_block *sb, ext3_reserve_window_node *rsv)
{
	ext_rsv_window_add(&EXT3_SB(sb)->s_rsv_window_root, rsv, "ext3");
}

extern "C" void ext3_init_block_alloc_info(struct inode *inode)
{
	ext3_block_alloc_info *info = (ext3_block_alloc_info *)kzalloc(sizeof(*info), GFP_NOFS);
	if (info) {
		info->rsv_window_node.rsv_window._rsv_start = EXT3_RESERVE_WINDOW_NOT_ALLOCATED;
		info->rsv_window_node.rsv_window._rsv_end = EXT3_RESERVE_WINDOW_NOT_ALLOCATED;
		info->rsv_window_node.rsv_goal_size =
			ext3_test_opt(inode->i_sb, RESERVATION) ? EXT3_DEFAULT_RESERVE_BLOCKS : 0;
	}
	EXT3_I(inode)->i_block_alloc_info = info;
}

extern "C" void ext3_discard_reservation(struct inode *inode)
{
	ext3_block_alloc_info *info = EXT3_I(inode)->i_block_alloc_info;
	if (!info)
		return;
	ext_rsv_tree t = ext3_rsv_tree(inode->i_sb);
	ext_discard_reservation(&t, &info->rsv_window_node);
}

static constinit const ext_free_ops ext3_free_ops = {
	.function = "ext3_free_blocks",
	.read_bitmap = ext3_read_block_bitmap,
	.get_desc = ext3_get_group_desc,
	.error = ext3_error,
	.bg_has_super = ext3_bg_has_super,
	.bg_num_gdb = ext3_bg_num_gdb,
};

extern "C" void ext3_free_blocks_sb(journal_handle *handle, super_block *sb, ext3_fsblk_t block, unsigned long count,
				    unsigned long *pdquot_freed_blocks)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	*pdquot_freed_blocks = 0;

	if (!ext_blocks_in_datazone(es, block, count)) {
		ext3_error(sb, "ext3_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu", block,
			   count);
		return;
	}
	while (count) {
		const ext_group_span span = ext_split_at_group(es, EXT3_BLOCKS_PER_GROUP(sb), block, count);
		unsigned long block_group = span.group, bit = span.bit, here = span.here, overflow = count - here;
		ext_freeing f;
		if (!ext_free_group_get(sb, sbi, &ext3_free_ops, &span, block, &f))
			return;
		buffer_head *bitmap_bh = f.bitmap_bh, *gd_bh = f.gd_bh;
		ext3_group_desc *desc = f.desc;
		// Undo access keeps the committed copy of the bitmap, in which
		// these blocks stay taken until the transaction commits.
		int err = ext3_journal_get_undo_access(handle, bitmap_bh);
		if (!err)
			err = ext3_journal_get_write_access(handle, gd_bh);
		if (err) {
			brelse(bitmap_bh);
			ext3_std_error(sb, err);
			return;
		}
		journal_head *jh = bh2jh(bitmap_bh);
		unsigned long group_freed = 0;
		jbd_lock_bh_state(bitmap_bh);
		for (unsigned long i = 0; i < here; i++) {
			if (jh->b_committed_data && !ext2_test_bit(bit + i, (u8 *)jh->b_committed_data))
				ext2_set_bit_atomic(bit + i, (u8 *)jh->b_committed_data);
			if (!ext2_clear_bit_atomic(bit + i, (u8 *)bitmap_bh->b_data)) {
				jbd_unlock_bh_state(bitmap_bh);
				ext3_error(sb, __func__, "bit already cleared for block %lu", block + i);
				jbd_lock_bh_state(bitmap_bh);
			} else {
				group_freed++;
			}
		}
		jbd_unlock_bh_state(bitmap_bh);
		spin_lock(ext_bgl_lock(sbi, block_group));
		le16_add_cpu(&desc->bg_free_blocks_count, (s16)group_freed);
		spin_unlock(ext_bgl_lock(sbi, block_group));
		percpu_counter_add(&sbi->s_freeblocks_counter, group_freed);
		err = ext3_journal_dirty_metadata(handle, bitmap_bh);
		int ret = ext3_journal_dirty_metadata(handle, gd_bh);
		if (!err)
			err = ret;
		*pdquot_freed_blocks += group_freed;
		brelse(bitmap_bh);
		if (err) {
			ext3_std_error(sb, err);
			return;
		}
		block += here;
		count = overflow;
	}
	sb->s_dirt = 1;
}

extern "C" void ext3_free_blocks(journal_handle *handle, struct inode *inode, ext3_fsblk_t block,
				 unsigned long count)
{
	unsigned long freed;
	if (!inode->i_sb) {
		printk("ext3_free_blocks: nonexistent device");
		return;
	}
	ext3_free_blocks_sb(handle, inode->i_sb, block, count, &freed);
	if (freed)
		inode_sub_bytes(inode, (loff_t)freed << inode->i_sb->s_blocksize_bits);
}

static bool ext3_has_free_blocks(ext3_sb_info *sbi)
{
	s64 free_blocks = percpu_counter_read_positive(&sbi->s_freeblocks_counter);
	s64 root_blocks = le32_to_cpu(sbi->s_es->s_r_blocks_count);
	if (free_blocks < root_blocks + 1 && !capable(CAP_SYS_RESOURCE) && sbi->s_resuid != current_fsuid() &&
	    (sbi->s_resgid == 0 || !in_group_p(sbi->s_resgid)))
		return false;
	return true;
}

// A commit may free blocks that deleted files held: retry up to three
// times after forcing one.
extern "C" int ext3_should_retry_alloc(super_block *sb, int *retries)
{
	if (!ext3_has_free_blocks(EXT3_SB(sb)) || (*retries)++ > 3)
		return 0;
	return journal_force_commit_nested(EXT3_SB(sb)->s_journal);
}

// Free in the bitmap and in the committed copy, if there is one.
static bool ext3_test_allocatable(long nr, buffer_head *bh)
{
	if (ext2_test_bit(nr, (const u8 *)bh->b_data))
		return false;
	jbd_lock_bh_state(bh);
	journal_head *jh = buffer_jbd(bh) ? bh2jh(bh) : nullptr;
	bool ret = !jh || !jh->b_committed_data || !ext2_test_bit(nr, (const u8 *)jh->b_committed_data);
	jbd_unlock_bh_state(bh);
	return ret;
}

// Takes one usable block: set in the bitmap atomically, refused when
// another allocator set it first or the committed copy still holds it.
static bool ext3_claim_block(buffer_head *bitmap_bh, long nr)
{
	jbd_lock_bh_state(bitmap_bh);
	bool taken = ext2_set_bit_atomic(nr, (u8 *)bitmap_bh->b_data);
	journal_head *jh = buffer_jbd(bitmap_bh) ? bh2jh(bitmap_bh) : nullptr;
	bool committed = jh && jh->b_committed_data && ext2_test_bit(nr, (const u8 *)jh->b_committed_data);
	if (!taken && committed)
		ext2_clear_bit_atomic(nr, (u8 *)bitmap_bh->b_data);
	jbd_unlock_bh_state(bitmap_bh);
	return !taken && !committed;
}

// The search inside a range: near the goal, then a whole free byte.
static long ext3_find_next_usable(void *bh, long start, long end)
{
	buffer_head *bitmap_bh = (buffer_head *)bh;
	for (long nr = start; nr < end;) {
		long next = ext2_find_next_usable_block(nr, (const u8 *)bitmap_bh->b_data, end);
		if (next < 0 || ext3_test_allocatable(next, bitmap_bh))
			return next;
		nr = next + 1;
	}
	return -1;
}

// A new window's first block: the first one from start on free in the
// bitmap and in the committed copy, searched bit by bit so that a window
// begins at the free block nearest its start.
static long ext3_rsv_search_usable(void *bh, long start, long end)
{
	buffer_head *bitmap_bh = (buffer_head *)bh;
	for (long nr = start; nr < end; nr++) {
		nr = ext2_bitmap_search_next_usable_block(nr, (const u8 *)bitmap_bh->b_data, end);
		if (nr < 0 || ext3_test_allocatable(nr, bitmap_bh))
			return nr;
	}
	return -1;
}

// A run of up to *count blocks in [start, end) from the goal on. A usable
// goal is taken as it is; a block found by searching past it is moved,
// without a window, back over up to 7 free blocks before it, so that the
// run begins where the free area does.
static long ext3_rsv_alloc(void *bh, long goal, long start, long end, unsigned long *count, bool step_back)
{
	buffer_head *bitmap_bh = (buffer_head *)bh;
	long nr = goal < start ? start : goal, got;
	for (;;) {
		if (nr >= end)
			return -1;
		got = nr;
		if (!ext3_test_allocatable(got, bitmap_bh)) {
			got = ext3_find_next_usable(bitmap_bh, nr, end);
			if (got < 0)
				return -1;
			for (int i = 0; step_back && i < 7 && got > start && ext3_test_allocatable(got - 1, bitmap_bh);
			     i++)
				got--;
		}
		if (ext3_claim_block(bitmap_bh, got))
			break;
		nr = got + 1;
	}
	unsigned long num = 1;
	while (num < *count && got + (long)num < end && ext3_test_allocatable(got + (long)num, bitmap_bh) &&
	       ext3_claim_block(bitmap_bh, got + (long)num))
		num++;
	*count = num;
	return got;
}

static long ext3_try_to_allocate(super_block *sb, unsigned group, buffer_head *bitmap_bh, long grp_goal,
				 ext3_reserve_window_node *my_rsv, unsigned long *count)
{
	ext3_fsblk_t first = ext3_group_first_block_no(sb, group);
	long size = EXT3_BLOCKS_PER_GROUP(sb);
	ext3_fsblk_t blocks = le32_to_cpu(EXT3_SB(sb)->s_es->s_blocks_count);
	if (first + size > blocks)
		size = blocks - first;
	if (grp_goal >= size)
		grp_goal = -1;
	ext_rsv_group g = {
		.first_block = first,
		.blocks_per_group = (long)EXT3_BLOCKS_PER_GROUP(sb),
		.size = size,
		.try_to_allocate = ext3_rsv_alloc,
		.first_free = ext3_rsv_search_usable,
		.ctx = bitmap_bh,
	};
	ext_rsv_tree t = ext3_rsv_tree(sb);
	return ext_try_to_allocate_with_rsv(&t, &g, grp_goal, my_rsv, count);
}

extern "C" ext3_fsblk_t ext3_new_blocks(journal_handle *handle, struct inode *inode, ext3_fsblk_t goal,
					unsigned long *count, int *errp)
{
	super_block *sb = inode->i_sb;
	if (!sb) {
		printk("ext3_new_block: nonexistent device");
		*errp = -ENOSPC;
		return 0;
	}
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	const unsigned long ngroups = ext_groups_count(sbi);
	const unsigned long first_data = le32_to_cpu(es->s_first_data_block);
	const unsigned long blocks_count = le32_to_cpu(es->s_blocks_count);
	unsigned long num = *count;
	int fatal = 0;
	*errp = -ENOSPC;

	// The whole request is charged up front; what is not obtained goes back.
	inode_add_bytes(inode, (loff_t)*count << sb->s_blocksize_bits);
	ext3_block_alloc_info *info = EXT3_I(inode)->i_block_alloc_info;
	ext3_reserve_window_node *my_rsv = nullptr;
	unsigned short windowsz = 0;
	if (info && info->rsv_window_node.rsv_goal_size) {
		my_rsv = &info->rsv_window_node;
		windowsz = my_rsv->rsv_goal_size;
	}
	if (!ext3_has_free_blocks(sbi))
		goto out;
	if (goal < first_data || goal >= blocks_count)
		goal = first_data;
	for (;;) {
		unsigned long group_no = (goal - first_data) / EXT3_BLOCKS_PER_GROUP(sb);
		long grp_goal = (goal - first_data) % EXT3_BLOCKS_PER_GROUP(sb);
		long grp_alloc = -1;
		buffer_head *bitmap_bh = nullptr, *gd_bh = nullptr;
		ext3_group_desc *gdp = nullptr;
		// The goal group first, then every group once around (the goal
		// group last again, without its goal).
		for (unsigned long pass = 0; pass <= ngroups; pass++) {
			if (pass) {
				if (++group_no >= ngroups)
					group_no = 0;
				grp_goal = -1;
			}
			gdp = ext3_get_group_desc(sb, group_no, &gd_bh);
			if (!gdp) {
				*errp = -EIO;
				goto out;
			}
			unsigned free_blocks = le16_to_cpu(gdp->bg_free_blocks_count);
			// A goal group too full for a new window: this allocation
			// goes without one, in every group.
			if (!pass && my_rsv && free_blocks > 0 && free_blocks < windowsz &&
			    my_rsv->rsv_window._rsv_end == EXT3_RESERVE_WINDOW_NOT_ALLOCATED) {
				my_rsv = nullptr;
				windowsz = 0;
			}
			// With a window, a group is judged by its descriptor alone.
			if (pass && my_rsv && free_blocks <= (unsigned)(windowsz / 2))
				continue;
			if (!free_blocks && (!pass || my_rsv))
				continue;
			bitmap_bh = ext3_read_block_bitmap(sb, group_no);
			if (!bitmap_bh) {
				*errp = -EIO;
				goto out;
			}
			fatal = ext3_journal_get_undo_access(handle, bitmap_bh);
			if (fatal) {
				brelse(bitmap_bh);
				goto out;
			}
			num = *count;
			grp_alloc = ext3_try_to_allocate(sb, group_no, bitmap_bh, grp_goal, my_rsv, &num);
			if (grp_alloc >= 0) {
				fatal = ext3_journal_dirty_metadata(handle, bitmap_bh);
				if (fatal) {
					brelse(bitmap_bh);
					goto out;
				}
				break;
			}
			journal_release_buffer(handle, bitmap_bh);
			brelse(bitmap_bh);
			bitmap_bh = nullptr;
		}
		if (grp_alloc < 0) {
			// The windows can hide free blocks: once more without one.
			if (my_rsv) {
				my_rsv = nullptr;
				windowsz = 0;
				continue;
			}
			goto out;
		}
		fatal = ext3_journal_get_write_access(handle, gd_bh);
		if (fatal) {
			brelse(bitmap_bh);
			goto out;
		}
		ext3_fsblk_t block = ext3_group_first_block_no(sb, group_no) + grp_alloc;
		if (ext_in_system_zone(gdp, block, num, sbi->s_itb_per_group)) {
			ext3_error(sb, "ext3_new_block", "Allocating block in system zone - blocks from %lu, length %lu",
				   block, num);
			// The bits stay set, so the next search moves past them.
			brelse(bitmap_bh);
			continue;
		}
		if (block + num - 1 >= blocks_count) {
			ext3_error(sb, "ext3_new_block", "block(%lu) >= blocks count(%d) - block_group = %d, es == %p ",
				   block, (int)blocks_count, (int)group_no, (void *)es);
			brelse(bitmap_bh);
			goto out;
		}
		spin_lock(ext_bgl_lock(sbi, group_no));
		le16_add_cpu(&gdp->bg_free_blocks_count, -(int)num);
		spin_unlock(ext_bgl_lock(sbi, group_no));
		percpu_counter_add(&sbi->s_freeblocks_counter, -(s64)num);
		fatal = ext3_journal_dirty_metadata(handle, gd_bh);
		brelse(bitmap_bh);
		sb->s_dirt = 1;
		if (fatal) {
			// The blocks are taken: the charge for them stays.
			*errp = fatal;
			ext3_std_error(sb, fatal);
			inode_sub_bytes(inode, (loff_t)*count << sb->s_blocksize_bits);
			inode_add_bytes(inode, (loff_t)num << sb->s_blocksize_bits);
			return 0;
		}
		*errp = 0;
		if (num < *count)
			inode_sub_bytes(inode, (loff_t)(*count - num) << sb->s_blocksize_bits);
		*count = num;
		return block;
	}
out:
	if (fatal) {
		*errp = fatal;
		ext3_std_error(sb, fatal);
	}
	// Nothing was allocated: the whole charge goes back.
	inode_sub_bytes(inode, (loff_t)*count << sb->s_blocksize_bits);
	return 0;
}

extern "C" ext3_fsblk_t ext3_new_block(journal_handle *handle, struct inode *inode, ext3_fsblk_t goal, int *errp)
{
	unsigned long count = 1;
	return ext3_new_blocks(handle, inode, goal, &count, errp);
}
