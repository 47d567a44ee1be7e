// Buffer heads: the ring of block buffers on a page, their allocation
// accounting, the per-processor cache of recent lookups, block lookup and
// creation on a device, buffer locks, single-buffer I/O and dirtying, and
// the metadata buffers an inode's fsync writes.
#include "vorix/buffer_head.h"
#include "vorix/backing-dev.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/gfp.h"
#include "vorix/notifier.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/wait.h"
#include "vorix/writeback.h"
#include "asm/percpu.h"
#include "asm/stacktrace.h"
#include "vorix/cpumask.h"
#include "vorix/preempt.h"

// Block lookups go from the per-processor cache to the device's page cache, and when both miss,
// pages are filled with new buffers and the lookup is tried again. A buffer's lock bit covers its
// I/O: the submitter locks it and takes an extra reference, and the completion handler records the
// result, unlocks and drops that reference. The private_lock of a device's mapping guards both the
// ring on a page and the queues that tie buffers to an inode. Dirtying runs upward from buffer to
// page to mapping to inode, while freeing a ring needs a locked page with no buffer referenced,
// dirty or locked.
#define BH_LRU_SIZE 8

namespace {

kmem_cache *bh_cachep;
int max_buffer_heads;

// Slot 0 is the most recent hit. Each filled slot owns one reference on its buffer, so a cached
// buffer counts as busy in try_to_free_buffers until it is pushed out or the cache is invalidated.
struct bh_lru {
	buffer_head *bhs[BH_LRU_SIZE];
};

} // namespace

DEFINE_PER_CPU(bh_accounting, bh_accounting);
DEFINE_PER_CPU(bh_lru, bh_lrus);

extern "C" int buffer_heads_over_limit;
// Recomputed in recalc_bh_state only now and then, so it can lag behind the real count.
int buffer_heads_over_limit;

namespace {

// Callers hold preemption off, so the processor number stays valid throughout.
void recalc_bh_state(void)
{
	int tot = 0;
	int cpu = smp_processor_id();
	// Summing over processors is costly, so calls that see 0 to 4095 return here; the one that
	// sees 4096 resets the counter and does the sum.
	if (per_cpu(bh_accounting, cpu).ratelimit++ < 4096)
		return;
	per_cpu(bh_accounting, cpu).ratelimit = 0;
	int i;
	// Offline processors are left out, which is why buffer_cpu_notify must move a dead processor's
	// count to a live one.
	for_each_cpu(i, cpu_online_mask)
		tot += per_cpu(bh_accounting, i).nr;
	buffer_heads_over_limit = tot > max_buffer_heads;
}

void init_buffer_head(void *data)
{
	auto *bh = (buffer_head *)data;
	// This zeroing is what first makes b_assoc_mapping null. Neither alloc_buffer_head nor
	// alloc_page_buffers sets that field, so a buffer has to go back to the cache with it null.
	memset(bh, 0, sizeof(*bh));
	INIT_LIST_HEAD(&bh->b_assoc_list);
}

// Sleep action for waits on the lock bit. It starts the device's queued I/O before sleeping, since
// the request being waited for may still be held back there; returning 0 lets the wait go on.
int sync_buffer(void *word)
{
	// The bit wait passes only the address of the state word, so the buffer is recovered from the
	// position of b_state inside it.
	buffer_head *bh = container_of((unsigned long *)word, buffer_head, b_state);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	bdev *bd = bh->b_bdev;
	if (bd && bd->bd_inode) {
		address_space *mapping = bd->bd_inode->i_mapping;
		if (mapping && mapping->backing_dev_info && mapping->backing_dev_info->unplug_io_fn)
			mapping->backing_dev_info->unplug_io_fn(mapping->backing_dev_info, bh->b_page);
	}
	io_schedule();
	return 0;
}

// Called with the private_lock of the buffer's device mapping held. A write error must be copied
// to the inode's mapping before the link is cleared, because afterwards nothing leads from the
// buffer to that inode.
void __remove_assoc_queue(buffer_head *bh)
{
	list_del_init(&bh->b_assoc_list);
	WARN_ON_AT(!bh->b_assoc_mapping, "fs/buffer", __LINE__);
	if (buffer_write_io_error(bh) && bh->b_assoc_mapping)
		set_bit(AS_EIO, &bh->b_assoc_mapping->flags);
	bh->b_assoc_mapping = nullptr;
}

void __clear_page_buffers(page *pg)
{
	ClearPagePrivate(pg);
	set_page_private(pg, 0);
	// Gives up the page reference that went with having buffers attached.
	put_page(pg);
}

buffer_head *__find_get_block_slow(bdev *bd, sector_t block)
{
	inode *bd_inode = bd->bd_inode;
	address_space *bd_mapping = bd_inode->i_mapping;
	// With 4096-byte pages and i_blkbits 10 the shift is 2, so block 13 lies on page 3, which
	// holds blocks 12 to 15.
	unsigned long index = (unsigned long)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
	buffer_head *ret = nullptr;
	page *pg = find_get_page(bd_mapping, index);
	if (!pg)
		return nullptr;
	// Holding this lock keeps the ring attached during the walk. The reference is taken under it
	// too, so try_to_free_buffers either sees the count or has already detached the ring.
	spin_lock(&bd_mapping->private_lock);
	if (page_has_buffers(pg)) {
		buffer_head *head = page_buffers(pg), *bh = head;
		bool all_mapped = true;
		do {
			if (!buffer_mapped(bh))
				all_mapped = false;
			else if (bh->b_blocknr == block) {
				ret = bh;
				get_bh(bh);
				break;
			}
			bh = bh->b_next_in_page;
		} while (bh != head);
		// An unmapped buffer has no valid block number, so a miss is expected while one is
		// present. A fully mapped ring that lacks the block is reported.
		if (!ret && all_mapped) {
			printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n", (unsigned long long)block,
			       (unsigned long long)head->b_blocknr);
			printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, head->b_size);
			printk("device blocksize: %d\n", 1 << bd_inode->i_blkbits);
		}
	}
	spin_unlock(&bd_mapping->private_lock);
	// The page can be let go here, because a referenced buffer keeps try_to_free_buffers from
	// dropping the ring.
	page_cache_release(pg);
	return ret;
}

