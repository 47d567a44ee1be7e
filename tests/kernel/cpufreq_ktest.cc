// Frequency scaling through a scaling driver of the test's own (the
// emulator has none): registration rules, the default userspace governor,
// transitions seen by listeners. The driver stays registered so that the
// machine test drives the policy files from user space.
#include "drivers/cpufreq/cpufreq_internal.h"
#include "vorix/cpufreq.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/string.h"

namespace {
constexpr u32 freqs[] = {800000, 1200000, 1600000, 2000000};
u32 cur_khz[NR_CPUS];
int transitions;

int kt_verify(cpufreq_policy *p)
{
	if (p->min < p->cpuinfo.min_freq)
		p->min = p->cpuinfo.min_freq;
	if (p->max > p->cpuinfo.max_freq)
		p->max = p->cpuinfo.max_freq;
	if (p->min > p->max)
		p->min = p->max;
	return 0;
}

int kt_init(cpufreq_policy *p)
{
	p->cpuinfo.min_freq = freqs[0];
	p->cpuinfo.max_freq = freqs[3];
	p->cpuinfo.transition_latency = 10000;
	p->min = freqs[0];
	p->max = freqs[3];
	cur_khz[p->cpu] = freqs[1];
	p->cur = cur_khz[p->cpu];
	return 0;
}

int kt_target(cpufreq_policy *p, unsigned int target, unsigned int relation)
{
	u32 pick = 0;
	if (relation == CPUFREQ_RELATION_L) {
		for (u32 f : freqs)
			if (f >= target && f >= p->min && f <= p->max) {
				pick = f;
				break;
			}
	} else {
		for (u32 f : freqs)
			if (f <= target && f >= p->min && f <= p->max)
				pick = f;
	}
	if (!pick)
		return -EINVAL;
	cpufreq_freqs fr = {.cpu = p->cpu, .old = cur_khz[p->cpu], .new_freq = pick, .flags = 0};
	cpufreq_notify_transition(&fr, CPUFREQ_PRECHANGE);
	cur_khz[p->cpu] = pick;
	cpufreq_notify_transition(&fr, CPUFREQ_POSTCHANGE);
	return 0;
}

unsigned int kt_get(unsigned int cpu) { return cur_khz[cpu]; }

int kt_init_fails(cpufreq_policy *) { return -EIO; }

struct cpufreq_driver kt_driver = {
	.owner = nullptr, .name = "ktest-freq", .flags = 0, .init = kt_init, .verify = kt_verify,
	.set_range = nullptr, .target = kt_target, .get = kt_get, .getavg = nullptr, .exit = nullptr,
	.suspend = nullptr, .resume = nullptr, .attr = nullptr,
};
struct cpufreq_driver kt_no_verify = {.owner = nullptr, .name = "ktest-bad", .init = kt_init, .target = kt_target};
struct cpufreq_driver kt_failing = {.owner = nullptr, .name = "ktest-fail", .init = kt_init_fails, .verify = kt_verify, .target = kt_target};
// Lists one file twice: the policy directory cannot be completed.
ssize_t kt_show_dup(cpufreq_policy *, char *buf) { return sprintf(buf, "0\n"); }
freq_attr kt_dup = {.attr = {.name = "ktest_dup", .owner = nullptr, .mode = 0444}, .show = kt_show_dup, .store = nullptr};
freq_attr *kt_dup_attrs[] = {&kt_dup, &kt_dup, nullptr};
struct cpufreq_driver kt_dup_files = {.owner = nullptr, .name = "ktest-dup", .init = kt_init, .verify = kt_verify,
				      .target = kt_target, .attr = kt_dup_attrs};
struct cpufreq_driver kt_second = {.owner = nullptr, .name = "ktest-two", .init = kt_init, .verify = kt_verify, .target = kt_target};

int count_transition(notifier_block *, unsigned long val, void *)
{
	if (val == CPUFREQ_POSTCHANGE)
		transitions++;
	return NOTIFY_OK;
}
notifier_block kt_listener = {.notifier_call = count_transition};

// Asks for transitions faster than the driver's 10 µs.
int kt_slow_governor(cpufreq_policy *, unsigned int) { return 0; }
cpufreq_governor kt_slow = {.name = "ktslow", .governor = kt_slow_governor, .latency_limit = 5000};

int kt_refusing_governor(cpufreq_policy *, unsigned int event) { return event == CPUFREQ_GOV_START ? -EBUSY : 0; }
cpufreq_governor kt_refusing = {.name = "ktrefusing", .governor = kt_refusing_governor};
} // namespace

