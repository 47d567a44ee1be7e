// ext2 reservation windows: a run of blocks per regular file that other
// files' allocations leave alone, kept in the volume's tree by start, so
// that files written side by side stay contiguous.
#include "fs/ext2/balloc_rsv.h"
#include "fs/ext2/policy.h"
#include "vorix/bug.h"
#include "vorix/panic.h"
#include "vorix/printk.h"

static inline bool rsv_is_empty(ext2_reserve_window *rsv) { return rsv->_rsv_end == EXT2_RESERVE_WINDOW_NOT_ALLOCATED; }

static inline bool goal_in_my_reservation(ext2_reserve_window *rsv, long grp_goal, unsigned group, super_block *sb)
{
	ext2_fsblk_t group_first_block = ext2_group_first_block_no(sb, group);
	ext2_fsblk_t group_last_block = group_first_block + EXT2_BLOCKS_PER_GROUP(sb) - 1;
	if (rsv->_rsv_start > group_last_block || rsv->_rsv_end < group_first_block)
		return false;
	if (grp_goal >= 0 &&
	    (grp_goal + group_first_block < rsv->_rsv_start || grp_goal + group_first_block > rsv->_rsv_end))
		return false;
	return true;
}

static void __rsv_window_dump(rb_root *root, const char *fn)
{
	printk("Block Allocation Reservation Windows Map (%s):\n", fn);
	ext2_reserve_window_node *prev = nullptr;
	bool bad = false;
	for (rb_tree_node *n = rb_first(root); n; n = rb_next(n)) {
		ext2_reserve_window_node *rsv = rb_entry(n, ext2_reserve_window_node, rsv_node);
		printk("reservation window 0x%p start:  %lu, end:  %lu\n", (void *)rsv, rsv->rsv_start, rsv->rsv_end);
		if (rsv->rsv_start && rsv->rsv_start >= rsv->rsv_end) {
			printk("Bad reservation %p (start >= end)\n", (void *)rsv);
			bad = true;
		}
		if (prev && prev->rsv_end >= rsv->rsv_start) {
			printk("Bad reservation %p (prev->end >= start)\n", (void *)rsv);
			bad = true;
		}
		prev = rsv;
	}
	printk("Window map complete.\n");
	(void)bad;
	panic("ext2: reservation windows inconsistent");
}

// The window containing goal, or the one just before it.
static ext2_reserve_window_node *search_reserve_window(rb_root *root, ext2_fsblk_t goal)
{
	rb_tree_node *n = root->rb_node;
	ext2_reserve_window_node *rsv = nullptr;
	if (!n)
		return nullptr;
	do {
		rsv = rb_entry(n, ext2_reserve_window_node, rsv_node);
		if (goal < rsv->rsv_start)
			n = n->rb_left;
		else if (goal > rsv->rsv_end)
			n = n->rb_right;
		else
			return rsv;
	} while (n);
	if (rsv->rsv_start > goal) {
		n = rb_prev(&rsv->rsv_node);
		rsv = rb_entry_safe(n, ext2_reserve_window_node, rsv_node);
	}
	return rsv;
}

extern "C" void ext2_rsv_window_add(super_block *sb, ext2_reserve_window_node *rsv)
{
	rb_root *root = &EXT2_SB(sb)->s_rsv_window_root;
	rb_tree_node *node = &rsv->rsv_node;
	ext2_fsblk_t start = rsv->rsv_start;
	rb_tree_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		ext2_reserve_window_node *this_rsv = rb_entry(parent, ext2_reserve_window_node, rsv_node);
		if (start < this_rsv->rsv_start)
			p = &(*p)->rb_left;
		else if (start > this_rsv->rsv_end)
			p = &(*p)->rb_right;
		else {
			__rsv_window_dump(root, "ext2_rsv_window_add");
			return;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, root);
}

extern "C" void rsv_window_remove(super_block *sb, ext2_reserve_window_node *rsv)
{
	rsv->rsv_start = EXT2_RESERVE_WINDOW_NOT_ALLOCATED;
	rsv->rsv_end = EXT2_RESERVE_WINDOW_NOT_ALLOCATED;
	rsv->rsv_alloc_hit = 0;
	rb_erase(&rsv->rsv_node, &EXT2_SB(sb)->s_rsv_window_root);
}

