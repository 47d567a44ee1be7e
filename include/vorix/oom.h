#pragma once
// The out-of-memory killer (mm/oom_kill.cc): the page allocator, the
// fault path and the memory group call it when reclaim cannot help.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/types.h"

struct zonelist;
struct nodemask;
struct notifier_block;
struct task_struct;
struct mem_cgroup;

// oom_adj: never kill, and the bounds of the bias.
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15

// Thread flag of a victim: it may use the memory reserves while exiting.
#ifndef THR_MEMDIE
#define THR_MEMDIE 20
#endif

#define OOM_TABLE_SIZE 16
#define OOM_RSS_TABLE_SIZE 256

struct oom_table_entry {
	int pid;
	char comm[16];
	unsigned long rss_kb;
};

struct oom_rss_entry {
	int pid;
	int uid;
	int tgid;
	unsigned long total_vm;
	unsigned long rss;
	int cpu;
	int oom_adj;
	char comm[16];
	int rank;
};

__BEGIN_C
// When set, allocations never call the killer.
extern int oom_killer_disabled;
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// 1 when the zonelist's zones were claimed for the killer, 0 when another
// task holds a claim on one of them.
int try_set_zone_oom(zonelist *zonelist, gfp_t gfp_mask);
void clear_zonelist_oom(zonelist *zonelist, gfp_t gfp_mask);
void out_of_memory(zonelist *zonelist, gfp_t gfp_mask, int order);
void pagefault_out_of_memory(void);
void mem_cgroup_out_of_memory(mem_cgroup *mem, gfp_t gfp_mask);
int register_oom_notifier(notifier_block *nb);
[[nodiscard]] int unregister_oom_notifier(notifier_block *nb);
unsigned long badness(task_struct *p, unsigned long uptime);
// Writes the "oom_stats" text into buf; its length.
size_t oom_stats_show(char *buf, size_t size);
int proc_oom_init(void);
__END_C

// The pure scoring and ranking, shared with the host tests.
namespace oom_calc {

// What badness reads of a task, gathered by the caller.
struct task_view {
	bool has_mm;
	int oom_adj;
	unsigned long total_vm;
	bool oom_origin;
	unsigned long children_vm_sum;	/* sum of (child total_vm / 2 + 1), own-mm children */
	unsigned long cpu_jiffies;	/* user + system of the thread group */
	unsigned long start_sec;
	int nice;
	bool cap_admin_or_resource;
	bool cap_rawio;
	bool mems_intersect;
};

static inline unsigned long isqrt(unsigned long x)
{
	unsigned long r = 0, bit = 1UL << 62;
	while (bit > x)
		bit >>= 2;
	while (bit) {
		if (x >= r + bit) {
			x -= r + bit;
			r = (r >> 1) + bit;
		} else {
			r >>= 1;
		}
		bit >>= 2;
	}
	return r;
}

static inline unsigned long badness(const task_view &p, unsigned long uptime)
{
	if (p.oom_adj == OOM_DISABLE || !p.has_mm)
		return 0;
	unsigned long points = p.total_vm;
	if (p.oom_origin)
		return ~0UL;
	points += p.children_vm_sum;

	unsigned long cpu_time = p.cpu_jiffies >> 13;
	unsigned long run_time = uptime >= p.start_sec ? (uptime - p.start_sec) >> 10 : 0;
	if (cpu_time) {
		unsigned long s = isqrt(cpu_time);
		if (s)
			points /= s;
	}
	if (run_time) {
		unsigned long s = isqrt(isqrt(run_time));
		if (s)
			points /= s;
	}
	if (p.nice > 0)
		points *= 2;
	if (p.cap_admin_or_resource)
		points /= 4;
	if (p.cap_rawio)
		points /= 4;
	if (!p.mems_intersect)
		points /= 8;
	if (p.oom_adj) {
		if (p.oom_adj > 0) {
			if (!points)
				points = 1;
			points <<= p.oom_adj;
		} else {
			points >>= -p.oom_adj;
		}
	}
	return points;
}

// Ranks the snapshot: rank r = 1.. goes to the largest unranked resident
// size (first in table order on ties; only sizes above 0).
static inline void rank(oom_rss_entry *t, int n, int *rank_idx)
{
	int slots = n < OOM_TABLE_SIZE ? n : OOM_TABLE_SIZE;
	for (int r = 1; r <= slots; r++) {
		int best = -1;
		for (int i = 0; i < n; i++) {
			if (t[i].rank != -1 || t[i].rss == 0)
				continue;
			if (best < 0 || t[i].rss > t[best].rss)
				best = i;
		}
		if (best < 0)
			continue;	// nothing left to rank: the slot keeps its index
		rank_idx[r - 1] = best;
		t[best].rank = r;
	}
}

}  // namespace oom_calc
