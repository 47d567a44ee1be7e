// The write-intent bitmap kept in the members' superblock area or in a
// regular file of another file system. A chunk's bit reaches the bitmap's
// storage before data is written to the chunk and
// is cleared lazily by the daemon pass once the chunk has been quiet for
// two passes, so after a crash or a member's absence only chunks whose
// bits are set need resynchronisation.
#include "vorix/export.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/dcache.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/pagemap.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

#define AREA_PAGE_BYTES 4096
#define AREA_PAGE_BITS (AREA_PAGE_BYTES * 8)

// chunk_shift is the log2 of the chunk size in bytes, so taking 9 off turns it into a shift on
// 512-byte sectors. With 64 KiB chunks the shift is 16 - 9 = 7, and sector 300 lies in chunk 2.
static unsigned long chunk_of(const bitmap *b, sector_t offset) { return offset >> (b->chunk_shift - 9); }
static sector_t chunk_start(const bitmap *b, unsigned long chunk) { return (sector_t)chunk << (b->chunk_shift - 9); }
// The superblock takes the head of page 0, so bits start BITMAP_BIT_BASE bits in and page 0 holds
// fewer chunks than the later pages. With a base of 2048, chunk 30719 is bit 32767 of page 0 and
// chunk 30720 is bit 0 of page 1.
static unsigned long area_page_of(unsigned long chunk) { return (chunk + BITMAP_BIT_BASE) / AREA_PAGE_BITS; }
static unsigned long area_bit_of(unsigned long chunk) { return (chunk + BITMAP_BIT_BASE) % AREA_PAGE_BITS; }
// First chunk whose bit lies in area page p.
static unsigned long first_chunk_of_page(unsigned long p) { return p * AREA_PAGE_BITS - (p ? BITMAP_BIT_BASE : 0); }

// Fields of a bitmap not yet in the array or past its last user.
static bitmap_counter_page *counters_unshared(bitmap *b) __no_lock_analysis { return b->counter_pages; }
static unsigned long &unallocated_unshared(bitmap *b) __no_lock_analysis { return b->unallocated_pages; }
static u64 &events_cleared_unshared(bitmap *b) __no_lock_analysis { return b->events_cleared; }
static u64 *&file_blocks_unshared(bitmap *b) __no_lock_analysis { return b->file_blocks; }

static bitmap_super *sb_of(bitmap *b) { return (bitmap_super *)page_address(b->super_page); }

// Each area page has four attribute bits in one packed array, so page 3, attribute 2 is bit 14.
// The bit operations are not atomic, hence the lock. A null array is accepted because a kicked
// bitmap has lost its pages while its counters stay in use.
static void set_page_attr(bitmap *b, unsigned long p, int attr) __requires(b->lock)
{
	if (b->page_attrs && p < b->area_page_count)
		__set_bit(p * 4 + attr, b->page_attrs);
}
static void clear_page_attr(bitmap *b, unsigned long p, int attr) __requires(b->lock)
{
	if (b->page_attrs && p < b->area_page_count)
		__clear_bit(p * 4 + attr, b->page_attrs);
}
static bool test_page_attr(bitmap *b, unsigned long p, int attr) __requires(b->lock)
{
	return b->page_attrs && p < b->area_page_count && test_bit(p * 4 + attr, b->page_attrs);
}
static bool test_and_clear_page_attr(bitmap *b, unsigned long p, int attr) __requires(b->lock)
{
	return b->page_attrs && p < b->area_page_count && __test_and_clear_bit(p * 4 + attr, b->page_attrs);
}

/* ---- counters ---- */

// Called with the lock held (interrupts off); drops it to allocate.
static int bitmap_checkpage(bitmap *b, unsigned long slot, int create) __requires(b->lock)
{
	bitmap_counter_page *cp = &b->counter_pages[slot];
	if (cp->packed || cp->map)
		return 0;
	if (!create)
		return -ENOENT;
	spin_unlock_irq(&b->lock);
	// GFP_NOIO keeps the allocator from starting I/O to reclaim memory, which could end up waiting
	// on this same write path.
	char *map = (char *)kzalloc(PAGE_SIZE, GFP_NOIO);
	spin_lock_irq(&b->lock);
	if (!map) {
		printk("%s: bitmap_alloc_page FAILED\n", mdname(b->md));
		// Without memory the slot goes packed: the map pointer's own storage serves as two
		// counters, both zero since the pointer is null. If another thread installed a page while
		// the lock was dropped, that page is used instead.
		if (!cp->map)
			cp->packed = 1;
		return 0;
	}
	// Another caller may have filled the slot while the lock was dropped. Its counters may already
	// be in use, so the new page is thrown away.
	if (cp->map || cp->packed) {
		kfree(map);
		return 0;
	}
	cp->map = map;
	b->unallocated_pages--;
	return 0;
}

// Finds the counter covering offset and sets *blocks to the sectors left from offset to the end of
// the range it covers, so callers can step by it. With 128-sector chunks, offset 300 is 44 sectors
// into chunk 2 and *blocks becomes 84. Call with the lock held; the pointer is good only until the
// lock is released. With create set, null means the offset lies past the last counter page.
extern "C" bitmap_counter_t *bitmap_get_counter(bitmap *b, sector_t offset, sector_t *blocks, int create)
{
	unsigned long chunk = chunk_of(b, offset);
	unsigned long slot = chunk >> PAGE_COUNTER_SHIFT;
	sector_t csize = (sector_t)1 << (b->chunk_shift - 9);
	if (slot >= b->counter_page_count || bitmap_checkpage(b, slot, create) < 0) {
		*blocks = csize - (offset & (csize - 1));
		return nullptr;
	}
	bitmap_counter_page *cp = &b->counter_pages[slot];
	if (cp->packed) {
		// A packed counter stands for 1024 chunks, half of what a full page covers. Chunk 1500
		// uses the second of the two, since (1500 >> 10) & 1 is 1.
		csize <<= 10;
		*blocks = csize - (offset & (csize - 1));
		return &((bitmap_counter_t *)&cp->map)[(chunk >> 10) & 1];
	}
	*blocks = csize - (offset & (csize - 1));
	return &((bitmap_counter_t *)cp->map)[chunk & (PAGE_COUNTER_RATIO - 1)];
}

