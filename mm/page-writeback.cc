// Dirty pages: their accounting, the global and per-device limits that
// throttle writers, the tags of the page tree, and the walk that writes a
// mapping's dirty pages.
#include "asm/irqflags.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/panic.h"
#include "vorix/proportions.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/swap.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

extern "C" {
// The background and the dirty limit can each be given as a percentage or in bytes. The sysctl
// hooks below zero one form when the other is set.
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
// In hundredths of a second, so 5 seconds here and 30 seconds for the expiry below.
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;
int block_dump;
// Pages a processor may dirty between two checks of the limits. The 32 stands only until
// page_writeback_init() works out a value from memory size and processor count.
unsigned long ratelimit_pages = 32;
}

// Sum of every device's min_ratio.
static unsigned int bdi_min_ratio __guarded_by(bdi_lock);
// For the dirty limits, which take a sum a moment stale as they take the
// device's own ratios.
static unsigned int bdi_min_ratio_sum_hint() __no_lock_analysis { return READ_ONCE(bdi_min_ratio); }

// Floating proportions of writeback completions per device and of pages
// dirtied per task.
static prop_descriptor vm_completions;
// Advanced by task_dirty_inc() and read back by task_dirty_limit().
static prop_descriptor vm_dirties;

static unsigned long calc_dirtyable_for_period(void);

static int calc_period_shift(void)
{
	unsigned long dirty_total;
	// A byte limit takes precedence over the ratio. Both are turned into a number of pages before
	// the shift is derived.
	if (vm_dirty_bytes)
		dirty_total = vm_dirty_bytes / PAGE_SIZE;
	else
		dirty_total = (unsigned long)vm_dirty_ratio * calc_dirtyable_for_period() / 100;
	int shift = dirty_calc::period_shift(dirty_total);
	// A larger shift is cut to 32 before it reaches the proportion code.
	return shift > 32 ? 32 : shift;
}

extern "C" void update_completion_period(void)
{
	// Both proportions get the same shift, so device shares and task shares are measured over
	// periods of equal length.
	int shift = calc_period_shift();
	prop_change_shift(&vm_completions, shift);
	prop_change_shift(&vm_dirties, shift);
}

extern "C" void bdi_writeout_inc(backing_dev_info *bdi)
{
	unsigned long flags;
	// The __ variant leaves it to the caller to keep interrupts off while it updates the
	// per-processor count. Passing the device's cap keeps its share of completions from growing
	// past what bdi_set_max_ratio() allows.
	local_irq_save(flags);
	__prop_inc_percpu_max(&vm_completions, &bdi->completions, bdi_max_prop_frac_hint(bdi));
	local_irq_restore(flags);
}

extern "C" void task_dirty_inc(task_struct *tsk)
{
	prop_inc_single(&vm_dirties, &tsk->dirties);
}

static void bdi_writeout_fraction(backing_dev_info *bdi, unsigned long *num, unsigned long *den)
{
	long n, d;
	prop_fraction_percpu(&vm_completions, &bdi->completions, &n, &d);
	*num = (unsigned long)n;
	*den = (unsigned long)d;
}

// ---------------------------------------------------------------------
// Limits.

extern "C" unsigned long determine_dirtyable_memory(void)
{
	// The added 1 keeps the result above zero even when no page is free or reclaimable.
	return global_page_state(NR_FREE_PAGES) + global_reclaimable_pages() + 1;
}

static unsigned long calc_dirtyable_for_period(void) { return determine_dirtyable_memory(); }

extern "C" void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	task_struct *tsk = current;
	// Tasks flagged PF_LESS_THROTTLE or with a prio value below 100 have their limits worked out
	// as boosted.
	bool boosted = (tsk->flags & PF_LESS_THROTTLE) || tsk->prio < 100;
	dirty_calc::tunables t = {dirty_background_ratio, dirty_background_bytes, vm_dirty_ratio,
				  vm_dirty_bytes};
	dirty_calc::global_limits(t, determine_dirtyable_memory(), boosted, pbackground, pdirty);
}

