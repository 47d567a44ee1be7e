// Inode writeback: dirty inodes wait on their backing device's b_dirty
// list (linked through i_list, under inode_lock) until a flusher thread,
// a throttled writer or a sync writes their pages and the inode itself.
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/dcache.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/fcntl.h"
#include "vorix/freezer.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/pagemap.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

extern list_head inode_in_use;
extern list_head inode_unused;

// An inode is written back by its super block's device; a device inode
// by its disk's. A character device's open may point its mapping at a
// record no flusher serves, so the mapping says nothing for the rest.
static inline backing_dev_info *inode_to_bdi(inode *inode)
{
	super_block *sb = inode->i_sb;
	if (!sb || !sb->s_bdi || sb == blockdev_superblock)
		return inode->i_mapping->backing_dev_info;
	return sb->s_bdi;
}

static void wb_wakeup(backing_dev_info *bdi)
{
	spin_lock_bh(&bdi->wb_lock);
	if (bdi->wb.task)
		wake_up_process(bdi->wb.task);
	else if (default_backing_dev_info.wb.task)
		wake_up_process(default_backing_dev_info.wb.task);
	spin_unlock_bh(&bdi->wb_lock);
}

// The device inodes' own anonymous inode would flood the log.
static void block_dump_dirtied(inode *inode)
{
	super_block *sb = inode->i_sb;
	if (!inode->i_ino && sb && !strcmp(sb->s_id, "bdev"))
		return;
	dentry *d = d_find_alias(inode);
	printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid, inode->i_ino,
	       d ? (const char *)d->d_name.name : "?", sb ? sb->s_id : "");
	if (d)
		dput(d);
}

extern "C" void __mark_inode_dirty(inode *inode, int flags)
{
	super_block *sb = inode->i_sb;

	if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
		if (sb && sb->s_op && sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode);
	}
	// Pairs with the writeback's clearing of the state.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// Already dirty as asked: rechecked under the lock otherwise.
	if (((long)inode_state_snapshot(inode) & flags) == flags)
		return;
	if (unlikely(block_dump))
		block_dump_dirtied(inode);

	bool wakeup = false;
	backing_dev_info *bdi = nullptr;
	spin_lock(&inode_lock);
	if (((long)inode->i_state & flags) != flags) {
		const unsigned long was_dirty = inode->i_state & I_DIRTY;
		inode->i_state |= (unsigned long)flags;

		// Being written now: the writeback moves it when done.
		if (inode->i_state & I_SYNC)
			goto out;
		// Only hashed inodes (or device inodes) are written back.
		if (!S_ISBLK(inode->i_mode) && hlist_unhashed(&inode->i_hash))
			goto out;
		if (inode->i_state & (I_FREEING | I_CLEAR))
			goto out;

		if (!was_dirty) {
			bdi = inode_to_bdi(inode);
			if (bdi && bdi_cap_writeback_dirty(bdi)) {
				// A device pulled away under a mounted file system was
				// registered: only one never registered is a fault.
				WARN_AT(!test_bit(BDI_registered, &bdi->state) && !test_bit(BDI_gone, &bdi->state),
					"fs/fs-writeback", __LINE__, "bdi-%s not registered\n", bdi->name);
				wakeup = !bdi_has_dirty_io(bdi);
				inode->dirtied_when = jiffies;
				list_move(&inode->i_list, &bdi->wb.b_dirty);
			} else {
				bdi = nullptr;
			}
		}
	}
out:
	spin_unlock(&inode_lock);
	if (bdi && wakeup)
		bdi_wakeup_thread_delayed(bdi);
}

static void redirty_tail(inode *ino, bdi_writeback *wb) __requires(inode_lock);