KTEST_THREADED(cpufreq_test_driver_policies)
{
	// No driver yet: nothing to ask.
	KEXPECT(cpufreq_quick_get(0) == 0);
	KEXPECT(cpufreq_get(0) == 0);
	KEXPECT(cpufreq_update_policy(0) == -ENODEV);
	KEXPECT(cpufreq_cpu_get(0) == nullptr);

	KEXPECT(cpufreq_register_driver(&kt_no_verify) == -EINVAL);
	KEXPECT(cpufreq_register_driver(&kt_failing) == -ENODEV);
	KEXPECT(cpufreq_cpu_get(0) == nullptr);
	// A file that cannot be made undoes the directory once, and the add ends.
	KEXPECT(cpufreq_register_driver(&kt_dup_files) == -ENODEV);
	KEXPECT(cpufreq_cpu_get(0) == nullptr);

	KEXPECT(cpufreq_register_governor(nullptr) == -EINVAL);
	KEXPECT(cpufreq_register_governor(&kt_slow) == 0);
	KEXPECT(cpufreq_register_governor(&kt_slow) == -EBUSY);
	KEXPECT(cpufreq_register_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER) == 0);
	KEXPECT(cpufreq_register_driver(&kt_driver) == 0);
	KEXPECT(cpufreq_register_driver(&kt_second) == -EBUSY);

	cpufreq_policy *p = cpufreq_cpu_get(0);
	KEXPECT(p != nullptr);
	if (!p)
		return;
	KEXPECT(p->governor == &cpufreq_gov_userspace);
	KEXPECT(cpufreq_quick_get(0) == 1200000);
	KEXPECT(cpufreq_get(0) == 1200000);

	// Targets go through the driver and every listener hears the change.
	int before = transitions;
	KEXPECT(cpufreq_driver_target(p, 1500000, CPUFREQ_RELATION_L) == 0);
	KEXPECT(cpufreq_quick_get(0) == 1600000);
	KEXPECT(cpufreq_driver_target(p, 1500000, CPUFREQ_RELATION_H) == 0);
	KEXPECT(cpufreq_quick_get(0) == 1200000);
	KEXPECT(transitions == before + 2);

	// A frequency changed behind the core's back is noticed on reading.
	cur_khz[0] = 2000000;
	KEXPECT(cpufreq_get(0) == 2000000);
	KEXPECT(cpufreq_quick_get(0) == 2000000);

	cpufreq_policy copy;
	KEXPECT(cpufreq_get_policy(&copy, 0) == 0 && copy.max == 2000000 && copy.min == 800000);
	KEXPECT(cpufreq_get_policy(nullptr, 0) == -EINVAL);
	KEXPECT(cpufreq_update_policy(0) == 0);

	// A governor that will not start leaves the old one in charge, running.
	bool locked = lock_policy_rwsem_write(0) == 0;
	KEXPECT(locked);
	if (locked) {
		cpufreq_policy wish;
		memcpy(&wish, p, sizeof(wish));
		wish.governor = &kt_refusing;
		KEXPECT(__cpufreq_set_policy(p, &wish) == -EINVAL);
		KEXPECT(p->governor == &cpufreq_gov_userspace);
		KEXPECT(cpufreq_gov_userspace.setspeed_store(p, 1600000) == 0 && p->cur == 1600000);
		unlock_policy_rwsem_write(0);
	}
	cpufreq_cpu_put(p);
	KEXPECT(cpufreq_unregister_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER) == 0);
	KEXPECT(cpufreq_register_notifier(&kt_listener, 7) == -EINVAL);
	KEXPECT(cpufreq_unregister_driver(&kt_second) == -EINVAL);
}