// busy_count is the number of nonzero counters in the slot. Callers pass 1 when a counter leaves
// zero and -1 when it returns to zero. At zero the page is freed, so a counter pointer into it
// must not be used afterwards.
static void bitmap_count_page(bitmap *b, sector_t offset, int inc) __requires(b->lock)
{
	bitmap_counter_page *cp = &b->counter_pages[chunk_of(b, offset) >> PAGE_COUNTER_SHIFT];
	cp->busy_count = (unsigned)((int)cp->busy_count + inc);
	if (cp->busy_count)
		return;
	// Going packed did not lower unallocated_pages, so leaving it does not raise the count.
	// Clearing the flag lets a later create try for a real page again.
	if (cp->packed) {
		cp->packed = 0;
		cp->map = nullptr;
	} else if (cp->map) {
		kfree(cp->map);
		cp->map = nullptr;
		b->unallocated_pages++;
	}
}

// Touches only the counter in memory, not the bit in the area page; bitmap_dirty_bits sets that
// bit itself. The lookup may allocate and so drop the lock, which means callers must not hold it.
static void bitmap_set_memory_bits(bitmap *b, sector_t offset, int needed)
{
	sector_t blocks;
	spin_lock_irq(&b->lock);
	bitmap_counter_t *bmc = bitmap_get_counter(b, offset, &blocks, 1);
	if (!bmc) {
		spin_unlock_irq(&b->lock);
		return;
	}
	if (!*bmc) {
		*bmc = 1 | (needed ? NEEDED_MASK : 0);
		bitmap_count_page(b, offset, 1);
	}
	set_page_attr(b, area_page_of(chunk_of(b, offset)), BITMAP_PAGE_PENDING);
	b->all_clean = 0;
	spin_unlock_irq(&b->lock);
}

// Changes the page in memory and marks it dirty. The bit reaches storage only when bitmap_unplug
// writes the page, so that call has to come between bitmap_startwrite and the data write.
static void bitmap_file_set_bit(bitmap *b, sector_t offset) __requires(b->lock)
{
	unsigned long chunk = chunk_of(b, offset);
	unsigned long p = area_page_of(chunk);
	if (!b->area_pages || p >= b->area_page_count)
		return;
	u8 *kaddr = (u8 *)page_address(b->area_pages[p]);
	unsigned long bit = area_bit_of(chunk);
	kaddr[bit / 8] |= (u8)(1 << (bit % 8));
	set_page_attr(b, p, BITMAP_PAGE_DIRTY);
}

// No attribute is set here: the daemon pass, the one caller, schedules the write through
// settle_page.
static void bitmap_file_clear_bit(bitmap *b, unsigned long chunk) __requires(b->lock)
{
	unsigned long p = area_page_of(chunk);
	if (!b->area_pages || p >= b->area_page_count)
		return;
	u8 *kaddr = (u8 *)page_address(b->area_pages[p]);
	unsigned long bit = area_bit_of(chunk);
	kaddr[bit / 8] &= (u8)~(1 << (bit % 8));
}

/* ---- storage ---- */

static unsigned rdev_lbs(const rdev *rd) { return rd->logical_block_size ? rd->logical_block_size : 512; }

// Tries the working, in-sync members in turn until one read succeeds. Offsets are in sectors, and
// a 4096-byte area page is 8 of them. The size is rounded up to the member's logical block: 1160
// bytes become 1536 with 512-byte blocks and 4096 with 4096-byte blocks.
static int read_sb_page(mddev *md, long offset, page *pg, unsigned long index, int size)
{
	rdev *rd;
	rdev_for_each(rd, md) {
		if (!test_bit(In_sync, &rd->flags) || test_bit(Faulty, &rd->flags))
			continue;
		unsigned bs = rdev_lbs(rd);
		int bsize = (int)((size + bs - 1) & ~(bs - 1));
		if (sync_page_io(rd->bd, rd->sb_start + offset + index * 8, bsize, pg, READ))
			return 0;
	}
	return -EIO;
}

static void bitmap_file_kick(bitmap *b) __requires(b->write_mutex);

static inode *file_inode_of(file *f) { return f->f_mapping->host; }

// Completion of one file block, read or written; runs in interrupt context.
static void end_bitmap_write(bio *bi, int error)
{
	bitmap *b = (bitmap *)bi->private_data;
	// Several completions can run at once on different processors, so the flag is set with an
	// atomic operation.
	if (error || !test_bit(BIO_UPTODATE, &bi->flags))
		__atomic_fetch_or(&b->flags, (unsigned long)BITMAP_WRITE_ERROR, __ATOMIC_SEQ_CST);
	bio_put(bi);
	// The count drops only after the error flag is set, so whoever returns from wait_file_io sees
	// the outcome of the finished blocks.
	if (atomic_dec_and_test(&b->io_in_flight))
		wake_up(&b->io_wait);
}

static void wait_file_io(bitmap *b) { wait_event(b->io_wait, atomic_read(&b->io_in_flight) == 0); }

// One block of a page of the file, at the device block its mapping gave.
static int submit_file_block(bitmap *b, page *pg, unsigned i, u64 blk, int rw)
{
	inode *ino = file_inode_of(b->bm_file);
	unsigned bs = 1u << ino->i_blkbits;
	bio *bi = bio_alloc(GFP_NOIO, 1);
	if (!bi)
		return -ENOMEM;
	bi->bdev = ino->i_sb->s_bdev;
	// Converts a file system block number into sectors: block 100 of 4096 bytes starts at sector
	// 800.
	bi->sector = (sector_t)blk * (bs >> 9);
	bio_add_page(bi, pg, bs, i * bs);
	bi->private_data = b;
	bi->end_io = end_bitmap_write;
	// Counted before submission, because the completion may run before submit_bio returns and
	// would otherwise take the count below zero.
	atomic_inc(&b->io_in_flight);
	submit_bio(rw, bi);
	return 0;
}

// Reads area page index of the file (length bytes of it) through the
// file's block mapping, remembering each block for the later writes.
static int read_page(bitmap *b, unsigned long index, page *pg, unsigned long length)
{
	inode *ino = file_inode_of(b->bm_file);
	unsigned bs = 1u << ino->i_blkbits;
	unsigned per = b->file_blocks_per_page;
	u64 *blocks = file_blocks_unshared(b) + index * per;
	int err = 0;
	// A zero entry means "no block here" and ends the loop in write_page. For a length of 1160
	// with 1024-byte blocks, entries 0 and 1 are filled and entries 2 and 3 stay zero, so later
	// writes cover the same two blocks.
	for (unsigned i = 0; i < per; i++)
		blocks[i] = 0;
	for (unsigned i = 0; i < per && length && !err; i++) {
		u64 blk = bmap(ino, (u64)index * per + i);
		if (!blk) {
			// A hole has no place on the device to keep bits in.
			err = -EINVAL;
			break;
		}
		blocks[i] = blk;
		length -= length < bs ? length : bs;
		err = submit_file_block(b, pg, i, blk, READ);
	}
	// The wait also happens after an error, since reads already submitted still fill pg and the
	// caller may free it as soon as this returns.
	wait_file_io(b);
	if (!err && (b->flags & BITMAP_WRITE_ERROR))
		err = -EIO;
	if (err) {
		for (unsigned i = 0; i < per; i++)
			blocks[i] = 0;
		printk(KERN_ALERT "md: bitmap read error: (%dB @ %llu): %ld\n", (int)PAGE_SIZE,
		       (unsigned long long)index * PAGE_SIZE, (long)err);
	}
	return err;
}

