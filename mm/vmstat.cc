// Memory statistics: zone counters kept as per-processor deltas folded
// into the shared counters past a threshold, per-processor event
// counters, the memory report and the texts of the statistics files.
#include "mm/page_alloc_internal.h"
#include "vorix/cpu.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/swap.h"
#include "vorix/sysinfo.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

extern "C" {
// One row of event counts per processor; a total exists only as the sum that all_vm_events makes
// over the online rows.
vm_event_state vm_event_states[NR_CPUS];
// Sums over all zones, fed here by refresh_cpu_vm_stats with the same amounts it adds to the
// zones. Deltas still held by a processor are not in them, so a reading can lag behind the truth.
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
// In jiffies. vmstat_update reads it each time it queues its next run, so a new value takes effect
// only after the run already queued.
int sysctl_stat_interval = HZ;

// Indexed by position: the zone counters in enum zone_stat_item order, then the events in enum
// vm_event_item order. A new item in either enum needs its name at the matching place here, or
// every later line of the statistics text carries the wrong label. A list that is too short still
// compiles and leaves null pointers at the end.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
	"nr_free_pages", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file",
	"nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped",
	"nr_file_pages", "nr_dirty", "nr_writeback", "nr_slab_reclaimable",
	"nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack", "nr_unstable",
	"nr_bounce", "nr_vmscan_write", "nr_writeback_temp", "nr_isolated_anon",
	"nr_isolated_file", "nr_shmem",

	"pgpgin", "pgpgout", "pswpin", "pswpout",
	"pgalloc_dma", "pgalloc_dma32", "pgalloc_normal", "pgalloc_movable",
	"pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault",
	"pgrefill_dma", "pgrefill_dma32", "pgrefill_normal", "pgrefill_movable",
	"pgsteal_dma", "pgsteal_dma32", "pgsteal_normal", "pgsteal_movable",
	"pgscan_kswapd_dma", "pgscan_kswapd_dma32", "pgscan_kswapd_normal",
	"pgscan_kswapd_movable",
	"pgscan_direct_dma", "pgscan_direct_dma32", "pgscan_direct_normal",
	"pgscan_direct_movable",
	"pginodesteal", "slabs_scanned", "kswapd_steal", "kswapd_inodesteal", "pageoutrun",
	"allocstall", "pgrotated", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded", "unevictable_pgs_mlockfreed",
};
}

// ---------------------------------------------------------------------
// Zone counters.

// The error a processor may hold back grows with the processor count and
// the zone size: 2 x fls(processors) x (1 + fls(128 MB units)), at most 125.
extern "C" int calculate_zone_stat_threshold(struct zone *zone)
{
	// Whole 128 MB units, rounded down. With 4 processors and a 1 GB zone this is 8, so the
	// threshold is 2 x 3 x (1 + 4) = 30. A zone below 128 MB gives 0 and, as fls64(0) is 0, the
	// threshold is 2 x 3 x 1 = 6.
	unsigned long mem = zone->present_pages >> (27 - PAGE_SHIFT);
	int threshold = 2 * fls((int)num_online_cpus()) * (1 + fls64(mem));
	// The deltas are s8, which ends at 127. __inc_zone_state adds before it compares, so a delta
	// may stand at threshold + 1 for a moment; with 125 that is 126 and still fits.
	return threshold > 125 ? 125 : threshold;
}

