// The memory controller's groups: their life, reclaim inside a group and
// across its subtree, emptying a group into its parent, and the control
// files.
#include "mm/memcontrol_internal.h"
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/eventfd.h"
#include "vorix/rcupdate.h"
#include "vorix/errno.h"
#include "vorix/int_sqrt.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/rmap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/sort.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/vmalloc.h"

extern "C" {
// Makes and frees the groups, reclaims within them and serves their control files. Work on a
// subtree goes by css id, one referenced group at a time, in mem_cgroup_walk_tree and in the
// victim cursor of mem_cgroup_hierarchical_reclaim. That reclaim is started by a refused charge, a
// lowered limit or a zone's soft-limit pass, which takes its groups from a tree per zone kept
// current by the charge path's event checks. Removal moves the pages left to the parent and drops
// the group's first reference; the memory goes an RCU grace period after the last holder lets go.
extern int vm_swappiness;
int __isolate_lru_page(page *page, int mode, int file);
}

// Makes the comparison of the two limits and the setting of one a single step, so that two writers
// cannot leave the memory limit above the memsw limit.
static DEFINE_MUTEX(set_limit_mutex);

// Calls fn for the group and, with hierarchy, every live group below it
// in ascending id order; the first nonzero result ends the walk. Ids, not
// the groups' lists: no cgroup_mutex on the charge path.
template <typename Fn> static int mem_cgroup_walk_tree(mem_cgroup *root, Fn fn)
{
	// The caller must keep root alive: no reference is taken here.
	if (!root->use_hierarchy)
		return fn(root);
	// Ids start at 1, as 0 stands for no group.
	int ret = 0, nextid = 1;
	cgroup_subsys_state *css;
	do {
		int found = 0;
		mem_cgroup *mem = nullptr;
		rcu_read_lock();
		css = css_get_next(&mem_cgroup_subsys, nextid, &root->css, &found);
		// A group being removed is passed over, and the walk goes on behind its id.
		if (css && css_tryget(css))
			mem = container_of(css, mem_cgroup, css);
		rcu_read_unlock();
		if (mem) {
			// Runs outside the read section with the group held by a reference.
			ret = fn(mem);
			css_put(&mem->css);
		}
		// Ids 1, 4 and 7 are visited with nextid 1, 2 and 5; the look-up from 8 finds none and
		// ends the loop.
		nextid = found + 1;
	} while (!ret && css);
	return ret;
}

extern "C" void mem_cgroup_record_last_oom(mem_cgroup *mem)
{
	(void)mem_cgroup_walk_tree(mem, [](mem_cgroup *m) {
		// Marks the whole subtree, since mem_cgroup_oom_called looks only at the group of the task
		// itself.
		m->last_oom_jiffies = jiffies;
		return 0;
	});
}

static u64 mem_cgroup_usage(mem_cgroup *mem, bool swap)
{
	// The top group is never charged itself, so its usage is summed from the page statistics
	// instead; every other group has its counter.
	if (!mem_cgroup_is_root(mem))
		return res_counter_read_u64(swap ? &mem->memsw : &mem->res, RES_USAGE);
	s64 pages = 0;
	(void)mem_cgroup_walk_tree(mem, [&](mem_cgroup *m) {
		pages += mem_cgroup_read_stat(m, MEM_CGROUP_STAT_CACHE) + mem_cgroup_read_stat(m, MEM_CGROUP_STAT_RSS);
		if (swap)
			pages += mem_cgroup_read_stat(m, MEM_CGROUP_STAT_SWAPOUT);
		return 0;
	});
	// The per-processor sums are read without a lock and can come out below zero, which would be a
	// huge number as u64. Five pages of 4096 bytes give 20480.
	return pages > 0 ? (u64)pages * PAGE_SIZE : 0;
}

// ---- reclaim services ----

extern "C" unsigned long mem_cgroup_isolate_pages(unsigned long nr, list_head *dst, unsigned long *scanned, int order,
						  int mode, struct zone *z, mem_cgroup *mem_cont, int active, int file)
	__requires(z->lru_lock)
{
	BUG_ON(!mem_cont);
	// file and active are 0 or 1 and choose one of the four evictable lists.
	int lru = LRU_FILE * file + active;
	mem_cgroup_per_zone *mz = &mem_cont->zoneinfo[zone_idx(z)];
	list_head *src = &mz->lists[lru];
	unsigned long nr_taken = 0, scan = 0;
	// Goes from the tail, where the oldest entries are, as new ones are added at the head. The
	// previous entry is saved first because the body may move the current one away.
	for (list_head *pos = src->prev, *prev = pos->prev; pos != src && scan < nr; pos = prev, prev = pos->prev) {
		page_cgroup *pc = list_entry(pos, page_cgroup, lru);
		// An uncharged page can stay on the list until it leaves the LRU. Such entries do not use
		// up the scan budget.
		if (unlikely(!PageCgroupUsed(pc)))
			continue;
		page *page = pc->page;
		if (unlikely(!PageLRU(page)))
			continue;
		scan++;
		int ret = __isolate_lru_page(page, mode, file);
		if (ret == 0) {
			list_move(&page->lru, dst);
			// The page is on dst now, so its group must stop counting it as well.
			mem_cgroup_del_lru(page);
			nr_taken++;
		} else if (ret == -EBUSY) {
			// A busy page goes to the head, so that the next scan does not meet it first again.
			mem_cgroup_rotate_lru_list(page, page_lru(page));
		}
	}
	*scanned = scan;
	return nr_taken;
}

extern "C" int mem_cgroup_inactive_anon_is_low(mem_cgroup *memcg)
{
	unsigned long inactive = mem_cgroup_get_local_zonestat(memcg, LRU_INACTIVE_ANON);
	unsigned long active = mem_cgroup_get_local_zonestat(memcg, LRU_ACTIVE_ANON);
	// Turns pages into whole gigabytes: with 4 KB pages the shift is 18, and 1048576 pages give 4.
	unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
	unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;
	// At 4 GB the ratio is int_sqrt(40) = 6: with 140000 inactive pages and 908576 active ones,
	// 840000 is less than 908576 and the list is low. Below 1 GB the two are compared one to one.
	return inactive * ratio < active;
}

extern "C" int mem_cgroup_inactive_file_is_low(mem_cgroup *memcg)
{
	return mem_cgroup_get_local_zonestat(memcg, LRU_ACTIVE_FILE) >
	       mem_cgroup_get_local_zonestat(memcg, LRU_INACTIVE_FILE);
}

extern "C" void mem_cgroup_note_reclaim_priority(mem_cgroup *mem, int priority)
{
	spin_guard g(&mem->reclaim_param_lock);
	// Keeps the lowest priority reported; only mem_cgroup_record_reclaim_priority can raise it
	// again.
	if (priority < mem->prev_priority)
		mem->prev_priority = priority;
}

