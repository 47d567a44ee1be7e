// Single-page reads and writes of swap slots, straight to the area's
// block device at the disk page its extents name.
#include "vorix/bio.h"
#include "vorix/bug.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/swap_state.h"
#include "vorix/swapfile.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

// Moves one page between memory and its swap slot: submission builds a one-page bio from the swap
// entry in the page's private field, and a completion handler settles the page flags and drops the
// bio. Both directions are entered with the page locked. A write unlocks it at submission and
// relies on the writeback flag until completion; a read holds the lock until completion.
static bio *get_swap_bio(gfp_t gfp_flags, page *pg, bio_end_io_t end_io)
{
	bio *b = bio_alloc(gfp_flags, 1);
	if (b) {
		swp_entry_t entry = {page_private(pg)};
		swap_info_struct *sis = get_swap_info_struct((unsigned)swp_type(entry));
		// Disk pages become 512-byte sectors: with 4096-byte pages, disk page 10 starts at sector
		// 80.
		b->sector = (sector_t)map_swap_page(sis, swp_offset(entry)) * (PAGE_SIZE >> 9);
		b->bdev = sis->bdev;
		b->end_io = end_io;
		if (bio_add_page(b, pg, PAGE_SIZE, 0) != PAGE_SIZE) {
			bio_put(b);
			return nullptr;
		}
	}
	return b;
}

static void end_swap_bio_write(bio *b, int err)
{
	bool uptodate = !err && test_bit(BIO_UPTODATE, &b->flags);
	page *pg = b->vecs[0].bv_page;
	if (!uptodate) {
		SetPageError(pg);
		// Written again later: the contents are only in memory.
		set_page_dirty(pg);
		printk(KERN_ALERT "Write-error on swap-device (%u:%u:%llu)\n", MAJOR(b->bdev->bd_dev),
		       MINOR(b->bdev->bd_dev), (unsigned long long)b->sector);
		ClearPageReclaim(pg);
	}
	end_page_writeback(pg);
	bio_put(b);
}

static void end_swap_bio_read(bio *b, int err)
{
	bool uptodate = !err && test_bit(BIO_UPTODATE, &b->flags);
	page *pg = b->vecs[0].bv_page;
	if (!uptodate) {
		SetPageError(pg);
		ClearPageUptodate(pg);
		printk(KERN_ALERT "Read-error on swap-device (%u:%u:%llu)\n", MAJOR(b->bdev->bd_dev),
		       MINOR(b->bdev->bd_dev), (unsigned long long)b->sector);
	} else {
		SetPageUptodate(pg);
	}
	// Unlocked last, so a waiter on the lock finds the uptodate or error flag already settled.
	unlock_page(pg);
	bio_put(b);
}

extern "C" int swap_writepage(page *pg, writeback_control *wbc)
{
	// Once the slot is given up there is nothing to write, which counts as success.
	if (try_to_free_swap(pg)) {
		unlock_page(pg);
		return 0;
	}
	bio *b = get_swap_bio(__GFP_WAIT, pg, end_swap_bio_write);
	if (!b) {
		set_page_dirty(pg);
		unlock_page(pg);
		return -ENOMEM;
	}
	int rw = WRITE;
	if (wbc->sync_mode == WB_SYNC_ALL)
		rw |= (1 << BIO_RW_SYNCIO) | (1 << BIO_RW_UNPLUG);
	count_vm_event(PSWPOUT);
	(void)test_set_page_writeback(pg);
	// Writeback is already set, so the next lock holder can see the write is pending.
	unlock_page(pg);
	submit_bio(rw, b);
	return 0;
}

extern "C" int swap_readpage(page *pg)
{
	BUG_ON(!PageLocked(pg));
	BUG_ON(PageUptodate(pg));
	bio *b = get_swap_bio(GFP_KERNEL, pg, end_swap_bio_read);
	if (!b) {
		// No completion will run without a bio, so the lock is released here.
		unlock_page(pg);
		return -ENOMEM;
	}
	count_vm_event(PSWPIN);
	submit_bio(READ, b);
	return 0;
}
