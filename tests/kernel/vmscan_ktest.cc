// Reclaim for a large order frees whole aligned blocks. Clean page-cache
// pages fill 64 aligned order-4 blocks, put on the LRU so that its tail
// holds the first page of every block before any second page: reclaim
// one page at a time frees no block until it has taken 15 pages of each,
// while isolation of each taken page's neighbours frees a block at once.
// Reclaim is called directly and nothing runs short of memory, so the
// background daemon is never woken to free blocks on its own.
#include "ktest_mm.h"
#include "mm/vmscan_internal.h"
#include "vorix/backing-dev.h"
#include "vorix/delay.h"
#include "vorix/jiffies.h"
#include "vorix/fs.h"
#include "vorix/kprobes.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/memcontrol.h"
#include "vorix/mmzone.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/writeback.h"

static const address_space_operations lumpy_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
};

static super_block lumpy_sb;
static inode lumpy_inode;

static address_space *lumpy_mapping() { return ktest_mapping(&lumpy_inode, &lumpy_sb, &lumpy_aops, 0); }

#define LUMPY_ORDER 4
#define LUMPY_BLOCKS 64
#define LUMPY_PER_BLOCK (1UL << LUMPY_ORDER)

// Blocks of which no page is left in the mapping.
static unsigned long blocks_freed(address_space *m)
{
	unsigned long freed = 0;
	for (unsigned long b = 0; b < LUMPY_BLOCKS; b++) {
		bool any = false;
		for (unsigned long j = 0; j < LUMPY_PER_BLOCK && !any; j++) {
			page *pg = find_get_page(m, b * LUMPY_PER_BLOCK + j);
			if (pg) {
				any = true;
				put_page(pg);
			}
		}
		freed += !any;
	}
	return freed;
}