extern "C" unsigned long bdi_dirty_limit(backing_dev_info *bdi, unsigned long dirty)
{
	// A device that does not take part in dirty accounting keeps the share 0/1: nothing earned by
	// completions, and a denominator that is never zero.
	unsigned long num = 0, den = 1;
	if (bdi_cap_writeback_dirty(bdi))
		bdi_writeout_fraction(bdi, &num, &den);
	return dirty_calc::bdi_share(dirty, bdi_min_ratio_sum_hint(), bdi_min_ratio_hint(bdi), bdi_max_ratio_hint(bdi), num,
				     den);
}

static unsigned long task_dirty_limit(task_struct *tsk, unsigned long bdi_dirty)
{
	// The task's recent share of all dirtying goes into its limit, so tasks writing to the same
	// device can be held at different levels.
	long num, den;
	prop_fraction_single(&vm_dirties, &tsk->dirties, &num, &den);
	return dirty_calc::task_share(bdi_dirty, (unsigned long)num, (unsigned long)den);
}

extern "C" int bdi_set_min_ratio(backing_dev_info *bdi, unsigned int min_ratio)
{
	spin_guard_bh g(&bdi_lock);
	if (min_ratio > bdi->max_ratio)
		return -EINVAL;
	// Swaps the device's old share for the new one in the total: with a total of 30, an old ratio
	// of 10 and a new one of 25, the sum is 45. It must stay below 100, so the guarantees never
	// take up the whole limit. Nothing is stored until both checks have passed.
	unsigned int sum = bdi_min_ratio - bdi->min_ratio + min_ratio;
	if (sum >= 100)
		return -EINVAL;
	bdi_min_ratio = sum;
	bdi->min_ratio = min_ratio;
	return 0;
}

extern "C" int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;
	// The minimum is compared under the lock, since bdi_set_min_ratio() checks in the other
	// direction; together they keep min_ratio at or below max_ratio.
	spin_guard_bh g(&bdi_lock);
	if (bdi->min_ratio > max_ratio)
		return -EINVAL;
	bdi->max_ratio = max_ratio;
	// The same limit as a fraction of 2^31: 50 percent gives 1073741824. The product is formed in
	// 64 bits because 2^31 * 100 does not fit in 32.
	bdi->max_prop_frac = (unsigned int)(((u64)1 << 31) * max_ratio / 100);
	return 0;
}

// ---------------------------------------------------------------------
// Throttling.

