// Whole pages through their buffers: reading the missing blocks, writing
// the dirty ones, preparing and committing partial writes, truncating
// inside a block, invalidating and mapping a block for bmap. The file
// system supplies only the callback that maps a file block.
#include "vorix/buffer_head.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/writeback.h"
#include "asm/irqflags.h"
#include "asm/processor.h"

// Page data moves block by block, with the state of each block kept in a ring of buffer heads
// attached to the page. Full-page reads and writes run in passes: map the blocks, lock and flag
// the buffers that need I/O, then submit them. Completion handlers clear the flags, and the last
// to finish unlocks the page or ends its writeback. Partial writes are split into a prepare step
// and a commit step around the caller's copy. The new flag on a buffer links the two: it marks a
// fresh block whose old disk contents must not show.
#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

// The lock is a bit in the state of the page's first buffer, so completions of different buffers
// of one page exclude each other. Interrupts go off before the spin: a completion interrupt on the
// same CPU could otherwise spin on a bit that the code it interrupted can no longer clear.
unsigned long page_completion_lock(buffer_head *first)
{
	unsigned long flags;
	local_irq_save(flags);
	while (test_and_set_bit(BH_Uptodate_Lock, &first->b_state))
		cpu_relax();
	return flags;
}

// Takes the flags the matching lock call returned. The bit is cleared before interrupts come back,
// or the same self-deadlock could happen in between.
void page_completion_unlock(buffer_head *first, unsigned long flags)
{
	clear_bit(BH_Uptodate_Lock, &first->b_state);
	local_irq_restore(flags);
}

namespace {

// Settles this buffer's own state, then walks the ring under the completion lock. A buffer still
// flagged as async read means that a later completion will finish the page. Because the flag is
// cleared inside the lock, just one handler finds none left, and that one unlocks the page.
void end_buffer_async_read(buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_read(bh));
	page *pg = bh->b_page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		SetPageError(pg);
	}
	buffer_head *first = page_buffers(pg);
	unsigned long flags = page_completion_lock(first);
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	// The walk also passes buffers that needed no read, so a block left stale by a mapping error
	// keeps the page from being marked up to date.
	bool page_uptodate = true;
	buffer_head *tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			page_uptodate = false;
		if (buffer_async_read(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			page_completion_unlock(first, flags);
			return;
		}
		tmp = tmp->b_next_in_page;
	} while (tmp != bh);
	page_completion_unlock(first, flags);
	if (page_uptodate && !PageError(pg))
		SetPageUptodate(pg);
	unlock_page(pg);
}

void mark_buffer_async_read(buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_read;
	set_buffer_async_read(bh);
}

// Buffers of consecutive pages that lie next to each other on disk go
// out as one bio. They stay locked until it completes, as with one bio
// each, so a commit that waits on ordered data still sees them under I/O.
void end_bio_bh_batch(bio *b, int err)
{
	int uptodate = test_bit(BIO_UPTODATE, &b->flags);
	for (int i = 0; i < b->vec_count; i++) {
		bvec *bv = &b->vecs[i];
		buffer_head *done[MAX_BUF_PER_PAGE];
		unsigned n = 0;
		// Gathered before the first completion: the last one may let
		// the page, and its buffers, go.
		buffer_head *bh = page_buffers(bv->bv_page);
		unsigned off = 0;
		do {
			// One segment can span several neighbouring buffers: with 1024-byte blocks, offset
			// 1024 and length 2048 select the second and third buffer of the page.
			if (off >= bv->bv_offset && off < bv->bv_offset + bv->bv_len)
				done[n++] = bh;
			off += (unsigned)bh->b_size;
			bh = bh->b_next_in_page;
		} while (off < PAGE_SIZE);
		for (unsigned k = 0; k < n; k++) {
			if (test_bit(BIO_QUIET, &b->flags))
				set_buffer_quiet(done[k]);
			done[k]->b_end_io(done[k], uptodate);
		}
	}
	(void)err;
	bio_put(b);
}

