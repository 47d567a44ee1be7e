#pragma once
// The readahead window arithmetic and the on-demand decision, apart from
// the page cache so that it can be checked on its own. The cache is
// reached through two callables: next_hole(from, max_scan) and
// history(index, max_scan) (cached pages just before index).
#include "vorix/types.h"

namespace ra_calc {

struct window {
	unsigned long start;
	unsigned long size;
	unsigned long async_size;
};

enum class decision { none, random, submit };

static inline unsigned long roundup_pow_of_two(unsigned long n)
{
	unsigned long r = 1;
	while (r < n)
		r <<= 1;
	return r;
}

// Initial window for a request of size pages.
static inline unsigned long init_size(unsigned long size, unsigned long max)
{
	unsigned long newsize = roundup_pow_of_two(size);
	if (newsize <= max / 32)
		newsize = newsize * 4;
	else if (newsize <= max / 4)
		newsize = newsize * 2;
	else
		newsize = max;
	return newsize;
}

// The window after one of cur pages.
static inline unsigned long next_size(unsigned long cur, unsigned long max)
{
	unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
	return newsize < max ? newsize : max;
}

template <typename NextHole, typename History>
static inline decision ondemand(window &ra, unsigned long max, bool hit_marker, unsigned long offset,
				unsigned long req_size, long long prev_pos, NextHole next_hole,
				History history)
{
	// Start of file.
	if (!offset)
		goto initial_readahead;

	// The expected page: the mark or the window's end.
	if (offset == ra.start + ra.size - ra.async_size || offset == ra.start + ra.size) {
		ra.start += ra.size;
		ra.size = next_size(ra.size, max);
		ra.async_size = ra.size;
		goto readit;
	}

	// A marked page without matching state: interleaved readers.
	if (hit_marker) {
		unsigned long start = next_hole(offset + 1, max);
		if (!start || start - offset > max)
			return decision::none;
		ra.start = start;
		ra.size = start - offset;
		ra.size += req_size;
		ra.size = next_size(ra.size, max);
		ra.async_size = ra.size;
		goto readit;
	}

	if (req_size > max)
		goto initial_readahead;

	// Right after the previous read.
	if (offset - (unsigned long)(prev_pos >> 12) <= 1UL)
		goto initial_readahead;

	{
		// Context readahead: the cached history before the read.
		unsigned long size = history(offset, max);
		if (!size)
			return decision::random;
		if (size >= offset)
			size *= 2;
		ra.start = offset;
		ra.size = init_size(size + req_size, max);
		ra.async_size = ra.size;
		goto readit;
	}

initial_readahead:
	ra.start = offset;
	ra.size = init_size(req_size, max);
	ra.async_size = ra.size > req_size ? ra.size - req_size : ra.size;

readit:
	// A reader would hit its own mark at once: ramp now.
	if (offset == ra.start && ra.size == ra.async_size) {
		ra.async_size = next_size(ra.size, max);
		ra.size += ra.async_size;
	}
	return decision::submit;
}

}  // namespace ra_calc
