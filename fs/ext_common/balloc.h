#pragma once
// Block ranges against a volume and its groups' own metadata, alike for
// ext2 and ext3.
#include "vorix/bitops.h"
#include "vorix/ext3_fs.h"
#include "vorix/types.h"

static inline bool ext_in_range(unsigned long b, unsigned long first, unsigned long len)
{
	return b >= first && b <= first + len - 1;
}

// Whether count blocks from block lie in the data zone: past the first
// data block, within the volume, without wrapping.
static inline bool ext_blocks_in_datazone(const ext3_super_block *es, unsigned long block, unsigned long count)
{
	return block >= le32_to_cpu(es->s_first_data_block) && block + count >= block &&
	       block + count <= le32_to_cpu(es->s_blocks_count);
}

// Whether count blocks from block take in the group's bitmaps or begin or
// end in its inode table.
static inline bool ext_in_system_zone(const ext3_group_desc *desc, unsigned long block, unsigned long count,
				      unsigned long itb_per_group)
{
	return ext_in_range(le32_to_cpu(desc->bg_block_bitmap), block, count) ||
	       ext_in_range(le32_to_cpu(desc->bg_inode_bitmap), block, count) ||
	       ext_in_range(block, le32_to_cpu(desc->bg_inode_table), itb_per_group) ||
	       ext_in_range(block + count - 1, le32_to_cpu(desc->bg_inode_table), itb_per_group);
}

// Whether bits [start, end) of a little-endian bitmap are all set, a word
// at a time.
static inline bool ext_bitmap_run_set(const u8 *map, unsigned long start, unsigned long end)
{
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the on-disk bit order is the word's");
	return find_next_zero_bit((const unsigned long *)map, end, start) >= end;
}

// Whether a group's block bitmap shows the group's own metadata as used:
// both bitmaps and the whole inode table, all inside the group (first is
// its first block, bpg its size). Anything else means the map is damaged.
static inline bool ext_block_bitmap_marks_metadata(const ext3_group_desc *desc, const u8 *map, unsigned long first,
						   unsigned long bpg, unsigned long itb)
{
	unsigned long bb = le32_to_cpu(desc->bg_block_bitmap) - first, ib = le32_to_cpu(desc->bg_inode_bitmap) - first;
	unsigned long it = le32_to_cpu(desc->bg_inode_table) - first;
	return bb < bpg && ext_bitmap_run_set(map, bb, bb + 1) && ib < bpg && ext_bitmap_run_set(map, ib, ib + 1) &&
	       (!itb || (it < bpg && itb <= bpg - it && ext_bitmap_run_set(map, it, it + itb)));
}

// The part of a freed range inside its first group: the group, the bit
// of block in it, and how many of the count blocks lie there (the
// caller goes on past it with the rest).
struct ext_group_span {
	unsigned long group, bit, here;
};
static inline ext_group_span ext_split_at_group(const ext3_super_block *es, unsigned long blocks_per_group,
						unsigned long block, unsigned long count)
{
	unsigned long rel = block - le32_to_cpu(es->s_first_data_block);
	ext_group_span s = {rel / blocks_per_group, rel % blocks_per_group, count};
	if (s.bit + count > blocks_per_group)
		s.here = blocks_per_group - s.bit;
	return s;
}

struct super_block;
struct buffer_head;
struct ext_sb_info;

// Where a volume keeps its own metadata in each group: the super block
// copy and the descriptor blocks with their reserve at the group's head,
// the two bitmaps and the inode table the descriptor names.
struct ext_meta_layout {
	super_block *sb;
	const ext3_super_block *es;
	unsigned long groups_count, blocks_per_group, itb_per_group;
	ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group, buffer_head **bh);
	int (*bg_has_super)(super_block *sb, int group);
	unsigned long (*bg_num_gdb)(super_block *sb, int group);
};

// The blocks from the group's first on that hold its super block copy,
// the descriptors and their reserve (without a copy, at most its meta
// group's descriptors).
static inline unsigned long ext_group_head_blocks(const ext_meta_layout *l, unsigned long group)
{
	if (!l->bg_has_super(l->sb, (int)group))
		return l->bg_num_gdb(l->sb, (int)group);
	return 1 + l->bg_num_gdb(l->sb, (int)group) + le16_to_cpu(l->es->s_reserved_gdt_blocks);
}

// One group's part of a freed range, read and checked: its bitmap and its
// descriptor with the buffer holding it.
struct ext_freeing {
	buffer_head *bitmap_bh, *gd_bh;
	ext3_group_desc *desc;
};
struct ext_free_ops {
	const char *function;	// the file system's free routine, for its error
	buffer_head *(*read_bitmap)(super_block *sb, unsigned int group);
	ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group, buffer_head **bh);
	void (*error)(super_block *sb, const char *function, const char *fmt, ...);
	int (*bg_has_super)(super_block *sb, int group);
	unsigned long (*bg_num_gdb)(super_block *sb, int group);
};
extern "C" {
// Whether block, inside the volume, is its group's own metadata: no file
// may own it, free it or walk it as an indirect block.
[[nodiscard]] bool ext_block_is_metadata(const ext_meta_layout *l, unsigned long block);

// The bitmap and descriptor of span's group: true, or false (nothing held)
// when either cannot be read or the here blocks from block take in the
// group's bitmaps, inode table, super block copy or descriptors (after
// the error).
[[nodiscard]] bool ext_free_group_get(super_block *sb, ext_sb_info *sbi, const ext_free_ops *ops,
				      const ext_group_span *span, unsigned long block, ext_freeing *f);
}
