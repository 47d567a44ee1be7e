/*
 * Puts a cheap gate in front of group accounting: the inline hooks test mem_cgroup_ready and go on
 * to their __memcg_ counterparts only when it is set. While it is clear, charges report success
 * and the other hooks do nothing. A swap-in charge takes two steps, a try that fills in a group
 * pointer and then a commit or cancel that receives it. The remaining functions, for reclaim, page
 * records and swap slot owners, are declared for direct calls and get no such test here.
 */
#pragma once
// The memory controller: every user page is charged to the group of the
// task that brought it in, and each group keeps its own LRU lists so that
// it can be reclaimed by itself (mm/memcontrol*.cc, mm/page_cgroup.cc).
#include "vorix/cgroup.h"
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/mmzone.h"
#include "vorix/types.h"

// Names are enough for most of these, since the hooks below only pass the pointers on and never
// look inside a page or a group.
struct address_space;
struct mem_cgroup;
struct mm_struct;
struct page;
struct task_struct;
struct zone;

// page_cgroup.flags
enum { PCG_LOCK, PCG_CACHE, PCG_USED, PCG_ACCT_LRU };

// One per page frame, found through the frame's memory section.
struct page_cgroup {
	// The PCG_ names are bit positions, not masks: PCG_LOCK is 0, and PCG_USED is 2, which stands
	// for the mask 1 << 2 = 4.
	unsigned long flags;
	struct mem_cgroup *mem_cgroup;
	// Leads from a record found through its lru link back to the page; lookup_page_cgroup goes the
	// other way.
	struct page *page;
	list_head lru;
};

// The values are set by hand and 3 is not assigned, so do not treat them as a dense range when
// looping or sizing a table.
enum charge_type {
	MEM_CGROUP_CHARGE_TYPE_CACHE = 0,
	MEM_CGROUP_CHARGE_TYPE_MAPPED = 1,
	MEM_CGROUP_CHARGE_TYPE_SHMEM = 2,
	MEM_CGROUP_CHARGE_TYPE_SWAPOUT = 4,
	MEM_CGROUP_CHARGE_TYPE_DROP = 5,
};

__BEGIN_C
// Set once the page records exist: until then no page can be charged and
// the hooks below cost a test.
extern int mem_cgroup_ready;
// Callers elsewhere should use the inline hooks of the same name without the prefix, because those
// make the readiness test.
[[nodiscard]] int __memcg_newpage_charge(struct page *page, mm_struct *mm, gfp_t gfp_mask);
[[nodiscard]] int __memcg_cache_charge(struct page *page, mm_struct *mm, gfp_t gfp_mask);
[[nodiscard]] int __memcg_try_charge_swapin(mm_struct *mm, struct page *page, gfp_t mask, mem_cgroup **ptr);
void __memcg_commit_charge_swapin(struct page *page, mem_cgroup *ptr);
// Takes no page, only what the try left in its ptr argument, so that pointer must be kept until
// the commit or the cancel.
void __memcg_cancel_charge_swapin(mem_cgroup *ptr);
[[nodiscard]] int __memcg_shmem_charge_fallback(struct page *page, mm_struct *mm, gfp_t gfp_mask);
void __memcg_uncharge_page(struct page *page);
void __memcg_uncharge_cache_page(struct page *page);
void __memcg_uncharge_swapcache(struct page *page, unsigned long ent, bool swapout);
void __memcg_update_file_mapped(struct page *page, int val);
void __memcg_uncharge_swap(unsigned long ent);
void __memcg_add_lru_list(struct page *page, enum lru_list lru);
void __memcg_lru_add_noted(struct page *page, enum lru_list lru, int file, int rotated);
void __memcg_del_lru_list(struct page *page, enum lru_list lru);
void __memcg_del_lru(struct page *page);
void __memcg_rotate_lru_list(struct page *page, enum lru_list lru);
void __memcg_move_lists(struct page *page, enum lru_list from, enum lru_list to);
void __memcg_note_reclaim_stat(struct page *page, int file, int rotated);
page_cgroup *lookup_page_cgroup(struct page *page);
void page_cgroup_init(void);
[[nodiscard]] int init_section_page_cgroup(unsigned long pfn);
void pgdat_page_cgroup_init(struct pglist_data *pgdat);


// Swap slots' owners, by css id (mm/page_cgroup.cc).
[[nodiscard]] int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
// Owners are stored as 16-bit ids, so an id above 65535 would be silently cut down when passed
// here.
unsigned short swap_cgroup_record(unsigned long ent, unsigned short id);
unsigned short lookup_swap_cgroup(unsigned long ent);

zone_reclaim_stat *mem_cgroup_get_reclaim_stat(mem_cgroup *mem, struct zone *zone);
zone_reclaim_stat *mem_cgroup_get_reclaim_stat_from_page(struct page *page);
unsigned long *mem_cgroup_nr_saved_scan(mem_cgroup *mem, struct zone *zone, enum lru_list lru);
unsigned long mem_cgroup_zone_nr_pages(mem_cgroup *mem, struct zone *zone, enum lru_list lru);
unsigned long mem_cgroup_isolate_pages(unsigned long nr, list_head *dst, unsigned long *scanned, int order,
				       int mode, struct zone *z, mem_cgroup *mem_cont, int active, int file)
	__requires(z->lru_lock);
int mem_cgroup_inactive_anon_is_low(mem_cgroup *memcg);
int mem_cgroup_inactive_file_is_low(mem_cgroup *memcg);
void mem_cgroup_note_reclaim_priority(mem_cgroup *mem, int priority);
void mem_cgroup_record_reclaim_priority(mem_cgroup *mem, int priority);