// Puts bh in slot 0 with a reference of its own; the caller's reference is untouched. Installing C
// into A B C D gives C A B D, and the reference of C's old slot is dropped. A buffer not yet
// cached pushes out the last slot instead.
void bh_lru_install(buffer_head *bh)
{
	buffer_head *out = nullptr;
	unsigned long flags;
	// Interrupts stay off so that neither a move to another processor nor the cross-processor
	// invalidate_bh_lru call can change the slots midway.
	local_irq_save(flags);
	bh_lru *lru = &per_cpu(bh_lrus, smp_processor_id());
	if (lru->bhs[0] != bh) {
		get_bh(bh);
		// Shift down from the front until bh's own older slot, else
		// the last, has been pushed out.
		out = bh;
		for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
			buffer_head *next = lru->bhs[i];
			lru->bhs[i] = out;
			out = next;
			if (out == bh)
				break;
		}
	}
	local_irq_restore(flags);
	if (out)
		__brelse(out);
}

buffer_head *lookup_bh_lru(bdev *bd, sector_t block, unsigned size)
{
	buffer_head *ret = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	bh_lru *lru = &per_cpu(bh_lrus, smp_processor_id());
	for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
		buffer_head *bh = lru->bhs[i];
		// The block number tells slots apart: test it first.
		if (bh && bh->b_blocknr == block && bh->b_bdev == bd && bh->b_size == size) {
			if (i) {
				// A hit in slot 3 moves slots 0 to 2 down by one and puts the buffer in front. The
				// cache's own reference moves along with it, so the get_bh below is purely the
				// caller's.
				while (i) {
					lru->bhs[i] = lru->bhs[i - 1];
					i--;
				}
				lru->bhs[0] = bh;
			}
			get_bh(bh);
			ret = bh;
			break;
		}
	}
	local_irq_restore(flags);
	return ret;
}

void invalidate_bh_lru(void *)
{
	preempt_disable();
	int cpu = smp_processor_id();
	bh_lru *b = &per_cpu(bh_lrus, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(b->bhs[i]);
		b->bhs[i] = nullptr;
	}
	preempt_enable();
}

// Called when buffers could not be allocated: it wakes writeback, yields, then reclaims on each
// online node. GFP_NOFS keeps that reclaim from entering filesystem code, whose locks the caller
// may hold.
void free_more_memory(void)
{
	wakeup_flusher_threads(1024);
	yield();
	// Reclaim only where a page the grow path may use can come from.
	pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		zonelist *zl = node_zonelist(pgdat->node_id, GFP_NOFS);
		zone *z = nullptr;
		(void)first_zones_zonelist(zl, gfp_zone(GFP_NOFS), nullptr, &z);
		if (z)
			(void)try_to_free_pages(zl, 0, GFP_NOFS, nullptr);
	}
}