extern "C" void refresh_zone_stat_thresholds(void)
{
	struct zone *zone;
	int cpu;

	for_each_populated_zone(zone) {
		int threshold = calculate_zone_stat_threshold(zone);
		for_each_online_cpu(cpu)
			zone->pageset[cpu].stat_threshold = (s8)threshold;

		// Past the drift the watermark tests would trust, the free count
		// is recomputed exactly.
		unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		// The most that all processors together can hold back from the zone's counter. With 4
		// processors and a threshold of 30 it is 120 pages; if low and min lie only 100 pages
		// apart, the mark becomes high + 120, and zone_nr_free_pages sums the deltas below it.
		unsigned long max_drift = (unsigned long)num_online_cpus() * (unsigned long)threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

// Adds delta to this processor's held-back count and folds the whole sum once it passes the
// threshold in either direction. The caller must keep interrupts off, or otherwise rule out a move
// to another processor and a nested update of the same counter, since the read and the write back
// are separate steps.
extern "C" void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
	per_cpu_pageset *pcp = &zone->pageset[raw_smp_processor_id()];
	s8 *p = pcp->vm_stat_diff + item;
	// Summed as a long because delta may be far larger than an s8 holds. With a threshold of 30, a
	// stored 28 and a delta of 5 give 33, which goes to the shared counters and leaves 0; a sum of
	// exactly 30 stays here.
	long x = delta + *p;

	if (unlikely(x > pcp->stat_threshold || x < -pcp->stat_threshold)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	*p = (s8)x;
}

extern "C" void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
	unsigned long flags;
	// Interrupts off pin the task to its processor and keep an interrupt handler from changing the
	// same delta halfway through the update.
	local_irq_save(flags);
	__mod_zone_page_state(zone, item, delta);
	local_irq_restore(flags);
}

// Past the threshold, fold with half a threshold of headroom so that a
// run of increments does not fold on every step.
extern "C" void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	per_cpu_pageset *pcp = &zone->pageset[raw_smp_processor_id()];
	s8 *p = pcp->vm_stat_diff + item;

	(*p)++;
	if (unlikely(*p > pcp->stat_threshold)) {
		// With a threshold of 30 the 31st increment finds 31 here: 31 + 15 = 46 goes to the shared
		// counters and -15 stays, so the sum is still 31. The next fold then comes after 46 more
		// increments. Like __mod_zone_page_state, this needs interrupts off or equal protection.
		int overstep = pcp->stat_threshold / 2;
		zone_page_state_add(*p + overstep, zone, item);
		*p = (s8)-overstep;
	}
}

extern "C" void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	per_cpu_pageset *pcp = &zone->pageset[raw_smp_processor_id()];
	s8 *p = pcp->vm_stat_diff + item;

	(*p)--;
	if (unlikely(*p < -pcp->stat_threshold)) {
		// The mirror of __inc_zone_state: at -31 with a threshold of 30, -46 is folded and +15
		// stays behind.
		int overstep = pcp->stat_threshold / 2;
		zone_page_state_add(*p - overstep, zone, item);
		*p = (s8)overstep;
	}
}

extern "C" void __inc_zone_page_state(page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}

extern "C" void __dec_zone_page_state(page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}

extern "C" void inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	__inc_zone_state(zone, item);
	local_irq_restore(flags);
}

extern "C" void inc_zone_page_state(page *page, enum zone_stat_item item)
{
	// Finding the zone needs no protection; inc_zone_state turns interrupts off around the update
	// itself.
	inc_zone_state(page_zone(page), item);
}

extern "C" void dec_zone_page_state(page *page, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	__dec_zone_page_state(page, item);
	local_irq_restore(flags);
}

// Returns the cheap shared count unless it lies below percpu_drift_mark, where the held-back
// deltas could decide a watermark test. A mark of 0 never triggers the walk, since the count is
// unsigned.
extern "C" unsigned long zone_nr_free_pages(struct zone *zone)
{
	unsigned long nr_free_pages = zone_page_state(zone, NR_FREE_PAGES);

	// Only while the reclaim daemon runs is the estimate worth the walk.
	if (nr_free_pages < zone->percpu_drift_mark &&
	    !waitqueue_active(&zone->zone_pgdat->kswapd_wait)) {
		// Signed, because the deltas may be negative and are read while other processors go on
		// changing them. The sum can therefore dip below zero.
		long x = atomic64_read(&zone->vm_stat[NR_FREE_PAGES]);
		int cpu;
		for_each_online_cpu(cpu)
			x += zone->pageset[cpu].vm_stat_diff[NR_FREE_PAGES];
		// Without the clamp a sum of -3 would turn into a huge unsigned number of free pages.
		return x < 0 ? 0 : (unsigned long)x;
	}
	return nr_free_pages;
}

