// The memory controller's charge path: pages are charged one at a time to
// the group of the task that brings them in, uncharged when they leave
// their last user, and kept on per-group LRU lists beside the zones'.
// The top group pays no counter charges: it only counts.
#include "asm/processor.h"
#include "mm/memcontrol_internal.h"
#include "vorix/errno.h"
#include "vorix/cgroup_rmdir.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/oom.h"
#include "vorix/page-flags.h"
#include "vorix/pagemap.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/swap.h"
#include "vorix/init.h"

extern "C" {
// Charges pages to groups and takes the charges back. A charge has two steps: try_charge finds the
// group, takes a css reference and, below the top group, adds PAGE_SIZE to its counters; the
// commit then writes the owner and the used bit into the page's page_cgroup. Uncharging clears
// that bit under the page_cgroup lock and returns counters and reference. The LRU hooks use the
// same page_cgroup and test its flags before they follow the owner. With swap accounting, a
// swapped-out page leaves its memsw charge and its group's id with the swap slot, until swap-in or
// the freeing of the slot takes both back.
mem_cgroup *root_mem_cgroup;
// Decides whether memsw is charged and swap slots keep an owner; mem_cgroup_create sets it along
// with the top group.
int do_swap_account;
// The wish from the command line, which alone does not turn accounting on: the controller must be
// enabled too.
int really_do_swap_account = 1;
// Held across a group OOM kill, so that mem_cgroup_move_task can wait for the kill to finish.
DEFINE_MUTEX(memcg_tasklist);
void mem_cgroup_update_tree(mem_cgroup *mem, page *page);
void mem_cgroup_threshold(mem_cgroup *mem);
}

static int __init disable_swap_account(char *)
{
	really_do_swap_account = 0;
	return 1;
}
__setup("noswapaccount", disable_swap_account);

// Id 0 means no owner, as in a cleared swap record. No reference is taken: the caller stays under
// rcu_read_lock until it has one, or relies on one already held for it, as a swap slot's.
extern "C" mem_cgroup *mem_cgroup_lookup(unsigned short id)
{
	if (!id)
		return nullptr;
	cgroup_subsys_state *css = css_lookup(&mem_cgroup_subsys, id);
	return css ? container_of(css, mem_cgroup, css) : nullptr;
}

// Counted up per processor and tested with a greater-than: the 1001st event since the last reset
// triggers the tree update.
#define SOFTLIMIT_EVENTS_THRESH 1000
// Counted down and tested for below zero: a fresh count of 0 fires at the first event, is set to
// 100, and fires again 101 events later.
#define THRESHOLDS_EVENTS_THRESH 100

extern "C" bool mem_cgroup_is_root(const mem_cgroup *mem) { return mem == root_mem_cgroup; }

extern "C" mem_cgroup *mem_cgroup_from_cont(cgroup *cont)
{
	return container_of(cgroup_css(cont, mem_cgroup_subsys_id), mem_cgroup, css);
}

extern "C" mem_cgroup *mem_cgroup_from_task(task_struct *p)
{
	if (unlikely(!p))
		return nullptr;
	return container_of(task_subsys_state(p, mem_cgroup_subsys_id), mem_cgroup, css);
}

// Takes a reference unless the group is gone. A count of 0 without CSS_REMOVED is a removal still
// undecided, so the loop spins until the flag appears or the count comes back; a lost cmpxchg also
// just tries again. The root css is not counted at all.
static __always_inline bool css_tryget_inline(cgroup_subsys_state *css)
{
	if (test_bit(CSS_ROOT, &css->flags))
		return true;
	while (!test_bit(CSS_REMOVED, &css->flags)) {
		int val = atomic_read(&css->refcnt);
		if (val && atomic_cmpxchg(&css->refcnt, val, val + 1) == val)
			return true;
		cpu_relax();
	}
	return false;
}

extern "C" bool css_tryget(cgroup_subsys_state *css) { return css_tryget_inline(css); }

// Returns the owner's group with a css reference, or null without an mm, an owner or a group. When
// the tryget fails the group has been removed, so the owner is read again to find the group it is
// in now.
static __always_inline mem_cgroup *get_mem_cgroup_from_mm(mm_struct *mm)
{
	mem_cgroup *mem = nullptr;
	if (!mm)
		return nullptr;
	rcu_read_lock();
	do {
		task_struct *owner = rcu_dereference(mm->owner);
		mem = owner ? mem_cgroup_from_task(owner) : nullptr;
		if (unlikely(!mem))
			break;
	} while (!css_tryget_inline(&mem->css));
	rcu_read_unlock();
	return mem;
}

