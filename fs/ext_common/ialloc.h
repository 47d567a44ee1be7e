#pragma once
// What the inode allocators of ext2 and ext3 read alike.
#include "fs/ext2/policy.h"

struct super_block;
struct buffer_head;

extern "C" {

// Every group's counts for the placement decisions (zeros for a group
// whose descriptor is missing); debts, where kept, one a group. Null
// without memory; the caller frees it.
ext2_group_stats *ext_group_stats_read(super_block *sb, unsigned long groups_count,
				       ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group,
								    buffer_head **bh),
				       const u8 *debts);
}
