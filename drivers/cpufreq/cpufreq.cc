// The cpufreq core: the one scaling driver, a policy per clock domain,
// the governors that run them, and the listeners told of policy changes
// and frequency transitions.
#define MODULE_PARAM_PREFIX "cpufreq."
#include "drivers/cpufreq/cpufreq_internal.h"
#include "asm/irqflags.h"
#include "asm/percpu.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysdev.h"

// Ties one scaling driver to the CPUs: cpufreq_add_dev builds a policy, lets the driver fill it,
// publishes it per CPU and starts its governor, and __cpufreq_remove_dev undoes this. Range and
// governor changes go through __cpufreq_set_policy, frequency changes through
// cpufreq_notify_transition. cpufreq_driver_lock is held while the driver pointer or the per-CPU
// policy pointers change, and the owning CPU's semaphore serialises work on a policy. Policies are
// borrowed with cpufreq_cpu_get and returned with cpufreq_cpu_put, and removal waits for the last
// reference.
struct cpufreq_driver *cpufreq_driver;
static DEFINE_SPINLOCK(cpufreq_driver_lock);
static DEFINE_PER_CPU(cpufreq_policy *, cpufreq_cpu_data);
// Name of the governor a CPU had when its policy was removed; cpufreq_add_dev_policy looks it up
// to restore it.
static DEFINE_PER_CPU(char[CPUFREQ_NAME_LEN], cpufreq_cpu_governor);
// The CPU whose semaphore locks this CPU's policy, -1 until cpufreq_add_dev sets it. With CPU 1
// joined to CPU 0's policy, entry 1 holds 0 and both use the semaphore of CPU 0.
static DEFINE_PER_CPU(int, policy_cpu);
static DEFINE_PER_CPU(rw_semaphore, cpu_policy_rwsem);

LIST_HEAD(cpufreq_governor_list);
DEFINE_MUTEX(cpufreq_governor_mutex);
static BLOCKING_NOTIFIER_HEAD(cpufreq_policy_notifier_list);
static srcu_notifier_head cpufreq_transition_notifier_list;
static bool init_cpufreq_transition_notifier_list_called;
kobject *cpufreq_global_kobject;
EXPORT_SYMBOL(cpufreq_global_kobject);

// Debug output: off until asked for, rate limited once a driver runs.
static unsigned int debug;
static unsigned int debug_ratelimit = 1;
module_param_named(debug, debug, uint, 0644);
module_param_named(debug_ratelimit, debug_ratelimit, uint, 0644);
// A nesting count, not a flag: messages are rate limited only at 0. It starts at 1, a successful
// driver registration takes it to 0, and adding, removing or setting a policy raises it for the
// duration.
static unsigned int disable_ratelimit = 1;
static DEFINE_SPINLOCK(disable_ratelimit_lock);

static void cpufreq_debug_disable_ratelimit(void)
{
	unsigned long flags;
	spin_lock_irqsave(&disable_ratelimit_lock, flags);
	disable_ratelimit++;
	spin_unlock_irqrestore(&disable_ratelimit_lock, flags);
}

static void cpufreq_debug_enable_ratelimit(void)
{
	unsigned long flags;
	spin_lock_irqsave(&disable_ratelimit_lock, flags);
	if (disable_ratelimit)
		disable_ratelimit--;
	spin_unlock_irqrestore(&disable_ratelimit_lock, flags);
}

extern "C" void cpufreq_debug_printk(unsigned int type, const char *prefix, const char *fmt, ...)
{
	char s[256];
	va_list args;
	unsigned long flags;

	WARN_ON_AT(!prefix, "drivers/cpufreq/cpufreq.cc", __LINE__);
	if (!(type & debug))
		return;
	spin_lock_irqsave(&disable_ratelimit_lock, flags);
	// printk_ratelimit is asked last, so messages printed while limiting is off don't use up its
	// allowance.
	if (!disable_ratelimit && debug_ratelimit && !printk_ratelimit()) {
		spin_unlock_irqrestore(&disable_ratelimit_lock, flags);
		return;
	}
	spin_unlock_irqrestore(&disable_ratelimit_lock, flags);

	int len = snprintf(s, sizeof(s), KERN_DEBUG "%s: ", prefix ? prefix : "");
	va_start(args, fmt);
	len += vscnprintf(&s[len], sizeof(s) - (size_t)len, fmt, args);
	va_end(args);
	printk("%s", s);
	WARN_ON_AT(len < 5, "drivers/cpufreq/cpufreq.cc", __LINE__);
}
EXPORT_SYMBOL(cpufreq_debug_printk);

// ---- Policy locks: the semaphore of the policy's owning CPU ----

// The semaphore is the owning CPU's, looked up at run time: no contract can
// name it, and callers join and leave it across calls (cpufreq_add_dev_policy).
// Takes it shared or not by an argument, and keeps it only on a 0 return.
static int lock_policy(int cpu, bool write) __no_lock_analysis
{
	int owner = per_cpu(policy_cpu, cpu);
	// -1 means no policy was ever set up for this CPU, so there is no semaphore to choose.
	BUG_ON(owner == -1);
	if (write)
		down_write(&per_cpu(cpu_policy_rwsem, owner));
	else
		down_read(&per_cpu(cpu_policy_rwsem, owner));
	// The CPU can go offline while we sleep on the semaphore, so this is tested once it is held.
	// On -1 the caller holds nothing and must not unlock.
	if (unlikely(!cpu_online((unsigned)cpu))) {
		if (write)
			up_write(&per_cpu(cpu_policy_rwsem, owner));
		else
			up_read(&per_cpu(cpu_policy_rwsem, owner));
		return -1;
	}
	return 0;
}