extern "C" mem_cgroup *try_get_mem_cgroup_from_mm(mm_struct *mm) { return get_mem_cgroup_from_mm(mm); }

// ---- statistics ----

extern "C" s64 mem_cgroup_read_stat(mem_cgroup *mem, int idx)
{
	// One processor's count may be negative, since a page can be charged on one and uncharged on
	// another: +1 and -1 sum to 0. Only the sum means anything, and as it is taken without a lock
	// it can be slightly off, even below zero.
	s64 val = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		val += mem->stat[cpu].count[idx];
	return val;
}

// Reads the cache bit from pc, so the flags must already be set at a charge and still be there at
// an uncharge.
static __always_inline void charge_statistics(mem_cgroup *mem, page_cgroup *pc, bool charge)
{
	int val = charge ? 1 : -1;
	preempt_disable();
	s64 *count = mem->stat[raw_smp_processor_id()].count;
	count[PageCgroupCache(pc) ? MEM_CGROUP_STAT_CACHE : MEM_CGROUP_STAT_RSS] += val;
	count[charge ? MEM_CGROUP_STAT_PGPGIN_COUNT : MEM_CGROUP_STAT_PGPGOUT_COUNT]++;
	// Charges and uncharges both count as events: this counter rises for the soft-limit check
	// while the next one falls for the thresholds.
	count[MEM_CGROUP_STAT_EVENTS]++;
	count[MEM_CGROUP_STAT_THRESHOLDS]--;
	preempt_enable();
}

extern "C" void mem_cgroup_charge_statistics(mem_cgroup *mem, page_cgroup *pc, bool charge)
{
	charge_statistics(mem, pc, charge);
}

// The soft-limit tree and the thresholds are looked at only every so
// many events on this processor.
static __always_inline void memcg_check_events(mem_cgroup *mem, page *page, bool skip_root_soft)
{
	// Test and reset must hit the same processor's counters. The work itself runs after preemption
	// is back on, since it climbs or walks whole groups.
	preempt_disable();
	s64 *count = mem->stat[raw_smp_processor_id()].count;
	// With skip_root_soft the top group's count simply keeps rising; an uncharge, which passes
	// false, acts on it later.
	bool soft = !(skip_root_soft && mem_cgroup_is_root(mem)) && count[MEM_CGROUP_STAT_EVENTS] > SOFTLIMIT_EVENTS_THRESH;
	if (soft)
		count[MEM_CGROUP_STAT_EVENTS] = 0;
	bool thresh = count[MEM_CGROUP_STAT_THRESHOLDS] < 0;
	if (thresh)
		count[MEM_CGROUP_STAT_THRESHOLDS] = THRESHOLDS_EVENTS_THRESH;
	preempt_enable();
	if (soft)
		mem_cgroup_update_tree(mem, page);
	if (thresh)
		mem_cgroup_threshold(mem);
}

extern "C" unsigned long mem_cgroup_get_local_zonestat(mem_cgroup *mem, enum lru_list idx)
{
	unsigned long total = 0;
	for (auto &mz : mem->zoneinfo)
		total += mz.count[idx];
	return total;
}

// ---- LRU accounting (zone lru_lock held) ----

static mem_cgroup_per_zone *page_cgroup_zoneinfo(page_cgroup *pc)
{
	// Depends on pc->mem_cgroup being valid, so callers first test the used or the accounted bit.
	return &pc->mem_cgroup->zoneinfo[page_zonenum(pc->page)];
}

extern "C" void __memcg_del_lru_list(page *page, enum lru_list lru)
{
	if (mem_cgroup_disabled())
		return;
	page_cgroup *pc = page_cgroup_of(page);
	// Goes by the accounted bit, not the used bit: an uncharged page can still sit on its old
	// group's list and must be counted out there. Clearing the bit in the same step makes a second
	// call harmless to the count.
	if (!pc || !test_and_clear_bit(PCG_ACCT_LRU, &pc->flags))
		return;
	mem_cgroup_per_zone *mz = page_cgroup_zoneinfo(pc);
	mz->count[lru]--;
	// The top group's pages are counted but never linked, so there is nothing to unlink.
	if (!mem_cgroup_is_root(pc->mem_cgroup))
		list_del_init(&pc->lru);
}

extern "C" void __memcg_del_lru(page *page) { mem_cgroup_del_lru_list(page, page_lru(page)); }