// With wait zero the write may still be in flight on return. A storage error ends in
// bitmap_file_kick, which frees the area pages and nulls area_pages, so callers must look at
// area_pages and area_page_count again after each call.
static void write_page(bitmap *b, unsigned long index, int wait) __requires(b->write_mutex)
{
	if (!b->area_pages || index >= b->area_page_count)
		return;
	mddev *md = b->md;
	page *pg = b->area_pages[index];
	// Two writes of one page in flight at once may reach the disk in
	// either order: an older copy landing last would undo the newer bits
	// or event counts (after a power cut, a bitmap older than the array
	// forces a full resync). The earlier writes end first.
	if (b->bm_file) {
		wait_file_io(b);
		unsigned per = b->file_blocks_per_page;
		for (unsigned i = 0; i < per && b->file_blocks[index * per + i]; i++)
			if (submit_file_block(b, pg, i, b->file_blocks[index * per + i], WRITE)) {
				b->flags |= BITMAP_WRITE_ERROR;
				break;
			}
		if (wait || (b->flags & BITMAP_WRITE_ERROR))
			wait_file_io(b);
		if (b->flags & BITMAP_WRITE_ERROR)
			bitmap_file_kick(b);
		return;
	}
	// Only the last page can be short. Writing a full page there could run past the space reserved
	// for the bitmap.
	unsigned long size = index + 1 == b->area_page_count ? b->last_page_bytes : AREA_PAGE_BYTES;
	bool submitted = false;
	md_super_wait(md);
	rdev *rd;
	rdev_for_each(rd, md) {
		if (rd->raid_disk < 0 || test_bit(Faulty, &rd->flags))
			continue;
		atomic_inc(&rd->nr_pending);
		unsigned bs = rdev_lbs(rd);
		long sectors = (long)((size + bs - 1) & ~(sector_t)(bs - 1)) / 512;
		long start = b->area_offset + (long)index * 8;
		bool bad = false;
		// Offsets here are relative to the superblock, so a bitmap in front of it must end at or
		// below 0. With area_offset -16, page 1 covers -8 to 0 and fits, while page 2 would cover
		// 0 to 8 and overwrite the superblock. A page that does not fit is not written; it counts
		// as a storage error and the bitmap is kicked.
		if (b->area_offset < 0) {
			// Bitmap before the superblock, data before both.
			bad = start + sectors > 0 ||
			      rd->data_offset + md_dev_sectors_sync(md) > rd->sb_start + b->area_offset;
		} else if (rd->sb_start < rd->data_offset) {
			// Superblock, then bitmap, then data.
			bad = rd->sb_start + start + sectors > rd->data_offset;
		}
		if (bad) {
			atomic_dec(&rd->nr_pending);
			b->flags |= BITMAP_WRITE_ERROR;
			break;
		}
		md_super_write(md, rd, rd->sb_start + start, (int)(sectors * 512), pg);
		submitted = true;
		atomic_dec(&rd->nr_pending);
	}
	// Writes already started must end before a kick frees their page.
	if (wait || (submitted && (b->flags & BITMAP_WRITE_ERROR)))
		md_super_wait(md);
	if (b->flags & BITMAP_WRITE_ERROR)
		bitmap_file_kick(b);
}

// Drops the storage but leaves the counters. Pointers are cleared under the lock before anything
// is freed, so code holding the lock sees either valid pages or null. A second call finds only
// nulls and does nothing, which repeated kicks and bitmap_free rely on.
static void bitmap_file_put(bitmap *b) __requires(b->write_mutex)
{
	spin_lock_irq(&b->lock);
	file *f = b->bm_file;
	b->bm_file = nullptr;
	// The lock is released here because waiting for the file's I/O sleeps. The pages stay valid
	// until that I/O has ended.
	spin_unlock_irq(&b->lock);
	if (f)
		wait_file_io(b);
	spin_lock_irq(&b->lock);
	page **pages = b->area_pages;
	unsigned long n = b->area_page_count;
	unsigned long *attrs = b->page_attrs;
	page *sp = b->super_page;
	b->area_pages = nullptr;
	b->page_attrs = nullptr;
	b->area_page_count = 0;
	b->super_page = nullptr;
	spin_unlock_irq(&b->lock);
	if (pages) {
		// Page 0 is the superblock page, released last.
		for (unsigned long i = n; i-- > 1;)
			if (pages[i])
				__free_page(pages[i]);
	}
	if (sp)
		__free_page(sp);
	kfree(pages);
	kfree(attrs);
	kfree(b->file_blocks);
	b->file_blocks = nullptr;
	if (f) {
		// The bitmap wrote straight to the device blocks, past the file's page cache, so cached
		// pages may hold old content. They are dropped before other users read the file again.
		invalidate_mapping_pages(f->f_mapping, 0, ~0UL);
		fput(f);
	}
}

static void update_sb(bitmap *b) __requires(b->write_mutex);

// The storage failed: record it once, then keep counting in memory only.
static void bitmap_file_kick(bitmap *b)
{
	md_super_wait(b->md);
	// BITMAP_STALE also guards against recursion. update_sb below goes through write_page, which
	// kicks again if that write fails; the inner call then finds the state already stale and goes
	// straight to dropping the storage.
	if (b->super_page && !(sb_of(b)->state & BITMAP_STALE)) {
		// The path is taken first: a failing superblock write drops the file.
		char *buf = nullptr, *path = nullptr;
		if (b->bm_file) {
			buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
			path = buf ? d_path(&b->bm_file->f_path, buf, PAGE_SIZE) : nullptr;
			if (IS_ERR_OR_NULL(path))
				path = (char *)"";
		}
		sb_of(b)->state |= BITMAP_STALE;
		// Cleared so that write_page judges the superblock write by its own result and not by the
		// earlier error.
		b->flags &= ~(unsigned long)BITMAP_WRITE_ERROR;
		update_sb(b);
		if (path)
			printk(KERN_ALERT "%s: kicking failed bitmap file %s from array!\n", mdname(b->md), path);
		else
			printk(KERN_ALERT "%s: disabling internal bitmap due to errors\n", mdname(b->md));
		kfree(buf);
	}
	bitmap_file_put(b);
	// Set again after the storage is gone, so that bitmap_create, for one, can still report the
	// failure. Later kicks caused by the flag find no pages and change nothing.
	b->flags |= BITMAP_WRITE_ERROR;
}

