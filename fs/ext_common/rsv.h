#pragma once
// Block reservation windows, shared by ext2 and ext3: per file a run of
// blocks that other files' allocations leave alone, kept in the volume's
// tree by start, so that files written side by side stay contiguous. The
// file system supplies the bitmap searches (ext3's respect the journal's
// committed copy).
#include "vorix/rbtree.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

#define EXT_RESERVE_WINDOW_NOT_ALLOCATED 0
#define EXT_MAX_RESERVE_BLOCKS 1027

struct ext_reserve_window {
	unsigned long _rsv_start;
	unsigned long _rsv_end;
};
struct ext_reserve_window_node {
	rb_tree_node rsv_node;
	u32 rsv_goal_size;
	u32 rsv_alloc_hit;
	ext_reserve_window rsv_window;
};

// The volume's windows: the tree and the spin lock guarding it, and the
// file system's name ("ext2", "ext3") its reports of a damaged tree give.
struct ext_rsv_tree {
	rb_root *root;
	spinlock_t *lock;
	const char *fs;
};

// One group of the search: its first block and its length (the last
// group clipped to the volume), and the file system's bitmap searches.
struct ext_rsv_group {
	unsigned long first_block;
	long blocks_per_group;
	long size;
	// Claims up to *count free blocks in [start, end) from goal on; the
	// first group-relative block or -1.
	long (*try_to_allocate)(void *ctx, long goal, long start, long end, unsigned long *count, bool step_back);
	// The first free block in [start, end), the nearest to start, or -1.
	long (*first_free)(void *ctx, long start, long end);
	void *ctx;
};

static inline bool ext_rsv_is_empty(const ext_reserve_window *rsv)
{
	return rsv->_rsv_end == EXT_RESERVE_WINDOW_NOT_ALLOCATED;
}

__BEGIN_C
// Inserts rsv by its start; an overlap stops the system after the tree's
// dump under fs's name for the insert.
void ext_rsv_window_add(rb_root *root, ext_reserve_window_node *rsv, const char *fs);
void ext_rsv_window_remove(rb_root *root, ext_reserve_window_node *rsv);
// Allocates in the group through my_rsv (none: without a window); the
// first group-relative block or -1, with *count the blocks obtained.
long ext_try_to_allocate_with_rsv(ext_rsv_tree *tree, const ext_rsv_group *g, long grp_goal,
				  ext_reserve_window_node *my_rsv, unsigned long *count);
// Takes my_rsv out of the tree, under the tree's lock.
void ext_discard_reservation(ext_rsv_tree *tree, ext_reserve_window_node *my_rsv);
__END_C
