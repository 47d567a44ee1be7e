// The governors' decisions as tables: the ladder's state choice under
// residencies and latency limits, and the targets the userspace and
// performance governors ask of the scaling driver.
#include <gtest/gtest.h>
#include <vector>

#include "drivers/cpuidle/governors/ladder.h"
#include "vorix/cpufreq.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"

namespace {
struct target_call {
	unsigned int freq;
	unsigned int relation;
};
std::vector<target_call> targets;
int transition_listeners;
notifier_block *listener;
} // namespace

extern "C" {
unsigned int nr_cpu_ids = 4;
unsigned long __per_cpu_offset[NR_CPUS];
bool cpu_online(unsigned cpu) { return cpu < 4; }
int pm_qos_requirement(int) { return 2000000000; }
int cpuidle_register_governor(cpuidle_governor *) { return 0; }
int cpufreq_register_governor(cpufreq_governor *) { return 0; }
void cpufreq_debug_printk(unsigned int, const char *, const char *, ...) {}
int __cpufreq_driver_target(cpufreq_policy *policy, unsigned int freq, unsigned int relation)
{
	targets.push_back({freq, relation});
	policy->cur = freq;
	return 0;
}
int cpufreq_register_notifier(notifier_block *nb, unsigned int list)
{
	EXPECT_EQ(list, (unsigned)CPUFREQ_TRANSITION_NOTIFIER);
	transition_listeners++;
	listener = nb;
	return 0;
}
int cpufreq_unregister_notifier(notifier_block *, unsigned int)
{
	transition_listeners--;
	return 0;
}
int cpufreq_governor_userspace(cpufreq_policy *policy, unsigned int event);
int cpufreq_governor_performance(cpufreq_policy *policy, unsigned int event);
}

namespace {
cpuidle_device three_states()
{
	cpuidle_device dev = {};
	dev.states_used = 3;
	dev.states[0].flags = CPUIDLE_FLAG_POLL;
	dev.states[1].latency = 10;
	dev.states[1].flags = CPUIDLE_FLAG_TIME_VALID;
	dev.states[2].latency = 100;
	dev.states[2].flags = CPUIDLE_FLAG_TIME_VALID;
	return dev;
}

struct ladder_step {
	int residency;	/* measured in the state last entered, µs */
	int latency_req;
	int want;
};

constexpr int ANY = 2000000000;

TEST(LadderGovernor, PromotesAfterFourLongIdlesAndDemotesAfterOneShort)
{
	cpuidle_device dev = three_states();
	ladder_device ldev = {};
	ladder_enable(&ldev, &dev);
	EXPECT_EQ(ldev.last_state_idx, 1);
	EXPECT_EQ(ldev.states[0].threshold.promotion_time, 0u);
	EXPECT_EQ(ldev.states[1].threshold.promotion_time, 10u);
	EXPECT_EQ(ldev.states[1].threshold.demotion_time, 10u);
	EXPECT_EQ(ldev.states[2].threshold.demotion_time, 100u);

	const ladder_step steps[] = {
		{50, ANY, 1}, {50, ANY, 1}, {50, ANY, 1}, {50, ANY, 2},
		// Deepest state: a residency below its latency reads as long.
		{50, ANY, 2},
		{150, ANY, 1},	// 150 - 100 < 100: one short idle demotes
		{15, ANY, 1},	// 15 - 10 < 10, but state 1 is the lowest the ladder demotes to
		// Below the latency reads as long too; a short idle in the lowest
		// driver state neither counts nor resets.
		{50, ANY, 1}, {5, ANY, 1}, {15, ANY, 1}, {50, ANY, 1}, {50, ANY, 2},
		{500, 50, 1},	// the limit forbids state 2
		{500, 50, 1}, {500, 50, 1}, {500, 50, 1}, {500, 50, 1},	// and state 2 stays out of reach
		{50, ANY, 1}, {50, ANY, 1}, {50, ANY, 1}, {50, ANY, 2},
		{500, 5, 1},	// a limit below every driver state still stops at state 1
		{500, 0, 0},	// no latency allowed: polling at once
	};
	int i = 0;
	for (const ladder_step &s : steps) {
		dev.measured_residency = s.residency;
		EXPECT_EQ(ladder_select(&ldev, &dev, s.latency_req), s.want) << "step " << i;
		i++;
	}
}

TEST(LadderGovernor, StateWithoutValidTimeCountsAsLong)
{
	cpuidle_device dev = three_states();
	dev.states[1].flags = 0;
	ladder_device ldev = {};
	ladder_enable(&ldev, &dev);
	dev.measured_residency = 0;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ladder_select(&ldev, &dev, ANY), 1);
	EXPECT_EQ(ladder_select(&ldev, &dev, ANY), 2);
}

