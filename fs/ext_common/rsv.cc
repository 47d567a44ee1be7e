// Block reservation windows of ext2 and ext3 (see rsv.h).
#include "fs/ext_common/rsv.h"
#include "vorix/bug.h"
#include "vorix/panic.h"
#include "vorix/printk.h"


// Allocates blocks for a file from a window reserved for it, so that neighbouring files do not
// interleave. ext_try_to_allocate_with_rsv checks the window against the goal, has
// alloc_new_reservation find another or try_to_extend_reservation lengthen it, and passes the part
// inside the group to the file system's bitmap search. The windows sit in a tree ordered by start
// and must not overlap; tree->lock is held while the tree is changed and released during bitmap
// searches. Windows hold volume block numbers, while goals count from the group's first block,
// with a negative goal meaning none.
static inline bool goal_in_my_reservation(ext_reserve_window *rsv, long grp_goal, const ext_rsv_group *g)
{
	unsigned long group_first_block = g->first_block;
	unsigned long group_last_block = group_first_block + g->blocks_per_group - 1;
	if (rsv->_rsv_start > group_last_block || rsv->_rsv_end < group_first_block)
		return false;
	if (grp_goal >= 0 &&
	    (grp_goal + group_first_block < rsv->_rsv_start || grp_goal + group_first_block > rsv->_rsv_end))
		return false;
	return true;
}

// fs and what make the reporting function's name: "ext2" and
// "rsv_window_add" say ext2_rsv_window_add.
static void __rsv_window_dump(rb_root *root, const char *fs, const char *what)
{
	printk("Block Allocation Reservation Windows Map (%s_%s):\n", fs, what);
	ext_reserve_window_node *prev = nullptr;
	bool bad = false;
	for (rb_tree_node *n = rb_first(root); n; n = rb_next(n)) {
		ext_reserve_window_node *rsv = rb_entry(n, ext_reserve_window_node, rsv_node);
		printk("reservation window 0x%p start:  %lu, end:  %lu\n", (void *)rsv, rsv->rsv_window._rsv_start, rsv->rsv_window._rsv_end);
		if (rsv->rsv_window._rsv_start && rsv->rsv_window._rsv_start >= rsv->rsv_window._rsv_end) {
			printk("Bad reservation %p (start >= end)\n", (void *)rsv);
			bad = true;
		}
		// The walk goes in ascending order, so comparing a window with its predecessor is enough
		// to find an overlap.
		if (prev && prev->rsv_window._rsv_end >= rsv->rsv_window._rsv_start) {
			printk("Bad reservation %p (prev->end >= start)\n", (void *)rsv);
			bad = true;
		}
		prev = rsv;
	}
	printk("Window map complete.\n");
	(void)bad;
	// Callers come here after finding an inconsistency themselves, so the panic does not depend on
	// what the walk found.
	panic("reservation windows inconsistent");
}

// The window containing goal, or the one just before it.
static ext_reserve_window_node *search_reserve_window(rb_root *root, unsigned long goal)
{
	rb_tree_node *n = root->rb_node;
	ext_reserve_window_node *rsv = nullptr;
	if (!n)
		return nullptr;
	do {
		rsv = rb_entry(n, ext_reserve_window_node, rsv_node);
		if (goal < rsv->rsv_window._rsv_start)
			n = n->rb_left;
		else if (goal > rsv->rsv_window._rsv_end)
			n = n->rb_right;
		else
			return rsv;
	} while (n);
	// The descent ended beside the goal, on either the nearest window below it or the nearest
	// above. In the second case the predecessor is wanted, which is null when no window starts
	// before the goal.
	if (rsv->rsv_window._rsv_start > goal) {
		n = rb_prev(&rsv->rsv_node);
		rsv = rb_entry_safe(n, ext_reserve_window_node, rsv_node);
	}
	return rsv;
}

// The caller holds the tree's lock and has set the window's range, and rsv must not be in the tree
// already.
extern "C" void ext_rsv_window_add(rb_root *root, ext_reserve_window_node *rsv, const char *fs)
{
	rb_tree_node *node = &rsv->rsv_node;
	unsigned long start = rsv->rsv_window._rsv_start;
	rb_tree_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		ext_reserve_window_node *this_rsv = rb_entry(parent, ext_reserve_window_node, rsv_node);
		if (start < this_rsv->rsv_window._rsv_start)
			p = &(*p)->rb_left;
		else if (start > this_rsv->rsv_window._rsv_end)
			p = &(*p)->rb_right;
		else {
			__rsv_window_dump(root, fs, "rsv_window_add");
			return;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, root);
}

// Needs the tree's lock and a node that is in the tree, which is why callers test ext_rsv_is_empty
// first. rsv_goal_size is kept, so the file's next window starts from the size already reached.
extern "C" void ext_rsv_window_remove(rb_root *root, ext_reserve_window_node *rsv)
{
	rsv->rsv_window._rsv_start = EXT_RESERVE_WINDOW_NOT_ALLOCATED;
	rsv->rsv_window._rsv_end = EXT_RESERVE_WINDOW_NOT_ALLOCATED;
	rsv->rsv_alloc_hit = 0;
	rb_erase(&rsv->rsv_node, root);
}