extern "C" void __memcg_rotate_lru_list(page *page, enum lru_list lru)
{
	if (mem_cgroup_disabled())
		return;
	page_cgroup *pc = page_cgroup_of(page);
	smp_rmb();
	if (!pc || !PageCgroupUsed(pc) || mem_cgroup_is_root(pc->mem_cgroup) ||
	    !test_bit(PCG_ACCT_LRU, &pc->flags))
		return;
	list_move(&pc->lru, &page_cgroup_zoneinfo(pc)->lists[lru]);
}

// Counts the page for any group, but links it only below the top one. The accounted bit set here
// is what lets __memcg_del_lru_list undo this exactly once.
static __always_inline void add_lru_list(page_cgroup *pc, mem_cgroup_per_zone *mz, enum lru_list lru)
{
	mz->count[lru]++;
	set_bit(PCG_ACCT_LRU, &pc->flags);
	if (!mem_cgroup_is_root(pc->mem_cgroup))
		list_add(&pc->lru, &mz->lists[lru]);
}

extern "C" void __memcg_add_lru_list(page *page, enum lru_list lru)
{
	if (mem_cgroup_disabled())
		return;
	page_cgroup *pc = page_cgroup_of(page);
	smp_rmb();
	// An uncharged page has no owner to count it for, and an accounted one would be counted twice.
	if (!pc || !PageCgroupUsed(pc) || test_bit(PCG_ACCT_LRU, &pc->flags))
		return;
	add_lru_list(pc, page_cgroup_zoneinfo(pc), lru);
}

// A page going onto an LRU list from a per-processor vector: the group's
// copy of the reclaim statistics and its list count, with one look-up.
extern "C" void __memcg_lru_add_noted(page *page, enum lru_list lru, int file, int rotated)
{
	if (mem_cgroup_disabled())
		return;
	page_cgroup *pc = page_cgroup_of(page);
	smp_rmb();
	if (!pc || !PageCgroupUsed(pc))
		return;
	mem_cgroup_per_zone *mz = page_cgroup_zoneinfo(pc);
	zone_reclaim_stat *stat = &mz->reclaim_stat.stat;
	stat->recent_scanned[file]++;
	if (rotated)
		stat->recent_rotated[file]++;
	// The scan statistics above are noted even for a page that is already accounted; only the list
	// and its count must not take it again.
	if (!test_bit(PCG_ACCT_LRU, &pc->flags))
		add_lru_list(pc, mz, lru);
}

// The from list must be the one the page was counted on, or both counts drift. A page uncharged
// meanwhile leaves the old list and is not added to the new one.
extern "C" void __memcg_move_lists(page *page, enum lru_list from, enum lru_list to)
{
	mem_cgroup_del_lru_list(page, from);
	mem_cgroup_add_lru_list(page, to);
}

extern "C" zone_reclaim_stat *mem_cgroup_get_reclaim_stat(mem_cgroup *mem, struct zone *zone)
{
	return &mem->zoneinfo[zone_idx(zone)].reclaim_stat.stat;
}

// Null when the controller is off, or the page has no page_cgroup or no charge; callers must test
// for it.
extern "C" zone_reclaim_stat *mem_cgroup_get_reclaim_stat_from_page(page *page)
{
	if (mem_cgroup_disabled())
		return nullptr;
	page_cgroup *pc = page_cgroup_of(page);
	if (!pc)
		return nullptr;
	smp_rmb();
	if (!PageCgroupUsed(pc))
		return nullptr;
	return &page_cgroup_zoneinfo(pc)->reclaim_stat.stat;
}

extern "C" void __memcg_note_reclaim_stat(page *page, int file, int rotated)
{
	zone_reclaim_stat *stat = mem_cgroup_get_reclaim_stat_from_page(page);
	if (!stat)
		return;
	stat->recent_scanned[file]++;
	if (rotated)
		stat->recent_rotated[file]++;
}

extern "C" unsigned long *mem_cgroup_nr_saved_scan(mem_cgroup *mem, struct zone *zone, enum lru_list lru)
{
	return &mem->zoneinfo[zone_idx(zone)].reclaim_stat.nr_saved_scan[lru];
}

extern "C" unsigned long mem_cgroup_zone_nr_pages(mem_cgroup *mem, struct zone *zone, enum lru_list lru)
{
	return mem->zoneinfo[zone_idx(zone)].count[lru];
}

// ---- charging ----

extern "C" bool mem_cgroup_check_under_limit(mem_cgroup *mem)
{
	// With swap accounting both counters must have room, as a charge has to fit in each.
	if (!res_counter_check_under_limit(&mem->res))
		return false;
	return !do_swap_account || res_counter_check_under_limit(&mem->memsw);
}