extern "C" void mem_cgroup_record_reclaim_priority(mem_cgroup *mem, int priority)
{
	spin_guard g(&mem->reclaim_param_lock);
	mem->prev_priority = priority;
}

static unsigned int get_swappiness(mem_cgroup *mem)
{
	// The top group follows the system-wide setting, not its own field.
	if (!mem->css.cgroup->parent)
		return (unsigned int)vm_swappiness;
	spin_guard g(&mem->reclaim_param_lock);
	return mem->swappiness;
}

// The next group of root's subtree to reclaim from by id, with a
// reference; the cursor is an id, so no pointer outlives its group.
static mem_cgroup *mem_cgroup_select_victim(mem_cgroup *root_mem)
{
	if (!root_mem->use_hierarchy) {
		// Referenced like any other victim, so the caller can drop it the same way in both cases.
		css_get(&root_mem->css);
		return root_mem;
	}
	mem_cgroup *ret = nullptr;
	while (!ret) {
		int found = 0;
		rcu_read_lock();
		spin_lock(&root_mem->reclaim_param_lock);
		int nextid = root_mem->last_scanned_child + 1;
		spin_unlock(&root_mem->reclaim_param_lock);
		// The read section must last from the look-up to the tryget, as only the reference keeps
		// the group afterwards.
		cgroup_subsys_state *css = css_get_next(&mem_cgroup_subsys, nextid, &root_mem->css, &found);
		if (css && css_tryget(css))
			ret = container_of(css, mem_cgroup, css);
		rcu_read_unlock();
		spin_lock(&root_mem->reclaim_param_lock);
		// Moves past the id found even when its tryget failed, so a dying group cannot hold up the
		// loop. At the end of the ids the cursor returns to 0 and the next look starts at 1.
		root_mem->last_scanned_child = css ? found : 0;
		spin_unlock(&root_mem->reclaim_param_lock);
	}
	return ret;
}

static u64 soft_limit_excess(res_counter *cnt) { return res_counter_soft_limit_excess(cnt); }

static bool soft_limit_check_under(mem_cgroup *mem) { return soft_limit_excess(&mem->res) == 0; }

// Reclaims from one group of the subtree after another. The result is nonzero when pages were
// freed or the limits have room, which charge_counters takes as leave to try again; with the
// shrink option it is the result of a single victim.
extern "C" int mem_cgroup_hierarchical_reclaim(mem_cgroup *root_mem, struct zone *zone, gfp_t gfp_mask,
					       unsigned long reclaim_options)
{
	bool noswap = reclaim_options & MEM_CGROUP_RECLAIM_NOSWAP;
	bool shrink = reclaim_options & MEM_CGROUP_RECLAIM_SHRINK;
	bool soft = reclaim_options & MEM_CGROUP_RECLAIM_SOFT;
	unsigned long excess = (unsigned long)(soft_limit_excess(&root_mem->res) >> PAGE_SHIFT);
	int total = 0, loop = 0;
	// The memory limit equals the memsw limit, so swapping out would not make room under the
	// latter.
	if (root_mem->memsw_is_minimum)
		noswap = true;
	for (;;) {
		mem_cgroup *victim = mem_cgroup_select_victim(root_mem);
		// Meeting the root again marks a full round. This is counted before the test for empty
		// groups, so that an empty root still ends the loop.
		if (victim == root_mem) {
			loop++;
			// Normally the second meeting ends it, so a group without hierarchy is reclaimed from
			// once. Soft reclaim goes on while it makes some progress but less than a quarter of
			// the excess: for 4000 pages over, until 1000 are freed or the root is met for the
			// 101st time.
			if (loop >= 2 && (!soft || !total || (unsigned long)total >= excess / 4 || loop > 100)) {
				css_put(&victim->css);
				break;
			}
		}
		if (!mem_cgroup_read_stat(victim, MEM_CGROUP_STAT_CACHE) &&
		    !mem_cgroup_read_stat(victim, MEM_CGROUP_STAT_RSS)) {
			css_put(&victim->css);
			continue;
		}
		unsigned int swappiness = get_swappiness(victim);
		// Soft reclaim serves one zone that is short of pages; a limit does not care which zone
		// the pages come from.
		int ret = soft ? (int)mem_cgroup_shrink_node_zone(victim, gfp_mask, noswap, swappiness, zone,
								  zone->zone_pgdat->node_id)
			       : (int)try_to_free_mem_cgroup_pages(victim, gfp_mask, noswap, swappiness);
		css_put(&victim->css);
		// The limit writer checks usage after each victim and does its own looping.
		if (shrink)
			return ret;
		total += ret;
		if (soft) {
			if (soft_limit_check_under(root_mem))
				return total;
		} else if (mem_cgroup_check_under_limit(root_mem)) {
			// The added 1 reports success even when nothing was reclaimed here but the group has
			// room again.
			return 1 + total;
		}
	}
	return total;
}

// ---- the soft-limit tree ----

// Per zone, the groups over their soft limit keyed by the excess; the
// rightmost is reclaimed from first.
struct mem_cgroup_tree_per_zone {
	struct rb_root root __guarded_by(lock);
	spinlock_t lock;
};

static constinit mem_cgroup_tree_per_zone soft_limit_tree[MAX_NR_ZONES];

static void __mem_cgroup_insert_exceeded(mem_cgroup_per_zone *mz, mem_cgroup_tree_per_zone *mctz, u64 excess)
	__requires(mctz->lock)
{
	// The key must not change while the record is linked, or the order breaks: callers remove the
	// record first, then insert it.
	if (mz->on_tree)
		return;
	mz->usage_in_excess = excess;
	// A group within its soft limit stays off the tree.
	if (!excess)
		return;
	rb_tree_node **p = &mctz->root.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		auto *other = rb_entry(parent, mem_cgroup_per_zone, tree_node);
		// Equal keys go right, so of two groups with the same excess the later one is found first.
		p = excess < other->usage_in_excess ? &(*p)->rb_left : &(*p)->rb_right;
	}
	rb_link_node(&mz->tree_node, parent, p);
	rb_insert_color(&mz->tree_node, &mctz->root);
	mz->on_tree = true;
}

static void __mem_cgroup_remove_exceeded(mem_cgroup_per_zone *mz, mem_cgroup_tree_per_zone *mctz)
	__requires(mctz->lock)
{
	if (!mz->on_tree)
		return;
	rb_erase(&mz->tree_node, &mctz->root);
	mz->on_tree = false;
}