// Empties one processor's deltas into the zone counters and the global ones. Turning interrupts
// off shuts out only updates on the processor running this, so cpu must be that processor or one
// that no longer updates its deltas. It may reschedule between zones, so the caller must be able
// to sleep.
extern "C" void refresh_cpu_vm_stats(int cpu)
{
	long global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	struct zone *zone;

	for_each_populated_zone(zone) {
		per_cpu_pageset *p = &zone->pageset[cpu];
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			// A cheap look first, so that idle counters cost neither the interrupt switch nor an
			// atomic add. The value is read again below once interrupts are off.
			if (!p->vm_stat_diff[i])
				continue;
			unsigned long flags;
			local_irq_save(flags);
			// Reading and clearing must not be split by an interrupt: an update landing between
			// the two would be wiped out by the zero. Once taken, v belongs to this function alone
			// and can be added with interrupts on again.
			long v = p->vm_stat_diff[i];
			p->vm_stat_diff[i] = 0;
			local_irq_restore(flags);
			atomic64_add(v, &zone->vm_stat[i]);
			global_diff[i] += v;
		}
		cond_resched();
	}
	// Collected over all zones, so each global counter sees at most one atomic add per call. A +3
	// in one zone and a -3 in another cancel out and touch nothing.
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (global_diff[i])
			atomic64_add(global_diff[i], &vm_stat[i]);
}

// ---------------------------------------------------------------------
// Events.

extern "C" void all_vm_events(unsigned long *ret)
{
	int cpu;

	// Keeps the set of online processors fixed during the summing. ret must have room for
	// NR_VM_EVENT_ITEMS values. The rows keep counting meanwhile, so the result is not an exact
	// snapshot.
	get_online_cpus();
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
		ret[i] = 0;
	for_each_online_cpu(cpu) {
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += vm_event_states[cpu].event[i];
	}
	put_online_cpus();
}

// all_vm_events visits online processors only, so the counts of one that has gone would drop out
// of the totals. Passing them on through count_vm_events and clearing the row keeps the totals
// from falling, and keeps the counts from being added twice if the processor returns.
extern "C" void vm_events_fold_cpu(int cpu)
{
	vm_event_state *fold_state = &vm_event_states[cpu];

	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

// ---------------------------------------------------------------------
// The memory report and the system summary.

#define K(x) ((x) << (PAGE_SHIFT - 10))

extern "C" void show_free_areas(void)
{
	struct zone *zone;
	int cpu;

	for_each_populated_zone(zone) {
		printk("%s per-cpu:\n", zone->name);
		for_each_online_cpu(cpu) {
			per_cpu_pages *pcp = &zone->pageset[cpu].pcp;
			printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", cpu, pcp->high, pcp->batch,
			       pcp->count);
		}
	}

	// These global figures are in pages, while the zone lines below are mostly in kB. K shifts by
	// PAGE_SHIFT - 10: with 4 kB pages that is 2, so 5 pages print as 20 kB.
	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n",
	       global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
	       global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
	       global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
	       global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY),
	       global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS),
	       global_page_state(NR_FREE_PAGES), global_page_state(NR_SLAB_RECLAIMABLE),
	       global_page_state(NR_SLAB_UNRECLAIMABLE), global_page_state(NR_FILE_MAPPED),
	       global_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE),
	       global_page_state(NR_BOUNCE));

	// Kernel stacks are counted in whole stacks, so they are scaled by THREAD_SIZE instead of K.
	// pages_scanned and the lowmem_reserve values stay in pages.
	for_each_populated_zone(zone) {
		printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB "
		       "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		       "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB "
		       "present:%lukB mlocked:%lukB dirty:%lukB writeback:%lukB mapped:%lukB "
		       "shmem:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB "
		       "kernel_stack:%lukB pagetables:%lukB unstable:%lukB bounce:%lukB "
		       "writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
		       zone->name, K(zone_nr_free_pages(zone)), K(min_wmark_pages(zone)),
		       K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
		       K(zone_page_state(zone, NR_ACTIVE_ANON)),
		       K(zone_page_state(zone, NR_INACTIVE_ANON)),
		       K(zone_page_state(zone, NR_ACTIVE_FILE)),
		       K(zone_page_state(zone, NR_INACTIVE_FILE)),
		       K(zone_page_state(zone, NR_UNEVICTABLE)),
		       K(zone_page_state(zone, NR_ISOLATED_ANON)),
		       K(zone_page_state(zone, NR_ISOLATED_FILE)), K(zone->present_pages),
		       K(zone_page_state(zone, NR_MLOCK)), K(zone_page_state(zone, NR_FILE_DIRTY)),
		       K(zone_page_state(zone, NR_WRITEBACK)),
		       K(zone_page_state(zone, NR_FILE_MAPPED)), K(zone_page_state(zone, NR_SHMEM)),
		       K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)),
		       K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
		       zone_page_state(zone, NR_KERNEL_STACK) * (THREAD_SIZE / 1024),
		       K(zone_page_state(zone, NR_PAGETABLE)),
		       K(zone_page_state(zone, NR_UNSTABLE_NFS)), K(zone_page_state(zone, NR_BOUNCE)),
		       K(zone_page_state(zone, NR_WRITEBACK_TEMP)), zone_pages_scanned(zone),
		       test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags) ? "yes" : "no");
		printk("lowmem_reserve[]:");
		for (int i = 0; i < MAX_NR_ZONES; i++)
			printk(" %lu", zone->lowmem_reserve[i]);
		printk("\n");
	}

	for_each_populated_zone(zone) {
		unsigned long nr[MAX_ORDER], flags, total = 0;

		printk("%s: ", zone->name);
		// The counts are copied under the lock and printed after its release, so the slow printk
		// calls do not run with the zone locked and interrupts off.
		spin_lock_irqsave(&zone->lock, flags);
		for (int order = 0; order < MAX_ORDER; order++) {
			nr[order] = zone->free_area[order].nr_free;
			// A free block of a given order spans 1 << order pages: 3 blocks of order 2 add 12 to
			// the total.
			total += nr[order] << order;
		}
		spin_unlock_irqrestore(&zone->lock, flags);
		for (int order = 0; order < MAX_ORDER; order++)
			printk("%lu*%lukB ", nr[order], K(1UL << order));
		printk("= %lukB\n", K(total));
	}

	printk("%ld total pagecache pages\n", (long)global_page_state(NR_FILE_PAGES));
	show_swap_cache_info();
}

