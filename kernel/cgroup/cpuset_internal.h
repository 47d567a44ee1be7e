#pragma once
// The cpuset record shared by the cpuset files and the domain partition
// (kernel/cgroup/cpuset.cc, kernel/cgroup/cpuset_domains.cc).
#include "vorix/bitops.h"
#include "vorix/cgroup.h"
#include "vorix/cpumask.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/nodemask.h"
#include "vorix/spinlock.h"

enum cpuset_flagbits {
	CS_CPU_EXCLUSIVE,
	CS_MEM_EXCLUSIVE,
	CS_MEM_HARDWALL,
	CS_MEMORY_MIGRATE,
	CS_SCHED_LOAD_BALANCE,
	CS_SPREAD_PAGE,
	CS_SPREAD_SLAB,
};

struct fmeter {
	spinlock_t lock;
	int cnt __guarded_by(lock);
	int val __guarded_by(lock);
	long time __guarded_by(lock);
};

// The memory-pressure meter: events in the current second count once a
// second has passed, and the rate decays by 933/1000 each second after.
// Not static: a ktest runs a meter of its own through the seconds.
void fmeter_init(fmeter *fmp);
void fmeter_markevent(fmeter *fmp);
int fmeter_getrate(fmeter *fmp);
long fmeter_now(void);

struct cpuset {
	cgroup_subsys_state css;
	unsigned long flags;
	cpumask_t cpus_allowed;
	nodemask_t mems_allowed;
	cpuset *parent;
	struct fmeter fmeter;
	int pn;	/* only while the partition is computed */
	int relax_domain_level;
	list_head stack_list;
};

struct sched_domain_attr;

extern cpuset top_cpuset;
extern "C" int number_of_cpusets;

static inline cpuset *cgroup_cs(cgroup *cgrp)
{
	return container_of(cgroup_css(cgrp, cpuset_subsys_id), cpuset, css);
}

static inline bool cs_flag(const cpuset *cs, int bit) { return test_bit(bit, &cs->flags); }

// The processor sets the scheduler balances separately, with a relax level
// each; the caller holds cgroup_mutex. Never fails: a null *domains with
// count 1 asks for the scheduler's default partition.
int generate_sched_domains(cpumask_t **domains, sched_domain_attr **attributes);

// What an allocation's context decides about a node before any cpuset is
// looked at: interrupts, one-node requests, the node being the task's own
// and the OOM killer's victim pass; a hard-wall request stops there; an
// exiting task passes; anything else asks the nearest mem_exclusive or
// mem_hardwall ancestor.
struct cpuset_node_ask {
	bool in_interrupt;
	bool in_mask;
	bool memdie;
	bool exiting;
	gfp_t gfp_mask;
};

enum class cpuset_node_verdict { allow, deny, ask_ancestor };

constexpr bool cpuset_hardwall_allows(const cpuset_node_ask &a)
{
	return a.in_interrupt || (a.gfp_mask & __GFP_THISNODE) || a.in_mask || a.memdie;
}

constexpr cpuset_node_verdict cpuset_softwall_verdict(const cpuset_node_ask &a)
{
	if (cpuset_hardwall_allows(a))
		return cpuset_node_verdict::allow;
	if (a.gfp_mask & __GFP_HARDWALL)
		return cpuset_node_verdict::deny;
	if (a.exiting)
		return cpuset_node_verdict::allow;
	return cpuset_node_verdict::ask_ancestor;
}
