// The table of swap areas in priority order, the per-slot reference map
// and the allocator that hands out slots in clusters of 256, so that
// successive write-outs land next to each other.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/memcontrol.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/swapfile.h"
#include "vorix/sysinfo.h"
#include "vorix/wait.h"

extern "C" {
swap_info_struct swap_info[MAX_SWAPFILES];
unsigned int nr_swapfiles;
swap_list_t swap_list = {-1, -1};
int least_priority;
int swap_overflow;
DEFINE_SPINLOCK(swap_lock);
extern long nr_swap_pages;
extern long total_swap_pages;
extern int page_cluster;
}

static const char Bad_file[] = "Bad swap file entry ";
static const char Unused_file[] = "Unused swap file entry ";
static const char Bad_offset[] = "Bad swap offset entry ";
static const char Unused_offset[] = "Unused swap offset entry ";

// Swap more than half used: slots that only the swap cache holds are
// worth taking back.
static bool swap_half_full() { return nr_swap_pages * 2 < total_swap_pages; }

static bool slot_free_for(unsigned short ent, bool reclaim_cache)
{
	return ent == 0 || (reclaim_cache && ent == SWAP_HAS_CACHE);
}

// The cluster's old contents discarded: [start, start + nr) in slots,
// through the extents from the last one used. Stops at the first failure.
static void discard_swap_cluster(swap_info_struct *si, unsigned long start, unsigned long nr)
{
	swap_extent *se = READ_ONCE(si->cursor_extent);
	bool found = false;
	while (nr) {
		if (!found) {
			// Find the extent holding start, cycling once round the list.
			swap_extent *first = se;
			while (!(se->first_page <= start && start < se->first_page + se->page_count)) {
				list_head *lh = se->list.next;
				if (lh == &si->extents)
					lh = lh->next;
				se = list_entry(lh, swap_extent, list);
				if (se == first)
					return;
			}
			WRITE_ONCE(si->cursor_extent, se);
			found = true;
		}
		unsigned long offset = start - se->first_page;
		unsigned long count = se->page_count - offset;
		if (count > nr)
			count = nr;
		sector_t sector = (sector_t)(se->first_block + offset) << (PAGE_SHIFT - 9);
		if (blkdev_issue_discard(si->bdev, sector, (sector_t)count << (PAGE_SHIFT - 9), GFP_NOIO,
					 DISCARD_FL_BARRIER))
			return;
		start += count;
		nr -= count;
		list_head *lh = se->list.next;
		if (nr && lh == &si->extents)
			return;
		se = list_entry(lh, swap_extent, list);
	}
}

static int wait_for_discard(void *) { schedule(); return 0; }

// Yields every 256 slots a scan looks at without the lock.
struct scan_yield {
	int left = SWAPFILE_CLUSTER;
	void step()
	{
		if (--left == 0) {
			left = SWAPFILE_CLUSTER;
			cond_resched();
		}
	}
};