static mem_cgroup *parent_mem_cgroup(mem_cgroup *mem)
{
	// Only counters chained at creation have a parent here, so this is null for a group whose
	// parent did not use hierarchy, whatever the directory tree says.
	return mem->res.parent ? container_of(mem->res.parent, mem_cgroup, res) : nullptr;
}

extern "C" void mem_cgroup_update_tree(mem_cgroup *mem, page *page)
{
	int zid = page_zonenum(page);
	mem_cgroup_tree_per_zone *mctz = &soft_limit_tree[zid];
	// A charge raises every chained ancestor's usage too, so their places in the tree are brought
	// up to date as well.
	for (; mem; mem = parent_mem_cgroup(mem)) {
		mem_cgroup_per_zone *mz = &mem->zoneinfo[zid];
		u64 excess = soft_limit_excess(&mem->res);
		// A group under its limit and off the tree needs no change, which spares the lock in the
		// common case.
		if (excess || mz->on_tree) {
			unsigned long flags;
			spin_lock_irqsave(&mctz->lock, flags);
			__mem_cgroup_remove_exceeded(mz, mctz);
			__mem_cgroup_insert_exceeded(mz, mctz, excess);
			spin_unlock_irqrestore(&mctz->lock, flags);
		}
	}
}

// The records lie inside the group, so they must be off all trees before its memory goes.
static void mem_cgroup_remove_from_trees(mem_cgroup *mem)
{
	for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
		mem_cgroup_tree_per_zone *mctz = &soft_limit_tree[zid];
		unsigned long flags;
		spin_lock_irqsave(&mctz->lock, flags);
		__mem_cgroup_remove_exceeded(&mem->zoneinfo[zid], mctz);
		spin_unlock_irqrestore(&mctz->lock, flags);
	}
}

// Tree lock held: the largest record still over its limit, off the tree
// and with a group reference.
static mem_cgroup_per_zone *__mem_cgroup_largest_soft_limit_node(mem_cgroup_tree_per_zone *mctz)
	__requires(mctz->lock)
{
	for (;;) {
		rb_tree_node *rb = rb_last(&mctz->root);
		if (!rb)
			return nullptr;
		auto *mz = rb_entry(rb, mem_cgroup_per_zone, tree_node);
		// Taken off even when the test below rejects it, so the loop comes to an end. A rejected
		// group returns with a later mem_cgroup_update_tree.
		__mem_cgroup_remove_exceeded(mz, mctz);
		// The excess is read afresh, as the key may be old. The reference is tried last, so a
		// rejected record leaves none behind.
		if (soft_limit_excess(&mz->mem->res) && css_tryget(&mz->mem->css))
			return mz;
	}
}

extern "C" unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask, int nid, int zid)
{
	(void)nid;
	// Only single-page requests take this way.
	if (!mem_cgroup_ready || order > 0 || zid < 0 || zid >= MAX_NR_ZONES)
		return 0;
	mem_cgroup_tree_per_zone *mctz = &soft_limit_tree[zid];
	unsigned long nr_reclaimed = 0, flags;
	mem_cgroup_per_zone *mz, *next_mz = nullptr;
	int loop = 0;
	do {
		// Chosen in the last round and already referenced.
		if (next_mz) {
			mz = next_mz;
		} else {
			spin_lock_irqsave(&mctz->lock, flags);
			mz = __mem_cgroup_largest_soft_limit_node(mctz);
			spin_unlock_irqrestore(&mctz->lock, flags);
		}
		if (!mz)
			break;
		int reclaimed = mem_cgroup_hierarchical_reclaim(mz->mem, zone, gfp_mask, MEM_CGROUP_RECLAIM_SOFT);
		nr_reclaimed += reclaimed > 0 ? reclaimed : 0;
		spin_lock_irqsave(&mctz->lock, flags);
		next_mz = nullptr;
		// Nothing freed so far: another group is picked while mz is off the tree, so that the next
		// round does not return to it.
		if (!nr_reclaimed) {
			// The same group found again was just taken off: the next
			// look finds another or none.
			while ((next_mz = __mem_cgroup_largest_soft_limit_node(mctz)) == mz)
				css_put(&next_mz->mem->css);
		}
		__mem_cgroup_remove_exceeded(mz, mctz);
		// Goes back with its present excess, or stays off when reclaim brought it under the limit.
		__mem_cgroup_insert_exceeded(mz, mctz, soft_limit_excess(&mz->mem->res));
		spin_unlock_irqrestore(&mctz->lock, flags);
		// Last, since the record just inserted belongs to this group.
		css_put(&mz->mem->css);
		loop++;
		// Gives up when no other group is left or after three groups that yielded nothing.
		if (!nr_reclaimed && (!next_mz || loop > 2))
			break;
	} while (!nr_reclaimed);
	// Picked for a round that did not come.
	if (next_mz)
		css_put(&next_mz->mem->css);
	return nr_reclaimed;
}


// ---- group life ----

static mem_cgroup *mem_cgroup_alloc(void)
{
	size_t size = sizeof(mem_cgroup);
	// The memory must be zeroed: statistics, list counts, on_tree and the threshold pointers all
	// start from that. A group of a page or more comes from vmalloc.
	auto *mem = (mem_cgroup *)(size < PAGE_SIZE ? kzalloc(size, GFP_KERNEL) : vzalloc(size));
	return mem;
}

static void mem_cgroup_vfree_work(work_item *work) { vfree(container_of(work, mem_cgroup, free_work)); }

static void mem_cgroup_free_rcu(rcu_head *head)
{
	mem_cgroup *mem = container_of(head, mem_cgroup, rcu);
	// Must be the same size test as in mem_cgroup_alloc, so each group goes back to its allocator.
	// The vmalloc case is passed to a work item, as vfree may sleep and an RCU callback may not.
	if constexpr (sizeof(mem_cgroup) < PAGE_SIZE) {
		kfree(mem);
	} else {
		INIT_WORK(&mem->free_work, mem_cgroup_vfree_work);
		(void)schedule_work(&mem->free_work);
	}
}

// The last reference may go under swap_lock: nothing here sleeps.
static void __mem_cgroup_free(mem_cgroup *mem)
{
	mem_cgroup_remove_from_trees(mem);
	free_css_id(&mem_cgroup_subsys, &mem->css);
	// Look-ups by id may still hold the pointer in a read section, so the memory waits for a grace
	// period.
	call_rcu(&mem->rcu, mem_cgroup_free_rcu);
}

// A chained child holds a reference on its parent, so the last put of the child may free the
// parent as well. The loop climbs instead of recursing, whatever the depth.
extern "C" void mem_cgroup_put(mem_cgroup *mem)
{
	while (mem && atomic_dec_and_test(&mem->refcnt)) {
		mem_cgroup *parent = nullptr;
		// Read before the free, as the group must not be touched after it.
		if (mem->res.parent)
			parent = container_of(mem->res.parent, mem_cgroup, res);
		__mem_cgroup_free(mem);
		mem = parent;
	}
}

