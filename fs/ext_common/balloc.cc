// The checks before a freed range's blocks go back to their group,
// shared by ext2 and ext3.
#include "fs/ext_common/balloc.h"
#include "fs/ext_common/sb_info.h"
#include "vorix/buffer_head.h"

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
	if (ext_in_system_zone(f->desc, block, span->here, sbi->s_itb_per_group)) {
		ops->error(sb, ops->function, "Freeing blocks in system zones - Block = %lu, count = %lu", block,
			   span->here);
		brelse(f->bitmap_bh);
		return false;
	}
	return true;
}
