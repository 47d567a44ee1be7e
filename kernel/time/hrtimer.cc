// High-resolution timers: per processor and clock a red-black tree of
// queued timers ordered by hard expiry. Before a processor switches to
// high resolution the tick runs the expired timers (tick resolution);
// afterwards its tick device is programmed for the earliest expiry and
// hrtimer_interrupt runs them. Only irqsafe callbacks run in hard interrupt
// context; the others go to the base's expired list and run in the HRTIMER
// softirq thread, which is what a cancel of such a timer waits for.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/clockchips.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hrtimer.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/notifier.h"
#include "vorix/posix-timers.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "kernel/time/tick-internal.h"

extern "C" {
hrtimer_cpu_base hrtimer_bases[NR_CPUS];
int hrtimer_hres_enabled = 1;

extern int timer_stats_active;
void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm,
			      unsigned int timer_flag);
}

static inline hrtimer_cpu_base *this_cpu_base(void) { return &hrtimer_bases[smp_processor_id()]; }

// The base's time readers: real time, and monotonic time.
static ktime_t (*const base_get_time[HRTIMER_MAX_CLOCK_BASES])(void) = { ktime_get_real, ktime_get };

extern "C" ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}
EXPORT_SYMBOL(ktime_add_safe);

static inline ktime_t timespec_to_ktime_raw(timespec ts) { return (ktime_t)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec; }

// The bases' times for tick-driven expiry, read once consistently.
static void hrtimer_get_softirq_time(hrtimer_cpu_base *base)
{
	timespec xts, tom;
	unsigned seq;

	do {
		seq = read_seqbegin(&xtime_lock);
		xts = __current_kernel_time();
		tom = wall_to_monotonic;
	} while (read_seqretry(&xtime_lock, seq));
	ktime_t xtim = timespec_to_ktime_raw(xts);
	ktime_t tomono = timespec_to_ktime_raw(tom);
	base->clock_base[CLOCK_REALTIME].softirq_time = xtim;
	base->clock_base[CLOCK_MONOTONIC].softirq_time = xtim + tomono;
}

// Locks the processor base the timer belongs to, following moves. It
// returns a lock held that it cannot name before it is found; callers go
// through lock_hrtimer_base, which names it.
static hrtimer_clock_base *lock_hrtimer_base_returned(const hrtimer *timer, unsigned long *flags)
	__no_lock_analysis
{
	for (;;) {
		hrtimer_clock_base *base = READ_ONCE(timer->base);
		if (likely(base != nullptr)) {
			spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == READ_ONCE(timer->base)))
				return base;
			spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

// Tells the analysis that the base just returned is locked. Generates no
// code.
static inline void hrtimer_base_locked(const hrtimer_clock_base *base)
	__asserts_held(base->cpu_base->lock)
{
	(void)base;
}

// Stores the timer's base, locked, in *basep, where the contract names it.
static inline void lock_hrtimer_base(const hrtimer *timer, hrtimer_clock_base **basep, unsigned long *flags)
	__acquires((*basep)->cpu_base->lock)
{
	*basep = lock_hrtimer_base_returned(timer, flags);
	hrtimer_base_locked(*basep);
}

// The timer's base is the one locked: it moves only under that lock.
static inline void unlock_hrtimer_base(hrtimer_clock_base *base, unsigned long *flags)
	__releases(base->cpu_base->lock)
{
	spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
}

static inline int hrtimer_hres_active(void) { return this_cpu_base()->hres_active; }

// Stores clock base i of cpu_base in *basep. Each clock base names its
// processor base as cpu_base, which the analysis cannot follow from the
// array, so this says the lock the caller holds is the base's. Generates
// no code beyond the address.
static inline void locked_clock_base(hrtimer_cpu_base *cpu_base, int i, hrtimer_clock_base **basep)
	__requires(cpu_base->lock) __asserts_held((*basep)->cpu_base->lock)
{
	*basep = &cpu_base->clock_base[i];
}

// Whether the base has a queued timer, looked at by its processor's tick
// before taking the lock: a timer another processor queues meanwhile runs
// at the next tick.
static inline bool hrtimer_base_busy_hint(const hrtimer_clock_base *base) __no_lock_analysis
{
	return READ_ONCE(base->first) != nullptr;
}

// The timer's hard expiry on the monotonic line the tick device runs on.
// A wall clock set back before the uptime makes the real-time offset
// negative: the latest expiries then stay the latest instead of wrapping
// into the past (due at once, and every interrupt a hang).
static inline ktime_t hrtimer_device_expires(const hrtimer *timer, const hrtimer_clock_base *base)
	__requires(base->cpu_base->lock)
{
	ktime_t expires;
	if (__builtin_sub_overflow(timer->_expires, base->offset, &expires))
		expires = base->offset < 0 ? KTIME_MAX : S64_MIN;
	return expires;
}

// Programs the tick device for the earliest expiry of both bases.
static void hrtimer_force_reprogram(hrtimer_cpu_base *cpu_base, int skip_equal) __requires(cpu_base->lock)
{
	ktime_t expires_next = KTIME_MAX;

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_base *base;
		locked_clock_base(cpu_base, i, &base);
		if (!base->first)
			continue;
		hrtimer *timer = rb_entry(base->first, hrtimer, node);
		ktime_t expires = hrtimer_device_expires(timer, base);
		if (expires < 0)
			expires = 0;
		if (expires < expires_next)
			expires_next = expires;
	}
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	cpu_base->expires_next = expires_next;
	if (expires_next != KTIME_MAX)
		(void)tick_program_event(expires_next, 1);
}

