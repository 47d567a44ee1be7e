// The LRU lists on the real machine: the per-processor vectors of a
// processor taken offline.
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