int task_in_mem_cgroup(task_struct *task, const mem_cgroup *mem);
// Whether mm's owner belongs to mem (the caller holds rcu_read_lock).
int mm_match_cgroup(mm_struct *mm, const mem_cgroup *mem);
void mem_cgroup_print_oom_info(mem_cgroup *memcg, task_struct *p);
bool mem_cgroup_oom_called(task_struct *task);
// kswapd: pages taken first from the groups furthest over their soft limits.
unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask, int nid, int zid);

// mm/vmscan.cc: reclaim over one group's lists only.
unsigned long try_to_free_mem_cgroup_pages(mem_cgroup *mem, gfp_t gfp_mask, bool noswap, unsigned int swappiness);
// Works on the one zone and node it is given, whereas the call above names neither.
unsigned long mem_cgroup_shrink_node_zone(mem_cgroup *mem, gfp_t gfp_mask, bool noswap, unsigned int swappiness,
					  struct zone *zone, int nid);
__END_C

static inline bool mem_cgroup_disabled(void) { return mem_cgroup_subsys.disabled; }

[[nodiscard]] static inline int mem_cgroup_newpage_charge(struct page *page, mm_struct *mm, gfp_t gfp_mask)
{
	// 0 means the caller may go ahead, not that a charge was made: before the records exist
	// nothing is accounted.
	return mem_cgroup_ready ? __memcg_newpage_charge(page, mm, gfp_mask) : 0;
}

[[nodiscard]] static inline int mem_cgroup_cache_charge(struct page *page, mm_struct *mm, gfp_t gfp_mask)
{
	return mem_cgroup_ready ? __memcg_cache_charge(page, mm, gfp_mask) : 0;
}

// mm comes before page here, the reverse of the other charge hooks. The pointer types differ, so
// swapping them does not compile.
[[nodiscard]] static inline int mem_cgroup_try_charge_swapin(mm_struct *mm, struct page *page, gfp_t mask, mem_cgroup **ptr)
{
	*ptr = nullptr;
	// The pointer was cleared first, so a result of 0 with a null group is a normal outcome while
	// accounting is not ready.
	return mem_cgroup_ready ? __memcg_try_charge_swapin(mm, page, mask, ptr) : 0;
}

// The flag is tested afresh here, so if it was set after the try, a null ptr is passed on to the
// commit.
static inline void mem_cgroup_commit_charge_swapin(struct page *page, mem_cgroup *ptr)
{
	if (mem_cgroup_ready)
		__memcg_commit_charge_swapin(page, ptr);
}

static inline void mem_cgroup_cancel_charge_swapin(mem_cgroup *ptr)
{
	if (mem_cgroup_ready)
		__memcg_cancel_charge_swapin(ptr);
}

[[nodiscard]] static inline int mem_cgroup_shmem_charge_fallback(struct page *page, mm_struct *mm, gfp_t gfp_mask)
{
	return mem_cgroup_ready ? __memcg_shmem_charge_fallback(page, mm, gfp_mask) : 0;
}

// A page brought in before mem_cgroup_ready was set may be released after it, so the callee can
// meet a page that was never charged.
static inline void mem_cgroup_uncharge_page(struct page *page)
{
	if (mem_cgroup_ready)
		__memcg_uncharge_page(page);
}

// The signature matches mem_cgroup_uncharge_page, so the compiler will not notice if the wrong one
// of the two is called.
static inline void mem_cgroup_uncharge_cache_page(struct page *page)
{
	if (mem_cgroup_ready)
		__memcg_uncharge_cache_page(page);
}

static inline void mem_cgroup_uncharge_swapcache(struct page *page, unsigned long ent, bool swapout)
{
	if (mem_cgroup_ready)
		__memcg_uncharge_swapcache(page, ent, swapout);
}

static inline void mem_cgroup_update_file_mapped(struct page *page, int val)
{
	if (mem_cgroup_ready)
		__memcg_update_file_mapped(page, val);
}

// Needs only the swap entry, since a slot can be given up when no page for it is in memory.
static inline void mem_cgroup_uncharge_swap(unsigned long ent)
{
	if (mem_cgroup_ready)
		__memcg_uncharge_swap(ent);
}

static inline void mem_cgroup_add_lru_list(struct page *page, enum lru_list lru)
{
	if (mem_cgroup_ready)
		__memcg_add_lru_list(page, lru);
}

static inline void mem_cgroup_del_lru_list(struct page *page, enum lru_list lru)
{
	if (mem_cgroup_ready)
		__memcg_del_lru_list(page, lru);
}

// No list is named, so the callee has to find it from the page itself; mem_cgroup_del_lru_list is
// told by its caller.
static inline void mem_cgroup_del_lru(struct page *page)
{
	if (mem_cgroup_ready)
		__memcg_del_lru(page);
}

static inline void mem_cgroup_rotate_lru_list(struct page *page, enum lru_list lru)
{
	if (mem_cgroup_ready)
		__memcg_rotate_lru_list(page, lru);
}

// A single call with a single test: a separate removal and addition could see the flag become set
// between them and do only the second half.
static inline void mem_cgroup_move_lists(struct page *page, enum lru_list from, enum lru_list to)
{
	if (mem_cgroup_ready)
		__memcg_move_lists(page, from, to);
}

// The two above for a page coming off a per-processor add vector.
static inline void mem_cgroup_lru_add_noted(struct page *page, enum lru_list lru, int file, int rotated)
{
	// Carries the arguments of both mem_cgroup_add_lru_list and mem_cgroup_note_reclaim_stat, so
	// the pair costs one test and one call per page.
	if (mem_cgroup_ready)
		__memcg_lru_add_noted(page, lru, file, rotated);
}

static inline void mem_cgroup_note_reclaim_stat(struct page *page, int file, int rotated)
{
	if (mem_cgroup_ready)
		__memcg_note_reclaim_stat(page, file, rotated);
}
