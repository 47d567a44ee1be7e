// The files of a policy's "cpufreq" directory and the operations that
// hold the policy and its lock around them.
#include "drivers/cpufreq/cpufreq_internal.h"
#include "vorix/errno.h"
#include "vorix/kmod.h"
#include "vorix/printk.h"
#include "vorix/string.h"

#define PAGE_LEN 4096

#define show_one(file_name, object)                                                    \
	static ssize_t show_##file_name(cpufreq_policy *policy, char *buf)             \
	{                                                                              \
		return sprintf(buf, "%u\n", policy->object);                           \
	}

show_one(cpuinfo_min_freq, cpuinfo.min_freq)
show_one(cpuinfo_max_freq, cpuinfo.max_freq)
show_one(cpuinfo_transition_latency, cpuinfo.transition_latency)
show_one(scaling_min_freq, min)
show_one(scaling_max_freq, max)
show_one(scaling_cur_freq, cur)

#define store_one(file_name, object)                                                   \
	static ssize_t store_##file_name(cpufreq_policy *policy, const char *buf, size_t count) \
	{                                                                              \
		cpufreq_policy new_policy;                                             \
		if (cpufreq_get_policy(&new_policy, policy->cpu))                      \
			return -EINVAL;                                                \
		if (sscanf(buf, "%u", &new_policy.object) != 1)                        \
			return -EINVAL;                                                \
		int ret = __cpufreq_set_policy(policy, &new_policy);                   \
		policy->user_limits.object = policy->object;                           \
		return ret ? ret : (ssize_t)count;                                     \
	}

store_one(scaling_min_freq, min)
store_one(scaling_max_freq, max)

static ssize_t show_cpuinfo_cur_freq(cpufreq_policy *policy, char *buf)
{
	unsigned int cur_freq = __cpufreq_get(policy->cpu);
	if (!cur_freq)
		return sprintf(buf, "<unknown>");
	return sprintf(buf, "%u\n", cur_freq);
}

static ssize_t show_scaling_governor(cpufreq_policy *policy, char *buf)
{
	if (policy->policy == CPUFREQ_POLICY_POWERSAVE)
		return sprintf(buf, "powersave\n");
	if (policy->policy == CPUFREQ_POLICY_PERFORMANCE)
		return sprintf(buf, "performance\n");
	if (policy->governor)
		return scnprintf(buf, CPUFREQ_NAME_LEN, "%s\n", policy->governor->name);
	return -EINVAL;
}

static int cpufreq_parse_governor(char *str_governor, unsigned int *policy, cpufreq_governor **governor)
{
	if (!cpufreq_driver)
		return -EINVAL;
	if (cpufreq_driver->set_range) {
		if (!strncasecmp(str_governor, "performance", CPUFREQ_NAME_LEN)) {
			*policy = CPUFREQ_POLICY_PERFORMANCE;
			return 0;
		}
		if (!strncasecmp(str_governor, "powersave", CPUFREQ_NAME_LEN)) {
			*policy = CPUFREQ_POLICY_POWERSAVE;
			return 0;
		}
		return -EINVAL;
	}
	mutex_lock(&cpufreq_governor_mutex);
	cpufreq_governor *t = __find_governor(str_governor);
	if (!t) {
		mutex_unlock(&cpufreq_governor_mutex);
		// The word is the user's; the module name only embeds it.
		(void)request_module("cpufreq_%s", str_governor);
		mutex_lock(&cpufreq_governor_mutex);
		t = __find_governor(str_governor);
	}
	mutex_unlock(&cpufreq_governor_mutex);
	if (!t)
		return -EINVAL;
	*governor = t;
	return 0;
}

static ssize_t store_scaling_governor(cpufreq_policy *policy, const char *buf, size_t count)
{
	char str_governor[16];
	cpufreq_policy new_policy;

	if (cpufreq_get_policy(&new_policy, policy->cpu))
		return -EINVAL;
	if (sscanf(buf, "%15s", str_governor) != 1)
		return -EINVAL;
	if (cpufreq_parse_governor(str_governor, &new_policy.policy, &new_policy.governor))
		return -EINVAL;
	int ret = __cpufreq_set_policy(policy, &new_policy);
	policy->user_limits.policy = policy->policy;
	policy->user_limits.governor = policy->governor;
	return ret ? ret : (ssize_t)count;
}

static ssize_t show_scaling_driver(cpufreq_policy *, char *buf)
{
	return scnprintf(buf, CPUFREQ_NAME_LEN, "%s\n", cpufreq_driver->name);
}

static ssize_t show_scaling_available_governors(cpufreq_policy *, char *buf)
{
	ssize_t i = 0;

	if (!cpufreq_driver->target)
		return sprintf(buf, "performance powersave");
	cpufreq_governor *t;
	list_for_each_entry(t, &cpufreq_governor_list, governor_list) {
		if (i >= (ssize_t)(PAGE_LEN - (CPUFREQ_NAME_LEN + 2)))
			break;
		i += scnprintf(&buf[i], CPUFREQ_NAME_LEN, "%s ", t->name);
	}
	i += sprintf(&buf[i], "\n");
	return i;
}

