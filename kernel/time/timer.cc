// The timer wheel: five levels of slots per processor (256, then four of
// 64), a timer placed by how far its expiry lies from the wheel's clock and
// cascaded down a level each time the level below wraps. The TIMER softirq
// advances the wheel to the current jiffy. Also the timed sleeps, the
// rounding of timeouts to whole seconds, and the per-tick entry points.
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/kallsyms.h"
#include "vorix/ktime.h"
#include "vorix/mm.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "kernel/time/timer_internal.h"
#include "vorix/sched_text.h"


extern "C" {
// jiffies is the same word: the image is little-endian and 64-bit.
u64 jiffies_64 __aligned(64) = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

tvec_base boot_tvec_bases;
tvec_base *tvec_bases[NR_CPUS];

// The pieces of other subsystems that a tick and a wheel pass drive.
void hrtimer_run_pending(void);
void hrtimer_run_queues(void);
void perf_event_do_pending_softirq(void);
void perf_event_do_pending(void);
void softlockup_tick(void);
void run_posix_cpu_timers(task_struct *tsk);
int cond_resched_softirq_context(void);
void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm,
			      unsigned int timer_flag);
void init_timer_stats(void);
void dump_stack(void);
}

static inline tvec_base *tbase_get_base(tvec_base *base)
{
	return (tvec_base *)((unsigned long)base & ~TBASE_DEFERRABLE_FLAG);
}
static inline unsigned long tbase_get_deferrable(tvec_base *base)
{
	return (unsigned long)base & TBASE_DEFERRABLE_FLAG;
}
// Keeps the deferrable flag.
static inline void timer_set_base(timer_list *timer, tvec_base *new_base)
{
	timer->base = (tvec_base *)((unsigned long)new_base | tbase_get_deferrable(timer->base));
}

static void internal_add_timer(tvec_base *base, timer_list *timer) __requires(base->lock)
{
	unsigned long expires = timer->expires;
	unsigned long idx = expires - base->clock;
	list_head *vec;

	if (idx < TVR_SIZE) {
		vec = base->level1 + (expires & TVR_MASK);
	} else if (idx < 1UL << (TVR_BITS + TVN_BITS)) {
		vec = base->level2 + ((expires >> TVR_BITS) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 2 * TVN_BITS)) {
		vec = base->level3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 3 * TVN_BITS)) {
		vec = base->level4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
	} else if ((long)idx < 0) {
		// Already due: the slot processed next.
		vec = base->level1 + (base->clock & TVR_MASK);
	} else {
		// Beyond the wheel's reach: parked as far out as it goes; the
		// timer keeps its own expiry and is re-placed when cascaded.
		if (idx > 0xffffffffUL) {
			idx = 0xffffffffUL;
			expires = idx + base->clock;
		}
		vec = base->level5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
	}
	list_add_tail(&timer->entry, vec);
}

static inline void detach_timer(timer_list *timer, bool clear_pending)
{
	list_head *entry = &timer->entry;

	__list_del(entry->prev, entry->next);
	if (clear_pending)
		entry->next = nullptr;
	entry->prev = LIST_POISON2;
}

static void timer_stats_timer_set_start_info(timer_list *timer, void *site)
{
	if (likely(!timer_stats_active) || timer->start_site)
		return;
	timer->start_site = site;
	memcpy(timer->start_comm, current->comm, TASK_COMM_LEN);
	timer->start_pid = current->pid;
}

