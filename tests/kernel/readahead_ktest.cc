// Readahead over a mapping whose reads complete at once: where windows
// start and end, which page carries the mark, what the file's end, an
// empty file and a zero window stop, and read_cache_pages over a batch
// with an already cached page and a failing filler.
#include "ktest_mm.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/pagemap.h"
#include "vorix/swap.h"

static unsigned long ra_reads;

static int ra_readpage(file *, page *pg)
{
	ra_reads++;
	SetPageUptodate(pg);
	unlock_page(pg);
	return 0;
}

static const address_space_operations ra_aops = {
	.readpage = ra_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
};

static super_block ra_sb;
static inode ra_inode;

// Cached pages in [from, to) and which of them carry the mark (a bit each).
static unsigned long cached(address_space *m, unsigned long from, unsigned long to, unsigned long long *marks)
{
	unsigned long n = 0;
	*marks = 0;
	for (unsigned long i = from; i < to; i++) {
		page *pg = find_get_page(m, i);
		if (!pg)
			continue;
		n++;
		if (PageReadahead(pg) && i - from < 64)
			*marks |= 1ULL << (i - from);
		put_page(pg);
	}
	return n;
}

static address_space *ra_mapping(unsigned long pages)
{
	address_space *m = ktest_mapping(&ra_inode, &ra_sb, &ra_aops, 0);
	ra_inode.i_size = (loff_t)pages * PAGE_SIZE;
	ra_reads = 0;
	return m;
}

static void ra_drop(address_space *m)
{
	ra_inode.i_size = 0;
	truncate_inode_pages(m, 0);
}

KTEST(readahead_windows_marks_and_limits)
{
	unsigned long long marks;
	file_ra_state ra = {};

	// An empty file starts no reads.
	address_space *m = ra_mapping(0);
	ra.ra_pages = 32;
	ra.prev_pos = -1;
	page_cache_sync_readahead(m, &ra, nullptr, 0, 1);
	KEXPECT(ra_reads == 0 && m->nrpages == 0);

	// First page: a window of 4, the mark on page 1; reaching it starts
	// the next window of 8 right after, marked on its first page.
	m = ra_mapping(200);
	ra = {};
	ra.ra_pages = 32;
	ra.prev_pos = -1;
	page_cache_sync_readahead(m, &ra, nullptr, 0, 1);
	KEXPECT(ra.start == 0 && ra.size == 4 && ra.async_size == 3);
	KEXPECT(cached(m, 0, 200, &marks) == 4 && marks == 1ULL << 1);
	page *pg = find_get_page(m, 1);
	KEXPECT(pg);
	if (pg) {
		page_cache_async_readahead(m, &ra, nullptr, pg, 1, 1);
		KEXPECT(!PageReadahead(pg));
		put_page(pg);
	}
	KEXPECT(ra.start == 4 && ra.size == 8 && ra.async_size == 8);
	KEXPECT(cached(m, 0, 200, &marks) == 12 && marks == 1ULL << 4);
	KEXPECT(ra_reads == 12);

	// A zero window reads nothing, synchronously or from a mark.
	ra.ra_pages = 0;
	page_cache_sync_readahead(m, &ra, nullptr, 100, 1);
	pg = find_get_page(m, 4);
	if (pg) {
		page_cache_async_readahead(m, &ra, nullptr, pg, 4, 1);
		KEXPECT(PageReadahead(pg));	/* left for a later reader */
		put_page(pg);
	}
	KEXPECT(ra_reads == 12);
	ra_drop(m);

	// The file's end cuts a window; cached pages are skipped.
	m = ra_mapping(6);
	KEXPECT(__do_page_cache_readahead(m, nullptr, 2, 2, 0) == 2);
	KEXPECT(__do_page_cache_readahead(m, nullptr, 0, 16, 4) == 4);
	KEXPECT(cached(m, 0, 16, &marks) == 6 && marks == 0);	/* its mark would be past the end */
	KEXPECT(__do_page_cache_readahead(m, nullptr, 6, 4, 0) == 0);
	ra_drop(m);

	// Forced readahead of a mapping that cannot read is refused.
	static const address_space_operations no_read_aops = {
		.set_page_dirty = __set_page_dirty_no_writeback,
	};
	m = ktest_mapping(&ra_inode, &ra_sb, &no_read_aops, 0);
	ra_inode.i_size = 4 * PAGE_SIZE;
	KEXPECT(force_page_cache_readahead(m, nullptr, 0, 4) == -EINVAL);
}

static int fill_ok(void *data, page *pg)
{
	(*(int *)data)++;
	SetPageUptodate(pg);
	unlock_page(pg);
	return 0;
}

static int fill_fails(void *data, page *pg)
{
	(*(int *)data)++;
	unlock_page(pg);
	return -EIO;
}

KTEST(read_cache_pages_skips_cached_pages_and_stops_at_an_error)
{
	address_space *m = ra_mapping(64);
	KEXPECT(__do_page_cache_readahead(m, nullptr, 1, 1, 0) == 1);
	for (int round = 0; round < 2; round++) {
		LIST_HEAD(pages);
		for (unsigned long i = 0; i < 3; i++) {
			page *pg = page_cache_alloc_cold(m);
			KEXPECT(pg);
			if (!pg)
				return;
			pg->index = round * 8 + i;	/* page 1 of round 0 is cached */
			list_add(&pg->lru, &pages);
		}
		int filled = 0;
		int r = read_cache_pages(m, &pages, round ? fill_fails : fill_ok, &filled);
		KEXPECT(list_empty(&pages));
		unsigned long long marks;
		if (!round) {
			KEXPECT(r == 0 && filled == 2);
			KEXPECT(cached(m, 0, 3, &marks) == 3);
		} else {
			// The first page taken fails: it stays in the cache, the
			// two left on the list are freed.
			KEXPECT(r == -EIO && filled == 1);
			KEXPECT(cached(m, 8, 11, &marks) == 1);
		}
	}
	ra_drop(m);
	KEXPECT(m->nrpages == 0);
}
