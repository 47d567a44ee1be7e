// The registry of clock sources, the choice of the one timekeeping reads,
// and the watchdog that cross-checks counters that cannot be trusted alone.
#include "asm/irqflags.h"
#include "asm/page.h"
#include "kernel/time/tick-internal.h"
#include "vorix/bitops.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// Walks never form an entry pointer from the list head itself: the
// record's cache-line alignment makes that pointer misaligned.
#define for_each_cs(pos, head, member)                                              \
	for (list_head *__p = (head)->next, *__n = __p->next;                        \
	     __p != (head) && ((pos) = list_entry(__p, clocksource, member), true); \
	     __p = __n, __n = __p->next)

// A drift larger than this within one check marks the counter unstable.
#define WATCHDOG_THRESHOLD (NSEC_PER_SEC >> 4)
// Counted in jiffies, so the real period depends on HZ.
#define WATCHDOG_INTERVAL 500

// Keeps clock sources sorted by rating and gives timekeeping the best one, or the one named by an
// override. Sources flagged CLOCK_SOURCE_MUST_VERIFY are also put on a watch list, where a
// periodic timer compares their progress with a reference source. Excessive drift marks a source
// unstable, and clocksource_watchdog_kthread later drops its rating to 0 and chooses again.
// clocksource_mutex guards the registry and the choice, watchdog_lock the watch list and the
// reference; where both are needed, the mutex is taken first. Nothing is chosen until
// clocksource_done_booting has run.
static LIST_HEAD(clocksource_list);
static clocksource *curr_clocksource;
static char override_name[32];
static int finished_booting;
static DEFINE_MUTEX(clocksource_mutex);

static clocksource *watchdog;
static LIST_HEAD(watchdog_list);
static DEFINE_SPINLOCK(watchdog_lock);
static unsigned long watchdog_expires;
static int watchdog_running;

// The longest time the counter may go unread before the cycles-times-mult
// product could overflow 63 bits, less a 1/32 margin.
static u64 clocksource_max_deferment(clocksource *cs)
{
	// For mult 4194304 (2^22) fls gives 23, so max_cycles is 2^40 and the product 2^62 stays below
	// 2^63. A counter narrower than that is limited by its mask, since it would wrap first.
	u64 max_cycles = 1ULL << (63 - fls(cs->mult));
	if (max_cycles > cs->mask)
		max_cycles = cs->mask;
	u64 max_nsecs = (u64)clocksource_cyc2ns(max_cycles, cs->mult, cs->shift);
	return max_nsecs - (max_nsecs >> 5);
}

static void clocksource_select(void)
{
	// Registrations during boot only fill the list; clocksource_done_booting makes the first
	// choice.
	if (!finished_booting || list_empty(&clocksource_list))
		return;

	// The list is sorted by descending rating, so its head is the default choice.
	clocksource *best = list_first_entry(&clocksource_list, clocksource, list);
	clocksource *cs;
	for_each_cs(cs, &clocksource_list, list) {
		if (strcmp(cs->name, override_name) != 0)
			continue;
		// While one-shot ticks are active, an override that is not valid for them would break the
		// tick. The request is erased, not kept for later, and the best-rated source stands.
		if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && tick_oneshot_mode_active()) {
			printk(KERN_WARNING "Override clocksource %s is not HRT compatible. "
					    "Cannot switch while in HRT/NOHZ mode\n", cs->name);
			override_name[0] = 0;
		} else {
			best = cs;
		}
		break;
	}
	// Timekeeping is notified only when the choice really changes.
	if (curr_clocksource != best) {
		printk(KERN_INFO "Switching to clocksource %s\n", best->name);
		curr_clocksource = best;
		timekeeping_notify(curr_clocksource);
	}
}

