#pragma once
// Shared between the clock-source registry, timekeeping and the tick layer.
#include "vorix/clockchips.h"
#include "vorix/clocksource.h"
#include "vorix/hrtimer.h"
#include "vorix/ktime.h"

// The tick device of one processor.
enum tick_device_mode {
	tickdev_periodic = 0,
	tickdev_oneshot = 1,
};
struct tick_device {
	clockevent *evtdev;
	tick_device_mode mode;
};

// -2 before the first tick device is set up, -1 when no CPU runs do_timer.
#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

__BEGIN_C
extern int tick_do_timer_cpu;
extern ktime_t tick_period;
extern ktime_t tick_next_period;
tick_device *tick_get_device(int cpu);
void tick_init(void);
void tick_handle_periodic(clockevent *dev);
void tick_setup_periodic(clockevent *dev, int broadcast);
int tick_is_oneshot_available(void);

// The tick layer's neighbours: the broadcast device and one-shot ticks.
int tick_check_broadcast_device(clockevent *dev);
int tick_is_broadcast_device(clockevent *dev);
int tick_device_uses_broadcast(clockevent *dev, int cpu);
int tick_broadcast_oneshot_active(void);
int tick_broadcast_oneshot_available(void);
void tick_broadcast_on_off(unsigned long reason, int *oncpu);
void tick_broadcast_oneshot_control(unsigned long reason);
void tick_shutdown_broadcast(unsigned int *cpup);
void tick_shutdown_broadcast_oneshot(unsigned int *cpup);
void tick_suspend_broadcast(void);
int tick_resume_broadcast(void);
void tick_handle_periodic_broadcast(clockevent *dev);
void tick_setup_oneshot(clockevent *newdev, void (*handler)(clockevent *), ktime_t nextevt);
void tick_oneshot_notify(void);
void tick_resume_oneshot(void);
int tick_oneshot_mode_active(void);
// One-shot programming: 0, or -ETIME when the expiry passed and force is 0.
[[nodiscard]] int tick_dev_program_event(clockevent *dev, ktime_t expires, int force);
[[nodiscard]] int tick_switch_to_oneshot(void (*handler)(clockevent *));
void tick_broadcast_switch_to_oneshot(void);
void tick_handle_oneshot_broadcast(clockevent *dev);
void tick_check_oneshot_broadcast(int cpu);
void tick_check_idle(int cpu);

// The one-shot tick's per-CPU record; its idle statistics stay 0 (no
// tickless idle) and are only shown by /proc/timer_list.
struct tick_sched {
	hrtimer sched_timer;
	unsigned long check_clocks;
	int nohz_mode;
	ktime_t idle_tick;
	int tick_stopped;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	unsigned long last_jiffies;
	unsigned long next_jiffies;
	ktime_t idle_expires;
};
tick_sched *tick_get_tick_sched(int cpu);
// The broadcast device record (its evtdev null when there is none) and
// its masks.
tick_device *tick_get_broadcast_device(void);
const struct cpumask *tick_get_broadcast_mask(void);
const struct cpumask *tick_get_broadcast_oneshot_mask(void);

// Timer-wheel services the tick calls.
void do_timer(unsigned long ticks);
void update_process_times(int user_tick);
void profile_tick(int type);

// The clock-source watchdog's scheduling: a timer that runs
// clocksource_watchdog, and a process-context job for the demotion.
void clocksource_watchdog(unsigned long data);
int clocksource_watchdog_kthread(void *data);
void clocksource_watchdog_arm(unsigned long expires, int cpu);
void clocksource_watchdog_disarm(void);
int clocksource_watchdog_pending(void);
void clocksource_queue_watchdog_work(void);
__END_C
