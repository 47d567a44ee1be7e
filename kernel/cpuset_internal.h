#pragma once
// The cpuset record shared by the cpuset files and the domain partition
// (kernel/cpuset.cc, kernel/cpuset_domains.cc).
#include "vorix/bitops.h"
#include "vorix/cgroup.h"
#include "vorix/cpumask.h"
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
	int cnt;
	int val;
	long time;
	spinlock_t lock;
};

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