// The reference is taken under the lock that bitmap_file_put holds while clearing bm_file, so the
// file cannot be released in between. The caller owns the reference and must drop it. Null means
// the bitmap has no file.
extern "C" file *bitmap_status_file(bitmap *b)
{
	spin_guard_irq g(&b->lock);
	file *f = b->bm_file;
	if (f)
		get_file(f);
	return f;
}

static void update_sb(bitmap *b)
{
	if (!b->md || !b->super_page)
		return;
	bitmap_super *sb = sb_of(b);
	u64 events = md_events_bitmap(b->md);
	sb->events = events;
	spin_lock_irq(&b->lock);
	// The array's event count can be lower than the recorded one. events_cleared is pulled down
	// with it, so it never names an event the array has not reached.
	if (events < b->events_cleared) {
		b->events_cleared = events;
		sb->events_cleared = b->events_cleared;
	}
	spin_unlock_irq(&b->lock);
	// Page 0 also carries the first chunks' bits, so this write stores their current state too. It
	// waits, so the superblock write has ended on return.
	write_page(b, 0, 1);
}

extern "C" void bitmap_update_sb(bitmap *b)
{
	if (!b)
		return;
	mutex_guard g(&b->write_mutex);
	update_sb(b);
}

extern "C" void bitmap_print_sb(bitmap *b)
{
	if (!b || !b->super_page)
		return;
	bitmap_super *sb = sb_of(b);
	const u32 *u = (const u32 *)sb->uuid;
	printk(KERN_DEBUG "%s: bitmap file superblock:\n", mdname(b->md));
	printk(KERN_DEBUG "         magic: %08x\n", sb->magic);
	printk(KERN_DEBUG "       version: %d\n", sb->version);
	printk(KERN_DEBUG "          uuid: %08x.%08x.%08x.%08x\n", u[0], u[1], u[2], u[3]);
	printk(KERN_DEBUG "        events: %llu\n", (unsigned long long)sb->events);
	printk(KERN_DEBUG "events cleared: %llu\n", (unsigned long long)sb->events_cleared);
	printk(KERN_DEBUG "         state: %08x\n", sb->state);
	printk(KERN_DEBUG "     chunksize: %d B\n", sb->chunksize);
	printk(KERN_DEBUG "  daemon sleep: %ds\n", sb->daemon_sleep);
	printk(KERN_DEBUG "     sync size: %llu KB\n", (unsigned long long)sb->sync_size / 2);
	printk(KERN_DEBUG "max write behind: %d\n", sb->write_behind);
}

// Reads page 0 into super_page, checks it and copies the settings into b. The fields are used only
// after the checks pass: bitmap_create relies on chunksize being a power of two of at least 512.
static int bitmap_read_sb(mddev *md, bitmap *b) __requires(md->reconfig_mutex)
{
	int err;
	if (b->bm_file) {
		loff_t isize = i_size_read(file_inode_of(b->bm_file));
		err = read_page(b, 0, b->super_page, isize < (loff_t)PAGE_SIZE ? (unsigned long)isize : PAGE_SIZE);
	} else {
		err = read_sb_page(md, b->area_offset, b->super_page, 0, BITMAP_SB_BYTES);
	}
	if (err)
		return err;
	bitmap_super *sb = sb_of(b);
	const char *reason = nullptr;
	if (sb->magic != BITMAP_MAGIC)
		reason = "bad magic";
	else if (sb->version < BITMAP_MAJOR_LO || sb->version > BITMAP_MAJOR_HI)
		reason = "unrecognized superblock version";
	else if (sb->chunksize < 512)
		reason = "bitmap chunksize too small";
	else if (sb->chunksize & (sb->chunksize - 1))
		reason = "bitmap chunksize not a power of 2";
	else if (sb->daemon_sleep < 1)
		reason = "daemon sleep period out of range";
	else if (sb->write_behind > COUNTER_MAX)
		reason = "write-behind limit out of range (0 - 16383)";
	if (reason) {
		printk(KERN_INFO "%s: invalid bitmap file superblock: %s\n", mdname(md), reason);
		return -EINVAL;
	}
	sb->sync_size = md->resync_max_sectors;
	// Arrays without persistent metadata have no stored UUID or event count to compare, so their
	// bitmap is taken as it stands.
	if (md->persistent) {
		if (memcmp(sb->uuid, md->uuid, 16)) {
			printk(KERN_INFO "%s: bitmap superblock UUID mismatch\n", mdname(md));
			return -EINVAL;
		}
		// A bitmap at event 40 for an array at event 42 missed changes, so its clear bits prove
		// nothing. Marking it stale makes bitmap_init_from_disk set all bits.
		if (sb->events < md->events) {
			printk(KERN_INFO "%s: bitmap file is out of date (%llu < %llu) -- forcing full recovery\n",
			       mdname(md), (unsigned long long)sb->events, (unsigned long long)md->events);
			sb->state |= BITMAP_STALE;
		}
	}
	b->chunk_bytes = sb->chunksize;
	b->daemon_period = sb->daemon_sleep;
	b->behind_limit = sb->write_behind;
	b->flags |= sb->state;
	if (sb->version == BITMAP_MAJOR_LO)
		b->flags |= BITMAP_HOSTENDIAN;
	events_cleared_unshared(b) = (sb->state & BITMAP_STALE) ? md->events : sb->events_cleared;
	b->daemon_last_run = jiffies;
	return 0;
}

