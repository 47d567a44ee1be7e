// Page writes for block file systems that keep no buffer heads on their
// pages: blocks are mapped through short-lived heads, partial pages read
// block by block, and whole pages written through the multi-page path.
#include "vorix/buffer_head.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mpage.h"
#include "vorix/pagemap.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

// The chain of a no-buffer write becomes the page's ring when the page
// cannot be finished without it: a failed preparation or a short copy.
static void attach_nobh_buffers(struct page *pg, buffer_head *head)
{
	BUG_ON(!PageLocked(pg));
	spin_lock(&pg->mapping->private_lock);
	buffer_head *bh = head;
	do {
		if (PageDirty(pg))
			set_buffer_dirty(bh);
		if (!bh->b_next_in_page)
			bh->b_next_in_page = head;
		bh = bh->b_next_in_page;
	} while (bh != head);
	attach_page_buffers(pg, head);
	spin_unlock(&pg->mapping->private_lock);
}

// The temporary heads are owned by the write, not by the I/O: no
// reference is dropped here.
static void end_buffer_read_nobh(buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

static void free_nobh_chain(buffer_head *head)
{
	while (head) {
		buffer_head *bh = head;
		head = head->b_next_in_page;
		free_buffer_head(bh);
	}
}

extern "C" {

// The chain of temporary heads goes to nobh_write_end through fsdata, so
// that a short copy can still zero the blocks the preparation allocated.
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
	// Mapped and valid: nothing to prepare. A page whose read failed is
	// mapped but not valid, and has its blocks read again below.
	if (PageMappedToDisk(pg) && PageUptodate(pg))
		return 0;

	int err = 0;
	buffer_head *head = alloc_page_buffers(pg, blocksize, 0);
	if (!head) {
		err = -ENOMEM;
		goto out_release;
	}
	{
		sector_t block = (sector_t)index << (PAGE_SHIFT - blkbits);
		char *kaddr = (char *)page_address(pg);
		bool mapped_to_disk = true;
		buffer_head *reads[PAGE_SIZE / 512];
		int nr_reads = 0;
		unsigned start = 0;
		for (buffer_head *bh = head; bh; bh = bh->b_next_in_page, start += blocksize, block++) {
			unsigned end = start + blocksize;
			bh->b_state = 0;
			err = get_block(ino, block, bh, start < to);
			if (err)
				goto failed;
			if (!buffer_mapped(bh))
				mapped_to_disk = false;
			if (buffer_new(bh))
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
			if (PageUptodate(pg)) {
				set_buffer_uptodate(bh);
				continue;
			}
			if (buffer_new(bh) || !buffer_mapped(bh)) {
				if (start < from)
					memset(kaddr + start, 0, (end < from ? end : from) - start);
				if (end > to)
					memset(kaddr + (start > to ? start : to), 0, end - (start > to ? start : to));
				continue;
			}
			if (buffer_uptodate(bh))
				continue;
			if (start < from || end > to) {
				lock_buffer(bh);
				bh->b_end_io = end_buffer_read_nobh;
				(void)submit_bh(READ, bh);
				reads[nr_reads++] = bh;
			}
		}
		// Only the blocks read count: the others are zeroed or copied.
		while (nr_reads) {
			buffer_head *bh = reads[--nr_reads];
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err = -EIO;
		}
		if (err)
			goto failed;
		if (mapped_to_disk)
			SetPageMappedToDisk(pg);
	}
	*fsdata = head;
	return 0;

failed:
	// The blocks allocated so far get their zeroes written, not stale
	// disk contents exposed through their new mapping; that includes
	// those ahead of the write, which no commit will dirty.
	attach_nobh_buffers(pg, head);
	page_zero_new_buffers(pg, 0, to);
out_release:
	unlock_page(pg);
	page_cache_release(pg);
	*pagep = nullptr;
	// Blocks mapped past the end are cut back by the caller's truncate.
	if (pos + len > ino->i_size)
		(void)vmtruncate(ino, ino->i_size);
	return err;
}

// A short copy is committed through the page's buffers, which count no
// bytes for a page that is not up to date: the unread parts of blocks the
// write was to cover whole must not pass for file data.
int nobh_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied, struct page *pg,
		   void *fsdata)
{
	struct inode *ino = mapping->host;
	buffer_head *head = (buffer_head *)fsdata;
	BUG_ON(head && page_has_buffers(pg));
	if (copied < len && head) {
		attach_nobh_buffers(pg, head);
		// Blocks allocated wholly ahead of the write hold zeroes only in
		// the page: the commit below counts them out of the write, so
		// they are dirtied here or their stale disk contents show.
		unsigned blocksize = 1U << ino->i_blkbits;
		page_zero_new_buffers(pg, 0, (unsigned)(pos & (PAGE_SIZE - 1)) & ~(blocksize - 1));
	}
	if (page_has_buffers(pg))
		return generic_write_end(file, mapping, pos, len, copied, pg, fsdata);
	SetPageUptodate(pg);
	(void)set_page_dirty(pg);
	if (pos + copied > ino->i_size) {
		i_size_write(ino, pos + copied);
		mark_inode_dirty(ino);
	}
	unlock_page(pg);
	page_cache_release(pg);
	free_nobh_chain(head);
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

// Zeroes the tail of the block that holds the new end without giving the
// page buffers: one temporary head maps the block, and a page that is not
// up to date is read whole through the mapping's own read.
int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *ino = mapping->host;
	unsigned blkbits = ino->i_blkbits, blocksize = 1U << blkbits;
	unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
	unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	unsigned length = offset & (blocksize - 1);
	if (!length)
		return 0;
	length = blocksize - length;
	sector_t iblock = ((sector_t)index << (PAGE_SHIFT - blkbits)) + (offset >> blkbits);

	struct page *pg = grab_cache_page(mapping, index);
	if (!pg)
		return -ENOMEM;
	int err = 0;
	if (page_has_buffers(pg))
		goto has_buffers;
	{
		buffer_head map_bh;
		memset(&map_bh, 0, sizeof(map_bh));
		map_bh.b_size = blocksize;
		err = get_block(ino, iblock, &map_bh, 0);
		if (err || !buffer_mapped(&map_bh))
			goto unlock;	// a hole reads as zeroes already
	}
	if (!PageUptodate(pg)) {
		err = mapping->a_ops->readpage(nullptr, pg);
		if (err) {
			page_cache_release(pg);
			return err;
		}
		lock_page(pg);
		if (!PageUptodate(pg)) {
			err = -EIO;
			goto unlock;
		}
		if (page_has_buffers(pg))
			goto has_buffers;
	}
	memset((char *)page_address(pg) + offset, 0, length);
	(void)set_page_dirty(pg);
unlock:
	unlock_page(pg);
	page_cache_release(pg);
	return err;
has_buffers:
	unlock_page(pg);
	page_cache_release(pg);
	return block_truncate_page(mapping, from, get_block);
}

}	// extern "C"