// Held on a 0 return, on the owning CPU's semaphore, which no contract can name.
int lock_policy_rwsem_read(int cpu) __no_lock_analysis { return lock_policy(cpu, false); }
// Held on a 0 return, on the owning CPU's semaphore, which no contract can name.
int lock_policy_rwsem_write(int cpu) __no_lock_analysis { return lock_policy(cpu, true); }
// Drops the owning CPU's semaphore, looked up again, which no contract can name.
void unlock_policy_rwsem_read(int cpu) __no_lock_analysis
{
	// policy_cpu must be the same as when the lock was taken, or another semaphore would be
	// released. That is why cpufreq_add_dev_policy unlocks before it changes the entry.
	up_read(&per_cpu(cpu_policy_rwsem, per_cpu(policy_cpu, cpu)));
}
// Drops the owning CPU's semaphore, looked up again, which no contract can name.
void unlock_policy_rwsem_write(int cpu) __no_lock_analysis
{
	up_write(&per_cpu(cpu_policy_rwsem, per_cpu(policy_cpu, cpu)));
}

// ---- Policy references ----

extern "C" cpufreq_policy *cpufreq_cpu_get(unsigned int cpu)
{
	unsigned long flags;
	cpufreq_policy *data = nullptr;

	if (cpu >= nr_cpu_ids)
		return nullptr;
	// Two references are taken under this lock, one on the driver's module and one on the policy's
	// kobject, so that neither pointer is swapped in between. Null means nothing is held: the CPU
	// number is out of range, or there is no driver or no policy. Each success needs a
	// cpufreq_cpu_put.
	spin_lock_irqsave(&cpufreq_driver_lock, flags);
	if (!cpufreq_driver || !try_module_get(cpufreq_driver->owner))
		goto out;
	data = per_cpu(cpufreq_cpu_data, cpu);
	if (!data || !kobject_get(&data->kobj)) {
		module_put(cpufreq_driver->owner);
		data = nullptr;
	}
out:
	spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
	return data;
}
EXPORT_SYMBOL(cpufreq_cpu_get);

// Dropping the last kobject reference lets a removal waiting on kobj_released go on to free the
// policy, so data must not be touched afterwards.
extern "C" void cpufreq_cpu_put(cpufreq_policy *data)
{
	kobject_put(&data->kobj);
	module_put(cpufreq_driver ? cpufreq_driver->owner : nullptr);
}
EXPORT_SYMBOL(cpufreq_cpu_put);

// ---- Notifiers ----

extern "C" void cpufreq_notify_transition(cpufreq_freqs *freqs, unsigned int state)
{
	// The notifier chains may sleep, so interrupts must be on.
	BUG_ON(irqs_disabled());
	freqs->flags = cpufreq_driver ? cpufreq_driver->flags : 0;
	cpufreq_core_debug("notification %u of frequency transition to %u kHz\n", state, freqs->new_freq);

	cpufreq_policy *policy = freqs->cpu < nr_cpu_ids ? per_cpu(cpufreq_cpu_data, freqs->cpu) : nullptr;
	switch (state) {
	case CPUFREQ_PRECHANGE:
		// cur is the frequency the core has on record, and it replaces a differing old value so
		// that listeners see no gap. With 1600 on record and a driver that reports 800 as old,
		// they are told 1600. Drivers flagged CPUFREQ_CONST_LOOPS are left alone.
		if (!(freqs->flags & CPUFREQ_CONST_LOOPS) && policy && policy->cpu == freqs->cpu && policy->cur &&
		    policy->cur != freqs->old) {
			cpufreq_core_debug("Warning: CPU frequency is %u, cpufreq assumed %u kHz.\n", freqs->old,
					   policy->cur);
			freqs->old = policy->cur;
		}
		srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_PRECHANGE, freqs);
		break;
	case CPUFREQ_POSTCHANGE:
		srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_POSTCHANGE, freqs);
		// cur moves only after the change and only for the owning CPU, so a driver that notifies
		// for each CPU of the domain updates it once.
		if (policy && policy->cpu == freqs->cpu)
			policy->cur = freqs->new_freq;
		break;
	}
}
EXPORT_SYMBOL(cpufreq_notify_transition);

extern "C" int cpufreq_register_notifier(notifier_block *nb, unsigned int list)
{
	// The transition list is set up at run time by a pure_initcall; registering before that would
	// use an uninitialised head.
	WARN_ON_AT(!init_cpufreq_transition_notifier_list_called, "drivers/cpufreq/cpufreq.cc", __LINE__);
	switch (list) {
	case CPUFREQ_TRANSITION_NOTIFIER:
		return srcu_notifier_chain_register(&cpufreq_transition_notifier_list, nb);
	case CPUFREQ_POLICY_NOTIFIER:
		return blocking_notifier_chain_register(&cpufreq_policy_notifier_list, nb);
	}
	return -EINVAL;
}
EXPORT_SYMBOL(cpufreq_register_notifier);

extern "C" int cpufreq_unregister_notifier(notifier_block *nb, unsigned int list)
{
	switch (list) {
	case CPUFREQ_TRANSITION_NOTIFIER:
		return srcu_notifier_chain_unregister(&cpufreq_transition_notifier_list, nb);
	case CPUFREQ_POLICY_NOTIFIER:
		return blocking_notifier_chain_unregister(&cpufreq_policy_notifier_list, nb);
	}
	return -EINVAL;
}
EXPORT_SYMBOL(cpufreq_unregister_notifier);

