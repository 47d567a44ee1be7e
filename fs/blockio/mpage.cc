// Multi-page I/O: the blocks of pages that lie contiguously on disk are
// gathered into large bios, without buffer heads. Any page that does not
// fit (holes in the middle, discontiguous blocks, buffers in the way,
// allocation failure) is handed to the buffer-head routines instead.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/buffer_head.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mpage.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

// Builds bios page by page and carries the open bio from one page to the next. Reading maps blocks
// through get_block; writing takes them from the page's buffers or, if it has none, from
// get_block. A page joins the open bio when its first block follows the last one recorded,
// otherwise that bio is submitted and a new one started. The end_io handlers finish the pages:
// reads unlock them, writes end their writeback. The exported functions hold the state between
// pages and submit the bio left over at the end.
#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

namespace {

// Runs once for the whole bio, so a failure marks each of its pages, even one whose own data
// arrived.
void mpage_end_io_read(bio *b, int err)
{
	bool uptodate = !err && test_bit(BIO_UPTODATE, &b->flags);
	for (int i = b->vec_count - 1; i >= 0; i--) {
		page *pg = b->vecs[i].bv_page;
		if (uptodate) {
			SetPageUptodate(pg);
		} else {
			ClearPageUptodate(pg);
			SetPageError(pg);
		}
		unlock_page(pg);
	}
	bio_put(b);
}

void mpage_end_io_write(bio *b, int err)
{
	bool uptodate = !err && test_bit(BIO_UPTODATE, &b->flags);
	for (int i = b->vec_count - 1; i >= 0; i--) {
		page *pg = b->vecs[i].bv_page;
		if (!uptodate) {
			SetPageError(pg);
			if (pg->mapping)
				set_bit(AS_EIO, &pg->mapping->flags);
		}
		end_page_writeback(pg);
	}
	bio_put(b);
}

// The null result lets callers overwrite their bio pointer, since the completion handler may
// already have released the bio.
bio *mpage_bio_submit(int rw, bio *b)
{
	b->end_io = rw == WRITE ? mpage_end_io_write : mpage_end_io_read;
	submit_bio(rw, b);
	return nullptr;
}

bio *mpage_alloc(bdev *bd, sector_t first_sector, int nr_vecs, gfp_t gfp_flags)
{
	bio *b = bio_alloc(gfp_flags, nr_vecs);
	// A task with PF_MEMALLOC takes a smaller bio rather than none: a request for 16 vecs is
	// retried with 8, 4, 2 and 1 before null is returned.
	if (!b && (current->flags & PF_MEMALLOC)) {
		while (!b && (nr_vecs /= 2))
			b = bio_alloc(gfp_flags, nr_vecs);
	}
	if (b) {
		b->bdev = bd;
		b->sector = first_sector;
	}
	return b;
}

// The file system already read the block into a buffer of its own: the
// page's buffers take over that state.
void map_buffer_to_page(page *pg, buffer_head *bh, int page_block)
{
	inode *ino = pg->mapping->host;
	if (!page_has_buffers(pg)) {
		// With one block per page the page needs no buffers at all, and the caller's fallback path
		// then merely unlocks it.
		if (ino->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
			SetPageUptodate(pg);
			return;
		}
		create_empty_buffers(pg, 1UL << ino->i_blkbits, 0);
	}
	buffer_head *head = page_buffers(pg), *page_bh = head;
	int block = 0;
	do {
		if (block == page_block) {
			page_bh->b_state = bh->b_state;
			page_bh->b_bdev = bh->b_bdev;
			page_bh->b_blocknr = bh->b_blocknr;
			break;
		}
		page_bh = page_bh->b_next_in_page;
		block++;
	} while (page_bh != head);
}

// Adds one locked page to b and returns the bio that is still open, or null. map_bh and
// *first_logical_block persist between calls, so one get_block result can serve several pages;
// nr_pages counts this page and those left.
bio *do_mpage_readpage(bio *b, page *pg, unsigned nr_pages, sector_t *last_block_in_bio, buffer_head *map_bh,
		       unsigned long *first_logical_block, get_block_t *get_block)
{
	inode *ino = pg->mapping->host;
	const unsigned blkbits = ino->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	const unsigned blocksize = 1U << blkbits;
	sector_t blocks[MAX_BUF_PER_PAGE];
	unsigned page_block, first_hole = blocks_per_page;
	bdev *bd = nullptr;
	bool fully_mapped = true;
	unsigned nblocks = 0, relative_block = 0;
	sector_t block_in_file = (sector_t)pg->index << (PAGE_SHIFT - blkbits);

	if (page_has_buffers(pg))
		goto confused;
	{
		sector_t last_block = block_in_file + (sector_t)nr_pages * blocks_per_page;
		// Rounded up: 5000 bytes in 1 KiB blocks make 5 blocks, so with 4 KiB pages page 1 reads
		// block 4 and treats blocks 5 to 7 as a hole.
		sector_t last_block_in_file = (sector_t)((i_size_read(ino) + blocksize - 1) >> blkbits);
		if (last_block > last_block_in_file)
			last_block = last_block_in_file;
		page_block = 0;

		// Blocks the mapping carried from the previous page still covers.
		nblocks = (unsigned)(map_bh->b_size >> blkbits);
		if (buffer_mapped(map_bh) && block_in_file > *first_logical_block &&
		    block_in_file < (*first_logical_block + nblocks)) {
			// Example: a mapping of 6 blocks runs from file block 8 at disk block 500, and the
			// page starts at file block 12. map_offset is 4, last is 2, and the page gets blocks
			// 504 and 505 before the mapping is used up.
			unsigned map_offset = (unsigned)(block_in_file - *first_logical_block);
			unsigned last = nblocks - map_offset;
			for (relative_block = 0;; relative_block++) {
				if (relative_block == last) {
					clear_buffer_mapped(map_bh);
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
				page_block++;
				block_in_file++;
			}
			bd = map_bh->b_bdev;
		}

		map_bh->b_page = pg;
		while (page_block < blocks_per_page) {
			map_bh->b_state = 0;
			map_bh->b_size = 0;
			if (block_in_file < last_block) {
				// Asks for everything up to the last wanted block, not just for this page, so that
				// the answer can carry over.
				map_bh->b_size = (size_t)(last_block - block_in_file) << blkbits;
				if (get_block(ino, block_in_file, map_bh, 0))
					goto confused;
				*first_logical_block = (unsigned long)block_in_file;
			}
			if (!buffer_mapped(map_bh)) {
				fully_mapped = false;
				if (first_hole == blocks_per_page)
					first_hole = page_block;
				page_block++;
				block_in_file++;
				continue;
			}
			if (buffer_uptodate(map_bh)) {
				map_buffer_to_page(pg, map_bh, (int)page_block);
				goto confused;
			}
			// A page contributes a single run starting at offset 0, so data after a hole does not
			// fit.
			if (first_hole != blocks_per_page)
				goto confused;
			if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
				goto confused;
			nblocks = (unsigned)(map_bh->b_size >> blkbits);
			for (relative_block = 0;; relative_block++) {
				if (relative_block == nblocks) {
					clear_buffer_mapped(map_bh);
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map_bh->b_blocknr + relative_block;
				page_block++;
				block_in_file++;
			}
			bd = map_bh->b_bdev;
		}
	}

	if (first_hole != blocks_per_page) {
		memset((char *)page_address(pg) + first_hole * blocksize, 0, PAGE_SIZE - first_hole * blocksize);
		if (first_hole == 0) {
			SetPageUptodate(pg);
			unlock_page(pg);
			return b;
		}
	} else if (fully_mapped) {
		SetPageMappedToDisk(pg);
	}

	if (b && *last_block_in_bio != blocks[0] - 1)
		b = mpage_bio_submit(READ, b);
	// A page the bio refuses gets one more try with a new bio; a second refusal sends it to the
	// buffer-head route.
	for (int attempt = 0;; attempt++) {
		if (!b) {
			int nr = bio_get_nr_vecs(bd);
			b = mpage_alloc(bd, blocks[0] << (blkbits - 9), (int)nr_pages < nr ? (int)nr_pages : nr, GFP_KERNEL);
			if (!b)
				goto confused;
		}
		unsigned length = first_hole << blkbits;
		if (bio_add_page(b, pg, length, 0) == (int)length)
			break;
		b = mpage_bio_submit(READ, b);
		if (attempt)
			goto confused;
	}
	// Measured from the mapping's own start: a mapping carried in from
	// earlier pages may end with this one.
	relative_block = (unsigned)(block_in_file - *first_logical_block);
	nblocks = (unsigned)(map_bh->b_size >> blkbits);
	// After a hole blocks[] has no last entry to record, so the bio ends with this page. A
	// boundary ends it only if the page uses up the mapping: one of 8 blocks from file block 8 is
	// finished when block_in_file reaches 16.
	if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
		b = mpage_bio_submit(READ, b);
	else
		*last_block_in_bio = blocks[blocks_per_page - 1];
	return b;

confused:
	if (b)
		b = mpage_bio_submit(READ, b);
	// map_buffer_to_page may have completed the page already, in which case only the unlock is
	// left.
	if (!PageUptodate(pg))
		(void)block_read_full_page(pg, get_block);
	else
		unlock_page(pg);
	return b;
}

// State carried between calls of __mpage_writepage. use_writepage decides whether a page that does
// not fit goes to the mapping's writepage or is reported to the caller as -EAGAIN.
struct mpage_data {
	bio *b;
	sector_t last_block_in_bio;
	get_block_t *get_block;
	unsigned use_writepage;
};

int __mpage_writepage(page *pg, writeback_control *wbc, void *data)
{
	auto *mpd = (mpage_data *)data;
	bio *b = mpd->b;
	address_space *mapping = pg->mapping;
	inode *ino = pg->mapping->host;
	const unsigned blkbits = ino->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	sector_t blocks[MAX_BUF_PER_PAGE];
	unsigned page_block, first_unmapped = blocks_per_page;
	bdev *bd = nullptr;
	bool boundary = false;
	sector_t boundary_block = 0;
	bdev *boundary_bdev = nullptr;
	int ret = 0;
	loff_t i_size = i_size_read(ino);
	unsigned long end_index;

	if (page_has_buffers(pg)) {
		buffer_head *head = page_buffers(pg), *bh = head;
		page_block = 0;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				// Dirty data without a disk block cannot be put into a bio, so the fallback has to
				// deal with it.
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				continue;
			}
			if (first_unmapped != blocks_per_page)
				goto confused;
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_bdev;
			}
			bd = bh->b_bdev;
		} while ((bh = bh->b_next_in_page) != head);
		// Zero means that the first buffer, and with it the whole page, is unmapped.
		if (first_unmapped)
			goto page_is_mapped;
		goto confused;
	}