// The counters of a group other than the top one, reclaiming in the group
// over its limit until the charge fits or the retries run out.
static noinline int charge_counters(mem_cgroup *mem, gfp_t gfp_mask, bool oom, page *page)
{
	// Only fruitless rounds use up a retry, those where reclaim reports nothing and the group is
	// still over its limit. With 5 retries, the sixth such round gives up.
	int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
	for (;;) {
		res_counter *fail_res;
		unsigned long flags = 0;
		mem_cgroup *mem_over_limit;
		// fail_res names the counter that refused, which may be an ancestor's, so reclaim below
		// starts from that group rather than from mem.
		int ret = res_counter_charge(&mem->res, PAGE_SIZE, &fail_res);
		if (likely(!ret)) {
			if (!do_swap_account)
				break;
			ret = res_counter_charge(&mem->memsw, PAGE_SIZE, &fail_res);
			if (likely(!ret))
				break;
			// Each round must start with neither counter charged, and the exits to nomem rely on
			// that too.
			res_counter_uncharge(&mem->res, PAGE_SIZE);
			// Swapping a page out moves its charge to the slot and leaves memsw as it was, so only
			// reclaim without swap can help here.
			flags |= MEM_CGROUP_RECLAIM_NOSWAP;
			mem_over_limit = container_of(fail_res, mem_cgroup, memsw);
		} else {
			mem_over_limit = container_of(fail_res, mem_cgroup, res);
		}
		// A caller that cannot sleep cannot reclaim either: it fails at the first refusal.
		if (!(gfp_mask & __GFP_WAIT))
			goto nomem;
		if (mem_cgroup_hierarchical_reclaim(mem_over_limit, nullptr, gfp_mask, flags))
			continue;
		// Pages freed by others meanwhile.
		if (mem_cgroup_check_under_limit(mem_over_limit))
			continue;
		if (!nr_retries--) {
			// The kill does not save this charge, which still fails. The time recorded lets
			// mem_cgroup_oom_called tell that a kill has just happened.
			if (oom) {
				mutex_lock(&memcg_tasklist);
				mem_cgroup_out_of_memory(mem_over_limit, gfp_mask);
				mutex_unlock(&memcg_tasklist);
				mem_cgroup_record_last_oom(mem_over_limit);
			}
			goto nomem;
		}
	}
	memcg_check_events(mem, page, false);
	return 0;
nomem:
	// Drops the reference try_charge took. The caller's group pointer stays set, so the result
	// must be checked before the pointer is used.
	css_put(&mem->css);
	return -ENOMEM;
}

// Three outcomes: 0 with *memcg set means charged, with a css reference held for the page; 0 with
// *memcg null means nothing was charged and nothing is to be committed, as for an OOM victim or an
// mm without owner; -ENOMEM means neither charge nor reference is left.
static __always_inline int try_charge(mm_struct *mm, gfp_t gfp_mask, mem_cgroup **memcg, bool oom, page *page)
{
	// The OOM killer's victim must be able to exit.
	if (unlikely(test_tsk_thread_flag(current, THR_MEMDIE))) {
		*memcg = nullptr;
		return 0;
	}
	mem_cgroup *mem = *memcg;
	if (likely(!mem)) {
		mem = get_mem_cgroup_from_mm(mm);
		*memcg = mem;
	} else {
		// The caller's own reference stays the caller's; the charge needs one that lasts as long
		// as the page is charged.
		css_get(&mem->css);
	}
	if (unlikely(!mem))
		return 0;
	// The top group pays no counter charges and has no soft limit.
	if (likely(mem_cgroup_is_root(mem))) {
		memcg_check_events(mem, page, true);
		return 0;
	}
	return charge_counters(mem, gfp_mask, oom, page);
}

extern "C" int __mem_cgroup_try_charge(mm_struct *mm, gfp_t gfp_mask, mem_cgroup **memcg, bool oom, page *page)
{
	return try_charge(mm, gfp_mask, memcg, oom, page);
}

// Undoes a successful try that was not committed. The top group's try took only the reference, so
// only that goes back.
extern "C" void mem_cgroup_cancel_charge(mem_cgroup *mem)
{
	if (!mem_cgroup_is_root(mem)) {
		res_counter_uncharge(&mem->res, PAGE_SIZE);
		if (do_swap_account)
			res_counter_uncharge(&mem->memsw, PAGE_SIZE);
	}
	css_put(&mem->css);
}