extern "C" void si_meminfo(sysinfo *val)
{
	val->totalram = totalram_pages;
	val->sharedram = 0;
	val->freeram = global_page_state(NR_FREE_PAGES);
	val->bufferram = (unsigned long)nr_blockdev_pages();
	val->totalhigh = 0;
	val->freehigh = 0;
	// The RAM figures above are in pages; this unit lets the reader turn them into bytes.
	val->mem_unit = PAGE_SIZE;
}

// ---------------------------------------------------------------------
// The statistics files.

static __printf(2, 3) void stat_printf(stat_text *t, const char *fmt, ...)
{
	va_list args;

	// Leaves the text alone once only the terminator's byte remains, and keeps size - len below
	// from wrapping around. Output past the end is dropped silently.
	if (t->len + 1 >= t->size)
		return;
	va_start(args, fmt);
	// vscnprintf returns what it really stored, without the terminator, so len never passes size -
	// 1. With size 16 and len 10, an 8-character piece is cut to 5 and len becomes 15; later calls
	// then add nothing.
	t->len += (size_t)vscnprintf(t->buf + t->len, t->size - t->len, fmt, args);
	va_end(args);
}

extern "C" int vmstat_text_show(stat_text *t)
{
	// One array holds zone counters and events back to back, in the order of vmstat_text, so a
	// single loop can print both.
	constexpr int nr = NR_VMSTAT_ITEMS;
	unsigned long *v = (unsigned long *)kmalloc(nr * sizeof(unsigned long), GFP_KERNEL);

	if (!v)
		return -ENOMEM;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_page_state((enum zone_stat_item)i);
	// The events start right behind the zone counters, and all_vm_events fills them in place.
	unsigned long *e = v + NR_VM_ZONE_STAT_ITEMS;
	all_vm_events(e);
	// Counted in 512-byte sectors, shown in kB.
	e[PGPGIN] /= 2;
	e[PGPGOUT] /= 2;
	for (int i = 0; i < nr; i++)
		stat_printf(t, "%s %lu\n", vmstat_text[i], v[i]);
	kfree(v);
	return 0;
}