// Equal ratings keep registration order.
static void clocksource_enqueue(clocksource *cs)
{
	// Ends up at the last entry rated at least as high as the new one. With 300, 200, 200, 100
	// listed, a new 200 goes after the second 200; a new 400 finds none and goes right after the
	// head.
	list_head *entry = &clocksource_list;
	clocksource *tmp;
	for_each_cs(tmp, &clocksource_list, list) {
		if (tmp->rating >= cs->rating)
			entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

static int first_online_cpu(void)
{
	for (int c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			return c;
	return 0;
}

static void clocksource_start_watchdog(void)
{
	// Called with watchdog_lock held. The timer runs only while there is both a reference and
	// something to compare with it, so callers may call this after any addition.
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	watchdog_expires = jiffies + WATCHDOG_INTERVAL;
	clocksource_watchdog_arm(watchdog_expires, first_online_cpu());
	watchdog_running = 1;
}

static void clocksource_stop_watchdog(void)
{
	// Despite being called after every removal, this disarms the timer only once the reference or
	// the last watched source is gone.
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	clocksource_watchdog_disarm();
	watchdog_running = 0;
}

// Clearing the flag makes the next check record new baselines instead of comparing against old
// readings. This is needed whenever the reference changes or the counters may have jumped.
static void clocksource_reset_watchdog(void)
{
	clocksource *cs;
	for_each_cs(cs, &watchdog_list, wd_list)
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
}

static void __clocksource_unstable(clocksource *cs)
{
	cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
	cs->flags |= CLOCK_SOURCE_UNSTABLE;
	// During boot the mark alone is left; clocksource_done_booting runs the demotion itself.
	if (finished_booting)
		clocksource_queue_watchdog_work();
}

static void clocksource_enqueue_watchdog(clocksource *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&watchdog_lock, flags);
	// A source that needs checking can never be the reference. It also gets no
	// CLOCK_SOURCE_VALID_FOR_HRES here, but has to earn it by passing a check.
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
	} else {
		if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
			cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
		if (!watchdog || cs->rating > watchdog->rating) {
			watchdog = cs;
			// The saved wd_last values were read from the previous reference and mean nothing
			// against the new one.
			clocksource_reset_watchdog();
		}
	}
	clocksource_start_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

static void clocksource_dequeue_watchdog(clocksource *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&watchdog_lock, flags);
	// A source marked unstable is on the list whatever its flags; left
	// there, the demotion would put it back into the registry.
	if (!list_empty(&cs->wd_list))
		list_del_init(&cs->wd_list);
	if (cs == watchdog) {
		clocksource_reset_watchdog();
		// The highest-rated other source that needs no watching.
		clocksource *tmp;
		watchdog = nullptr;
		for_each_cs(tmp, &clocksource_list, list) {
			// The departing source has to be skipped by hand, because clocksource_unregister
			// removes it from the registry only after this call.
			if (tmp == cs || (tmp->flags & CLOCK_SOURCE_MUST_VERIFY))
				continue;
			if (!watchdog || tmp->rating > watchdog->rating)
				watchdog = tmp;
		}
	}
	cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
	clocksource_stop_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

extern "C" void clocksource_watchdog(unsigned long)
{
	spin_lock(&watchdog_lock);
	// A stop and a restart while this run waited for the lock armed the
	// timer again: that arming owns the check.
	if (!watchdog_running || clocksource_watchdog_pending()) {
		spin_unlock(&watchdog_lock);
		return;
	}

	clocksource *cs;
	for_each_cs(cs, &watchdog_list, wd_list) {
		// Already condemned and waiting for demotion. Queuing again covers sources marked before
		// boot finished, when no work was queued.
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			if (finished_booting)
				clocksource_queue_watchdog_work();
			continue;
		}

		// Both samples close together.
		local_irq_disable();
		cycle_t csnow = cs->read(cs);
		cycle_t wdnow = watchdog->read(watchdog);
		local_irq_enable();

		// The first check after a reset has nothing to compare with, so it only stores both
		// readings.
		if (!(cs->flags & CLOCK_SOURCE_WATCHDOG)) {
			cs->flags |= CLOCK_SOURCE_WATCHDOG;
			cs->wd_last = wdnow;
			cs->cs_last = csnow;
			continue;
		}

		// Masking the difference keeps it right across a counter wrap: with an 8-bit mask, going
		// from 250 to 4 gives 10 cycles.
		s64 wd_nsec = clocksource_cyc2ns((wdnow - cs->wd_last) & watchdog->mask, watchdog->mult,
						 watchdog->shift);
		s64 cs_nsec = clocksource_cyc2ns((csnow - cs->cs_last) & cs->mask, cs->mult, cs->shift);
		// Baselines move forward at every check, so drift is judged per interval and does not add
		// up over time.
		cs->cs_last = csnow;
		cs->wd_last = wdnow;

		s64 diff = cs_nsec - wd_nsec;
		// The limit is 62500000 ns in either direction. If the reference advanced 500000000 ns and
		// the source 570000000, the difference of 70000000 marks it unstable.
		if ((diff < 0 ? -diff : diff) > WATCHDOG_THRESHOLD) {
			printk(KERN_WARNING "Clocksource %s unstable (delta = %Ld ns)\n", cs->name,
			       (long long)diff);
			__clocksource_unstable(cs);
			continue;
		}

		// A passed check makes the source fit for one-shot ticks, provided both it and the
		// reference count continuously. The tick layer is told so that it can reconsider its mode.
		if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
		    (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
			cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
			tick_clock_notify();
		}
	}

	// Move the check from processor to processor.
	int next_cpu = -1;
	// Picks the next online processor above this one, wrapping to the first. With 0, 1 and 3
	// online, a run on 1 arms 3, and a run on 3 arms 0.
	for (int c = smp_processor_id() + 1; c < NR_CPUS; c++) {
		if (cpu_online(c)) {
			next_cpu = c;
			break;
		}
	}
	if (next_cpu < 0)
		next_cpu = first_online_cpu();
	// Advances from the previous expiry rather than from the current jiffies, so a late run does
	// not shift the schedule.
	watchdog_expires += WATCHDOG_INTERVAL;
	clocksource_watchdog_arm(watchdog_expires, next_cpu);
	spin_unlock(&watchdog_lock);
}

static void __clocksource_change_rating(clocksource *cs, int rating)
{
	// The position depends on the rating, so the source is unlinked and inserted again. The caller
	// holds clocksource_mutex.
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	clocksource_select();
}

// Demotes, in process context, every source the watchdog marked unstable.
extern "C" int clocksource_watchdog_kthread(void *)
{
	// Condemned sources are first gathered here under the spinlock. The rating changes, which may
	// switch timekeeping to another source, follow after it is released, with the mutex still
	// held.
	LIST_HEAD(unstable);
	unsigned long flags;

	mutex_lock(&clocksource_mutex);
	spin_lock_irqsave(&watchdog_lock, flags);
	clocksource *cs;
	for_each_cs(cs, &watchdog_list, wd_list) {
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			list_del_init(&cs->wd_list);
			list_add(&cs->wd_list, &unstable);
		}
	}
	clocksource_stop_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);

	for_each_cs(cs, &unstable, wd_list) {
		// Leaves the link empty, which is how later list_empty tests know that the source is not
		// being watched.
		list_del_init(&cs->wd_list);
		__clocksource_change_rating(cs, 0);
	}
	mutex_unlock(&clocksource_mutex);
	return 0;
}