static void balance_dirty_pages(address_space *mapping, unsigned long write_chunk)
{
	// Holds a writer back while the device or the whole system is over its dirty limit. Each round
	// reads the counters again, writes back some of the device's pages if it has too many, and
	// sleeps. The loop ends when the counts are low enough or when the caller has written its
	// write_chunk.
	long nr_reclaimable, bdi_nr_reclaimable;
	long nr_writeback, bdi_nr_writeback;
	unsigned long background_thresh;
	unsigned long dirty_thresh;
	unsigned long bdi_thresh;
	unsigned long pages_written = 0;
	unsigned long pause = 1;
	bool dirty_exceeded = false;
	backing_dev_info *bdi = mapping->backing_dev_info;

	for (;;) {
		// Built afresh each round, so each call for writeback starts with the full budget and the
		// pages written can be read from what is left of it.
		writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.older_than_this = nullptr;
		wbc.nr_to_write = (long)write_chunk;
		wbc.range_cyclic = 1;

		nr_reclaimable = (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS));
		nr_writeback = (long)global_page_state(NR_WRITEBACK);
		global_dirty_limits(&background_thresh, &dirty_thresh);

		// Background writeback keeps up below the midpoint.
		if ((unsigned long)(nr_reclaimable + nr_writeback) < (background_thresh + dirty_thresh) / 2)
			break;

		// The global limit is narrowed first to the device's share and then to the current task's
		// part of that.
		bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
		bdi_thresh = task_dirty_limit(current, bdi_thresh);

		// bdi_stat() is cheap but may be off by the per-processor error. When the limit is about
		// as small as that error, the exact sum is taken; otherwise a writer could be held for
		// pages that are no longer there.
		if (bdi_thresh < 2 * bdi_stat_error(bdi)) {
			bdi_nr_reclaimable = bdi_stat_sum(bdi, BDI_RECLAIMABLE);
			bdi_nr_writeback = bdi_stat_sum(bdi, BDI_WRITEBACK);
		} else {
			bdi_nr_reclaimable = bdi_stat(bdi, BDI_RECLAIMABLE);
			bdi_nr_writeback = bdi_stat(bdi, BDI_WRITEBACK);
		}

		dirty_exceeded = (unsigned long)(bdi_nr_reclaimable + bdi_nr_writeback) >= bdi_thresh ||
				 (unsigned long)(nr_reclaimable + nr_writeback) >= dirty_thresh;
		if (!dirty_exceeded)
			break;
		// Makes balance_dirty_pages_ratelimited_nr() check after 8 pages instead of
		// ratelimit_pages. Testing first avoids writing a shared field again on every pass.
		if (!bdi->dirty_exceeded)
			bdi->dirty_exceeded = 1;

		// Only dirty pages can be written. If the excess is mostly pages already under writeback,
		// the task just sleeps until they complete.
		if ((unsigned long)bdi_nr_reclaimable > bdi_thresh) {
			writeback_inodes_wb(&bdi->wb, &wbc);
			// nr_to_write counts down, so the difference is what this round wrote: a chunk of 48
			// with 8 left adds 40.
			pages_written += write_chunk - (unsigned long)wbc.nr_to_write;
			if (pages_written >= write_chunk)
				break;
		}

		__set_current_state(TASK_INTERRUPTIBLE);
		io_schedule_timeout((long)pause);
		// The sleep doubles each round up to a tenth of a second. With HZ at 100 it runs 1, 2, 4,
		// 8, 10, 10 ticks.
		pause <<= 1;
		if (pause > HZ / 10)
			pause = HZ / 10;
	}

	if (!dirty_exceeded && bdi->dirty_exceeded)
		bdi->dirty_exceeded = 0;

	if (writeback_in_progress(bdi))
		return;
	// In laptop mode background writeback starts only if this task had to write pages itself, so
	// the disk is not woken for the background limit alone. Otherwise crossing that limit is
	// enough.
	if ((laptop_mode && pages_written) ||
	    (!laptop_mode && (unsigned long)nr_reclaimable > background_thresh))
		bdi_start_background_writeback(bdi);
}

extern "C" void set_page_dirty_balance(page *page, int page_mkwrite)
{
	// A write fault that went through page_mkwrite is throttled even if the page was dirty
	// already, since set_page_dirty() then returns 0.
	if (set_page_dirty(page) || page_mkwrite) {
		address_space *mapping = page_mapping(page);
		// Counts as a single page towards the processor's allowance.
		if (mapping)
			balance_dirty_pages_ratelimited_nr(mapping, 1);
	}
}

static unsigned long bdp_ratelimits[NR_CPUS];

extern "C" void balance_dirty_pages_ratelimited_nr(address_space *mapping, unsigned long nr_pages_dirtied)
{
	unsigned long ratelimit = ratelimit_pages;
	if (mapping->backing_dev_info->dirty_exceeded)
		ratelimit = 8;

	// Counted per processor, not per task, so that many tasks each dirtying a few pages still
	// reach the check. The task may move to another processor meanwhile, so the count is
	// approximate.
	unsigned long *p = &bdp_ratelimits[raw_smp_processor_id()];
	*p += nr_pages_dirtied;
	if (unlikely(*p >= ratelimit)) {
		// Sized from ratelimit_pages, not from the lowered 8. The counter is reset before the call
		// because balance_dirty_pages() can sleep, and other tasks on this processor then start a
		// new count.
		unsigned long chunk = dirty_calc::write_chunk(*p, ratelimit_pages);
		*p = 0;
		balance_dirty_pages(mapping, chunk);
	}
}