	BUG_ON(!PageUptodate(pg));
	{
		sector_t block_in_file = (sector_t)pg->index << (PAGE_SHIFT - blkbits);
		sector_t last_block = (sector_t)((i_size - 1) >> blkbits);
		buffer_head map_bh;
		memset(&map_bh, 0, sizeof(map_bh));
		map_bh.b_page = pg;
		for (page_block = 0; page_block < blocks_per_page;) {
			map_bh.b_state = 0;
			map_bh.b_size = 1UL << blkbits;
			if (mpd->get_block(ino, block_in_file, &map_bh, 1))
				goto confused;
			// The device's cache may still hold an old buffer for a newly allocated block; written
			// back later, it would overwrite this data.
			if (buffer_new(&map_bh))
				unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
			if (buffer_boundary(&map_bh)) {
				boundary_block = map_bh.b_blocknr;
				boundary_bdev = map_bh.b_bdev;
			}
			if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1)
				goto confused;
			blocks[page_block++] = map_bh.b_blocknr;
			boundary = buffer_boundary(&map_bh);
			bd = map_bh.b_bdev;
			// Stops at the block holding the file's last byte, so that no block is allocated
			// beyond it.
			if (block_in_file == last_block)
				break;
			block_in_file++;
		}
		BUG_ON(page_block == 0);
		first_unmapped = page_block;
	}

