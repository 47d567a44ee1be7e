// The power-savings levels of the processor class ("sched_mc_power_savings",
// "sched_smt_power_savings"): 0 spreads tasks, 1 and 2 pack them onto
// fewer cores or threads. A new level rebuilds every domain.
#include "asm/cpuinfo.h"
#include "asm/topology.h"
#include "kernel/sched/internal.h"
#include "vorix/cpu.h"
#include "vorix/cpuset.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/sysdev.h"

#define MAX_POWERSAVINGS_BALANCE_LEVELS 3

extern "C" int sched_mc_power_savings, sched_smt_power_savings;

// Destroying the partition forces a full rebuild with the new flags; the
// cpusets then lay their partition over it.
static void arch_reinit_sched_domains(void)
{
	get_online_cpus();
	partition_sched_domains(0, nullptr, nullptr);
	rebuild_sched_domains();
	put_online_cpus();
}

extern "C" ssize_t sched_power_savings_store(const char *buf, size_t count, int smt)
{
	unsigned int level = 0;

	if (sscanf(buf, "%u", &level) != 1)
		return -EINVAL;
	// 0 no power savings, 1 pack, 2 pack also on wake-up.
	if (level >= MAX_POWERSAVINGS_BALANCE_LEVELS)
		return -EINVAL;
	if (smt)
		sched_smt_power_savings = (int)level;
	else
		sched_mc_power_savings = (int)level;
	arch_reinit_sched_domains();
	return (ssize_t)count;
}

extern "C" ssize_t sched_mc_power_savings_show(sysdev_class *cls, char *page)
{
	return sprintf(page, "%u\n", (unsigned)sched_mc_power_savings);
}

extern "C" ssize_t sched_mc_power_savings_store(sysdev_class *cls, const char *buf, size_t count)
{
	return sched_power_savings_store(buf, count, 0);
}

extern "C" ssize_t sched_smt_power_savings_show(sysdev_class *cls, char *page)
{
	return sprintf(page, "%u\n", (unsigned)sched_smt_power_savings);
}

extern "C" ssize_t sched_smt_power_savings_store(sysdev_class *cls, const char *buf, size_t count)
{
	return sched_power_savings_store(buf, count, 1);
}

static sysdev_class_attribute attr_sched_mc_power_savings =
	__ATTR(sched_mc_power_savings, 0644, sched_mc_power_savings_show, sched_mc_power_savings_store);
static sysdev_class_attribute attr_sched_smt_power_savings =
	__ATTR(sched_smt_power_savings, 0644, sched_smt_power_savings_show, sched_smt_power_savings_store);

// The SMT file only where cores have several threads, the multi-core
// file only where a package has several cores and is not the whole
// machine.
extern "C" int sched_create_sysfs_power_savings_entries(sysdev_class *cls)
{
	int err = 0;

	if (smp_num_siblings > 1)
		err = sysdev_class_create_file(cls, &attr_sched_smt_power_savings);
	if (!err && boot_cpu_data.max_cores > 1 &&
	    (unsigned)cpumask_weight(topology_core_cpumask(0)) < nr_cpu_ids)
		err = sysdev_class_create_file(cls, &attr_sched_mc_power_savings);
	return err;
}