// The root group is being made: nothing reaches the trees yet.
static void soft_limit_trees_set_up() __no_lock_analysis
{
	for (auto &t : soft_limit_tree) {
		t.root.rb_node = nullptr;
		spin_lock_init(&t.lock);
	}
}

// The group is not linked in yet: nobody else reaches its parameters.
static void reclaim_params_set_up(mem_cgroup *mem, mem_cgroup *parent) __no_lock_analysis
{
	mem->last_scanned_child = 0;
	spin_lock_init(&mem->reclaim_param_lock);
	// Copied once: a later change in the parent does not reach existing children.
	if (parent)
		mem->swappiness = get_swappiness(parent);
}

static cgroup_subsys_state *mem_cgroup_create(cgroup_subsys *, cgroup *cont)
{
	mem_cgroup *mem = mem_cgroup_alloc();
	if (!mem)
		return ERR_PTR(-ENOMEM);
	for (auto &mz : mem->zoneinfo) {
		for (auto &l : mz.lists)
			INIT_LIST_HEAD(&l);
		// Lets a record found in a soft-limit tree lead back to its group.
		mz.mem = mem;
	}
	mem_cgroup *parent = nullptr;
	if (!cont->parent) {
		// Without a parent this is the top group, and what all groups share is set up along with
		// it.
		soft_limit_trees_set_up();
		root_mem_cgroup = mem;
		// The top group is made even when the controller is off; no
		// swap slot may then keep an owner table.
		do_swap_account = !mem_cgroup_disabled() && really_do_swap_account;
	} else {
		parent = mem_cgroup_from_cont(cont->parent);
		mem->use_hierarchy = parent->use_hierarchy;
	}
	// Chained counters pass each charge up to the ancestors, so a parent's limit covers the child.
	// They point into the parent, which is why it is held until the child is freed.
	if (parent && parent->use_hierarchy) {
		res_counter_init(&mem->res, &parent->res);
		res_counter_init(&mem->memsw, &parent->memsw);
		mem_cgroup_get(parent);
	} else {
		// Without hierarchy the group counts alone, and its usage does not show in the parent.
		res_counter_init(&mem->res, nullptr);
		res_counter_init(&mem->memsw, nullptr);
	}
	// A new group has had no OOM kill: start outside the grace period that
	// follows one.
	mem->last_oom_jiffies = jiffies - HZ;
	reclaim_params_set_up(mem, parent);
	// Dropped by mem_cgroup_destroy.
	atomic_set(&mem->refcnt, 1);
	mutex_init(&mem->thresholds_lock);
	return &mem->css;
}

static int mem_cgroup_force_empty(mem_cgroup *mem, bool free_all);

static int mem_cgroup_pre_destroy(cgroup_subsys *, cgroup *cont)
{
	// Moves the pages to the parent and reclaims only if the parent has no room for them.
	return mem_cgroup_force_empty(mem_cgroup_from_cont(cont), false);
}

// The structure may live on, held by swap slots, children or thresholds.
static void mem_cgroup_destroy(cgroup_subsys *, cgroup *cont) { mem_cgroup_put(mem_cgroup_from_cont(cont)); }

// A move waits for a running group OOM handling; charges stay behind.
static void mem_cgroup_move_task(cgroup_subsys *, cgroup *, cgroup *, task_struct *, bool)
{
	mutex_lock(&memcg_tasklist);
	mutex_unlock(&memcg_tasklist);
}

// ---- emptying a group ----

static int mem_cgroup_move_account(page_cgroup *pc, mem_cgroup *from, mem_cgroup *to)
{
	int ret = -EINVAL;
	lock_page_cgroup(pc);
	if (PageCgroupUsed(pc) && pc->mem_cgroup == from) {
		page *page = pc->page;
		if (!mem_cgroup_is_root(from))
			res_counter_uncharge(&from->res, PAGE_SIZE);
		mem_cgroup_charge_statistics(from, pc, false);
		// A later unmapping is counted for the new owner, so the mapped count has to move along
		// with the page.
		if (page_mapped(page) && !PageAnon(page)) {
			preempt_disable();
			from->stat[raw_smp_processor_id()].count[MEM_CGROUP_STAT_FILE_MAPPED]--;
			to->stat[raw_smp_processor_id()].count[MEM_CGROUP_STAT_FILE_MAPPED]++;
			preempt_enable();
		}
		if (do_swap_account && !mem_cgroup_is_root(from))
			res_counter_uncharge(&from->memsw, PAGE_SIZE);
		// The reference a charged page holds passes from the old group to the new one.
		css_put(&from->css);
		css_get(&to->css);
		pc->mem_cgroup = to;
		mem_cgroup_charge_statistics(to, pc, true);
		ret = 0;
	}
	unlock_page_cgroup(pc);
	return ret;
}

static int mem_cgroup_move_parent(page_cgroup *pc, mem_cgroup *child, gfp_t gfp_mask)
{
	cgroup *pcg = child->css.cgroup->parent;
	// The top group has nowhere to move its pages.
	if (!pcg)
		return -EINVAL;
	page *page = pc->page;
	// A count of zero means that the page is already being freed and must not be revived.
	if (!get_page_unless_zero(page))
		return -EBUSY;
	int ret = -EBUSY;
	// Not on an LRU list just now; the caller may try again later. Isolation keeps the list
	// accounting still while the owner changes.
	if (isolate_lru_page(page))
		goto put;
	{
		mem_cgroup *parent = mem_cgroup_from_cont(pcg);
		// Runs without the OOM killer, as emptying a group is no reason to kill. With hierarchy a
		// parent below the top already counts this page through the child, so for a moment it is
		// charged twice and needs room for one page more.
		ret = __mem_cgroup_try_charge(nullptr, gfp_mask, &parent, false, page);
		if (ret || !parent)
			goto put_back;
		ret = mem_cgroup_move_account(pc, child, parent);
		// The charge taken for the move goes: the page brought its own.
		if (!ret)
			css_put(&parent->css);
		else
			mem_cgroup_cancel_charge(parent);
	}
put_back:
	// The isolation's reference goes here, the look-up's below.
	putback_lru_page(page);
put:
	put_page(page);
	return ret;
}

