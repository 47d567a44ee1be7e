/*
 * Ties the idle core to its sysfs side through one mutex, one driver spinlock, the governor and
 * device lists and a per-CPU device pointer, with a matching remove call for each sysfs add.
 */
#pragma once
// What the idle core shares with its sysfs files and governors.
#include "asm/percpu.h"
#include "vorix/cpuidle.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"

struct sys_device;
struct sysdev_class;

extern mutex cpuidle_lock;
extern spinlock_t cpuidle_driver_lock;
extern list_head cpuidle_detected_devices;
extern list_head cpuidle_governors;
extern cpuidle_governor *cpuidle_curr_governor;
DECLARE_PER_CPU(cpuidle_device *, cpuidle_devices);

__BEGIN_C
void cpuidle_idle_call(void);
__END_C
void cpuidle_install_idle_handler(void);
void cpuidle_uninstall_idle_handler(void);
[[nodiscard]] int __cpuidle_register_device(cpuidle_device *dev);
// The sysfs store calls this with cpuidle_lock already held, so it must not take that mutex
// itself.
[[nodiscard]] int cpuidle_switch_governor(cpuidle_governor *gov);

[[nodiscard]] int cpuidle_add_class_sysfs(sysdev_class *cls);
void cpuidle_remove_class_sysfs(sysdev_class *cls);
[[nodiscard]] int cpuidle_add_state_sysfs(cpuidle_device *device);
void cpuidle_remove_state_sysfs(cpuidle_device *device);
[[nodiscard]] int cpuidle_add_sysfs(sys_device *sysdev);
void cpuidle_remove_sysfs(sys_device *sysdev);