// md is b's array, named for the lock it holds.
static int bitmap_init_from_disk(mddev *md, bitmap *b, sector_t start) __requires(md->reconfig_mutex)
{
	// Loads the area pages one by one and gives each set bit a counter. On failure it leaves what
	// it has built in b, and bitmap_create releases it through bitmap_free.
	bool stale = b->flags & BITMAP_STALE;
	if (stale)
		printk(KERN_INFO "%s: bitmap file is out of date, doing full recovery\n", mdname(md));
	unsigned long bytes = (b->chunk_count + 7) / 8;
	// Rounds up to whole pages with the superblock included. With 40000 chunks and a 256-byte
	// superblock, 5000 + 256 bytes need 2 pages, and the second holds 1160 bytes, one bit for each
	// of chunks 30720 to 39999.
	unsigned long num_pages = (bytes + BITMAP_SB_BYTES + AREA_PAGE_BYTES - 1) / AREA_PAGE_BYTES;
	unsigned long bit_cnt = 0, read = 0;
	int err = 0;
	if (b->bm_file) {
		unsigned long isize = (unsigned long)i_size_read(file_inode_of(b->bm_file));
		if (isize < bytes + BITMAP_SB_BYTES) {
			printk(KERN_INFO "%s: bitmap file too short %lu < %lu\n", mdname(md), isize, bytes + BITMAP_SB_BYTES);
			err = -ENOSPC;
			goto out;
		}
		// Page 0's blocks were looked up for the superblock alone.
		u64 *blocks = (u64 *)kzalloc(num_pages * b->file_blocks_per_page * sizeof(u64), GFP_KERNEL);
		if (!blocks) {
			err = -ENOMEM;
			goto out;
		}
		memcpy(blocks, file_blocks_unshared(b), b->file_blocks_per_page * sizeof(u64));
		kfree(file_blocks_unshared(b));
		file_blocks_unshared(b) = blocks;
	}
	b->area_pages = (page **)kzalloc(num_pages * sizeof(page *), GFP_KERNEL);
	b->page_attrs = (unsigned long *)kzalloc(BITS_TO_LONGS(num_pages * 4) * sizeof(long), GFP_KERNEL);
	if (!b->area_pages || !b->page_attrs) {
		err = -ENOMEM;
		goto out;
	}
	for (unsigned long i = 0, old = ~0UL; i < b->chunk_count; i++) {
		unsigned long index = area_page_of(i);
		if (index != old) {
			unsigned long count = index + 1 == num_pages ? bytes + BITMAP_SB_BYTES - AREA_PAGE_BYTES * (num_pages - 1)
								    : AREA_PAGE_BYTES;
			page *pg = index == 0 ? b->super_page : alloc_page(GFP_KERNEL);
			if (!pg) {
				err = -ENOMEM;
				goto out;
			}
			err = b->bm_file ? read_page(b, index, pg, count) : read_sb_page(md, b->area_offset, pg, index, (int)count);
			if (err) {
				// The page is not in area_pages yet, so nothing else would free it. Page 0 is
				// super_page and is left to bitmap_file_put.
				if (index)
					__free_page(pg);
				goto out;
			}
			if (index == 0)
				sb_of(b)->sync_size = md->resync_max_sectors; // the re-read lost it
			read++;
			old = index;
			b->area_pages[index] = pg;
			// The count grows with each page installed, so an early exit frees just those pages.
			// write_page, used below for a stale bitmap, also refuses an index at or past this
			// count.
			b->area_page_count = index + 1;
			b->last_page_bytes = count;
			// The old bits cannot be trusted, so every bit is set, in memory and on storage. On
			// page 0 the superblock bytes are spared.
			if (stale) {
				unsigned off = index ? 0 : BITMAP_SB_BYTES;
				memset((u8 *)page_address(pg) + off, 0xff, AREA_PAGE_BYTES - off);
				mutex_lock(&b->write_mutex);
				write_page(b, index, 1);
				mutex_unlock(&b->write_mutex);
				if (b->flags & BITMAP_WRITE_ERROR) {
					err = -EIO;
					goto out;
				}
			}
		}
		const u8 *kaddr = (const u8 *)page_address(b->area_pages[index]);
		unsigned long bit = area_bit_of(i);
		if (kaddr[bit / 8] & (1 << (bit % 8))) {
			sector_t first = chunk_start(b, i);
			// Chunks that end before start are in sync already and get a counter without the
			// needed mark, so the daemon can clear them with no resync. With start 1000 and
			// 128-sector chunks, chunk 6 ends at 896 and is not needed, while chunk 7 ends at 1024
			// and is.
			bitmap_set_memory_bits(b, first, chunk_start(b, i + 1) >= start);
			bit_cnt++;
			spin_lock_irq(&b->lock);
			set_page_attr(b, index, BITMAP_PAGE_PENDING);
			spin_unlock_irq(&b->lock);
		}
	}
	// A stale bitmap now has all its bits set on storage, so the mark can go. It is cleared in
	// memory here and written by the superblock update at the end of bitmap_create.
	sb_of(b)->state &= ~(u32)BITMAP_STALE;
	if (bit_cnt) {
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
		md_wakeup_thread(md_thread_running(md));
	}
	printk(KERN_INFO "%s: bitmap initialized from disk: read %lu/%lu pages, set %lu bits\n", mdname(md), read,
	       num_pages, bit_cnt);
	return 0;
out:
	printk(KERN_INFO "%s: bitmap initialisation failed: %d\n", mdname(md), err);
	return err;
}


static void bitmap_free(bitmap *b)
{
	if (!b)
		return;
	mutex_lock(&b->write_mutex);
	bitmap_file_put(b);
	mutex_unlock(&b->write_mutex);
	bitmap_counter_page *cp = counters_unshared(b);
	if (cp) {
		// In a packed slot, map holds two counters and not an address, so it must not be passed to
		// kfree.
		for (unsigned long i = 0; i < b->counter_page_count; i++)
			if (cp[i].map && !cp[i].packed)
				kfree(cp[i].map);
		kfree(cp);
	}
	kfree(b);
}

