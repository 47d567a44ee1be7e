/*
 * Joins three parties through cpufreq_policy: a cpufreq_driver that carries out changes, a
 * cpufreq_governor that decides on them, and notifier lists that are told. The policy is the
 * shared state, holding the CPUs, limits, current frequency and governor, and it is the argument
 * of nearly all driver and governor callbacks. A decision travels to the driver through the target
 * calls as a frequency plus a relation. A change of frequency is described to listeners by a
 * cpufreq_freqs record.
 */
#pragma once
// Processor frequency scaling (drivers/cpufreq/): one policy per group of
// CPUs sharing a clock, one scaling driver, governors that choose the
// frequency, and listeners told of policy changes and transitions.
// Frequencies are in kHz, latencies in ns.
#include "vorix/completion.h"
#include "vorix/compiler.h"
#include "vorix/cpumask.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/types.h"
#include "vorix/workqueue.h"

struct notifier_block;
struct module;

// Values for the list argument of the notifier calls; a block must be unregistered from the list
// it was registered on. The event numbers overlap between lists: 0 is CPUFREQ_PRECHANGE for
// transitions but CPUFREQ_ADJUST for policies.
#define CPUFREQ_TRANSITION_NOTIFIER 0
#define CPUFREQ_POLICY_NOTIFIER 1
#define CPUFREQ_PRECHANGE 0
#define CPUFREQ_POSTCHANGE 1
#define CPUFREQ_RESUMECHANGE 8

// Policy chain events.
#define CPUFREQ_ADJUST 0
#define CPUFREQ_INCOMPATIBLE 1
#define CPUFREQ_NOTIFY 2
#define CPUFREQ_START 3

// Driver flags.
#define CPUFREQ_STICKY 0x01
// Delay loops do not depend on the frequency.
#define CPUFREQ_CONST_LOOPS 0x02

#define CPUFREQ_POLICY_POWERSAVE 1
#define CPUFREQ_POLICY_PERFORMANCE 2

// Relations of a target call.
#define CPUFREQ_RELATION_L 0
#define CPUFREQ_RELATION_H 1

// Governor events.
#define CPUFREQ_GOV_START 1
#define CPUFREQ_GOV_STOP 2
#define CPUFREQ_GOV_LIMITS 3

#define CPUFREQ_NAME_LEN 16

// Debug message kinds (the cpufreq.debug bits).
#define CPUFREQ_DEBUG_CORE 1
#define CPUFREQ_DEBUG_DRIVER 2
#define CPUFREQ_DEBUG_GOVERNOR 4

struct cpufreq_governor;

struct cpufreq_cpuinfo {
	u32 max_freq;
	u32 min_freq;
	u32 transition_latency;
};

struct cpufreq_real_policy {
	u32 min;
	u32 max;
	u32 policy;
	cpufreq_governor *governor;
};

// The work item, kobject and completion are embedded and tied to their own address, so a copy of a
// policy is good only for reading its plain values.
struct cpufreq_policy {
	cpumask cpus;
	cpumask related_cpus;
	u32 clock_sharing;
	u32 cpu;
	cpufreq_cpuinfo cpuinfo;
	u32 min;
	u32 max;
	u32 cur;
	u32 policy;
	cpufreq_governor *governor;
	work_item update;
	// Repeats min, max, policy and governor under the same names; writing one set leaves the other
	// unchanged.
	cpufreq_real_policy user_limits;
	kobject kobj;
	completion kobj_released;
};

struct cpufreq_freqs {
	u32 cpu;
	u32 old;
	// Cannot be called new, which is a C++ keyword.
	u32 new_freq;
	u8 flags;
};

// With attr embedded, code holding only the attribute can get back to this record with
// container_of.
struct freq_attr {
	attribute attr;
	ssize_t (*show)(cpufreq_policy *policy, char *buf);
	ssize_t (*store)(cpufreq_policy *policy, const char *buf, size_t count);
};

struct cpufreq_driver {
	module *owner;
	char name[CPUFREQ_NAME_LEN];
	// Eight bits wide, so a driver flag must stay below 0x100; both flags together give 0x03.
	u8 flags;
	int (*init)(cpufreq_policy *policy);
	int (*verify)(cpufreq_policy *policy);
	// Receives no frequency, so it has to work from the limits in the policy, unlike target.
	int (*set_range)(cpufreq_policy *policy);
	int (*target)(cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
	unsigned int (*get)(unsigned int cpu);
	unsigned int (*getavg)(cpufreq_policy *policy, unsigned int cpu);
	int (*exit)(cpufreq_policy *policy);
	int (*suspend)(cpufreq_policy *policy, int pmsg);
	int (*resume)(cpufreq_policy *policy);
	freq_attr **attr;
};

struct cpufreq_governor {
	char name[CPUFREQ_NAME_LEN];
	int (*governor)(cpufreq_policy *policy, unsigned int event);
	ssize_t (*setspeed_show)(cpufreq_policy *policy, char *buf);
	int (*setspeed_store)(cpufreq_policy *policy, unsigned int freq);
	u32 latency_limit;
	// Links the record itself, so a governor must stay in memory until it is unregistered.
	list_head governor_list;
	module *owner;
};

__BEGIN_C
extern cpufreq_governor cpufreq_gov_performance;
extern cpufreq_governor cpufreq_gov_userspace;
extern kobject *cpufreq_global_kobject;

[[nodiscard]] int cpufreq_register_driver(struct cpufreq_driver *driver);
[[nodiscard]] int cpufreq_unregister_driver(struct cpufreq_driver *driver);
[[nodiscard]] int cpufreq_register_governor(cpufreq_governor *governor);
void cpufreq_unregister_governor(cpufreq_governor *governor);
int cpufreq_register_notifier(notifier_block *nb, unsigned int list);
[[nodiscard]] int cpufreq_unregister_notifier(notifier_block *nb, unsigned int list);
// Process context, interrupts enabled.
void cpufreq_notify_transition(cpufreq_freqs *freqs, unsigned int state);
cpufreq_policy *cpufreq_cpu_get(unsigned int cpu);
void cpufreq_cpu_put(cpufreq_policy *policy);
unsigned int cpufreq_get(unsigned int cpu);
unsigned int cpufreq_quick_get(unsigned int cpu);
[[nodiscard]] int cpufreq_get_policy(cpufreq_policy *policy, unsigned int cpu);
[[nodiscard]] int cpufreq_update_policy(unsigned int cpu);
// The caller holds the policy's write lock.
[[nodiscard]] int __cpufreq_driver_target(cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
[[nodiscard]] int cpufreq_driver_target(cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
int __cpufreq_driver_getavg(cpufreq_policy *policy, unsigned int cpu);
// The format is argument 3 and its values start at argument 4, which lets the compiler check them.
void cpufreq_debug_printk(unsigned int type, const char *prefix, const char *fmt, ...) __printf(3, 4);
__END_C