// From search_head on, the first gap of my_rsv's size that starts at or
// after start_block inside the group; the window is moved there.
static int find_next_reservable_window(ext2_reserve_window_node *search_head, ext2_reserve_window_node *my_rsv,
				       super_block *sb, ext2_fsblk_t start_block, ext2_fsblk_t last_block)
{
	rb_tree_node *next, *prev;
	ext2_reserve_window_node *rsv;
	ext2_fsblk_t cur;
	int size = my_rsv->rsv_goal_size;

	rsv = search_head;
	if (!rsv)
		return -1;
	cur = start_block;
	for (;;) {
		if (cur <= rsv->rsv_end)
			cur = rsv->rsv_end + 1;
		if (cur > last_block)
			return -1;
		prev = &rsv->rsv_node;
		next = rb_next(&rsv->rsv_node);
		rsv = rb_entry_safe(next, ext2_reserve_window_node, rsv_node);
		if (!next)
			break;
		if (cur + size <= rsv->rsv_start)
			break;
	}
	// The new window follows prev; my old window goes unless it is prev.
	if (&my_rsv->rsv_node != prev && !rsv_is_empty(&my_rsv->rsv_window))
		rsv_window_remove(sb, my_rsv);
	my_rsv->rsv_start = cur;
	my_rsv->rsv_end = cur + size - 1;
	my_rsv->rsv_alloc_hit = 0;
	if (prev != &my_rsv->rsv_node)
		ext2_rsv_window_add(sb, my_rsv);
	return 0;
}

static int alloc_new_reservation(ext2_reserve_window_node *my_rsv, long grp_goal, super_block *sb, unsigned group,
				 buffer_head *bitmap_bh)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext2_fsblk_t group_first_block = ext2_group_first_block_no(sb, group);
	ext2_fsblk_t group_end_block = group_first_block + (EXT2_BLOCKS_PER_GROUP(sb) - 1);
	ext2_fsblk_t start_block = grp_goal < 0 ? group_first_block : grp_goal + group_first_block;
	ext2_reserve_window_node *search_head;
	ext2_fsblk_t last = le32_to_cpu(sbi->s_es->s_blocks_count) - 1;
	if (group_end_block > last)
		group_end_block = last;

	if (!rsv_is_empty(&my_rsv->rsv_window)) {
		// The rest of the old window lies in the next group.
		if (my_rsv->rsv_start >= group_first_block && my_rsv->rsv_start <= group_end_block &&
		    my_rsv->rsv_end > group_end_block && start_block >= my_rsv->rsv_start)
			return -1;
		if (my_rsv->rsv_alloc_hit > (my_rsv->rsv_end - my_rsv->rsv_start + 1) / 2) {
			unsigned size = my_rsv->rsv_goal_size * 2;
			my_rsv->rsv_goal_size = size > EXT2_MAX_RESERVE_BLOCKS ? EXT2_MAX_RESERVE_BLOCKS : size;
		}
	}
	spin_lock(&sbi->s_rsv_window_lock);
	search_head = search_reserve_window(&sbi->s_rsv_window_root, start_block);
retry:
	if (find_next_reservable_window(search_head, my_rsv, sb, start_block, group_end_block) < 0)
		goto failed;
	spin_unlock(&sbi->s_rsv_window_lock);
	{
		long first_free = ext2_find_next_usable_block(my_rsv->rsv_start - group_first_block,
							      (const u8 *)bitmap_bh->b_data,
							      group_end_block - group_first_block + 1);
		if (first_free < 0) {
			spin_lock(&sbi->s_rsv_window_lock);
			if (!rsv_is_empty(&my_rsv->rsv_window))
				rsv_window_remove(sb, my_rsv);
			spin_unlock(&sbi->s_rsv_window_lock);
			return -1;
		}
		start_block = first_free + group_first_block;
		if (start_block >= my_rsv->rsv_start && start_block <= my_rsv->rsv_end)
			return 0;
	}
	// The free block lies past the window: look again from there.
	search_head = my_rsv;
	spin_lock(&sbi->s_rsv_window_lock);
	goto retry;
failed:
	spin_unlock(&sbi->s_rsv_window_lock);
	return -1;
}