extern "C" void throttle_vm_writeout(gfp_t gfp_mask)
{
	unsigned long background_thresh;
	unsigned long dirty_thresh;

	for (;;) {
		global_dirty_limits(&background_thresh, &dirty_thresh);
		// Allows a tenth above the dirty limit: with a limit of 1000 pages, waiting starts above
		// 1100.
		dirty_thresh += dirty_thresh / 10;
		if (global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK) <= dirty_thresh)
			break;
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		// Without both I/O and file-system permission the caller may be
		// the one that has to finish the writeback: wait only once.
		if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
			break;
	}
}

extern "C" void writeback_set_ratelimit(void)
{
	ratelimit_pages = dirty_calc::ratelimit(vm_total_pages, num_online_cpus());
}

extern "C" void laptop_io_completion(backing_dev_info *bdi)
{
	// Every completion pushes the timer back, so it fires only after the disk has been quiet for
	// laptop_mode ticks.
	mod_timer(&bdi->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

extern "C" void laptop_sync_completion(void)
{
	backing_dev_info *bdi;
	// Protects the walk against devices leaving the list while their timers are cancelled.
	rcu_read_lock();
	list_for_each_entry(bdi, &bdi_list, bdi_list)
		del_timer(&bdi->laptop_mode_wb_timer);
	rcu_read_unlock();
}

// Each online processor may dirty its share before it checks the limits:
// the share follows the processors as they come and go.
static int ratelimit_handler(notifier_block *, unsigned long, void *)
{
	writeback_set_ratelimit();
	return 0;
}

static notifier_block ratelimit_nb = {
	.notifier_call = ratelimit_handler,
	.next = nullptr,
	.priority = 0,
};

extern "C" void page_writeback_init(void)
{
	// Done once by hand, since the notifier registered next runs only on later processor changes.
	writeback_set_ratelimit();
	(void)register_cpu_notifier(&ratelimit_nb);
	int shift = calc_period_shift();
	if (prop_descriptor_init(&vm_completions, shift) || prop_descriptor_init(&vm_dirties, shift))
		panic("page writeback: no memory for the dirty proportions");
}

// Sysctl post-write hooks.
extern "C" int dirty_background_ratio_handler(int write, int)
{
	// The last form written wins: a ratio in force means no byte limit.
	if (write)
		dirty_background_bytes = 0;
	return 0;
}

extern "C" int dirty_background_bytes_handler(int write, unsigned long)
{
	// The bounded handler skips a value below its minimum of 1 without an
	// error: only a byte limit now in force replaces the ratio, else a
	// refused "0" would leave the background limit at nothing.
	if (write && dirty_background_bytes)
		dirty_background_ratio = 0;
	return 0;
}

extern "C" int dirty_ratio_handler(int write, int old)
{
	if (write && vm_dirty_ratio != old) {
		update_completion_period();
		vm_dirty_bytes = 0;
	}
	return 0;
}

extern "C" int dirty_bytes_handler(int write, unsigned long old)
{
	if (write && vm_dirty_bytes != old) {
		update_completion_period();
		vm_dirty_ratio = 0;
	}
	return 0;
}

extern "C" int dirty_writeback_centisecs_handler(int)
{
	// Done on reads as well as writes, as the argument is not looked at.
	bdi_arm_supers_timer();
	return 0;
}

// ---------------------------------------------------------------------
// Dirtying.

extern "C" void account_page_dirtied(page *page, address_space *mapping)
{
	// Callers have interrupts off, which the __ counter update depends on;
	// __set_page_dirty_nobuffers() does so through tree_lock. The first two counts are taken back
	// by clear_page_dirty_for_io(), while the task's count is a running measure that is not
	// undone.
	if (mapping_cap_account_dirty(mapping)) {
		__inc_zone_page_state(page, NR_FILE_DIRTY);
		inc_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
		task_dirty_inc(current);
	}
}

extern "C" int __set_page_dirty_no_writeback(page *page)
{
	// Returns 0 even when it has just set the flag, so set_page_dirty_balance() does not throttle
	// on its account. Neither counters nor tree tags are touched.
	if (!PageDirty(page))
		SetPageDirty(page);
	return 0;
}

// A swap-cache page sits in the tree at its swap entry.
static unsigned long tree_index(page *page)
{
	return PageSwapCache(page) ? page_private(page) : page->index;
}

extern "C" int __set_page_dirty_nobuffers(page *page)
{
	// Returns 1 only to the caller that turned the flag on, so each change from clean to dirty is
	// accounted once.
	if (!TestSetPageDirty(page)) {
		address_space *mapping = page_mapping(page);
		if (!mapping)
			return 1;
		address_space *mapping2;
		spin_lock_irq(&mapping->tree_lock);
		// Read again under tree_lock, because the page may have been removed from its mapping
		// since the first look. If so, it is neither counted nor tagged, but the result is still
		// 1.
		mapping2 = page_mapping(page);
		if (mapping2) {
			BUG_ON(mapping2 != mapping);
			WARN_ON_ONCE_AT(!PagePrivate(page) && !PageUptodate(page), "mm/page-writeback", 1121);
			account_page_dirtied(page, mapping);
			radix_tree_tag_set(&mapping->page_tree,
					   tree_index(page),
					   PAGECACHE_TAG_DIRTY);
		}
		spin_unlock_irq(&mapping->tree_lock);
		// Done after tree_lock is dropped. A mapping without a host has no inode to mark.
		if (mapping->host)
			__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
		return 1;
	}
	return 0;
}

extern "C" int redirty_page_for_writepage(writeback_control *wbc, page *page)
{
	// For a writepage that cannot write the page now. clear_page_dirty_for_io() has already
	// cleared the flag and the counts, and this puts them back so that a later pass finds the page
	// again.
	wbc->pages_skipped++;
	return __set_page_dirty_nobuffers(page);
}

extern "C" int set_page_dirty(page *page)
{
	address_space *mapping = page_mapping(page);
	if (likely(mapping)) {
		int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;
		// A mapping whose operations name no method is handled as one with buffers.
		if (!spd)
			spd = __set_page_dirty_buffers;
		return (*spd)(page);
	}
	// The plain test spares the atomic operation when the page is already dirty. Without a mapping
	// there is nothing to count or tag.
	if (!PageDirty(page)) {
		if (!TestSetPageDirty(page))
			return 1;
	}
	return 0;
}

extern "C" int set_page_dirty_lock(page *page)
{
	// May sleep, and the caller must not hold the page lock already. The lock keeps the page
	// attached to its mapping while it is dirtied.
	lock_page_nosync(page);
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

// Returns nonzero if the page was dirty and the caller must now write it. The dirty tag stays in
// the tree; test_set_page_writeback() clears it once writeback starts. The page lock must be held
// throughout.
extern "C" int clear_page_dirty_for_io(page *page)
{
	address_space *mapping = page_mapping(page);
	BUG_ON(!PageLocked(page));

	ClearPageReclaim(page);
	if (mapping && mapping_cap_account_dirty(mapping)) {
		// Move dirtiness from the page tables to the page first, so a
		// write through a mapping between here and the test is seen.
		if (page_mkclean(page))
			set_page_dirty(page);
		// A page that was dirty only in the page tables has just been counted by set_page_dirty(),
		// so taking one off here leaves the totals even.
		if (TestClearPageDirty(page)) {
			dec_zone_page_state(page, NR_FILE_DIRTY);
			dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
			return 1;
		}
		return 0;
	}
	return TestClearPageDirty(page);
}

extern "C" int test_clear_page_writeback(page *page)
{
	address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		backing_dev_info *bdi = mapping->backing_dev_info;
		unsigned long flags;
		// Flag, tag and device count change together under tree_lock, so a tree lookup does not
		// find the tag out of step with the page. Interrupts are saved because writeback may
		// complete in interrupt context.
		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = TestClearPageWriteback(page);
		if (ret) {
			radix_tree_tag_clear(&mapping->page_tree, tree_index(page), PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi)) {
				dec_bdi_stat(bdi, BDI_WRITEBACK);
				// The completed page raises the device's share of vm_completions, from which
				// bdi_dirty_limit() works out its limit. Faster devices thus earn a larger part.
				bdi_writeout_inc(bdi);
			}
		}
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = TestClearPageWriteback(page);
	}
	// Guarded by the old flag, so a second call for the same page does not take the count down
	// twice.
	if (ret)
		dec_zone_page_state(page, NR_WRITEBACK);
	return ret;
}

extern "C" int test_set_page_writeback(page *page)
{
	address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		backing_dev_info *bdi = mapping->backing_dev_info;
		unsigned long flags;
		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = TestSetPageWriteback(page);
		if (!ret) {
			radix_tree_tag_set(&mapping->page_tree, tree_index(page), PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi))
				inc_bdi_stat(bdi, BDI_WRITEBACK);
		}
		// The dirty tag outlives clear_page_dirty_for_io() and is dropped only here. A page
		// dirtied again in the meantime keeps it, so the next walk writes the new data.
		if (!PageDirty(page))
			radix_tree_tag_clear(&mapping->page_tree, tree_index(page), PAGECACHE_TAG_DIRTY);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = TestSetPageWriteback(page);
	}
	if (!ret)
		inc_zone_page_state(page, NR_WRITEBACK);
	return ret;
}