static __always_inline void __mem_cgroup_commit_charge(mem_cgroup *mem, page_cgroup *pc, enum charge_type ctype)
{
	if (!mem)
		return;
	lock_page_cgroup(pc);
	// Another path charged the page first. Its owner stands, and this second charge is returned so
	// that the page is paid for once.
	if (unlikely(PageCgroupUsed(pc))) {
		unlock_page_cgroup(pc);
		mem_cgroup_cancel_charge(mem);
		return;
	}
	pc->mem_cgroup = mem;
	// The owner must be visible before the used bit is: the LRU hooks read the flags without the
	// page_cgroup lock and then follow pc->mem_cgroup.
	smp_wmb();
	switch (ctype) {
	case MEM_CGROUP_CHARGE_TYPE_CACHE:
	case MEM_CGROUP_CHARGE_TYPE_SHMEM:
		// The accounted bit is cleared because the page is not on the new owner's list yet. A page
		// that may already be on an LRU list has to leave the old owner's list first, as the
		// swap-in commit sees to.
		pc->flags = (pc->flags & ~(1UL << PCG_ACCT_LRU)) | (1UL << PCG_CACHE) | (1UL << PCG_USED);
		break;
	case MEM_CGROUP_CHARGE_TYPE_MAPPED:
		pc->flags = (pc->flags & ~((1UL << PCG_CACHE) | (1UL << PCG_ACCT_LRU))) | (1UL << PCG_USED);
		break;
	default:
		break;
	}
	// After the flags, since the cache bit just written picks the counter.
	charge_statistics(mem, pc, true);
	unlock_page_cgroup(pc);
}

static __always_inline int mem_cgroup_charge_common(page *page, mm_struct *mm, gfp_t gfp_mask,
						   enum charge_type ctype, mem_cgroup *memcg)
{
	page_cgroup *pc = page_cgroup_of(page);
	if (unlikely(!pc))
		return 0;
	mem_cgroup *mem = memcg;
	int ret = try_charge(mm, gfp_mask, &mem, true, page);
	// A null group with result 0 is a success with nothing to commit.
	if (ret || !mem)
		return ret;
	__mem_cgroup_commit_charge(mem, pc, ctype);
	return 0;
}

extern "C" int __memcg_newpage_charge(page *page, mm_struct *mm, gfp_t gfp_mask)
{
	if (mem_cgroup_disabled() || PageCompound(page))
		return 0;
	// A page already mapped was charged earlier, and one that belongs to a file is charged as
	// cache.
	if (page_mapped(page) || (page->mapping && !PageAnon(page)))
		return 0;
	if (unlikely(!mm))
		mm = &init_mm;
	return mem_cgroup_charge_common(page, mm, gfp_mask, MEM_CGROUP_CHARGE_TYPE_MAPPED, nullptr);
}

static void __mem_cgroup_commit_charge_swapin(page *page, mem_cgroup *ptr, enum charge_type ctype);

extern "C" int __memcg_cache_charge(page *page, mm_struct *mm, gfp_t gfp_mask)
{
	if (mem_cgroup_disabled() || PageCompound(page))
		return 0;
	// tmpfs charges before it inserts with a mask that cannot sleep.
	if (!(gfp_mask & __GFP_WAIT)) {
		page_cgroup *pc = page_cgroup_of(page);
		if (!pc)
			return 0;
		// A page that is already charged returns here, before a new try that could fail for want
		// of reclaim although no charge is needed.
		lock_page_cgroup(pc);
		bool used = PageCgroupUsed(pc);
		unlock_page_cgroup(pc);
		if (used)
			return 0;
	}
	if (unlikely(!mm))
		mm = &init_mm;
	if (page_is_file_cache(page))
		return mem_cgroup_charge_common(page, mm, gfp_mask, MEM_CGROUP_CHARGE_TYPE_CACHE, nullptr);
	// A shmem page in the swap cache may have a recorded owner, and that group pays rather than
	// the one of mm.
	if (PageSwapCache(page)) {
		mem_cgroup *mem = nullptr;
		int ret = mem_cgroup_try_charge_swapin(mm, page, gfp_mask, &mem);
		if (!ret)
			__mem_cgroup_commit_charge_swapin(page, mem, MEM_CGROUP_CHARGE_TYPE_SHMEM);
		return ret;
	}
	return mem_cgroup_charge_common(page, mm, gfp_mask, MEM_CGROUP_CHARGE_TYPE_SHMEM, nullptr);
}