// The first block of the page that holds block, on the device's mapping.
sector_t init_page_buffers(page *pg, bdev *bd, sector_t block, int size)
{
	buffer_head *head = page_buffers(pg), *bh = head;
	bool uptodate = PageUptodate(pg);
	do {
		// Buffers already mapped keep their state, so calling this again on a page that has its
		// ring fills in only the unmapped ones.
		if (!buffer_mapped(bh)) {
			init_buffer(bh, nullptr, nullptr);
			bh->b_bdev = bd;
			bh->b_blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			set_buffer_mapped(bh);
		}
		block++;
		bh = bh->b_next_in_page;
	} while (bh != head);
	return block;
}

// Returns the page locked and referenced, with a ring of the given size, or null with both
// released. The block argument must be the first block of the page.
page *grow_dev_page(bdev *bd, sector_t block, unsigned long index, int size)
{
	inode *ino = bd->bd_inode;
	// Masking out __GFP_FS prevents the allocation from recursing into a filesystem that is itself
	// asking for a block.
	page *pg = find_or_create_page(ino->i_mapping, index, (mapping_gfp_mask(ino->i_mapping) & ~__GFP_FS) | __GFP_MOVABLE);
	if (!pg)
		return nullptr;
	BUG_ON(!PageLocked(pg));
	if (page_has_buffers(pg)) {
		buffer_head *bh = page_buffers(pg);
		if (bh->b_size == (size_t)size) {
			init_page_buffers(pg, bd, block, size);
			return pg;
		}
		// Buffers of another size have to go before new ones can be attached. If any is in use
		// this attempt fails, and __getblk_slow tries again after reclaim.
		if (!try_to_free_buffers(pg))
			goto failed;
	}
	{
		buffer_head *bh = alloc_page_buffers(pg, (unsigned long)size, 0);
		if (!bh)
			goto failed;
		spin_lock(&ino->i_mapping->private_lock);
		// alloc_page_buffers returns a chain ending in null; joining the tail to the head makes
		// the ring that the do-while walks rely on.
		buffer_head *tail = bh;
		while (tail->b_next_in_page)
			tail = tail->b_next_in_page;
		tail->b_next_in_page = bh;
		attach_page_buffers(pg, bh);
		init_page_buffers(pg, bd, block, size);
		spin_unlock(&ino->i_mapping->private_lock);
	}
	return pg;
failed:
	unlock_page(pg);
	page_cache_release(pg);
	return nullptr;
}

int grow_buffers(bdev *bd, sector_t block, int size)
{
	// Finds how many doublings of size fill a page. For 1024-byte blocks and 4096-byte pages
	// sizebits ends at 2, so block 13 gives index 3 and first block 12.
	int sizebits = -1;
	do {
		sizebits++;
	} while ((size << sizebits) < (int)PAGE_SIZE);
	unsigned long index = (unsigned long)(block >> sizebits);
	sector_t first = (sector_t)index << sizebits;
	page *pg = grow_dev_page(bd, first, index, size);
	if (!pg)
		return 0;
	unlock_page(pg);
	page_cache_release(pg);
	return 1;
}

buffer_head *__getblk_slow(bdev *bd, sector_t block, int size)
{
	if ((size & (bdev_logical_block_size(bd) - 1)) || size < 512 || size > (int)PAGE_SIZE) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
		printk(KERN_ERR "logical block size: %d\n", bdev_logical_block_size(bd));
		dump_stack();
		return nullptr;
	}
	// An invalid size is the only way to get null from here; a shortage of memory just repeats the
	// loop. The lookup is repeated after growing because grow_buffers returns no buffer and holds
	// nothing on the page, so the ring could be gone again.
	for (;;) {
		buffer_head *bh = __find_get_block(bd, block, (unsigned)size);
		if (bh)
			return bh;
		if (!grow_buffers(bd, block, size))
			free_more_memory();
	}
}

void end_bio_bh_io_sync(bio *b, int err)
{
	auto *bh = (buffer_head *)b->private_data;
	if (err == -EOPNOTSUPP) {
		set_bit(BIO_EOPNOTSUPP, &b->flags);
		set_buffer_eopnotsupp(bh);
	}
	if (test_bit(BIO_QUIET, &b->flags))
		set_buffer_quiet(bh);
	// The handler may drop the last reference that the I/O held on bh, so the flags are copied
	// into the buffer before this call.
	bh->b_end_io(bh, test_bit(BIO_UPTODATE, &b->flags));
	bio_put(b);
}