extern "C" int mapping_tagged(address_space *mapping, int tag)
{
	rcu_read_lock();
	// Only a snapshot: the tag may change as soon as the read section ends.
	int ret = radix_tree_tagged(&mapping->page_tree, (unsigned)tag);
	rcu_read_unlock();
	return ret;
}

// ---------------------------------------------------------------------
// Writing a mapping.

extern "C" int write_cache_pages(address_space *mapping, writeback_control *wbc,
				 int (*writepage)(page *page, writeback_control *wbc, void *data), void *data)
{
	int ret = 0;
	int done = 0;
	pagevec pvec;
	unsigned long index, end, done_index;
	unsigned long writeback_index = 0;
	int cycled;
	int range_whole = 0;
	// Works on a copy. The caller's budget is updated at the end, and only if
	// no_nrwrite_index_update is clear.
	long nr_to_write = wbc->nr_to_write;

	pagevec_init(&pvec, 0);
	if (wbc->range_cyclic) {
		writeback_index = mapping->writeback_index;
		index = writeback_index;
		// A cyclic walk resumes where the last one stopped and then wraps: from index 100 it
		// covers 100 to the end, then 0 to 99. Starting at 0 already covers everything, so no
		// second pass is needed.
		cycled = index == 0;
		end = ~0UL;
	} else {
		// Byte offsets to page indexes, both inclusive. With 4096-byte pages, the range 8192 to
		// 12287 is page 2 alone.
		index = (unsigned long)(wbc->range_start >> PAGE_CACHE_SHIFT);
		end = (unsigned long)(wbc->range_end >> PAGE_CACHE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
			range_whole = 1;
		cycled = 1;
	}
retry:
	done_index = index;
	while (!done && index <= end) {
		// The distance is capped before 1 is added. With index 0 and end at ~0UL, adding first
		// would wrap to 0 and look up nothing.
		unsigned long want = end - index;
		if (want > PAGEVEC_SIZE - 1)
			want = PAGEVEC_SIZE - 1;
		unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY,
						       (unsigned)want + 1);
		if (nr_pages == 0)
			break;

		for (unsigned i = 0; i < nr_pages; i++) {
			page *page = pvec.pages[i];
			// The lookup is limited by count, not by end, so with few dirty pages it can return
			// some from beyond the range.
			if (page->index > end) {
				done = 1;
				break;
			}
			done_index = page->index + 1;
			if (!trylock_page(page)) {
				// Its holder may wait for the gathered bio.
				writeback_submit_buffers(wbc);
				lock_page(page);
			}
			// The page was not locked when it was looked up, so it may have been truncated or
			// moved to another mapping since then.
			if (unlikely(page->mapping != mapping)) {
			continue_unlock:
				unlock_page(page);
				continue;
			}
			// Someone else may have written the page while this walk waited for the lock.
			if (!PageDirty(page))
				goto continue_unlock;
			// A data-integrity walk must wait, because the writeback under way may not hold the
			// latest data. A WB_SYNC_NONE walk skips the page instead.
			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE) {
					// It may be in the bio gathered so far.
					writeback_submit_buffers(wbc);
					wait_on_page_writeback(page);
				}
				else
					goto continue_unlock;
			}
			BUG_ON(PageWriteback(page));
			if (!clear_page_dirty_for_io(page))
				goto continue_unlock;

			// The callback takes over the locked page and has to unlock it, except when it returns
			// AOP_WRITEPAGE_ACTIVATE; then the page comes back locked and is released here, and
			// the walk goes on.
			ret = (*writepage)(page, wbc, data);
			if (unlikely(ret)) {
				if (ret == AOP_WRITEPAGE_ACTIVATE) {
					unlock_page(page);
					ret = 0;
				} else {
					// done_index already points past the bad page.
					done = 1;
					break;
				}
			}
			// A budget that starts at zero or below sets no limit here. With any other sync mode
			// than WB_SYNC_NONE the walk goes on past the budget, since stopping would leave pages
			// of the range unwritten.
			if (nr_to_write > 0) {
				nr_to_write--;
				if (nr_to_write == 0 && wbc->sync_mode == WB_SYNC_NONE) {
					done = 1;
					break;
				}
			}
		}
		// Drops the references the lookup took. The breaks above leave only the inner loop, so
		// they also pass through here.
		pagevec_release(&pvec);
		cond_resched();
	}
	if (!cycled && !done) {
		cycled = 1;
		index = 0;
		// cycled is 0 only if writeback_index was above 0, so the subtraction cannot wrap.
		end = writeback_index - 1;
		goto retry;
	}
	if (!wbc->no_nrwrite_index_update) {
		// The resume point moves for cyclic walks, and for walks over the whole file that did not
		// use up their budget. A walk over part of a file leaves it alone.
		if (wbc->range_cyclic || (range_whole && nr_to_write > 0))
			mapping->writeback_index = done_index;
		wbc->nr_to_write = nr_to_write;
	}
	return ret;
}

