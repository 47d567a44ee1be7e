#pragma once
// The indirect map's truncation steps that ext2 and ext3 take alike: the
// search for the block that stays but loses slots, and the walk of a
// slot range in runs of contiguous blocks. What each does with the
// journal (or without one) comes in as callbacks.
#include "fs/ext_common/block_path.h"
#include "vorix/buffer_head.h"

// The indirect blocks above the slots being freed, from the top: a slot
// naming one of them leads back up the tree (a loop), never to a subtree
// or to data of its own.
struct ext_branch_path {
	unsigned long blocks[4];
	int n;
};

static inline bool ext_path_holds(const ext_branch_path *path, unsigned long block)
{
	for (int i = 0; i < path->n; i++)
		if (path->blocks[i] == block)
			return true;
	return false;
}

static inline ext_branch_path ext_path_down(const ext_branch_path *path, unsigned long block)
{
	ext_branch_path p = *path;
	if (p.n < 4)
		p.blocks[p.n++] = block;
	return p;
}

// The indirect blocks of chain down to the one holding partial's slot.
static inline ext_branch_path ext_chain_path(const Indirect *chain, const Indirect *partial)
{
	ext_branch_path p = {{}, 0};
	for (const Indirect *q = chain; q < partial && p.n < 4; q++)
		p.blocks[p.n++] = le32_to_cpu(q->key);
	return p;
}

static inline bool ext_all_zeroes(__le32 *p, __le32 *q)
{
	while (p < q)
		if (*p++)
			return false;
	return true;
}

// Reads the chain to the last slot kept (get_branch(k, &err) fills chain)
// and finds the lowest block that keeps some slots; what lies wholly past
// the cut is the branch whose top slot's key goes to *top (cleared there
// when detach, else left for the caller to clear under its journal).
// Under map (a lock object as ext_get_branch takes) the branch is checked
// not to have grown meanwhile. Returns the partial point; the buffers
// above it are released.
template <class GetBranch, class MapLock>
static inline Indirect *ext_find_shared(int depth, int offsets[4], Indirect chain[4], __le32 *top, bool detach,
					GetBranch get_branch, MapLock map)
{
	Indirect *partial, *p;
	int k, err;

	*top = 0;
	for (k = depth; k > 1 && !offsets[k - 1]; k--)
		;
	partial = get_branch(k, &err);
	if (!partial)
		partial = chain + k - 1;
	map.lock();
	if (!partial->key && *partial->p) {
		// The branch grew meanwhile.
		map.unlock();
		return partial;
	}
	for (p = partial; p > chain && ext_all_zeroes((__le32 *)p->bh->b_data, p->p); p--)
		;
	if (p == chain + k - 1 && p > chain) {
		p->p--;
	} else {
		*top = *p->p;
		if (detach)
			*p->p = 0;
	}
	map.unlock();
	while (partial > p) {
		brelse(partial->bh);
		partial--;
	}
	return partial;
}

// Calls run(block, count, from, to) for each run of contiguous blocks
// named by the slots [first, last), from..to being the run's slots; a
// slot for which skip(p) says so breaks no run and joins none.
template <class Skip, class Run>
static inline __le32 *ext_for_each_run(__le32 *first, __le32 *last, Skip skip, Run run)
{
	unsigned long block_to_free = 0, count = 0;
	__le32 *block_to_free_p = nullptr, *p;
	for (p = first; p < last; p++) {
		u32 nr = le32_to_cpu(*p);
		if (!nr || skip(p))
			continue;
		if (count == 0) {
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		} else if (nr == block_to_free + count) {
			count++;
		} else {
			run(block_to_free, count, block_to_free_p, p);
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		}
	}
	if (count > 0)
		run(block_to_free, count, block_to_free_p, p);
	return p;
}