buffer_head *__bread_slow(buffer_head *bh)
{
	lock_buffer(bh);
	// Another task may have finished reading the block while this one waited for the lock, in
	// which case no second read is issued.
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	// This extra reference belongs to end_buffer_read_sync, which drops it. The caller's own
	// reference is returned with the buffer on success and released below on failure.
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	(void)submit_bh(READ, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return nullptr;
}

} // namespace

extern "C" {

buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	auto *ret = (buffer_head *)kmem_cache_alloc(bh_cachep, gfp_flags);
	if (ret) {
		INIT_LIST_HEAD(&ret->b_assoc_list);
		preempt_disable();
	int cpu = smp_processor_id();
		per_cpu(bh_accounting, cpu).nr++;
		recalc_bh_state();
		preempt_enable();
	}
	return ret;
}

void free_buffer_head(buffer_head *bh)
{
	// Freeing a buffer still on an inode's queue would leave that list pointing at freed memory.
	BUG_ON(!list_empty(&bh->b_assoc_list));
	kmem_cache_free(bh_cachep, bh);
	preempt_disable();
	int cpu = smp_processor_id();
	per_cpu(bh_accounting, cpu).nr--;
	recalc_bh_state();
	preempt_enable();
}

void init_buffer(buffer_head *bh, bh_end_io_t *handler, void *priv)
{
	bh->b_end_io = handler;
	bh->b_private = priv;
}

void set_bh_page(buffer_head *bh, page *pg, unsigned long offset)
{
	bh->b_page = pg;
	BUG_ON(offset >= PAGE_SIZE);
	bh->b_data = (char *)page_address(pg) + offset;
}

// Returns a chain ending in null, not yet a ring, and does not attach it to the page. A nonzero
// retry loops until memory is found; zero returns null on the first shortage.
buffer_head *alloc_page_buffers(page *pg, unsigned long size, int retry)
{
	for (;;) {
		buffer_head *head = nullptr;
		long offset = (long)PAGE_SIZE;
		bool failed = false;
		// Works from the end of the page backwards, adding each buffer in front. For 1024-byte
		// blocks on a 4096-byte page the offsets are 3072, 2048, 1024 and 0, so the head is the
		// start of the page.
		while ((offset -= (long)size) >= 0) {
			buffer_head *bh = alloc_buffer_head(GFP_NOFS);
			if (!bh) {
				failed = true;
				break;
			}
			bh->b_bdev = nullptr;
			bh->b_next_in_page = head;
			bh->b_blocknr = (sector_t)-1;
			head = bh;
			bh->b_state = 0;
			atomic_set(&bh->b_count, 0);
			bh->b_private = nullptr;
			bh->b_size = size;
			set_bh_page(bh, pg, (unsigned long)offset);
			init_buffer(bh, nullptr, nullptr);
		}
		if (!failed)
			return head;
		while (head) {
			buffer_head *bh = head;
			head = head->b_next_in_page;
			free_buffer_head(bh);
		}
		if (!retry)
			return nullptr;
		free_more_memory();
	}
}

// A page outside any mapping has no private_lock to take.
void create_empty_buffers(page *pg, unsigned long blocksize, unsigned long b_state) __no_lock_analysis
{
	buffer_head *head = alloc_page_buffers(pg, blocksize, 1), *bh = head, *tail = nullptr;
	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->b_next_in_page;
	} while (bh);
	tail->b_next_in_page = head;
	address_space *mapping = pg->mapping;
	if (mapping)
		spin_lock(&mapping->private_lock);
	// The page flags are read and the ring attached under one hold of private_lock. Otherwise
	// __set_page_dirty_buffers could dirty the page in between and leave clean buffers on a dirty
	// page.
	if (PageUptodate(pg) || PageDirty(pg)) {
		bh = head;
		do {
			if (PageDirty(pg))
				set_buffer_dirty(bh);
			if (PageUptodate(pg))
				set_buffer_uptodate(bh);
			bh = bh->b_next_in_page;
		} while (bh != head);
	}
	attach_page_buffers(pg, head);
	if (mapping)
		spin_unlock(&mapping->private_lock);
}