// ---- Governors ----

cpufreq_governor *__find_governor(const char *str_governor)
{
	cpufreq_governor *t;
	list_for_each_entry(t, &cpufreq_governor_list, governor_list)
		if (!strncasecmp(str_governor, t->name, CPUFREQ_NAME_LEN))
			return t;
	return nullptr;
}

static int __cpufreq_governor(cpufreq_policy *policy, unsigned int event)
{
	cpufreq_governor *gov = policy->governor;

	// A latency_limit of 0 means no limit. A governor that needs faster switching than the
	// hardware gives is replaced in the policy itself, so callers may find policy->governor
	// changed.
	if (gov->latency_limit && policy->cpuinfo.transition_latency > gov->latency_limit) {
		printk(KERN_WARNING "%s governor failed, too long transition latency of HW, fallback to %s governor\n",
		       gov->name, cpufreq_gov_performance.name);
		policy->governor = gov = &cpufreq_gov_performance;
	}
	if (!try_module_get(gov->owner))
		return -EINVAL;
	cpufreq_core_debug("__cpufreq_governor for CPU %u, event %u\n", policy->cpu, event);
	int ret = gov->governor(policy, event);

	// A running governor keeps one module reference per policy.
	if (event != CPUFREQ_GOV_START || ret)
		module_put(gov->owner);
	// A successful STOP gives back two references, its own and the one START left. START adds 1,
	// LIMITS adds and drops 1, STOP adds 1 and drops 2, so the count ends where it began.
	if (event == CPUFREQ_GOV_STOP && !ret)
		module_put(gov->owner);
	return ret;
}

extern "C" int cpufreq_register_governor(cpufreq_governor *governor)
{
	if (!governor)
		return -EINVAL;
	mutex_lock(&cpufreq_governor_mutex);
	int err = -EBUSY;
	if (!__find_governor(governor->name)) {
		list_add(&governor->governor_list, &cpufreq_governor_list);
		err = 0;
	}
	mutex_unlock(&cpufreq_governor_mutex);
	return err;
}
EXPORT_SYMBOL(cpufreq_register_governor);

extern "C" void cpufreq_unregister_governor(cpufreq_governor *governor)
{
	if (!governor)
		return;
	// Offline CPUs remember their governor by name. The name is wiped so that a returning CPU
	// doesn't look for a governor that is gone.
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_present(cpu) || cpu_online(cpu))
			continue;
		char *saved = per_cpu(cpufreq_cpu_governor, cpu);
		if (!strcmp(saved, governor->name))
			saved[0] = '\0';
	}
	mutex_lock(&cpufreq_governor_mutex);
	list_del(&governor->governor_list);
	mutex_unlock(&cpufreq_governor_mutex);
}
EXPORT_SYMBOL(cpufreq_unregister_governor);

// ---- Setting a policy ----

int __cpufreq_set_policy(cpufreq_policy *data, cpufreq_policy *policy)
{
	// data is the live policy and policy the request, which the driver and the notifiers may still
	// adjust. The limits in data change only after both verify calls have passed, so a refused
	// request leaves the old ones in force. Both callers here hold the policy's write lock.
	int ret = 0;

	cpufreq_debug_disable_ratelimit();
	cpufreq_core_debug("setting new policy for CPU %u: %u - %u kHz\n", policy->cpu, policy->min, policy->max);
	memcpy(&policy->cpuinfo, &data->cpuinfo, sizeof(policy->cpuinfo));

	// The new range must overlap the current one. With 800 to 1600 in force, 1600 to 2400 passes
	// and 2000 to 2400 gives -EINVAL.
	if (policy->min > data->max || policy->max < data->min) {
		ret = -EINVAL;
		goto out;
	}
	ret = cpufreq_driver->verify(policy);
	if (ret)
		goto out;
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_ADJUST, policy);
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_INCOMPATIBLE, policy);
	// Notifiers may have moved the limits, so the driver checks them a second time before they are
	// announced as final.
	ret = cpufreq_driver->verify(policy);
	if (ret)
		goto out;
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_NOTIFY, policy);

	data->min = policy->min;
	data->max = policy->max;
	cpufreq_core_debug("new min and max freqs are %u - %u kHz\n", data->min, data->max);

	// Such a driver works within the range on its own, so no governor is started and the function
	// ends here.
	if (cpufreq_driver->set_range) {
		data->policy = policy->policy;
		cpufreq_core_debug("setting range\n");
		ret = cpufreq_driver->set_range(policy);
		goto out;
	}
	if (policy->governor != data->governor) {
		// __cpufreq_governor acts on data->governor, so the old one is stopped before the pointer
		// moves, and it is put back and started again if the new one fails. old_gov is null for a
		// policy being set up, which then ends with no governor.
		cpufreq_governor *old_gov = data->governor;

		cpufreq_core_debug("governor switch\n");
		if (old_gov)
			(void)__cpufreq_governor(data, CPUFREQ_GOV_STOP);
		data->governor = policy->governor;
		if (__cpufreq_governor(data, CPUFREQ_GOV_START)) {
			cpufreq_core_debug("starting governor %s failed\n", data->governor->name);
			data->governor = old_gov;
			if (old_gov)
				(void)__cpufreq_governor(data, CPUFREQ_GOV_START);
			ret = -EINVAL;
			goto out;
		}
	}
	cpufreq_core_debug("governor: change or update limits\n");
	(void)__cpufreq_governor(data, CPUFREQ_GOV_LIMITS);
out:
	cpufreq_debug_enable_ratelimit();
	return ret;
}

