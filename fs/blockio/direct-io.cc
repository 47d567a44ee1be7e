// Direct I/O: user pages pinned, at most 64 at a time, and put straight
// into bios for the blocks the file system maps, bypassing the page
// cache. The caller waits, unless an asynchronous request was set up in
// full: then the last bio to finish completes it through the AIO ring.
#include "vorix/aio.h"
#include "vorix/backing-dev.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/buffer_head.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uio.h"
#include "vorix/wait.h"

#define DIO_PAGES 64

namespace {

// Outside lock's fields, the submitting task's own: it sets them up
// before the first bio goes out and alone changes them after. Completions
// read the set-up ones (rw, is_async, iocb) and the rest only once the last
// reference, the submitter's among them, is gone.
struct dio {
	int rw;
	inode *ino;
	unsigned blkbits;
	get_block_t *get_block;
	loff_t i_size;
	// The bio being built and where the next block would continue it.
	bio *cur;
	sector_t cur_next_block;
	// The last mapping answer.
	buffer_head map;
	sector_t mapped_left;
	sector_t next_block_for_io;
	bool start_zero_done;
	// Pages still to go under I/O, which sizes the next bio.
	unsigned pages_in_io;
	spinlock_t lock;
	int refcount __guarded_by(lock);
	int io_error __guarded_by(lock);
	// Finished bios of a waited-for request, completed by the submitter.
	bio *done_list __guarded_by(lock);
	unsigned reap_counter;
	wait_queue_head_t wait;
	// The request as a whole.
	kiocb *iocb;
	bool is_async;
	ssize_t result;	/* bytes set up for I/O */
	int page_errors;	/* first failure to pin user pages */
	dio_iodone_t *end_io;
	int lock_type;
};

// The outcome of a finished request: ret (the set-up error, or 0), the
// I/O error, or the bytes moved (a read clipped at the size it saw). The
// allocation semaphore it releases was taken by the submitter, which the
// analysis cannot follow.
ssize_t dio_complete(dio *d, loff_t offset, ssize_t ret) __no_lock_analysis
{
	if (ret == -EIOCBQUEUED)
		ret = 0;
	ssize_t transferred = d->result;
	if (d->rw == READ && offset + transferred > d->i_size)
		transferred = d->i_size > offset ? d->i_size - offset : 0;
	if (d->end_io && d->result)
		d->end_io(d->iocb, offset, transferred, d->map.b_private);
	// Truncation waits for this; the last bio may end in another context.
	if (d->lock_type == DIO_LOCKING)
		up_read(&d->ino->i_alloc_sem);
	if (ret)
		return ret;
	if (d->page_errors)
		return d->page_errors;
	return d->io_error ? d->io_error : transferred;
}

void dio_bio_end_aio(dio *d)
{
	unsigned long flags;
	spin_lock_irqsave(&d->lock, flags);
	int remaining = --d->refcount;
	if (remaining == 1)
		wake_up(&d->wait);
	spin_unlock_irqrestore(&d->lock, flags);
	if (remaining == 0) {
		kiocb *iocb = d->iocb;
		ssize_t ret = dio_complete(d, iocb->ki_pos, 0);
		kfree(d);
		(void)aio_complete(iocb, (long)ret, 0);
	}
}

// Releases a finished bio's pages: -EIO when its I/O failed. Only an
// asynchronous read, which may end in interrupt context, leaves the
// dirtying to a work item; a synchronous one lets go of every page here,
// before the caller hears that the read is done.
int dio_bio_complete(dio *d, bio *b)
{
	bool uptodate = test_bit(BIO_UPTODATE, &b->flags);
	if (d->is_async && d->rw == READ) {
		bio_check_pages_dirty(b);
	} else {
		for (int i = 0; i < b->vec_count; i++) {
			page *pg = b->vecs[i].bv_page;
			if (d->rw == READ && !PageCompound(pg))
				(void)set_page_dirty_lock(pg);
			put_page(pg);
		}
		bio_put(b);
	}
	return uptodate ? 0 : -EIO;
}

bio *dio_take_done(dio *d)
{
	spin_lock_irq(&d->lock);
	bio *list = d->done_list;
	d->done_list = nullptr;
	spin_unlock_irq(&d->lock);
	return list;
}

int dio_complete_list(dio *d, bio *list)
{
	int err = 0;
	while (list) {
		bio *b = list;
		list = b->next;
		b->next = nullptr;
		int e = dio_bio_complete(d, b);
		if (!err)
			err = e;
	}
	return err;
}

void dio_bio_end_io(bio *b, int err)
{
	auto *d = (dio *)b->private_data;
	if (err)
		clear_bit(BIO_UPTODATE, &b->flags);
	bool uptodate = test_bit(BIO_UPTODATE, &b->flags);
	if (d->is_async) {
		// Completion may run in interrupt context: dirtying a page that
		// is not dirty any more is left to a work item.
		dio_bio_complete(d, b);
		unsigned long flags;
		spin_lock_irqsave(&d->lock, flags);
		if (!uptodate)
			d->io_error = -EIO;
		spin_unlock_irqrestore(&d->lock, flags);
		dio_bio_end_aio(d);
		return;
	}
	// The submitter completes it: queue, count, wake.
	unsigned long flags;
	spin_lock_irqsave(&d->lock, flags);
	if (!uptodate)
		d->io_error = -EIO;
	b->next = d->done_list;
	d->done_list = b;
	// Woken under the lock: once it is dropped the submitter may free d.
	d->refcount--;
	wake_up(&d->wait);
	spin_unlock_irqrestore(&d->lock, flags);
}

void dio_submit(dio *d)
{
	bio *b = d->cur;
	if (!b)
		return;
	d->cur = nullptr;
	b->private_data = d;
	if (d->rw == READ)
		bio_set_pages_dirty(b);
	spin_lock_irq(&d->lock);
	d->refcount++;
	spin_unlock_irq(&d->lock);
	submit_bio(d->rw, b);
}

int dio_new_bio(dio *d, sector_t block)
{
	// Long requests let go of finished pages as they go, not at the end.
	if (d->reap_counter++ >= 64) {
		int err = dio_complete_list(d, dio_take_done(d));
		d->reap_counter = 0;
		if (err)
			return err;
	}
	int nr = bio_get_nr_vecs(d->map.b_bdev);
	if (nr <= 0 || (unsigned)nr > d->pages_in_io)
		nr = d->pages_in_io ? (int)d->pages_in_io : 1;
	bio *b = bio_alloc(GFP_KERNEL, nr);
	if (!b)
		return -ENOMEM;
	b->bdev = d->map.b_bdev;
	b->sector = block << (d->blkbits - 9);
	b->end_io = dio_bio_end_io;
	d->cur = b;
	d->cur_next_block = block;
	return 0;
}

// Adds one section of a page at a device block, starting a bio when the
// block does not follow the current one or the bio is full. A section
// that ends at a boundary goes out at once: the file system reads its
// next mapping block before it answers again, and the data before that
// read should not wait behind it.
int dio_add(dio *d, page *pg, unsigned off, unsigned len, sector_t block, bool boundary = false)
{
	if (d->cur && (d->cur_next_block != block || d->cur->bdev != d->map.b_bdev))
		dio_submit(d);
	for (int tries = 0; tries < 2; tries++) {
		if (!d->cur) {
			int err = dio_new_bio(d, block);
			if (err)
				return err;
		}
		int vecs = d->cur->vec_count;
		if (bio_add_page(d->cur, pg, len, off) == (int)len) {
			// A section that continues the last vector's page joined
			// it: that vector already holds its page reference.
			if (d->cur->vec_count != vecs)
				get_page(pg);
			d->cur_next_block = block + (len >> d->blkbits);
			if (off + len == PAGE_SIZE && d->pages_in_io)
				d->pages_in_io--;
			if (boundary)
				dio_submit(d);
			return 0;
		}
		dio_submit(d);
	}
	return -EIO;
}

// Where the I/O is finer than the file system's blocks, the part of a
// newly allocated block the request does not cover is written with
// zeroes, so the block never shows what the disk held before: at the
// start the blocks before the position, at the end those up to the next
// file-system block.
int dio_zero_block(dio *d, sector_t pos, unsigned factor, bool end)
{
	d->start_zero_done = true;
	if (!factor || !buffer_new(&d->map))
		return 0;
	unsigned per_fs = 1U << factor;
	unsigned rem = (unsigned)(pos & (per_fs - 1));
	if (!rem)
		return 0;
	unsigned n = end ? per_fs - rem : rem;
	int err = dio_add(d, pfn_to_page(zero_pfn), 0, n << d->blkbits, d->next_block_for_io);
	if (!err)
		d->next_block_for_io += n;
	return err;
}

} // namespace

