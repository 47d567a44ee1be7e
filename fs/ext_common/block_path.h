#pragma once
// The indirect block map's arithmetic, shared by ext2 and ext3: the path
// from a file block to its slot, and the chain of slots read on the way.
#include "vorix/buffer_head.h"
#include "vorix/errno.h"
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

// How many blocks, from the mapped one at the chain's end, follow it on
// disk (up to max, not past the boundary): at least 1, or -EAGAIN when a
// truncate changed the chain meanwhile.
static inline int ext_mapped_run(Indirect *chain, int depth, int max, int blocks_to_boundary)
{
	Indirect *last = chain + depth - 1;
	unsigned long first = le32_to_cpu(last->key);
	int count = 1;
	while (count < max && count <= blocks_to_boundary) {
		if (!verify_chain(chain, last))
			return -EAGAIN;
		if (le32_to_cpu(*(last->p + count)) != first + count)
			break;
		count++;
	}
	return count;
}

// Lets go of the indirect blocks read along the chain up to partial.
static inline void ext_release_chain(Indirect *chain, Indirect *partial)
{
	for (; partial > chain; partial--)
		brelse(partial->bh);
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

// How many data blocks to ask for at once: with indirect blocks missing
// (k > 0) the run up to the end of the last level's block, else this slot
// and the empty slots after it; never more than blks.
static inline int ext_blks_to_allocate(Indirect *branch, int k, unsigned long blks, int blocks_to_boundary)
{
	unsigned long count = 0;
	if (k > 0)
		return blks < (unsigned long)blocks_to_boundary + 1 ? (int)blks : blocks_to_boundary + 1;
	count++;
	while (count < blks && count <= (unsigned long)blocks_to_boundary && le32_to_cpu(*(branch[0].p + count)) == 0)
		count++;
	return (int)count;
}

// Takes indirect_blks indirect blocks and up to blks data blocks from
// goal, asking again while the indirect levels eat a whole answer:
// new_blocks[0..indirect_blks-1] are the indirect blocks, new_blocks
// [indirect_blks] the first of the data run whose length is returned.
// alloc(goal, &count, &err) gives the first of count contiguous blocks;
// on failure the indirect blocks taken go back through release(block).
template <class Alloc, class Release>
static inline int ext_alloc_blocks(Alloc alloc, Release release, unsigned long goal, int indirect_blks, int blks,
				   unsigned long new_blocks[4], int *err)
{
	int target = blks + indirect_blks, index = 0;
	unsigned long count = 0, current_block = 0;
	while (true) {
		count = (unsigned long)target;
		current_block = alloc(goal, &count, err);
		if (*err)
			goto failed_out;
		target -= (int)count;
		while (index < indirect_blks && count) {
			new_blocks[index++] = current_block++;
			count--;
		}
		if (count > 0)
			break;
	}
	new_blocks[index] = current_block;
	return (int)count;
failed_out:
	for (int i = 0; i < index; i++)
		release(new_blocks[i]);
	return 0;
}

// The lock a walk of the map checks its chain under, for a file system
// whose map changes under a lock of its own: map.lock() and map.unlock()
// on one object, whose contracts name the lock they take. This one is
// the walk without a lock.
struct ext_map_unlocked {
	void lock() {}
	void unlock() {}
};

// Reads the chain of slots for a path of depth levels from i_data: null
// when every level is mapped, else the first slot holding no block (or
// the last one read, with *err -EIO when bad(block) refused a block or
// read(block) could not read it, -EAGAIN when the chain changed under the
// walk, checked under map).
template <class Bad, class Read, class MapLock>
static inline Indirect *ext_get_branch(__le32 *i_data, int depth, int *offsets, Indirect chain[4], int *err, Bad bad,
				       Read read, MapLock map)
{
	Indirect *p = chain;
	*err = 0;
	add_chain(chain, nullptr, i_data + *offsets);
	if (!p->key)
		return p;
	while (--depth) {
		unsigned long blk = le32_to_cpu(p->key);
		buffer_head *bh = bad(blk) ? nullptr : read(blk);
		if (!bh) {
			*err = -EIO;
			return p;
		}
		map.lock();
		if (!verify_chain(chain, p)) {
			map.unlock();
			brelse(bh);
			*err = -EAGAIN;
			return p;
		}
		add_chain(++p, bh, (__le32 *)bh->b_data + *++offsets);
		map.unlock();
		if (!p->key)
			return p;
	}
	return nullptr;
}