// Called by walk_zones_in_node with the zone lock held and interrupts off, so nothing in here may
// sleep. stat_printf only writes to memory.
static void zoneinfo_show_zone(stat_text *t, pglist_data *pgdat, struct zone *zone)
{
	int cpu;

	stat_printf(t, "Node %d, zone %8s", pgdat->node_id, zone->name);
	stat_printf(t,
		    "\n  pages free     %lu"
		    "\n        min      %lu"
		    "\n        low      %lu"
		    "\n        high     %lu"
		    "\n        scanned  %lu"
		    "\n        spanned  %lu"
		    "\n        present  %lu",
		    zone_nr_free_pages(zone), min_wmark_pages(zone), low_wmark_pages(zone),
		    high_wmark_pages(zone), zone_pages_scanned(zone), zone->spanned_pages,
		    zone->present_pages);
	// Uses just the first part of vmstat_text, the names of the zone counters.
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		stat_printf(t, "\n    %-12s %lu", vmstat_text[i],
			    zone_page_state(zone, (enum zone_stat_item)i));
	// The first value is printed outside the loop so that the commas fall only between values.
	stat_printf(t, "\n        protection: (%lu", zone->lowmem_reserve[0]);
	for (int i = 1; i < MAX_NR_ZONES; i++)
		stat_printf(t, ", %lu", zone->lowmem_reserve[i]);
	stat_printf(t, ")\n  pagesets");
	for_each_online_cpu(cpu) {
		per_cpu_pageset *pageset = &zone->pageset[cpu];
		stat_printf(t,
			    "\n    cpu: %i"
			    "\n              count: %i"
			    "\n              high:  %i"
			    "\n              batch: %i",
			    cpu, pageset->pcp.count, pageset->pcp.high, pageset->pcp.batch);
		stat_printf(t, "\n  vm stats threshold: %d", pageset->stat_threshold);
	}
	stat_printf(t,
		    "\n  all_unreclaimable: %u"
		    "\n  prev_priority:     %i"
		    "\n  start_pfn:         %lu"
		    "\n  inactive_ratio:    %u",
		    (unsigned)test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags), zone->prev_priority,
		    zone->zone_start_pfn, zone->inactive_ratio);
	stat_printf(t, "\n");
}

// Each populated zone of the node, printed under its lock.
static void walk_zones_in_node(stat_text *t, pglist_data *pgdat,
			       void (*print)(stat_text *, pglist_data *, struct zone *))
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		unsigned long flags;

		if (!populated_zone(zone))
			continue;
		// Taken zone by zone, so each zone's figures come from one locked stretch, but the node as
		// a whole can change between zones. The print callback must neither sleep nor take this
		// lock.
		spin_lock_irqsave(&zone->lock, flags);
		print(t, pgdat, zone);
		spin_unlock_irqrestore(&zone->lock, flags);
	}
}

extern "C" void zoneinfo_text_show(stat_text *t)
{
	pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		walk_zones_in_node(t, pgdat, zoneinfo_show_zone);
}

// The printers run under the zone lock (walk_zones_in_node).
static void frag_show_print(stat_text *t, pglist_data *pgdat, struct zone *zone) __requires(zone->lock)
{
	stat_printf(t, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	// These are blocks, not pages: a 5 in the column for order 3 stands for 40 free pages.
	for (int order = 0; order < MAX_ORDER; order++)
		stat_printf(t, "%6lu ", zone->free_area[order].nr_free);
	stat_printf(t, "\n");
}

extern "C" void buddyinfo_text_show(stat_text *t)
{
	pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		walk_zones_in_node(t, pgdat, frag_show_print);
}

static void pagetypeinfo_showfree_print(stat_text *t, pglist_data *pgdat, struct zone *zone)
	__requires(zone->lock)
{
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
		stat_printf(t, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name,
			    migratetype_names[mtype]);
		// nr_free covers all migrate types of an order together, so the share of one type has to
		// be counted by walking its list. The zone lock keeps the list still; the time it is held
		// grows with the number of free blocks.
		for (int order = 0; order < MAX_ORDER; order++) {
			unsigned long freecount = 0;
			list_head *curr;
			list_for_each(curr, &zone->free_area[order].free_list[mtype])
				freecount++;
			stat_printf(t, "%6lu ", freecount);
		}
		stat_printf(t, "\n");
	}
}

