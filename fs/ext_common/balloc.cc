// The checks before a freed range's blocks go back to their group,
// shared by ext2 and ext3.
#include "fs/ext_common/balloc.h"
#include "fs/ext_common/sb_info.h"
#include "vorix/buffer_head.h"

extern "C" bool ext_block_is_metadata(const ext_meta_layout *l, unsigned long block)
{
	unsigned long first_data = le32_to_cpu(l->es->s_first_data_block);
	if (block < first_data)
		return true;
	unsigned long group = (block - first_data) / l->blocks_per_group;
	if (group >= l->groups_count)
		return false;
	unsigned long first = group * l->blocks_per_group + first_data;
	if (block - first < ext_group_head_blocks(l, group))
		return true;
	ext3_group_desc *desc = l->get_desc(l->sb, group, nullptr);
	if (!desc)
		return false;
	return block == le32_to_cpu(desc->bg_block_bitmap) || block == le32_to_cpu(desc->bg_inode_bitmap) ||
	       ext_in_range(block, le32_to_cpu(desc->bg_inode_table), l->itb_per_group);
}

extern "C" bool ext_free_group_get(super_block *sb, ext_sb_info *sbi, const ext_free_ops *ops,
				   const ext_group_span *span, unsigned long block, ext_freeing *f)
{
	f->bitmap_bh = ops->read_bitmap(sb, span->group);
	if (!f->bitmap_bh)
		return false;
	f->desc = ops->get_desc(sb, span->group, &f->gd_bh);
	if (!f->desc) {
		brelse(f->bitmap_bh);
		return false;
	}
	// The group's head (super block copy, descriptors) lies before its
	// bitmaps, so a run reaching into it starts there.
	const ext_meta_layout l = {sb, sbi->s_es, ext_groups_count(sbi), sbi->s_blocks_per_group, sbi->s_itb_per_group,
				   ops->get_desc, ops->bg_has_super, ops->bg_num_gdb};
	if (ext_in_system_zone(f->desc, block, span->here, sbi->s_itb_per_group) ||
	    span->bit < ext_group_head_blocks(&l, span->group)) {
		ops->error(sb, ops->function, "Freeing blocks in system zones - Block = %lu, count = %lu", block,
			   span->here);
		brelse(f->bitmap_bh);
		return false;
	}
	return true;
}
