#pragma once
// The timer wheel: timer_list callbacks run at a given jiffy, in the TIMER
// softirq of the processor whose wheel holds the timer (the one that last
// armed it). Timed sleeps and the rounding of timeouts to whole seconds.
#include "vorix/compiler.h"
#include "vorix/jiffies.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct tvec_base;

struct timer_list {
	list_head entry;	/* next null: not pending; prev poisoned once removed */
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	tvec_base *base;	/* bit 0: deferrable */
	void *start_site;
	char start_comm[16];
	int start_pid;
};

#define TBASE_DEFERRABLE_FLAG 0x1UL

// A timer defined statically starts on the boot processor's wheel, which
// exists before any timer can be armed; arming moves it where it runs.
__BEGIN_C
extern tvec_base boot_tvec_bases;
__END_C
#define TIMER_INITIALIZER(_function, _expires, _data)                                  \
	{{nullptr, nullptr}, (_expires), (_function), (_data), &boot_tvec_bases, nullptr, {0}, -1}
#define DEFINE_TIMER(_name, _function, _expires, _data) \
	timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

__BEGIN_C
void init_timer_key(timer_list *timer, const char *name, void *key);
void init_timer_deferrable_key(timer_list *timer, const char *name, void *key);

// 1 if the timer was pending before, else 0.
int mod_timer(timer_list *timer, unsigned long expires);
int mod_timer_pinned(timer_list *timer, unsigned long expires);
// Leaves a timer that is not pending alone (0).
int mod_timer_pending(timer_list *timer, unsigned long expires);
void add_timer(timer_list *timer);
void add_timer_on(timer_list *timer, int cpu);
// 1 if it was pending.
int del_timer(timer_list *timer);
// -1 while its callback runs, else as del_timer.
int try_to_del_timer_sync(timer_list *timer);
// Spins until the callback is not running; never from that callback's thread.
int del_timer_sync(timer_list *timer);
// -1 while its callback runs, else whether it is pending.
int timer_pending_sync(timer_list *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

long schedule_timeout_killable(long timeout);
void msleep(unsigned int msecs);
// The milliseconds left when a signal ended the sleep, else 0.
unsigned long msleep_interruptible(unsigned int msecs);

// For the tick: the owner's jiffies update, and every processor's tick.
void do_timer(unsigned long ticks);
void update_process_times(int user_tick);
void run_local_timers(void);
void init_timers(void);

// Set while the timer statistics collect.
extern int timer_stats_active;
__END_C

#define init_timer(timer) init_timer_key((timer), nullptr, nullptr)
#define init_timer_deferrable(timer) init_timer_deferrable_key((timer), nullptr, nullptr)
#define init_timer_on_stack(timer) init_timer(timer)

static inline void setup_timer(timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
	timer->function = function;
	timer->data = data;
	init_timer(timer);
}
#define setup_timer_on_stack(timer, fn, data) setup_timer((timer), (fn), (data))
static inline void destroy_timer_on_stack(timer_list *) {}

static inline bool timer_pending(const timer_list *timer) { return READ_ONCE(timer->entry.next) != nullptr; }