// From search_head on, the first gap of my_rsv's size that starts at or
// after start_block inside the group; the window is moved there.
static int find_next_reservable_window(ext_reserve_window_node *search_head, ext_reserve_window_node *my_rsv,
				       rb_root *root, const char *fs, unsigned long start_block, unsigned long last_block)
{
	rb_tree_node *next, *prev;
	ext_reserve_window_node *rsv;
	unsigned long cur;
	int size = my_rsv->rsv_goal_size;

	rsv = search_head;
	if (!rsv)
		return -1;
	cur = start_block;
	for (;;) {
		// With windows 100-107 and 120-127, size 8 and start_block 100, cur becomes 108; 108 + 8
		// is not above 120, so the new window is 108-115.
		if (cur <= rsv->rsv_window._rsv_end)
			cur = rsv->rsv_window._rsv_end + 1;
		// Just the start has to lie in the group. The window may run past last_block, and the
		// allocation clips it later.
		if (cur > last_block)
			return -1;
		prev = &rsv->rsv_node;
		next = rb_next(&rsv->rsv_node);
		rsv = rb_entry_safe(next, ext_reserve_window_node, rsv_node);
		// Nothing is reserved after prev, so the gap has no upper bound to test.
		if (!next)
			break;
		if (cur + size <= rsv->rsv_window._rsv_start)
			break;
	}
	// The new window follows prev; my old window goes unless it is prev.
	if (&my_rsv->rsv_node != prev && !ext_rsv_is_empty(&my_rsv->rsv_window))
		ext_rsv_window_remove(root, my_rsv);
	// When prev is my_rsv itself, the range is changed in place. It still lies after the earlier
	// windows and before the next one, so the tree's order holds without a new insertion.
	my_rsv->rsv_window._rsv_start = cur;
	my_rsv->rsv_window._rsv_end = cur + size - 1;
	my_rsv->rsv_alloc_hit = 0;
	if (prev != &my_rsv->rsv_node)
		ext_rsv_window_add(root, my_rsv, fs);
	return 0;
}

// On 0 the window is in the tree and the bitmap search found a free block in it. Failures after
// the lock is first taken leave my_rsv out of the tree; the early -1 below keeps the old window.
// The caller must not hold tree->lock.
static int alloc_new_reservation(ext_reserve_window_node *my_rsv, long grp_goal, ext_rsv_tree *tree,
				 const ext_rsv_group *g)
{
	unsigned long group_first_block = g->first_block;
	unsigned long group_end_block = group_first_block + (g->blocks_per_group - 1);
	unsigned long start_block = grp_goal < 0 ? group_first_block : grp_goal + group_first_block;
	ext_reserve_window_node *search_head;
	unsigned long last = group_first_block + g->size - 1;
	if (group_end_block > last)
		group_end_block = last;

	if (!ext_rsv_is_empty(&my_rsv->rsv_window)) {
		// The rest of the old window lies in the next group.
		if (my_rsv->rsv_window._rsv_start >= group_first_block && my_rsv->rsv_window._rsv_start <= group_end_block &&
		    my_rsv->rsv_window._rsv_end > group_end_block && start_block >= my_rsv->rsv_window._rsv_start)
			return -1;
		// A window more than half used doubles the next one: 5 hits in 8 blocks turn a goal size
		// of 8 into 16, while 4 hits leave it alone. The cap turns 1024 into 1027.
		if (my_rsv->rsv_alloc_hit > (my_rsv->rsv_window._rsv_end - my_rsv->rsv_window._rsv_start + 1) / 2) {
			unsigned size = my_rsv->rsv_goal_size * 2;
			my_rsv->rsv_goal_size = size > EXT_MAX_RESERVE_BLOCKS ? EXT_MAX_RESERVE_BLOCKS : size;
		}
	}
	spin_lock(tree->lock);
	search_head = search_reserve_window(tree->root, start_block);
retry:
	if (find_next_reservable_window(search_head, my_rsv, tree->root, tree->fs, start_block, group_end_block) < 0)
		goto failed;
	spin_unlock(tree->lock);
	{
		// The window is already in the tree, so other files' searches pass around it while the
		// lock is released. The search runs to the group's end, not the window's, so a full window
		// still yields the place to look next.
		long first_free = g->first_free(g->ctx, my_rsv->rsv_window._rsv_start - group_first_block,
						group_end_block - group_first_block + 1);
		if (first_free < 0) {
			spin_lock(tree->lock);
			if (!ext_rsv_is_empty(&my_rsv->rsv_window))
				ext_rsv_window_remove(tree->root, my_rsv);
			spin_unlock(tree->lock);
			return -1;
		}
		// With the group at 1000 and the window at 1100-1107, a first_free of 150 means block
		// 1150, and the retry starts there. start_block then lies past the window, so the rounds
		// move forward.
		start_block = first_free + group_first_block;
		if (start_block >= my_rsv->rsv_window._rsv_start && start_block <= my_rsv->rsv_window._rsv_end)
			return 0;
	}
	// The free block lies past the window: look again from there.
	search_head = my_rsv;
	spin_lock(tree->lock);
	goto retry;
failed:
	// No room left in the group: the old window goes rather than keep
	// blocks from others that this file can no longer use.
	if (!ext_rsv_is_empty(&my_rsv->rsv_window))
		ext_rsv_window_remove(tree->root, my_rsv);
	spin_unlock(tree->lock);
	return -1;
}