// i_mutex is held for locked reads only, which the analysis cannot follow.
extern "C" ssize_t __blockdev_direct_IO(int rw, kiocb *iocb, inode *ino, bdev *bd, const iovec *iov, loff_t offset,
					unsigned long nr_segs, get_block_t *get_block, dio_iodone_t *end_io,
					int lock_type) __no_lock_analysis
{
	unsigned blkbits = ino->i_blkbits;
	unsigned blocksize_mask = (1U << blkbits) - 1;
	// The writer waits for its writes: they go out synchronous and unplugged.
	rw = (rw & WRITE) ? WRITE_ODIRECT_PLUG : READ;

	auto aligned = [&](unsigned long v) {
		if (!(v & blocksize_mask))
			return true;
		if (!bd)
			return false;
		unsigned bdev_bits = (unsigned)__builtin_ctz(bdev_logical_block_size(bd));
		blkbits = bdev_bits;
		blocksize_mask = (1U << blkbits) - 1;
		return !(v & blocksize_mask);
	};
	if (!aligned((unsigned long)offset))
		return -EINVAL;
	for (unsigned long s = 0; s < nr_segs; s++)
		if (!aligned((unsigned long)iov[s].iov_base) || !aligned(iov[s].iov_len))
			return -EINVAL;
	// The coarser alignment tried first may have been dropped later.
	if ((unsigned long)offset & blocksize_mask)
		return -EINVAL;
	for (unsigned long s = 0; s < nr_segs; s++)
		if (((unsigned long)iov[s].iov_base | iov[s].iov_len) & blocksize_mask)
			return -EINVAL;

	auto *d = (dio *)kzalloc(sizeof(dio), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	d->rw = rw;
	d->ino = ino;
	d->blkbits = blkbits;
	d->get_block = get_block;
	d->refcount = 1;
	spin_lock_init(&d->lock);
	init_waitqueue_head(&d->wait);
	d->iocb = iocb;
	d->end_io = end_io;
	d->lock_type = lock_type;
	const size_t total = iov_length(iov, nr_segs);

	bool own_unlocked = false;
	if (lock_type == DIO_LOCKING && rw == READ)
		mutex_lock(&ino->i_mutex);
	// A block device's reader flushed the page cache before it came here.
	if (rw == READ && lock_type != DIO_NO_LOCKING) {
		if (total) {
			int err = filemap_write_and_wait_range(ino->i_mapping, offset, offset + (loff_t)total - 1);
			if (err) {
				if (lock_type == DIO_LOCKING)
					mutex_unlock(&ino->i_mutex);
				kfree(d);
				return err;
			}
			// A file system that locks for itself needs the mutex
			// no longer; its caller gets it back held.
			if (lock_type == DIO_OWN_LOCKING) {
				mutex_unlock(&ino->i_mutex);
				own_unlocked = true;
			}
		}
	}
	// Blocks being read or written are not freed under the request.
	if (lock_type == DIO_LOCKING)
		down_read(&ino->i_alloc_sem);
	// Read under the reader's lock (a writer holds it already): the size
	// that clips a read is not one a writer had extended meanwhile.
	d->i_size = i_size_read(ino);
	// A write that extends the file is waited for, even asynchronous.
	d->is_async = iocb && !is_sync_kiocb(iocb) && !((rw & WRITE) && offset + (loff_t)total > d->i_size);

	int ret = 0;
	ssize_t set_up = 0;
	sector_t pos = (sector_t)offset >> blkbits;
	// The blocks a file-system block holds, when the I/O is finer.
	unsigned factor = ino->i_blkbits - blkbits;
	page *pages[DIO_PAGES];
	if (factor)
		d->pages_in_io = 2;	/* zeroing the first and last blocks */
	for (unsigned long s = 0; s < nr_segs; s++) {
		unsigned long a = (unsigned long)iov[s].iov_base;
		d->pages_in_io += (unsigned)(((a + iov[s].iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (a >> PAGE_SHIFT));
	}
	for (unsigned long s = 0; s < nr_segs && !ret; s++) {
		unsigned long addr = (unsigned long)iov[s].iov_base;
		size_t len = iov[s].iov_len;
		sector_t final = pos + (len >> blkbits);
		sector_t start = pos;
		while (pos < final && !ret) {
			int want = (int)(((addr & (PAGE_SIZE - 1)) + ((final - pos) << blkbits) + PAGE_SIZE - 1) >> PAGE_SHIFT);
			if (want > DIO_PAGES)
				want = DIO_PAGES;
			int got = get_user_pages_fast(addr & PAGE_MASK, want, rw == READ, pages);
			if (got <= 0) {
				int err = got < 0 ? got : -EFAULT;
				// Blocks already mapped for a write get zeroes rather
				// than keep what the disk held; the error follows.
				if (!(rw & WRITE) || !d->mapped_left) {
					ret = err;
					break;
				}
				if (!d->page_errors)
					d->page_errors = err;
				pages[0] = pfn_to_page(zero_pfn);
				get_page(pages[0]);
				got = 1;
			}
			int p;
			for (p = 0; p < got && pos < final && !ret; p++) {
				unsigned in_page = (unsigned)(addr & (PAGE_SIZE - 1));
				while (in_page < PAGE_SIZE && pos < final) {
					if (!d->mapped_left && d->page_errors) {
						ret = d->page_errors;
						break;
					}
					if (!d->mapped_left) {
						// The file system maps whole blocks of its own size.
						sector_t fs_pos = pos >> factor;
						sector_t fs_final = (final + (1U << factor) - 1) >> factor;
						memset(&d->map, 0, sizeof(d->map));
						d->map.b_size = (size_t)(fs_final - fs_pos) << ino->i_blkbits;
						// Blocks inside the file are only overwritten under
						// the engine's locking: a hole there goes to buffered
						// I/O, which readers of the page cache see.
						int create = (rw & WRITE) && lock_type != DIO_NO_LOCKING;
						if (lock_type == DIO_LOCKING && pos < (sector_t)(d->i_size >> blkbits))
							create = 0;
						ret = get_block(ino, fs_pos, &d->map, create);
						if (ret)
							break;
						if (buffer_mapped(&d->map)) {
							sector_t skip = pos & ((1U << factor) - 1);
							d->mapped_left = ((d->map.b_size >> ino->i_blkbits) << factor) - skip;
							d->next_block_for_io = d->map.b_blocknr << factor;
							if (!buffer_new(&d->map))
								d->next_block_for_io += skip;
							if (buffer_new(&d->map))
								for (size_t b = 0; b < (d->map.b_size >> ino->i_blkbits); b++)
									unmap_underlying_metadata(d->map.b_bdev, d->map.b_blocknr + b);
						}
					}
					if (!d->mapped_left) {
						// A hole: a write stops for buffered I/O, a read sees zeroes.
						if (rw & WRITE) {
							ret = -ENOTBLK;
							break;
						}
						if ((loff_t)pos << blkbits >= ((d->i_size + blocksize_mask) & ~(loff_t)blocksize_mask)) {
							final = pos;
							break;
						}
						memset((char *)page_address(pages[p]) + in_page, 0, 1U << blkbits);
						in_page += 1U << blkbits;
						pos++;
						continue;
					}
					if (factor && !d->start_zero_done) {
						ret = dio_zero_block(d, pos, factor, false);
						if (ret)
							break;
					}
					sector_t chunk = d->mapped_left;
					sector_t left_in_page = (PAGE_SIZE - in_page) >> blkbits;
					if (chunk > left_in_page)
						chunk = left_in_page;
					if (chunk > final - pos)
						chunk = final - pos;
					// Only the chunk that uses up the mapping reaches its boundary.
					bool boundary = chunk == d->mapped_left && buffer_boundary(&d->map);
					ret = dio_add(d, pages[p], in_page, (unsigned)(chunk << blkbits), d->next_block_for_io,
						      boundary);
					if (ret)
						break;
					d->next_block_for_io += chunk;
					d->mapped_left -= chunk;
					pos += chunk;
					in_page += (unsigned)(chunk << blkbits);
				}
				addr = (addr & PAGE_MASK) + PAGE_SIZE;
			}
			for (int q = 0; q < got; q++)
				put_page(pages[q]);
		}
		set_up += (ssize_t)((pos - start) << blkbits);
		if (pos < final && !ret)
			break;
	}
	if (ret == -ENOTBLK && (rw & WRITE))
		ret = 0;
	if (!ret && factor) {
		ret = dio_zero_block(d, pos, factor, true);
	}
	d->result = set_up;
	dio_submit(d);
	// Reads carry no unplug of their own: the queue must not sit on them.
	if (backing_dev_info *bdi = ino->i_mapping->backing_dev_info; bdi && bdi->unplug_io_fn)
		bdi->unplug_io_fn(bdi, nullptr);
	if (lock_type == DIO_LOCKING && rw == READ)
		mutex_unlock(&ino->i_mutex);

	ssize_t qret = ret;
	if (d->is_async && !ret && set_up && (size_t)set_up == total)
		qret = -EIOCBQUEUED;
	else
		for (;;) {
			dio_complete_list(d, dio_take_done(d));
			// A bio is queued before its reference drops, under the
			// lock: at 1 every bio is on the list or done.
			if (__atomic_load_n(&d->refcount, __ATOMIC_ACQUIRE) == 1) {
				dio_complete_list(d, dio_take_done(d));
				break;
			}
			wait_event(d->wait, __atomic_load_n(&d->done_list, __ATOMIC_ACQUIRE) ||
						    __atomic_load_n(&d->refcount, __ATOMIC_ACQUIRE) == 1);
		}
	// Whoever drops the last reference finishes the request.
	spin_lock_irq(&d->lock);
	int left = --d->refcount;
	spin_unlock_irq(&d->lock);
	if (own_unlocked)
		mutex_lock(&ino->i_mutex);
	if (left == 0) {
		ssize_t result = dio_complete(d, offset, qret);
		kfree(d);
		// A failed write that reached past the end may have allocated
		// blocks there: the size did not move, so they go again.
		if ((rw & WRITE) && result < 0 && lock_type == DIO_LOCKING) {
			loff_t isize = i_size_read(ino);
			if (offset + (loff_t)total > isize)
				(void)vmtruncate(ino, isize);
		}
		return result;
	}
	BUG_ON(qret != -EIOCBQUEUED);
	return -EIOCBQUEUED;
}
