// Scheduling domains: for each processor a chain of up to three domains
// (threads of a core, cores of a package, all processors balanced
// together), each cut into groups between which load is compared, and the
// root domains that the processors balanced together share. Everything
// lives in static per-processor storage except the root domains; a chain
// is published by RCU and rewritten only after a grace period.
#include "asm/topology.h"
#include "kernel/sched/internal.h"
#include "vorix/bitmap.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
DEFINE_MUTEX(sched_domains_mutex);
cpumask_t cpu_isolated_map;
int default_relax_domain_level = -1;
extern int sched_mc_power_savings, sched_smt_power_savings;
}

static sched_domain cpu_domains[NR_CPUS], core_domains[NR_CPUS], phys_domains[NR_CPUS];
static sched_group sg_cpus[NR_CPUS], sg_core[NR_CPUS], sg_phys[NR_CPUS];

// The current partition; fallback_doms is used when none could be
// allocated and is never freed.
static cpumask_t *doms_cur;
static sched_domain_attr *dattr_cur;
static int ndoms_cur;
static cpumask_t fallback_doms;

extern "C" int __init isolated_cpu_setup(char *str)
{
	cpumask_clear(&cpu_isolated_map);
	(void)bitmap_parselist(str, cpumask_bits(&cpu_isolated_map), NR_CPUS);
	return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

extern "C" int __init setup_relax_domain_level(char *str)
{
	unsigned long val = 0;
	char *end;

	val = simple_strtoul(str, &end, 0);
	if (end != str && val <= 5)
		default_relax_domain_level = (int)val;
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

static void sd_init(sched_domain *sd, int level)
{
	memset(sd, 0, sizeof(*sd));
	sd->min_interval = 1;
	sd->busy_factor = 64;
	sd->last_balance = jiffies;
	sd->balance_interval = 1;
	sd->level = level;
	switch (level) {
	case SD_LV_SIBLING:
		sd->max_interval = 2;
		sd->imbalance_pct = 110;
		sd->smt_gain = 1178;
		sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			    SD_WAKE_AFFINE | SD_SHARE_CPUPOWER;
		sd->name = "SIBLING";
		break;
	case SD_LV_MC:
		sd->max_interval = 4;
		sd->imbalance_pct = 125;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			    SD_WAKE_AFFINE | SD_SHARE_PKG_RESOURCES;
		if (sched_smt_power_savings)
			sd->flags |= SD_POWERSAVINGS_BALANCE;
		else if (!sched_mc_power_savings)
			sd->flags |= SD_PREFER_SIBLING;
		sd->name = "MC";
		break;
	default:
		sd->max_interval = 4;
		sd->imbalance_pct = 125;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->idle_idx = 1;
		sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			    SD_WAKE_AFFINE;
		sd->flags |= (sched_smt_power_savings || sched_mc_power_savings) ? SD_POWERSAVINGS_BALANCE
										    : SD_PREFER_SIBLING;
		sd->name = "CPU";
		break;
	}
}

// Above the relax level no idle or wake-up balancing; at or below it both.
static void set_domain_attribute(sched_domain *sd, const sched_domain_attr *attr)
{
	int request;

	if (!attr || attr->relax_domain_level < 0) {
		if (default_relax_domain_level < 0)
			return;
		request = default_relax_domain_level;
	} else {
		request = attr->relax_domain_level;
	}
	if (sd->level > request)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
	else
		sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

// Group representatives: the processor itself, the first thread of its
// core, the first processor of its core group (all within the map).
extern "C" int cpu_to_cpu_group(int cpu, const cpumask *cpu_map, sched_group **sg, cpumask *unused)
{
	if (sg)
		*sg = &sg_cpus[cpu];
	return cpu;
}

extern "C" int cpu_to_core_group(int cpu, const cpumask *cpu_map, sched_group **sg, cpumask *mask)
{
	cpumask_and(mask, topology_thread_cpumask(cpu), cpu_map);
	int group = (int)cpumask_first(mask);
	if (sg)
		*sg = &sg_core[group];
	return group;
}

extern "C" int cpu_to_phys_group(int cpu, const cpumask *cpu_map, sched_group **sg, cpumask *mask)
{
	cpumask_and(mask, cpu_coregroup_mask(cpu), cpu_map);
	int group = (int)cpumask_first(mask);
	if (sg)
		*sg = &sg_phys[group];
	return group;
}

typedef int (*group_fn_t)(int cpu, const cpumask *cpu_map, sched_group **sg, cpumask *tmp);

// Groups the processors of span by their representative, chained in
// discovery order into a circle.
extern "C" void init_sched_build_groups(const cpumask *span, const cpumask *cpu_map, group_fn_t group_fn,
					cpumask *covered, cpumask *tmp)
{
	sched_group *first = nullptr, *last = nullptr;
	int i;

	cpumask_clear(covered);
	for_each_cpu(i, span) {
		sched_group *sg;
		int group = group_fn(i, cpu_map, &sg, tmp);
		int j;

		if (cpumask_test_cpu((unsigned)i, covered))
			continue;
		cpumask_clear(sched_group_cpus(sg));
		sg->cpu_power = 0;
		for_each_cpu(j, span) {
			if (group_fn(j, cpu_map, nullptr, tmp) != group)
				continue;
			cpumask_set_cpu((unsigned)j, covered);
			cpumask_set_cpu((unsigned)j, sched_group_cpus(sg));
		}
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	if (last)
		last->next = first;
}

struct s_data {
	cpumask_t covered, tmpmask, send_covered, this_sibling_map, this_core_map, nodemask;
};

extern "C" void build_sched_groups(s_data *d, int level, const cpumask *cpu_map, int cpu)
{
	switch (level) {
	case SD_LV_SIBLING:
		cpumask_and(&d->this_sibling_map, cpu_map, topology_thread_cpumask(cpu));
		if (cpu == (int)cpumask_first(&d->this_sibling_map))
			init_sched_build_groups(&d->this_sibling_map, cpu_map, cpu_to_cpu_group, &d->send_covered,
						&d->tmpmask);
		break;
	case SD_LV_MC:
		cpumask_and(&d->this_core_map, cpu_map, cpu_coregroup_mask(cpu));
		if (cpu == (int)cpumask_first(&d->this_core_map))
			init_sched_build_groups(&d->this_core_map, cpu_map, cpu_to_core_group, &d->send_covered,
						&d->tmpmask);
		break;
	case SD_LV_CPU:
		cpumask_and(&d->nodemask, cpu_map, cpu_online_mask);
		init_sched_build_groups(&d->nodemask, cpu_map, cpu_to_phys_group, &d->send_covered, &d->tmpmask);
		break;
	}
}

// Computed once per group, by the first processor of the domain's first
// group: a lowest group is one processor's worth (less per thread when
// the threads share a core), a higher one the sum of its children.
extern "C" void init_sched_groups_power(int cpu, sched_domain *sd)
{
	if (WARN_ON_AT(!sd || !sd->groups, "kernel/sched", 8476))
		return;
	if (cpu != (int)cpumask_first(sched_group_cpus(sd->groups)))
		return;

	sched_domain *child = sd->child;
	sd->groups->cpu_power = 0;
	if (!child) {
		unsigned long power = SCHED_LOAD_SCALE;
		unsigned int weight = (unsigned)cpumask_weight(sched_domain_span(sd));

		if ((sd->flags & SD_SHARE_CPUPOWER) && weight > 1) {
			power *= sd->smt_gain;
			power /= weight;
			power >>= SCHED_LOAD_SHIFT;
		}
		sd->groups->cpu_power += (unsigned)power;
		return;
	}
	sched_group *group = child->groups;
	do {
		sd->groups->cpu_power += group->cpu_power;
		group = group->next;
	} while (group != child->groups);
}

#define SD_GROUP_FLAGS \
	(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC | SD_SHARE_CPUPOWER | \
	 SD_SHARE_PKG_RESOURCES)

extern "C" int sd_degenerate(sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return 1;
	// These flags need at least two groups to mean anything.
	if (sd->flags & SD_GROUP_FLAGS) {
		if (sd->groups != sd->groups->next)
			return 0;
	}
	if (sd->flags & SD_WAKE_AFFINE)
		return 0;
	return 1;
}

static int sd_parent_degenerate(sched_domain *sd, sched_domain *parent)
{
	unsigned long cflags = (unsigned)sd->flags, pflags = (unsigned)parent->flags;

	if (sd_degenerate(parent))
		return 1;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return 0;
	if (parent->groups == parent->groups->next)
		pflags &= ~(unsigned long)(SD_GROUP_FLAGS | SD_SERIALIZE);
	if (~cflags & pflags)
		return 0;
	return 1;
}

extern "C" void init_rootdomain(root_domain *rd)
{
	memset(rd, 0, sizeof(*rd));
	(void)cpupri_init(&rd->cpupri);
}

static void free_rootdomain(root_domain *rd)
{
	synchronize_sched();
	kfree(rd);
}

// Moves the run queue into rd, taking it offline in the old root domain
// first; the old one is freed when this was its last processor.
extern "C" void rq_attach_root(struct rq *rq, root_domain *rd)
{
	root_domain *old_rd = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		old_rd = (root_domain *)rq->rd;
		if (cpumask_test_cpu((unsigned)rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu((unsigned)rq->cpu, &old_rd->span);
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned)rq->cpu, &rd->span);
	if (cpumask_test_cpu((unsigned)rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	spin_unlock_irqrestore(&rq->lock, flags);

	if (old_rd && old_rd != &def_root_domain)
		free_rootdomain(old_rd);
}

// The attach-time check and dump of one level; -1 stops the walk.
static int sched_domain_debug_one(sched_domain *sd, int cpu, int level, cpumask *groupmask)
{
	sched_group *group = sd->groups;
	char str[64];

	cpulist_scnprintf(str, sizeof(str), sched_domain_span(sd));
	cpumask_clear(groupmask);

	printk(KERN_DEBUG "%*s domain %d: ", level, "", level);
	if (!(sd->flags & SD_LOAD_BALANCE)) {
		printk(KERN_CONT "does not load-balance\n");
		if (sd->parent)
			printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
		return -1;
	}
	printk(KERN_CONT "span %s level %s\n", str, sd->name);
	if (!cpumask_test_cpu((unsigned)cpu, sched_domain_span(sd)))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (!cpumask_test_cpu((unsigned)cpu, sched_group_cpus(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);

	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk("\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (!group->cpu_power) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: domain->cpu_power not set\n");
			break;
		}
		if (!cpumask_weight(sched_group_cpus(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		cpumask_t overlap;
		if (cpumask_and(&overlap, groupmask, sched_group_cpus(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_cpus(group));
		cpulist_scnprintf(str, sizeof(str), sched_group_cpus(group));
		printk(KERN_CONT " %s", str);
		if (group->cpu_power != SCHED_LOAD_SCALE)
			printk(KERN_CONT " (cpu_power = %d)", group->cpu_power);
		group = group->next;
	} while (group != sd->groups);
	printk(KERN_CONT "\n");

	if (!cpumask_equal(sched_domain_span(sd), groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent) {
		cpumask_t outside;
		if (cpumask_andnot(&outside, groupmask, sched_domain_span(sd->parent)))
			printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	}
	return 0;
}

static void sched_domain_debug(sched_domain *sd, int cpu)
{
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain:\n", cpu);

	cpumask_t groupmask;
	for (int level = 0; sd; sd = sd->parent, level++)
		if (sched_domain_debug_one(sd, cpu, level, &groupmask))
			break;
}

// Drops the levels that add nothing and publishes what is left.
extern "C" void cpu_attach_domain(sched_domain *sd, root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	for (sched_domain *tmp = sd; tmp;) {
		sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
		} else {
			tmp = tmp->parent;
		}
	}
	if (sd && sd_degenerate(sd)) {
		sd = sd->parent;
		if (sd)
			sd->child = nullptr;
	}

	sched_domain_debug(sd, cpu);
	rq_attach_root(rq, rd);
	rcu_assign_pointer(rq->sd, sd);
}

// Builds and attaches the domains of one partition.
extern "C" int __build_sched_domains(const cpumask *cpu_map, sched_domain_attr *attr)
{
	static s_data d;	/* under sched_domains_mutex */
	int i;

	if (cpumask_empty(cpu_map))
		return 0;
	root_domain *rd = (root_domain *)kmalloc(sizeof(*rd), GFP_KERNEL);
	if (!rd) {
		printk(KERN_WARNING "Cannot alloc root domain\n");
		return -ENOMEM;
	}
	init_rootdomain(rd);

	for_each_cpu(i, cpu_map) {
		sched_domain *sd = &phys_domains[i], *p;

		sd_init(sd, SD_LV_CPU);
		set_domain_attribute(sd, attr);
		cpumask_and(sched_domain_span(sd), cpu_map, cpu_online_mask);
		(void)cpu_to_phys_group(i, cpu_map, &sd->groups, &d.tmpmask);

		p = sd;
		sd = &core_domains[i];
		sd_init(sd, SD_LV_MC);
		set_domain_attribute(sd, attr);
		cpumask_and(sched_domain_span(sd), cpu_map, cpu_coregroup_mask(i));
		sd->parent = p;
		p->child = sd;
		(void)cpu_to_core_group(i, cpu_map, &sd->groups, &d.tmpmask);

		p = sd;
		sd = &cpu_domains[i];
		sd_init(sd, SD_LV_SIBLING);
		set_domain_attribute(sd, attr);
		cpumask_and(sched_domain_span(sd), cpu_map, topology_thread_cpumask(i));
		sd->parent = p;
		p->child = sd;
		(void)cpu_to_cpu_group(i, cpu_map, &sd->groups, &d.tmpmask);
	}

	for_each_cpu(i, cpu_map) {
		build_sched_groups(&d, SD_LV_SIBLING, cpu_map, i);
		build_sched_groups(&d, SD_LV_MC, cpu_map, i);
	}
	build_sched_groups(&d, SD_LV_CPU, cpu_map, (int)cpumask_first(cpu_map));

	// Level by level: a group's power sums the groups of the level below.
	for_each_cpu(i, cpu_map)
		init_sched_groups_power(i, &cpu_domains[i]);
	for_each_cpu(i, cpu_map)
		init_sched_groups_power(i, &core_domains[i]);
	for_each_cpu(i, cpu_map)
		init_sched_groups_power(i, &phys_domains[i]);

	for_each_cpu(i, cpu_map)
		cpu_attach_domain(&cpu_domains[i], rd, i);
	return 0;
}

// A missing attribute is the default relax level.
extern "C" int dattrs_equal(sched_domain_attr *cur, int idx_cur, sched_domain_attr *nw, int idx_new)
{
	static const sched_domain_attr tmp = {.relax_domain_level = -1};

	if (!nw && !cur)
		return 1;
	const sched_domain_attr *a = cur ? cur + idx_cur : &tmp;
	const sched_domain_attr *b = nw ? nw + idx_new : &tmp;
	return a->relax_domain_level == b->relax_domain_level;
}

static void detach_destroy_domains(const cpumask *cpu_map)
{
	int i;

	for_each_cpu(i, cpu_map)
		cpu_attach_domain(nullptr, &def_root_domain, i);
	synchronize_sched();
}

// The first partition: every active processor that is not isolated.
extern "C" int arch_init_sched_domains(const cpumask *cpu_map)
{
	(void)arch_update_cpu_topology();
	ndoms_cur = 1;
	doms_cur = (cpumask_t *)kmalloc(sizeof(cpumask_t), GFP_KERNEL);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_andnot(doms_cur, cpu_map, &cpu_isolated_map);
	dattr_cur = nullptr;
	int err = __build_sched_domains(doms_cur, nullptr);
	register_sched_domain_sysctl();
	return err;
}

static bool find_match(const cpumask_t *doms, sched_domain_attr *dattr, int n, const cpumask_t *m,
		       sched_domain_attr *mattr, int midx)
{
	for (int j = 0; j < n; j++)
		if (cpumask_equal(m, &doms[j]) && dattrs_equal(mattr, midx, dattr, j))
			return true;
	return false;
}

// Replaces the current partition with doms_new[0 .. ndoms_new - 1]; with
// no masks the fallback (active, not isolated) is used. Takes ownership of
// both arrays. Partitions that stay the same keep their domains.
extern "C" void partition_sched_domains(int ndoms_new, cpumask_t *doms_new, sched_domain_attr *dattr_new)
{
	int i, n;

	mutex_lock(&sched_domains_mutex);
	unregister_sched_domain_sysctl();
	int new_topology = arch_update_cpu_topology();

	n = doms_new ? ndoms_new : 0;
	for (i = 0; i < ndoms_cur; i++) {
		if (!new_topology && find_match(doms_new, dattr_new, n, &doms_cur[i], dattr_cur, i))
			continue;
		detach_destroy_domains(&doms_cur[i]);
	}

	if (!doms_new) {
		// Every current partition was detached above: none may match.
		ndoms_cur = 0;
		ndoms_new = 1;
		doms_new = &fallback_doms;
		cpumask_andnot(doms_new, cpu_active_mask, &cpu_isolated_map);
		WARN_ON_ONCE_AT(dattr_new, "kernel/sched", 9759);
	}

	for (i = 0; i < ndoms_new; i++) {
		if (!new_topology && find_match(doms_cur, dattr_cur, ndoms_cur, &doms_new[i], dattr_new, i))
			continue;
		(void)__build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
	}

	if (doms_cur != &fallback_doms)
		kfree(doms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
	register_sched_domain_sysctl();
	mutex_unlock(&sched_domains_mutex);
}

// Without control-group partitions the set of active processors alone
// decides the one partition: a processor leaves it before it goes down
// (it is no longer active then) and comes back when that fails or when it
// is online again.
static int update_sched_domains(notifier_block *nfb, unsigned long action, void *hcpu)
{
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_FAILED:
		partition_sched_domains(1, nullptr, nullptr);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

extern "C" void register_sched_domains_hotplug(void)
{
	static notifier_block update_sched_domains_nb = {
		.notifier_call = update_sched_domains,
		.next = nullptr,
		.priority = 0,
	};
	(void)register_cpu_notifier(&update_sched_domains_nb);
}
