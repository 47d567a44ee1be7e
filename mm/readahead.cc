// Readahead: windows that grow while a file is read sequentially, with
// the next window started asynchronously from a marked page; the
// readahead and fadvise64 system calls.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/pagemap.h"
#include "vorix/readahead_calc.h"
#include "vorix/swap.h"
#include "vorix/syscalls.h"
#include "vorix/vmstat.h"

// Brings file pages into the page cache ahead of their use. The sync and async entry points let
// ra_calc::ondemand choose a window, which ra_submit reads through __do_page_cache_readahead,
// marking a page from which the next window is started. The system calls and files hinted random
// bypass the window and use force_page_cache_readahead, bounded by available memory. The window is
// kept per open file in file_ra_state.
extern "C" void file_ra_state_init(file_ra_state *ra, address_space *mapping)
{
	ra->ra_pages = (unsigned)mapping->backing_dev_info->ra_pages;
	ra->prev_pos = -1;
}

// Caps nr at half the sum of inactive file pages and free pages: with 1000 and 600 of them at most
// 800 pass, and with none the answer is 0.
extern "C" unsigned long max_sane_readahead(unsigned long nr)
{
	unsigned long avail = global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_FREE_PAGES);
	return nr < avail / 2 ? nr : avail / 2;
}

// Detaches a page that never entered the cache, dropping private data.
static void read_cache_pages_invalidate_page(address_space *mapping, page *page)
{
	if (page_has_private(page)) {
		if (!trylock_page(page))
			BUG();
		// The page never entered the cache and do_invalidatepage takes no mapping argument, so the
		// mapping is set on the page just for the call.
		page->mapping = mapping;
		do_invalidatepage(page, 0);
		page->mapping = nullptr;
		unlock_page(page);
	}
	put_page(page);
}

static void read_cache_pages_invalidate_pages(address_space *mapping, list_head *pages)
{
	while (!list_empty(pages)) {
		page *victim = list_entry(pages->prev, page, lru);
		list_del(&victim->lru);
		read_cache_pages_invalidate_page(mapping, victim);
	}
}

// Works from the tail, where __do_page_cache_readahead leaves the lowest index, so filler sees
// ascending file offsets. A page that cannot enter the cache is dropped and skipped; a filler
// error drops the rest and is returned. Either way the list ends up empty.
extern "C" int read_cache_pages(address_space *mapping, list_head *pages,
				int (*filler)(void *, page *), void *data)
{
	int ret = 0;
	while (!list_empty(pages)) {
		page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) {
			read_cache_pages_invalidate_page(mapping, page);
			continue;
		}
		put_page(page);
		ret = filler(data, page);
		if (unlikely(ret)) {
			read_cache_pages_invalidate_pages(mapping, pages);
			break;
		}
	}
	return ret;
}

static int read_pages(address_space *mapping, file *filp, list_head *pages, unsigned nr_pages)
{
	if (mapping->a_ops->readpages) {
		int ret = mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
		put_pages_list(pages);
		return ret;
	}
	for (unsigned i = 0; i < nr_pages; i++) {
		page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
			(void)mapping->a_ops->readpage(filp, page);
		put_page(page);
	}
	return 0;
}

// Allocates the missing pages of the range first, then reads them together. The result counts
// pages allocated, not pages read successfully; the range is cut at the end of the file or at the
// first failed allocation.
extern "C" int __do_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset,
					 unsigned long nr_to_read, unsigned long lookahead_size)
{
	inode *inode = mapping->host;
	LIST_HEAD(page_pool);
	int ret = 0;
	loff_t isize = i_size_read(inode);

	// An empty file has no last page: isize - 1 would turn into a huge end_index.
	if (isize == 0)
		return 0;
	unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);

	for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
		unsigned long page_offset = offset + page_idx;
		if (page_offset > end_index)
			break;
		rcu_read_lock();
		page *page = (struct page *)radix_tree_lookup(&mapping->page_tree, page_offset);
		rcu_read_unlock();
		if (page)
			continue;
		page = page_cache_alloc_cold(mapping);
		if (!page)
			break;
		page->index = page_offset;
		list_add(&page->lru, &page_pool);
		// With offset 100, 32 pages and a lookahead of 24 the mark lands on page 108. A lookahead
		// of 0 never matches, and a page already cached was passed over above and gets no mark.
		if (page_idx == nr_to_read - lookahead_size)
			SetPageReadahead(page);
		ret++;
	}

	// Read errors are the reader's to see: it retries the page.
	if (ret)
		(void)read_pages(mapping, filp, &page_pool, (unsigned)ret);
	BUG_ON(!list_empty(&page_pool));
	return ret;
}

