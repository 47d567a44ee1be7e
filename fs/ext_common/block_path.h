#pragma once
// The indirect block map's arithmetic, shared by ext2 and ext3: the path
// from a file block to its slot, and the chain of slots read on the way.
#include "vorix/ext3_fs.h"

struct buffer_head;

struct Indirect {
	__le32 *p;
	__le32 key;
	buffer_head *bh;
};

static inline void add_chain(Indirect *p, buffer_head *bh, __le32 *v)
{
	p->key = *(p->p = v);
	p->bh = bh;
}

static inline bool verify_chain(Indirect *from, Indirect *to)
{
	while (from <= to && from->key == *from->p)
		from++;
	return from > to;
}

// Offsets at each level of the map for file block i_block, with
// 1 << ptrs_bits slots per indirect block; the depth, or 0 for a negative
// block (*why = "block < 0") or one past the triple-indirect reach
// (*why = "block > big"). *boundary: slots left after this one in its block.
static inline int ext_block_to_path(int ptrs_bits, long i_block, int offsets[4], int *boundary, const char **why)
{
	const long ptrs = 1L << ptrs_bits;
	const long direct_blocks = EXT3_NDIR_BLOCKS, indirect_blocks = ptrs, double_blocks = 1L << (ptrs_bits * 2);
	int n = 0, final = 0;

	if (i_block < 0) {
		*why = "block < 0";
	} else if (i_block < direct_blocks) {
		offsets[n++] = i_block;
		final = direct_blocks;
	} else if ((i_block -= direct_blocks) < indirect_blocks) {
		offsets[n++] = EXT3_IND_BLOCK;
		offsets[n++] = i_block;
		final = ptrs;
	} else if ((i_block -= indirect_blocks) < double_blocks) {
		offsets[n++] = EXT3_DIND_BLOCK;
		offsets[n++] = i_block >> ptrs_bits;
		offsets[n++] = i_block & (ptrs - 1);
		final = ptrs;
	} else if (((i_block -= double_blocks) >> (ptrs_bits * 2)) < ptrs) {
		offsets[n++] = EXT3_TIND_BLOCK;
		offsets[n++] = i_block >> (ptrs_bits * 2);
		offsets[n++] = (i_block >> ptrs_bits) & (ptrs - 1);
		offsets[n++] = i_block & (ptrs - 1);
		final = ptrs;
	} else {
		*why = "block > big";
	}
	if (boundary && n)
		*boundary = final - 1 - (offsets[n - 1] & (ptrs - 1));
	return n;
}