cpufreq_policy policy_of(unsigned min, unsigned max, unsigned cur)
{
	cpufreq_policy p = {};
	p.cpu = 1;
	p.min = min;
	p.max = max;
	p.cur = cur;
	return p;
}

TEST(UserspaceGovernor, SetSpeedAndLimits)
{
	targets.clear();
	cpufreq_policy p = policy_of(800000, 2000000, 1200000);
	EXPECT_EQ(cpufreq_gov_userspace.setspeed_store(&p, 1000000), -EINVAL);	// not managed yet
	EXPECT_EQ(cpufreq_governor_userspace(&p, CPUFREQ_GOV_START), 0);
	EXPECT_EQ(transition_listeners, 1);

	struct step {
		int event;	/* 0: a "scaling_setspeed" write */
		unsigned arg;	/* the frequency written, or the new min for limits */
		unsigned max;
		target_call want;
	};
	const step steps[] = {
		{0, 1600000, 2000000, {1600000, CPUFREQ_RELATION_L}},
		{0, 500000, 2000000, {800000, CPUFREQ_RELATION_L}},	// clamped to the minimum
		{CPUFREQ_GOV_LIMITS, 400000, 2000000, {500000, CPUFREQ_RELATION_L}},	// the wish is back in range
		{CPUFREQ_GOV_LIMITS, 400000, 450000, {450000, CPUFREQ_RELATION_H}},	// max below the wish
		{0, 3000000, 450000, {450000, CPUFREQ_RELATION_L}},	// clamped to the maximum
		{CPUFREQ_GOV_LIMITS, 600000, 2000000, {2000000, CPUFREQ_RELATION_H}},	// the wish stays above max
		{0, 700000, 2000000, {700000, CPUFREQ_RELATION_L}},
		{CPUFREQ_GOV_LIMITS, 900000, 2000000, {900000, CPUFREQ_RELATION_L}},	// min above the wish
	};
	for (const step &s : steps) {
		targets.clear();
		if (s.event == 0) {
			EXPECT_EQ(cpufreq_gov_userspace.setspeed_store(&p, s.arg), 0);
		} else {
			p.min = s.arg;
			p.max = s.max;
			EXPECT_EQ(cpufreq_governor_userspace(&p, s.event), 0);
		}
		ASSERT_EQ(targets.size(), 1u) << s.arg;
		EXPECT_EQ(targets[0].freq, s.want.freq) << s.arg;
		EXPECT_EQ(targets[0].relation, s.want.relation) << s.arg;
	}

	// The frequency shown is the last one a transition reported.
	cpufreq_freqs fr = {.cpu = 1, .old = 1, .new_freq = 1234000, .flags = 0};
	ASSERT_NE(listener, nullptr);
	listener->notifier_call(listener, CPUFREQ_POSTCHANGE, &fr);
	char buf[32];
	EXPECT_EQ(cpufreq_gov_userspace.setspeed_show(&p, buf), 8);
	EXPECT_STREQ(buf, "1234000\n");

	EXPECT_EQ(cpufreq_governor_userspace(&p, CPUFREQ_GOV_STOP), 0);
	EXPECT_EQ(transition_listeners, 0);
	EXPECT_EQ(cpufreq_gov_userspace.setspeed_store(&p, 1000000), -EINVAL);
	p.cpu = 7;	// offline
	EXPECT_EQ(cpufreq_governor_userspace(&p, CPUFREQ_GOV_START), -EINVAL);
}

TEST(PerformanceGovernor, PinsTheMaximum)
{
	cpufreq_policy p = policy_of(800000, 1600000, 1200000);
	const struct {
		unsigned event;
		size_t calls;
	} events[] = {{CPUFREQ_GOV_START, 1}, {CPUFREQ_GOV_LIMITS, 1}, {CPUFREQ_GOV_STOP, 0}};
	for (const auto &e : events) {
		targets.clear();
		EXPECT_EQ(cpufreq_governor_performance(&p, e.event), 0);
		ASSERT_EQ(targets.size(), e.calls) << e.event;
		if (e.calls) {
			EXPECT_EQ(targets[0].freq, 1600000u);
			EXPECT_EQ(targets[0].relation, (unsigned)CPUFREQ_RELATION_H);
		}
	}
	EXPECT_EQ(cpufreq_gov_performance.setspeed_show, nullptr);
}
} // namespace
