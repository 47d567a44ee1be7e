// The per-node kswapd thread: woken when a zone falls below its low
// watermark, it reclaims until every zone is above its high one (or the
// soft limits of memory groups say where to take from first).
#include "mm/vmscan_internal.h"
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/cpuset.h"
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/memcontrol.h"
#include "vorix/notifier.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/swap.h"
#include "vorix/swap_token.h"
#include "vorix/vmstat.h"
#include "vorix/wait.h"
#include "vorix/writeback.h"

// The wanted order passes through kswapd_max_order: wakeup_kswapd raises it and wakes the sleeper
// on kswapd_wait, and kswapd picks it up and hands it to balance_pgdat. That function sweeps the
// zones at falling priority, which means rising pressure, shrinking page lists and slab caches,
// and starts afresh until the zones pass or the populated ones are all marked unreclaimable.
// Set-up has a fixed order: kswapd_init prepares the wait queue before kswapd_run starts the
// thread that sleeps on it.
__BEGIN_C
void set_freezable(void);
bool freezing(task_struct *p);
bool try_to_freeze(void);
__END_C

static unsigned long balance_pgdat(pg_data_t *pgdat, int order)
{
	int all_zones_ok;
	int priority;
	int i;
	unsigned long total_scanned;
	reclaim_state *rs = current->reclaim_state;
	scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.swappiness = vm_swappiness;
	sc.order = order;
	int temp_priority[MAX_NR_ZONES];

// Each restart clears the counters, so the returned count covers the last round only.
loop_again:
	total_scanned = 0;
	sc.nr_reclaimed = 0;
	sc.may_writepage = !laptop_mode;
	count_vm_event(PAGEOUTRUN);
	// Zones this round never scans keep DEF_PRIORITY, and the loop at out copies these values to
	// prev_priority.
	for (i = 0; i < pgdat->nr_zones; i++)
		temp_priority[i] = DEF_PRIORITY;

	for (priority = DEF_PRIORITY; priority >= 0; priority--) {
		int end_zone = 0;
		unsigned long lru_pages = 0;

		if (!priority)
			disable_swap_token();

		all_zones_ok = 1;
		// Searches from the top for the highest zone short of its high mark. If zone 2 passes and
		// zone 1 fails, end_zone is 1 and only zones 0 and 1 are reclaimed. Running off the bottom
		// leaves i at -1, so nothing needs work.
		for (i = pgdat->nr_zones - 1; i >= 0; i--) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			// A zone marked unreclaimable still gets one light try per round, at DEF_PRIORITY, so
			// that it can recover.
			if (zone_unreclaimable(zone) && priority != DEF_PRIORITY)
				continue;
			if (inactive_anon_is_low(zone, &sc))
				shrink_active_list(SWAP_CLUSTER_MAX, zone, &sc, priority, 0);
			if (!zone_watermark_ok(zone, order, high_wmark_pages(zone), 0, 0)) {
				end_zone = i;
				break;
			}
		}
		if (i < 0)
			goto out;

		for (i = 0; i <= end_zone; i++)
			lru_pages += zone_reclaimable_pages(pgdat->node_zones + i);

		for (i = 0; i <= end_zone; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			if (zone_unreclaimable(zone) && priority != DEF_PRIORITY)
				continue;
			// Passing end_zone makes a lower zone also keep the reserve it holds back from
			// allocations aimed at that higher zone.
			if (!zone_watermark_ok(zone, order, high_wmark_pages(zone), end_zone, 0))
				all_zones_ok = 0;
			temp_priority[i] = priority;
			sc.nr_scanned = 0;
			if (zone->prev_priority > priority)
				zone->prev_priority = priority;
			// Pages freed for a group over its soft limit are not this
			// pass's: counting them would end the pass early.
			(void)mem_cgroup_soft_limit_reclaim(zone, order, sc.gfp_mask, 0, i);
			// A zone already past its high mark is still shrunk, up to eight times the mark, so
			// that neighbouring zones age at similar rates. With a mark of 100 pages, shrinking
			// stops at 800.
			if (!zone_watermark_ok(zone, order, 8 * high_wmark_pages(zone), end_zone, 0))
				shrink_zone(priority, zone, &sc);
			if (rs)
				rs->reclaimed_slab = 0;
			unsigned long nr_slab = shrink_slab(sc.nr_scanned, GFP_KERNEL, lru_pages);
			if (rs)
				sc.nr_reclaimed += rs->reclaimed_slab;
			total_scanned += sc.nr_scanned;
			if (test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags))
				continue;
			// With 1000 reclaimable pages, the zone is given up once 6000 were scanned and the
			// slab caches yielded nothing.
			if (nr_slab == 0 && zone_pages_scanned(zone) >= zone_reclaimable_pages(zone) * 6)
				set_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
			// Much scanning for little gain suggests dirty pages, so writing is allowed even in
			// laptop mode. With 60 pages reclaimed, the second test needs more than 90 scanned.
			if (total_scanned > SWAP_CLUSTER_MAX * 2 &&
			    total_scanned > sc.nr_reclaimed + sc.nr_reclaimed / 2)
				sc.may_writepage = 1;
		}
		if (all_zones_ok)
			break;
		// The first three priorities never wait; after them, a pause gives writes in flight time
		// to finish.
		if (total_scanned && priority < DEF_PRIORITY - 2)
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
		// Enough was freed: leave the loop so that a restart begins again at the gentlest
		// priority.
		if (sc.nr_reclaimed >= SWAP_CLUSTER_MAX)
			break;
	}