// Puts a written inode where its state says; inode_lock held. A periodic
// pass sends an inode with pages left to b_more_io when its budget ran out
// (more next turn), else back to b_dirty (something blocked it); any other
// pass lets the device's other inodes have their turn first.
static void requeue_inode(inode *inode, backing_dev_info *bdi, writeback_control *wbc) __requires(inode_lock)
{
	bdi_writeback *wb = &bdi->wb;
	if (inode->i_state & (I_FREEING | I_CLEAR))
		return;
	if (!(inode->i_state & I_DIRTY) && mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY))
		inode->i_state |= I_DIRTY_PAGES;
	if ((inode->i_state & I_DIRTY_PAGES) && wbc->for_kupdate && wbc->nr_to_write <= 0)
		list_move(&inode->i_list, &wb->b_more_io);
	else if (inode->i_state & I_DIRTY)
		redirty_tail(inode, wb);
	else if (atomic_read(&inode->i_count))
		list_move(&inode->i_list, &inode_in_use);
	else
		list_move(&inode->i_list, &inode_unused);
}

static void inode_wait_for_sync(inode *inode) __requires(inode_lock)
{
	while (inode->i_state & I_SYNC) {
		spin_unlock(&inode_lock);
		schedule_timeout_uninterruptible(1);
		spin_lock(&inode_lock);
	}
}

// Writes one inode's pages and the inode; inode_lock held on entry and
// exit, dropped meanwhile.
static int writeback_single_inode(inode *inode, writeback_control *wbc) __requires(inode_lock)
{
	address_space *mapping = inode->i_mapping;
	backing_dev_info *bdi = inode_to_bdi(inode);
	int ret;

	if (inode->i_state & I_SYNC) {
		if (wbc->sync_mode != WB_SYNC_ALL) {
			if (bdi && bdi_cap_writeback_dirty(bdi))
				list_move(&inode->i_list, &bdi->wb.b_more_io);
			return 0;
		}
		inode_wait_for_sync(inode);
	}

	unsigned long dirty = inode->i_state & I_DIRTY;
	inode->i_state |= I_SYNC;
	inode->i_state &= ~(unsigned long)I_DIRTY_PAGES;
	spin_unlock(&inode_lock);

	ret = do_writepages(mapping, wbc);
	if (wbc->sync_mode == WB_SYNC_ALL) {
		int err = filemap_fdatawait(mapping);
		if (ret == 0)
			ret = err;
	}

	spin_lock(&inode_lock);
	dirty = inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC);
	inode->i_state &= ~(unsigned long)(I_DIRTY_SYNC | I_DIRTY_DATASYNC);
	spin_unlock(&inode_lock);
	// A bad inode's fields are not what the disk holds: never written.
	if (dirty && !is_bad_inode(inode) && inode->i_sb && inode->i_sb->s_op && inode->i_sb->s_op->write_inode) {
		int err = inode->i_sb->s_op->write_inode(inode, wbc->sync_mode == WB_SYNC_ALL);
		if (ret == 0)
			ret = err;
	}

	spin_lock(&inode_lock);
	inode->i_state &= ~(unsigned long)I_SYNC;
	if (bdi && bdi_cap_writeback_dirty(bdi))
		requeue_inode(inode, bdi, wbc);
	// An inode's eviction sleeps on the bit until the write is done.
	__sync_synchronize();
	wake_up_bit(&inode->i_state, __I_SYNC);
	return ret;
}

// Back to the newest end of b_dirty; stamped now when that would break
// the list's first-dirtied order.
static void redirty_tail(inode *ino, bdi_writeback *wb) __requires(inode_lock)
{
	if (!list_empty(&wb->b_dirty)) {
		inode *newest = list_entry(wb->b_dirty.next, inode, i_list);
		if (time_before(ino->dirtied_when, newest->dirtied_when))
			ino->dirtied_when = jiffies;
	}
	list_move(&ino->i_list, &wb->b_dirty);
}

// Writes the inodes at the tail of b_io while they belong to sb (with
// only_this_sb, the others are put back and passed over). 1 when the pass
// is to end, 0 when an inode of another super block is next.
static int writeback_sb_inodes(super_block *sb, bdi_writeback *wb, writeback_control *wbc, bool only_this_sb)
	__requires(inode_lock)
{
	while (!list_empty(&wb->b_io)) {
		inode *inode = list_entry(wb->b_io.prev, struct inode, i_list);
		if (inode->i_sb != sb) {
			if (!only_this_sb)
				return 0;
			redirty_tail(inode, wb);
			continue;
		}
		// Dirtied after the pass began: a sync does not chase new dirtiers.
		if (time_after(inode->dirtied_when, wbc->wb_start))
			return 1;
		if (inode->i_state & (I_NEW | I_WILL_FREE | I_FREEING)) {
			redirty_tail(inode, wb);
			continue;
		}
		__iget(inode);
		long pages_skipped = wbc->pages_skipped;
		(void)writeback_single_inode(inode, wbc);
		if (wbc->pages_skipped != pages_skipped)
			redirty_tail(inode, wb);
		spin_unlock(&inode_lock);
		iput(inode);
		cond_resched();
		spin_lock(&inode_lock);
		if (wbc->nr_to_write <= 0) {
			wbc->more_io = 1;
			return 1;
		}
	}
	return 1;
}