// Called with swap_lock held, which it drops during the long searches;
// usage is the new entry's value.
static unsigned long scan_swap_map(swap_info_struct *si, unsigned short usage) __requires(swap_lock)
{
	unsigned long offset, scan_base, last_in_cluster = 0;
	bool found_free_cluster = false;
	scan_yield yield;

	si->flags += SWAP_AREA_SCAN_UNIT;
	scan_base = offset = si->cluster_next;

	if (si->cluster_left-- == 0) {
		if (si->good_pages - si->inuse_pages < SWAPFILE_CLUSTER) {
			si->cluster_left = SWAPFILE_CLUSTER - 1;
			goto checks;
		}
		if (si->flags & SWAP_AREA_DISCARDABLE) {
			// One search with discard at a time; the others take
			// slots as they come and are noted in the fence.
			if (si->discard_low)
				goto checks;
			si->discard_low = si->max_pages;
			si->discard_high = 0;
		}
		spin_unlock(&swap_lock);

		// A rotating disk looks from the start of the area, keeping the
		// used span small; one that does not seek goes on from here.
		if (!(swap_flags_hint(si) & SWAP_AREA_NONROT))
			scan_base = offset = swap_lowest_free_hint(si);
		last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
		for (; last_in_cluster <= swap_highest_free_hint(si); offset++) {
			if (si->swap_map[offset])
				last_in_cluster = offset + SWAPFILE_CLUSTER;
			else if (offset == last_in_cluster)
				goto found_cluster;
			yield.step();
		}
		// Wrap round: the slots below where the search began.
		offset = swap_lowest_free_hint(si);
		last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
		for (; last_in_cluster < scan_base; offset++) {
			if (si->swap_map[offset])
				last_in_cluster = offset + SWAPFILE_CLUSTER;
			else if (offset == last_in_cluster)
				goto found_cluster;
			yield.step();
		}
		offset = scan_base;
		spin_lock(&swap_lock);
		si->cluster_left = SWAPFILE_CLUSTER - 1;
		si->discard_low = 0;
		goto checks;

found_cluster:
		spin_lock(&swap_lock);
		offset -= SWAPFILE_CLUSTER - 1;
		si->cluster_next = (unsigned int)offset;
		si->cluster_left = SWAPFILE_CLUSTER - 1;
		found_free_cluster = true;
	}

checks:
	if (!(si->flags & SWAP_AREA_WRITABLE) || !si->highest_free)
		goto no_page;
	if (offset > si->highest_free)
		scan_base = offset = si->lowest_free;
	if (swap_half_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
		spin_unlock(&swap_lock);
		int freed = reclaim_swap_cache_slot(swp_entry((unsigned long)(si - swap_info), offset));
		spin_lock(&swap_lock);
		if (freed)
			goto checks;
		goto scan;
	}
	if (si->swap_map[offset])
		goto scan;

	if (offset == si->lowest_free)
		si->lowest_free++;
	if (offset == si->highest_free)
		si->highest_free--;
	si->inuse_pages++;
	if (si->inuse_pages == si->good_pages) {
		si->lowest_free = si->max_pages;
		si->highest_free = 0;
	}
	si->swap_map[offset] = usage;
	si->cluster_next = (unsigned int)offset + 1;
	si->flags -= SWAP_AREA_SCAN_UNIT;

	if (si->discard_low) {
		if (found_free_cluster) {
			// Discard what the cluster held before, short of the slots
			// racing tasks took inside it meanwhile.
			if (offset < si->discard_high && si->discard_low <= last_in_cluster)
				last_in_cluster = si->discard_low - 1;
			si->flags |= SWAP_AREA_DISCARDING;
			spin_unlock(&swap_lock);
			if (offset < last_in_cluster)
				discard_swap_cluster(si, offset, last_in_cluster - offset + 1);
			spin_lock(&swap_lock);
			si->discard_low = 0;
			si->flags &= ~SWAP_AREA_DISCARDING;
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			wake_up_bit(&si->flags, SWAP_AREA_DISCARDING_BIT);
		} else if (si->flags & SWAP_AREA_DISCARDING) {
			// A slot of the cluster being discarded: not to be written
			// before the discard has gone out.
			spin_unlock(&swap_lock);
			(void)out_of_line_wait_on_bit(&si->flags, SWAP_AREA_DISCARDING_BIT, wait_for_discard,
						      TASK_UNINTERRUPTIBLE);
			spin_lock(&swap_lock);
		} else {
			// Noted so that the final discard leaves this slot alone.
			if (offset < si->discard_low)
				si->discard_low = (unsigned int)offset;
			if (offset > si->discard_high)
				si->discard_high = (unsigned int)offset;
		}
	}
	return offset;

scan:
	spin_unlock(&swap_lock);
	while (++offset <= swap_highest_free_hint(si)) {
		if (slot_free_for(si->swap_map[offset], swap_half_full())) {
			spin_lock(&swap_lock);
			goto checks;
		}
		yield.step();
	}
	// From the lower bound itself: a slot freed below everything else
	// in use sits exactly there.
	for (offset = swap_lowest_free_hint(si); offset < scan_base; offset++) {
		if (slot_free_for(si->swap_map[offset], swap_half_full())) {
			spin_lock(&swap_lock);
			goto checks;
		}
		yield.step();
	}
	spin_lock(&swap_lock);
no_page:
	if (found_free_cluster) {
		// The search this task marked ends here without a slot: left
		// set, the mark would keep every later search (and discard) out
		// for good. The cluster is looked for again next time.
		si->discard_low = 0;
		si->cluster_left = 0;
	}
	si->flags -= SWAP_AREA_SCAN_UNIT;
	return 0;
}