page_is_mapped:
	end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	// With 4 KiB pages and a size of 5000, page 1 has end_index 1 and offset 904: bytes 904 to
	// 4095 are zeroed, which keeps leftover memory contents off the disk. A page wholly past the
	// end takes the fallback.
	if (pg->index >= end_index) {
		unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
		if (pg->index > end_index || !offset)
			goto confused;
		memset((char *)page_address(pg) + offset, 0, PAGE_SIZE - offset);
	}
	if (b && mpd->last_block_in_bio != blocks[0] - 1)
		b = mpage_bio_submit(WRITE, b);
	for (int attempt = 0;; attempt++) {
		if (!b) {
			b = mpage_alloc(bd, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bd), GFP_NOFS | __GFP_HIGH);
			if (!b)
				goto confused;
		}
		unsigned length = first_unmapped << blkbits;
		if (bio_add_page(b, pg, length, 0) == (int)length)
			break;
		b = mpage_bio_submit(WRITE, b);
		if (attempt)
			goto confused;
	}
	// Buffers are marked clean only once the page is in the bio. Done earlier, a failed allocation
	// would send the fallback a page with nothing dirty to write.
	if (page_has_buffers(pg)) {
		buffer_head *head = page_buffers(pg), *bh = head;
		unsigned buffer_counter = 0;
		do {
			if (buffer_counter++ == first_unmapped)
				break;
			clear_buffer_dirty(bh);
			bh = bh->b_next_in_page;
		} while (bh != head);
		if (buffer_heads_over_limit && PageUptodate(pg))
			(void)try_to_free_buffers(pg);
	}
	// Writeback is set before the unlock and before this bio is submitted, so mpage_end_io_write
	// finds it set when it ends it.
	BUG_ON(PageWriteback(pg));
	(void)test_set_page_writeback(pg);
	unlock_page(pg);
	if (boundary || first_unmapped != blocks_per_page) {
		b = mpage_bio_submit(WRITE, b);
		if (boundary_block)
			write_boundary_block(boundary_bdev, boundary_block, 1U << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	goto out;

confused:
	if (b)
		b = mpage_bio_submit(WRITE, b);
	if (mpd->use_writepage) {
		ret = mapping->a_ops->writepage(pg, wbc);
	} else {
		// The page is still locked and unwritten when the caller gets this result.
		ret = -EAGAIN;
		goto out;
	}
	mapping_set_error(mapping, ret);
out:
	mpd->b = b;
	return ret;
}

} // namespace