// 0, or -ETIME when the expiry already passed (the caller runs it).
// The base is this processor's.
static int hrtimer_reprogram(hrtimer *timer, hrtimer_clock_base *base) __requires(base->cpu_base->lock)
{
	ktime_t *expires_next = &base->cpu_base->expires_next;
	ktime_t expires = hrtimer_device_expires(timer, base);

	WARN_ON_ONCE_AT(timer->_expires < 0, "kernel/time/hrtimer.cc", __LINE__);
	if (hrtimer_callback_running(timer))
		return 0;
	if (expires < 0)
		return -ETIME;
	if (expires >= *expires_next)
		return 0;
	if (this_cpu_base()->hang_detected)
		return 0;
	int res = tick_program_event(expires, 0);
	if (!res)
		*expires_next = expires;
	return res;
}

// Strictly earlier goes left, so equal expiries run in queueing order.
static int enqueue_hrtimer(hrtimer *timer, hrtimer_clock_base *base) __requires(base->cpu_base->lock)
{
	rb_tree_node **link = &base->active.rb_node;
	rb_tree_node *parent = nullptr;
	int leftmost = 1;

	while (*link) {
		parent = *link;
		hrtimer *entry = rb_entry(parent, hrtimer, node);
		if (timer->_expires < entry->_expires) {
			link = &(*link)->rb_left;
		} else {
			link = &(*link)->rb_right;
			leftmost = 0;
		}
	}
	if (leftmost)
		base->first = &timer->node;
	rb_link_node(&timer->node, parent, link);
	rb_insert_color(&timer->node, &base->active);
	timer->state |= HRTIMER_STATE_ENQUEUED;
	return leftmost;
}

static void __remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, unsigned long newstate, int reprogram)
	__requires(base->cpu_base->lock)
{
	if (!(timer->state & HRTIMER_STATE_ENQUEUED))
		goto out;
	if (!list_empty(&timer->cb_entry)) {
		list_del_init(&timer->cb_entry);
		goto out;
	}
	if (base->first == &timer->node) {
		base->first = rb_next(&timer->node);
		if (reprogram && hrtimer_hres_active()) {
			ktime_t expires = hrtimer_device_expires(timer, base);
			if (base->cpu_base->expires_next == expires)
				hrtimer_force_reprogram(base->cpu_base, 1);
		}
	}
	rb_erase(&timer->node, &base->active);
	RB_CLEAR_NODE(&timer->node);
out:
	timer->state = newstate;
}

static int remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base) __requires(base->cpu_base->lock)
{
	if (!hrtimer_is_queued(timer))
		return 0;
	int reprogram = base->cpu_base == this_cpu_base();
	// A timer whose callback runs is being restarted from it: keep the flag.
	unsigned long state = timer->state & HRTIMER_STATE_CALLBACK;
	__remove_hrtimer(timer, base, state, reprogram);
	return 1;
}