static int mem_cgroup_force_empty_list(mem_cgroup *mem, int zid, enum lru_list lru)
{
	mem_cgroup_per_zone *mz = &mem->zoneinfo[zid];
	struct zone *zone = &NODE_DATA(0)->node_zones[zid];
	list_head *list = &mz->lists[lru];
	// Bounds the work, as pages may keep coming or stay busy: 100 counted pages allow 356 rounds.
	unsigned long loop = mz->count[lru] + 256;
	page_cgroup *busy = nullptr;
	int ret = 0;
	while (loop--) {
		unsigned long flags;
		spin_lock_irqsave(&zone->lru_lock, flags);
		if (list_empty(list)) {
			spin_unlock_irqrestore(&zone->lru_lock, flags);
			break;
		}
		page_cgroup *pc = list_entry(list->prev, page_cgroup, lru);
		// The page that just failed is at the tail again. It goes to the head, so that the others
		// get their turn.
		if (busy == pc) {
			list_move(&pc->lru, list);
			busy = nullptr;
			spin_unlock_irqrestore(&zone->lru_lock, flags);
			continue;
		}
		spin_unlock_irqrestore(&zone->lru_lock, flags);
		// Called with lru_lock dropped, because the charge to the parent may sleep.
		ret = mem_cgroup_move_parent(pc, mem, GFP_KERNEL);
		// The parent has no room, so trying further pages is pointless; mem_cgroup_force_empty
		// turns to reclaim.
		if (ret == -ENOMEM)
			break;
		if (ret == -EBUSY || ret == -EINVAL) {
			busy = pc;
			cond_resched();
		} else {
			busy = nullptr;
		}
	}
	// Pages remain although the last move worked, so the rounds have run out.
	if (!ret && !list_empty(list))
		return -EBUSY;
	return ret;
}

// Tasks would go on charging new pages, and children may still move theirs up here, so such a
// group cannot be emptied for good.
static bool group_busy(mem_cgroup *mem)
{
	cgroup *cgrp = mem->css.cgroup;
	return cgroup_task_count(cgrp) > 0 || !list_empty(&cgrp->children);
}

static int mem_cgroup_force_empty(mem_cgroup *mem, bool free_all)
{
	int ret = 0;
	bool shrunk = false;
	// The work below sleeps; the reference keeps the group until it is done.
	css_get(&mem->css);
	if (free_all)
		goto try_to_free;
move_account:
	while (res_counter_read_u64(&mem->res, RES_USAGE) > 0) {
		// Each code is set before its test, so that the jump to out carries it.
		ret = -EBUSY;
		if (group_busy(mem))
			goto out;
		ret = -EINTR;
		if (signal_pending(current))
			goto out;
		(void)lru_add_drain_all();
		ret = 0;
		// The drain above has put pages from the per-processor vectors on the lists, where these
		// loops can find them.
		for (int zid = 0; !ret && zid < MAX_NR_ZONES; zid++)
			for (int l = 0; !ret && l < NR_LRU_LISTS; l++)
				ret = mem_cgroup_force_empty_list(mem, zid, (enum lru_list)l);
		if (ret == -ENOMEM)
			goto try_to_free;
		// A busy list is no error here: the lists are gone through again as long as usage is left.
		cond_resched();
	}
	// Clears what an earlier round may have left, such as -ENOMEM before the reclaim.
	ret = 0;
out:
	css_put(&mem->css);
	return ret;

try_to_free:
	// Reclaim is done once per call. If the parent is still full after it, the result is -EBUSY
	// instead of endless turns between moving and reclaiming.
	if (group_busy(mem) || shrunk) {
		ret = -EBUSY;
		goto out;
	}
	(void)lru_add_drain_all();
	{
		int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
		while (nr_retries && res_counter_read_u64(&mem->res, RES_USAGE) > 0) {
			if (signal_pending(current)) {
				ret = -EINTR;
				goto out;
			}
			unsigned long progress =
				try_to_free_mem_cgroup_pages(mem, GFP_KERNEL, false, get_swappiness(mem));
			if (!progress) {
				// Only attempts without progress count. The short wait gives writeback time to
				// make pages reclaimable.
				nr_retries--;
				congestion_wait(BLK_RW_ASYNC, HZ / 10);
			}
		}
	}
	lru_add_drain();
	shrunk = true;
	// What reclaim could not free goes to the parent.
	goto move_account;
}

// ---- files ----

#define MEMFILE_PRIVATE(type, val) (((type) << 16) | (val))
// The file's private value holds the counter in its upper 16 bits and the attribute in the lower:
// 65539, or 0x10003, is _MEMSWAP with attribute 3.
#define MEMFILE_TYPE(val) (((val) >> 16) & 0xffff)
#define MEMFILE_ATTR(val) ((val) & 0xffff)
enum { _MEM, _MEMSWAP };

static u64 mem_cgroup_read(cgroup *cont, cftype *cft)
{
	mem_cgroup *mem = mem_cgroup_from_cont(cont);
	int type = MEMFILE_TYPE(cft->private_);
	int name = MEMFILE_ATTR(cft->private_);
	BUG_ON(type != _MEM && type != _MEMSWAP);
	// Goes through mem_cgroup_usage because of the top group, whose usage does not come from its
	// counter.
	if (name == RES_USAGE)
		return mem_cgroup_usage(mem, type == _MEMSWAP);
	return res_counter_read_u64(type == _MEM ? &mem->res : &mem->memsw, name);
}

// Lowers or raises one limit, reclaiming until usage fits below the new value. A refusal by the
// counter is returned once the retries are used up.
static int mem_cgroup_resize_limit(mem_cgroup *memcg, unsigned long long val, bool memsw)
{
	int children = 1;
	if (memcg->use_hierarchy) {
		children = 0;
		(void)mem_cgroup_walk_tree(memcg, [&](mem_cgroup *) {
			children++;
			return 0;
		});
	}
	// Each reclaim below visits a single victim, so the tries grow with the number of groups: 4
	// live groups and 5 retries would give 20.
	int retry_count = children * MEM_CGROUP_RECLAIM_RETRIES;
	res_counter *counter = memsw ? &memcg->memsw : &memcg->res;
	u64 oldusage = res_counter_read_u64(counter, RES_USAGE);
	int ret = 0;
	while (retry_count) {
		if (signal_pending(current))
			return -EINTR;
		{
			mutex_guard g(&set_limit_mutex);
			u64 memlimit = res_counter_read_u64(&memcg->res, RES_LIMIT);
			u64 memswlimit = res_counter_read_u64(&memcg->memsw, RES_LIMIT);
			// The memory limit may not exceed the memsw limit. With 100M and 200M, writing 300M as
			// the memory limit fails until the memsw limit has been raised.
			if (memsw ? val < memlimit : memswlimit < val)
				return -EINVAL;
			ret = res_counter_set_limit(counter, val);
			// Equal limits are noted under the same mutex, as reclaim uses the flag to leave swap
			// alone.
			if (!ret)
				memcg->memsw_is_minimum = memsw ? memlimit == val : val == memswlimit;
		}
		if (!ret)
			break;
		// Swapping does not lower memory plus swap. The mutex is already dropped, so other limit
		// writers do not wait for this reclaim.
		unsigned long options = MEM_CGROUP_RECLAIM_SHRINK | (memsw ? MEM_CGROUP_RECLAIM_NOSWAP : 0);
		(void)mem_cgroup_hierarchical_reclaim(memcg, nullptr, GFP_KERNEL, options);
		u64 curusage = res_counter_read_u64(counter, RES_USAGE);
		// A round that brought usage down costs no retry.
		if (curusage >= oldusage)
			retry_count--;
		else
			oldusage = curusage;
	}
	return ret;
}

