#pragma once
// What the policy files and the governors share with the cpufreq core.
#include "vorix/cpufreq.h"
#include "vorix/mutex.h"

extern struct cpufreq_driver *cpufreq_driver;
extern mutex cpufreq_governor_mutex;
extern list_head cpufreq_governor_list;
extern kobj_type ktype_cpufreq;

[[nodiscard]] int __cpufreq_set_policy(cpufreq_policy *data, cpufreq_policy *policy);
cpufreq_governor *__find_governor(const char *str_governor);
unsigned int __cpufreq_get(unsigned int cpu);
[[nodiscard]] int lock_policy_rwsem_read(int cpu);
[[nodiscard]] int lock_policy_rwsem_write(int cpu);
void unlock_policy_rwsem_read(int cpu);
void unlock_policy_rwsem_write(int cpu);

#define cpufreq_core_debug(msg...) cpufreq_debug_printk(CPUFREQ_DEBUG_CORE, "cpufreq-core", msg)
