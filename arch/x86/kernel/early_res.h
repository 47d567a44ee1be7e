#pragma once
// What the free-area search of the memory map needs of the early
// reservation table (arch/x86/kernel/early_res.cc).
#include "vorix/types.h"

// The end of the first reservation in table order that overlaps
// [start, end), or false when none does.
bool early_res_first_overlap(u64 start, u64 end, u64 *res_end);

// Narrows the candidate [*addr, *addr + *size) to a part that no
// reservation touches: a reservation beginning inside cuts it short, one
// ending inside restarts it at that end aligned up. False when nothing is
// left of it.
bool early_res_trim(u64 *addr, u64 *size, u64 align);

// Aligns up to a power of two as ((x - 1) | (align - 1)) + 1, so 0 stays 0.
// False when the result would pass the top of the address space.
static inline bool e820_align_up(u64 x, u64 align, u64 *out)
{
	if (align == 0)
		align = 1;
	if (x == 0) {
		*out = 0;
		return true;
	}
	u64 m = (x - 1) | (align - 1);
	if (m == ~0ULL)
		return false;
	*out = m + 1;
	return true;
}
