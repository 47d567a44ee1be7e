// What the inode allocators of ext2 and ext3 read alike.
#include "fs/ext_common/ialloc.h"
#include "vorix/slab.h"

extern "C" ext2_group_stats *ext_group_stats_read(super_block *sb, unsigned long groups_count,
						  ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group,
									       buffer_head **bh),
						  const u8 *debts)
{
	ext2_group_stats *g = (ext2_group_stats *)kmalloc(groups_count * sizeof(*g), GFP_NOFS);
	if (!g)
		return nullptr;
	for (unsigned long i = 0; i < groups_count; i++) {
		ext3_group_desc *desc = get_desc(sb, i, nullptr);
		if (!desc) {
			g[i] = {};
			continue;
		}
		g[i].free_inodes = le16_to_cpu(desc->bg_free_inodes_count);
		g[i].free_blocks = le16_to_cpu(desc->bg_free_blocks_count);
		g[i].used_dirs = le16_to_cpu(desc->bg_used_dirs_count);
		g[i].debt = debts ? debts[i] : 0;
	}
	return g;
}