// A page outside any mapping has no private_lock to take.
int try_to_free_buffers(page *pg) __no_lock_analysis
{
	address_space *mapping = pg->mapping;
	BUG_ON(!PageLocked(pg));
	if (PageWriteback(pg))
		return 0;
	if (!page_has_buffers(pg))
		return 1;
	if (mapping)
		spin_lock(&mapping->private_lock);
	buffer_head *head = page_buffers(pg), *bh = head;
	bool busy = false;
	do {
		if (buffer_write_io_error(bh) && pg->mapping)
			set_bit(AS_EIO, &pg->mapping->flags);
		// One referenced, dirty or locked buffer keeps the whole ring, since the ring is freed as
		// a unit.
		if (atomic_read(&bh->b_count) || (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock))))
			busy = true;
		bh = bh->b_next_in_page;
	} while (bh != head);
	if (busy) {
		if (mapping)
			spin_unlock(&mapping->private_lock);
		return 0;
	}
	bh = head;
	do {
		if (bh->b_assoc_mapping)
			__remove_assoc_queue(bh);
		bh = bh->b_next_in_page;
	} while (bh != head);
	__clear_page_buffers(pg);
	// Done before private_lock is dropped, because __set_page_dirty_buffers sets the page dirty
	// under the same lock; a later dirtying must not be cancelled here.
	if (mapping)
		cancel_dirty_page(pg, PAGE_SIZE);
	if (mapping)
		spin_unlock(&mapping->private_lock);
	// The ring is already detached and can no longer be found through the page, so freeing needs
	// no lock. The next pointer is read before its buffer is freed.
	bh = head;
	do {
		buffer_head *next = bh->b_next_in_page;
		free_buffer_head(bh);
		bh = next;
	} while (bh != head);
	return 1;
}

int inode_has_buffers(inode *ino) { return !list_empty(&ino->i_data.private_list); }

// Looks only at what is cached: it neither creates buffers nor reads from the device. A hit
// carries a reference that the caller must drop.
buffer_head *__find_get_block(bdev *bd, sector_t block, unsigned size)
{
	buffer_head *bh = lookup_bh_lru(bd, block, size);
	if (!bh) {
		bh = __find_get_block_slow(bd, block);
		if (bh)
			bh_lru_install(bh);
	}
	if (bh)
		mark_page_accessed(bh->b_page);
	return bh;
}

buffer_head *__getblk(bdev *bd, sector_t block, unsigned size)
{
	buffer_head *bh = __find_get_block(bd, block, size);
	might_sleep();
	if (!bh)
		bh = __getblk_slow(bd, block, (int)size);
	return bh;
}

// Returns a referenced, up-to-date buffer, or null if the read failed, in which case the reference
// is already gone.
buffer_head *__bread(bdev *bd, sector_t block, unsigned size)
{
	buffer_head *bh = __getblk(bd, block, size);
	if (bh && !buffer_uptodate(bh))
		bh = __bread_slow(bh);
	return bh;
}

// Starts a read without waiting. The reference from __getblk can be dropped at once, as
// ll_rw_block takes another for the I/O.
void __breadahead(bdev *bd, sector_t block, unsigned size)
{
	buffer_head *bh = __getblk(bd, block, size);
	if (bh) {
		ll_rw_block(READA, 1, &bh);
		brelse(bh);
	}
}

void __brelse(buffer_head *buf)
{
	if (atomic_read(&buf->b_count)) {
		put_bh(buf);
		return;
	}
	printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
	WARN_ON_AT(true, "fs/buffer", __LINE__);
}

// Throws away pending changes to a block and consumes the caller's reference, like __brelse.
// Clearing the dirty bit does not stop a write already under way.
void __bforget(buffer_head *bh)
{
	clear_buffer_dirty(bh);
	if (bh->b_assoc_mapping) {
		address_space *buffer_mapping = bh->b_page->mapping;
		spin_lock(&buffer_mapping->private_lock);
		list_del_init(&bh->b_assoc_list);
		bh->b_assoc_mapping = nullptr;
		spin_unlock(&buffer_mapping->private_lock);
	}
	__brelse(bh);
}

void invalidate_bh_lrus(void) { (void)on_each_cpu(invalidate_bh_lru, nullptr, 1); }

void unmap_underlying_metadata(bdev *bd, sector_t block)
{
	might_sleep();
	buffer_head *old_bh = __find_get_block_slow(bd, block);
	if (old_bh) {
		// Dirty is cleared before waiting, so that no new write of the old contents starts after
		// the one in flight has finished.
		clear_buffer_dirty(old_bh);
		wait_on_buffer(old_bh);
		clear_buffer_req(old_bh);
		__brelse(old_bh);
	}
}

void write_boundary_block(bdev *bd, sector_t bblock, unsigned blocksize)
{
	buffer_head *bh = __find_get_block(bd, bblock + 1, blocksize);
	if (bh) {
		if (buffer_dirty(bh))
			ll_rw_block(WRITE, 1, &bh);
		put_bh(bh);
	}
}

