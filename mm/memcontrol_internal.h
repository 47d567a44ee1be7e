#pragma once
// Shared by the memory controller's charge path (mm/memcontrol.cc) and
// its limits, reclaim and files (mm/memcontrol_files.cc).
#include "asm/processor.h"
#include "vorix/atomic.h"
#include "vorix/memcontrol.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/rbtree.h"
#include "vorix/res_counter.h"
#include "vorix/spinlock.h"
#include "vorix/rcupdate.h"
#include "vorix/workqueue.h"

enum mem_cgroup_stat_index {
	MEM_CGROUP_STAT_CACHE,
	MEM_CGROUP_STAT_RSS,
	MEM_CGROUP_STAT_FILE_MAPPED,
	MEM_CGROUP_STAT_PGPGIN_COUNT,
	MEM_CGROUP_STAT_PGPGOUT_COUNT,
	MEM_CGROUP_STAT_EVENTS,
	MEM_CGROUP_STAT_SWAPOUT,
	MEM_CGROUP_STAT_THRESHOLDS,
	MEM_CGROUP_STAT_NSTATS,
};

struct mem_cgroup_stat_cpu {
	s64 count[MEM_CGROUP_STAT_NSTATS];
} __aligned(64);

struct mem_cgroup_reclaim_stat {
	zone_reclaim_stat stat;
	unsigned long nr_saved_scan[NR_LRU_LISTS];
};

struct mem_cgroup_per_zone {
	list_head lists[NR_LRU_LISTS];
	unsigned long count[NR_LRU_LISTS];
	mem_cgroup_reclaim_stat reclaim_stat;
	rb_tree_node tree_node;
	u64 usage_in_excess;
	bool on_tree;
	mem_cgroup *mem;
};

struct eventfd_ctx;

struct mem_cgroup_threshold {
	eventfd_ctx *eventfd;	/* none once unregistered in place */
	u64 threshold;
};

struct mem_cgroup_threshold_ary {
	int current_threshold;	/* last entry at or below the usage, -1 for none */
	unsigned int size;
	struct mem_cgroup_threshold entries[];
};

struct mem_cgroup {
	cgroup_subsys_state css;
	res_counter res;
	res_counter memsw;
	mem_cgroup_per_zone zoneinfo[MAX_NR_ZONES];
	spinlock_t reclaim_param_lock;
	int prev_priority __guarded_by(reclaim_param_lock);
	int last_scanned_child __guarded_by(reclaim_param_lock);
	// Changed under cgroup_mutex while the group has no children, so fixed
	// once charges can walk up through it.
	bool use_hierarchy;
	unsigned long last_oom_jiffies;	/* a racy word: any recent store serves */
	atomic_t refcnt;
	unsigned int swappiness __guarded_by(reclaim_param_lock);
	bool memsw_is_minimum;	/* set under set_limit_mutex; reclaim reads it as a hint */
	// Replaced under thresholds_lock, read under RCU.
	struct mutex thresholds_lock;
	mem_cgroup_threshold_ary *thresholds __guarded_by(thresholds_lock);
	mem_cgroup_threshold_ary *memsw_thresholds __guarded_by(thresholds_lock);
	mem_cgroup_stat_cpu stat[NR_CPUS];
	// The record goes a grace period after its last reference: walkers by
	// css id and swap-owner look-ups test its flags under RCU alone.
	union {
		rcu_head rcu;
		work_item free_work;	/* a vmalloc'd record is freed from a thread */
	};
};

// Reclaim option bits.
#define MEM_CGROUP_RECLAIM_NOSWAP 1
#define MEM_CGROUP_RECLAIM_SHRINK 2
#define MEM_CGROUP_RECLAIM_SOFT 4

#define MEM_CGROUP_RECLAIM_RETRIES 5

__BEGIN_C
extern mem_cgroup *root_mem_cgroup;
extern int do_swap_account;
extern int really_do_swap_account;
mem_cgroup *mem_cgroup_lookup(unsigned short id);
extern struct mutex memcg_tasklist;

mem_cgroup *mem_cgroup_from_cont(cgroup *cont);
mem_cgroup *mem_cgroup_from_task(task_struct *p);
mem_cgroup *try_get_mem_cgroup_from_mm(mm_struct *mm);
bool css_tryget(cgroup_subsys_state *css);
s64 mem_cgroup_read_stat(mem_cgroup *mem, int idx);
unsigned long mem_cgroup_get_local_zonestat(mem_cgroup *mem, enum lru_list idx);
bool mem_cgroup_is_root(const mem_cgroup *mem);
[[nodiscard]] int __mem_cgroup_try_charge(mm_struct *mm, gfp_t gfp_mask, mem_cgroup **memcg, bool oom,
					  struct page *page);
void mem_cgroup_cancel_charge(mem_cgroup *mem);
int mem_cgroup_hierarchical_reclaim(mem_cgroup *root_mem, struct zone *zone, gfp_t gfp_mask,
				    unsigned long reclaim_options);
bool mem_cgroup_check_under_limit(mem_cgroup *mem);
void mem_cgroup_charge_statistics(mem_cgroup *mem, page_cgroup *pc, bool charge);
void mem_cgroup_get(mem_cgroup *mem);
void mem_cgroup_put(mem_cgroup *mem);
void mem_cgroup_record_last_oom(mem_cgroup *mem);
__END_C

// lookup_page_cgroup without the call: every user page's charge and LRU
// moves look its record up.
static __always_inline page_cgroup *page_cgroup_of(struct page *pg)
{
	unsigned long pfn = page_to_pfn(pg);
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!ms || !ms->page_cgroup)
		return nullptr;
	return ms->page_cgroup + pfn;
}

static inline void lock_page_cgroup(page_cgroup *pc)
{
	while (test_and_set_bit(PCG_LOCK, &pc->flags))
		while (test_bit(PCG_LOCK, &pc->flags))
			cpu_relax();
}
static inline void unlock_page_cgroup(page_cgroup *pc)
{
	smp_mb();
	clear_bit(PCG_LOCK, &pc->flags);
}
static inline bool PageCgroupUsed(const page_cgroup *pc) { return test_bit(PCG_USED, &pc->flags); }
static inline bool PageCgroupCache(const page_cgroup *pc) { return test_bit(PCG_CACHE, &pc->flags); }