// Moves the timer to this processor's base of the same clock, unless its
// callback is running (a cancel elsewhere must find it where it runs).
// Called and left with the lock of the base *basep names, which it
// changes when the timer moves.
static void switch_hrtimer_base(hrtimer *timer, hrtimer_clock_base **basep)
	__releases((*basep)->cpu_base->lock) __acquires((*basep)->cpu_base->lock)
{
	hrtimer_cpu_base *new_cpu_base = this_cpu_base();
	hrtimer_clock_base *new_base = &new_cpu_base->clock_base[(*basep)->index];

	if (*basep != new_base) {
		if (unlikely(hrtimer_callback_running(timer)))
			return;
		timer->base = nullptr;
		spin_unlock(&(*basep)->cpu_base->lock);
		*basep = new_base;
		spin_lock(&(*basep)->cpu_base->lock);
		timer->base = new_base;
	}
}

static void timer_stats_hrtimer_set_start_info(hrtimer *timer, void *addr)
{
	if (likely(!timer_stats_active) || timer->start_site)
		return;
	timer->start_site = addr;
	memcpy(timer->start_comm, current->comm, TASK_COMM_LEN);
	timer->start_pid = current->pid;
}

extern "C" void __timer_stats_hrtimer_set_start_info(hrtimer *timer, void *addr)
{
	if (timer->start_site)
		return;
	timer->start_site = addr;
	memcpy(timer->start_comm, current->comm, TASK_COMM_LEN);
	timer->start_pid = current->pid;
}

static void timer_stats_account_hrtimer(hrtimer *timer)
{
	if (likely(!timer_stats_active) || !timer->start_site)
		return;
	timer_stats_update_stats(timer, timer->start_pid, timer->start_site, (void *)timer->function,
				 timer->start_comm, 0);
}

static int hrtimer_start_common(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode,
				int wakeup, void *caller)
{
	unsigned long flags;

	hrtimer_clock_base *base;
	lock_hrtimer_base(timer, &base, &flags);
	int ret = 0;
	if (hrtimer_is_queued(timer)) {
		timer->start_site = nullptr;
		ret = remove_hrtimer(timer, base);
	}
	switch_hrtimer_base(timer, &base);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);
	timer_stats_hrtimer_set_start_info(timer, caller);

	int leftmost = enqueue_hrtimer(timer, base);
	if (leftmost && base->cpu_base == this_cpu_base() && base->cpu_base->hres_active &&
	    hrtimer_reprogram(timer, base)) {
		// Already expired: the softirq (or the next interrupt) runs it.
		if (wakeup) {
			spin_unlock(&base->cpu_base->lock);
			raise_softirq_irqoff(HRTIMER_SOFTIRQ);
			local_irq_restore(flags);
			return ret;
		}
		__raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
	unlock_hrtimer_base(base, &flags);
	return ret;
}

extern "C" {
void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode)
{
	memset(timer, 0, sizeof(*timer));
	// Relative real-time timers do not move when the clock is set.
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	hrtimer_cpu_base *cpu_base = &hrtimer_bases[raw_smp_processor_id()];
	timer->base = &cpu_base->clock_base[clock_id];
	RB_CLEAR_NODE(&timer->node);
	INIT_LIST_HEAD(&timer->cb_entry);
	timer->start_site = nullptr;
	timer->start_pid = -1;
}
EXPORT_SYMBOL(hrtimer_init);

int __hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode, int wakeup)
{
	return hrtimer_start_common(timer, tim, delta_ns, mode, wakeup, __builtin_return_address(0));
}

int hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode)
{
	return hrtimer_start_common(timer, tim, delta_ns, mode, 1, __builtin_return_address(0));
}
EXPORT_SYMBOL(hrtimer_start_range_ns);

int hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode)
{
	return hrtimer_start_common(timer, tim, 0, mode, 1, __builtin_return_address(0));
}
EXPORT_SYMBOL(hrtimer_start);

int hrtimer_try_to_cancel(hrtimer *timer)
{
	unsigned long flags;
	int ret = -1;

	hrtimer_clock_base *base;
	lock_hrtimer_base(timer, &base, &flags);
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base);
	unlock_hrtimer_base(base, &flags);
	return ret;
}
EXPORT_SYMBOL(hrtimer_try_to_cancel);

void hrtimer_wait_for_timer(const hrtimer *timer)
{
	hrtimer_clock_base *base = READ_ONCE(timer->base);
	if (base && base->cpu_base && !timer->irqsafe)
		wait_event(base->cpu_base->wait, !(READ_ONCE(timer->state) & HRTIMER_STATE_CALLBACK));
}