// A buffer that cannot join the walk's bio (a barrier, another device,
// not next on disk, a full bio) sends what was gathered first.
void submit_bh_batched(int rw, buffer_head *bh, writeback_control *wbc)
{
	bio *b = wbc->bh_bio;
	// Block numbers count in units of b_size, bio sectors in 512 bytes: block 100 of 4096 bytes
	// starts at sector 800.
	sector_t sector = bh->b_blocknr * (bh->b_size >> 9);
	if (buffer_ordered(bh)) {
		writeback_submit_buffers(wbc);
		(void)submit_bh(rw, bh);
		return;
	}
	if (test_set_buffer_req(bh))
		clear_buffer_write_io_error(bh);
	// bio_add_page comes last because it changes the bio, so it runs only for a buffer that
	// continues it. A bio at sector 800 holding 8192 bytes accepts a buffer at sector 816. A short
	// return means no room, and the buffer then starts a bio of its own below.
	if (b && (b->bdev != bh->b_bdev || b->rw != (unsigned long)rw ||
		  b->sector + (b->size >> 9) != sector ||
		  bio_add_page(b, bh->b_page, (unsigned)bh->b_size, (unsigned)bh_offset(bh)) != (int)bh->b_size)) {
		writeback_submit_buffers(wbc);
		b = nullptr;
	}
	if (b)
		return;
	int nr = bio_get_nr_vecs(bh->b_bdev);
	b = bio_alloc(GFP_NOIO, nr < BIO_MAX_PAGES ? nr : BIO_MAX_PAGES);
	// The buffer is already locked and flagged, and the page's writeback waits for it, so it must
	// go out even without a bio.
	if (!b) {
		(void)submit_bh(rw, bh);
		return;
	}
	b->sector = sector;
	b->bdev = bh->b_bdev;
	b->rw = (unsigned long)rw;
	b->end_io = end_bio_bh_batch;
	if (bio_add_page(b, bh->b_page, (unsigned)bh->b_size, (unsigned)bh_offset(bh)) != (int)bh->b_size) {
		bio_put(b);
		(void)submit_bh(rw, bh);
		return;
	}
	// The bio stays open for later buffers, possibly of the next page. Whoever drives the walk has
	// to end it with writeback_submit_buffers, or the gathered buffers stay locked and their pages
	// under writeback.
	wbc->bh_bio = b;
}

int write_full_page(inode *ino, page *pg, get_block_t *get_block, writeback_control *wbc, bh_end_io_t *handler,
		    bool batch);

int __block_write_full_page(inode *ino, page *pg, get_block_t *get_block, writeback_control *wbc,
			    bh_end_io_t *handler)
{
	return write_full_page(ino, pg, get_block, wbc, handler, false);
}