void __lock_buffer(buffer_head *bh)
{
	(void)out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, sync_buffer, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head *bh)
{
	// The release fence makes the buffer updates visible before the lock appears free. The full
	// fence after the clear orders it before the wake-up's check for sleepers; without it a
	// sleeper could be missed.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	clear_bit(BH_Lock, &bh->b_state);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(buffer_head *bh)
{
	(void)out_of_line_wait_on_bit(&bh->b_state, BH_Lock, sync_buffer, TASK_UNINTERRUPTIBLE);
}

// A return of 0 leaves the buffer locked and not up to date, ready for bh_submit_read; a return of
// 1 leaves it without a lock held by this call.
int bh_uptodate_or_lock(buffer_head *bh)
{
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		if (!buffer_uptodate(bh))
			return 0;
		unlock_buffer(bh);
	}
	return 1;
}

// Takes a locked buffer and gives it back unlocked. Unlike __bread_slow, it leaves the caller's
// reference in place even when it returns -EIO.
int bh_submit_read(buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	(void)submit_bh(READ, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

// The buffer must be locked and mapped with its completion handler set. The return value reports
// just an unsupported operation; other failures reach the buffer through b_end_io.
int submit_bh(int rw, buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));
	if (buffer_ordered(bh) && (rw & WRITE))
		rw |= 1 << BIO_RW_BARRIER;
	// An old write error is cleared only when the buffer had been submitted before and this is
	// another write, so a read does not wipe it out.
	if (test_set_buffer_req(bh) && (rw & WRITE))
		clear_buffer_write_io_error(bh);
	bio *b = bio_alloc(GFP_NOIO, 1);
	// Sectors are 512 bytes: block 13 of size 1024 becomes sector 13 * 2 = 26.
	b->sector = bh->b_blocknr * (bh->b_size >> 9);
	b->bdev = bh->b_bdev;
	b->vecs[0].bv_page = bh->b_page;
	b->vecs[0].bv_len = (unsigned)bh->b_size;
	b->vecs[0].bv_offset = (unsigned)bh_offset(bh);
	b->vec_count = 1;
	b->vec_index = 0;
	b->size = (unsigned)bh->b_size;
	b->end_io = end_bio_bh_io_sync;
	b->private_data = bh;
	// The completion drops one reference and may run before submit_bio returns, so a second one
	// keeps the bio alive for the flag test below.
	bio_get(b);
	submit_bio(rw, b);
	int ret = test_bit(BIO_EOPNOTSUPP, &b->flags) ? -EOPNOTSUPP : 0;
	bio_put(b);
	return ret;
}

// Starts I/O without waiting for it and reports no errors. Plain modes skip a buffer that is
// already locked, while the SWRITE modes wait for the lock, so that changes made during an earlier
// write are written too.
void ll_rw_block(int rw, int nr, buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		buffer_head *bh = bhs[i];
		if (rw == SWRITE || rw == SWRITE_SYNC || rw == SWRITE_SYNC_PLUG)
			lock_buffer(bh);
		else if (!trylock_buffer(bh))
			continue;
		if (rw == WRITE || rw == SWRITE || rw == SWRITE_SYNC || rw == SWRITE_SYNC_PLUG) {
			// Dirty is cleared before the write begins, so a change made during the I/O sets it
			// again and is not lost.
			if (test_clear_buffer_dirty(bh)) {
				bh->b_end_io = end_buffer_write_sync;
				get_bh(bh);
				(void)submit_bh(rw == SWRITE_SYNC ? WRITE_SYNC : WRITE, bh);
				continue;
			}
		} else if (!buffer_uptodate(bh)) {
			bh->b_end_io = end_buffer_read_sync;
			get_bh(bh);
			(void)submit_bh(rw, bh);
			continue;
		}
		// Reached when there was nothing to write or read; for submitted buffers the completion
		// handler unlocks instead.
		unlock_buffer(bh);
	}
}

// Writes the buffer if dirty and waits for it; a clean buffer returns 0 with no I/O. The caller
// must hold a reference.
int sync_dirty_buffer(buffer_head *bh)
{
	int ret = 0;
	WARN_ON_AT(atomic_read(&bh->b_count) < 1, "fs/buffer", __LINE__);
	lock_buffer(bh);
	if (test_clear_buffer_dirty(bh)) {
		get_bh(bh);
		bh->b_end_io = end_buffer_write_sync;
		ret = submit_bh(WRITE_SYNC, bh);
		wait_on_buffer(bh);
		// The completion may set this bit after submit_bh has returned, so it is checked once the
		// wait is over. It is cleared to keep it from affecting the next write.
		if (buffer_eopnotsupp(bh)) {
			clear_buffer_eopnotsupp(bh);
			ret = -EOPNOTSUPP;
		}
		if (!ret && !buffer_uptodate(bh))
			ret = -EIO;
	} else {
		unlock_buffer(bh);
	}
	return ret;
}