int hrtimer_cancel(hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		hrtimer_wait_for_timer(timer);
		cpu_relax();
	}
}
EXPORT_SYMBOL(hrtimer_cancel);

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta = now - timer->_expires;

	if (delta < 0)
		return 0;
	if (interval < timer->base->resolution)
		interval = timer->base->resolution;
	if (unlikely(delta >= interval)) {
		s64 incr = interval;
		orun = (u64)(delta / incr);
		timer->_expires = ktime_add_safe(timer->_expires, (ktime_t)(incr * (s64)orun));
		timer->_softexpires = ktime_add_safe(timer->_softexpires, (ktime_t)(incr * (s64)orun));
		if (timer->_expires > now)
			return orun;
		orun++;
	}
	timer->_expires = ktime_add_safe(timer->_expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}
EXPORT_SYMBOL(hrtimer_forward);

u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}

ktime_t hrtimer_get_remaining(const hrtimer *timer)
{
	unsigned long flags;
	hrtimer_clock_base *base;
	lock_hrtimer_base(timer, &base, &flags);
	ktime_t rem = timer->_expires - base->get_time();
	unlock_hrtimer_base(base, &flags);
	return rem;
}
EXPORT_SYMBOL(hrtimer_get_remaining);

ktime_t hrtimer_cb_get_time(hrtimer *timer) { return timer->base->get_time(); }

// The raw monotonic clock has no base of its own: it is read as finely as
// the monotonic one.
int hrtimer_get_res(int which_clock, timespec *tp)
{
	int base = which_clock == CLOCK_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC;
	*tp = ns_to_timespec(this_cpu_base()->clock_base[base].resolution);
	return 0;
}
EXPORT_SYMBOL(hrtimer_get_res);
}

// Runs one expired timer of base, whose lock is held with interrupts off.
static void __run_hrtimer(hrtimer *timer, hrtimer_clock_base *base) __requires(base->cpu_base->lock)
{
	WARN_ON_AT(!irqs_disabled(), "kernel/time/hrtimer.cc", __LINE__);
	__remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
	timer_stats_account_hrtimer(timer);
	hrtimer_restart (*fn)(hrtimer *) = timer->function;

	spin_unlock(&base->cpu_base->lock);
	hrtimer_restart restart = fn(timer);
	spin_lock(&base->cpu_base->lock);

	if (restart != HRTIMER_NORESTART) {
		BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
		(void)enqueue_hrtimer(timer, base);
	}
	WARN_ON_ONCE_AT(!(timer->state & HRTIMER_STATE_CALLBACK), "kernel/time/hrtimer.cc", __LINE__);
	timer->state &= ~HRTIMER_STATE_CALLBACK;
}

// Out of the tree onto the expired list; it stays enqueued.
static void defer_from_tree(hrtimer *timer, hrtimer_clock_base *base) __requires(base->cpu_base->lock)
{
	if (base->first == &timer->node)
		base->first = rb_next(&timer->node);
	rb_erase(&timer->node, &base->active);
	RB_CLEAR_NODE(&timer->node);
	list_add_tail(&timer->cb_entry, &base->expired);
}

// Hands a timer of base to the softirq thread; irqsafe timers are run
// here.
static int hrtimer_rt_defer(hrtimer *timer, hrtimer_clock_base *base) __requires(base->cpu_base->lock)
{
	if (timer->irqsafe)
		return 0;
	defer_from_tree(timer, base);
	return 1;
}