static void try_to_extend_reservation(ext_reserve_window_node *my_rsv, ext_rsv_tree *tree, int size)
{
	// Extending is optional, so a busy lock is not waited for and the allocation goes on with the
	// window as it is.
	if (!spin_trylock(tree->lock))
		return;
	rb_tree_node *next = rb_next(&my_rsv->rsv_node);
	if (!next)
		my_rsv->rsv_window._rsv_end += size;
	else {
		ext_reserve_window_node *next_rsv = rb_entry(next, ext_reserve_window_node, rsv_node);
		// A window ending at 107 with the next starting at 112 has 4 blocks to grow into: a size
		// of 3 moves the end to 110, a size of 6 stops it at 111.
		if ((next_rsv->rsv_window._rsv_start - my_rsv->rsv_window._rsv_end - 1) >= (unsigned long)size)
			my_rsv->rsv_window._rsv_end += size;
		else
			my_rsv->rsv_window._rsv_end = next_rsv->rsv_window._rsv_start - 1;
	}
	spin_unlock(tree->lock);
}

extern "C" long ext_try_to_allocate_with_rsv(ext_rsv_tree *tree, const ext_rsv_group *g, long grp_goal,
					     ext_reserve_window_node *my_rsv, unsigned long *count)
{
	unsigned long group_first_block = g->first_block;
	long group_size = g->size;

	if (!my_rsv)
		return g->try_to_allocate(g->ctx, grp_goal, 0, group_size, count, true);

	for (bool failed = false;; failed = true) {
		// A window that held nothing usable from the goal on is followed
		// by the next one from the goal, which also sees how well the old
		// one was used.
		if (failed || ext_rsv_is_empty(&my_rsv->rsv_window) ||
		    !goal_in_my_reservation(&my_rsv->rsv_window, grp_goal, g)) {
			// The window should be able to hold the whole request.
			if (my_rsv->rsv_goal_size < *count)
				my_rsv->rsv_goal_size = *count;
			if (alloc_new_reservation(my_rsv, grp_goal, tree, g) < 0)
				return -1;
			// The search may have placed the window beyond the goal. The goal is then dropped, and
			// allocation starts at the window's first block.
			if (!goal_in_my_reservation(&my_rsv->rsv_window, grp_goal, g))
				grp_goal = -1;
		} else if (grp_goal >= 0) {
			// Blocks from the goal to the window's end, both included: group at 1000, goal 50 and
			// end 1055 give 6, so a request for 8 asks for 2 more.
			int curr = my_rsv->rsv_window._rsv_end - (grp_goal + group_first_block) + 1;
			if (curr < (int)*count)
				try_to_extend_reservation(my_rsv, tree, *count - curr);
		}
		if (my_rsv->rsv_window._rsv_start >= group_first_block + group_size ||
		    my_rsv->rsv_window._rsv_end < group_first_block) {
			__rsv_window_dump(tree->root, tree->fs, "try_to_allocate_with_rsv");
			return -1;
		}
		// The window clipped to the group.
		long start = my_rsv->rsv_window._rsv_start > group_first_block ? my_rsv->rsv_window._rsv_start - group_first_block
										: 0;
		// The end is exclusive: window 1100-1107 in a group at 1000 becomes start 100, end 108.
		long end = my_rsv->rsv_window._rsv_end - group_first_block + 1;
		if (end > group_size)
			end = group_size;
		long goal = grp_goal < start || grp_goal >= end ? start : grp_goal;
		// A copy is passed so that a failed round leaves *count at the full request for the next
		// one.
		unsigned long num = *count;
		long ret = g->try_to_allocate(g->ctx, goal, start, end, &num, false);
		if (ret >= 0) {
			// These hits decide in alloc_new_reservation whether the next window doubles.
			my_rsv->rsv_alloc_hit += num;
			*count = num;
			return ret;
		}
	}
}

extern "C" void ext_discard_reservation(ext_rsv_tree *tree, ext_reserve_window_node *rsv)
{
	if (!ext_rsv_is_empty(&rsv->rsv_window)) {
		spin_lock(tree->lock);
		// The first test avoids the lock when there is no window; it is repeated because the
		// window may have been removed before the lock was obtained.
		if (!ext_rsv_is_empty(&rsv->rsv_window))
			ext_rsv_window_remove(tree->root, rsv);
		spin_unlock(tree->lock);
	}
}