extern "C" swp_entry_t get_swap_page(void)
{
	swp_entry_t ret = {0};
	int type, next, wrapped = 0;

	spin_guard g(&swap_lock);
	if (nr_swap_pages <= 0)
		return ret;
	nr_swap_pages--;

	for (type = swap_list.next; type >= 0 && wrapped < 2; type = next) {
		swap_info_struct *si = &swap_info[type];
		next = si->next;
		if (next < 0 || (!wrapped && si->priority != swap_info[next].priority)) {
			next = swap_list.head;
			wrapped++;
		}
		if (!si->highest_free || !(si->flags & SWAP_AREA_WRITABLE))
			continue;
		// The next allocation tries the next area of this priority, or
		// the first of them again: never one of a lower priority while
		// this one still has room.
		int nx = si->next;
		if (nx < 0 || swap_info[nx].priority != si->priority)
			for (nx = swap_list.head; nx >= 0 && swap_info[nx].priority != si->priority;)
				nx = swap_info[nx].next;
		swap_list.next = nx;
		unsigned long offset = scan_swap_map(si, SWAP_HAS_CACHE);
		if (offset)
			return swp_entry((unsigned long)type, offset);
		// A scan can fail with slots left (the bounds are only hints):
		// going back to nx would retry this area for ever. Follow
		// swap_list.next only when a release moved it meanwhile.
		if (swap_list.next != nx)
			next = swap_list.next;
	}
	nr_swap_pages++;
	return ret;
}

extern "C" swp_entry_t get_swap_page_of_type(int type)
{
	swp_entry_t ret = {0};
	spin_lock(&swap_lock);
	if (type >= 0 && (unsigned)type < nr_swapfiles) {
		swap_info_struct *si = &swap_info[type];
		if (si->flags & SWAP_AREA_WRITABLE) {
			nr_swap_pages--;
			unsigned long offset = scan_swap_map(si, 1);
			if (offset)
				ret = swp_entry((unsigned long)type, offset);
			else
				nr_swap_pages++;
		}
	}
	spin_unlock(&swap_lock);
	return ret;
}

// Why the entry names no slot in use; null when it does. The area's flags
// and map change under swap_lock (swapoff), so they are read under it.
static const char *swap_entry_unused(swp_entry_t entry) __requires(swap_lock)
{
	unsigned long type = swp_type(entry);
	if (type >= nr_swapfiles)
		return Bad_file;
	const swap_info_struct *p = &swap_info[type];
	// An area being set up has no map before it is enabled.
	if (!(p->flags & SWAP_AREA_USED) || !p->swap_map)
		return Unused_file;
	unsigned long offset = swp_offset(entry);
	if (offset >= p->max_pages)
		return Bad_offset;
	if (!p->swap_map[offset])
		return Unused_offset;
	return nullptr;
}

// Takes swap_lock for a valid entry in use; prints why otherwise.
static swap_info_struct *swap_info_get(swp_entry_t entry) __try_acquires(true, swap_lock)
{
	if (!entry.val)
		return nullptr;
	spin_lock(&swap_lock);
	const char *why = swap_entry_unused(entry);
	if (!why)
		return &swap_info[swp_type(entry)];
	spin_unlock(&swap_lock);
	printk(KERN_ERR "swap_free: %s%08lx\n", why, entry.val);
	return nullptr;
}