extern "C" int cpufreq_get_policy(cpufreq_policy *policy, unsigned int cpu)
{
	if (!policy)
		return -EINVAL;
	cpufreq_policy *cpu_policy = cpufreq_cpu_get(cpu);
	if (!cpu_policy)
		return -EINVAL;
	memcpy(policy, cpu_policy, sizeof(*policy));
	cpufreq_cpu_put(cpu_policy);
	return 0;
}
EXPORT_SYMBOL(cpufreq_get_policy);

// Reports a jump nobody announced as a regular transition, so listeners catch up and POSTCHANGE
// stores the new frequency in the policy.
static void cpufreq_out_of_sync(unsigned int cpu, unsigned int old_freq, unsigned int new_freq)
{
	cpufreq_core_debug("Warning: CPU frequency out of sync: cpufreq and timing core thinks of %u, is %u kHz.\n",
			   old_freq, new_freq);
	cpufreq_freqs freqs = {.cpu = cpu, .old = old_freq, .new_freq = new_freq, .flags = 0};
	cpufreq_notify_transition(&freqs, CPUFREQ_PRECHANGE);
	cpufreq_notify_transition(&freqs, CPUFREQ_POSTCHANGE);
}

// Builds a request from the user's limits and runs it through the full checks again, so that
// earlier narrowing by notifiers can be lifted. With user limits of 800 to 2400 and 800 to 1600 in
// force, the request goes in as 800 to 2400 and the notifiers decide anew.
extern "C" int cpufreq_update_policy(unsigned int cpu)
{
	cpufreq_policy *data = cpufreq_cpu_get(cpu);
	if (!data)
		return -ENODEV;
	int ret;
	if (lock_policy_rwsem_write((int)cpu) < 0) {
		ret = -EINVAL;
		goto put;
	}
	{
		cpufreq_core_debug("updating policy for CPU %u\n", cpu);
		cpufreq_policy *policy = (cpufreq_policy *)kmalloc(sizeof(*policy), GFP_KERNEL);
		if (!policy) {
			ret = -ENOMEM;
			goto unlock;
		}
		memcpy(policy, data, sizeof(*policy));
		policy->min = data->user_limits.min;
		policy->max = data->user_limits.max;
		policy->policy = data->user_limits.policy;
		policy->governor = data->user_limits.governor;

		if (cpufreq_driver->get) {
			policy->cur = cpufreq_driver->get(cpu);
			// A cur of 0 means no frequency is on record, so the value is taken over without
			// telling listeners of a jump from 0.
			if (!data->cur) {
				cpufreq_core_debug("Driver did not initialize current freq");
				data->cur = policy->cur;
			} else if (data->cur != policy->cur) {
				cpufreq_out_of_sync(cpu, data->cur, policy->cur);
			}
		}
		ret = __cpufreq_set_policy(data, policy);
		kfree(policy);
	}
unlock:
	unlock_policy_rwsem_write((int)cpu);
put:
	cpufreq_cpu_put(data);
	return ret;
}
EXPORT_SYMBOL(cpufreq_update_policy);

static void handle_update(work_item *work)
{
	cpufreq_policy *policy = container_of(work, cpufreq_policy, update);
	cpufreq_core_debug("handle_update for cpu %u called\n", policy->cpu);
	(void)cpufreq_update_policy(policy->cpu);
}

// ---- Reading the frequency ----

unsigned int __cpufreq_get(unsigned int cpu)
{
	cpufreq_policy *policy = per_cpu(cpufreq_cpu_data, cpu);

	if (!cpufreq_driver->get)
		return 0;
	unsigned int ret_freq = cpufreq_driver->get(cpu);
	if (ret_freq && policy && policy->cur && !(cpufreq_driver->flags & CPUFREQ_CONST_LOOPS) &&
	    ret_freq != policy->cur) {
		cpufreq_out_of_sync(cpu, policy->cur, ret_freq);
		// The update takes the policy's write lock, which would deadlock under the read lock
		// cpufreq_get holds here, so it runs later from a workqueue.
		schedule_work(&policy->update);
	}
	return ret_freq;
}

