#pragma once
// CPU idle states (drivers/cpuidle/): a platform driver describes each
// CPU's states, a governor picks one each time the CPU idles, and the core
// enters it from the architecture's idle hook.
#include "vorix/completion.h"
#include "vorix/compiler.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct module;

#define CPUIDLE_STATE_MAX 8
#define CPUIDLE_NAME_LEN 16
#define CPUIDLE_DESC_LEN 32
#define CPUIDLE_DRIVER_STATE_START 1

#define CPUIDLE_FLAG_TIME_VALID 0x01
#define CPUIDLE_FLAG_POLL 0x10

struct cpuidle_device;

struct cpuidle_state {
	char name[CPUIDLE_NAME_LEN];
	char desc[CPUIDLE_DESC_LEN];
	void *driver_pointer;
	u32 flags;
	u32 latency;		/* µs */
	u32 power;		/* mW; the polling state has -1 */
	u32 min_residency;	/* µs */
	u64 usage;
	u64 time;		/* µs */
	// Returns the time spent in the state, in µs; enables interrupts.
	int (*enter)(cpuidle_device *dev, cpuidle_state *state);
};

struct cpuidle_state_kobj {
	cpuidle_state *state;
	completion kobj_released;
	kobject kobj;
};

struct cpuidle_device {
	unsigned int registered : 1;
	unsigned int enabled : 1;
	u32 cpu;
	int measured_residency;
	int states_used;
	cpuidle_state states[CPUIDLE_STATE_MAX];
	cpuidle_state_kobj *state_kobjs[CPUIDLE_STATE_MAX];
	cpuidle_state *entered_state;
	list_head detected_link;
	kobject kobj;
	completion kobj_released;
	void *governor_private;
	cpuidle_state *fallback_state;
};

struct cpuidle_driver {
	char name[CPUIDLE_NAME_LEN];
	module *owner;
};

struct cpuidle_governor {
	char name[CPUIDLE_NAME_LEN];
	list_head governor_list;
	u32 rating;
	int (*enable)(cpuidle_device *dev);
	void (*disable)(cpuidle_device *dev);
	int (*select)(cpuidle_device *dev);
	void (*reflect)(cpuidle_device *dev);
	module *owner;
};

static inline int cpuidle_get_last_residency(const cpuidle_device *dev) { return dev->measured_residency; }

__BEGIN_C
[[nodiscard]] int cpuidle_register_driver(cpuidle_driver *drv);
void cpuidle_unregister_driver(cpuidle_driver *drv);
cpuidle_driver *cpuidle_get_driver(void);
[[nodiscard]] int cpuidle_register_device(cpuidle_device *dev);
void cpuidle_unregister_device(cpuidle_device *dev);
// The caller holds cpuidle_lock (between pause_and_lock and resume_and_unlock).
[[nodiscard]] int cpuidle_enable_device(cpuidle_device *dev);
void cpuidle_disable_device(cpuidle_device *dev);
void cpuidle_pause_and_lock(void);
void cpuidle_resume_and_unlock(void);
[[nodiscard]] int cpuidle_register_governor(cpuidle_governor *gov);
void cpuidle_unregister_governor(cpuidle_governor *gov);
__END_C