extern "C" {

int mpage_readpage(page *pg, get_block_t *get_block)
{
	bio *b = nullptr;
	sector_t last_block_in_bio = 0;
	buffer_head map_bh;
	unsigned long first_logical_block = 0;
	memset(&map_bh, 0, sizeof(map_bh));
	b = do_mpage_readpage(b, pg, 1, &last_block_in_bio, &map_bh, &first_logical_block, get_block);
	if (b)
		(void)mpage_bio_submit(READ, b);
	return 0;
}

int mpage_readpages(address_space *mapping, list_head *pages, unsigned nr_pages, get_block_t *get_block)
{
	bio *b = nullptr;
	sector_t last_block_in_bio = 0;
	buffer_head map_bh;
	unsigned long first_logical_block = 0;
	memset(&map_bh, 0, sizeof(map_bh));
	for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
		page *pg = list_entry(pages->prev, page, lru);
		list_del(&pg->lru);
		// A page that cannot enter the page cache, for instance because its index is already
		// occupied, is skipped without an error. The release below drops the reference held for
		// the list in both cases.
		if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL))
			b = do_mpage_readpage(b, pg, nr_pages - page_idx, &last_block_in_bio, &map_bh,
					      &first_logical_block, get_block);
		page_cache_release(pg);
	}
	BUG_ON(!list_empty(pages));
	if (b)
		(void)mpage_bio_submit(READ, b);
	return 0;
}

int mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_t *get_block)
{
	if (!get_block)
		return generic_writepages(mapping, wbc);
	mpage_data mpd = {.b = nullptr, .last_block_in_bio = 0, .get_block = get_block, .use_writepage = 1};
	int ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
	if (mpd.b)
		(void)mpage_bio_submit(WRITE, mpd.b);
	return ret;
}

// With use_writepage at 0 the mapping's writepage is not called from here, so a writepage method
// can use this function without recursing.
int mpage_writepage(page *pg, get_block_t *get_block, writeback_control *wbc)
{
	mpage_data mpd = {.b = nullptr, .last_block_in_bio = 0, .get_block = get_block, .use_writepage = 0};
	int ret = __mpage_writepage(pg, wbc, &mpd);
	if (mpd.b)
		(void)mpage_bio_submit(WRITE, mpd.b);
	return ret;
}

} // extern "C"