// A super block being unmounted holds s_umount for writing while its
// inodes and private data go away: its inodes wait, on b_dirty rather
// than b_more_io so that no pass spins on them. Pinned: a passive
// reference and s_umount shared, undone by drop_super.
static bool pin_sb_for_writeback(super_block *sb) __no_lock_analysis
{
	spin_lock(&sb_lock);
	if (list_empty(&sb->s_list)) {
		spin_unlock(&sb_lock);
		return false;
	}
	sb->s_count++;
	spin_unlock(&sb_lock);
	if (down_read_trylock(&sb->s_umount)) {
		if (sb->s_root)
			return true;
		up_read(&sb->s_umount);
	}
	put_super(sb);
	return false;
}

// One pass over the device's dirty inodes; with sb (whose s_umount the
// caller holds), that super block's inodes only, the others keeping their
// turn. Without, each super block's inodes are written while it is pinned.
static void writeback_inodes_wb_sb(bdi_writeback *wb, writeback_control *wbc, super_block *sb) __no_lock_analysis
{
	wbc->wb_start = jiffies;
	spin_lock(&inode_lock);
	if (!wbc->for_kupdate || list_empty(&wb->b_io)) {
		list_splice_init(&wb->b_more_io, &wb->b_io);
		// Oldest dirtied first: b_dirty has the newest at its head.
		while (!list_empty(&wb->b_dirty)) {
			inode *inode = list_entry(wb->b_dirty.prev, struct inode, i_list);
			if (wbc->older_than_this && time_after(inode->dirtied_when, *wbc->older_than_this))
				break;
			list_move(&inode->i_list, &wb->b_io);
		}
	}
	if (sb) {
		(void)writeback_sb_inodes(sb, wb, wbc, true);
	} else {
		while (!list_empty(&wb->b_io)) {
			inode *inode = list_entry(wb->b_io.prev, struct inode, i_list);
			super_block *isb = inode->i_sb;
			if (!isb) {
				if (writeback_sb_inodes(nullptr, wb, wbc, false))
					break;
				continue;
			}
			if (!pin_sb_for_writeback(isb)) {
				redirty_tail(inode, wb);
				continue;
			}
			int stop = writeback_sb_inodes(isb, wb, wbc, false);
			drop_super(isb);
			if (stop)
				break;
		}
	}
	if (!list_empty(&wb->b_more_io))
		wbc->more_io = 1;
	spin_unlock(&inode_lock);
}

extern "C" void writeback_inodes_wb(bdi_writeback *wb, writeback_control *wbc)
{
	writeback_inodes_wb_sb(wb, wbc, nullptr);
}

// A request for a device's flusher. The waiter's item lives on its stack
// and is signalled; an item without a waiter was allocated and is freed.
struct writeback_work {
	long nr_pages;
	super_block *sb;
	enum writeback_sync_modes sync_mode;
	unsigned for_kupdate : 1;
	unsigned range_cyclic : 1;
	unsigned for_background : 1;
	list_head list;
	completion *done;
};

// Waits out the writer of the oldest inode on b_more_io, holding it: once
// its writer lets go it may be evicted and freed under a waiter that only
// looked at it. One that is being freed is not held; a tick is waited.
static void wait_for_busy_inode(bdi_writeback *wb)
{
	spin_lock(&inode_lock);
	if (list_empty(&wb->b_more_io)) {
		spin_unlock(&inode_lock);
		return;
	}
	inode *busy = list_entry(wb->b_more_io.prev, struct inode, i_list);
	if (busy->i_state & (I_WILL_FREE | I_FREEING | I_CLEAR)) {
		spin_unlock(&inode_lock);
		schedule_timeout_uninterruptible(1);
		return;
	}
	__iget(busy);
	inode_wait_for_sync(busy);
	spin_unlock(&inode_lock);
	iput(busy);
}