extern "C" int bitmap_create(mddev *md)
{
	if (!md->bitmap_file && !md->bitmap_offset)
		return 0;
	bitmap *b = (bitmap *)kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	spin_lock_init(&b->lock);
	mutex_init(&b->write_mutex);
	atomic_set(&b->behind_in_flight, 0);
	atomic_set(&b->io_in_flight, 0);
	init_waitqueue_head(&b->counter_wait);
	init_waitqueue_head(&b->behind_drain_wait);
	init_waitqueue_head(&b->io_wait);
	b->md = md;
	b->area_offset = md->bitmap_offset;
	int err = -ENOMEM;
	if (md->bitmap_file) {
		file *f = md->bitmap_file;
		// File system blocks per page: with 1024-byte blocks, 4096 >> 10 gives 4.
		b->file_blocks_per_page = (unsigned)(PAGE_SIZE >> file_inode_of(f)->i_blkbits);
		file_blocks_unshared(b) = (u64 *)kzalloc(b->file_blocks_per_page * sizeof(u64), GFP_KERNEL);
		if (!file_blocks_unshared(b)) {
			kfree(b);
			return -ENOMEM;
		}
		if (!file_inode_of(f)->i_mapping->a_ops || !file_inode_of(f)->i_mapping->a_ops->bmap) {
			// Without a block mapping the bits have no place on a device.
			kfree(file_blocks_unshared(b));
			kfree(b);
			return -EINVAL;
		}
		get_file(f);
		b->bm_file = f;
		// What the file system still holds in its cache reaches the blocks
		// the bitmap reads and writes from now on.
		if (vfs_fsync(f, f->f_path.dentry, 1))
			printk(KERN_WARNING "%s: bitmap file could not be synced\n", mdname(md));
	}
	b->super_page = alloc_page(GFP_KERNEL);
	if (b->super_page) {
		// Zeroed so that bitmap_print_sb has defined bytes to show if the read fails.
		memset(page_address(b->super_page), 0, AREA_PAGE_BYTES);
		err = bitmap_read_sb(md, b);
		if (err)
			bitmap_print_sb(b);
	}
	if (err)
		goto fail;
	b->chunk_shift = __ffs(b->chunk_bytes);
	{
		sector_t chunk_sectors = b->chunk_bytes >> 9;
		// A partial chunk at the end still gets a bit: 1000 sectors in 128-sector chunks make 8
		// chunks.
		b->chunk_count = (unsigned long)((md->resync_max_sectors + chunk_sectors - 1) / chunk_sectors);
	}
	b->counter_page_count = (b->chunk_count + PAGE_COUNTER_RATIO - 1) / PAGE_COUNTER_RATIO;
	unallocated_unshared(b) = b->counter_page_count;
	b->counter_pages = (bitmap_counter_page *)kzalloc(b->counter_page_count * sizeof(bitmap_counter_page) + 1,
							  GFP_KERNEL);
	if (!b->counter_pages) {
		err = -ENOMEM;
		goto fail;
	}
	{
		// If the array is complete, or no bits were cleared since its current event count,
		// recovery_cp is a valid point to resync from. Otherwise start is 0 and each set bit
		// counts as needed.
		sector_t start = (!md_degraded(md) || events_cleared_unshared(b) == md->events) ? md->recovery_cp : 0;
		err = bitmap_init_from_disk(md, b, start);
	}
	if (err)
		goto fail;
	printk(KERN_INFO "created bitmap (%lu pages) for device %s\n", b->counter_page_count, mdname(md));
	// The management thread's daemon pass looks under bitmap_mutex, and
	// may run while a bitmap is added to a running array.
	mutex_lock(&md->bitmap_mutex);
	md->bm = b;
	mutex_unlock(&md->bitmap_mutex);
	if (md->thread)
		md->thread->timeout = (long)b->daemon_period * HZ;
	bitmap_update_sb(b);
	// On this error the bitmap stays attached to md->bm, unlike on the fail path, so
	// bitmap_destroy has to release it.
	return (b->flags & BITMAP_WRITE_ERROR) ? -EIO : 0;
fail:
	bitmap_free(b);
	return err;
}

extern "C" void bitmap_destroy(mddev *md) __requires(md->reconfig_mutex)
{
	bitmap *b = md->bm;
	if (!b)
		return;
	// The daemon pass holds bitmap_mutex from start to end, so once the pointer is cleared no pass
	// is still using b and a later one finds null.
	mutex_lock(&md->bitmap_mutex);
	md->bm = nullptr;
	mutex_unlock(&md->bitmap_mutex);
	if (md->thread)
		md->thread->timeout = MAX_SCHEDULE_TIMEOUT;
	bitmap_free(b);
}

/* ---- the write path ---- */

extern "C" int bitmap_startwrite(bitmap *b, sector_t offset, unsigned long sectors, int behind)
{
	if (!b)
		return 0;
	// Paired with the decrement in bitmap_endwrite, so both calls must be given the same behind
	// value.
	if (behind)
		atomic_inc(&b->behind_in_flight);
	while (sectors) {
		sector_t blocks;
		spin_lock_irq(&b->lock);
		bitmap_counter_t *bmc = bitmap_get_counter(b, offset, &blocks, 1);
		// Null here means the offset is past the last counter page, since a failed allocation
		// falls back to packed counters.
		if (!bmc) {
			spin_unlock_irq(&b->lock);
			return 0;
		}
		// The count is full, so one more write would spill into the flag bits. The task queues
		// itself before releasing the lock so that the wakeup from bitmap_endwrite cannot be
		// missed, then looks the counter up again, as its page may have been freed meanwhile.
		if (COUNT(*bmc) == COUNTER_MAX) {
			DEFINE_WAIT(w);
			prepare_to_wait(&b->counter_wait, &w, TASK_UNINTERRUPTIBLE);
			spin_unlock_irq(&b->lock);
			schedule();
			finish_wait(&b->counter_wait, &w);
			continue;
		}
		// From 0 the bit must be set on storage, so the page is dirtied. At 1 the daemon has not
		// cleared the bit yet, so no write is needed. Both cases go to 2 and then to 3 for this
		// write; other values just gain one.
		switch (*bmc) {
		case 0:
			bitmap_file_set_bit(b, offset);
			bitmap_count_page(b, offset, 1);
			[[fallthrough]];
		case 1:
			*bmc = 2;
		}
		(*bmc)++;
		b->all_clean = 0;
		spin_unlock_irq(&b->lock);
		offset += blocks;
		sectors = sectors > blocks ? sectors - (unsigned long)blocks : 0;
	}
	return 0;
}

extern "C" void bitmap_endwrite(bitmap *b, sector_t offset, unsigned long sectors, int success, int behind)
{
	if (!b)
		return;
	if (behind && atomic_dec_and_test(&b->behind_in_flight))
		wake_up(&b->behind_drain_wait);
	// A degraded array keeps the bits: the missing member needs them.
	if (md_degraded(b->md))
		success = 0;
	while (sectors) {
		sector_t blocks;
		unsigned long flags;
		// Saves the interrupt state, as this may be called from I/O completion. The lookup does
		// not create for the same reason: allocating would enable interrupts and could sleep.
		spin_lock_irqsave(&b->lock, flags);
		bitmap_counter_t *bmc = bitmap_get_counter(b, offset, &blocks, 0);
		if (!bmc) {
			spin_unlock_irqrestore(&b->lock, flags);
			return;
		}
		u64 events = md_events_bitmap(b->md);
		if (success && b->events_cleared < events) {
			b->events_cleared = events;
			b->events_cleared_unsaved = 1;
		}
		if (!success)
			*bmc |= NEEDED_MASK;
		// Woken before the decrement, but a waiter needs the lock to look at the counter and so
		// sees the lower count.
		if (COUNT(*bmc) == COUNTER_MAX)
			wake_up(&b->counter_wait);
		(*bmc)--;
		// A pass while the write was in flight may have skipped the page
		// and called the bitmap clean.
		if (*bmc <= 2) {
			set_page_attr(b, area_page_of(chunk_of(b, offset)), BITMAP_PAGE_PENDING);
			b->all_clean = 0;
		}
		spin_unlock_irqrestore(&b->lock, flags);
		offset += blocks;
		sectors = sectors > blocks ? sectors - (unsigned long)blocks : 0;
	}
}