static int __writepage(page *page, writeback_control *wbc, void *data)
{
	// data is the mapping that generic_writepages() passed through write_cache_pages().
	address_space *mapping = (address_space *)data;
	int ret = mapping->a_ops->writepage(page, wbc);
	// "Keep the page active" is an answer, not a failed write.
	if (ret != AOP_WRITEPAGE_ACTIVATE)
		mapping_set_error(mapping, ret);
	return ret;
}

extern "C" int generic_writepages(address_space *mapping, writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;
	unsigned batch = wbc->batch_buffers;
	// Lets buffers be gathered across pages for the length of the walk. What is still gathered at
	// the end must be submitted before the caller's setting is restored, or those pages would stay
	// under writeback with no I/O sent.
	wbc->batch_buffers = 1;
	int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
	writeback_submit_buffers(wbc);
	wbc->batch_buffers = batch;
	return ret;
}

extern "C" int do_writepages(address_space *mapping, writeback_control *wbc)
{
	// A spent budget counts as success with nothing written.
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

extern "C" int write_one_page(page *page, int wait)
{
	// The page arrives locked and leaves unlocked: writepage unlocks it when it was dirty, the
	// else branch when it was clean.
	address_space *mapping = page->mapping;
	int ret = 0;
	writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;

	BUG_ON(!PageLocked(page));
	// Earlier writeback has to end first, so that the new write and the error check below concern
	// the current data.
	if (wait)
		wait_on_page_writeback(page);

	if (clear_page_dirty_for_io(page)) {
		// writepage gives up the page lock, after which the page could be freed. The extra
		// reference keeps it valid for the wait and the PageError() test.
		get_page(page);
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		put_page(page);
	} else {
		unlock_page(page);
	}
	return ret;
}

// The laptop-mode timer of a request queue's device: write everything
// dirty once the disk has spun up anyway.
extern "C" void laptop_mode_timer_fn(unsigned long data)
{
	backing_dev_info *bdi = &((blkdev_queue *)data)->backing_dev_info;
	// A system-wide count used as an upper bound for this one device, so that none of its dirty
	// pages is left out.
	long nr_pages = (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS));
	// With nothing dirty on the device no writeback is started, and the disk is left alone.
	if (bdi_has_dirty_io(bdi))
		__bdi_start_writeback(bdi, nr_pages, 1, 0);
}