static ssize_t show_cpus(const cpumask *mask, char *buf)
{
	ssize_t i = 0;
	unsigned int cpu;

	for_each_cpu(cpu, mask) {
		if (i)
			i += scnprintf(&buf[i], (size_t)(PAGE_LEN - i - 2), " ");
		i += scnprintf(&buf[i], (size_t)(PAGE_LEN - i - 2), "%u", cpu);
		if (i >= PAGE_LEN - 5)
			break;
	}
	i += sprintf(&buf[i], "\n");
	return i;
}

static ssize_t show_affected_cpus(cpufreq_policy *policy, char *buf) { return show_cpus(&policy->cpus, buf); }

static ssize_t show_related_cpus(cpufreq_policy *policy, char *buf)
{
	if (cpumask_empty(&policy->related_cpus))
		return show_cpus(&policy->cpus, buf);
	return show_cpus(&policy->related_cpus, buf);
}

static ssize_t store_scaling_setspeed(cpufreq_policy *policy, const char *buf, size_t count)
{
	unsigned int freq = 0;
	if (!policy->governor || !policy->governor->setspeed_store)
		return -EINVAL;
	if (sscanf(buf, "%u", &freq) != 1)
		return -EINVAL;
	(void)policy->governor->setspeed_store(policy, freq);
	return (ssize_t)count;
}

static ssize_t show_scaling_setspeed(cpufreq_policy *policy, char *buf)
{
	if (!policy->governor || !policy->governor->setspeed_show)
		return sprintf(buf, "<unsupported>\n");
	return policy->governor->setspeed_show(policy, buf);
}

#define cpufreq_freq_attr_ro(_name) \
	static freq_attr _name = {.attr = {.name = #_name, .owner = nullptr, .mode = 0444}, .show = show_##_name, .store = nullptr}
#define cpufreq_freq_attr_rw(_name) \
	static freq_attr _name = {.attr = {.name = #_name, .owner = nullptr, .mode = 0644}, .show = show_##_name, .store = store_##_name}

cpufreq_freq_attr_ro(cpuinfo_min_freq);
cpufreq_freq_attr_ro(cpuinfo_max_freq);
cpufreq_freq_attr_ro(cpuinfo_transition_latency);
cpufreq_freq_attr_rw(scaling_min_freq);
cpufreq_freq_attr_rw(scaling_max_freq);
cpufreq_freq_attr_ro(affected_cpus);
cpufreq_freq_attr_ro(related_cpus);
cpufreq_freq_attr_rw(scaling_governor);
cpufreq_freq_attr_ro(scaling_driver);
cpufreq_freq_attr_ro(scaling_available_governors);
cpufreq_freq_attr_rw(scaling_setspeed);
freq_attr cpuinfo_cur_freq = {.attr = {.name = "cpuinfo_cur_freq", .owner = nullptr, .mode = 0400},
			      .show = show_cpuinfo_cur_freq, .store = nullptr};
freq_attr scaling_cur_freq = {.attr = {.name = "scaling_cur_freq", .owner = nullptr, .mode = 0444},
			      .show = show_scaling_cur_freq, .store = nullptr};

static attribute *default_attrs[] = {
	&cpuinfo_min_freq.attr,
	&cpuinfo_max_freq.attr,
	&cpuinfo_transition_latency.attr,
	&scaling_min_freq.attr,
	&scaling_max_freq.attr,
	&affected_cpus.attr,
	&related_cpus.attr,
	&scaling_governor.attr,
	&scaling_driver.attr,
	&scaling_available_governors.attr,
	&scaling_setspeed.attr,
	nullptr,
};

static ssize_t show(kobject *kobj, attribute *attr, char *buf)
{
	cpufreq_policy *policy = container_of(kobj, cpufreq_policy, kobj);
	freq_attr *fattr = container_of(attr, freq_attr, attr);
	ssize_t ret = -EINVAL;

	policy = cpufreq_cpu_get(policy->cpu);
	if (!policy)
		return -EINVAL;
	if (lock_policy_rwsem_read((int)policy->cpu) == 0) {
		ret = fattr->show ? fattr->show(policy, buf) : -EIO;
		unlock_policy_rwsem_read((int)policy->cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}

static ssize_t store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	cpufreq_policy *policy = container_of(kobj, cpufreq_policy, kobj);
	freq_attr *fattr = container_of(attr, freq_attr, attr);
	ssize_t ret = -EINVAL;

	policy = cpufreq_cpu_get(policy->cpu);
	if (!policy)
		return -EINVAL;
	if (lock_policy_rwsem_write((int)policy->cpu) == 0) {
		ret = fattr->store ? fattr->store(policy, buf, count) : -EIO;
		unlock_policy_rwsem_write((int)policy->cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}

static void cpufreq_sysfs_release(kobject *kobj)
{
	cpufreq_policy *policy = container_of(kobj, cpufreq_policy, kobj);
	cpufreq_core_debug("last reference is dropped\n");
	complete(&policy->kobj_released);
}

static const sysfs_ops cpufreq_sysfs_ops = {.show = show, .store = store};

kobj_type ktype_cpufreq = {
	.release = cpufreq_sysfs_release,
	.sysfs_ops = &cpufreq_sysfs_ops,
	.default_attrs = default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};