// Expects a locked page and returns with it unlocked, on success and on failure. If no buffer was
// submitted the writeback ends here; otherwise the last completion ends it. Returns 0, the error
// of get_block, or -EIO for a broken ring.
int write_full_page(inode *ino, page *pg, get_block_t *get_block, writeback_control *wbc, bh_end_io_t *handler,
		    bool batch)
{
	int err = 0;
	const unsigned blocksize = 1U << ino->i_blkbits;
	int nr_underway = 0;
	int write_op = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC_PLUG : WRITE;

	BUG_ON(!PageLocked(pg));
	// The last block that holds file data: a size of 5000 with 1024-byte blocks gives 4999 >> 10 =
	// 4.
	sector_t last_block = (sector_t)((i_size_read(ino) - 1) >> ino->i_blkbits);
	// A page without buffers has no record of which blocks changed, so the new ones start dirty
	// and up to date and the whole page is written.
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, blocksize, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	sector_t block = (sector_t)pg->index << (PAGE_SHIFT - ino->i_blkbits);
	buffer_head *head = page_buffers(pg), *bh = head;

	do {
		if (!bh || !bh->b_next_in_page)
			goto lost;
		// Blocks past the end get no disk space. With a size of 5000, 1024-byte blocks and
		// 4096-byte pages, page 1 holds blocks 4 to 7, and 5 to 7 are made clean here so that the
		// later passes do not write them.
		if (block > last_block) {
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			WARN_ON_AT(bh->b_size != blocksize, "fs/buffer_page", __LINE__);
			err = get_block(ino, block, bh, 1);
			if (err)
				goto recover;
			clear_buffer_delay(bh);
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				// The block device's own cache may still hold a dirty copy of this block from its
				// earlier use. Left there, it could be written later over the file's data.
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
			}
		}
		bh = bh->b_next_in_page;
		block++;
	} while (bh != head);

	// Buffers are locked and flagged in a pass of their own before the first submission. Otherwise
	// an early completion could find no other flagged buffer and end the page's writeback while
	// more I/O was still to come. A continue still advances bh, since the step sits in the loop
	// condition.
	do {
		if (!buffer_mapped(bh))
			continue;
		// Nonblocking writeback does not sleep on a busy buffer: the buffer keeps its dirty bit
		// and the page is redirtied for a later round.
		if (wbc->sync_mode != WB_SYNC_ALL && wbc->nonblocking) {
			if (!trylock_buffer(bh)) {
				(void)redirty_page_for_writepage(wbc, pg);
				continue;
			}
		} else if (!batch || !trylock_buffer(bh)) {
			// Whoever holds it may be waiting for the gathered bio.
			if (batch)
				writeback_submit_buffers(wbc);
			lock_buffer(bh);
		}
		if (test_clear_buffer_dirty(bh)) {
			bh->b_end_io = handler;
			set_buffer_async_write(bh);
		} else {
			unlock_buffer(bh);
		}
	} while ((bh = bh->b_next_in_page) != head);

	// Writeback is set before anything is submitted, because a completion may end it at once, and
	// before the page is unlocked, so that others see the I/O as pending.
	BUG_ON(PageWriteback(pg));
	(void)test_set_page_writeback(pg);
	do {
		buffer_head *next = bh->b_next_in_page;
		if (buffer_async_write(bh)) {
			if (batch)
				submit_bh_batched(write_op, bh, wbc);
			else
				(void)submit_bh(write_op, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(pg);
	// With nothing submitted, no completion handler will come to end the writeback.
	if (nr_underway == 0)
		end_page_writeback(pg);
	return 0;

// Blocks mapped before get_block failed are still written, since some may be freshly allocated and
// would show stale disk contents. The others lose their dirty bit, so they are not tried again.
// The error is also recorded on the mapping, where a later sync can find it.
recover:
	bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			lock_buffer(bh);
			bh->b_end_io = handler;
			set_buffer_async_write(bh);
		} else {
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->b_next_in_page) != head);
	SetPageError(pg);
	BUG_ON(PageWriteback(pg));
	mapping_set_error(pg->mapping, err);
	(void)test_set_page_writeback(pg);
	do {
		buffer_head *next = bh->b_next_in_page;
		if (buffer_async_write(bh)) {
			clear_buffer_dirty(bh);
			(void)submit_bh(write_op, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(pg);
	if (nr_underway == 0)
		end_page_writeback(pg);
	return err;

lost:
	// A broken ring cannot be walked for I/O: the page's data is given up.
	printk(KERN_ERR "%s: buffer head is NULL. Lost page.\n", "__block_write_full_page");
	SetPageError(pg);
	(void)test_set_page_writeback(pg);
	// The page is detached from the ring so that later code does not walk it.
	ClearPagePrivate(pg);
	set_page_private(pg, 0);
	unlock_page(pg);
	end_page_writeback(pg);
	return -EIO;
}

// Maps the blocks under [from, to), allocating where needed, and reads those the copy will cover
// in part. With 1024-byte blocks, from 500 and to 3000, blocks 0 and 2 are read if mapped and
// stale, block 1 is overwritten whole and needs no read, and block 3 is left alone.
int __block_prepare_write(inode *ino, page *pg, unsigned from, unsigned to, get_block_t *get_block)
{
	BUG_ON(!PageLocked(pg));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
	unsigned blocksize = 1U << ino->i_blkbits;
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, blocksize, 0);
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned bbits = ino->i_blkbits;
	sector_t block = (sector_t)pg->index << (PAGE_SHIFT - bbits);
	// Two slots are enough: the range is contiguous, so only the block holding its start and the
	// one holding its end can be partly covered.
	buffer_head *wait[2], **wait_bh = wait;
	int err = 0;
	unsigned block_start = 0, block_end;

	// The walk starts and ends at head; block_start is still 0 only on the first step, which tells
	// the start from the finished round.
	for (; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_next_in_page) {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (PageUptodate(pg) && !buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		// A leftover new flag would let page_zero_new_buffers wipe valid data if this preparation
		// fails.
		if (buffer_new(bh))
			clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON_AT(bh->b_size != blocksize, "fs/buffer_page", __LINE__);
			err = get_block(ino, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
				// The page already holds the right contents, so nothing is zeroed. The buffer is
				// dirtied because the fresh block on disk does not have them yet.
				if (PageUptodate(pg)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					mark_buffer_dirty(bh);
					continue;
				}
				char *kaddr = (char *)page_address(pg);
				// Only the bytes outside the copy are zeroed: with to at 3000 and the block ending
				// at 3072, that is 3000 to 3071. The new flag stays set, so a failed or short copy
				// can still have the rest zeroed.
				if (block_end > to)
					memset(kaddr + to, 0, block_end - to);
				if (block_start < from)
					memset(kaddr + block_start, 0, from - block_start);
				continue;
			}
		}
		if (PageUptodate(pg)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			ll_rw_block(READ, 1, &bh);
			*wait_bh++ = bh;
		}
	}
	// Reads already started are waited for even after get_block failed, so that none is still
	// filling the page on return.
	while (wait_bh > wait) {
		wait_on_buffer(*--wait_bh);
		if (!buffer_uptodate(*wait_bh))
			err = -EIO;
	}
	if (err)
		page_zero_new_buffers(pg, from, to);
	return err;
}

// Buffers under the range become up to date and dirty; those outside are only checked. Once none
// outside is stale the page is marked up to date, so several partial writes can complete a page
// without a read.
int __block_commit_write(inode *ino, page *pg, unsigned from, unsigned to)
{
	bool partial = false;
	unsigned blocksize = 1U << ino->i_blkbits;
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned block_start = 0, block_end;
	for (; bh != head || !block_start; block_start = block_end, bh = bh->b_next_in_page) {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		clear_buffer_new(bh);
	}
	if (!partial)
		SetPageUptodate(pg);
	return 0;
}

// Taking the buffer lock waits for I/O in flight. Dropping the dirty bit and the mapping then
// keeps later writeback from writing to a block the file may no longer own.
void discard_buffer(buffer_head *bh)
{
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	bh->b_bdev = nullptr;
	clear_buffer_mapped(bh);
	clear_buffer_req(bh);
	clear_buffer_new(bh);
	clear_buffer_delay(bh);
	clear_buffer_unwritten(bh);
	unlock_buffer(bh);
}

} // namespace

extern "C" {

void writeback_submit_buffers(writeback_control *wbc)
{
	bio *b = wbc->bh_bio;
	if (!b)
		return;
	// The pointer is cleared first because completion drops a reference to the bio, after which it
	// may be gone.
	wbc->bh_bio = nullptr;
	submit_bio((int)b->rw, b);
}

// The submitter has moved on by now, so a failure is left on the mapping, the buffer and the page.
// The flag is cleared under the completion lock, as for reads, and the handler that finds no other
// async write ends the writeback.
void end_buffer_async_write(buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_write(bh));
	page *pg = bh->b_page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		if (pg->mapping)
			set_bit(AS_EIO, &pg->mapping->flags);
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
		SetPageError(pg);
	}
	buffer_head *first = page_buffers(pg);
	unsigned long flags = page_completion_lock(first);
	clear_buffer_async_write(bh);
	unlock_buffer(bh);
	for (buffer_head *tmp = bh->b_next_in_page; tmp != bh; tmp = tmp->b_next_in_page) {
		if (buffer_async_write(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			page_completion_unlock(first, flags);
			return;
		}
	}
	page_completion_unlock(first, flags);
	end_page_writeback(pg);
}

void mark_buffer_async_write(buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_write;
	set_buffer_async_write(bh);
}

// Returns 0 even when a block fails: the caller learns of it from a page that comes unlocked but
// not up to date.
int block_read_full_page(page *pg, get_block_t *get_block)
{
	inode *ino = pg->mapping->host;
	buffer_head *arr[MAX_BUF_PER_PAGE];
	int nr = 0;
	bool fully_mapped = true;
	BUG_ON(!PageLocked(pg));
	unsigned blocksize = 1U << ino->i_blkbits;
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, blocksize, 0);
	buffer_head *head = page_buffers(pg), *bh = head;
	sector_t iblock = (sector_t)pg->index << (PAGE_SHIFT - ino->i_blkbits);
	// The first block past the end, rounded up: a size of 5000 with 1024-byte blocks gives (5000 +
	// 1023) >> 10 = 5, so block 4 is still mapped.
	sector_t lblock = (sector_t)((i_size_read(ino) + blocksize - 1) >> ino->i_blkbits);
	unsigned i = 0;
	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;
			fully_mapped = false;
			if (iblock < lblock) {
				WARN_ON_AT(bh->b_size != blocksize, "fs/buffer_page", __LINE__);
				err = get_block(ino, iblock, bh, 0);
				if (err)
					SetPageError(pg);
			}
			// A hole or a block past the end reads as zeroes. After a get_block error the block is
			// zeroed too but not marked up to date, so the failure is not taken for a hole.
			if (!buffer_mapped(bh)) {
				memset((char *)page_address(pg) + i * blocksize, 0, blocksize);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			// get_block may have filled the block itself, in which case no read is needed.
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, iblock++, (bh = bh->b_next_in_page) != head);

	if (fully_mapped)
		SetPageMappedToDisk(pg);
	if (!nr) {
		if (!PageError(pg))
			SetPageUptodate(pg);
		unlock_page(pg);
		return 0;
	}
	for (i = 0; i < (unsigned)nr; i++) {
		bh = arr[i];
		lock_buffer(bh);
		mark_buffer_async_read(bh);
	}
	for (i = 0; i < (unsigned)nr; i++) {
		bh = arr[i];
		// Another reader may have filled the buffer while its lock was awaited. Calling the
		// handler directly clears the flag, without which the page would never be unlocked.
		if (buffer_uptodate(bh))
			end_buffer_async_read(bh, 1);
		else
			(void)submit_bh(READ, bh);
	}
	return 0;
}