// Under swap_lock; the new entry value.
static unsigned short swap_entry_free(swap_info_struct *p, swp_entry_t ent, bool cache) __requires(swap_lock)
{
	unsigned long offset = swp_offset(ent);
	unsigned short count = p->swap_map[offset];
	unsigned short refs = count & SWAP_COUNT_MASK;
	if (cache)
		count &= (unsigned short)~SWAP_HAS_CACHE;
	else if (refs < SWAP_MAP_OVERFLOW && refs)
		count--;
	p->swap_map[offset] = count;
	// The owner's charge goes with the last reference, even while the
	// swap cache still holds the page: nobody swaps it in for the owner.
	if (!(count & SWAP_COUNT_MASK))
		mem_cgroup_uncharge_swap(ent.val);
	if (!count) {
		if (offset < p->lowest_free)
			p->lowest_free = (unsigned int)offset;
		if (offset > p->highest_free)
			p->highest_free = (unsigned int)offset;
		if (swap_list.next < 0 || p->priority > swap_info[swap_list.next].priority)
			swap_list.next = (int)(p - swap_info);
		nr_swap_pages++;
		p->inuse_pages--;
	}
	return count;
}

extern "C" void swap_free(swp_entry_t entry)
{
	swap_info_struct *p = swap_info_get(entry);
	if (p) {
		swap_entry_free(p, entry, false);
		spin_unlock(&swap_lock);
	}
}

extern "C" int swap_free_entry(swp_entry_t entry)
{
	swap_info_struct *p = swap_info_get(entry);
	if (!p)
		return -1;
	int ent = swap_entry_free(p, entry, false);
	spin_unlock(&swap_lock);
	return ent;
}

extern "C" void swapcache_free(swp_entry_t entry, page *pg)
{
	swap_info_struct *p = swap_info_get(entry);
	if (p) {
		mem_cgroup_uncharge_swapcache(pg, entry.val, swap_entry_free(p, entry, true) != 0);
		spin_unlock(&swap_lock);
	}
}

extern "C" int swap_entry_count(swp_entry_t entry)
{
	swap_info_struct *p = swap_info_get(entry);
	if (!p)
		return 0;
	int count = p->swap_map[swp_offset(entry)] & SWAP_COUNT_MASK;
	spin_unlock(&swap_lock);
	return count;
}

// One more reference (cache false) or the cache mark (cache true).
static int __swap_duplicate(swp_entry_t entry, bool cache)
{
	unsigned long type = swp_type(entry);
	if (type >= nr_swapfiles) {
		printk(KERN_ERR "swap_dup: %s%08lx\n", Bad_file, entry.val);
		return -EINVAL;
	}
	swap_info_struct *p = &swap_info[type];
	unsigned long offset = swp_offset(entry);
	spin_guard g(&swap_lock);
	if (offset >= p->max_pages || !p->swap_map)
		return -EINVAL;
	unsigned short ent = p->swap_map[offset];
	unsigned short count = ent & SWAP_COUNT_MASK;
	bool has_cache = ent & SWAP_HAS_CACHE;
	if (count == SWAP_MAP_BAD)
		return -EINVAL;
	if (cache) {
		if (has_cache || !count)
			return has_cache ? -EEXIST : -ENOENT;
		p->swap_map[offset] = ent | SWAP_HAS_CACHE;
		return 0;
	}
	if (!count && !has_cache)
		return -ENOENT;
	if (count < SWAP_MAP_MAX) {
		p->swap_map[offset] = ent + 1;
	} else {
		// Saturated: never decremented again until swap-off.
		if (swap_overflow++ < 5)
			printk(KERN_WARNING "swap_dup: swap entry overflow\n");
		p->swap_map[offset] = (unsigned short)(SWAP_MAP_OVERFLOW | (has_cache ? SWAP_HAS_CACHE : 0));
	}
	return 0;
}