// Pages written for one item, 1024 at a time until its count is used up
// or nothing more is dirty.
static long wb_writeback(bdi_writeback *wb, writeback_work *work)
{
	long wrote = 0;
	// A periodic item takes what had expired when it began, nothing newer.
	unsigned long oldest = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
	while (work->nr_pages > 0) {
		writeback_control wbc = {};
		wbc.sync_mode = work->sync_mode;
		wbc.for_kupdate = work->for_kupdate;
		if (work->for_kupdate)
			wbc.older_than_this = &oldest;
		wbc.for_background = work->for_background;
		wbc.range_cyclic = work->range_cyclic;
		if (!wbc.range_cyclic) {
			wbc.range_start = 0;
			wbc.range_end = LLONG_MAX;
		}
		if (work->for_background) {
			unsigned long background, dirty;
			global_dirty_limits(&background, &dirty);
			if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) < background)
				break;
		}
		wbc.nr_to_write = 1024;
		writeback_inodes_wb_sb(wb, &wbc, work->sb);
		long done = 1024 - wbc.nr_to_write;
		work->nr_pages -= done;
		wrote += done;
		if (wbc.nr_to_write <= 0)
			continue;
		if (!wbc.more_io)
			break;
		if (!done) {
			// Only busy inodes are left: let their writers finish.
			wait_for_busy_inode(wb);
		}
	}
	return wrote;
}

static void finish_work(writeback_work *work)
{
	if (work->done)
		complete(work->done);
	else
		kfree(work);
}

// The device's flusher runs the item; a device without one (not
// registered, or before the forker runs) gets it done here and now.
static void bdi_queue_work(backing_dev_info *bdi, writeback_work *work)
{
	spin_lock_bh(&bdi->wb_lock);
	bool threaded = test_bit(BDI_registered, &bdi->state) &&
			(bdi->wb.task || default_backing_dev_info.wb.task);
	if (threaded)
		list_add_tail(&work->list, &bdi->work_list);
	spin_unlock_bh(&bdi->wb_lock);
	if (!threaded) {
		(void)wb_writeback(&bdi->wb, work);
		finish_work(work);
		return;
	}
	wb_wakeup(bdi);
}

static writeback_work *next_work(backing_dev_info *bdi)
{
	spin_guard_bh g(&bdi->wb_lock);
	if (list_empty(&bdi->work_list))
		return nullptr;
	writeback_work *work = list_first_entry(&bdi->work_list, writeback_work, list);
	list_del_init(&work->list);
	return work;
}

static void wait_on_work(backing_dev_info *bdi, writeback_work *work)
{
	DECLARE_COMPLETION_ONSTACK(done);
	work->done = &done;
	bdi_queue_work(bdi, work);
	wait_for_completion(&done);
}

static long dirty_and_unstable(void)
{
	long dirty = (long)global_page_state(NR_FILE_DIRTY), unstable = (long)global_page_state(NR_UNSTABLE_NFS);
	return (dirty > 0 ? dirty : 0) + (unstable > 0 ? unstable : 0);
}

extern "C" void writeback_inodes_sb(super_block *sb)
{
	WARN_ON_AT(!rwsem_is_locked(&sb->s_umount), "fs/fs-writeback", 1186);
	writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.nr_pages = dirty_and_unstable() + (inodes_stat.nr_inodes - inodes_stat.nr_unused);
	INIT_LIST_HEAD(&work.list);
	wait_on_work(sb->s_bdi, &work);
}

extern "C" int writeback_inodes_sb_if_idle(super_block *sb)
{
	if (writeback_in_progress(sb->s_bdi))
		return 0;
	down_read(&sb->s_umount);
	writeback_inodes_sb(sb);
	up_read(&sb->s_umount);
	return 1;
}