extern "C" unsigned int cpufreq_get(unsigned int cpu)
{
	cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	unsigned int ret = 0;

	if (!policy)
		return 0;
	if (lock_policy_rwsem_read((int)cpu) == 0) {
		ret = __cpufreq_get(cpu);
		unlock_policy_rwsem_read((int)cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL(cpufreq_get);

// Returns the frequency on record without asking the driver or taking the policy lock, so it can
// lag behind the hardware. 0 means there is no policy or no known frequency.
extern "C" unsigned int cpufreq_quick_get(unsigned int cpu)
{
	cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	if (!policy)
		return 0;
	unsigned int ret = policy->cur;
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL(cpufreq_quick_get);

// ---- Targets ----

extern "C" int __cpufreq_driver_target(cpufreq_policy *policy, unsigned int target_freq, unsigned int relation)
{
	cpufreq_core_debug("target for CPU %u: %u kHz, relation %u\n", policy->cpu, target_freq, relation);
	if (cpu_online(policy->cpu) && cpufreq_driver->target)
		return cpufreq_driver->target(policy, target_freq, relation);
	return -EINVAL;
}
EXPORT_SYMBOL(__cpufreq_driver_target);

extern "C" int cpufreq_driver_target(cpufreq_policy *policy, unsigned int target_freq, unsigned int relation)
{
	// The policy is looked up afresh by CPU number, so the work is done on one with a reference
	// held; the caller's pointer only supplies the number.
	policy = cpufreq_cpu_get(policy->cpu);
	if (!policy)
		return -EINVAL;
	int ret = -EINVAL;
	if (lock_policy_rwsem_write((int)policy->cpu) == 0) {
		ret = __cpufreq_driver_target(policy, target_freq, relation);
		unlock_policy_rwsem_write((int)policy->cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL(cpufreq_driver_target);

extern "C" int __cpufreq_driver_getavg(cpufreq_policy *policy, unsigned int cpu)
{
	policy = cpufreq_cpu_get(policy->cpu);
	if (!policy)
		return -EINVAL;
	int ret = 0;
	if (cpu_online(cpu) && cpufreq_driver->getavg)
		ret = (int)cpufreq_driver->getavg(policy, cpu);
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL(__cpufreq_driver_getavg);

// ---- Adding and removing CPUs ----

static int cpufreq_add_dev(sys_device *sys_dev);
static int __cpufreq_remove_dev(sys_device *sys_dev);

// Finds out whether another CPU of the clock domain already has a policy. Returns 0 if not, 1 if
// this CPU joined that policy and the new one is surplus, or a negative error. The write lock is
// held on entry and on return, except after -EBUSY, when it has been given up.
static int cpufreq_add_dev_policy(unsigned int cpu, cpufreq_policy *policy, sys_device *sys_dev)
{
	char *saved = per_cpu(cpufreq_cpu_governor, cpu);
	if (saved[0]) {
		cpufreq_governor *gov = __find_governor(saved);
		if (gov) {
			policy->governor = gov;
			cpufreq_core_debug("Restoring governor %s for cpu %d\n", gov->name, cpu);
		}
	}
	unsigned int j;
	for_each_cpu(j, &policy->cpus) {
		if (j == cpu)
			continue;
		cpufreq_policy *managed = cpufreq_cpu_get(j);
		if (!managed)
			continue;
		int ret = 0;
		// The lock moves from this CPU's semaphore to the managing CPU's, and policy_cpu must
		// change between the two steps. CPU 1 joining CPU 0 releases semaphore 1, sets its entry
		// to 0 and takes semaphore 0.
		unlock_policy_rwsem_write((int)cpu);
		per_cpu(policy_cpu, cpu) = (int)managed->cpu;
		if (lock_policy_rwsem_write((int)cpu) < 0) {
			if (cpufreq_driver->exit)
				(void)cpufreq_driver->exit(policy);
			cpufreq_cpu_put(managed);
			return -EBUSY;
		}
		unsigned long flags;
		spin_lock_irqsave(&cpufreq_driver_lock, flags);
		cpumask_copy(&managed->cpus, &policy->cpus);
		per_cpu(cpufreq_cpu_data, cpu) = managed;
		spin_unlock_irqrestore(&cpufreq_driver_lock, flags);

		cpufreq_core_debug("CPU already managed, adding link\n");
		ret = sysfs_create_link(&sys_dev->kobj, &managed->kobj, "cpufreq");
		if (ret)
			cpufreq_cpu_put(managed);
		// The managing policy's reference stays with the link.
		if (cpufreq_driver->exit)
			(void)cpufreq_driver->exit(policy);
		return ret ? ret : 1;
	}
	return 0;
}

// Gives the other online CPUs of the policy a link to its one directory. The reference taken for a
// link is kept until __cpufreq_remove_dev removes that link.
static int cpufreq_add_dev_symlink(unsigned int cpu, cpufreq_policy *policy)
{
	unsigned int j;
	for_each_cpu(j, &policy->cpus) {
		if (j == cpu || !cpu_online(j))
			continue;
		cpufreq_core_debug("CPU %u already managed, adding link\n", j);
		cpufreq_policy *managed = cpufreq_cpu_get(cpu);
		sys_device *cpu_sys_dev = get_cpu_sysdev(j);
		if (!managed || !cpu_sys_dev) {
			if (managed)
				cpufreq_cpu_put(managed);
			continue;
		}
		int ret = sysfs_create_link(&cpu_sys_dev->kobj, &policy->kobj, "cpufreq");
		if (ret) {
			cpufreq_cpu_put(managed);
			return ret;
		}
	}
	return 0;
}

extern freq_attr cpuinfo_cur_freq;
extern freq_attr scaling_cur_freq;

// On an error the caller drops the kobj and waits for its release: the
// completion fires once, so only one of us may wait for it.
static int cpufreq_add_dev_interface(unsigned int cpu, cpufreq_policy *policy, sys_device *sys_dev)
{
	int ret = kobject_init_and_add(&policy->kobj, &ktype_cpufreq, &sys_dev->kobj, "cpufreq");
	if (ret)
		return ret;
	for (freq_attr **drv_attr = cpufreq_driver->attr; drv_attr && *drv_attr; drv_attr++) {
		ret = sysfs_create_file(&policy->kobj, &(*drv_attr)->attr);
		if (ret)
			return ret;
	}
	if (cpufreq_driver->get) {
		ret = sysfs_create_file(&policy->kobj, &cpuinfo_cur_freq.attr);
		if (ret)
			return ret;
	}
	if (cpufreq_driver->target) {
		ret = sysfs_create_file(&policy->kobj, &scaling_cur_freq.attr);
		if (ret)
			return ret;
	}
	{
		// From here on cpufreq_cpu_get finds the policy, which the symlink step below depends on.
		unsigned long flags;
		unsigned int j;
		spin_lock_irqsave(&cpufreq_driver_lock, flags);
		for_each_cpu(j, &policy->cpus) {
			if (!cpu_online(j))
				continue;
			per_cpu(cpufreq_cpu_data, j) = policy;
			per_cpu(policy_cpu, j) = (int)policy->cpu;
		}
		spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
	}
	ret = cpufreq_add_dev_symlink(cpu, policy);
	if (ret)
		return ret;
	{
		cpufreq_policy new_policy;
		// The copy holds the wanted settings. Its range equals the policy's own, so the overlap
		// check passes, and its governor differs from the null set below.
		memcpy(&new_policy, policy, sizeof(new_policy));
		// Cleared so that setting the policy starts the governor.
		policy->governor = nullptr;
		ret = __cpufreq_set_policy(policy, &new_policy);
		// What was really put in force is recorded as the user's choice, which
		// cpufreq_update_policy goes back to later.
		policy->user_limits.policy = policy->policy;
		policy->user_limits.governor = policy->governor;
		if (ret) {
			cpufreq_core_debug("setting policy failed\n");
			if (cpufreq_driver->exit)
				(void)cpufreq_driver->exit(policy);
		}
	}
	return ret;
}

// Sets up scaling for one CPU, as owner of a new policy or as member of an existing one. An
// offline CPU, or one that already has a policy, returns 0 with nothing changed. The labels at the
// end undo the steps in reverse order, and err_free is the entry for the case where the lock is
// already gone.
static int cpufreq_add_dev(sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	int ret = 0;

	if (!cpu_online(cpu))
		return 0;
	cpufreq_debug_disable_ratelimit();
	cpufreq_core_debug("adding CPU %u\n", cpu);

	cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	if (unlikely(policy)) {
		cpufreq_cpu_put(policy);
		cpufreq_debug_enable_ratelimit();
		return 0;
	}
	if (!try_module_get(cpufreq_driver->owner)) {
		ret = -EINVAL;
		goto module_out;
	}
	policy = (cpufreq_policy *)kzalloc(sizeof(*policy), GFP_KERNEL);
	if (!policy) {
		ret = -ENOMEM;
		goto nomem_out;
	}
	policy->cpu = cpu;
	cpumask_set_cpu(cpu, &policy->cpus);
	// Must come before the lock, which hits BUG_ON while the entry is -1.
	per_cpu(policy_cpu, cpu) = (int)cpu;
	ret = lock_policy_rwsem_write((int)cpu);
	WARN_ON_AT(ret, "drivers/cpufreq/cpufreq.cc", __LINE__);
	init_completion(&policy->kobj_released);
	INIT_WORK(&policy->update, handle_update);

	{
		bool found = false;
		// Takes over the governor of an online CPU whose related_cpus includes this one, with the
		// userspace governor as fallback. A name saved at an earlier removal overrides either in
		// cpufreq_add_dev_policy.
		for (unsigned sibling = 0; sibling < nr_cpu_ids && !found; sibling++) {
			if (!cpu_online(sibling))
				continue;
			cpufreq_policy *cp = per_cpu(cpufreq_cpu_data, sibling);
			if (cp && cp->governor && cpumask_test_cpu(cpu, &cp->related_cpus)) {
				policy->governor = cp->governor;
				found = true;
			}
		}
		if (!found)
			policy->governor = &cpufreq_gov_userspace;
	}

	ret = cpufreq_driver->init(policy);
	if (ret) {
		cpufreq_core_debug("initialization failed\n");
		goto err_unlock_policy;
	}
	// The driver's range becomes the user's starting limits, so a later cpufreq_update_policy has
	// something to return to.
	policy->user_limits.min = policy->min;
	policy->user_limits.max = policy->max;
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_START, policy);

	ret = cpufreq_add_dev_policy(cpu, policy, sys_dev);
	if (ret == -EBUSY)
		goto err_free;
	if (ret) {
		// 1: the CPU joined a managing policy; this one is not needed.
		if (ret > 0)
			ret = 0;
		goto err_unlock_policy;
	}
	ret = cpufreq_add_dev_interface(cpu, policy, sys_dev);
	if (ret)
		goto err_out_unregister;

	unlock_policy_rwsem_write((int)cpu);
	(void)kobject_uevent(&policy->kobj, KOBJ_ADD);
	module_put(cpufreq_driver->owner);
	cpufreq_core_debug("initialization complete\n");
	cpufreq_debug_enable_ratelimit();
	return 0;

err_out_unregister: {
	unsigned long flags;
	unsigned int j;
	spin_lock_irqsave(&cpufreq_driver_lock, flags);
	for_each_cpu(j, &policy->cpus) per_cpu(cpufreq_cpu_data, j) = nullptr;
	spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
	// The kobject lives inside policy, so its release must have finished before the kfree below.
	if (policy->kobj.state_initialized) {
		kobject_put(&policy->kobj);
		wait_for_completion(&policy->kobj_released);
	}
}
err_unlock_policy:
	unlock_policy_rwsem_write((int)cpu);
err_free:
	kfree(policy);
nomem_out:
	module_put(cpufreq_driver->owner);
module_out:
	cpufreq_debug_enable_ratelimit();
	return ret;
}

// Called with the CPU's policy write lock held; releases it.
// Drops the policy lock, which no contract can name, and takes it again for a sibling's turn.
static int __cpufreq_remove_dev(sys_device *sys_dev) __no_lock_analysis
{
	unsigned int cpu = sys_dev->id;
	unsigned long flags;

	cpufreq_debug_disable_ratelimit();
	cpufreq_core_debug("unregistering CPU %u\n", cpu);

	spin_lock_irqsave(&cpufreq_driver_lock, flags);
	cpufreq_policy *data = per_cpu(cpufreq_cpu_data, cpu);
	if (!data) {
		spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
		cpufreq_debug_enable_ratelimit();
		unlock_policy_rwsem_write((int)cpu);
		return -EINVAL;
	}
	// Cleared under the lock before anything else, so that cpufreq_cpu_get hands out no new
	// references for this CPU while the old ones drain.
	per_cpu(cpufreq_cpu_data, cpu) = nullptr;

	// Only a member leaves: its link and the link's reference go, and the policy lives on under
	// its owner.
	if (unlikely(cpu != data->cpu)) {
		cpufreq_core_debug("removing link\n");
		cpumask_clear_cpu(cpu, &data->cpus);
		spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
		sysfs_remove_link(&sys_dev->kobj, "cpufreq");
		cpufreq_cpu_put(data);
		cpufreq_debug_enable_ratelimit();
		unlock_policy_rwsem_write((int)cpu);
		return 0;
	}

	if (data->governor)
		strlcpy(per_cpu(cpufreq_cpu_governor, cpu), data->governor->name, CPUFREQ_NAME_LEN);

	bool shared = cpumask_weight(&data->cpus) > 1;
	unsigned int j;
	if (shared) {
		for_each_cpu(j, &data->cpus) {
			if (j != cpu)
				per_cpu(cpufreq_cpu_data, j) = nullptr;
		}
	}
	spin_unlock_irqrestore(&cpufreq_driver_lock, flags);

	if (shared) {
		// Removing links can sleep, so it takes a second pass after the spinlock is released. The
		// put gives back the reference kept for the link.
		for_each_cpu(j, &data->cpus) {
			if (j == cpu)
				continue;
			cpufreq_core_debug("removing link for cpu %u\n", j);
			if (data->governor)
				strlcpy(per_cpu(cpufreq_cpu_governor, j), data->governor->name, CPUFREQ_NAME_LEN);
			sys_device *cpu_sys_dev = get_cpu_sysdev(j);
			if (cpu_sys_dev)
				sysfs_remove_link(&cpu_sys_dev->kobj, "cpufreq");
			cpufreq_cpu_put(data);
		}
	}

	if (cpufreq_driver->target && data->governor)
		(void)__cpufreq_governor(data, CPUFREQ_GOV_STOP);

	// Drops the initial reference. Borrowers from cpufreq_cpu_get may still hold theirs, so the
	// driver's exit has to wait for the last one.
	kobject_put(&data->kobj);
	cpufreq_core_debug("waiting for dropping of refcount\n");
	wait_for_completion(&data->kobj_released);
	cpufreq_core_debug("wait complete\n");

	if (cpufreq_driver->exit)
		(void)cpufreq_driver->exit(data);
	unlock_policy_rwsem_write((int)cpu);

	// A sibling takes over the clock domain with a directory of its own.
	if (unlikely(shared)) {
		// Take CPUs 0 and 1 with owner 0 leaving: the mask shrinks to CPU 1, and cpufreq_add_dev
		// builds a policy for it. If the driver puts CPU 0, still online, into that policy too,
		// the second __cpufreq_remove_dev takes it out through the link branch. If CPU 0 got no
		// policy, that call returns -EINVAL and just drops the lock.
		cpumask_clear_cpu(cpu, &data->cpus);
		sys_device *sibling = get_cpu_sysdev(cpumask_first(&data->cpus));
		if (sibling) {
			(void)cpufreq_add_dev(sibling);
			if (lock_policy_rwsem_write((int)cpu) == 0)
				(void)__cpufreq_remove_dev(sys_dev);
		}
	}
	// handle_update uses the policy that contains its work item, so a queued or running update
	// must end before the free.
	cancel_work_sync(&data->update);
	kfree(data);
	cpufreq_debug_enable_ratelimit();
	return 0;
}

// Takes the policy lock, which no contract can name, for __cpufreq_remove_dev to drop.
static int cpufreq_remove_dev(sys_device *sys_dev) __no_lock_analysis
{
	unsigned int cpu = sys_dev->id;
	if (!cpu_online(cpu))
		return 0;
	if (unlikely(lock_policy_rwsem_write((int)cpu)))
		BUG();
	return __cpufreq_remove_dev(sys_dev);
}

// Calls the driver only for the policy's owner, so a clock shared by several CPUs is suspended
// once; the members return 0.
static int cpufreq_suspend(sys_device *sysdev, int pmsg)
{
	unsigned int cpu = sysdev->id;
	cpufreq_core_debug("suspending cpu %u\n", cpu);
	if (!cpu_online(cpu))
		return 0;
	cpufreq_policy *cpu_policy = cpufreq_cpu_get(cpu);
	if (!cpu_policy)
		return -EINVAL;
	int ret = 0;
	if (cpu_policy->cpu == cpu && cpufreq_driver->suspend) {
		ret = cpufreq_driver->suspend(cpu_policy, pmsg);
		if (ret)
			printk(KERN_ERR "cpufreq: suspend failed in ->suspend step on CPU %u\n", cpu_policy->cpu);
	}
	cpufreq_cpu_put(cpu_policy);
	return ret;
}

static int cpufreq_resume(sys_device *sysdev)
{
	unsigned int cpu = sysdev->id;
	cpufreq_core_debug("resuming cpu %u\n", cpu);
	if (!cpu_online(cpu))
		return 0;
	cpufreq_policy *cpu_policy = cpufreq_cpu_get(cpu);
	if (!cpu_policy)
		return -EINVAL;
	int ret = 0;
	if (cpu_policy->cpu == cpu) {
		if (cpufreq_driver->resume) {
			ret = cpufreq_driver->resume(cpu_policy);
			if (ret)
				printk(KERN_ERR "cpufreq: resume failed in ->resume step on CPU %u\n", cpu_policy->cpu);
		}
		// The queued update compares the driver's frequency with the one on record and applies the
		// user's limits again.
		if (!ret)
			schedule_work(&cpu_policy->update);
	}
	cpufreq_cpu_put(cpu_policy);
	return ret;
}

static sysdev_driver cpufreq_sysdev_driver = {
	.entry = LIST_HEAD_INIT(cpufreq_sysdev_driver.entry),
	.add = cpufreq_add_dev,
	.remove = cpufreq_remove_dev,
	.shutdown = nullptr,
	.suspend = cpufreq_suspend,
	.resume = cpufreq_resume,
};

// Takes the policy lock, which no contract can name, for __cpufreq_remove_dev to drop.
static int cpufreq_cpu_callback(notifier_block *, unsigned long action, void *hcpu) __no_lock_analysis
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	sys_device *sys_dev = get_cpu_sysdev(cpu);
	if (!sys_dev)
		return NOTIFY_OK;
	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
	// The prepare step has already removed the policy, so a CPU that stays up after all is added
	// again like a new one.
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED | CPU_TASKS_FROZEN:
		(void)cpufreq_add_dev(sys_dev);
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
		// The CPU is still online at this stage, so the lock, which refuses only offline CPUs, has
		// to succeed; __cpufreq_remove_dev releases it.
		if (unlikely(lock_policy_rwsem_write((int)cpu)))
			BUG();
		(void)__cpufreq_remove_dev(sys_dev);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block cpufreq_cpu_notifier = {.notifier_call = cpufreq_cpu_callback, .next = nullptr, .priority = 0};

// ---- Drivers ----

extern "C" int cpufreq_register_driver(struct cpufreq_driver *driver_data)
{
	unsigned long flags;

	if (!driver_data || !driver_data->verify || !driver_data->init ||
	    (!driver_data->set_range && !driver_data->target))
		return -EINVAL;
	cpufreq_core_debug("trying to register driver %s\n", driver_data->name);
	if (driver_data->set_range)
		driver_data->flags |= CPUFREQ_CONST_LOOPS;

	spin_lock_irqsave(&cpufreq_driver_lock, flags);
	if (cpufreq_driver) {
		spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
		return -EBUSY;
	}
	// The slot is claimed before the sysdev registration, because cpufreq_add_dev calls the driver
	// through this pointer.
	cpufreq_driver = driver_data;
	spin_unlock_irqrestore(&cpufreq_driver_lock, flags);

	int ret = sysdev_driver_register(&cpu_sysdev_class, &cpufreq_sysdev_driver);
	// A driver that isn't sticky and left every possible CPU without a policy is taken out again
	// with -ENODEV.
	if (!ret && !(cpufreq_driver->flags & CPUFREQ_STICKY)) {
		bool any = false;
		for (unsigned i = 0; i < nr_cpu_ids; i++)
			if (cpu_possible(i) && per_cpu(cpufreq_cpu_data, i))
				any = true;
		if (!any) {
			cpufreq_core_debug("no CPU initialized for driver %s\n", driver_data->name);
			sysdev_driver_unregister(&cpu_sysdev_class, &cpufreq_sysdev_driver);
			ret = -ENODEV;
		}
	}
	if (ret) {
		spin_lock_irqsave(&cpufreq_driver_lock, flags);
		cpufreq_driver = nullptr;
		spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
		return ret;
	}
	register_cpu_notifier(&cpufreq_cpu_notifier);
	cpufreq_core_debug("driver %s up and running\n", driver_data->name);
	// Takes the count from its starting 1 to 0, which turns rate limiting on; unregistering raises
	// it again.
	cpufreq_debug_enable_ratelimit();
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_register_driver);

extern "C" int cpufreq_unregister_driver(struct cpufreq_driver *driver)
{
	unsigned long flags;

	cpufreq_debug_disable_ratelimit();
	if (!cpufreq_driver || driver != cpufreq_driver) {
		cpufreq_debug_enable_ratelimit();
		return -EINVAL;
	}
	cpufreq_core_debug("unregistering driver %s\n", driver->name);
	// Removing the CPUs calls the driver's hooks through cpufreq_driver, so the pointer is cleared
	// last.
	sysdev_driver_unregister(&cpu_sysdev_class, &cpufreq_sysdev_driver);
	unregister_cpu_notifier(&cpufreq_cpu_notifier);

	spin_lock_irqsave(&cpufreq_driver_lock, flags);
	cpufreq_driver = nullptr;
	spin_unlock_irqrestore(&cpufreq_driver_lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_unregister_driver);

// ---- Start-up ----

static int __init init_cpufreq_transition_notifier_list(void)
{
	srcu_init_notifier_head(&cpufreq_transition_notifier_list);
	init_cpufreq_transition_notifier_list_called = true;
	return 0;
}
pure_initcall(init_cpufreq_transition_notifier_list);

// Prepares the semaphores of all possible CPUs, not just those online, so that one brought up
// later finds its lock ready.
static int __init cpufreq_core_init(void)
{
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		per_cpu(policy_cpu, cpu) = -1;
		init_rwsem(&per_cpu(cpu_policy_rwsem, cpu));
	}
	cpufreq_global_kobject = kobject_create_and_add("cpufreq", &cpu_sysdev_class.kset.kobj);
	BUG_ON(!cpufreq_global_kobject);
	return 0;
}
core_initcall(cpufreq_core_init);