void end_buffer_read_sync(buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_write_sync(buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

// Enters a page that just became dirty into its mapping's dirty tag.
static void __set_page_dirty(page *pg, address_space *mapping, int warn)
{
	unsigned long flags;
	spin_lock_irqsave(&mapping->tree_lock, flags);
	// The page may have been removed from its mapping before tree_lock was taken; tagging it then
	// would mark an index it no longer occupies.
	if (pg->mapping) {
		WARN_ON_ONCE_AT(warn && !PageUptodate(pg), "fs/buffer", __LINE__);
		account_page_dirtied(pg, mapping);
		radix_tree_tag_set(&mapping->page_tree, pg->index, PAGECACHE_TAG_DIRTY);
	}
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
}

void mark_buffer_dirty(buffer_head *bh)
{
	WARN_ON_ONCE_AT(!buffer_uptodate(bh), "fs/buffer", __LINE__);
	if (buffer_dirty(bh)) {
		// The fence orders the caller's data changes before the second look at the dirty bit. If
		// the bit is still set, the write that will clear it is yet to come and will pick up those
		// changes.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh))
			return;
	}
	// Only the caller that turns the bit on goes further, and only if the page was clean too, so
	// the accounting runs once per clean-to-dirty change.
	if (!test_set_buffer_dirty(bh)) {
		page *pg = bh->b_page;
		if (!TestSetPageDirty(pg)) {
			address_space *mapping = page_mapping(pg);
			if (mapping)
				__set_page_dirty(pg, mapping, 0);
		}
	}
}

int __set_page_dirty_buffers(page *pg)
{
	address_space *mapping = page_mapping(pg);
	if (!mapping)
		return !TestSetPageDirty(pg);
	spin_lock(&mapping->private_lock);
	if (page_has_buffers(pg)) {
		buffer_head *head = page_buffers(pg), *bh = head;
		do {
			// Buffers are marked before the page, so a dirty page is not seen with buffers that
			// are still all clean.
			set_buffer_dirty(bh);
			bh = bh->b_next_in_page;
		} while (bh != head);
	}
	int newly_dirty = !TestSetPageDirty(pg);
	spin_unlock(&mapping->private_lock);
	if (newly_dirty)
		__set_page_dirty(pg, mapping, 1);
	return newly_dirty;
}

void mark_buffer_dirty_inode(buffer_head *bh, inode *ino)
{
	address_space *mapping = ino->i_mapping;
	address_space *buffer_mapping = bh->b_page->mapping;
	// The buffer is made dirty before b_assoc_mapping is tested without the lock.
	// sync_mapping_buffers clears that link, then reads the dirty bit, so at least one side
	// notices the other.
	mark_buffer_dirty(bh);
	// All buffers queued on one inode must come from the same device mapping, since that mapping's
	// private_lock is the one lock guarding the queue.
	if (!mapping->assoc_mapping)
		mapping->assoc_mapping = buffer_mapping;
	else
		BUG_ON(mapping->assoc_mapping != buffer_mapping);
	if (!bh->b_assoc_mapping) {
		spin_lock(&buffer_mapping->private_lock);
		list_move_tail(&bh->b_assoc_list, &mapping->private_list);
		bh->b_assoc_mapping = mapping;
		spin_unlock(&buffer_mapping->private_lock);
	}
}

void invalidate_inode_buffers(inode *ino)
{
	if (!inode_has_buffers(ino))
		return;
	address_space *mapping = &ino->i_data;
	address_space *buffer_mapping = mapping->assoc_mapping;
	spin_lock(&buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list))
		__remove_assoc_queue(list_entry(mapping->private_list.next, buffer_head, b_assoc_list));
	spin_unlock(&buffer_mapping->private_lock);
}

// Returns 1 once the queue is empty. The first dirty buffer stops it with 0 and stays queued along
// with those behind it; clean ones before it are already off.
int remove_inode_buffers(inode *ino)
{
	if (!inode_has_buffers(ino))
		return 1;
	address_space *mapping = &ino->i_data;
	spin_guard g(&mapping->assoc_mapping->private_lock);
	while (!list_empty(&mapping->private_list)) {
		buffer_head *bh = list_entry(mapping->private_list.next, buffer_head, b_assoc_list);
		if (buffer_dirty(bh))
			return 0;
		__remove_assoc_queue(bh);
	}
	return 1;
}

static void unplug_mapping(address_space *mapping)
{
	backing_dev_info *bdi = mapping->backing_dev_info;
	if (bdi && bdi->unplug_io_fn)
		bdi->unplug_io_fn(bdi, nullptr);
}

// Works in three passes: start writes and move the buffers to a private list, wait for those, then
// wait for buffers on the inode's queue that are locked. Returns 0 or -EIO.
int sync_mapping_buffers(address_space *mapping)
{
	address_space *buffer_mapping = mapping->assoc_mapping;
	if (!buffer_mapping || list_empty(&mapping->private_list))
		return 0;
	spinlock_t *lock = &buffer_mapping->private_lock;
	list_head *list = &mapping->private_list;
	LIST_HEAD(tmp);
	address_space *prev_mapping = nullptr;
	int err = 0, err2 = 0;

	spin_lock(lock);
	while (!list_empty(list)) {
		buffer_head *bh = list_entry(list->next, buffer_head, b_assoc_list);
		address_space *pmapping = bh->b_assoc_mapping;
		__remove_assoc_queue(bh);
		// Pairs with mark_buffer_dirty_inode: the cleared link must be visible before the dirty
		// bit is read, or a buffer dirtied at that moment could end up on no queue.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			// Locked but clean buffers are kept as well, because a write started elsewhere still
			// has to be waited for.
			list_add(&bh->b_assoc_list, &tmp);
			bh->b_assoc_mapping = pmapping;
			if (buffer_dirty(bh)) {
				// The lock must be dropped as ll_rw_block can sleep, and this reference holds the
				// buffer meanwhile.
				get_bh(bh);
				spin_unlock(lock);
				ll_rw_block(SWRITE_SYNC_PLUG, 1, &bh);
				// Writes queued for one device go out before the next device's start.
				if (prev_mapping && prev_mapping != pmapping)
					unplug_mapping(prev_mapping);
				prev_mapping = pmapping;
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	while (!list_empty(&tmp)) {
		buffer_head *bh = list_entry(tmp.prev, buffer_head, b_assoc_list);
		get_bh(bh);
		address_space *pmapping = bh->b_assoc_mapping;
		__remove_assoc_queue(bh);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// Dirtied again since its write was started, so it goes back on the inode's queue for a
		// later sync.
		if (buffer_dirty(bh)) {
			list_add(&bh->b_assoc_list, &pmapping->private_list);
			bh->b_assoc_mapping = pmapping;
		}
		spin_unlock(lock);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
		spin_lock(lock);
	}
restart:
	for (list_head *p = list->prev; p != list; p = p->prev) {
		buffer_head *bh = list_entry(p, buffer_head, b_assoc_list);
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(lock);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err2 = -EIO;
			brelse(bh);
			spin_lock(lock);
			// The list may have changed while the lock was dropped, so p cannot be trusted and the
			// scan starts over from the tail.
			goto restart;
		}
	}
	spin_unlock(lock);
	return err ? err : err2;
}

void block_sync_page(page *pg)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	address_space *mapping = page_mapping(pg);
	if (mapping && mapping->backing_dev_info && mapping->backing_dev_info->unplug_io_fn)
		mapping->backing_dev_info->unplug_io_fn(mapping->backing_dev_info, pg);
}

} // extern "C"

// A dead processor's cached buffers are released and its count moves here.
static int buffer_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		// The processor number arrives packed in the pointer argument.
		int cpu = (int)(unsigned long)hcpu;
		bh_lru *b = &per_cpu(bh_lrus, cpu);
		for (int i = 0; i < BH_LRU_SIZE; i++) {
			brelse(b->bhs[i]);
			b->bhs[i] = nullptr;
		}
		// Interrupts off keeps this task on one processor while it adds to that processor's count.
		local_irq_disable();
		per_cpu(bh_accounting, smp_processor_id()).nr += per_cpu(bh_accounting, cpu).nr;
		per_cpu(bh_accounting, cpu).nr = 0;
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static notifier_block buffer_cpu_nb = {
	.notifier_call = buffer_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

extern "C" void __init buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_buffer_head);
	// Buffer heads may take up about a tenth of the free buffer pages. If 1000 pages are free and
	// 40 heads fit on a page, the limit is 100 * 40 = 4000.
	unsigned nrpages = nr_free_buffer_pages() * 10 / 100;
	max_buffer_heads = (int)(nrpages * (PAGE_SIZE / sizeof(buffer_head)));
	register_cpu_notifier(&buffer_cpu_nb);
}
