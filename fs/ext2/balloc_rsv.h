#pragma once
// The block allocator's search within one group, with or without the
// file's reservation window (balloc.cc, balloc_rsv.cc).
#include "fs/ext2/ext2.h"

__BEGIN_C
long ext2_try_to_allocate_with_rsv(super_block *sb, unsigned group, buffer_head *bitmap_bh, long grp_goal,
				   ext2_reserve_window_node *my_rsv, unsigned long *count);
void ext2_rsv_window_add(super_block *sb, ext2_reserve_window_node *rsv);
void rsv_window_remove(super_block *sb, ext2_reserve_window_node *rsv);
__END_C