KTEST(lumpy_reclaim_frees_whole_blocks)
{
	address_space *m = lumpy_mapping();
	page *blocks[LUMPY_BLOCKS];
	for (unsigned long b = 0; b < LUMPY_BLOCKS; b++) {
		blocks[b] = alloc_pages(GFP_HIGHUSER_MOVABLE, LUMPY_ORDER);
		KEXPECT(blocks[b]);
		if (!blocks[b])
			return;
		split_page(blocks[b], LUMPY_ORDER);
	}
	// Page j of every block before page j + 1 of any: the LRU's tail
	// then has one page of each block in turn.
	for (unsigned long j = 0; j < LUMPY_PER_BLOCK; j++)
		for (unsigned long b = 0; b < LUMPY_BLOCKS; b++) {
			page *pg = blocks[b] + j;
			KEXPECT(add_to_page_cache_lru(pg, m, b * LUMPY_PER_BLOCK + j, GFP_KERNEL) == 0);
			SetPageUptodate(pg);
			unlock_page(pg);
			put_page(pg);	/* the page cache holds it alone */
		}
	lru_add_drain();
	KEXPECT(m->nrpages == LUMPY_BLOCKS * LUMPY_PER_BLOCK);

	// Until one page of every block could have gone one at a time.
	zonelist *zl = node_zonelist(0, GFP_KERNEL);
	for (int round = 0; round < 64 && !blocks_freed(m); round++) {
		if (LUMPY_BLOCKS * LUMPY_PER_BLOCK - m->nrpages >= LUMPY_BLOCKS)
			break;
		try_to_free_pages(zl, LUMPY_ORDER, GFP_KERNEL, nullptr);
	}
	unsigned long freed = blocks_freed(m);
	if (!freed)
		printk("lumpy: %lu of %lu pages reclaimed, no whole block\n",
		       LUMPY_BLOCKS * LUMPY_PER_BLOCK - m->nrpages, LUMPY_BLOCKS * LUMPY_PER_BLOCK);
	KEXPECT(freed > 0);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// A zone marked beyond help while nothing could be freed (say swap was
// full) must not stay skipped once it holds reclaimable pages again: the
// mark is only cleared by a free into the zone, and a task whose reclaim
// skips every zone would be told nothing can be freed and go out of memory.
static super_block stale_sb;
static inode stale_inode;

KTEST(stale_unreclaimable_mark_does_not_stop_reclaim)
{
	enum { NR = 1024 };
	address_space *m = ktest_mapping(&stale_inode, &stale_sb, &lumpy_aops, 0);
	for (unsigned long i = 0; i < NR; i++) {
		page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
		KEXPECT(pg);
		if (!pg)
			break;
		KEXPECT(add_to_page_cache_lru(pg, m, i, GFP_KERNEL) == 0);
		SetPageUptodate(pg);
		unlock_page(pg);
		put_page(pg);
	}
	lru_add_drain();
	unsigned long before = m->nrpages;
	KEXPECT(before == NR);

	struct zone *zone;
	for_each_populated_zone(zone) {
		atomic64_set(&zone->pages_scanned, 0);
		set_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
	}
	unsigned long got = try_to_free_pages(node_zonelist(0, GFP_KERNEL), 0, GFP_KERNEL, nullptr);
	KEXPECT(got > 0);
	KEXPECT(m->nrpages < before);
	for_each_populated_zone(zone)
		clear_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// A free shows the zone has pages to give: its scan count, which decides
// when the zone is beyond help, starts again from nothing, whether the
// page goes straight to the zone or through this processor's lists.
KTEST(freeing_resets_the_scan_count)
{
	static const unsigned orders[] = {1, 0};
	for (unsigned order : orders) {
		page *pg = alloc_pages(GFP_KERNEL, order);
		KEXPECT(pg);
		if (!pg)
			return;
		struct zone *zone = page_zone(pg);
		atomic64_set(&zone->pages_scanned, 1L << 20);
		__free_pages(pg, order);
		drain_local_pages(nullptr);
		KEXPECT(zone_pages_scanned(zone) == 0);
	}
}

// Pages other processors have taken off the lists to reclaim them are
// still reclaimable: they go back or are freed. A zone whose scan count
// passed six times what its lists held while most of its pages were
// isolated is not beyond help, and direct reclaim must not skip it and
// report that nothing can be freed (the caller would go out of memory).
// Here this task isolates a quarter of them, as concurrent reclaim would
// (far fewer than stay on the lists, or reclaim would wait for them).
static super_block isolated_sb;
static inode isolated_inode;

KTEST(isolated_pages_do_not_make_a_zone_unreclaimable)
{
	enum { NR = 1024, TAKEN = 256 };
	address_space *m = ktest_mapping(&isolated_inode, &isolated_sb, &lumpy_aops, 0);
	static page *taken[TAKEN];
	int ntaken = 0;
	for (unsigned long i = 0; i < NR; i++) {
		page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
		KEXPECT(pg);
		if (!pg)
			break;
		KEXPECT(add_to_page_cache_lru(pg, m, i, GFP_KERNEL) == 0);
		SetPageUptodate(pg);
		unlock_page(pg);
		put_page(pg);
	}
	lru_add_drain();
	KEXPECT(m->nrpages == NR);
	for (unsigned long i = 0; i < NR && ntaken < TAKEN; i++) {
		page *pg = find_get_page(m, i);
		if (!pg)
			continue;
		if (isolate_lru_page(pg) == 0) {
			mod_zone_page_state(page_zone(pg), NR_ISOLATED_FILE, 1);
			taken[ntaken++] = pg;
		}
		put_page(pg);
	}
	KEXPECT(ntaken == TAKEN);

	// Scanned as much as the background daemon's mark asks of the
	// lists alone; nothing carried over that a first pass could use.
	struct zone *zone;
	for_each_populated_zone(zone) {
		for (int l = 0; l < NR_LRU_LISTS; l++)
			zone->lru[l].nr_saved_scan = 0;
		atomic64_set(&zone->pages_scanned, (long)(zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_FILE) +
							   zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON)) * 6);
		set_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
	}
	unsigned long got = try_to_free_pages(node_zonelist(0, GFP_KERNEL), 0, GFP_KERNEL, nullptr);
	for_each_populated_zone(zone)
		clear_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
	KEXPECT(got > 0);

	for (int i = 0; i < ntaken; i++) {
		mod_zone_page_state(page_zone(taken[i]), NR_ISOLATED_FILE, -1);
		putback_lru_page(taken[i]);	/* drops the isolation reference */
	}
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// A mapping of nr pages under write-out, after the rest of the system was
// reclaimed first, so that these pages are all that reclaim finds.
static address_space *fill_with_pages_under_writeback(ktest_state *__t, inode *ino, super_block *sb, unsigned long nr)
{
	zonelist *zl = node_zonelist(0, GFP_KERNEL);
	for (int i = 0; i < 16; i++)
		try_to_free_pages(zl, 0, GFP_KERNEL, nullptr);
	address_space *m = ktest_mapping(ino, sb, &lumpy_aops, 0);
	for (unsigned long i = 0; i < nr; i++) {
		page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
		KEXPECT(pg);
		if (!pg)
			break;
		KEXPECT(add_to_page_cache_lru(pg, m, i, GFP_KERNEL) == 0);
		SetPageUptodate(pg);
		SetPageWriteback(pg);
		unlock_page(pg);
		put_page(pg);
	}
	lru_add_drain();
	return m;
}

static void drop_pages_under_writeback(ktest_state *__t, address_space *m, unsigned long nr)
{
	for (unsigned long i = 0; i < nr; i++) {
		page *pg = find_get_page(m, i);
		if (pg) {
			ClearPageWriteback(pg);
			put_page(pg);
		}
	}
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// Direct reclaim that frees nothing because every page it finds is being
// written out (or is held by kswapd) has not failed: those pages come free
// shortly, and a caller told that nothing can be freed goes out of memory
// with swap and pages to spare. Only a zone scanned six times over since
// its last free is given up.
static super_block writeback_sb;
static inode writeback_inode;

KTEST(pages_under_writeback_are_progress_until_scanned_through)
{
	enum { NR = 1024 };
	zonelist *zl = node_zonelist(0, GFP_KERNEL);
	address_space *m = fill_with_pages_under_writeback(__t, &writeback_inode, &writeback_sb, NR);
	KEXPECT(m->nrpages == NR);

	struct zone *zone;
	for_each_populated_zone(zone) {
		for (int l = 0; l < NR_LRU_LISTS; l++)
			zone->lru[l].nr_saved_scan = 0;
		atomic64_set(&zone->pages_scanned, 0);
	}
	unsigned long got = try_to_free_pages(zl, 0, GFP_KERNEL, nullptr);
	KEXPECT(m->nrpages == NR);
	if (!got)
		printk("writeback: reclaim reported no progress with %lu pages under write-out\n", m->nrpages);
	KEXPECT(got > 0);

	// Reclaim's own scans, six times what the zones hold with nothing
	// freed, give up: an allocation that cannot be met still goes out
	// of memory (a rare free elsewhere starts the count again).
	int calls = 0;
	do
		got = try_to_free_pages(zl, 0, GFP_KERNEL, nullptr);
	while (got && ++calls < 12);
	if (got)
		printk("writeback: reclaim still reports progress after %d calls\n", calls);
	KEXPECT(got == 0);
	KEXPECT(m->nrpages == NR);

	drop_pages_under_writeback(__t, m, NR);
}

// Direct reclaim that scans far more than it frees asks every device with
// dirty inodes to write, not the default device alone: the dirty pages it
// passes over may be any file system's. The device's one dirty inode
// belongs to a super block on no list, so its flusher finds nothing it may
// write and the inode stays put; what shows the request is the work its
// flusher finds queued (nothing else queues any on this device).
static backing_dev_info dirty_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-reclaim"};
static super_block dirty_sb;
static inode dirty_inode;
static super_block flush_sb;
static inode flush_inode;
static int flush_work_seen;

static bool dirty_bdi_work_queued()
{
	spin_guard_bh g(&dirty_bdi.wb_lock);
	return !list_empty(&dirty_bdi.work_list);
}

// No lock in the probe: a glance at the list head is enough here.
static int note_flusher_pass(kprobe *, regs_frame *regs)
{
	if (regs->di == (unsigned long)&dirty_bdi.wb && READ_ONCE(dirty_bdi.work_list.next) != &dirty_bdi.work_list)
		__atomic_store_n(&flush_work_seen, 1, __ATOMIC_RELEASE);
	return 0;
}

KTEST_THREADED(reclaim_wakes_the_flushers_of_every_dirty_device)
{
	enum { NR = 1024 };
	// Pages under write-out only: reclaim scans them all and frees none.
	zonelist *zl = node_zonelist(0, GFP_KERNEL);
	address_space *m = fill_with_pages_under_writeback(__t, &flush_inode, &flush_sb, NR);

	kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)wb_do_writeback;
	kp.pre_handler = note_flusher_pass;
	KEXPECT(register_kprobe(&kp) == 0);
	KEXPECT(bdi_init(&dirty_bdi) == 0);
	KEXPECT(bdi_register(&dirty_bdi, nullptr, "ktest-reclaim") == 0);
	INIT_LIST_HEAD(&dirty_sb.s_list);
	dirty_inode.i_sb = &dirty_sb;
	spin_lock(&inode_lock);
	dirty_inode.i_state = I_DIRTY_PAGES;
	dirty_inode.dirtied_when = jiffies;
	list_add(&dirty_inode.i_list, &dirty_bdi.wb.b_dirty);
	spin_unlock(&inode_lock);
	// The flusher the dirty inode brings has looked once and found no work.
	unsigned long deadline = jiffies + 2 * HZ;
	while (!dirty_bdi.wb.task && time_before(jiffies, deadline))
		msleep(10);
	msleep(100);
	KEXPECT(!flush_work_seen);

	try_to_free_pages(zl, 0, GFP_KERNEL, nullptr);
	deadline = jiffies + 2 * HZ;
	while (!__atomic_load_n(&flush_work_seen, __ATOMIC_ACQUIRE) && !dirty_bdi_work_queued() &&
	       time_before(jiffies, deadline))
		msleep(10);
	bool asked = __atomic_load_n(&flush_work_seen, __ATOMIC_ACQUIRE) || dirty_bdi_work_queued();
	if (!asked)
		printk("ktest: reclaim left the dirty device's flusher alone\n");
	KEXPECT(asked);

	spin_lock(&inode_lock);
	list_del_init(&dirty_inode.i_list);
	dirty_inode.i_state = 0;
	spin_unlock(&inode_lock);
	// Served: nothing dirty is left, so the work is done at once.
	deadline = jiffies + 2 * HZ;
	while (dirty_bdi_work_queued() && time_before(jiffies, deadline))
		msleep(10);
	unregister_kprobe(&kp);
	bdi_destroy(&dirty_bdi);
	drop_pages_under_writeback(__t, m, NR);
}

// kswapd leaves its priority loop once its pass has freed a batch: pages
// the memory groups' soft-limit reclaim freed are not its own and must not
// count, or a pass would end at the first priority every time and kswapd
// would never scan harder. The soft-limit reclaim is made to report far
// more than a batch; a zone well short of its raised watermark with
// plenty of clean cache must still be scanned below the first priority.
static super_block soft_sb;
static inode soft_inode;
static int soft_armed;
static int kswapd_min_priority;

static int soft_limit_claims_much(kretprobe_inst *, regs_frame *regs)
{
	if (__atomic_load_n(&soft_armed, __ATOMIC_ACQUIRE) && (current->flags & PF_KSWAPD))
		regs->ax = 1000;
	return 0;
}

static int note_kswapd_priority(kprobe *, regs_frame *regs)
{
	if (__atomic_load_n(&soft_armed, __ATOMIC_ACQUIRE) && (current->flags & PF_KSWAPD) &&
	    (int)regs->di < __atomic_load_n(&kswapd_min_priority, __ATOMIC_RELAXED))
		__atomic_store_n(&kswapd_min_priority, (int)regs->di, __ATOMIC_RELAXED);
	return 0;
}

KTEST_THREADED(kswapd_does_not_count_soft_limit_reclaim_as_its_own)
{
	enum { NR = 8192, SHORT = 2048 };
	address_space *m = ktest_mapping(&soft_inode, &soft_sb, &lumpy_aops, 0);
	struct zone *zone = nullptr;
	for (unsigned long i = 0; i < NR; i++) {
		page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
		KEXPECT(pg);
		if (!pg)
			break;
		zone = page_zone(pg);
		KEXPECT(add_to_page_cache_lru(pg, m, i, GFP_KERNEL) == 0);
		SetPageUptodate(pg);
		unlock_page(pg);
		put_page(pg);
	}
	lru_add_drain();
	KEXPECT(zone);
	if (!zone)
		return;

	kretprobe rp = {};
	rp.kp.addr = (kprobe_opcode_t *)mem_cgroup_soft_limit_reclaim;
	rp.handler = soft_limit_claims_much;
	rp.maxactive = 4;
	KEXPECT(register_kretprobe(&rp) == 0);
	kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)&shrink_zone;
	kp.pre_handler = note_kswapd_priority;
	KEXPECT(register_kprobe(&kp) == 0);
	__atomic_store_n(&kswapd_min_priority, DEF_PRIORITY + 1, __ATOMIC_RELAXED);
	__atomic_store_n(&soft_armed, 1, __ATOMIC_RELEASE);

	// The zone falls short of its marks; the minimum stays, so that
	// allocations still succeed meanwhile.
	unsigned long saved_low = zone->watermark[WMARK_LOW], saved_high = zone->watermark[WMARK_HIGH];
	unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
	zone->watermark[WMARK_LOW] = free + SHORT / 2;
	zone->watermark[WMARK_HIGH] = free + SHORT;
	wakeup_kswapd(zone, 0);
	unsigned long deadline = jiffies + 3 * HZ;
	while (__atomic_load_n(&kswapd_min_priority, __ATOMIC_RELAXED) >= DEF_PRIORITY &&
	       time_before(jiffies, deadline))
		msleep(10);
	int lowest = __atomic_load_n(&kswapd_min_priority, __ATOMIC_RELAXED);
	zone->watermark[WMARK_LOW] = saved_low;
	zone->watermark[WMARK_HIGH] = saved_high;
	__atomic_store_n(&soft_armed, 0, __ATOMIC_RELEASE);
	unregister_kprobe(&kp);
	unregister_kretprobe(&rp);

	if (lowest >= DEF_PRIORITY)
		printk("ktest: kswapd scanned at priority %d at the lowest\n", lowest);
	KEXPECT(lowest < DEF_PRIORITY);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// Pages of a mapping that stops being unevictable leave the unevictable
// list by each of the three rescans: the mapping's (shared memory being
// unlocked), the sysctl's over every zone and the node attribute's. More
// pages than a page vector and than one locked batch of the zone rescan.
// While the mapping is still unevictable a rescan leaves them where they
// are; the attribute ignores "0" and text that is not a number.
static super_block unev_sb;
static inode unev_inode;

static unsigned long vm_event(int item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[item];
}

// The zone rescan walks as many pages as the zone's count says.
static void fold_counts() { refresh_cpu_vm_stats(smp_processor_id()); }

KTEST(unevictable_rescans_return_pages_to_the_inactive_list)
{
	enum { NR = 40 };
	address_space *m = ktest_mapping(&unev_inode, &unev_sb, &lumpy_aops, 0);
	unev_inode.i_size = NR * PAGE_SIZE;
	mapping_set_unevictable(m);
	page *pages[NR];
	unsigned long n = 0;
	for (; n < NR; n++) {
		pages[n] = find_or_create_page(m, n, mapping_gfp_mask(m));
		KEXPECT(pages[n]);
		if (!pages[n])
			break;
		SetPageUptodate(pages[n]);
		unlock_page(pages[n]);
	}
	lru_add_drain();
	auto count = [&](bool unevictable) {
		unsigned long c = 0;
		for (unsigned long i = 0; i < n; i++)
			c += PageLRU(pages[i]) && !PageActive(pages[i]) && !!PageUnevictable(pages[i]) == unevictable;
		return c;
	};
	auto make_unevictable = [&]() {
		mapping_set_unevictable(m);
		for (unsigned long i = 0; i < n; i++)
			if (isolate_lru_page(pages[i]) == 0)
				putback_lru_page(pages[i]);
		fold_counts();
	};
	// Reclaim culls such pages from the file lists; this does it at once.
	make_unevictable();
	KEXPECT(count(true) == NR);

	// Still unevictable: each page goes back on the unevictable list.
	unsigned long rescued = vm_event(UNEVICTABLE_PGRESCUED);
	scan_mapping_unevictable_pages(m);
	KEXPECT(count(true) == NR);
	KEXPECT(vm_event(UNEVICTABLE_PGRESCUED) == rescued);

	for (int how = 0; how < 3; how++) {
		make_unevictable();
		KEXPECT(count(true) == NR);
		mapping_clear_unevictable(m);
		if (how == 2) {
			KEXPECT(write_scan_unevictable_node(0, "0\n", 2) == 1);
			KEXPECT(write_scan_unevictable_node(0, "yes\n", 4) == 1);
			KEXPECT(count(true) == NR);	/* neither write rescanned */
		}
		rescued = vm_event(UNEVICTABLE_PGRESCUED);
		unsigned long scanned = vm_event(UNEVICTABLE_PGSCANNED);
		switch (how) {
		case 0:
			scan_mapping_unevictable_pages(m);
			KEXPECT(vm_event(UNEVICTABLE_PGSCANNED) - scanned == NR);
			break;
		case 1:
			scan_unevictable_pages = 1;
			KEXPECT(scan_unevictable_handler(1) == 0);
			KEXPECT(scan_unevictable_pages == 0);
			break;
		case 2:
			KEXPECT(write_scan_unevictable_node(0, "1\n", 2) == 1);
			break;
		}
		if (count(false) != NR)
			printk("rescan %d: %lu of %d pages evictable\n", how, count(false), (int)NR);
		KEXPECT(count(false) == NR);
		KEXPECT(vm_event(UNEVICTABLE_PGRESCUED) - rescued >= NR);
	}

	char buf[4] = {};
	KEXPECT(read_scan_unevictable_node(buf) == 2);
	KEXPECT(buf[0] == '0' && buf[1] == '\n');

	for (unsigned long i = 0; i < n; i++)
		put_page(pages[i]);
	unev_inode.i_size = 0;
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}
