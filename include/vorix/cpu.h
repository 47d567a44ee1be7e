#pragma once
// Holding off processor hot-plug while walking the online processors.
#include "vorix/compiler.h"

__BEGIN_C
void get_online_cpus(void);
void put_online_cpus(void);
// Serialises changes of the processor maps (hot-plug against users that
// set up per-processor state).
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);

struct notifier_block;
struct cpumask;
extern const struct cpumask *const cpu_active_mask;
bool cpu_active(unsigned cpu);
void set_cpu_active(unsigned cpu, bool active);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_present(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);
int register_cpu_notifier(notifier_block *nb);
void unregister_cpu_notifier(notifier_block *nb);
void notify_cpu_starting(unsigned int cpu);
// Bring a processor up or take it down; 0 or a negative errno.
[[nodiscard]] int cpu_up(unsigned int cpu);
[[nodiscard]] int cpu_down(unsigned int cpu);
// The platform's steps (arch/x86/kernel/smpboot.cc).
[[nodiscard]] int __cpu_up(unsigned int cpu);
[[nodiscard]] int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
// Serialises hot-plug requests of drivers (the processors' "online" files).
void cpu_hotplug_driver_lock(void);
void cpu_hotplug_driver_unlock(void);
__END_C

// Processor devices (drivers/base/cpu.cc): /sys/devices/system/cpu/cpu<n>.
#include "vorix/sysdev.h"

struct cpu {
	int node_id;
	int hotpluggable;
	sys_device sysdev;
};

__BEGIN_C
extern sysdev_class cpu_sysdev_class;
[[nodiscard]] int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
sys_device *get_cpu_sysdev(unsigned int cpu);
// The scheduler's power-savings files of the class (kernel/sched/power_savings.cc).
[[nodiscard]] int sched_create_sysfs_power_savings_entries(sysdev_class *cls);
__END_C