int block_write_full_page_endio(page *pg, get_block_t *get_block, writeback_control *wbc, bh_end_io_t *handler)
{
	inode *ino = pg->mapping->host;
	loff_t i_size = i_size_read(ino);
	unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	if (pg->index < end_index)
		return __block_write_full_page(ino, pg, get_block, wbc, handler);
	unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
	// With 4096-byte pages, a size of 4096 gives end_index 1 and offset 0, so page 1 holds no file
	// data and its buffers are dropped instead of written.
	if (pg->index >= end_index + 1 || !offset) {
		block_invalidatepage(pg, 0);
		unlock_page(pg);
		return 0;
	}
	// A process can store past the end through a shared mapping, so the tail is cleared at each
	// writeout: for a size of 5000, bytes 904 to 4095 of page 1.
	memset((char *)page_address(pg) + offset, 0, PAGE_SIZE - offset);
	return __block_write_full_page(ino, pg, get_block, wbc, handler);
}

int block_write_full_page(page *pg, get_block_t *get_block, writeback_control *wbc)
{
	return block_write_full_page_endio(pg, get_block, wbc, end_buffer_async_write);
}

int block_write_full_page_batched(page *pg, get_block_t *get_block, writeback_control *wbc)
{
	inode *ino = pg->mapping->host;
	// The page at or past the end takes the ordinary path, which zeroes its tail or drops it; the
	// batched path does neither.
	if (!wbc->batch_buffers || pg->index >= (unsigned long)(i_size_read(ino) >> PAGE_SHIFT))
		return block_write_full_page(pg, get_block, wbc);
	return write_full_page(ino, pg, get_block, wbc, end_buffer_async_write, true);
}

