// The ladder governor: one state deeper after several long idles, one
// shallower after a short one, and at once shallower when the latency
// limit forbids the current state.
#include "drivers/cpuidle/governors/ladder.h"
#include "asm/percpu.h"
#include "vorix/init.h"
#include "vorix/pm_qos_params.h"
#include "vorix/smp.h"

#define PROMOTION_COUNT 4
#define DEMOTION_COUNT 1

static DEFINE_PER_CPU(ladder_device, ladder_devices);

// Clears the counters of the state being left, so a later return to it starts counting from zero.
static inline void ladder_do_selection(ladder_device *ldev, int old_idx, int new_idx)
{
	ldev->states[old_idx].stats.promotion_count = 0;
	ldev->states[old_idx].stats.demotion_count = 0;
	ldev->last_state_idx = new_idx;
}

int ladder_select(ladder_device *ldev, cpuidle_device *dev, int latency_req)
{
	int last_idx = ldev->last_state_idx;
	ladder_device_state *last_state = &ldev->states[last_idx];
	u32 last_residency;

	if (unlikely(latency_req == 0)) {
		ladder_do_selection(ldev, last_idx, 0);
		return 0;
	}
	// The state's latency is taken off the measured time. With latency 20 and both thresholds set
	// from it, a reading of 50 gives 30 and counts as long, 30 gives 10 and counts as short, and
	// 40 gives 20, which is neither.
	if (dev->states[last_idx].flags & CPUIDLE_FLAG_TIME_VALID)
		last_residency = (u32)(cpuidle_get_last_residency(dev) - (int)dev->states[last_idx].latency);
	else
		last_residency = last_state->threshold.promotion_time + 1;

	// A negative difference reads as a long residency, as unsigned numbers.
	if (last_idx < dev->states_used - 1 && last_residency > last_state->threshold.promotion_time &&
	    dev->states[last_idx + 1].latency <= (u32)latency_req) {
		last_state->stats.promotion_count++;
		last_state->stats.demotion_count = 0;
		// With a threshold of 4, the first three long idles only count and fall through to the
		// checks below; the fourth moves one state deeper.
		if ((u32)last_state->stats.promotion_count >= last_state->threshold.promotion_count) {
			ladder_do_selection(ldev, last_idx, last_idx + 1);
			return last_idx + 1;
		}
	}

	if (last_idx > CPUIDLE_DRIVER_STATE_START && dev->states[last_idx].latency > (u32)latency_req) {
		int i;
		// Can skip several states at once, but stops at CPUIDLE_DRIVER_STATE_START even if that
		// state's latency is above the limit too.
		for (i = last_idx - 1; i > CPUIDLE_DRIVER_STATE_START; i--)
			if (dev->states[i].latency <= (u32)latency_req)
				break;
		ladder_do_selection(ldev, last_idx, i);
		return i;
	}

	if (last_idx > CPUIDLE_DRIVER_STATE_START && last_residency < last_state->threshold.demotion_time) {
		last_state->stats.demotion_count++;
		last_state->stats.promotion_count = 0;
		if ((u32)last_state->stats.demotion_count >= last_state->threshold.demotion_count) {
			ladder_do_selection(ldev, last_idx, last_idx - 1);
			return last_idx - 1;
		}
	}
	return last_idx;
}

// Starts over at the first driver state and forgets earlier counts. states_used must not exceed
// CPUIDLE_STATE_MAX, the size of the record array.
void ladder_enable(ladder_device *ldev, cpuidle_device *dev)
{
	ldev->last_state_idx = CPUIDLE_DRIVER_STATE_START;
	for (int i = 0; i < dev->states_used; i++) {
		cpuidle_state *state = &dev->states[i];
		ladder_device_state *lstate = &ldev->states[i];

		lstate->stats.promotion_count = 0;
		lstate->stats.demotion_count = 0;
		lstate->threshold.promotion_count = PROMOTION_COUNT;
		lstate->threshold.demotion_count = DEMOTION_COUNT;
		// Both times are the state's own latency and both tests are strict, so one idle cannot
		// count as long and short at once.
		if (i < dev->states_used - 1)
			lstate->threshold.promotion_time = state->latency;
		if (i > 0)
			lstate->threshold.demotion_time = state->latency;
	}
}

// The record is chosen by dev->cpu, not by the running CPU, so it is the one ladder_enable_device
// set up for this device.
static int ladder_select_state(cpuidle_device *dev)
{
	return ladder_select(&per_cpu(ladder_devices, dev->cpu), dev, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY));
}

static int ladder_enable_device(cpuidle_device *dev)
{
	ladder_enable(&per_cpu(ladder_devices, dev->cpu), dev);
	return 0;
}

static cpuidle_governor ladder_governor = {
	.name = "ladder",
	.governor_list = LIST_HEAD_INIT(ladder_governor.governor_list),
	.rating = 10,
	.enable = ladder_enable_device,
	.disable = nullptr,
	.select = ladder_select_state,
	.reflect = nullptr,
	.owner = nullptr,
};

static int __init init_ladder(void) { return cpuidle_register_governor(&ladder_governor); }
device_initcall(init_ladder);