extern "C" void clocksource_mark_unstable(clocksource *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&watchdog_lock, flags);
	// Marking a source a second time changes nothing.
	if (!(cs->flags & CLOCK_SOURCE_UNSTABLE)) {
		// A null next pointer means the link was never initialised. The source is put on the watch
		// list whatever its flags, because that list is where the demotion looks for it.
		if (cs->wd_list.next == nullptr || list_empty(&cs->wd_list))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

static void clocksource_resume_watchdog(void)
{
	unsigned long flags;
	local_irq_save(flags);
	// If the lock is busy the reset is skipped, not waited for, so a caller that interrupted the
	// holder cannot deadlock.
	if (spin_trylock(&watchdog_lock)) {
		clocksource_reset_watchdog();
		spin_unlock(&watchdog_lock);
	}
	local_irq_restore(flags);
}

extern "C" {
int clocksource_register(clocksource *cs)
{
	cs->max_idle_ns = clocksource_max_deferment(cs);
	if (cs->wd_list.next == nullptr)
		INIT_LIST_HEAD(&cs->wd_list);

	mutex_lock(&clocksource_mutex);
	clocksource_enqueue(cs);
	// Comes before the selection because it may set CLOCK_SOURCE_VALID_FOR_HRES, which the
	// override test reads.
	clocksource_enqueue_watchdog(cs);
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}
EXPORT_SYMBOL(clocksource_register);

void clocksource_unregister(clocksource *cs)
{
	mutex_lock(&clocksource_mutex);
	clocksource_dequeue_watchdog(cs);
	// Unlinked before the new selection so that the source cannot be picked again.
	list_del(&cs->list);
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
}
EXPORT_SYMBOL(clocksource_unregister);

void clocksource_change_rating(clocksource *cs, int rating)
{
	mutex_lock(&clocksource_mutex);
	__clocksource_change_rating(cs, rating);
	mutex_unlock(&clocksource_mutex);
}
EXPORT_SYMBOL(clocksource_change_rating);

void clocksource_resume(void)
{
	clocksource *cs;
	for_each_cs(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
	// Counters may have stopped or restarted during the sleep, so comparing across it could
	// condemn a good source.
	clocksource_resume_watchdog();
}

void clocksource_touch_watchdog(void) { clocksource_resume_watchdog(); }

clocksource *clocksource_default_clock(void) { return &clocksource_jiffies; }

int clocksource_done_booting(void)
{
	mutex_lock(&clocksource_mutex);
	// Start from the jiffies source, so that the selection below notifies timekeeping only if
	// something else wins.
	curr_clocksource = clocksource_default_clock();
	mutex_unlock(&clocksource_mutex);

	// Set before the demotion, since clocksource_select returns at once while this is 0.
	finished_booting = 1;
	// Sources found unstable during boot are demoted before the choice.
	clocksource_watchdog_kthread(nullptr);

	mutex_lock(&clocksource_mutex);
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}

// The "current_clocksource" and "available_clocksource" attributes.
ssize_t sysfs_show_current_clocksources(char *buf)
{
	mutex_lock(&clocksource_mutex);
	ssize_t count = snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
	mutex_unlock(&clocksource_mutex);
	return count;
}

ssize_t sysfs_override_clocksource(const char *buf, size_t count)
{
	size_t ret = count;
	// The newline counts towards the limit: 30 characters plus a newline fit, 31 plus a newline
	// are refused.
	if (count >= sizeof(override_name))
		return -EINVAL;
	if (count && buf[count - 1] == '\n')
		count--;

	mutex_lock(&clocksource_mutex);
	if (count)
		memcpy(override_name, buf, count);
	override_name[count] = 0;
	// An unknown name is still stored and reported as success. The best-rated source is used
	// meanwhile, and the override takes effect if a source of that name registers later. A blank
	// write clears the override.
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return (ssize_t)ret;
}

ssize_t sysfs_show_available_clocksources(char *buf)
{
	ssize_t count = 0;
	mutex_lock(&clocksource_mutex);
	clocksource *src;
	for_each_cs(src, &clocksource_list, list) {
		// Only sources fit for one-shot ticks while they run.
		if (!tick_oneshot_mode_active() || (src->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			count += snprintf(buf + count, (size_t)max_t(ssize_t, (ssize_t)PAGE_SIZE - count, 0),
					  "%s ", src->name);
	}
	mutex_unlock(&clocksource_mutex);
	// snprintf returns the length it wanted to write, so count can pass the end of the page. With
	// 4096-byte pages the cap is 4094, leaving one byte for the newline and one for the
	// terminator.
	if (count > (ssize_t)PAGE_SIZE - 2)
		count = PAGE_SIZE - 2;
	count += snprintf(buf + count, (size_t)max_t(ssize_t, (ssize_t)PAGE_SIZE - count, 0), "\n");
	return count;
}
}

fs_initcall(clocksource_done_booting);

static int __init boot_override_clocksource(char *str)
{
	// Only stores the name, cut to 31 characters if longer; the selection at the end of boot
	// applies it. Returning 1 tells the option parser that the option was handled.
	mutex_lock(&clocksource_mutex);
	if (str)
		strlcpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	// The old name pmtmr is translated to acpi_pm; other values are passed on unchanged as a
	// source name.
	if (!strcmp(str, "pmtmr")) {
		printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