extern "C" void hrtimer_interrupt(clockevent *dev)
{
	hrtimer_cpu_base *cpu_base = this_cpu_base();
	int retries = 0, raise = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;
	ktime_t entry_time = ktime_get(), now = entry_time;
	ktime_t expires_next;

	for (;;) {
		expires_next = KTIME_MAX;
		spin_lock(&cpu_base->lock);
		cpu_base->expires_next = KTIME_MAX;
		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			hrtimer_clock_base *base;
			locked_clock_base(cpu_base, i, &base);
			ktime_t basenow = now + base->offset;
			rb_tree_node *node;
			while ((node = base->first)) {
				hrtimer *timer = rb_entry(node, hrtimer, node);
				if (basenow < timer->_softexpires) {
					ktime_t expires = hrtimer_device_expires(timer, base);
					if (expires < expires_next)
						expires_next = expires;
					break;
				}
				if (hrtimer_rt_defer(timer, base))
					raise = 1;
				else
					__run_hrtimer(timer, base);
			}
		}
		cpu_base->expires_next = expires_next;
		spin_unlock(&cpu_base->lock);

		if (expires_next == KTIME_MAX || !tick_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			if (raise)
				raise_softirq_irqoff(HRTIMER_SOFTIRQ);
			return;
		}
		now = ktime_get();
		cpu_base->nr_retries++;
		if (++retries >= 3)
			break;
	}

	// Three passes could not catch up: space the next interrupt by the
	// time this one took, at most 100 ms.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	ktime_t delta = now - entry_time;
	if (delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = delta;
	ktime_t wait = delta > 100 * NSEC_PER_MSEC ? 100 * NSEC_PER_MSEC : delta;
	(void)tick_program_event(now + wait, 1);
	static bool reported;
	if (!reported) {
		reported = true;
		printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
	}
	if (raise)
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

static void __hrtimer_peek_ahead_timers(void)
{
	if (!hrtimer_hres_active())
		return;
	clockevent *dev = tick_get_device(smp_processor_id())->evtdev;
	if (dev && dev->event_handler)
		hrtimer_interrupt(dev);
}

extern "C" void hrtimer_peek_ahead_timers(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__hrtimer_peek_ahead_timers();
	local_irq_restore(flags);
}

static void run_hrtimer_softirq(softirq_action *)
{
	hrtimer_cpu_base *cpu_base = this_cpu_base();

	spin_lock_irq(&cpu_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_base *base;
		locked_clock_base(cpu_base, i, &base);
		while (!list_empty(&base->expired)) {
			hrtimer *timer = list_first_entry(&base->expired, hrtimer, cb_entry);
			__remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
			timer_stats_account_hrtimer(timer);
			hrtimer_restart (*fn)(hrtimer *) = timer->function;

			spin_unlock_irq(&base->cpu_base->lock);
			hrtimer_restart restart = fn(timer);
			spin_lock_irq(&base->cpu_base->lock);

			timer->state &= ~HRTIMER_STATE_CALLBACK;
			if (restart == HRTIMER_RESTART) {
				BUG_ON(hrtimer_active(timer));
				(void)enqueue_hrtimer(timer, base);
			} else if (!hrtimer_is_queued(timer) || timer->base != base) {
				continue;
			}
			// Re-armed (by itself or meanwhile): program it if it is
			// now the earliest; when already due, run it again here.
			if (base->first == &timer->node && cpu_base->hres_active && hrtimer_reprogram(timer, base))
				defer_from_tree(timer, base);
		}
	}
	spin_unlock_irq(&cpu_base->lock);
	wake_up_all(&cpu_base->wait);
}

extern "C" {
// Tick-driven expiry before the switch to high resolution.
void hrtimer_run_queues(void)
{
	hrtimer_cpu_base *cpu_base = this_cpu_base();
	int gettime = 1, raise = 0;

	if (hrtimer_hres_active())
		return;
	for (int index = 0; index < HRTIMER_MAX_CLOCK_BASES; index++) {
		if (!hrtimer_base_busy_hint(&cpu_base->clock_base[index]))
			continue;
		if (gettime) {
			hrtimer_get_softirq_time(cpu_base);
			gettime = 0;
		}
		spin_lock(&cpu_base->lock);
		hrtimer_clock_base *base;
		locked_clock_base(cpu_base, index, &base);
		rb_tree_node *node;
		while ((node = base->first)) {
			hrtimer *timer = rb_entry(node, hrtimer, node);
			if (base->softirq_time <= timer->_expires)
				break;
			if (hrtimer_rt_defer(timer, base))
				raise = 1;
			else
				__run_hrtimer(timer, base);
		}
		spin_unlock(&cpu_base->lock);
	}
	if (raise)
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}
}

// Makes absolute real-time timers follow a clock that was set.
static void retrigger_next_event(void *)
{
	hrtimer_cpu_base *base = this_cpu_base();
	timespec realtime_offset;
	unsigned seq;

	if (!hrtimer_hres_active())
		return;
	do {
		seq = read_seqbegin(&xtime_lock);
		set_normalized_timespec(&realtime_offset, -wall_to_monotonic.tv_sec, -wall_to_monotonic.tv_nsec);
	} while (read_seqretry(&xtime_lock, seq));
	spin_lock(&base->lock);
	hrtimer_clock_base *realtime;
	locked_clock_base(base, CLOCK_REALTIME, &realtime);
	realtime->offset = timespec_to_ktime_raw(realtime_offset);
	hrtimer_force_reprogram(base, 0);
	spin_unlock(&base->lock);
}

static void hrtimer_switch_to_hres(void)
{
	int cpu = smp_processor_id();
	hrtimer_cpu_base *base = &hrtimer_bases[cpu];
	unsigned long flags;

	if (base->hres_active)
		return;
	local_irq_save(flags);
	if (tick_init_highres()) {
		local_irq_restore(flags);
		printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", cpu);
		return;
	}
	base->hres_active = 1;
	base->clock_base[CLOCK_REALTIME].resolution = 1;
	base->clock_base[CLOCK_MONOTONIC].resolution = 1;
	tick_setup_sched_timer();
	retrigger_next_event(nullptr);
	local_irq_restore(flags);
}

extern "C" {
void hrtimer_run_pending(void)
{
	if (hrtimer_hres_active())
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled))
		hrtimer_switch_to_hres();
}