extern "C" int force_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset,
					  unsigned long nr_to_read)
{
	int ret = 0;
	if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
		return -EINVAL;

	nr_to_read = max_sane_readahead(nr_to_read);
	while (nr_to_read) {
		// 2 MiB at a time, 512 pages of 4 KiB, so a large request starts reading before all its
		// pages are allocated.
		unsigned long this_chunk = (2 * 1024 * 1024) / PAGE_CACHE_SIZE;
		if (this_chunk > nr_to_read)
			this_chunk = nr_to_read;
		ret += TRY(__do_page_cache_readahead(mapping, filp, offset, this_chunk, 0));
		offset += this_chunk;
		nr_to_read -= this_chunk;
	}
	return ret;
}

extern "C" unsigned long ra_submit(file_ra_state *ra, address_space *mapping, file *filp)
{
	int actual = __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
	return actual > 0 ? (unsigned long)actual : 0;
}

// Cached pages immediately before index (the read history), at most max.
static unsigned long count_history_pages(address_space *mapping, unsigned long offset,
					 unsigned long max)
{
	rcu_read_lock();
	unsigned long head = radix_tree_prev_hole(&mapping->page_tree, offset - 1, max);
	rcu_read_unlock();
	// With pages 6 to 9 cached and offset 10 the hole is at 5, giving 10 - 1 - 5 = 4; if page 9 is
	// missing the hole is 9 and the result 0.
	return offset - 1 - head;
}

static void ondemand_readahead(address_space *mapping, file_ra_state *ra, file *filp, bool hit_readahead_marker,
			       unsigned long offset, unsigned long req_size)
{
	unsigned long max = max_sane_readahead(ra->ra_pages);
	// The decision works on a copy, and ra is updated only on submit, so a random read leaves the
	// file's window as it was.
	ra_calc::window w{ra->start, ra->size, ra->async_size};

	auto next_hole = [&](unsigned long from, unsigned long scan) {
		rcu_read_lock();
		unsigned long h = radix_tree_next_hole(&mapping->page_tree, from, scan);
		rcu_read_unlock();
		return h;
	};
	auto history = [&](unsigned long idx, unsigned long scan) {
		return count_history_pages(mapping, idx, scan);
	};

	ra_calc::decision d = ra_calc::ondemand(w, max, hit_readahead_marker, offset, req_size,
						ra->prev_pos, next_hole, history);
	switch (d) {
	case ra_calc::decision::none:
		return;
	case ra_calc::decision::random:
		(void)__do_page_cache_readahead(mapping, filp, offset, req_size, 0);
		return;
	case ra_calc::decision::submit:
		ra->start = w.start;
		ra->size = (unsigned)w.size;
		ra->async_size = (unsigned)w.async_size;
		ra_submit(ra, mapping, filp);
		return;
	}
}

extern "C" void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp,
					  unsigned long offset, unsigned long req_size)
{
	// Readahead is off and nothing is read here: the caller has to read the page itself.
	if (!ra->ra_pages)
		return;
	if (filp && (file_mode_hint(filp) & FMODE_RANDOM)) {
		(void)force_page_cache_readahead(mapping, filp, offset, req_size);
		return;
	}
	ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

extern "C" void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp,
					   page *page, unsigned long offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	// Under writeback the shared bit is the reclaim flag, not the mark.
	if (PageWriteback(page))
		return;
	// Cleared before the congestion test, so the mark is used up even if this request is then
	// dropped.
	ClearPageReadahead(page);
	if (bdi_read_congested(mapping->backing_dev_info))
		return;
	ondemand_readahead(mapping, ra, filp, true, offset, req_size);
	// A reader does not wait on a page that is already up to date, and so would not push the
	// queued reads to the device.
	if (PageUptodate(page)) {
		backing_dev_info *bdi = mapping->backing_dev_info;
		if (bdi->unplug_io_fn)
			bdi->unplug_io_fn(bdi, nullptr);
	}
}

