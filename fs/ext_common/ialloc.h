#pragma once
// What the inode allocators of ext2 and ext3 read alike.
#include "fs/ext2/policy.h"
#include "fs/ext_common/sb_info.h"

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

// The group for a new inode of mode in dir (its group and flags given):
// directories spread out from the root and top directories, or, with
// oldalloc, go to the emptiest group; others stay near their parent. -1
// when no group has room.
long ext_find_inode_group(super_block *sb, ext_sb_info *sbi, const ext2_group_stats *g, struct inode *dir,
			  unsigned long parent_group, u32 dir_flags, unsigned int mode, bool oldalloc);
}
