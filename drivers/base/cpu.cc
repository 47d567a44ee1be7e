// Processor devices: the "cpu" system class with its processor maps, and
// each processor's "online" and "crash_notes" files.
#include "vorix/cpu.h"
#include "drivers/base/base.h"
#include "asm/apic.h"
#include "asm/page.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kexec.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
// Publishes processors as system devices, so that user space can read the processor maps and
// switch single processors on and off. cpu_dev_init registers the class with its map files, while
// register_cpu puts one processor under that class and records it in cpu_sys_devices, the table
// get_cpu_sysdev answers from and unregister_cpu clears. A write to a processor's online file
// reaches cpu_down or cpu_up under the hot-plug driver lock. The map files keep no copy: they
// format the global masks at the time of the read.
sysdev_class cpu_sysdev_class = {
	.name = "cpu",
};
}

static sys_device *cpu_sys_devices[NR_CPUS];

static ssize_t show_online(sys_device *dev, sysdev_attribute *, char *buf)
{
	struct cpu *c = container_of(dev, struct cpu, sysdev);
	return sprintf(buf, "%u\n", !!cpu_online(c->sysdev.id));
}

static ssize_t store_online(sys_device *dev, sysdev_attribute *, const char *buf, size_t count)
{
	struct cpu *c = container_of(dev, struct cpu, sysdev);
	ssize_t ret;
	// One request of the file at a time, as for any hot-plug driver.
	cpu_hotplug_driver_lock();
	// Only the first character decides, so "1\n" and "10" both bring the processor up, and an
	// empty string ends in -EINVAL.
	switch (buf[0]) {
	case '0':
		ret = cpu_down(c->sysdev.id);
		// The event goes out after the change has succeeded; a refused change is reported to the
		// writer alone.
		if (!ret)
			(void)kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
		break;
	case '1':
		ret = cpu_up(c->sysdev.id);
		if (!ret)
			(void)kobject_uevent(&dev->kobj, KOBJ_ONLINE);
		break;
	default:
		ret = -EINVAL;
	}
	cpu_hotplug_driver_unlock();
	// Success claims the whole input, newline included, so that the writer does not send the rest
	// again.
	return ret >= 0 ? (ssize_t)count : ret;
}
static SYSDEV_ATTR(online, 0644, show_online, store_online);

static ssize_t show_crash_notes(sys_device *dev, sysdev_attribute *, char *buf)
{
	struct cpu *c = container_of(dev, struct cpu, sysdev);
	return sprintf(buf, "%Lx\n", (unsigned long long)crash_notes_paddr(c->sysdev.id));
}
static SYSDEV_ATTR(crash_notes, 0400, show_crash_notes, nullptr);

// The list form of a map, within 4094 bytes, then a newline.
static ssize_t print_cpus_map(char *buf, const cpumask *map)
{
	// At most 4093 characters come back, so the newline lands at index 4093 and the terminator at
	// 4094 at the latest, both inside the 4096-byte page.
	int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, map);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

static ssize_t print_cpus_online(sysdev_class *, char *buf) { return print_cpus_map(buf, cpu_online_mask); }
static ssize_t print_cpus_possible(sysdev_class *, char *buf) { return print_cpus_map(buf, cpu_possible_mask); }
static ssize_t print_cpus_present(sysdev_class *, char *buf) { return print_cpus_map(buf, cpu_present_mask); }

static sysdev_class_attribute cpu_attrs[] = {
	__ATTR(online, 0444, print_cpus_online, nullptr),
	__ATTR(possible, 0444, print_cpus_possible, nullptr),
	__ATTR(present, 0444, print_cpus_present, nullptr),
};

static ssize_t print_cpus_kernel_max(sysdev_class *, char *buf) { return sprintf(buf, "%d\n", NR_CPUS - 1); }
static SYSDEV_CLASS_ATTR(kernel_max, 0444, print_cpus_kernel_max, nullptr);

static ssize_t print_cpus_offline(sysdev_class *, char *buf)
{
	cpumask offline;
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, &offline);
	// Processors the firmware reported (or possible_cpus= asked for)
	// beyond the ids of this build.
	if (total_cpus && nr_cpu_ids < total_cpus) {
		// With every possible processor online the list is empty and no comma may lead it.
		if (n && n < (int)PAGE_SIZE - 2)
			n += snprintf(&buf[n], PAGE_SIZE - 2 - (size_t)n, ",");
		// With nr_cpu_ids 8, total_cpus 9 adds "8" and total_cpus 12 adds "8-11"; if processor 2
		// is offline too, the latter reads "2,8-11".
		if (nr_cpu_ids == total_cpus - 1)
			n += snprintf(&buf[n], PAGE_SIZE - 2 - (size_t)n, "%d", nr_cpu_ids);
		else
			n += snprintf(&buf[n], PAGE_SIZE - 2 - (size_t)n, "%d-%d", nr_cpu_ids, total_cpus - 1);
	}
	n += snprintf(&buf[n], PAGE_SIZE - (size_t)n, "\n");
	return n;
}
static SYSDEV_CLASS_ATTR(offline, 0444, print_cpus_offline, nullptr);

extern "C" {

int register_cpu(struct cpu *c, int num)
{
	c->node_id = 0;
	c->sysdev.id = (u32)num;
	c->sysdev.cls = &cpu_sysdev_class;
	int error = sysdev_register(&c->sysdev);
	if (error)
		return error;
	// A processor that cannot be unplugged gets no online file. Failure to create the file is
	// ignored, whereas that of crash_notes is returned.
	if (c->hotpluggable)
		(void)sysdev_create_file(&c->sysdev, &attr_online);
	cpu_sys_devices[num] = &c->sysdev;
	return sysdev_create_file(&c->sysdev, &attr_crash_notes);
}

void unregister_cpu(struct cpu *c)
{
	// The id is copied first, because the table slot is cleared after the device has been
	// unregistered.
	int logical_cpu = (int)c->sysdev.id;
	sysdev_remove_file(&c->sysdev, &attr_online);
	sysdev_unregister(&c->sysdev);
	cpu_sys_devices[logical_cpu] = nullptr;
}

sys_device *get_cpu_sysdev(unsigned int cpu)
{
	// The range test must precede the mask test and the table access. A possible processor that is
	// not registered also yields null, from its empty slot.
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return cpu_sys_devices[cpu];
	return nullptr;
}

} // extern "C"

void __init cpu_dev_init(void)
{
	if (sysdev_class_register(&cpu_sysdev_class))
		return;
	// Every file is attempted; the first error is the result.
	for (sysdev_class_attribute &a : cpu_attrs)
		(void)sysdev_class_create_file(&cpu_sysdev_class, &a);
	(void)sysdev_class_create_file(&cpu_sysdev_class, &attr_kernel_max);
	(void)sysdev_class_create_file(&cpu_sysdev_class, &attr_offline);
	(void)sched_create_sysfs_power_savings_entries(&cpu_sysdev_class);
}
