#pragma once
// The ladder governor's per-CPU record and its two decisions, apart from
// the per-CPU table and the latency requirement so they can be driven
// directly.
#include "vorix/cpuidle.h"

struct ladder_device_state {
	struct {
		u32 promotion_count;
		u32 demotion_count;
		u32 promotion_time;	/* µs */
		u32 demotion_time;	/* µs */
	} threshold;
	struct {
		int promotion_count;
		int demotion_count;
	} stats;
};

struct ladder_device {
	ladder_device_state states[CPUIDLE_STATE_MAX];
	int last_state_idx;
};

// The state to enter next under a latency requirement in µs.
int ladder_select(ladder_device *ldev, cpuidle_device *dev, int latency_req);
void ladder_enable(ladder_device *ldev, cpuidle_device *dev);
