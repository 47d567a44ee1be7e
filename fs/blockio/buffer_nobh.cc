// Page writes for block file systems that keep no buffer heads on their
// pages: blocks are mapped through short-lived heads, partial pages read
// block by block, and whole pages written through the multi-page path.
#include "vorix/buffer_head.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mpage.h"
#include "vorix/pagemap.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

// Reads one block of a page through a temporary head.
static int nobh_read_block(struct page *pg, unsigned offset, unsigned blocksize, bdev *bd, sector_t blocknr)
{
	buffer_head *bh = alloc_buffer_head(GFP_NOFS);
	if (!bh)
		return -ENOMEM;
	bh->b_size = blocksize;
	set_bh_page(bh, pg, offset);
	bh->b_bdev = bd;
	bh->b_blocknr = blocknr;
	set_buffer_mapped(bh);
	lock_buffer(bh);
	bh->b_end_io = end_buffer_read_sync;
	get_bh(bh);
	int err = submit_bh(READ, bh);
	if (!err) {
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
	}
	put_bh(bh);
	free_buffer_head(bh);
	return err;
}

extern "C" {

int nobh_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
		     void **fsdata, get_block_t *get_block)
{
	struct inode *ino = mapping->host;
	unsigned blkbits = ino->i_blkbits, blocksize = 1U << blkbits;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;

	struct page *pg = grab_cache_page_write_begin(mapping, index, flags);
	if (!pg)
		return -ENOMEM;
	*pagep = pg;
	*fsdata = nullptr;
	// A page that already carries heads goes the ordinary way.
	if (page_has_buffers(pg)) {
		unlock_page(pg);
		page_cache_release(pg);
		*pagep = nullptr;
		return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, get_block);
	}
	sector_t block = (sector_t)index << (PAGE_SHIFT - blkbits);
	char *kaddr = (char *)page_address(pg);
	int err = 0;
	for (unsigned start = 0; start < PAGE_SIZE; start += blocksize, block++) {
		buffer_head map = {};
		map.b_size = blocksize;
		bool inside = start + blocksize > from && start < to;
		err = get_block(ino, block, &map, inside);
		if (err)
			break;
		if (PageUptodate(pg))
			continue;
		if (!buffer_mapped(&map) || buffer_new(&map)) {
			if (buffer_new(&map))
				unmap_underlying_metadata(map.b_bdev, map.b_blocknr);
			memset(kaddr + start, 0, blocksize);
			continue;
		}
		if (from <= start && start + blocksize <= to)
			continue;	/* overwritten whole */
		err = nobh_read_block(pg, start, blocksize, map.b_bdev, map.b_blocknr);
		if (err)
			break;
	}
	if (err) {
		unlock_page(pg);
		page_cache_release(pg);
		*pagep = nullptr;
		// Blocks mapped past the end are cut back by the caller's truncate.
		if (pos + len > ino->i_size)
			(void)vmtruncate(ino, ino->i_size);
	}
	return err;
}

int nobh_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied, struct page *pg,
		   void *fsdata)
{
	struct inode *ino = mapping->host;
	if (page_has_buffers(pg))
		return generic_write_end(file, mapping, pos, len, copied, pg, fsdata);
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	// A short copy into a page whose range was not made valid first
	// is not kept: the caller tries again.
	if (copied < len && from == 0 && len == PAGE_SIZE && !PageUptodate(pg))
		copied = 0;
	if (copied) {
		SetPageUptodate(pg);
		(void)set_page_dirty(pg);
	}
	if (pos + copied > ino->i_size) {
		i_size_write(ino, pos + copied);
		mark_inode_dirty(ino);
	}
	unlock_page(pg);
	page_cache_release(pg);
	return (int)copied;
}

int nobh_writepage(struct page *pg, get_block_t *get_block, writeback_control *wbc)
{
	struct inode *ino = pg->mapping->host;
	loff_t i_size = i_size_read(ino);
	unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	if (pg->index >= end_index) {
		unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
		if (pg->index > end_index || !offset) {
			// Wholly past the end: nothing to write.
			unlock_page(pg);
			return 0;
		}
		memset((char *)page_address(pg) + offset, 0, PAGE_SIZE - offset);
	}
	int ret = mpage_writepage(pg, get_block, wbc);
	if (ret == -EAGAIN)
		ret = block_write_full_page(pg, get_block, wbc);
	return ret;
}

int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block)
{
	return block_truncate_page(mapping, from, get_block);
}

}	// extern "C"
