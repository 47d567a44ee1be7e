// ext2's pure decisions (see policy.h); the host tests call them directly.
#include "fs/ext2/policy.h"

extern "C" {

long long ext2_max_size(int bits)
{
	// Through the block map: 12 direct blocks and three levels of
	// indirection; through i_blocks: 2^32 sectors of 512 bytes minus the
	// indirect blocks a full map needs.
	long long per = 1LL << (bits - 2);
	long long res = 12 + per + per * per + per * per * per;
	long long upper_limit = (long long)(0xFFFFFFFFULL >> (bits - 9));
	upper_limit -= 3 + 2 * per + per * per;
	// Very large blocks leave no room in i_blocks' 32 bits: no limit then.
	if (upper_limit < 0)
		return 0x7fffffffffffffffLL;
	res <<= bits;
	upper_limit <<= bits;
	return res < upper_limit ? res : upper_limit;
}

const char *ext2_check_records(const char *kaddr, unsigned limit, unsigned chunk, unsigned long inodes_count,
			       unsigned *offs)
{
	unsigned offs_ = 0;
	for (; offs_ + EXT3_DIR_REC_LEN(1) <= limit;) {
		const ext3_dir_entry *p = (const ext3_dir_entry *)(kaddr + offs_);
		unsigned rec_len = ext3_rec_len_from_disk(p->rec_len);
		const char *error = nullptr;
		if (rec_len < EXT3_DIR_REC_LEN(1))
			error = "rec_len is smaller than minimal";
		else if (rec_len & 3)
			error = "unaligned directory entry";
		else if (rec_len < (unsigned)EXT3_DIR_REC_LEN(p->name_len))
			error = "rec_len is too small for name_len";
		else if (((offs_ + rec_len - 1) ^ offs_) & ~(chunk - 1))
			error = "directory entry across blocks";
		else if (le32_to_cpu(p->inode) > inodes_count)
			error = "inode out of bounds";
		if (error) {
			*offs = offs_;
			return error;
		}
		offs_ += rec_len;
	}
	if (offs_ != limit) {
		*offs = offs_;
		return EXT2_CHECK_SPANS;
	}
	return nullptr;
}

long ext2_find_next_usable_block(long start, const u8 *bitmap, long maxblocks)
{
	if (start < 0 || start >= maxblocks)
		return -1;
	if (start > 0) {
		// Up to the next 64-bit boundary for a bit near the goal.
		long end_goal = (start + 63) & ~63L;
		if (end_goal > maxblocks)
			end_goal = maxblocks;
		for (long here = start; here < end_goal; here++)
			if (!ext2_test_bit(here, bitmap))
				return here;
	}
	long here = start;
	// A whole free byte, at or after the goal.
	for (long byte = start >> 3; byte < (maxblocks + 7) >> 3; byte++) {
		if (bitmap[byte] == 0 && (byte << 3) >= start && (byte << 3) < maxblocks)
			return byte << 3;
	}
	for (; here < maxblocks; here++)
		if (!ext2_test_bit(here, bitmap))
			return here;
	return -1;
}

long ext2_bitmap_search_next_usable_block(long start, const u8 *bitmap, long maxblocks)
{
	if (start < 0)
		return -1;
	for (long here = start; here < maxblocks; here++) {
		// A full byte holds nothing for us.
		if (!(here & 7) && bitmap[here >> 3] == 0xff) {
			here += 7;
			continue;
		}
		if (!ext2_test_bit(here, bitmap))
			return here;
	}
	return -1;
}

// A run of up to *count blocks in [range_start, end) from the goal on. A
// usable goal is taken as it is; a block found by searching past it is
// moved, without a window, back over up to 7 clear bits before it, so that
// the run begins where the free area does.
long ext2_try_to_allocate(u8 *map, long grp_goal, long range_start, long end, unsigned long *count, bool step_back)
{
	long start = grp_goal < range_start ? range_start : grp_goal;
	unsigned long num = 0;
repeat:
	if (start >= end)
		return -1;
	grp_goal = start;
	if (ext2_test_bit(grp_goal, map)) {
		grp_goal = ext2_find_next_usable_block(start, map, end);
		if (grp_goal < 0)
			return -1;
		for (int i = 0; step_back && i < 7 && grp_goal > range_start && !ext2_test_bit(grp_goal - 1, map); i++)
			grp_goal--;
	}
	if (ext2_set_bit_atomic(grp_goal, map)) {
		start = grp_goal + 1;
		goto repeat;
	}
	num = 1;
	grp_goal++;
	while (num < *count && grp_goal < end && !ext2_set_bit_atomic(grp_goal, map)) {
		num++;
		grp_goal++;
	}
	*count = num;
	return grp_goal - num;
}

long ext2_find_group_dir(const ext2_group_stats *g, unsigned long groups, unsigned long free_inodes)
{
	unsigned long avefreei = free_inodes / groups;
	long best = -1;
	for (unsigned long group = 0; group < groups; group++) {
		if (!g[group].free_inodes || g[group].free_inodes < avefreei)
			continue;
		if (best < 0 || g[group].free_blocks > g[best].free_blocks)
			best = (long)group;
	}
	return best;
}

long ext2_find_group_orlov(const ext2_group_stats *g, const ext2_orlov_params *p, unsigned long parent_group,
			   bool spread, unsigned long random)
{
	unsigned long ngroups = p->groups;
	unsigned long avefreei = p->free_inodes / ngroups;
	unsigned long avefreeb = p->free_blocks / ngroups;
	unsigned long ndirs = p->ndirs;
	unsigned long group;

	if (spread) {
		unsigned long best_ndir = p->inodes_per_group;
		long best = -1;
		parent_group = random % ngroups;
		for (unsigned long i = 0; i < ngroups; i++) {
			group = (parent_group + i) % ngroups;
			const ext2_group_stats *d = &g[group];
			if (!d->free_inodes)
				continue;
			if (d->used_dirs >= best_ndir)
				continue;
			if (d->free_inodes < avefreei)
				continue;
			if (d->free_blocks < avefreeb)
				continue;
			best = (long)group;
			best_ndir = d->used_dirs;
		}
		if (best >= 0)
			return best;
	} else {
		if (ndirs == 0)
			ndirs = 1;
		unsigned long blocks_per_dir = (p->blocks_count - p->free_blocks) / ndirs;
		unsigned long max_dirs = ndirs / ngroups + p->inodes_per_group / 16;
		long min_inodes = (long)avefreei - (long)(p->inodes_per_group / 4);
		long min_blocks = (long)avefreeb - (long)(p->blocks_per_group / 4);
		unsigned long max_debt = p->blocks_per_group / (blocks_per_dir > 256 ? blocks_per_dir : 256);
		if (max_debt * 64 > p->inodes_per_group)
			max_debt = p->inodes_per_group / 64;
		if (max_debt > 255)
			max_debt = 255;
		if (max_debt == 0)
			max_debt = 1;
		for (unsigned long i = 0; i < ngroups; i++) {
			group = (parent_group + i) % ngroups;
			const ext2_group_stats *d = &g[group];
			if (!d->free_inodes)
				continue;
			if (d->debt >= max_debt)
				continue;
			if (d->used_dirs >= max_dirs)
				continue;
			if ((long)d->free_inodes < min_inodes)
				continue;
			if ((long)d->free_blocks < min_blocks)
				continue;
			return (long)group;
		}
	}
	// Fallback: the first group with at least average free inodes.
	for (;;) {
		for (unsigned long i = 0; i < ngroups; i++) {
			group = (parent_group + i) % ngroups;
			if (g[group].free_inodes && g[group].free_inodes >= avefreei)
				return (long)group;
		}
		if (!avefreei)
			return -1;
		avefreei = 0;
	}
}

long ext2_find_group_other(const ext2_group_stats *g, unsigned long ngroups, unsigned long parent_group,
			   unsigned long dir_ino)
{
	unsigned long group = parent_group;
	if (g[group].free_inodes && g[group].free_blocks)
		return (long)group;
	// Hash the directory into a starting point, then probe by doubling
	// steps, so that files of one directory stay together.
	group = (group + dir_ino) % ngroups;
	for (unsigned long i = 1; i < ngroups; i <<= 1) {
		group += i;
		if (group >= ngroups)
			group -= ngroups;
		if (g[group].free_inodes && g[group].free_blocks)
			return (long)group;
	}
	group = parent_group;
	for (unsigned long i = 0; i < ngroups; i++) {
		if (++group >= ngroups)
			group = 0;
		if (g[group].free_inodes)
			return (long)group;
	}
	return -1;
}

}	// extern "C"