extern "C" int __memcg_try_charge_swapin(mm_struct *mm, page *page, gfp_t mask, mem_cgroup **ptr)
{
	if (mem_cgroup_disabled())
		return 0;
	// Without swap accounting no slot names an owner: the faulting
	// address space pays.
	if (!do_swap_account) {
		if (!mm)
			mm = &init_mm;
		*ptr = nullptr;
		return __mem_cgroup_try_charge(mm, mask, ptr, true, page);
	}
	// The page has left the swap cache, so there is no slot to ask. *ptr is not written here:
	// callers must start it at null to see that nothing was charged.
	if (!PageSwapCache(page))
		return 0;
	page_cgroup *pc = page_cgroup_of(page);
	mem_cgroup *mem = nullptr;
	if (pc) {
		lock_page_cgroup(pc);
		// Still charged: the same group is tried, and the commit gives the extra charge back when
		// it finds the used bit.
		if (PageCgroupUsed(pc)) {
			mem = pc->mem_cgroup;
			if (!css_tryget(&mem->css))
				mem = nullptr;
		} else {
			// The group that owned the page when it went out.
			rcu_read_lock();
			// The look-up takes no reference, so the tryget must follow inside the read section. A
			// group being removed fails it, and the faulting address space pays instead.
			mem = mem_cgroup_lookup(lookup_swap_cgroup(page_private(page)));
			if (mem && !css_tryget(&mem->css))
				mem = nullptr;
			rcu_read_unlock();
		}
		unlock_page_cgroup(pc);
	}
	if (!mem) {
		if (!mm)
			mm = &init_mm;
		*ptr = nullptr;
		return __mem_cgroup_try_charge(mm, mask, ptr, true, page);
	}
	*ptr = mem;
	int ret = __mem_cgroup_try_charge(nullptr, mask, ptr, true, page);
	// The try took its own reference for the charge; this is the one from the look-up above.
	css_put(&mem->css);
	return ret;
}

static void __mem_cgroup_commit_charge_swapin(page *page, mem_cgroup *ptr, enum charge_type ctype)
{
	if (mem_cgroup_disabled() || !ptr)
		return;
	page_cgroup *pc = page_cgroup_of(page);
	if (!pc) {
		mem_cgroup_cancel_charge(ptr);
		return;
	}
	// Kept from removal until the page is on its group's list.
	cgroup_exclude_rmdir(&ptr->css);
	struct zone *zone = page_zone(page);
	unsigned long flags;
	spin_lock_irqsave(&zone->lru_lock, flags);
	// A swap cache page may still be on the list of its former owner. It has to leave before the
	// commit changes pc->mem_cgroup, or the wrong group's count would drop later. A used page
	// keeps its owner and stays.
	if (!PageCgroupUsed(pc))
		mem_cgroup_del_lru_list(page, page_lru(page));
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	__mem_cgroup_commit_charge(ptr, pc, ctype);
	spin_lock_irqsave(&zone->lru_lock, flags);
	// Puts a page that is on the zone's LRU onto the new owner's list; one that is not yet there
	// is accounted when it is added.
	if (PageLRU(page) && !test_bit(PCG_ACCT_LRU, &pc->flags))
		mem_cgroup_add_lru_list(page, page_lru(page));
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	// Back in memory: the slot's memory-plus-swap charge goes, the page
	// carries its own now.
	if (do_swap_account && PageSwapCache(page)) {
		// Writing 0 as the id is taken out means that a later freeing of the slot finds no owner
		// and does not uncharge again.
		unsigned short id = swap_cgroup_record(page_private(page), 0);
		rcu_read_lock();
		mem_cgroup *memcg = mem_cgroup_lookup(id);
		if (memcg) {
			if (!mem_cgroup_is_root(memcg))
				res_counter_uncharge(&memcg->memsw, PAGE_SIZE);
			preempt_disable();
			memcg->stat[raw_smp_processor_id()].count[MEM_CGROUP_STAT_SWAPOUT]--;
			preempt_enable();
			// Drops the structure reference the slot has held since swap-out; it may be the last
			// one of a removed group.
			mem_cgroup_put(memcg);
		}
		rcu_read_unlock();
	}
	cgroup_release_and_wakeup_rmdir(&ptr->css);
}

extern "C" void __memcg_commit_charge_swapin(page *page, mem_cgroup *ptr)
{
	__mem_cgroup_commit_charge_swapin(page, ptr, MEM_CGROUP_CHARGE_TYPE_MAPPED);
}

extern "C" void __memcg_cancel_charge_swapin(mem_cgroup *mem)
{
	if (mem_cgroup_disabled() || !mem)
		return;
	mem_cgroup_cancel_charge(mem);
}