// Waits for the pages the integrity pass started; a reference is dropped
// one inode later, outside inode_lock, so the list position stays valid.
static void wait_sb_inodes(super_block *sb)
{
	WARN_ON_AT(!rwsem_is_locked(&sb->s_umount), "fs/fs-writeback", 1236);
	inode *ino, *old = nullptr;
	spin_lock(&inode_lock);
	list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
		if (ino->i_state & (I_NEW | I_WILL_FREE | I_FREEING | I_CLEAR))
			continue;
		if (!mapping_nrpages(ino->i_mapping))
			continue;
		__iget(ino);
		spin_unlock(&inode_lock);
		iput(old);
		old = ino;
		(void)filemap_fdatawait(ino->i_mapping);
		cond_resched();
		spin_lock(&inode_lock);
	}
	spin_unlock(&inode_lock);
	iput(old);
}

extern "C" void sync_inodes_sb(super_block *sb)
{
	WARN_ON_AT(!rwsem_is_locked(&sb->s_umount), "fs/fs-writeback", 1256);
	writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.nr_pages = LONG_MAX;
	INIT_LIST_HEAD(&work.list);
	wait_on_work(sb->s_bdi, &work);
	wait_sb_inodes(sb);
}

// An allocated item; when none can be had the flusher is only woken and
// its periodic pass catches up. Callers in atomic context (a timer, a walk
// under the device list's lock) may not write here and now: without a
// flusher their item is dropped the same way.
static void bdi_alloc_queue_work(backing_dev_info *bdi, long nr_pages, int range_cyclic, bool may_write_here)
{
	auto *work = (writeback_work *)kzalloc(sizeof(writeback_work), GFP_ATOMIC);
	if (work && !may_write_here) {
		spin_lock_bh(&bdi->wb_lock);
		bool threaded = test_bit(BDI_registered, &bdi->state) &&
				(bdi->wb.task || default_backing_dev_info.wb.task);
		spin_unlock_bh(&bdi->wb_lock);
		if (!threaded) {
			kfree(work);
			work = nullptr;
		}
	}
	if (!work) {
		wb_wakeup(bdi);
		return;
	}
	work->sync_mode = WB_SYNC_NONE;
	work->nr_pages = nr_pages;
	work->range_cyclic = range_cyclic;
	INIT_LIST_HEAD(&work->list);
	bdi_queue_work(bdi, work);
}

extern "C" void bdi_start_writeback(backing_dev_info *bdi, long nr_pages)
{
	bdi_alloc_queue_work(bdi, nr_pages, 1, true);
}

// A queued background request of one device, and its flusher working
// (bits in its state word).
static const int BDI_background_wanted = BDI_unused;
static const int BDI_writeback_running = BDI_unused + 1;

extern "C" int writeback_in_progress(backing_dev_info *bdi)
{
	return test_bit(BDI_writeback_running, &bdi->state) || bdi_work_queued_hint(bdi) ||
	       test_bit(BDI_background_wanted, &bdi->state);
}

extern "C" void __bdi_start_writeback(backing_dev_info *bdi, long nr_pages, int range_cyclic, int for_background)
{
	// Background writeback is one standing request per device, served
	// until the dirty amount falls below the background threshold.
	if (for_background) {
		set_bit(BDI_background_wanted, &bdi->state);
		wb_wakeup(bdi);
		return;
	}
	bdi_alloc_queue_work(bdi, nr_pages, range_cyclic, false);
}

extern "C" void bdi_start_background_writeback(backing_dev_info *bdi)
{
	__bdi_start_writeback(bdi, LONG_MAX, 1, 1);
}

// Every device with dirty inodes starts writing them (sync, the reclaim
// of dirty pages).
extern "C" void wakeup_flusher_threads(long nr_pages)
{
	if (nr_pages == 0)
		nr_pages = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
	spin_lock_bh(&bdi_lock);
	backing_dev_info *bdi;
	list_for_each_entry(bdi, &bdi_list, bdi_list) {
		if (bdi_has_dirty_io(bdi))
			__bdi_start_writeback(bdi, nr_pages, 0, 0);
	}
	spin_unlock_bh(&bdi_lock);
}