// ---------------------------------------------------------------------
// System calls.

extern "C" long sys_readahead(int fd, loff_t offset, size_t count)
{
	long ret = -EBADF;
	file *file = fget(fd);
	if (file) {
		if (file_mode_hint(file) & FMODE_READ) {
			address_space *mapping = file->f_mapping;
			if (mapping && mapping->a_ops && mapping->a_ops->readpage) {
				unsigned long start = (unsigned long)(offset >> PAGE_CACHE_SHIFT);
				// The last byte is inclusive: offset 5000 and count 4000 end at byte 8999, so with
				// 4 KiB pages 1 and 2 are read.
				unsigned long end = (unsigned long)((offset + (loff_t)count - 1) >> PAGE_CACHE_SHIFT);
				unsigned long len = end - start + 1;
				int r = force_page_cache_readahead(mapping, file, start, len);
				ret = r < 0 ? r : 0;
			} else {
				ret = -EINVAL;
			}
		}
		fput(file);
	}
	return ret;
}

extern "C" long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	file *file = fget(fd);
	if (!file)
		return -EBADF;

	address_space *mapping;
	backing_dev_info *bdi;
	loff_t endbyte;
	unsigned long start_index, end_index, nrpages;
	long ret = 0;

	if (S_ISFIFO(file->f_path.dentry->d_inode->i_mode)) {
		ret = -ESPIPE;
		goto out;
	}
	mapping = file->f_mapping;
	if (!mapping || len < 0) {
		ret = -EINVAL;
		goto out;
	}
	if (mapping->a_ops->unused_12) {
		// Execute-in-place mappings have no page cache to advise.
		if (advice < 0 || advice > 5)
			ret = -EINVAL;
		goto out;
	}

	// endbyte becomes the last byte, inclusive. A len of 0, or a sum that comes out below len,
	// makes it -1, which the unsigned casts below turn into the highest index: everything from
	// offset on.
	endbyte = offset + len;
	if (!len || endbyte < len)
		endbyte = -1;
	else
		endbyte--;
	bdi = mapping->backing_dev_info;

	switch (advice) {
	case 0:	// normal
		file->f_ra.ra_pages = (unsigned)bdi->ra_pages;
		spin_lock(&file->f_lock);
		file->f_mode &= ~FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case 1:	// random
		spin_lock(&file->f_lock);
		file->f_mode |= FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case 2:	// sequential
		// Taken from the device's value, so repeating the advice does not double it again.
		file->f_ra.ra_pages = (unsigned)bdi->ra_pages * 2;
		spin_lock(&file->f_lock);
		file->f_mode &= ~FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case 3: {	// will need
		if (!mapping->a_ops->readpage) {
			ret = -EINVAL;
			break;
		}
		start_index = (unsigned long)(offset >> PAGE_CACHE_SHIFT);
		end_index = (unsigned long)((unsigned long long)endbyte >> PAGE_CACHE_SHIFT);
		nrpages = end_index - start_index + 1;
		if (!nrpages)
			nrpages = ~0UL;
		int r = force_page_cache_readahead(mapping, file, start_index, nrpages);
		ret = r > 0 ? 0 : r;
		break;
	}
	case 4:	// don't need
		// Writeback is started first because the invalidation leaves dirty pages cached; it is not
		// waited for.
		if (!bdi_write_congested(mapping->backing_dev_info))
			(void)filemap_flush(mapping);
		// Rounded up to keep a first page that also holds bytes before offset: with 4 KiB pages,
		// offset 5000 starts at page 2.
		start_index = (unsigned long)((offset + (PAGE_CACHE_SIZE - 1)) >> PAGE_CACHE_SHIFT);
		end_index = (unsigned long)((unsigned long long)endbyte >> PAGE_CACHE_SHIFT);
		if (end_index >= start_index)
			(void)invalidate_mapping_pages(mapping, start_index, end_index);
		break;
	case 5:	// no reuse
		break;
	default:
		ret = -EINVAL;
	}
out:
	fput(file);
	return ret;
}

// A len above the loff_t maximum turns negative in the cast and is refused as such.
extern "C" long sys_fadvise64(int fd, loff_t offset, size_t len, int advice)
{
	return sys_fadvise64_64(fd, offset, (loff_t)len, advice);
}
