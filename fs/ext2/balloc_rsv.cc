// ext2 reservation windows: the shared windows (fs/ext_common/rsv.cc) over
// ext2's bitmap searches.
#include "fs/ext2/balloc_rsv.h"
#include "fs/ext2/policy.h"

// Connects the shared reservation window code to ext2: it supplies the window tree and its lock
// from the superblock info, and callbacks that search ext2's block bitmap. An allocation describes
// one group and passes that, with the tree, to the shared search; a discard hands over the inode's
// own window in the same way.
static ext_rsv_tree ext2_rsv_tree(super_block *sb)
{
	return {&EXT2_SB(sb)->s_rsv_window_root, &EXT2_SB(sb)->s_rsv_window_lock, "ext2"};
}

static long ext2_rsv_alloc(void *map, long goal, long start, long end, unsigned long *count, bool step_back)
{
	return ext2_try_to_allocate((u8 *)map, goal, start, end, count, step_back);
}

static long ext2_rsv_first_free(void *map, long start, long end)
{
	return ext2_bitmap_search_next_usable_block(start, (const u8 *)map, end);
}

// Only the tree's root is handed on and no lock is taken here, so locking is left to the caller.
extern "C" void ext2_rsv_window_add(super_block *sb, ext2_reserve_window_node *rsv)
{
	ext_rsv_window_add(&EXT2_SB(sb)->s_rsv_window_root, rsv, "ext2");
}

extern "C" void rsv_window_remove(super_block *sb, ext2_reserve_window_node *rsv)
{
	ext_rsv_window_remove(&EXT2_SB(sb)->s_rsv_window_root, rsv);
}

extern "C" long ext2_try_to_allocate_with_rsv(super_block *sb, unsigned group, buffer_head *bitmap_bh,
					      long grp_goal, ext2_reserve_window_node *my_rsv, unsigned long *count)
{
	ext2_fsblk_t first = ext2_group_first_block_no(sb, group);
	long size = EXT2_BLOCKS_PER_GROUP(sb);
	ext2_fsblk_t last = le32_to_cpu(EXT2_SB(sb)->s_es->s_blocks_count);
	// The last group may be short: with 20000 blocks, a group start of 16384 and 8192 blocks per
	// group, size becomes 3616.
	if (first + size > last)
		size = last - first;
	ext_rsv_group g = {
		.first_block = first,
		.blocks_per_group = (long)EXT2_BLOCKS_PER_GROUP(sb),
		.size = size,
		.try_to_allocate = ext2_rsv_alloc,
		.first_free = ext2_rsv_first_free,
		.ctx = bitmap_bh->b_data,
	};
	ext_rsv_tree t = ext2_rsv_tree(sb);
	return ext_try_to_allocate_with_rsv(&t, &g, grp_goal, my_rsv, count);
}

extern "C" void ext2_discard_reservation(inode *inode)
{
	ext2_block_alloc_info *info = EXT2_I(inode)->i_block_alloc_info;
	if (!info)
		return;
	ext_rsv_tree t = ext2_rsv_tree(inode->i_sb);
	ext_discard_reservation(&t, &info->rsv_window_node);
}