static int mem_cgroup_write(cgroup *cont, cftype *cft, const char *buffer)
{
	mem_cgroup *memcg = mem_cgroup_from_cont(cont);
	int type = MEMFILE_TYPE(cft->private_);
	int name = MEMFILE_ATTR(cft->private_);
	unsigned long long val;
	switch (name) {
	case RES_LIMIT:
		// The top group pays no charges, so a limit on it would have no meaning.
		if (mem_cgroup_is_root(memcg))
			return -EINVAL;
		TRY(res_counter_memparse_write_strategy(buffer, &val));
		return mem_cgroup_resize_limit(memcg, val, type == _MEMSWAP);
	case RES_SOFT_LIMIT:
		TRY(res_counter_memparse_write_strategy(buffer, &val));
		// Nothing is reclaimed here: the new value shows in the soft-limit trees at the group's
		// next update.
		res_counter_set_soft_limit(&memcg->res, val);
		return 0;
	default:
		return -EINVAL;
	}
}

static int mem_cgroup_reset(cgroup *cont, unsigned int event)
{
	mem_cgroup *mem = mem_cgroup_from_cont(cont);
	res_counter *counter = MEMFILE_TYPE(event) == _MEM ? &mem->res : &mem->memsw;
	// The event is the file's private value, so one handler serves both counters. Other attributes
	// are accepted and ignored.
	switch (MEMFILE_ATTR(event)) {
	case RES_MAX_USAGE:
		res_counter_reset_max(counter);
		break;
	case RES_FAILCNT:
		res_counter_reset_failcnt(counter);
		break;
	default:
		break;
	}
	return 0;
}

// The order must match memcg_stat_strings, and from MCS_INACTIVE_ANON on also enum lru_list, whose
// values are added to it as an offset.
enum { MCS_CACHE, MCS_RSS, MCS_FILE_MAPPED, MCS_PGPGIN, MCS_PGPGOUT, MCS_SWAP, MCS_INACTIVE_ANON,
       MCS_ACTIVE_ANON, MCS_INACTIVE_FILE, MCS_ACTIVE_FILE, MCS_UNEVICTABLE, NR_MCS_STAT };

// The first name is for the group alone, the second for its subtree.
static const char *const memcg_stat_strings[NR_MCS_STAT][2] = {
	{"cache", "total_cache"},
	{"rss", "total_rss"},
	{"mapped_file", "total_mapped_file"},
	{"pgpgin", "total_pgpgin"},
	{"pgpgout", "total_pgpgout"},
	{"swap", "total_swap"},
	{"inactive_anon", "total_inactive_anon"},
	{"active_anon", "total_active_anon"},
	{"inactive_file", "total_inactive_file"},
	{"active_file", "total_active_file"},
	{"unevictable", "total_unevictable"},
};

// Adds to s instead of setting it, so that a walk can sum a subtree; the caller must zero the
// array first.
static void mem_cgroup_get_local_stat(mem_cgroup *mem, s64 *s)
{
	s[MCS_CACHE] += mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_CACHE) * (s64)PAGE_SIZE;
	s[MCS_RSS] += mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_RSS) * (s64)PAGE_SIZE;
	s[MCS_FILE_MAPPED] += mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_FILE_MAPPED) * (s64)PAGE_SIZE;
	// These two are numbers of events, not bytes.
	s[MCS_PGPGIN] += mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_PGPGIN_COUNT);
	s[MCS_PGPGOUT] += mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_PGPGOUT_COUNT);
	if (do_swap_account)
		s[MCS_SWAP] += mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_SWAPOUT) * (s64)PAGE_SIZE;
	// List 2 lands on MCS_INACTIVE_ANON + 2, which is MCS_INACTIVE_FILE.
	for (int l = 0; l < NR_LRU_LISTS; l++)
		s[MCS_INACTIVE_ANON + l] += (s64)(mem_cgroup_get_local_zonestat(mem, (enum lru_list)l) * PAGE_SIZE);
}

static int mem_control_stat_show(cgroup *cont, cftype *, cgroup_map_cb *cb)
{
	mem_cgroup *mem_cont = mem_cgroup_from_cont(cont);
	s64 local[NR_MCS_STAT] = {};
	mem_cgroup_get_local_stat(mem_cont, local);
	for (int i = 0; i < NR_MCS_STAT; i++) {
		if (i == MCS_SWAP && !do_swap_account)
			continue;
		// A sum caught slightly below zero is shown as 0.
		cb->fill(cb, memcg_stat_strings[i][0], (u64)(local[i] > 0 ? local[i] : 0));
	}
	u64 limit = RESOURCE_MAX, memsw_limit = RESOURCE_MAX;
	if (mem_cont->use_hierarchy) {
		// The limit that really binds is the smallest on the way up: 512M here under a parent with
		// 256M shows 256M.
		for (cgroup *c = cont; c; c = c->parent) {
			mem_cgroup *m = mem_cgroup_from_cont(c);
			// Charges do not pass a group without hierarchy, so limits above it do not apply.
			if (!m->use_hierarchy)
				break;
			u64 l = res_counter_read_u64(&m->res, RES_LIMIT);
			u64 ml = res_counter_read_u64(&m->memsw, RES_LIMIT);
			limit = l < limit ? l : limit;
			memsw_limit = ml < memsw_limit ? ml : memsw_limit;
		}
	} else {
		limit = res_counter_read_u64(&mem_cont->res, RES_LIMIT);
		memsw_limit = res_counter_read_u64(&mem_cont->memsw, RES_LIMIT);
	}
	cb->fill(cb, "hierarchical_memory_limit", limit);
	if (do_swap_account)
		cb->fill(cb, "hierarchical_memsw_limit", memsw_limit);
	// Without hierarchy the walk visits only this group, and the totals equal the local values.
	s64 total[NR_MCS_STAT] = {};
	(void)mem_cgroup_walk_tree(mem_cont, [&](mem_cgroup *m) {
		mem_cgroup_get_local_stat(m, total);
		return 0;
	});
	for (int i = 0; i < NR_MCS_STAT; i++) {
		if (i == MCS_SWAP && !do_swap_account)
			continue;
		cb->fill(cb, memcg_stat_strings[i][1], (u64)(total[i] > 0 ? total[i] : 0));
	}
	return 0;
}