extern "C" int __memcg_shmem_charge_fallback(page *page, mm_struct *mm, gfp_t gfp_mask)
{
	if (mem_cgroup_disabled())
		return 0;
	mem_cgroup *mem = nullptr;
	if (!mm)
		mm = &init_mm;
	int ret = mem_cgroup_try_charge_swapin(mm, page, gfp_mask, &mem);
	// Nothing stays charged. What remains is the room that reclaim may have made in the page's
	// group during the try.
	if (!ret && mem)
		mem_cgroup_cancel_charge_swapin(mem);
	return ret;
}

// ---- uncharging ----

static mem_cgroup *__mem_cgroup_uncharge_common(page *page, enum charge_type ctype)
{
	// A page in the swap cache keeps its charge until it is deleted from there.
	if (mem_cgroup_disabled() || PageSwapCache(page))
		return nullptr;
	page_cgroup *pc = page_cgroup_of(page);
	// A first look without the lock; the used bit is tested again under it, as another uncharge
	// may come between.
	if (unlikely(!pc || !PageCgroupUsed(pc)))
		return nullptr;
	lock_page_cgroup(pc);
	mem_cgroup *mem = pc->mem_cgroup;
	if (!PageCgroupUsed(pc))
		goto unlock_out;
	switch (ctype) {
	case MEM_CGROUP_CHARGE_TYPE_MAPPED:
	case MEM_CGROUP_CHARGE_TYPE_DROP:
		// Mapped again meanwhile: the charge stays until the last mapping goes.
		if (page_mapped(page))
			goto unlock_out;
		break;
	case MEM_CGROUP_CHARGE_TYPE_SWAPOUT:
		if (!PageAnon(page)) {
			// A shmem page that still has its mapping is still in the page cache and keeps its
			// charge.
			if (page->mapping && !page_is_file_cache(page))
				goto unlock_out;
		} else if (page_mapped(page)) {
			goto unlock_out;
		}
		break;
	default:
		break;
	}
	if (!mem_cgroup_is_root(mem)) {
		res_counter_uncharge(&mem->res, PAGE_SIZE);
		// At swap-out only the memory counter falls by a page; the memsw charge passes to the
		// slot.
		if (do_swap_account && ctype != MEM_CGROUP_CHARGE_TYPE_SWAPOUT)
			res_counter_uncharge(&mem->memsw, PAGE_SIZE);
	}
	if (ctype == MEM_CGROUP_CHARGE_TYPE_SWAPOUT) {
		preempt_disable();
		mem->stat[raw_smp_processor_id()].count[MEM_CGROUP_STAT_SWAPOUT]++;
		preempt_enable();
	}
	charge_statistics(mem, pc, false);
	// Only the used bit goes. The owner and the accounted bit stay, so that __memcg_del_lru_list
	// can still count the page out of the right group.
	clear_bit(PCG_USED, &pc->flags);
	unlock_page_cgroup(pc);
	memcg_check_events(mem, page, false);
	// For a swap-out the reference is left to __memcg_uncharge_swapcache, which still needs the
	// group to record its id.
	if (ctype != MEM_CGROUP_CHARGE_TYPE_SWAPOUT)
		css_put(&mem->css);
	return mem;
unlock_out:
	unlock_page_cgroup(pc);
	return nullptr;
}

extern "C" void __memcg_uncharge_page(page *page)
{
	if (page_mapped(page))
		return;
	// A file page's charge ends when it leaves the page cache, not at its last unmapping.
	if (page->mapping && !PageAnon(page))
		return;
	__mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_MAPPED);
}

extern "C" void __memcg_uncharge_cache_page(page *page)
{
	__mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_CACHE);
}

// The swap cache's delete calls this with the page already out of the
// cache; a swapped-out page's charge stays with its slot while swap is
// accounted.
extern "C" void __memcg_uncharge_swapcache(page *page, unsigned long ent, bool swapout)
{
	(void)ent;
	if (!page)
		return;
	mem_cgroup *memcg = __mem_cgroup_uncharge_common(
		page, swapout ? MEM_CGROUP_CHARGE_TYPE_SWAPOUT : MEM_CGROUP_CHARGE_TYPE_DROP);
	if (memcg && swapout) {
		if (do_swap_account) {
			(void)swap_cgroup_record(ent, css_id(&memcg->css));
			// One structure reference per swapped-out page, so the group outlives its removal
			// while a slot names it.
			mem_cgroup_get(memcg);
		}
		css_put(&memcg->css);
	}
}