// Gives new buffers that overlap [from, to) defined contents and dirties them, so that zeroes
// replace what the disk held. The zeroing is clipped to the range: for a new block at 2048 to 3072
// and to at 3000, 952 bytes are cleared. On an up-to-date page the bytes are already valid and
// stay as they are.
void page_zero_new_buffers(page *pg, unsigned from, unsigned to)
{
	BUG_ON(!PageLocked(pg));
	if (!page_has_buffers(pg))
		return;
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned block_start = 0;
	do {
		unsigned block_end = block_start + (unsigned)bh->b_size;
		if (buffer_new(bh)) {
			if (block_end > from && block_start < to) {
				if (!PageUptodate(pg)) {
					unsigned start = block_start > from ? block_start : from;
					unsigned size = (to < block_end ? to : block_end) - start;
					memset((char *)page_address(pg) + start, 0, size);
					set_buffer_uptodate(bh);
				}
				clear_buffer_new(bh);
				mark_buffer_dirty(bh);
			}
		}
		block_start = block_end;
		bh = bh->b_next_in_page;
	} while (bh != head);
}

int block_prepare_write(page *pg, unsigned from, unsigned to, get_block_t *get_block)
{
	int err = __block_prepare_write(pg->mapping->host, pg, from, to, get_block);
	if (err)
		ClearPageUptodate(pg);
	return err;
}