static int mem_cgroup_force_empty_write(cgroup *cont, unsigned int)
{
	// Reclaims first and moves only the rest to the parent, the reverse of what removal does.
	return mem_cgroup_force_empty(mem_cgroup_from_cont(cont), true);
}

static u64 mem_cgroup_hierarchy_read(cgroup *cont, cftype *) { return mem_cgroup_from_cont(cont)->use_hierarchy; }

static int mem_cgroup_hierarchy_write(cgroup *cont, cftype *, u64 val)
{
	mem_cgroup *mem = mem_cgroup_from_cont(cont);
	mem_cgroup *parent_mem = cont->parent ? mem_cgroup_from_cont(cont->parent) : nullptr;
	int retval = 0;
	cgroup_lock();
	// Below a hierarchical parent the setting is inherited and fixed.
	if ((!parent_mem || !parent_mem->use_hierarchy) && (val == 1 || val == 0)) {
		// Children chain their counters when they are created, so the mode can change only while
		// there are none. cgroup_lock keeps a new one from appearing in between.
		if (list_empty(&cont->children))
			mem->use_hierarchy = val;
		else
			retval = -EBUSY;
	} else {
		retval = -EINVAL;
	}
	cgroup_unlock();
	return retval;
}

static u64 mem_cgroup_swappiness_read(cgroup *cgrp, cftype *)
{
	return get_swappiness(mem_cgroup_from_cont(cgrp));
}

static int mem_cgroup_swappiness_write(cgroup *cgrp, cftype *, u64 val)
{
	mem_cgroup *memcg = mem_cgroup_from_cont(cgrp);
	// The top group uses the system-wide value, so it has none of its own to write.
	if (val > 100 || !cgrp->parent)
		return -EINVAL;
	mem_cgroup *parent = mem_cgroup_from_cont(cgrp->parent);
	cgroup_lock();
	// A subtree that is reclaimed as one keeps one value: it can be set only at the top of a
	// hierarchy, and only before there are children.
	if (parent->use_hierarchy || (memcg->use_hierarchy && !list_empty(&cgrp->children))) {
		cgroup_unlock();
		return -EINVAL;
	}
	spin_lock(&memcg->reclaim_param_lock);
	memcg->swappiness = (unsigned int)val;
	spin_unlock(&memcg->reclaim_param_lock);
	cgroup_unlock();
	return 0;
}

// ---- usage thresholds ----

static mem_cgroup_threshold_ary **threshold_slot(mem_cgroup *memcg, bool swap)
{
	return swap ? &memcg->memsw_thresholds : &memcg->thresholds;
}

// Signals every threshold crossed since the last check, in either
// direction, once each.
static void __mem_cgroup_threshold(mem_cgroup *memcg, bool swap)
{
	u64 usage = mem_cgroup_usage(memcg, swap);
	rcu_read_lock();
	mem_cgroup_threshold_ary *t = rcu_dereference(*threshold_slot(memcg, swap));
	if (t) {
		// The entries are sorted, and current_threshold is the last one reached, or -1 for none.
		// The first loop signals those that usage has fallen below, the second those it has risen
		// to.
		int i = t->current_threshold;
		for (; i >= 0 && t->entries[i].threshold > usage; i--)
			if (eventfd_ctx *e = __atomic_load_n(&t->entries[i].eventfd, __ATOMIC_ACQUIRE))
				(void)eventfd_signal(e, 1);
		// With thresholds 10, 20 and 30 and index 0, a usage of 25 signals 20 and leaves index 1.
		// A fall to 5 then signals 20 and 10 and leaves -1.
		for (i++; i < (int)t->size && t->entries[i].threshold <= usage; i++)
			if (eventfd_ctx *e = __atomic_load_n(&t->entries[i].eventfd, __ATOMIC_ACQUIRE))
				(void)eventfd_signal(e, 1);
		t->current_threshold = i - 1;
	}
	rcu_read_unlock();
}

extern "C" void mem_cgroup_threshold(mem_cgroup *memcg)
{
	__mem_cgroup_threshold(memcg, false);
	if (do_swap_account)
		__mem_cgroup_threshold(memcg, true);
}

static int compare_thresholds(const struct mem_cgroup_threshold *a, const struct mem_cgroup_threshold *b)
{
	// Compares rather than subtracts, as a wide difference cut down to int could come out with the
	// wrong sign.
	return a->threshold < b->threshold ? -1 : a->threshold > b->threshold;
}

// Builds the array of t's live entries other than skip, plus extra when
// given; none when nothing is left. Sets *err to -ENOMEM on failure.
static mem_cgroup_threshold_ary *thresholds_rebuild(mem_cgroup_threshold_ary *t, eventfd_ctx *skip,
						   const struct mem_cgroup_threshold *extra, u64 usage, int *err)
{
	unsigned int n = 0;
	// Entries whose eventfd was cleared in place by an earlier unregister are dropped here as
	// well.
	for (unsigned int i = 0; t && i < t->size; i++)
		if (t->entries[i].eventfd && t->entries[i].eventfd != skip)
			n++;
	*err = 0;
	// Null with *err at 0 means that nothing is left; callers must tell it from a failed
	// allocation by *err.
	if (!n && !extra)
		return nullptr;
	unsigned int size = n + (extra ? 1 : 0);
	auto *nt = (mem_cgroup_threshold_ary *)kmalloc(sizeof(mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold), GFP_KERNEL);
	if (!nt) {
		*err = -ENOMEM;
		return nullptr;
	}
	unsigned int j = 0;
	for (unsigned int i = 0; t && i < t->size; i++)
		if (t->entries[i].eventfd && t->entries[i].eventfd != skip)
			nt->entries[j++] = t->entries[i];
	if (extra)
		nt->entries[j++] = *extra;
	nt->size = size;
	// __mem_cgroup_threshold stops at the first entry that does not match, so it needs ascending
	// order.
	sort_array(nt->entries, size, compare_thresholds);
	// A threshold equal to the usage counts as not yet passed: the next
	// check at or above it signals it.
	nt->current_threshold = -1;
	// With usage 20 and thresholds 10, 20 and 30 the index becomes 0, so the next check signals 20
	// if usage is still there.
	for (unsigned int i = 0; i < size && nt->entries[i].threshold < usage; i++)
		nt->current_threshold = (int)i;
	return nt;
}

