// The "topology" group of each online processor: its package and core,
// and which processors share its core (threads) and its package (cores).
#include "vorix/cpu.h"
#include "drivers/base/base.h"
#include "asm/cpuinfo.h"
#include "asm/page.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"

// Gives each processor's sysfs device a "topology" directory of six read-only files. A read of an
// id file prints a field of that processor's cpu_info record, while a sibling file builds its mask
// afresh on the stack and prints it, so nothing is cached between reads. Start-up adds the group
// to the processors already online and then registers a hotplug notifier, which adds or removes it
// as others come and go.
#define to_cpu_id(dev) ((dev)->id)

// Siblings follow from the per-processor records of the online ones.
static void sibling_mask(unsigned int cpu, bool same_core, cpumask *mask)
{
	cpumask_clear(mask);
	const x86_cpuinfo *c = &per_cpu(cpu_info, cpu);
	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		// The processor asked about counts even when offline: its files are created at
		// CPU_UP_PREPARE, before it is online, and a read then still lists the processor itself.
		if (!cpu_online(i) && i != cpu)
			continue;
		const x86_cpuinfo *o = &per_cpu(cpu_info, i);
		if (o->phys_proc_id != c->phys_proc_id)
			continue;
		// Core ids can repeat between packages, so they are compared only once the packages match:
		// core 1 of package 0 is no sibling of core 1 of package 1.
		if (same_core && o->cpu_core_id != c->cpu_core_id)
			continue;
		cpumask_set_cpu(i, mask);
	}
}

static ssize_t show_cpumap(bool list, char *buf, const cpumask *mask)
{
	// Room runs to the end of the page holding buf, less two bytes for the newline and the NUL.
	// With 4096-byte pages and an aligned buf, len is 4094; with too little room nothing is
	// written and 0 is returned.
	char *page_end = (char *)(((unsigned long)buf + PAGE_SIZE) & ~(PAGE_SIZE - 1));
	long len = page_end - buf - 2;
	int n = 0;
	if (len > 1) {
		n = list ? cpulist_scnprintf(buf, (int)len, mask) : cpumask_scnprintf(buf, (int)len, mask);
		buf[n++] = '\n';
		buf[n] = '\0';
	}
	return n;
}

static ssize_t show_physical_package_id(sys_device *dev, sysdev_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (int)per_cpu(cpu_info, to_cpu_id(dev)).phys_proc_id);
}
static ssize_t show_core_id(sys_device *dev, sysdev_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (int)per_cpu(cpu_info, to_cpu_id(dev)).cpu_core_id);
}

#define define_siblings_show(name, same_core, list)                                      \
	static ssize_t show_##name(sys_device *dev, sysdev_attribute *, char *buf)        \
	{                                                                                 \
		cpumask mask;                                                             \
		sibling_mask(to_cpu_id(dev), same_core, &mask);                           \
		return show_cpumap(list, buf, &mask);                                     \
	}
define_siblings_show(thread_siblings, true, false)
define_siblings_show(thread_siblings_list, true, true)
define_siblings_show(core_siblings, false, false)
define_siblings_show(core_siblings_list, false, true)

static SYSDEV_ATTR(physical_package_id, 0444, show_physical_package_id, nullptr);
static SYSDEV_ATTR(core_id, 0444, show_core_id, nullptr);
static SYSDEV_ATTR(thread_siblings, 0444, show_thread_siblings, nullptr);
static SYSDEV_ATTR(thread_siblings_list, 0444, show_thread_siblings_list, nullptr);
static SYSDEV_ATTR(core_siblings, 0444, show_core_siblings, nullptr);
static SYSDEV_ATTR(core_siblings_list, 0444, show_core_siblings_list, nullptr);

static attribute *default_attrs[] = {
	&attr_physical_package_id.attr,
	&attr_core_id.attr,
	&attr_thread_siblings.attr,
	&attr_thread_siblings_list.attr,
	&attr_core_siblings.attr,
	&attr_core_siblings_list.attr,
	nullptr,
};

static const attribute_group topology_attr_group = {
	.name = "topology",
	.attrs = default_attrs,
};

static int topology_add_dev(unsigned int cpu)
{
	// A processor without a sysfs device counts as success, so its bring-up is not refused.
	sys_device *sys_dev = get_cpu_sysdev(cpu);
	return sys_dev ? sysfs_create_group(&sys_dev->kobj, &topology_attr_group) : 0;
}

static void topology_remove_dev(unsigned int cpu)
{
	sys_device *sys_dev = get_cpu_sysdev(cpu);
	if (sys_dev)
		sysfs_remove_group(&sys_dev->kobj, &topology_attr_group);
}

static int topology_cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int rc = 0;
	switch (action) {
	// The files are made before the processor starts, while a failure can still stop it through
	// NOTIFY_BAD. Actions without a case leave rc at 0 and pass.
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		rc = topology_add_dev(cpu);
		break;
	// A cancelled bring-up undoes the prepare step just as a death does.
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		topology_remove_dev(cpu);
		break;
	}
	return rc ? NOTIFY_BAD : NOTIFY_OK;
}

static notifier_block topology_cpu_notifier = {
	.notifier_call = topology_cpu_callback,
};

static int __init topology_sysfs_init(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		int rc = topology_add_dev(cpu);
		if (rc)
			return rc;
	}
	return register_cpu_notifier(&topology_cpu_notifier);
}
device_initcall(topology_sysfs_init);
