// The LRU lists on the real machine: the per-processor vectors of a
// processor taken offline, the unevictable accounting of pages that
// reclaim puts back, the buffer heads that ageing strips, and a memory
// group's lists kept in step when reclaim passes a page being freed.
#include "ktest_mm.h"
#include "mm/memcontrol_internal.h"
#include "mm/vmscan_internal.h"
#include "vorix/buffer_head.h"
#include "vorix/cgroup.h"
#include "vorix/completion.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/memcontrol.h"
#include "vorix/mount.h"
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

static scan_control global_scan()
{
	scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.swappiness = vm_swappiness;
	return sc;
}

// With more buffer heads than their limit, ageing an active list takes
// them off the pages it moves, which are not freed and would keep them.
static const address_space_operations strip_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
};
static super_block strip_sb;
static inode strip_inode;

KTEST(ageing_strips_buffer_heads_over_their_limit)
{
	address_space *m = ktest_mapping(&strip_inode, &strip_sb, &strip_aops, 10);
	spin_lock_init(&m->private_lock);	/* the buffers' list lock */
	page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(pg);
	if (!pg)
		return;
	__SetPageLocked(pg);
	KEXPECT(add_to_page_cache_locked(pg, m, 0, GFP_KERNEL) == 0);
	SetPageUptodate(pg);
	create_empty_buffers(pg, 1024, 0);
	unlock_page(pg);
	lru_cache_add_lru(pg, LRU_ACTIVE_FILE);
	lru_add_drain();
	KEXPECT(PageLRU(pg) && PageActive(pg) && page_has_private(pg));

	struct zone *zone = page_zone(pg);
	scan_control sc = global_scan();
	int saved = buffer_heads_over_limit;
	buffer_heads_over_limit = 1;
	// The whole active list, so that it reaches this page at its head.
	shrink_active_list(zone_page_state(zone, NR_ACTIVE_FILE) + 1, zone, &sc, DEF_PRIORITY, 1);
	buffer_heads_over_limit = saved;
	KEXPECT(PageLRU(pg) && !PageActive(pg));
	KEXPECT(!page_has_private(pg));

	put_page(pg);
	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
}

// Reclaim that finds a page being freed (count 0, still listed) at the
// tail of a zone's list puts it at the head, in its group's list as well:
// left at the group's tail, group reclaim would find it first again.
static const address_space_operations group_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
};
static super_block group_sb;
static inode group_inode;

KTEST(reclaim_moves_a_page_being_freed_in_its_group_list_too)
{
	vfsmount *mnt = do_kern_mount("cgroup", 0, "none", (void *)"memory");
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	KEXPECT(cgroup_clone(current, &mem_cgroup_subsys, "lru") == 0);
	mem_cgroup *mem = mem_cgroup_from_task(current);
	KEXPECT(mem && mem != root_mem_cgroup);
	if (!mem || mem == root_mem_cgroup)
		return;
	{
		address_space *m = ktest_mapping(&group_inode, &group_sb, &group_aops, 0);
		// A kernel thread's page cache is charged through init_mm's owner.
		task_struct *owner = init_mm.owner;
		init_mm.owner = current;
		page *p[2] = {};
		for (unsigned long i = 0; i < 2; i++) {
			p[i] = alloc_page(GFP_HIGHUSER_MOVABLE);
			KEXPECT(p[i] && add_to_page_cache_lru(p[i], m, i, GFP_KERNEL) == 0);
			SetPageUptodate(p[i]);
			unlock_page(p[i]);
		}
		init_mm.owner = owner;
		lru_add_drain();
		struct zone *zone = page_zone(p[0]);
		KEXPECT(page_zone(p[1]) == zone);
		// The first activated is the tail of the group's active list.
		activate_page(p[0]);
		activate_page(p[1]);
		page_cgroup *pc = page_cgroup_of(p[0]);
		list_head *group_list = &mem->zoneinfo[zone_idx(zone)].lists[LRU_ACTIVE_FILE];
		list_head *zone_list = &zone->lru[LRU_ACTIVE_FILE].list;
		KEXPECT(pc && group_list->prev == &pc->lru);

		// At the zone's tail, its count gone as in a last put_page that
		// waits for lru_lock.
		spin_lock_irq(&zone->lru_lock);
		list_move_tail(&p[0]->lru, zone_list);
		int count = page_count(p[0]);
		set_page_count(p[0], 0);
		spin_unlock_irq(&zone->lru_lock);
		scan_control sc = global_scan();
		shrink_active_list(1, zone, &sc, DEF_PRIORITY, 1);
		set_page_count(p[0], count);
		KEXPECT(PageLRU(p[0]) && zone_list->next == &p[0]->lru);
		KEXPECT(group_list->next == &pc->lru);

		for (page *pg : p)
			put_page(pg);
		truncate_inode_pages(m, 0);
		KEXPECT(m->nrpages == 0);
	}
	// Back to the top, the group removed and the hierarchy unmounted.
	cgroup *grp = task_cgroup(current, mem_cgroup_subsys_id);
	cgroup_lock();
	KEXPECT(cgroup_attach_task(grp->parent, current) == 0);
	cgroup_unlock();
	dentry *d = dget(grp->dentry);
	inode *dir = d->d_parent->d_inode;
	mutex_lock(&dir->i_mutex);
	KEXPECT(vfs_rmdir(dir, d) == 0);
	mutex_unlock(&dir->i_mutex);
	dput(d);
	mntput(mnt);
}