static int mem_cgroup_register_event(cgroup *cgrp, cftype *cft, eventfd_ctx *eventfd, const char *args)
{
	mem_cgroup *memcg = mem_cgroup_from_cont(cgrp);
	int type = MEMFILE_TYPE(cft->private_);
	BUG_ON(type != _MEM && type != _MEMSWAP);
	bool swap = type == _MEMSWAP;
	unsigned long long threshold;
	int ret = res_counter_memparse_write_strategy(args, &threshold);
	if (ret)
		return ret;
	// Keeps other writers out; the checks read the array under RCU alone.
	mutex_lock(&memcg->thresholds_lock);
	mem_cgroup_threshold_ary **slot = threshold_slot(memcg, swap);
	mem_cgroup_threshold_ary *old = *slot;
	// Signals what was crossed since the last check. The new array takes its index from the
	// present usage, and those crossings would be lost.
	if (old)
		__mem_cgroup_threshold(memcg, swap);
	const struct mem_cgroup_threshold extra = {.eventfd = eventfd, .threshold = threshold};
	mem_cgroup_threshold_ary *nt = thresholds_rebuild(old, nullptr, &extra, mem_cgroup_usage(memcg, swap), &ret);
	if (nt) {
		// Each registered threshold holds the group until it is unregistered.
		mem_cgroup_get(memcg);
		rcu_assign_pointer(*slot, nt);
		// The old array may still be in use by a check, so it is freed only after the readers are
		// gone. If the rebuild failed, it stays in place untouched.
		synchronize_rcu();
		kfree(old);
	}
	mutex_unlock(&memcg->thresholds_lock);
	return ret;
}

static void mem_cgroup_unregister_event(cgroup *cgrp, cftype *cft, eventfd_ctx *eventfd)
{
	mem_cgroup *memcg = mem_cgroup_from_cont(cgrp);
	int type = MEMFILE_TYPE(cft->private_);
	BUG_ON(type != _MEM && type != _MEMSWAP);
	bool swap = type == _MEMSWAP;
	mutex_lock(&memcg->thresholds_lock);
	mem_cgroup_threshold_ary **slot = threshold_slot(memcg, swap);
	mem_cgroup_threshold_ary *old = *slot;
	BUG_ON(!old);
	__mem_cgroup_threshold(memcg, swap);
	unsigned int removed = 0;
	// One eventfd may have several thresholds, and each took its own group reference.
	for (unsigned int i = 0; i < old->size; i++)
		if (old->entries[i].eventfd == eventfd)
			removed++;
	int err;
	mem_cgroup_threshold_ary *nt = thresholds_rebuild(old, eventfd, nullptr, mem_cgroup_usage(memcg, swap), &err);
	if (err) {
		// The caller drops the eventfd right after: clear its entries in
		// place so that no check can signal it once readers are gone.
		for (unsigned int i = 0; i < old->size; i++)
			if (old->entries[i].eventfd == eventfd)
				__atomic_store_n(&old->entries[i].eventfd, nullptr, __ATOMIC_RELEASE);
		synchronize_rcu();
	} else {
		// May publish null when no threshold is left, which the check tests for.
		rcu_assign_pointer(*slot, nt);
		synchronize_rcu();
		kfree(old);
	}
	mutex_unlock(&memcg->thresholds_lock);
	// After the unlock, because the last put may free the group and the mutex in it.
	for (; removed; removed--)
		mem_cgroup_put(memcg);
}

// The private value tells the shared handlers which counter and attribute a file stands for. The
// files without one have handlers that do not look at it.
static constinit cftype mem_cgroup_files[] = {
	{.name = "usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_USAGE), .mode = 0444,
	 .read_u64 = mem_cgroup_read, .register_event = mem_cgroup_register_event,
	 .unregister_event = mem_cgroup_unregister_event},
	{.name = "max_usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_MAX_USAGE), .read_u64 = mem_cgroup_read,
	 .trigger = mem_cgroup_reset},
	{.name = "limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_LIMIT), .read_u64 = mem_cgroup_read,
	 .write_string = mem_cgroup_write},
	{.name = "soft_limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_SOFT_LIMIT), .read_u64 = mem_cgroup_read,
	 .write_string = mem_cgroup_write},
	{.name = "failcnt", .private_ = MEMFILE_PRIVATE(_MEM, RES_FAILCNT), .read_u64 = mem_cgroup_read,
	 .trigger = mem_cgroup_reset},
	{.name = "stat", .read_map = mem_control_stat_show},
	{.name = "force_empty", .mode = 0200, .trigger = mem_cgroup_force_empty_write},
	{.name = "use_hierarchy", .read_u64 = mem_cgroup_hierarchy_read, .write_u64 = mem_cgroup_hierarchy_write},
	{.name = "swappiness", .read_u64 = mem_cgroup_swappiness_read, .write_u64 = mem_cgroup_swappiness_write},
};

// Added only while swap is accounted. There is no soft limit among them, as that exists for the
// memory counter alone.
static constinit cftype memsw_cgroup_files[] = {
	{.name = "memsw.usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_USAGE), .mode = 0444,
	 .read_u64 = mem_cgroup_read, .register_event = mem_cgroup_register_event,
	 .unregister_event = mem_cgroup_unregister_event},
	{.name = "memsw.max_usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_MAX_USAGE),
	 .read_u64 = mem_cgroup_read, .trigger = mem_cgroup_reset},
	{.name = "memsw.limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_LIMIT), .read_u64 = mem_cgroup_read,
	 .write_string = mem_cgroup_write},
	{.name = "memsw.failcnt", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_FAILCNT), .read_u64 = mem_cgroup_read,
	 .trigger = mem_cgroup_reset},
};

static int mem_cgroup_populate(cgroup_subsys *ss, cgroup *cont)
{
	int ret = cgroup_add_files(cont, ss, mem_cgroup_files, (int)ARRAY_SIZE(mem_cgroup_files));
	// Relies on mem_cgroup_create having settled do_swap_account with the top group.
	if (!ret && do_swap_account)
		ret = cgroup_add_files(cont, ss, memsw_cgroup_files, (int)ARRAY_SIZE(memsw_cgroup_files));
	return ret;
}

extern "C" {
// use_id is essential: the subtree walks, the victim cursor and the swap records all name groups
// by css id.
cgroup_subsys mem_cgroup_subsys = {
	.create = mem_cgroup_create,
	.pre_destroy = mem_cgroup_pre_destroy,
	.destroy = mem_cgroup_destroy,
	.attach = mem_cgroup_move_task,
	.populate = mem_cgroup_populate,
	.subsys_id = mem_cgroup_subsys_id,
	.early_init = 0,
	.use_id = true,
	.name = "memory",
};
}
