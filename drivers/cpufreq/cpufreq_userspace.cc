// The default governor: a user program chooses the frequency through
// "scaling_setspeed"; limit changes keep the choice inside the policy.
#include "asm/percpu.h"
#include "vorix/bug.h"
#include "vorix/cpufreq.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"

#define us_debug(msg...) cpufreq_debug_printk(CPUFREQ_DEBUG_GOVERNOR, "userspace", msg)

static DEFINE_PER_CPU(u32, cpu_max_freq);
static DEFINE_PER_CPU(u32, cpu_min_freq);
static DEFINE_PER_CPU(u32, cpu_cur_freq);
static DEFINE_PER_CPU(u32, cpu_set_freq);
static DEFINE_PER_CPU(u32, cpu_is_managed);

static DEFINE_MUTEX(userspace_mutex);
static int cpus_using_userspace_governor;

static int userspace_cpufreq_notifier(notifier_block *, unsigned long, void *data)
{
	cpufreq_freqs *freq = (cpufreq_freqs *)data;
	if (freq->cpu >= nr_cpu_ids || !per_cpu(cpu_is_managed, freq->cpu))
		return 0;
	us_debug("saving cpu_cur_freq of cpu %u to be %u kHz\n", freq->cpu, freq->new_freq);
	per_cpu(cpu_cur_freq, freq->cpu) = freq->new_freq;
	return 0;
}

static notifier_block userspace_cpufreq_notifier_block = {
	.notifier_call = userspace_cpufreq_notifier, .next = nullptr, .priority = 0};

// The policy's write lock is held by the "scaling_setspeed" store.
static int cpufreq_set(cpufreq_policy *policy, unsigned int freq)
{
	int ret = -EINVAL;

	us_debug("cpufreq_set for cpu %u, freq %u kHz\n", policy->cpu, freq);
	mutex_lock(&userspace_mutex);
	if (per_cpu(cpu_is_managed, policy->cpu)) {
		per_cpu(cpu_set_freq, policy->cpu) = freq;
		if (freq < per_cpu(cpu_min_freq, policy->cpu))
			freq = per_cpu(cpu_min_freq, policy->cpu);
		if (freq > per_cpu(cpu_max_freq, policy->cpu))
			freq = per_cpu(cpu_max_freq, policy->cpu);
		ret = __cpufreq_driver_target(policy, freq, CPUFREQ_RELATION_L);
	}
	mutex_unlock(&userspace_mutex);
	return ret;
}

static ssize_t show_speed(cpufreq_policy *policy, char *buf)
{
	return sprintf(buf, "%u\n", per_cpu(cpu_cur_freq, policy->cpu));
}

extern "C" int cpufreq_governor_userspace(cpufreq_policy *policy, unsigned int event)
{
	unsigned int cpu = policy->cpu;
	int rc = 0;

	switch (event) {
	case CPUFREQ_GOV_START:
		if (!cpu_online(cpu))
			return -EINVAL;
		BUG_ON(!policy->cur);
		mutex_lock(&userspace_mutex);
		if (cpus_using_userspace_governor == 0)
			cpufreq_register_notifier(&userspace_cpufreq_notifier_block, CPUFREQ_TRANSITION_NOTIFIER);
		cpus_using_userspace_governor++;
		per_cpu(cpu_is_managed, cpu) = 1;
		per_cpu(cpu_min_freq, cpu) = policy->min;
		per_cpu(cpu_max_freq, cpu) = policy->max;
		per_cpu(cpu_cur_freq, cpu) = policy->cur;
		per_cpu(cpu_set_freq, cpu) = policy->cur;
		us_debug("managing cpu %u started (%u - %u kHz, currently %u kHz)\n", cpu, policy->min, policy->max,
			 policy->cur);
		mutex_unlock(&userspace_mutex);
		break;
	case CPUFREQ_GOV_STOP:
		mutex_lock(&userspace_mutex);
		cpus_using_userspace_governor--;
		if (cpus_using_userspace_governor == 0)
			(void)cpufreq_unregister_notifier(&userspace_cpufreq_notifier_block, CPUFREQ_TRANSITION_NOTIFIER);
		per_cpu(cpu_is_managed, cpu) = 0;
		per_cpu(cpu_min_freq, cpu) = 0;
		per_cpu(cpu_max_freq, cpu) = 0;
		per_cpu(cpu_set_freq, cpu) = 0;
		us_debug("managing cpu %u stopped\n", cpu);
		mutex_unlock(&userspace_mutex);
		break;
	case CPUFREQ_GOV_LIMITS:
		mutex_lock(&userspace_mutex);
		us_debug("limit event for cpu %u: %u - %u kHz, currently %u kHz, last set to %u kHz\n", cpu, policy->min,
			 policy->max, per_cpu(cpu_cur_freq, cpu), per_cpu(cpu_set_freq, cpu));
		if (policy->max < per_cpu(cpu_set_freq, cpu)) {
			(void)__cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
		} else {
			unsigned int to = policy->min > per_cpu(cpu_set_freq, cpu) ? policy->min : per_cpu(cpu_set_freq, cpu);
			(void)__cpufreq_driver_target(policy, to, CPUFREQ_RELATION_L);
		}
		per_cpu(cpu_min_freq, cpu) = policy->min;
		per_cpu(cpu_max_freq, cpu) = policy->max;
		per_cpu(cpu_cur_freq, cpu) = policy->cur;
		mutex_unlock(&userspace_mutex);
		break;
	}
	return rc;
}

cpufreq_governor cpufreq_gov_userspace = {
	.name = "userspace",
	.governor = cpufreq_governor_userspace,
	.setspeed_show = show_speed,
	.setspeed_store = cpufreq_set,
	.latency_limit = 0,
	.governor_list = LIST_HEAD_INIT(cpufreq_gov_userspace.governor_list),
	.owner = nullptr,
};
EXPORT_SYMBOL(cpufreq_gov_userspace);

static int __init cpufreq_gov_userspace_init(void) { return cpufreq_register_governor(&cpufreq_gov_userspace); }
fs_initcall(cpufreq_gov_userspace_init);