int block_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
		      void **, get_block_t *get_block)
{
	inode *ino = mapping->host;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));
	unsigned end = start + len;
	page *pg = *pagep;
	bool ownpage = false;
	if (!pg) {
		ownpage = true;
		pg = grab_cache_page_write_begin(mapping, index, flags);
		if (!pg)
			return -ENOMEM;
		*pagep = pg;
	} else {
		BUG_ON(!PageLocked(pg));
	}
	int status = __block_prepare_write(ino, pg, start, end, get_block);
	if (status) {
		ClearPageUptodate(pg);
		// A page passed in by the caller stays locked and referenced on failure; only one grabbed
		// here is released.
		if (ownpage) {
			unlock_page(pg);
			page_cache_release(pg);
			*pagep = nullptr;
			// What preparation allocated past the end goes: first the
			// cached page with its buffers mapped to the new blocks,
			// then the blocks through the file system's truncate.
			if (pos + len > i_size_read(ino)) {
				truncate_inode_pages(mapping, i_size_read(ino));
				(void)vmtruncate(ino, i_size_read(ino));
			}
		}
	}
	return status;
}

int block_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg, void *)
{
	inode *ino = mapping->host;
	unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));
	// On a page that is not up to date a short copy counts as nothing, because blocks meant to be
	// overwritten whole were never read. With len 1000 and copied 600 the result is 0 there, and
	// 600 on an up-to-date page.
	if (copied < len) {
		if (!PageUptodate(pg))
			copied = 0;
		page_zero_new_buffers(pg, start + copied, start + len);
	}
	(void)__block_commit_write(ino, pg, start, start + copied);
	return (int)copied;
}

int generic_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
		      void *fsdata)
{
	inode *ino = mapping->host;
	bool i_size_changed = false;
	copied = (unsigned)block_write_end(f, mapping, pos, len, copied, pg, fsdata);
	// The size is raised while the page is still locked. Writeback that got in first would see the
	// old size and zero the new data as lying past the end.
	if (pos + copied > ino->i_size) {
		i_size_write(ino, pos + copied);
		i_size_changed = true;
	}
	unlock_page(pg);
	page_cache_release(pg);
	if (i_size_changed)
		mark_inode_dirty(ino);
	return (int)copied;
}

int block_commit_write(page *pg, unsigned from, unsigned to)
{
	(void)__block_commit_write(pg->mapping->host, pg, from, to);
	return 0;
}

