#pragma once
// What ext2's and ext3's statfs work out alike.
#include "vorix/ext3_fs.h"
#include "vorix/fs.h"

extern "C" {

// The blocks the volume's metadata take: the ones before the first data
// block, each group's copies of the super block and descriptors, its two
// bitmaps and its inode table. resched: yield between groups.
struct ext_overhead {
	super_block *sb;
	const ext3_super_block *es;
	unsigned long groups_count;
	unsigned long itb_per_group;
	int (*bg_has_super)(super_block *sb, int group);
	unsigned long (*bg_num_gdb)(super_block *sb, int group);
	bool resched;
};
unsigned long ext_overhead_blocks(const ext_overhead *o);

// The file system id: the halves of the volume's uuid folded together.
void ext_statfs_fsid(kstatfs *buf, const ext3_super_block *es);
}