// Locks the wheel the timer belongs to; the timer may be moving between
// wheels (base null meanwhile), so the base is read again under the lock.
// It returns a lock held that it cannot name before the wheel is found;
// callers go through lock_timer_base, which names it.
static tvec_base *lock_timer_base_returned(timer_list *timer, unsigned long *flags) __no_lock_analysis
{
	for (;;) {
		tvec_base *prelock_base = READ_ONCE(timer->base);
		tvec_base *base = tbase_get_base(prelock_base);
		if (likely(base != nullptr)) {
			spin_lock_irqsave(&base->lock, *flags);
			if (likely(prelock_base == READ_ONCE(timer->base)))
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

// Tells the analysis that the wheel just returned is locked. Generates no
// code.
static inline void timer_base_locked(tvec_base *base) __asserts_held(base->lock) { (void)base; }

// Stores the timer's wheel, locked, in *basep, where the contract names it.
static inline void lock_timer_base(timer_list *timer, tvec_base **basep, unsigned long *flags)
	__acquires((*basep)->lock)
{
	*basep = lock_timer_base_returned(timer, flags);
	timer_base_locked(*basep);
}

static int __mod_timer(timer_list *timer, unsigned long expires, bool pending_only)
{
	unsigned long flags;
	int ret = 0;

	if (unlikely(!timer->function))
		BUG_AT("kernel/timer", 652);

	tvec_base *base;
	lock_timer_base(timer, &base, &flags);
	if (timer_pending(timer)) {
		detach_timer(timer, false);
		ret = 1;
	} else if (pending_only) {
		goto out_unlock;
	}

	{
		tvec_base *new_base = tvec_bases[smp_processor_id()];
		// A running callback keeps its wheel, so that a synchronous
		// delete on any processor finds it running there.
		if (base != new_base && likely(base->running != timer)) {
			timer_set_base(timer, nullptr);
			spin_unlock(&base->lock);
			base = new_base;
			spin_lock(&base->lock);
			timer_set_base(timer, base);
		}
	}

	timer->expires = expires;
	internal_add_timer(base, timer);
out_unlock:
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

extern "C" {
void init_timer_key(timer_list *timer, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->base = tvec_bases[raw_smp_processor_id()];
	timer->start_site = nullptr;
	timer->start_pid = -1;
	memset(timer->start_comm, 0, TASK_COMM_LEN);
}

void init_timer_deferrable_key(timer_list *timer, const char *name, void *key)
{
	init_timer_key(timer, name, key);
	timer->base = (tvec_base *)((unsigned long)timer->base | TBASE_DEFERRABLE_FLAG);
}

int mod_timer(timer_list *timer, unsigned long expires)
{
	// Re-arming for the same jiffy is common in drivers: no lock taken.
	if (timer_pending(timer) && timer->expires == expires)
		return 1;
	timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
	return __mod_timer(timer, expires, false);
}

int mod_timer_pinned(timer_list *timer, unsigned long expires)
{
	if (timer_pending(timer) && timer->expires == expires)
		return 1;
	timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
	return __mod_timer(timer, expires, false);
}

int mod_timer_pending(timer_list *timer, unsigned long expires)
{
	timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
	return __mod_timer(timer, expires, true);
}

void add_timer(timer_list *timer)
{
	if (unlikely(timer_pending(timer)))
		BUG_AT("kernel/timer", 802);
	timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
	(void)__mod_timer(timer, timer->expires, false);
}

void add_timer_on(timer_list *timer, int cpu)
{
	tvec_base *base = tvec_bases[cpu];
	unsigned long flags;

	timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
	if (unlikely(timer_pending(timer) || !timer->function))
		BUG_AT("kernel/timer", 820);
	spin_lock_irqsave(&base->lock, flags);
	timer_set_base(timer, base);
	internal_add_timer(base, timer);
	spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(timer_list *timer)
{
	unsigned long flags;
	int ret = 0;

	timer->start_site = nullptr;
	if (timer_pending(timer)) {
		tvec_base *base;
		lock_timer_base(timer, &base, &flags);
		if (timer_pending(timer)) {
			detach_timer(timer, true);
			ret = 1;
		}
		spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

int try_to_del_timer_sync(timer_list *timer)
{
	unsigned long flags;
	int ret = -1;

	tvec_base *base;
	lock_timer_base(timer, &base, &flags);
	if (base->running != timer) {
		timer->start_site = nullptr;
		ret = 0;
		if (timer_pending(timer)) {
			detach_timer(timer, true);
			ret = 1;
		}
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int del_timer_sync(timer_list *timer)
{
	for (;;) {
		int ret = try_to_del_timer_sync(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

int timer_pending_sync(timer_list *timer)
{
	unsigned long flags;
	tvec_base *base;
	lock_timer_base(timer, &base, &flags);
	int ret = base->running == timer ? -1 : timer_pending(timer) ? 1 : 0;
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}
}

// Re-places every timer of one slot; the slot number tells the caller
// whether the next level has to cascade too (at 0).
static int cascade(tvec_base *base, list_head *tv, int index) __requires(base->lock)
{
	LIST_HEAD(tv_list);

	list_splice_init(tv + index, &tv_list);
	while (!list_empty(&tv_list)) {
		timer_list *timer = list_first_entry(&tv_list, timer_list, entry);
		list_del(&timer->entry);
		if (unlikely(tbase_get_base(timer->base) != base))
			BUG_AT("kernel/timer", 1008);
		internal_add_timer(base, timer);
	}
	return index;
}

#define INDEX(N) ((int)((base->clock >> (TVR_BITS + (N) * TVN_BITS)) & TVN_MASK))

static void __run_timers(tvec_base *base)
{
	spin_lock_irq(&base->lock);
	while (time_after_eq(jiffies, base->clock)) {
		LIST_HEAD(work_list);
		int index = (int)(base->clock & TVR_MASK);

		// The softirq thread gives way between jiffies; nobody else
		// moves this wheel's clock meanwhile.
		if (softirq_preemption && (current->extra_flags & PFE_SOFTIRQ) && need_resched()) {
			spin_unlock_irq(&base->lock);
			wake_up(&base->running_waiters);
			cond_resched_softirq_context();
			cpu_relax();
			spin_lock_irq(&base->lock);
		}

		if (!index && !cascade(base, base->level2, INDEX(0)) && !cascade(base, base->level3, INDEX(1)) &&
		    !cascade(base, base->level4, INDEX(2)))
			cascade(base, base->level5, INDEX(3));
		base->clock++;
		list_splice_init(base->level1 + index, &work_list);
		while (!list_empty(&work_list)) {
			timer_list *timer = list_first_entry(&work_list, timer_list, entry);
			void (*fn)(unsigned long) = timer->function;
			unsigned long data = timer->data;

			if (timer->start_site)
				timer_stats_update_stats(timer, timer->start_pid, timer->start_site,
							 (void *)fn, timer->start_comm,
							 (unsigned)tbase_get_deferrable(timer->base));
			base->running = timer;
			detach_timer(timer, true);
			spin_unlock_irq(&base->lock);
			{
				int count = preempt_count();
				fn(data);
				if (count != preempt_count()) {
					char sym[128];
					(void)sprint_symbol(sym, (unsigned long)fn);
					printk(KERN_ERR "BUG: unbalanced timer-handler preempt count in %s!\n", sym);
					printk(KERN_ERR "entered with %08x, exited with %08x.\n", count,
					       preempt_count());
					preempt_count_set(count);
				}
			}
			tvec_running_done(base);
			cond_resched_softirq_context();
			spin_lock_irq(&base->lock);
		}
	}
	wake_up(&base->running_waiters);
	spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(softirq_action *)
{
	tvec_base *base = tvec_bases[smp_processor_id()];

	printk_tick();
	hrtimer_run_pending();
	perf_event_do_pending_softirq();
	if (time_after_eq(jiffies, tvec_clock_snapshot(base)))
		__run_timers(base);
}

// Rounding to whole seconds lets timeouts of many users expire in one
// wake-up; each processor is skewed by 3 jiffies so that they do not all
// wake at once.
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;

	j += (unsigned long)cpu * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= (unsigned long)cpu * 3;
	if (j <= jiffies)
		return original;
	return j;
}

extern "C" {
unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), false); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), true); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, raw_smp_processor_id());
}
}

static void process_timeout(unsigned long data) { wake_up_process((task_struct *)data); }

extern "C" {
long __sched schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	unsigned long expire = (unsigned long)timeout + jiffies;
	timer_list timer;
	setup_timer_on_stack(&timer, process_timeout, (unsigned long)current);
	// Armed as mod_timer arms: a sleep is counted in the statistics
	// under the site that asked for it.
	timer_stats_timer_set_start_info(&timer, __builtin_return_address(0));
	(void)__mod_timer(&timer, expire, false);
	schedule();
	(void)del_timer_sync(&timer);
	destroy_timer_on_stack(&timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

long __sched schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

// The jiffies count alone can cut a sleep short: a tick that came late
// (the emulator's, or one behind interrupts left off) is caught up all at
// once, so a count read while it was pending ends the sleep early by the
// lag. The clock tops it up to the whole time asked.
static unsigned long msleep_left(ktime_t end)
{
	ktime_t now = ktime_get();
	if (now >= end)
		return 0;
	return msecs_to_jiffies((unsigned int)((end - now + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC)) + 1;
}

// Even msleep(0) sleeps one jiffy: the first may be nearly over.
void msleep(unsigned int msecs)
{
	ktime_t end = ktime_get() + (ktime_t)msecs * NSEC_PER_MSEC;
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;

	while (timeout) {
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
		if (!timeout)
			timeout = msleep_left(end);
	}
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	ktime_t end = ktime_get() + (ktime_t)msecs * NSEC_PER_MSEC;
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;

	while (timeout && !signal_pending(current)) {
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
		if (!timeout)
			timeout = msleep_left(end);
	}
	return jiffies_to_msecs(timeout);
}

// The tick owner, with xtime_lock held for writing.
void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	syspage_update_ticks(jiffies_64);
	update_wall_time();
	calc_global_load();
}

void run_local_timers(void)
{
	hrtimer_run_queues();
	raise_softirq(TIMER_SOFTIRQ);
	softlockup_tick();
}

// Every tick on every processor, for the task the tick interrupted.
void update_process_times(int user_tick)
{
	task_struct *p = current;
	int cpu = smp_processor_id();

	account_process_tick(p, user_tick);
	// A task publishing its times shows the whole process's, the exited
	// threads' included. Read once: a zombie's reaper may clear it.
	if (signal_struct *sig = READ_ONCE(p->signal); p->syspage_slot && sig)
		syspage_update_task_times(p, p->utime + sig->utime, p->stime + sig->stime);
	scheduler_tick();
	run_local_timers();
	rcu_check_callbacks(cpu, user_tick);
	perf_event_do_pending();
	run_posix_cpu_timers(p);
}
}

// Its processor is not running yet: no one else reaches the wheel, so
// its fields need no lock.
static void tvec_base_set_up(tvec_base *base) __no_lock_analysis
{
	spin_lock_init(&base->lock);
	init_waitqueue_head(&base->running_waiters);
	for (int j = 0; j < TVN_SIZE; j++) {
		INIT_LIST_HEAD(base->level5 + j);
		INIT_LIST_HEAD(base->level4 + j);
		INIT_LIST_HEAD(base->level3 + j);
		INIT_LIST_HEAD(base->level2 + j);
	}
	for (int j = 0; j < TVR_SIZE; j++)
		INIT_LIST_HEAD(base->level1 + j);
	base->clock = jiffies;
}

static int init_timers_cpu(int cpu)
{
	static bool base_done[NR_CPUS];
	static bool boot_done;
	tvec_base *base;

	if (!base_done[cpu]) {
		if (boot_done) {
			base = (tvec_base *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
			if (!base)
				return -ENOMEM;
		} else {
			base = &boot_tvec_bases;
			boot_done = true;
		}
		tvec_bases[cpu] = base;
		base_done[cpu] = true;
	} else {
		base = tvec_bases[cpu];
	}

	tvec_base_set_up(base);
	return 0;
}

static void migrate_timer_list(tvec_base *new_base, list_head *head) __requires(new_base->lock)
{
	while (!list_empty(head)) {
		timer_list *timer = list_first_entry(head, timer_list, entry);
		detach_timer(timer, false);
		timer_set_base(timer, new_base);
		internal_add_timer(new_base, timer);
	}
}

static void migrate_timers(int cpu)
{
	unsigned long flags;

	if (unlikely(cpu_online((unsigned)cpu)))
		BUG_AT("kernel/timer", 1699);
	tvec_base *old_base = tvec_bases[cpu];
	local_irq_save(flags);
	tvec_base *new_base = tvec_bases[smp_processor_id()];
	spin_lock(&new_base->lock);
	spin_lock(&old_base->lock);
	if (unlikely(old_base->running))
		BUG_AT("kernel/timer", 1712);
	for (int i = 0; i < TVR_SIZE; i++)
		migrate_timer_list(new_base, old_base->level1 + i);
	for (int i = 0; i < TVN_SIZE; i++) {
		migrate_timer_list(new_base, old_base->level2 + i);
		migrate_timer_list(new_base, old_base->level3 + i);
		migrate_timer_list(new_base, old_base->level4 + i);
		migrate_timer_list(new_base, old_base->level5 + i);
	}
	spin_unlock(&old_base->lock);
	spin_unlock(&new_base->lock);
	local_irq_restore(flags);
}

extern "C" int timer_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		if (init_timers_cpu(cpu) < 0)
			return NOTIFY_BAD;
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		migrate_timers(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static notifier_block timers_nb = {
	.notifier_call = timer_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

extern "C" void __init init_timers(void)
{
	int err = timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());

	init_timer_stats();
	if (unlikely(err == NOTIFY_BAD))
		BUG_AT("kernel/timer", 1765);
	(void)register_cpu_notifier(&timers_nb);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}