extern "C" void bitmap_unplug(bitmap *b)
{
	if (!b)
		return;
	// The mutex also covers a second caller whose bit sits on a page the first has already taken
	// the dirty mark from: it waits here until that write has ended.
	mutex_guard g(&b->write_mutex);
	bool wrote_dirty = false;
	for (unsigned long i = 0;; i++) {
		spin_lock_irq(&b->lock);
		if (!b->area_pages || i >= b->area_page_count) {
			spin_unlock_irq(&b->lock);
			break;
		}
		bool dirty = test_and_clear_page_attr(b, i, BITMAP_PAGE_DIRTY);
		bool need = test_and_clear_page_attr(b, i, BITMAP_PAGE_NEEDWRITE);
		spin_unlock_irq(&b->lock);
		if (dirty || need)
			write_page(b, i, 0);
		wrote_dirty |= dirty;
	}
	// Only newly set bits must be on storage before data is written. A page written just because
	// of NEEDWRITE is not waited for; a cleared bit that arrives late costs at most a needless
	// resync.
	if (wrote_dirty) {
		if (b->bm_file)
			wait_file_io(b);
		else
			md_super_wait(b->md);
	}
	if (b->flags & BITMAP_WRITE_ERROR)
		bitmap_file_kick(b);
}

/* ---- resync ---- */

static int __bitmap_start_sync(bitmap *b, sector_t offset, sector_t *blocks, int degraded)
{
	int rv = 0;
	spin_lock_irq(&b->lock);
	bitmap_counter_t *bmc = bitmap_get_counter(b, offset, blocks, 0);
	if (bmc) {
		if (RESYNC(*bmc)) {
			rv = 1;
		} else if (NEEDED(*bmc)) {
			rv = 1;
			if (!degraded) {
				*bmc |= RESYNC_MASK;
				*bmc &= (bitmap_counter_t)~NEEDED_MASK;
			}
		}
	}
	b->all_clean = 0;
	spin_unlock_irq(&b->lock);
	return rv;
}

extern "C" int bitmap_start_sync(bitmap *b, sector_t offset, sector_t *blocks, int degraded)
{
	if (!b) {
		*blocks = 1024;
		return 1;
	}
	int rv = 0;
	*blocks = 0;
	// Covers at least 8 sectors, one 4 KiB page, and combines the answers, so one dirty chunk
	// makes the whole page resync. With 2-sector chunks this takes four rounds.
	while (*blocks < 8) {
		sector_t b1;
		rv |= __bitmap_start_sync(b, offset, &b1, degraded);
		offset += b1;
		*blocks += b1;
	}
	return rv;
}

extern "C" void bitmap_end_sync(bitmap *b, sector_t offset, sector_t *blocks, int aborted)
{
	if (!b) {
		*blocks = 1024;
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&b->lock, flags);
	bitmap_counter_t *bmc = bitmap_get_counter(b, offset, blocks, 0);
	if (bmc && RESYNC(*bmc)) {
		*bmc &= (bitmap_counter_t)~RESYNC_MASK;
		// An aborted resync leaves the chunk needed so that it is done again. Otherwise an idle
		// counter is handed to the daemon, which can then clear the bit.
		if (!NEEDED(*bmc) && aborted)
			*bmc |= NEEDED_MASK;
		else if (*bmc <= 2)
			set_page_attr(b, area_page_of(chunk_of(b, offset)), BITMAP_PAGE_PENDING);
	}
	b->all_clean = 0;
	spin_unlock_irqrestore(&b->lock, flags);
}

// Run when a resync is over: it removes resync marks still set anywhere in the array, without
// marking the chunks needed.
extern "C" void bitmap_close_sync(bitmap *b)
{
	if (!b)
		return;
	sector_t sector = 0, blocks;
	while (sector < md_resync_max_sectors_sync(b->md)) {
		bitmap_end_sync(b, sector, &blocks, 0);
		sector += blocks;
	}
}

// Lets bits be cleared while a long resync still runs, at most once per daemon period. sector is
// how far the resync has got; 0 only restarts the timer.
extern "C" void bitmap_cond_end_sync(bitmap *b, sector_t sector)
{
	if (!b)
		return;
	if (sector == 0) {
		b->last_sync_close = jiffies;
		return;
	}
	if (time_before(jiffies, b->last_sync_close + b->daemon_period * HZ))
		return;
	mddev *md = b->md;
	// Waits until no resync I/O is active, so that the chunks below sector are finished before
	// their marks are dropped.
	wait_event(md->recovery_wait, atomic_read(&md->recovery_active) == 0);
	md->curr_resync_completed = md->curr_resync;
	set_bit(MD_CHANGE_CLEAN, &md->flags);
	// Rounded down to a chunk boundary, since a chunk synced only in part must keep its mark: with
	// 128-sector chunks, 1000 becomes 896.
	sector &= ~(((sector_t)1 << (b->chunk_shift - 9)) - 1);
	sector_t s = 0, blocks;
	while (s < sector && s < md_resync_max_sectors_sync(md)) {
		bitmap_end_sync(b, s, &blocks, 0);
		s += blocks;
	}
	b->last_sync_close = jiffies;
	sysfs_notify(&md->kobj, nullptr, "sync_completed");
}

/* ---- the daemon pass ---- */

// Called with the lock held; returns with it released. A page whose bits
// changed is written one pass after it was last looked at.
static void settle_page(bitmap *b, long p) __releases(b->lock) __requires(b->write_mutex)
{
	if (p < 0) {
		spin_unlock_irq(&b->lock);
		return;
	}
	if (test_and_clear_page_attr(b, p, BITMAP_PAGE_NEEDWRITE)) {
		spin_unlock_irq(&b->lock);
		write_page(b, p, 0);
	} else {
		set_page_attr(b, p, BITMAP_PAGE_NEEDWRITE);
		spin_unlock_irq(&b->lock);
	}
}

