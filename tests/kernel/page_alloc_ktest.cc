// The page allocator on the real machine: everything that is free can be
// taken, keeps what was written to it, and goes back without loss; the
// per-CPU page sets follow their sysctl.
#include "ktest_mm.h"
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs_struct.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/timer.h"
#include "vorix/vmstat.h"
#include "ktest_files.h"

static u64 pattern(unsigned long pfn, int i) { return (pfn * 0x9e3779b97f4a7c15ULL) ^ (u64)i; }

// A few words per page: enough to catch pages handed out twice or
// mapped wrong, cheap under slow virtualisation.
static const int probe_words[] = {1, 255, 511};

KTEST(page_alloc_every_free_page)
{
	drain_local_pages(nullptr);
	unsigned long before = (unsigned long)ktest_exact_free_pages();
	LIST_HEAD(taken);
	unsigned long n = 0;

	for (;;) {
		page *p = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
		if (!p)
			break;
		u64 *w = (u64 *)page_address(p);
		for (int i : probe_words)
			w[i] = pattern(page_to_pfn(p), i);
		list_add(&p->lru, &taken);
		n++;
	}
	KEXPECT(n > 0);
	// Reserves below the watermarks stay behind; most of memory must not.
	KEXPECT(n >= before / 2);

	unsigned long bad = 0;
	page *p, *tmp;
	list_for_each_entry_safe(p, tmp, &taken, lru) {
		u64 *w = (u64 *)page_address(p);
		for (int i : probe_words)
			if (w[i] != pattern(page_to_pfn(p), i))
				bad++;
		list_del(&p->lru);
		__free_page(p);
	}
	KEXPECT(bad == 0);
	drain_local_pages(nullptr);
	// Frees from earlier work (RCU, delayed mm drops) may land meanwhile,
	// and a thread that woke may hold a page briefly: nothing may be lost.
	unsigned long after = (unsigned long)ktest_exact_free_pages();
	for (int i = 0; i < 50 && after < before && ktest_in_thread(); i++) {
		synchronize_rcu();
		msleep(10);
		drain_local_pages(nullptr);
		after = (unsigned long)ktest_exact_free_pages();
	}
	KEXPECT(after >= before);
	KEXPECT(!test_taint(TAINT_BAD_PAGE));
	printk(KERN_INFO "ktest: took and returned %lu of %lu free pages\n", n, before);
}

KTEST(page_alloc_orders_are_aligned)
{
	static const unsigned orders[] = {0, 3, 9};
	for (unsigned order : orders) {
		page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
		KEXPECT(p != nullptr);
		if (!p)
			continue;
		KEXPECT((page_to_pfn(p) & ((1UL << order) - 1)) == 0);
		__free_pages(p, order);
	}
}

// A write of "percpu_pagelist_fraction" re-sizes every online processor's
// sets at once; a value below 8 is refused and changes nothing.
KTEST(page_alloc_pagelist_fraction_file_resizes_the_sets)
{
	if (!current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	static per_cpu_pages saved[MAX_NR_ZONES][NR_CPUS];
	struct zone *zone;
	for_each_populated_zone(zone)
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			saved[zone_idx(zone)][cpu] = zone->pageset[cpu].pcp;
	int saved_fraction = percpu_pagelist_fraction;

	KEXPECT(sys_mkdir("/ktpf", 0755) == 0);
	KEXPECT(sys_mount((char *)"proc", (char *)"/ktpf", (char *)"proc", 0, nullptr) == 0);
	static const char path[] = "/ktpf/sys/vm/percpu_pagelist_fraction";
	KEXPECT(write_text(path, "7") == -EINVAL);
	KEXPECT(percpu_pagelist_fraction == saved_fraction);
	KEXPECT(write_text(path, "8") == 1);
	KEXPECT(percpu_pagelist_fraction == 8);
	for_each_populated_zone(zone) {
		int high = (int)(zone->present_pages / 8);
		int batch = high / 4 > 96 ? 96 : (high / 4 < 1 ? 1 : high / 4);
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_online(cpu))
				continue;
			KEXPECT(zone->pageset[cpu].pcp.high == high);
			KEXPECT(zone->pageset[cpu].pcp.batch == batch);
		}
	}

	// Back to the sizes of before; the sets may have grown meanwhile.
	percpu_pagelist_fraction = saved_fraction;
	for_each_populated_zone(zone)
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
			zone->pageset[cpu].pcp.high = saved[zone_idx(zone)][cpu].high;
			zone->pageset[cpu].pcp.batch = saved[zone_idx(zone)][cpu].batch;
		}
	drain_all_pages();
	KEXPECT(sys_umount((char *)"/ktpf", 0) == 0);
	KEXPECT(sys_rmdir("/ktpf") == 0);
}
