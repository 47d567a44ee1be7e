// The LRU lists on the real machine: the per-processor vectors of a
// processor taken offline, and the unevictable accounting of pages that
// reclaim puts back.
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/gfp.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/page-flags.h"
#include "vorix/sched.h"
#include "vorix/swap.h"
#include "vorix/vmstat.h"

namespace {

struct on_cpu_work {
	page *added;	/* queued on the add vector */
	page *rotated;	/* queued on the rotate vector */
	completion done;
};

int queue_on_this_cpu(void *data)
{
	auto *w = (on_cpu_work *)data;
	lru_cache_add_lru(w->added, LRU_INACTIVE_FILE);
	rotate_reclaimable_page(w->rotated);
	complete(&w->done);
	ktest_sleep_until_stopped();
	return 0;
}

unsigned long event(enum vm_event_item e)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[e];
}

}  // namespace

// Pages left in the vectors of a processor that goes offline reach the
// lists: nothing drains that processor any more, lru_add_drain_all
// included. Needs two processors (mm.cmake runs it so).
KTEST_THREADED(lru_vectors_of_an_offline_processor_reach_the_lists)
{
	if (!cpu_online(1))
		KTEST_SKIP("one processor");
	page *added = alloc_page(GFP_HIGHUSER_MOVABLE);
	page *rotated = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(added && rotated);
	if (!added || !rotated)
		return;
	// The rotated page is an idle inactive one, on its list.
	lru_cache_add_lru(rotated, LRU_INACTIVE_FILE);
	lru_add_drain();
	KEXPECT(PageLRU(rotated));
	int rotated_count = page_count(rotated);

	on_cpu_work w = {added, rotated, {}};
	init_completion(&w.done);
	task_struct *t = kthread_create(queue_on_this_cpu, &w, "ktest-lru1");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	kthread_bind(t, 1);
	wake_up_process(t);
	wait_for_completion(&w.done);
	(void)kthread_stop(t);
	KEXPECT(!PageLRU(added));
	KEXPECT(page_count(rotated) == rotated_count + 1);

	KEXPECT(cpu_down(1) == 0);
	KEXPECT(PageLRU(added));
	KEXPECT(page_count(added) == 1);	/* the vector's reference went */
	KEXPECT(page_count(rotated) == rotated_count);
	KEXPECT(cpu_up(1) == 0);

	put_page(added);	/* off its list and freed */
	put_page(rotated);
}

// putback_lru_page counts a page that leaves the unevictable state as
// rescued and one that enters it as culled; one that stays is neither.
KTEST(putback_counts_rescued_and_culled_pages)
{
	page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(pg);
	if (!pg)
		return;
	struct table_row {
		bool mlocked;		/* before the put-back */
		long culled, rescued;	/* events expected */
		bool unevictable;	/* where it went */
	} rows[] = {
		{true, 1, 0, true},	/* isolated evictable, now locked */
		{true, 0, 0, true},	/* on the unevictable list, still locked */
		{false, 0, 1, false},	/* unlocked meanwhile */
		{false, 0, 0, false},	/* evictable, stays so */
	};
	get_page(pg);	/* the first put-back's "isolation" reference */
	for (unsigned i = 0; i < ARRAY_SIZE(rows); i++) {
		const table_row &r = rows[i];
		if (i)
			KEXPECT(isolate_lru_page(pg) == 0);
		if (r.mlocked)
			SetPageMlocked(pg);
		else
			ClearPageMlocked(pg);
		unsigned long culled = event(UNEVICTABLE_PGCULLED), rescued = event(UNEVICTABLE_PGRESCUED);
		putback_lru_page(pg);
		lru_add_drain();
		KEXPECT((long)(event(UNEVICTABLE_PGCULLED) - culled) == r.culled);
		KEXPECT((long)(event(UNEVICTABLE_PGRESCUED) - rescued) == r.rescued);
		KEXPECT(PageLRU(pg));
		KEXPECT(!!PageUnevictable(pg) == r.unevictable);
		KEXPECT(page_count(pg) == 1);
	}
	put_page(pg);
}