extern "C" void bitmap_daemon_work(mddev *md)
{
	mutex_lock(&md->bitmap_mutex);
	bitmap *b = md->bm;
	if (!b) {
		mutex_unlock(&md->bitmap_mutex);
		return;
	}
	if (time_before(jiffies, b->daemon_last_run + b->daemon_period * HZ))
		goto done;
	b->daemon_last_run = jiffies;
	mutex_lock(&b->write_mutex);
	spin_lock_irq(&b->lock);
	// Nothing to age or write, so the thread's timeout is removed and periodic passes stop.
	if (b->all_clean) {
		spin_unlock_irq(&b->lock);
		mutex_unlock(&b->write_mutex);
		if (md_thread *t = md_thread_running(md))
			t->timeout = MAX_SCHEDULE_TIMEOUT;
		goto done;
	}
	// Assumed clean until the scan meets a nonzero counter or a postponed write. A write that
	// starts while the lock is dropped resets it too.
	b->all_clean = 1;
	{
		long lastpage = -1;
		for (unsigned long j = 0; j < b->chunk_count; j++) {
			// Checked on each round, because a write_page call may have kicked the bitmap and
			// freed the pages.
			if (!b->area_pages)
				break;
			long p = (long)area_page_of(j);
			if (p != lastpage) {
				if (!test_page_attr(b, p, BITMAP_PAGE_PENDING)) {
					bool need = test_and_clear_page_attr(b, p, BITMAP_PAGE_NEEDWRITE);
					spin_unlock_irq(&b->lock);
					if (need)
						write_page(b, p, 0);
					spin_lock_irq(&b->lock);
					if (need)
						b->all_clean = 0;
					// Skip to the first chunk of the next page
					// (pages start 2048 chunks early after the
					// superblock).
					j = first_chunk_of_page(p + 1) - 1;
					continue;
				}
				settle_page(b, lastpage);
				lastpage = p;
				spin_lock_irq(&b->lock);
				// The raised events_cleared goes to storage, with a wait, before this page's bits
				// are cleared. Otherwise a crash could leave cleared bits beside a superblock that
				// still names an older event.
				if (b->events_cleared_unsaved) {
					b->events_cleared_unsaved = 0;
					if (b->super_page) {
						sb_of(b)->events_cleared = b->events_cleared;
						spin_unlock_irq(&b->lock);
						write_page(b, 0, 1);
						spin_lock_irq(&b->lock);
					}
				}
				// Cleared before the counters are scanned, so a mark set during the scan or by a
				// later write survives for the next pass.
				clear_page_attr(b, p, BITMAP_PAGE_PENDING);
			}
			sector_t blocks;
			bitmap_counter_t *bmc = bitmap_get_counter(b, chunk_start(b, j), &blocks, 0);
			if (!bmc) {
				// No counters exist for this whole slot, so j moves to its last chunk: 5000
				// becomes 6143 with 2048 counters to a page.
				j |= PAGE_COUNTER_RATIO - 1;
				continue;
			}
			if (*bmc)
				b->all_clean = 0;
			// Ageing takes two passes: an idle chunk goes from 2 to 1 in the first, then to 0 with
			// its bit cleared in the second. A write in between lifts it back to 3 and the bit
			// stays set. Counters with a needed or resync mark match neither value.
			if (*bmc == 2) {
				*bmc = 1;
				set_page_attr(b, p, BITMAP_PAGE_PENDING);
			} else if (*bmc == 1) {
				*bmc = 0;
				// The counter is zeroed first, because this call may free the page that bmc points
				// into.
				bitmap_count_page(b, chunk_start(b, j), -1);
				bitmap_file_clear_bit(b, j);
			}
		}
		settle_page(b, lastpage);
	}
	mutex_unlock(&b->write_mutex);
done:
	md_thread *t = md_thread_running(md);
	bool clean;
	{
		spin_guard_irq g(&b->lock);
		clean = b->all_clean;
	}
	if (!clean && t)
		t->timeout = (long)b->daemon_period * HZ;
	mutex_unlock(&md->bitmap_mutex);
}

// Three passes push idle chunks all the way out: one takes 2 to 1, one takes 1 to 0 and clears the
// bit, and one writes pages that were only marked for writing. With the period at 0 the time check
// lets each pass run at once. The final superblock update waits for earlier writes.
extern "C" void bitmap_flush(mddev *md)
{
	bitmap *b = md->bm;
	if (!b)
		return;
	unsigned long period = b->daemon_period;
	b->daemon_period = 0;
	bitmap_daemon_work(md);
	bitmap_daemon_work(md);
	bitmap_daemon_work(md);
	b->daemon_period = period;
	bitmap_update_sb(b);
}

// Only marks the pages; bitmap_unplug writes the marked ones.
extern "C" void bitmap_write_all(bitmap *b)
{
	// Writes in flight mark pages of the same attribute words.
	spin_lock_irq(&b->lock);
	for (unsigned long i = 0; i < b->area_page_count; i++)
		set_page_attr(b, i, BITMAP_PAGE_NEEDWRITE);
	spin_unlock_irq(&b->lock);
}

// Marks chunks s to e, both included, in memory and in the area pages; nothing is written here.
// With 100 chunks, a range of 5 to 500 is cut to 5 to 99. If s is greater than e, nothing happens.
extern "C" void bitmap_dirty_bits(bitmap *b, unsigned long s, unsigned long e)
{
	// Chunks past the array have no counter and no bit.
	if (e >= b->chunk_count)
		e = b->chunk_count - 1;
	for (unsigned long chunk = s; chunk <= e && chunk < b->chunk_count; chunk++) {
		sector_t sec = chunk_start(b, chunk);
		bitmap_set_memory_bits(b, sec, 1);
		spin_lock_irq(&b->lock);
		bitmap_file_set_bit(b, sec);
		spin_unlock_irq(&b->lock);
	}
}

// Takes chunk numbers and ranges separated by white space, in decimal, octal or 0x hexadecimal.
// Parsing stops quietly at the first malformed entry and earlier ones stay applied: "2 5-7 9x"
// marks chunks 2, 5, 6 and 7.
extern "C" void bitmap_dirty_list(bitmap *b, const char *buf)
{
	buf = skip_spaces(buf);
	while (*buf) {
		char *end;
		unsigned long first = simple_strtoul(buf, &end, 0), last = first;
		if (end == buf)
			break;
		if (*end == '-') {
			buf = end + 1;
			last = simple_strtoul(buf, &end, 0);
			if (end == buf)
				break;
		}
		if (*end && !isspace(*end))
			break;
		bitmap_dirty_bits(b, first, last);
		buf = skip_spaces(end);
	}
}

// The write-intent bitmap as personalities built as modules use it.
EXPORT_SYMBOL_GPL(bitmap_startwrite);
EXPORT_SYMBOL_GPL(bitmap_endwrite);
EXPORT_SYMBOL_GPL(bitmap_start_sync);
EXPORT_SYMBOL_GPL(bitmap_end_sync);
EXPORT_SYMBOL_GPL(bitmap_close_sync);
EXPORT_SYMBOL_GPL(bitmap_cond_end_sync);
EXPORT_SYMBOL_GPL(bitmap_unplug);