out:
	for (i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = pgdat->node_zones + i;
		zone->prev_priority = temp_priority[i];
	}
	if (!all_zones_ok) {
		// Every zone is beyond help: looping again would only spin.
		// Sleep until an allocation wakes us (pages freed into a zone
		// clear its mark).
		bool all_unreclaimable = true;
		for (i = 0; i < pgdat->nr_zones; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (populated_zone(zone) && !zone_unreclaimable(zone))
				all_unreclaimable = false;
		}
		if (all_unreclaimable)
			return sc.nr_reclaimed;
		cond_resched();
		try_to_freeze();
		// High-order balance may be impossible (fragmentation): retry
		// at order 0 once even the lowest priority freed too little.
		if (sc.nr_reclaimed < SWAP_CLUSTER_MAX)
			order = sc.order = 0;
		goto loop_again;
	}
	return sc.nr_reclaimed;
}

// The one node holds every processor.
static const cpumask *node_cpus(int) { return cpu_possible_mask; }

static int kswapd(void *p)
{
	unsigned long order = 0;
	pg_data_t *pgdat = (pg_data_t *)p;
	task_struct *tsk = current;
	reclaim_state rs = {0};

	if (!cpumask_empty(node_cpus(pgdat->node_id)))
		(void)set_cpus_allowed_ptr(tsk, node_cpus(pgdat->node_id));
	// balance_pgdat reads the slab count through this pointer. rs may live on the stack because
	// the loop below never ends.
	tsk->reclaim_state = &rs;
	// PF_MEMALLOC keeps the thread's own allocations from entering reclaim again.
	tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
	set_freezable();

	for (;;) {
		unsigned long new_order;
		DEFINE_WAIT(wait);

		// Queueing before the order is read means a wake-up arriving in between makes schedule
		// return instead of being lost.
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
		new_order = (unsigned long)pgdat->kswapd_max_order;
		pgdat->kswapd_max_order = 0;
		// After balancing at order 3, a request for 5 made meanwhile is served at once; one for 3
		// or less leads to sleep.
		if (order < new_order) {
			order = new_order;
		} else {
			if (!freezing(current))
				schedule();
			order = (unsigned long)pgdat->kswapd_max_order;
		}
		finish_wait(&pgdat->kswapd_wait, &wait);

		if (!try_to_freeze())
			balance_pgdat(pgdat, (int)order);
	}
	return 0;
}

extern "C" void wakeup_kswapd(struct zone *zone, int order)
{
	if (!populated_zone(zone))
		return;
	pg_data_t *pgdat = zone->zone_pgdat;
	if (zone_watermark_ok(zone, order, low_wmark_pages(zone), 0, 0))
		return;
	// Recorded before the sleeper check, so a thread busy balancing finds the larger order on its
	// next pass.
	if (pgdat->kswapd_max_order < order)
		pgdat->kswapd_max_order = order;
	if (!cpuset_node_allowed_hardwall(pgdat->node_id, GFP_KERNEL))
		return;
	if (!pgdat->kswapd || !waitqueue_set_up(&pgdat->kswapd_wait))
		return;
	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	wake_up_interruptible(&pgdat->kswapd_wait);
}

extern "C" int kswapd_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (pgdat->kswapd)
		return 0;
	task_struct *t = kthread_run(kswapd, pgdat, "kswapd%d", nid);
	if (IS_ERR(t)) {
		// Without it, nothing balances the zones in the background.
		BUG_ON(system_state == SYSTEM_BOOTING);
		printk("Failed to start kswapd on node %d\n", nid);
		return -1;
	}
	pgdat->kswapd = t;
	return 0;
}

// A processor coming online may run its node's kswapd again.
static int cpu_callback(notifier_block *, unsigned long action, void *)
{
	if (action == CPU_ONLINE || action == CPU_ONLINE_FROZEN) {
		pg_data_t *pgdat = NODE_DATA(0);
		const cpumask *mask = node_cpus(pgdat->node_id);
		// The search from -1 yields the first online processor in the mask, or at least nr_cpu_ids
		// if there is none.
		if (pgdat->kswapd && cpumask_next_and(-1, cpu_online_mask, mask) < (int)nr_cpu_ids)
			(void)set_cpus_allowed_ptr(pgdat->kswapd, mask);
	}
	return NOTIFY_OK;
}

static notifier_block kswapd_cpu_nb = {
	.notifier_call = cpu_callback,
	.next = nullptr,
	.priority = 0,
};

extern "C" int kswapd_init(void)
{
	swap_setup();
	init_waitqueue_head(&NODE_DATA(0)->kswapd_wait);
	int ret = kswapd_run(0) ? -1 : 0;
	(void)register_cpu_notifier(&kswapd_cpu_nb);
	return ret;
}
module_init(kswapd_init);
