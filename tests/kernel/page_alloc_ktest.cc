// The page allocator on the real machine: everything that is free can be
// taken, keeps what was written to it, and goes back without loss.
#include "ktest_mm.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/timer.h"
#include "vorix/vmstat.h"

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
