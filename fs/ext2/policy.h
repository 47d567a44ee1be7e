#pragma once
// ext2's pure decisions, without buffers or locks: the largest file, the
// directory chunk check, the bitmap searches of the block allocator and
// the inode allocator's group choices.
#include "vorix/ext3_fs.h"
#include "vorix/compiler.h"

struct ext2_group_stats {
	unsigned free_inodes;
	unsigned free_blocks;
	unsigned used_dirs;
	unsigned debt;
};

struct ext2_orlov_params {
	unsigned long groups;
	unsigned long inodes_per_group;
	unsigned long blocks_per_group;
	unsigned long blocks_count;
	unsigned long free_inodes;	/* summed counters */
	unsigned long free_blocks;
	unsigned long ndirs;
};

__BEGIN_C
long long ext2_max_size(int bits);

// The check of one directory page: limit bytes of records in chunks of
// chunk bytes. 0 when sound; else the reason's text, with the failing
// record's offset in *offs (or the end of the walk for a page boundary).
const char *ext2_check_records(const char *kaddr, unsigned limit, unsigned chunk, unsigned long inodes_count,
			       unsigned *offs);
#define EXT2_CHECK_SPANS ((const char *)1)

// A clear bit in [start, maxblocks) of bitmap, searched as the allocator
// does: to the next 64-bit boundary first, then a whole zero byte, then
// bit by bit. -1 when none.
long ext2_find_next_usable_block(long start, const u8 *bitmap, long maxblocks);
// The first clear bit in [start, maxblocks) of bitmap, bit by bit: where a
// new reservation window's first block is looked for. -1 when none.
long ext2_bitmap_search_next_usable_block(long start, const u8 *bitmap, long maxblocks);
// Claims up to *count clear bits of map in [start, end) from goal on (-1:
// from start); the first group-relative block, or -1.
long ext2_try_to_allocate(u8 *map, long goal, long start, long end, unsigned long *count, bool step_back);

// Group choices of the inode allocator; -1 when no group fits.
long ext2_find_group_dir(const ext2_group_stats *g, unsigned long groups, unsigned long free_inodes);
long ext2_find_group_orlov(const ext2_group_stats *g, const ext2_orlov_params *p, unsigned long parent_group,
			   bool spread, unsigned long random);
long ext2_find_group_other(const ext2_group_stats *g, unsigned long groups, unsigned long parent_group,
			   unsigned long dir_ino);
__END_C

static inline int ext2_test_bit(unsigned long nr, const u8 *map) { return (map[nr >> 3] >> (nr & 7)) & 1; }
static inline int ext2_set_bit_atomic(unsigned long nr, u8 *map)
{
	u8 mask = (u8)(1u << (nr & 7));
	return (__atomic_fetch_or(&map[nr >> 3], mask, __ATOMIC_SEQ_CST) & mask) != 0;
}
static inline int ext2_clear_bit_atomic(unsigned long nr, u8 *map)
{
	u8 mask = (u8)(1u << (nr & 7));
	return (__atomic_fetch_and(&map[nr >> 3], (u8)~mask, __ATOMIC_SEQ_CST) & mask) != 0;
}
