// What the inode allocators of ext2 and ext3 read alike.
#include "fs/ext_common/ialloc.h"
#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/random.h"
#include "vorix/slab.h"

// Copies the groups' counts from their descriptors into a table, then picks the group for a new
// inode from that table. The choice thus rests on a snapshot, which may lag behind the
// descriptors. ext_find_inode_group takes the table the caller got from ext_group_stats_read and
// hands it to one of three placement policies, by mode and by oldalloc.
extern "C" ext_group_table ext_group_stats_read(super_block *sb, const ext_sb_info *sbi,
						ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group,
									     buffer_head **bh),
						const u8 *debts)
{
	const unsigned long groups = ext_groups_count(sbi);
	ext2_group_stats *g = (ext2_group_stats *)kmalloc(groups * sizeof(*g), GFP_NOFS);
	if (!g)
		return {0, nullptr};
	for (unsigned long i = 0; i < groups; i++) {
		ext3_group_desc *desc = get_desc(sb, i, nullptr);
		if (!desc) {
			// A zeroed entry keeps index and group number equal and shows no free inodes.
			g[i] = {};
			continue;
		}
		g[i].free_inodes = le16_to_cpu(desc->bg_free_inodes_count);
		g[i].free_blocks = le16_to_cpu(desc->bg_free_blocks_count);
		g[i].used_dirs = le16_to_cpu(desc->bg_used_dirs_count);
		g[i].debt = debts ? debts[i] : 0;
	}
	return {groups, g};
}

extern "C" long ext_find_inode_group(super_block *sb, ext_sb_info *sbi, const ext_group_table *t, struct inode *dir,
				     unsigned long parent_group, u32 dir_flags, unsigned int mode, bool oldalloc)
{
	if (!S_ISDIR(mode))
		return ext2_find_group_other(t->g, t->groups, parent_group, dir->i_ino);
	if (oldalloc)
		return ext2_find_group_dir(t->g, t->groups, percpu_counter_read_positive(&sbi->s_freeinodes_counter));
	// These totals come from the per-CPU counters, not from the table, so they may differ from its
	// sums.
	ext2_orlov_params p = {
		.groups = t->groups,
		.inodes_per_group = sbi->s_inodes_per_group,
		.blocks_per_group = sbi->s_blocks_per_group,
		.blocks_count = le32_to_cpu(sbi->s_es->s_blocks_count),
		.free_inodes = (unsigned long)percpu_counter_read_positive(&sbi->s_freeinodes_counter),
		.free_blocks = (unsigned long)percpu_counter_read_positive(&sbi->s_freeblocks_counter),
		.ndirs = (unsigned long)percpu_counter_read_positive(&sbi->s_dirs_counter),
	};
	unsigned long random = 0;
	// Random bytes are drawn only for a directory to be spread out; otherwise the policy gets 0.
	bool spread = dir == sb->s_root->d_inode || (dir_flags & EXT3_TOPDIR_FL);
	if (spread)
		get_random_bytes(&random, sizeof(random));
	return ext2_find_group_orlov(t->g, &p, parent_group, spread, random);
}