void clock_was_set(void) { (void)on_each_cpu(retrigger_next_event, nullptr, 1); }

void hres_timers_resume(void)
{
	static bool warned;
	if (!irqs_disabled() && !warned) {
		warned = true;
		printk(KERN_INFO "hres_timers_resume() called with IRQs enabled!\n");
	}
	retrigger_next_event(nullptr);
}
}

// The base is not in use until its processor comes up.
static void init_hrtimers_cpu(int cpu) __no_lock_analysis
{
	hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];

	spin_lock_init(&cpu_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_base *base = &cpu_base->clock_base[i];
		base->cpu_base = cpu_base;
		base->index = i;
		base->active.rb_node = nullptr;
		INIT_LIST_HEAD(&base->expired);
		base->first = nullptr;
		base->resolution = HRTIMER_LOW_RES_NSEC;
		base->get_time = base_get_time[i];
		base->offset = 0;
	}
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->hres_active = 0;
	init_waitqueue_head(&cpu_base->wait);
}

static void migrate_hrtimer_list(hrtimer_clock_base *old_base, hrtimer_clock_base *new_base)
	__requires(old_base->cpu_base->lock, new_base->cpu_base->lock)
{
	rb_tree_node *node;
	while ((node = rb_first(&old_base->active))) {
		hrtimer *timer = rb_entry(node, hrtimer, node);
		BUG_ON(hrtimer_callback_running(timer));
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_MIGRATE, 0);
		timer->base = new_base;
		(void)enqueue_hrtimer(timer, new_base);
		timer->state &= ~HRTIMER_STATE_MIGRATE;
	}
	// Deferred timers of the dead processor run on this one.
	while (!list_empty(&old_base->expired)) {
		hrtimer *timer = list_first_entry(&old_base->expired, hrtimer, cb_entry);
		list_move_tail(&timer->cb_entry, &new_base->expired);
		timer->base = new_base;
	}
}

static void migrate_hrtimers(int scpu)
{
	BUG_ON(cpu_online((unsigned)scpu));
	tick_cancel_sched_timer(scpu);

	local_irq_disable();
	hrtimer_cpu_base *old_base = &hrtimer_bases[scpu];
	hrtimer_cpu_base *new_base = this_cpu_base();
	spin_lock(&new_base->lock);
	spin_lock(&old_base->lock);
	bool deferred = false;
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_base *from, *to;
		locked_clock_base(old_base, i, &from);
		locked_clock_base(new_base, i, &to);
		deferred |= !list_empty(&from->expired);
		migrate_hrtimer_list(from, to);
	}
	spin_unlock(&old_base->lock);
	spin_unlock(&new_base->lock);
	if (deferred)
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	__hrtimer_peek_ahead_timers();
	local_irq_enable();
}

extern "C" int hrtimer_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	int scpu = (int)(long)hcpu;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		init_hrtimers_cpu(scpu);
		break;
	case CPU_DYING:
	case CPU_DYING_FROZEN:
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DYING, &scpu);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &scpu);
		migrate_hrtimers(scpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static notifier_block hrtimers_nb = {
	.notifier_call = hrtimer_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

extern "C" void __init hrtimers_init(void)
{
	(void)hrtimer_cpu_notify(&hrtimers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
	(void)register_cpu_notifier(&hrtimers_nb);
	open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
	// The boot task's process and thread timer state are static.
	posix_timers_init_group(&init_signals);
	posix_cpu_timers_init(&init_task);
}

// "highres=on" or "highres=off".
static int __init setup_hrtimer_hres(char *str)
{
	if (!strcmp(str, "off"))
		hrtimer_hres_enabled = 0;
	else if (!strcmp(str, "on"))
		hrtimer_hres_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("highres=", setup_hrtimer_hres);