static void pagetypeinfo_showblockcount_print(stat_text *t, pglist_data *pgdat, struct zone *zone)
{
	unsigned long count[MIGRATE_TYPES] = {};
	unsigned long end_pfn = zone->zone_start_pfn + zone->spanned_pages;

	// Goes through the spanned range, holes included, one pageblock at a time and judges each
	// block by its first page. With 512-page blocks, 4096 spanned pages give 8 steps.
	for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		// A hole in the zone may have no page structure behind it, so the pfn is checked before
		// pfn_to_page is used.
		if (!pfn_valid(pfn))
			continue;
		int mtype = get_pageblock_migratetype(pfn_to_page(pfn));
		// Keeps an out-of-range type from writing past the end of count.
		if (mtype < MIGRATE_TYPES)
			count[mtype]++;
	}
	stat_printf(t, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		stat_printf(t, "%12lu ", count[mtype]);
	stat_printf(t, "\n");
}

extern "C" void pagetypeinfo_text_show(stat_text *t)
{
	pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		// A node without memory would get headings and no rows.
		if (!pgdat->node_present_pages)
			continue;
		stat_printf(t, "Page block order: %d\n", pageblock_order);
		stat_printf(t, "Pages per block:  %lu\n", pageblock_nr_pages);
		stat_printf(t, "\n");

		// 43 characters and a space match the width of the "Node, zone, type" prefix that
		// pagetypeinfo_showfree_print writes, so the order numbers stand above their columns.
		stat_printf(t, "%-43s ", "Free pages count per migrate type at order");
		for (int order = 0; order < MAX_ORDER; order++)
			stat_printf(t, "%6d ", order);
		stat_printf(t, "\n");
		walk_zones_in_node(t, pgdat, pagetypeinfo_showfree_print);

		stat_printf(t, "\n%-23s", "Number of blocks type ");
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
			stat_printf(t, "%12s ", migratetype_names[mtype]);
		stat_printf(t, "\n");
		walk_zones_in_node(t, pgdat, pagetypeinfo_showblockcount_print);
	}
}

// ---------------------------------------------------------------------
// The folding workers, processor hot-plug and start-up.

// One per processor, run on it: folds its deltas every stat_interval.
static delayed_work vmstat_work[NR_CPUS];

static void vmstat_update(work_item *w)
{
	// The work item sits inside its element of vmstat_work, so the element's distance from the
	// start of the array is the processor number; no separate field is needed.
	int cpu = (int)(container_of(w, delayed_work, work) - vmstat_work);

	// Folding comes before queueing the next run on the same processor. Staying on that processor
	// is what makes it valid to clear the deltas with only local interrupts off.
	refresh_cpu_vm_stats(cpu);
	(void)schedule_delayed_work_on(cpu, &vmstat_work[cpu],
				       round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

// The first run comes about a second later, on a whole second skewed per
// processor.
static void start_cpu_timer(int cpu)
{
	delayed_work *work = &vmstat_work[cpu];

	// Deferrable, so the timer does not wake an idle processor merely to fold counters; the run
	// waits until something else wakes it.
	INIT_DELAYED_WORK_DEFERRABLE(work, vmstat_update);
	(void)schedule_delayed_work_on(cpu, work, __round_jiffies_relative(HZ, cpu));
}

static int vmstat_cpuup_callback(notifier_block *, unsigned long action, void *hcpu)
{
	// The notifier passes the processor number in the pointer argument itself; it is not an
	// address.
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED_FROZEN:
		// Also reached when taking a processor down has failed: CPU_DOWN_PREPARE has already
		// stopped the work and cleared its function, so it must be set up afresh.
		start_cpu_timer(cpu);
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
		(void)cancel_delayed_work_sync(&vmstat_work[cpu]);
		// Only after the cancel has returned, which waits for a running vmstat_update and stops it
		// from queueing itself again. Cleared earlier, a pending run could call a null function.
		vmstat_work[cpu].work.func = nullptr;
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		// The threshold depends on the number of online processors. Going from 4 to 3 lowers fls
		// from 3 to 2, so a 1 GB zone drops from 30 to 20.
		refresh_zone_stat_thresholds();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static notifier_block vmstat_notifier = {
	.notifier_call = vmstat_cpuup_callback,
	.next = nullptr,
	.priority = 0,
};

extern "C" int setup_vmstat(void)
{
	unsigned cpu;

	refresh_zone_stat_thresholds();
	register_cpu_notifier(&vmstat_notifier);
	// The notifier hears only of later changes, so processors that are already up get their first
	// run queued here.
	for_each_online_cpu(cpu)
		start_cpu_timer((int)cpu);
	return 0;
}
module_init(setup_vmstat);
