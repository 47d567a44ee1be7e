#pragma once
// High-resolution timers: a callback at a nanosecond time on the real-time
// or the monotonic clock. Each processor keeps, per clock, a tree of queued
// timers ordered by expiry. Callbacks of timers marked irqsafe run in hard
// interrupt context; all others are handed to the HRTIMER softirq thread.
#include "vorix/compiler.h"
#include "vorix/ktime.h"
#include "vorix/list.h"
#include "vorix/rbtree.h"
#include "vorix/spinlock_types.h"
#include "vorix/time.h"
#include "vorix/time_abi.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct task_struct;
struct clockevent;

#define HRTIMER_MAX_CLOCK_BASES 2

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x0,
	HRTIMER_MODE_REL = 0x1,
	HRTIMER_MODE_PINNED = 0x2,
	HRTIMER_MODE_ABS_PINNED = 0x2,
	HRTIMER_MODE_REL_PINNED = 0x3,
};

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

#define HRTIMER_STATE_INACTIVE 0x0UL
#define HRTIMER_STATE_ENQUEUED 0x1UL
#define HRTIMER_STATE_CALLBACK 0x2UL
#define HRTIMER_STATE_MIGRATE 0x4UL

// Per processor, its timer bases, one per clock. A clock base is nested so
// that its fields can name the lock of the processor base holding it.
//
// hres_active, hang_detected and the counts are the processor's own,
// written by it with interrupts off.
struct hrtimer_cpu_base {
	spinlock_t lock;
	// cpu_base, index and get_time are fixed at set-up; resolution and
	// softirq_time are its processor's own, written with interrupts off.
	struct clock_base_rec {
		hrtimer_cpu_base *cpu_base;
		int index;
		rb_root active __guarded_by(cpu_base->lock);
		list_head expired __guarded_by(cpu_base->lock);
		rb_tree_node *first __guarded_by(cpu_base->lock);
		ktime_t resolution;
		ktime_t (*get_time)(void);
		ktime_t softirq_time;
		ktime_t offset __guarded_by(cpu_base->lock);	/* real time - monotonic time (real-time base only) */
	} clock_base[HRTIMER_MAX_CLOCK_BASES];
	ktime_t expires_next __guarded_by(lock);
	int hres_active;
	int hang_detected;
	unsigned long nr_events;
	unsigned long nr_retries;
	unsigned long nr_hangs;
	ktime_t max_hang_time;
	wait_queue_head_t wait;	/* tasks waiting for a deferred callback */
};
using hrtimer_clock_base = hrtimer_cpu_base::clock_base_rec;

// Embedded in its owner, which also owns its memory.
struct hrtimer {
	rb_tree_node node;
	ktime_t _expires;	/* the time it must have run by */
	ktime_t _softexpires;	/* the earliest time it may run */
	hrtimer_restart (*function)(hrtimer *);
	hrtimer_clock_base *base;	/* null only while moving between processors */
	unsigned long state;
	list_head cb_entry;	/* on the base's expired list when deferred */
	int irqsafe;
	int start_pid;
	void *start_site;
	char start_comm[16];
};

struct hrtimer_sleeper {
	hrtimer timer;
	task_struct *task;	/* null once woken by the timer */
};

// Modules embed both in their own objects.
static_assert(__builtin_offsetof(hrtimer, _expires) == 24 && __builtin_offsetof(hrtimer, function) == 40);
static_assert(__builtin_offsetof(hrtimer, state) == 56 && __builtin_offsetof(hrtimer, irqsafe) == 80);
static_assert(__builtin_offsetof(hrtimer, start_comm) == 96 && sizeof(hrtimer) == 112);
static_assert(__builtin_offsetof(hrtimer_sleeper, task) == 112);

// The tick length: the low-resolution expiry granularity.
#define HRTIMER_LOW_RES_NSEC 999848LL

static inline void hrtimer_set_expires(hrtimer *timer, ktime_t t) { timer->_expires = timer->_softexpires = t; }
static inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t t, u64 delta)
{
	timer->_softexpires = t;
	// Added unsigned: a sum past the end wraps below t, and saturates.
	ktime_t e = (ktime_t)((u64)t + delta);
	timer->_expires = (e < t) ? KTIME_MAX : e;
}
static inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->_expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer *timer) { return timer->_softexpires; }
static inline int hrtimer_active(const hrtimer *timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
// High-resolution mode is on for the processor whose base holds the timer.
static inline int hrtimer_is_hres_active(const hrtimer *timer)
{
	return timer->base && timer->base->cpu_base && timer->base->cpu_base->hres_active;
}
static inline int hrtimer_is_queued(const hrtimer *timer) { return (timer->state & HRTIMER_STATE_ENQUEUED) != 0; }
static inline int hrtimer_callback_running(const hrtimer *timer)
{
	return (timer->state & HRTIMER_STATE_CALLBACK) != 0;
}

static inline ktime_t timespec_to_ktime(timespec ts)
{
	if (ts.tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return (ktime_t)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
static inline ktime_t timeval_to_ktime(timeval tv)
{
	if (tv.tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return (ktime_t)tv.tv_sec * NSEC_PER_SEC + tv.tv_usec * NSEC_PER_USEC;
}

__BEGIN_C
extern hrtimer_cpu_base hrtimer_bases[];
extern int hrtimer_hres_enabled;

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
static inline timespec ktime_to_timespec(ktime_t t) { return ns_to_timespec(t); }
static inline timeval ktime_to_timeval(ktime_t t) { return ns_to_timeval(t); }

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode);
// 1 if the timer was queued before, else 0.
int hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode);
int hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode);
int __hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode,
			     int wakeup);
static inline int hrtimer_start_expires(hrtimer *timer, hrtimer_mode mode)
{
	return hrtimer_start_range_ns(timer, timer->_softexpires,
				      (unsigned long)(timer->_expires - timer->_softexpires), mode);
}
// 1 removed, 0 was not queued, -1 its callback is running.
int hrtimer_try_to_cancel(hrtimer *timer);
// Waits for a running callback; 1 or 0 as above. May sleep.
int hrtimer_cancel(hrtimer *timer);
void hrtimer_wait_for_timer(const hrtimer *timer);
// Moves the expiry past now in whole intervals; the number added.
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval);
ktime_t hrtimer_get_remaining(const hrtimer *timer);
int hrtimer_get_res(int which_clock, timespec *tp);
ktime_t hrtimer_cb_get_time(hrtimer *timer);

void hrtimer_interrupt(clockevent *dev);
void hrtimer_run_queues(void);
void hrtimer_run_pending(void);
void hrtimer_peek_ahead_timers(void);
void clock_was_set(void);
void hres_timers_resume(void);
void hrtimers_init(void);

// Sleeping on a timer.
void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task);
[[nodiscard]] int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, hrtimer_mode mode);
[[nodiscard]] int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);
[[nodiscard]] long hrtimer_nanosleep(timespec *rqtp, timespec *rmtp, hrtimer_mode mode, int clockid);
struct restart_block;
[[nodiscard]] long hrtimer_nanosleep_restart(restart_block *restart);
[[nodiscard]] long sys_nanosleep(timespec *rqtp, timespec *rmtp);

// The one-shot tick layer's side (kernel/time/tick-*).
int tick_check_oneshot_change(int allow_nohz);
[[nodiscard]] int tick_init_highres(void);
[[nodiscard]] int tick_program_event(ktime_t expires, int force);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
__END_C
