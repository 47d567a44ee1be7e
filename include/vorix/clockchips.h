#pragma once
// Programmable timers that interrupt a processor (clock event devices),
// their registry and the tick layer's notifications.
#include "vorix/compiler.h"
#include "vorix/ktime.h"
#include "vorix/list.h"
#include "vorix/notifier.h"
#include "vorix/types.h"

struct cpumask;

enum clockevent_mode {
	mode_unused = 0,
	mode_shutdown = 1,
	mode_periodic = 2,
	mode_oneshot = 3,
	mode_resume = 4,
};

#define feat_periodic 0x1u
#define feat_oneshot 0x2u
// Stops in deep idle states; needs the broadcast device there.
#define feat_c3stop 0x4u
// A placeholder that never interrupts.
#define feat_dummy 0x8u

// Notification reasons.
#define CLOCK_EVT_NOTIFY_ADD 0
#define CLOCK_EVT_NOTIFY_BROADCAST_ON 1
#define CLOCK_EVT_NOTIFY_BROADCAST_OFF 2
#define CLOCK_EVT_NOTIFY_BROADCAST_FORCE 3
#define CLOCK_EVT_NOTIFY_BROADCAST_ENTER 4
#define CLOCK_EVT_NOTIFY_BROADCAST_EXIT 5
#define CLOCK_EVT_NOTIFY_SUSPEND 6
#define CLOCK_EVT_NOTIFY_RESUME 7
#define CLOCK_EVT_NOTIFY_CPU_DYING 8
#define CLOCK_EVT_NOTIFY_CPU_DEAD 9

struct clockevent {
	const char *name;
	u32 features;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u64 mult;
	int shift;
	int rating;
	int irq;
	const struct cpumask *cpumask;
	// ticks of the device from now; 0 or -ETIME.
	int (*set_next_event)(unsigned long ticks, clockevent *dev);
	void (*set_mode)(clockevent_mode mode, clockevent *dev);
	void (*event_handler)(clockevent *dev);
	void (*broadcast)(const struct cpumask *mask);
	list_head list;
	int mode;
	ktime_t next_event;
};

// Ticks for a nanosecond count at the device's scale factor.
static inline u64 div_sc(unsigned long ticks, unsigned long nsec, int shift)
{
	u64 tmp = ((u64)ticks) << shift;
	return tmp / nsec;
}

__BEGIN_C
// The device must be unused and have a CPU mask; any context.
void clockevents_register_device(clockevent *dev);
[[nodiscard]] int clockevents_program_event(clockevent *dev, ktime_t expires, ktime_t now);
void clockevents_set_mode(clockevent *dev, clockevent_mode mode);
void clockevents_shutdown(clockevent *dev);
void clockevents_exchange_device(clockevent *old, clockevent *n);
unsigned long clockevent_delta2ns(unsigned long latch, clockevent *evt);
void clockevents_notify(unsigned long reason, void *arg);
int clockevents_register_notifier(notifier_block *nb);
void clockevents_handle_noop(clockevent *dev);

// The device whose handler the timer interrupt (line 0) runs.
extern clockevent *global_clock_event;
__END_C
