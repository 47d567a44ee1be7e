#pragma once
// Pieces the buffer and page I/O tests share: device blocks filled through
// the buffer cache, a page's n-th buffer, and a page's bytes compared.
#include "vorix/buffer_head.h"
#include "vorix/mm.h"
#include "vorix/string.h"

// Blocks [from, from + n) of bd, 1024 bytes each, set to v and left dirty.
static inline void fill_blocks(bdev *bd, sector_t from, int n, unsigned char v)
{
	for (int i = 0; i < n; i++) {
		buffer_head *bh = __getblk(bd, from + i, 1024);
		lock_buffer(bh);
		memset(bh->b_data, v, 1024);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
}

static inline buffer_head *nth_buffer(page *pg, int n)
{
	buffer_head *bh = page_buffers(pg);
	while (n--)
		bh = bh->b_next_in_page;
	return bh;
}

// Bytes [from, to) of the page equal v.
static inline bool bytes_are(page *pg, unsigned from, unsigned to, unsigned char v)
{
	for (unsigned i = from; i < to; i++)
		if (((unsigned char *)page_address(pg))[i] != v)
			return false;
	return true;
}