// Zero-writes [*bytes, pos) through the mapping's own write path, page by
// page; the file system's get_block advances *bytes as it fills blocks.
static int cont_expand_zero(file *f, address_space *mapping, loff_t pos, loff_t *bytes)
{
	inode *ino = mapping->host;
	unsigned blocksize = 1u << ino->i_blkbits;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT), curidx;
	unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1)), zerofrom, len;
	loff_t curpos;
	page *pg;
	void *fsdata;
	int err = 0;

	// With 4096-byte pages, 1024-byte blocks, *bytes 5000 and pos 10000, the first round zeroes
	// 3192 bytes from 5000 to the end of page 1. The loop relies on *bytes moving on with each
	// write; once it reaches 8192, the tail case zeroes the 1808 bytes up to pos.
	while (index > (curidx = (unsigned long)((curpos = *bytes) >> PAGE_SHIFT))) {
		zerofrom = (unsigned)(curpos & (PAGE_SIZE - 1));
		// Moves 5000 up to 5120 while curpos keeps the old start. If the mapping's write_begin
		// comes back through cont_write_begin, the nested call finds its position already covered
		// and does not expand again.
		if (zerofrom & (blocksize - 1)) {
			*bytes |= (blocksize - 1);
			(*bytes)++;
		}
		len = (unsigned)PAGE_SIZE - zerofrom;
		err = pagecache_write_begin(f, mapping, curpos, len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
		if (err)
			return err;
		memset((char *)page_address(pg) + zerofrom, 0, len);
		err = pagecache_write_end(f, mapping, curpos, len, len, pg, fsdata);
		if (err < 0)
			return err;
		BUG_ON((unsigned)err != len);
		err = 0;
		balance_dirty_pages_ratelimited_nr(mapping, 1);
	}
	// The page that holds the zeroed end: only the gap before the write.
	if (index == curidx) {
		zerofrom = (unsigned)(curpos & (PAGE_SIZE - 1));
		if (offset <= zerofrom)
			return 0;
		if (zerofrom & (blocksize - 1)) {
			*bytes |= (blocksize - 1);
			(*bytes)++;
		}
		len = offset - zerofrom;
		err = pagecache_write_begin(f, mapping, curpos, len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
		if (err)
			return err;
		memset((char *)page_address(pg) + zerofrom, 0, len);
		err = pagecache_write_end(f, mapping, curpos, len, len, pg, fsdata);
		if (err < 0)
			return err;
		BUG_ON((unsigned)err != len);
		err = 0;
	}
	return err;
}

int cont_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
		     void **fsdata, get_block_t *get_block, loff_t *bytes)
{
	inode *ino = mapping->host;
	unsigned blocksize = 1u << ino->i_blkbits;
	int err = cont_expand_zero(f, mapping, pos, bytes);
	if (err)
		return err;
	unsigned zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
	// The write goes beyond a partly filled block that already exists, so *bytes is moved to that
	// block's end before new blocks are mapped.
	if (pos + len > *bytes && (zerofrom & (blocksize - 1))) {
		*bytes |= (blocksize - 1);
		(*bytes)++;
	}
	*pagep = nullptr;
	return block_write_begin(f, mapping, pos, len, flags, pagep, fsdata, get_block);
}

// Grows a file to size through its own write path, so that a file system
// without holes zero-fills the gap. 0 or the write's (or limit's) errno.
int generic_cont_expand_simple(inode *ino, loff_t size)
{
	address_space *mapping = ino->i_mapping;
	page *pg;
	void *fsdata;
	int err = inode_newsize_ok(ino, size);
	if (err)
		return err;
	// A write of length zero at the new size: the gap is filled by the mapping's write_begin,
	// which is where cont_write_begin does its zeroing. No bytes are copied, hence the check below
	// that the result is not positive.
	err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &pg,
				    &fsdata);
	if (err)
		return err;
	err = pagecache_write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
	BUG_ON(err > 0);
	return err < 0 ? err : 0;
}

int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_t get_block)
{
	page *pg = vmf->page;
	inode *ino = vma->vm_file->f_mapping->host;
	lock_page(pg);
	loff_t size = i_size_read(ino);
	// Truncated or beyond the end since the fault: the fault is retried.
	if (pg->mapping != ino->i_mapping || (loff_t)pg->index << PAGE_SHIFT >= size) {
		unlock_page(pg);
		return VM_FAULT_NOPAGE;
	}
	// Only the part inside the file is prepared: size 5000 gives 904 for page 1. Size 8192 also
	// ends in page 1 but gives 0, which is turned into a full page below.
	unsigned end = ((size - 1) >> PAGE_SHIFT) == (loff_t)pg->index ? (unsigned)(size & (PAGE_SIZE - 1)) : 0;
	if (!end)
		end = (unsigned)PAGE_SIZE;
	int err = block_prepare_write(pg, 0, end, get_block);
	if (!err)
		err = block_commit_write(pg, 0, end);
	if (unlikely(err)) {
		unlock_page(pg);
		return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	}
	// On success the page is handed back still locked, as this return code tells the fault
	// handler.
	return VM_FAULT_LOCKED;
}

