// The scheduling-domain partition that the cpusets ask for: processors of
// load-balancing cpusets that overlap are balanced together, and nothing
// is balanced across separate sets.
#include "kernel/cgroup/cpuset_internal.h"
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// The breadth-first walks queue cpusets on a list head on the stack; the
// queue is empty again before the head goes out of scope.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

static void update_domain_attr(sched_domain_attr *dattr, const cpuset *c)
{
	if (dattr->relax_domain_level < c->relax_domain_level)
		dattr->relax_domain_level = c->relax_domain_level;
}

// The highest relax level asked for anywhere below c (c included).
static void update_domain_attr_tree(sched_domain_attr *dattr, cpuset *c)
{
	LIST_HEAD(q);
	list_add(&c->stack_list, &q);
	while (!list_empty(&q)) {
		cpuset *cp = list_first_entry(&q, cpuset, stack_list);
		list_del_init(&cp->stack_list);
		if (cpumask_empty(&cp->cpus_allowed))
			continue;
		if (cs_flag(cp, CS_SCHED_LOAD_BALANCE))
			update_domain_attr(dattr, cp);
		cgroup *cont;
		list_for_each_entry(cont, &cp->css.cgroup->children, sibling)
			list_add_tail(&cgroup_cs(cont)->stack_list, &q);
	}
}

static bool cpusets_overlap(const cpuset *a, const cpuset *b)
{
	cpumask_t tmp;
	return cpumask_and(&tmp, &a->cpus_allowed, &b->cpus_allowed);
}

int generate_sched_domains(cpumask_t **domains, sched_domain_attr **attributes)
{
	cpumask_t *doms = nullptr;
	sched_domain_attr *dattr = nullptr;
	cpuset **csa = nullptr;
	int csn = 0, ndoms = 0;

	if (cs_flag(&top_cpuset, CS_SCHED_LOAD_BALANCE)) {
		ndoms = 1;
		doms = (cpumask_t *)kmalloc(sizeof(cpumask_t), GFP_KERNEL);
		if (!doms)
			goto done;
		dattr = (sched_domain_attr *)kmalloc(sizeof(sched_domain_attr), GFP_KERNEL);
		if (dattr) {
			dattr->relax_domain_level = -1;
			update_domain_attr_tree(dattr, &top_cpuset);
		}
		// The one domain of the whole system leaves "isolcpus=" alone, as
		// the scheduler's own default does.
		cpumask_andnot(doms, &top_cpuset.cpus_allowed, &cpu_isolated_map);
		goto done;
	}

	csa = (cpuset **)kmalloc((size_t)number_of_cpusets * sizeof(cpuset *), GFP_KERNEL);
	if (!csa)
		goto done;
	{
		// Breadth first: a balancing cpuset covers everything below it.
		LIST_HEAD(q);
		list_add(&top_cpuset.stack_list, &q);
		while (!list_empty(&q)) {
			cpuset *cp = list_first_entry(&q, cpuset, stack_list);
			list_del_init(&cp->stack_list);
			if (cpumask_empty(&cp->cpus_allowed))
				continue;
			if (cs_flag(cp, CS_SCHED_LOAD_BALANCE)) {
				// number_of_cpusets counts every cpuset, so this cannot overflow.
				BUG_ON(csn >= number_of_cpusets);
				csa[csn++] = cp;
				continue;
			}
			cgroup *cont;
			list_for_each_entry(cont, &cp->css.cgroup->children, sibling)
				list_add_tail(&cgroup_cs(cont)->stack_list, &q);
		}
	}

	for (int i = 0; i < csn; i++)
		csa[i]->pn = i;
	ndoms = csn;

	// Join overlapping sets until no two parts share a processor.
	for (bool merged = true; merged;) {
		merged = false;
		for (int i = 0; i < csn && !merged; i++) {
			cpuset *a = csa[i];
			for (int j = 0; j < csn && !merged; j++) {
				cpuset *b = csa[j];
				if (a->pn == b->pn || !cpusets_overlap(a, b))
					continue;
				int old = b->pn;
				for (int k = 0; k < csn; k++)
					if (csa[k]->pn == old)
						csa[k]->pn = a->pn;
				ndoms--;
				merged = true;
			}
		}
	}

	doms = (cpumask_t *)kmalloc((size_t)ndoms * sizeof(cpumask_t), GFP_KERNEL);
	if (!doms)
		goto done;
	dattr = (sched_domain_attr *)kmalloc((size_t)ndoms * sizeof(sched_domain_attr), GFP_KERNEL);

	{
		int nslot = 0;
		for (int i = 0; i < csn; i++) {
			cpuset *a = csa[i];
			int apn = a->pn;
			if (apn < 0)
				continue;
			if (nslot == ndoms) {
				static int warnings = 10;
				if (warnings) {
					printk(KERN_WARNING "rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, apn %d\n",
					       nslot, ndoms, csn, i, apn);
					warnings--;
				}
				continue;
			}
			cpumask_t *dp = doms + nslot;
			cpumask_clear(dp);
			if (dattr)
				dattr[nslot].relax_domain_level = -1;
			for (int j = i; j < csn; j++) {
				cpuset *b = csa[j];
				if (b->pn != apn)
					continue;
				cpumask_or(dp, dp, &b->cpus_allowed);
				if (dattr)
					update_domain_attr_tree(dattr + nslot, b);
				b->pn = -1;
			}
			nslot++;
		}
		BUG_ON(nslot != ndoms);
	}

done:
	kfree(csa);
	// Without masks the scheduler builds its one default domain.
	if (!doms)
		ndoms = 1;
	*domains = doms;
	*attributes = dattr;
	return ndoms;
}