static void try_to_extend_reservation(ext2_reserve_window_node *my_rsv, super_block *sb, int size)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	if (!spin_trylock(&sbi->s_rsv_window_lock))
		return;
	rb_tree_node *next = rb_next(&my_rsv->rsv_node);
	if (!next)
		my_rsv->rsv_end += size;
	else {
		ext2_reserve_window_node *next_rsv = rb_entry(next, ext2_reserve_window_node, rsv_node);
		if ((next_rsv->rsv_start - my_rsv->rsv_end - 1) >= (unsigned long)size)
			my_rsv->rsv_end += size;
		else
			my_rsv->rsv_end = next_rsv->rsv_start - 1;
	}
	spin_unlock(&sbi->s_rsv_window_lock);
}

extern "C" long ext2_try_to_allocate_with_rsv(super_block *sb, unsigned group, buffer_head *bitmap_bh,
					      long grp_goal, ext2_reserve_window_node *my_rsv, unsigned long *count)
{
	u8 *map = (u8 *)bitmap_bh->b_data;
	ext2_fsblk_t group_first_block = ext2_group_first_block_no(sb, group);
	long group_size = EXT2_BLOCKS_PER_GROUP(sb);
	ext2_fsblk_t last = le32_to_cpu(EXT2_SB(sb)->s_es->s_blocks_count);
	if (group_first_block + group_size > last)
		group_size = last - group_first_block;

	if (!my_rsv)
		return ext2_try_to_allocate(map, grp_goal, 0, group_size, count, true);

	for (;;) {
		if (rsv_is_empty(&my_rsv->rsv_window) || !goal_in_my_reservation(&my_rsv->rsv_window, grp_goal, group, sb)) {
			if (my_rsv->rsv_goal_size < *count)
				my_rsv->rsv_goal_size = *count;
			if (alloc_new_reservation(my_rsv, grp_goal, sb, group, bitmap_bh) < 0)
				return -1;
			if (!goal_in_my_reservation(&my_rsv->rsv_window, grp_goal, group, sb))
				grp_goal = -1;
		} else if (grp_goal >= 0) {
			int curr = my_rsv->rsv_end - (grp_goal + group_first_block) + 1;
			if (curr < (int)*count)
				try_to_extend_reservation(my_rsv, sb, *count - curr);
		}
		if (my_rsv->rsv_start >= group_first_block + group_size || my_rsv->rsv_end < group_first_block) {
			__rsv_window_dump(&EXT2_SB(sb)->s_rsv_window_root, "ext2_try_to_allocate_with_rsv");
			return -1;
		}
		// The window clipped to the group.
		long start = my_rsv->rsv_start > group_first_block ? my_rsv->rsv_start - group_first_block : 0;
		long end = my_rsv->rsv_end - group_first_block + 1;
		if (end > group_size)
			end = group_size;
		if (grp_goal < start || grp_goal >= end)
			grp_goal = -1;
		unsigned long num = *count;
		long ret = ext2_try_to_allocate(map, grp_goal < 0 ? start : grp_goal, start, end, &num, false);
		if (ret >= 0) {
			my_rsv->rsv_alloc_hit += num;
			*count = num;
			return ret;
		}
		// This window is used up: the next pass takes a new one.
		grp_goal = -1;
		spin_lock(&EXT2_SB(sb)->s_rsv_window_lock);
		if (!rsv_is_empty(&my_rsv->rsv_window))
			rsv_window_remove(sb, my_rsv);
		spin_unlock(&EXT2_SB(sb)->s_rsv_window_lock);
	}
}

extern "C" void ext2_discard_reservation(inode *inode)
{
	ext2_block_alloc_info *info = EXT2_I(inode)->i_block_alloc_info;
	if (!info)
		return;
	ext2_reserve_window_node *rsv = &info->rsv_window_node;
	if (!rsv_is_empty(&rsv->rsv_window)) {
		spinlock_t *lock = &EXT2_SB(inode->i_sb)->s_rsv_window_lock;
		spin_lock(lock);
		if (!rsv_is_empty(&rsv->rsv_window))
			rsv_window_remove(inode->i_sb, rsv);
		spin_unlock(lock);
	}
}