extern "C" int swap_duplicate(swp_entry_t entry) { return __swap_duplicate(entry, false); }
extern "C" int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, true); }

extern "C" swap_info_struct *get_swap_info_struct(unsigned int type) { return &swap_info[type]; }

extern "C" unsigned long map_swap_page(swap_info_struct *sis, unsigned long offset)
{
	swap_extent *start = READ_ONCE(sis->cursor_extent), *se = start;
	for (;;) {
		if (se->first_page <= offset && offset < se->first_page + se->page_count) {
			WRITE_ONCE(sis->cursor_extent, se);
			return se->first_block + (offset - se->first_page);
		}
		list_head *lh = se->list.next;
		if (lh == &sis->extents)
			lh = lh->next;
		se = list_entry(lh, swap_extent, list);
		BUG_ON(se == start);
	}
}

extern "C" void si_swapinfo(sysinfo *val)
{
	unsigned long nr_to_be_unused = 0;
	spin_lock(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		swap_info_struct *si = &swap_info[type];
		if ((si->flags & SWAP_AREA_USED) && !(si->flags & SWAP_AREA_WRITABLE))
			nr_to_be_unused += si->inuse_pages;
	}
	val->freeswap = (unsigned long)nr_swap_pages + nr_to_be_unused;
	val->totalswap = (unsigned long)total_swap_pages + nr_to_be_unused;
	spin_unlock(&swap_lock);
}

// Before the first area whose priority is not greater, so that the
// newest of equals comes first.
extern "C" void swap_list_insert(int type)
{
	swap_info_struct *p = &swap_info[type];
	int prev = -1, i;
	for (i = swap_list.head; i >= 0; i = swap_info[i].next) {
		if (p->priority >= swap_info[i].priority)
			break;
		prev = i;
	}
	p->next = i;
	if (prev < 0)
		swap_list.head = swap_list.next = type;
	else
		swap_info[prev].next = type;
}

// Unlinks the area; automatic priorities after it move up by one.
extern "C" void swap_list_remove(int type)
{
	swap_info_struct *p = &swap_info[type];
	int prev = -1;
	for (int i = swap_list.head; i >= 0 && i != type; i = swap_info[i].next)
		prev = i;
	if (prev < 0)
		swap_list.head = p->next;
	else
		swap_info[prev].next = p->next;
	if (type == swap_list.next)
		swap_list.next = swap_list.head;
	if (p->priority < 0) {
		for (int i = p->next; i >= 0; i = swap_info[i].next)
			swap_info[i].priority = swap_info[i].priority + 1;
		least_priority++;
	}
}

// The read-around window: the run of slots in use around the target
// inside its aligned block of 2^page_cluster slots (never slot 0).
extern "C" int valid_swaphandles(swp_entry_t entry, unsigned long *offset)
{
	if (!page_cluster)
		return 0;
	swap_info_struct *si = &swap_info[swp_type(entry)];
	unsigned long target = swp_offset(entry);
	unsigned long base = (target >> page_cluster) << page_cluster;
	unsigned long end = base + (1UL << page_cluster);
	if (!base)
		base = 1;

	spin_lock(&swap_lock);
	// A fault may read its entry just before swapoff takes the area away.
	if (!si->swap_map || target >= si->max_pages) {
		spin_unlock(&swap_lock);
		return 0;
	}
	if (end > si->max_pages)
		end = si->max_pages;
	unsigned long toff = target + 1;
	for (; toff < end; toff++) {
		u16 ent = si->swap_map[toff];
		if (!ent || (ent & SWAP_COUNT_MASK) == SWAP_MAP_BAD)
			break;
	}
	unsigned long high = toff;
	toff = target;
	while (toff > base) {
		u16 ent = si->swap_map[toff - 1];
		if (!ent || (ent & SWAP_COUNT_MASK) == SWAP_MAP_BAD)
			break;
		toff--;
	}
	spin_unlock(&swap_lock);

	int nr = (int)(high - toff);
	*offset = toff;
	return nr == 1 ? 0 : nr;
}