// One pass of a device's writeback: background work while above the
// background limit, then old data (periodic writeback). Pages written.
extern "C" long wb_do_writeback(bdi_writeback *wb, int force_wait)
{
	backing_dev_info *bdi = wb->bdi;
	long wrote = 0;
	writeback_work *work;
	set_bit(BDI_writeback_running, &bdi->state);
	while ((work = next_work(bdi))) {
		if (force_wait)
			work->sync_mode = WB_SYNC_ALL;
		wrote += wb_writeback(wb, work);
		finish_work(work);
	}

	if (test_and_clear_bit(BDI_background_wanted, &bdi->state)) {
		for (;;) {
			unsigned long background, dirty;
			global_dirty_limits(&background, &dirty);
			if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) < background)
				break;
			writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			wbc.nr_to_write = 1024;
			wbc.range_cyclic = 1;
			wbc.for_background = 1;
			writeback_inodes_wb(wb, &wbc);
			wrote += 1024 - wbc.nr_to_write;
			if (wbc.nr_to_write > 0 && !wbc.more_io)
				break;
		}
	}

	// Old data, 1024 pages a pass like any item: a large file does not hold
	// the others (nor the next item) for its whole length.
	unsigned long next_flush = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
	if (dirty_writeback_interval && time_after_eq(jiffies, next_flush)) {
		wb->last_old_flush = jiffies;
		long nr_pages = dirty_and_unstable() + (inodes_stat.nr_inodes - inodes_stat.nr_unused);
		if (nr_pages) {
			writeback_work work = {};
			work.nr_pages = nr_pages;
			work.sync_mode = WB_SYNC_NONE;
			work.for_kupdate = 1;
			work.range_cyclic = 1;
			INIT_LIST_HEAD(&work.list);
			wrote += wb_writeback(wb, &work);
		}
	}
	clear_bit(BDI_writeback_running, &bdi->state);
	return wrote;
}

extern "C" int bdi_writeback_thread(void *data)
{
	bdi_writeback *wb = (bdi_writeback *)data;
	current->flags |= PF_FLUSHER | PF_SWAPWRITE;
	// A system freeze parks it: no write reaches a device being suspended.
	set_freezable();
	set_user_nice(current, 0);
	wb->last_active = jiffies;

	while (!kthread_should_stop()) {
		// Awake anyway: the delayed wake-up has nothing left to do.
		del_timer(&wb->wakeup_timer);
		long pages = wb_do_writeback(wb, 0);
		if (pages)
			wb->last_active = jiffies;
		set_current_state(TASK_INTERRUPTIBLE);
		if (bdi_work_queued_hint(wb->bdi) || test_bit(BDI_background_wanted, &wb->bdi->state) ||
		    kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			continue;
		}
		// Nothing dirty: the first inode dirtied arms the wake-up timer.
		if (dirty_writeback_interval && bdi_has_dirty_io(wb->bdi))
			schedule_timeout((long)msecs_to_jiffies(dirty_writeback_interval * 10));
		else
			schedule();
		(void)try_to_freeze();
	}
	// A waiter's item that raced with the stop is still served.
	if (bdi_work_queued_hint(wb->bdi))
		(void)wb_do_writeback(wb, 1);
	return 0;
}

extern "C" int write_inode_now(inode *inode, int sync)
{
	writeback_control wbc = {};
	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;

	if (!mapping_cap_writeback_dirty(inode->i_mapping))
		wbc.nr_to_write = 0;
	might_sleep();
	spin_guard g(&inode_lock);
	return writeback_single_inode(inode, &wbc);
}

extern "C" int sync_inode(inode *inode, writeback_control *wbc)
{
	spin_guard g(&inode_lock);
	return writeback_single_inode(inode, wbc);
}

// The write-out that O_SYNC files and synchronous inodes ask for after a
// write: the range's data, then the file system's own fsync, which also
// writes the metadata that reaches the data (indirect blocks, allocation
// tables, the journal) and which writing the inode alone would leave dirty.
extern "C" int generic_write_sync(file *file, loff_t pos, loff_t count)
{
	if (!(file_flags_hint(file) & O_DSYNC) && !IS_SYNC(file->f_mapping->host))
		return 0;
	return vfs_fsync_range(file, file->f_path.dentry, pos, pos + count - 1, 1);
}