int block_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block)
{
	unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
	unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	inode *ino = mapping->host;
	unsigned blocksize = 1U << ino->i_blkbits;
	// For from 5000 and 1024-byte blocks this is 904, leaving 1024 - 904 = 120 bytes to zero. A
	// cut on a block boundary has no tail and returns at once.
	unsigned length = (unsigned)(from & (blocksize - 1));
	if (!length)
		return 0;
	length = blocksize - length;
	sector_t iblock = (sector_t)index << (PAGE_SHIFT - ino->i_blkbits);
	page *pg = grab_cache_page(mapping, index);
	int err = -ENOMEM;
	if (!pg)
		return err;
	if (!page_has_buffers(pg))
		create_empty_buffers(pg, blocksize, 0);
	buffer_head *bh = page_buffers(pg);
	unsigned pos = blocksize;
	while (offset >= pos) {
		bh = bh->b_next_in_page;
		iblock++;
		pos += blocksize;
	}
	err = 0;
	if (!buffer_mapped(bh)) {
		WARN_ON_AT(bh->b_size != blocksize, "fs/buffer_page", __LINE__);
		err = get_block(ino, iblock, bh, 0);
		// A hole already reads as zeroes, so it is left unallocated and the result is 0.
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	if (PageUptodate(pg))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		err = -EIO;
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			goto unlock;
	}
	memset((char *)page_address(pg) + offset, 0, length);
	mark_buffer_dirty(bh);
	err = 0;
unlock:
	unlock_page(pg);
	page_cache_release(pg);
	return err;
}

void block_invalidatepage(page *pg, unsigned long offset)
{
	BUG_ON(!PageLocked(pg));
	if (!page_has_buffers(pg))
		return;
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned long curr_off = 0;
	do {
		unsigned long next_off = curr_off + bh->b_size;
		buffer_head *next = bh->b_next_in_page;
		// A buffer that straddles the offset still holds live data and is kept: offset 1500 with
		// 1024-byte blocks discards from 2048 on.
		if (offset <= curr_off)
			discard_buffer(bh);
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	// The ring is given up only when the whole page goes; after a partial cut the kept buffers
	// still describe valid blocks.
	if (offset == 0)
		(void)try_to_release_page(pg, 0);
}

// Returns 1 when the blocks under the requested range are up to date, so a read can be served from
// a page that as a whole is not. The range is clipped to the page.
int block_is_partially_uptodate(page *pg, void *desc, unsigned long from)
{
	if (!page_has_buffers(pg))
		return 0;
	const read_descriptor_t *d = (const read_descriptor_t *)desc;
	unsigned long to = from + min((unsigned long)PAGE_SIZE - from, (unsigned long)d->count);
	buffer_head *head = page_buffers(pg);
	unsigned long blocksize = head->b_size;
	// The whole page is wanted: only a full read makes sense.
	if (from < blocksize && to > PAGE_SIZE - blocksize)
		return 0;
	buffer_head *bh = head;
	unsigned long start = 0;
	do {
		unsigned long end = start + blocksize;
		if (end > from && start < to) {
			if (!buffer_uptodate(bh))
				return 0;
			if (end >= to)
				break;
		}
		start = end;
		bh = bh->b_next_in_page;
	} while (bh != head);
	return 1;
}

sector_t generic_block_bmap(address_space *mapping, sector_t block, get_block_t *get_block)
{
	// A zeroed head on the stack receives the mapping. The result of get_block is ignored, so a
	// hole or an error gives 0 unless the callback set a block number.
	buffer_head tmp;
	memset(&tmp, 0, sizeof(tmp));
	inode *ino = mapping->host;
	tmp.b_size = 1UL << ino->i_blkbits;
	(void)get_block(ino, block, &tmp, 0);
	return tmp.b_blocknr;
}

} // extern "C"
