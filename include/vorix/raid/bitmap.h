#pragma once
// The write-intent bitmap: one 16-bit counter per chunk in memory, one bit
// per chunk on disk (in the members' superblock area or in a file).
#include "vorix/raid/md_k.h"
#include "vorix/raid/md_p.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

// Counter word: bit 15 needs_sync, bit 14 syncing, bits 0-13 the count.
typedef u16 bitmap_counter_t;
#define NEEDED_MASK ((bitmap_counter_t)0x8000)
#define RESYNC_MASK ((bitmap_counter_t)0x4000)
#define COUNTER_MASK ((bitmap_counter_t)0x3fff)
#define NEEDED(x) ((x) & NEEDED_MASK)
#define RESYNC(x) ((x) & RESYNC_MASK)
#define COUNT(x) ((x) & COUNTER_MASK)

#define PAGE_COUNTER_RATIO 2048	// counters per 4096-byte counter page
#define PAGE_COUNTER_SHIFT 11
#define PAGE_BIT_SHIFT 15	// bits per 4096-byte area page
#define BITMAP_BIT_BASE (BITMAP_SB_BYTES * 8) // chunk 0's bit in the area

// Page attribute bits (4 per area page).
enum {
	BITMAP_PAGE_DIRTY = 0,
	BITMAP_PAGE_PENDING = 1,	// sweep: the daemon must look at the page
	BITMAP_PAGE_NEEDWRITE = 2,	// rewrite: changed bits wait for a write
};

struct bitmap_counter_page {
	char *map;		// 2048 counters, or null
	unsigned packed : 1;	// map itself holds two counters
	unsigned busy_count : 31;
};

// The geometry, the storage (area pages, file and its blocks) and the
// limits read from the superblock are set by bitmap_create under
// reconfig_mutex before the bitmap is published; the storage goes only
// with the bitmap, or by the kick, which waits for its writes first.
//
// Lock order: md->bitmap_mutex -> write_mutex -> lock.
struct bitmap {
	// Held by every writer of the storage (the kick from the I/O path or
	// the bit-setting attribute, the daemon pass, the superblock update)
	// from taking a page's DIRTY/NEEDWRITE bits until its writes ended:
	// a second writer finding the bits taken must not return while the
	// first one's copy is still on its way, and two copies of one page
	// in flight may land in either order.
	struct mutex write_mutex;
	bitmap_counter_page *counter_pages __pt_guarded_by(lock);
	// The geometry (counter_page_count, md, chunk_*, area_offset) is set by
	// bitmap_create before md->bm is published, and fixed after.
	unsigned long counter_page_count;
	unsigned long unallocated_pages __guarded_by(lock);
	mddev *md;
	unsigned long chunk_bytes;
	unsigned long chunk_shift;
	unsigned long chunk_count;
	u64 events_cleared __guarded_by(lock);
	int events_cleared_unsaved __guarded_by(lock);
	spinlock_t lock;
	long area_offset;
	// The storage: loaded by bitmap_create before md->bm is published;
	// the kick of a failed write takes it apart under write_mutex and
	// lock both, so the page writers (write_mutex) and the bit and
	// attribute steps and the status's file reference (lock) each read it
	// under the one they hold.
	file *bm_file;
	page *super_page;
	page **area_pages;
	unsigned long *page_attrs __pt_guarded_by(lock);
	unsigned long area_page_count;
	unsigned long last_page_bytes;
	// BITMAP_* bits, set at creation; afterwards only BITMAP_WRITE_ERROR
	// changes: completions set it by an atomic step, a writer sets it too,
	// and the kick clears it with no write in flight.
	unsigned long flags;
	// Nothing to clear: cleared by every counter change that leaves work
	// for the daemon, in the same hold of the lock, and tested and set by
	// the daemon in one hold before its sweep, so a clear after the test
	// is never overwritten. Neither wrong answer loses data: a missed
	// clear only keeps set bits on disk longer (more to resync after a
	// crash), a spurious one costs a pass.
	int all_clean __guarded_by(lock);
	unsigned long behind_limit;	// from the superblock at creation, fixed after
	atomic_t behind_in_flight;
	// Seconds, from the superblock at creation; the flush zeroes it around
	// its own passes, so a pass reading either value only runs early.
	unsigned long daemon_period;
	// The daemon pass's own (under bitmap_mutex) and the resync thread's
	// (bitmap_cond_end_sync): when each last swept.
	unsigned long daemon_last_run;
	unsigned long last_sync_close;
	atomic_t io_in_flight;	// file-block I/Os in flight
	wait_queue_head_t io_wait;
	// Per area page, the file's device blocks (0: past its length): filled
	// by bitmap_create's read, for the page writers, freed with the storage.
	u64 *file_blocks __guarded_by(write_mutex);
	unsigned file_blocks_per_page;	// set at creation
	wait_queue_head_t counter_wait;	// a counter left its maximum
	wait_queue_head_t behind_drain_wait;
};

// Counter pages allocated, for the status report: a stale count is harmless.
static inline unsigned long bitmap_pages_in_use(const bitmap *b) __no_lock_analysis
{
	return b->counter_page_count - READ_ONCE(b->unallocated_pages);
}

// The event count the bitmap has cleared bits up to.
static inline u64 bitmap_events_cleared(bitmap *b)
{
	unsigned long flags;
	spin_lock_irqsave(&b->lock, flags);
	u64 ev = b->events_cleared;
	spin_unlock_irqrestore(&b->lock, flags);
	return ev;
}

__BEGIN_C
// For personalities; each accepts a missing bitmap.
int bitmap_startwrite(bitmap *b, sector_t offset, unsigned long sectors, int behind);
void bitmap_endwrite(bitmap *b, sector_t offset, unsigned long sectors, int success, int behind);
int bitmap_start_sync(bitmap *b, sector_t offset, sector_t *blocks, int degraded);
void bitmap_end_sync(bitmap *b, sector_t offset, sector_t *blocks, int aborted);
void bitmap_close_sync(bitmap *b);
void bitmap_cond_end_sync(bitmap *b, sector_t sector);
void bitmap_unplug(bitmap *b) __excludes(b->write_mutex);
// For the md core.
[[nodiscard]] int bitmap_create(mddev *md) __requires(md->reconfig_mutex);
void bitmap_destroy(mddev *md) __requires(md->reconfig_mutex);
void bitmap_flush(mddev *md);
void bitmap_daemon_work(mddev *md);
void bitmap_update_sb(bitmap *b) __excludes(b->write_mutex);
void bitmap_write_all(bitmap *b);
void bitmap_dirty_bits(bitmap *b, unsigned long s, unsigned long e);
// Marks the chunks of a text list ("3 5-7 0x10", C notation) as bitmap_dirty_bits
// does; the list ends at its first malformed item.
void bitmap_dirty_list(bitmap *b, const char *buf);
void bitmap_print_sb(bitmap *b);
// The bitmap's file with a reference the caller drops (fput), or null:
// a failed write kicks the file and puts it with no array lock held.
[[nodiscard]] file *bitmap_status_file(bitmap *b);
// Internal, visible to tests.
bitmap_counter_t *bitmap_get_counter(bitmap *b, sector_t offset, sector_t *blocks, int create) __requires(b->lock);
__END_C