extern "C" void __memcg_uncharge_swap(unsigned long ent)
{
	if (!do_swap_account)
		return;
	unsigned short id = swap_cgroup_record(ent, 0);
	// No owner recorded, or swap-in has already taken the charge back.
	if (!id)
		return;
	rcu_read_lock();
	// The record of a removed group still lives: this slot holds it.
	mem_cgroup *memcg = mem_cgroup_lookup(id);
	rcu_read_unlock();
	if (!memcg)
		return;
	if (!mem_cgroup_is_root(memcg))
		res_counter_uncharge(&memcg->memsw, PAGE_SIZE);
	preempt_disable();
	memcg->stat[raw_smp_processor_id()].count[MEM_CGROUP_STAT_SWAPOUT]--;
	preempt_enable();
	// May free the group, so it has to be the last use of memcg.
	mem_cgroup_put(memcg);
}

extern "C" void __memcg_update_file_mapped(page *page, int val)
{
	page_cgroup *pc = page_cgroup_of(page);
	if (unlikely(!pc))
		return;
	// mem_cgroup_move_account moves a page's mapped count under this same lock, so the change
	// cannot land on a group the page has just left.
	lock_page_cgroup(pc);
	mem_cgroup *mem = pc->mem_cgroup;
	if (mem && PageCgroupUsed(pc)) {
		preempt_disable();
		mem->stat[raw_smp_processor_id()].count[MEM_CGROUP_STAT_FILE_MAPPED] += val;
		preempt_enable();
	}
	unlock_page_cgroup(pc);
}

// ---- OOM ----

extern "C" int mm_match_cgroup(mm_struct *mm, const mem_cgroup *mem)
{
	// Takes no reference, so the caller must be in an RCU read section. This is an exact match: a
	// group below mem does not count.
	return mem_cgroup_from_task(rcu_dereference(mm->owner)) == mem;
}

extern "C" int task_in_mem_cgroup(task_struct *task, const mem_cgroup *mem)
{
	// Keeps task->mm in place until its group is referenced.
	task_lock(task);
	mem_cgroup *curr = try_get_mem_cgroup_from_mm(task->mm);
	task_unlock(task);
	if (!curr)
		return 0;
	int ret;
	if (mem->use_hierarchy) {
		rcu_read_lock();
		// With hierarchy a task anywhere in mem's subtree counts as inside.
		ret = css_is_ancestor(&curr->css, &mem->css);
		rcu_read_unlock();
	} else {
		ret = curr == mem;
	}
	css_put(&curr->css);
	return ret;
}

extern "C" bool mem_cgroup_oom_called(task_struct *task)
{
	task_lock(task);
	mem_cgroup *mem = try_get_mem_cgroup_from_mm(task->mm ? task->mm : &init_mm);
	task_unlock(task);
	if (!mem)
		return false;
	// True for a tenth of a second after a kill: with HZ at 1000 and a kill at 5000, up to jiffy
	// 5099.
	bool ret = time_before(jiffies, mem->last_oom_jiffies + HZ / 10);
	css_put(&mem->css);
	return ret;
}

// Used for both paths in turn: the first must be printed before the second overwrites it.
static char memcg_name[4096];

extern "C" void mem_cgroup_print_oom_info(mem_cgroup *memcg, task_struct *p)
{
	if (!memcg || !p)
		return;
	rcu_read_lock();
	mem_cgroup *task_mem = mem_cgroup_from_task(p);
	// A nonzero result means the path could not be built, and the line is left out.
	if (task_mem && !cgroup_path(task_mem->css.cgroup, memcg_name, sizeof(memcg_name))) {
		printk(KERN_INFO "Task in %s killed", memcg_name);
		if (!cgroup_path(memcg->css.cgroup, memcg_name, sizeof(memcg_name)))
			printk(KERN_CONT " as a result of limit of %s\n", memcg_name);
	}
	rcu_read_unlock();
	typedef unsigned long long ull;
	printk(KERN_INFO "memory: usage %llukB, limit %llukB, failcnt %llu\n",
	       (ull)res_counter_read_u64(&memcg->res, RES_USAGE) >> 10,
	       (ull)res_counter_read_u64(&memcg->res, RES_LIMIT) >> 10,
	       (ull)res_counter_read_u64(&memcg->res, RES_FAILCNT));
	printk(KERN_INFO "memory+swap: usage %llukB, limit %llukB, failcnt %llu\n",
	       (ull)res_counter_read_u64(&memcg->memsw, RES_USAGE) >> 10,
	       (ull)res_counter_read_u64(&memcg->memsw, RES_LIMIT) >> 10,
	       (ull)res_counter_read_u64(&memcg->memsw, RES_FAILCNT));
}

// Counts holders of the structure, such as swap slots, child groups and thresholds. It is separate
// from the css count, which pages and running users hold.
extern "C" void mem_cgroup_get(mem_cgroup *mem) { atomic_inc(&mem->refcnt); }
