// The idle framework driving the real idle loop through a driver of the
// test's own (the emulator's firmware offers no idle states): a halt
// state per CPU entered by the ladder governor, the polling state under a
// zero latency limit. The devices stay registered for the machine test.
#include "drivers/cpuidle/cpuidle_internal.h"
#include "asm/idle.h"
#include "asm/irqflags.h"
#include "vorix/cpuidle.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/ktime.h"
#include "vorix/pm_qos_params.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
cpuidle_driver kt_idle_driver = {.name = "ktest_idle", .owner = nullptr};
cpuidle_device kt_devices[NR_CPUS];

int kt_enter_halt(cpuidle_device *, cpuidle_state *)
{
	ktime_t t0 = ktime_get();
	default_idle();
	return (int)((ktime_get() - t0) / 1000);
}

u64 total_usage(int state)
{
	u64 n = 0;
	unsigned cpu;
	for_each_cpu(cpu, cpu_online_mask)
		n += kt_devices[cpu].states[state].usage;
	return n;
}

// Rated above the ladder, so registering it takes over.
int kt_high_enables;
int kt_high_enable(cpuidle_device *)
{
	kt_high_enables++;
	return 0;
}
int kt_high_select(cpuidle_device *) { return 1; }
cpuidle_governor kt_high = {.name = "ktest-high", .rating = 20, .enable = kt_high_enable, .select = kt_high_select};

cpuidle_governor *current_governor()
{
	mutex_lock(&cpuidle_lock);
	cpuidle_governor *gov = cpuidle_curr_governor;
	mutex_unlock(&cpuidle_lock);
	return gov;
}

bool all_enabled(bool want)
{
	unsigned cpu;
	for_each_cpu(cpu, cpu_online_mask)
		if (!!kt_devices[cpu].enabled != want)
			return false;
	return true;
}
} // namespace

KTEST_THREADED(cpuidle_halt_state_runs_the_idle_loop)
{
	cpuidle_device scratch = {};
	// No driver: a device cannot be enabled.
	cpuidle_pause_and_lock();
	scratch.states_used = 2;
	KEXPECT(cpuidle_enable_device(&scratch) == -EIO);
	cpuidle_resume_and_unlock();

	KEXPECT(cpuidle_register_driver(nullptr) == -EINVAL);
	KEXPECT(cpuidle_register_driver(&kt_idle_driver) == 0);
	KEXPECT(cpuidle_register_driver(&kt_idle_driver) == -EBUSY);
	KEXPECT(cpuidle_get_driver() == &kt_idle_driver);
	cpuidle_driver intruder = {.name = "intruder", .owner = nullptr};
	cpuidle_unregister_driver(&intruder);
	KEXPECT(cpuidle_get_driver() == &kt_idle_driver);
	// A device without states of its own is refused.
	cpuidle_pause_and_lock();
	scratch.states_used = 0;
	KEXPECT(cpuidle_enable_device(&scratch) == -EINVAL);
	cpuidle_resume_and_unlock();
	KEXPECT(!scratch.registered);

	unsigned cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		cpuidle_device *dev = &kt_devices[cpu];
		dev->cpu = cpu;
		cpuidle_state *s = &dev->states[1];
		strlcpy(s->name, "C1", CPUIDLE_NAME_LEN);
		strlcpy(s->desc, "ktest halt", CPUIDLE_DESC_LEN);
		s->flags = CPUIDLE_FLAG_TIME_VALID;
		s->latency = 1;
		s->min_residency = 1;
		s->power = 1000;
		s->enter = kt_enter_halt;
		dev->states_used = 2;
		KEXPECT(cpuidle_register_device(dev) == 0);
		KEXPECT(dev->enabled);
		// The core owns state 0.
		KEXPECT(!strcmp(dev->states[0].name, "C0") && dev->states[0].power == (u32)-1);
	}

	// Idle time goes to the halt state.
	u64 halts = total_usage(1);
	msleep(50);
	KEXPECT(total_usage(1) > halts);

	// No latency allowed: the ladder falls to the polling state at once.
	u64 polls = total_usage(0);
	KEXPECT(pm_qos_add_requirement(PM_QOS_CPU_DMA_LATENCY, "ktest_idle", 0) == 0);
	msleep(20);
	KEXPECT(total_usage(0) > polls);
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "ktest_idle");
	halts = total_usage(1);
	msleep(50);
	KEXPECT(total_usage(1) > halts);

	// A governor going away hands over to the best one left; the last one
	// leaves none, and the architecture's idle routine runs again.
	cpuidle_governor *ladder = current_governor();
	KEXPECT(ladder && !strcmp(ladder->name, "ladder"));
	KEXPECT(cpuidle_register_governor(&kt_high) == 0);
	KEXPECT(current_governor() == &kt_high && kt_high_enables == (int)num_online_cpus());
	cpuidle_unregister_governor(&kt_high);
	KEXPECT(current_governor() == ladder && all_enabled(true));
	if (current_governor() != ladder)
		return;
	cpuidle_unregister_governor(ladder);
	KEXPECT(current_governor() == nullptr && all_enabled(false));
	KEXPECT(pm_idle != cpuidle_idle_call);
	KEXPECT(cpuidle_register_governor(ladder) == 0);
	KEXPECT(current_governor() == ladder && all_enabled(true) && pm_idle == cpuidle_idle_call);
}
