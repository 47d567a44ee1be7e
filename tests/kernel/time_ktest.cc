// The clocks on the real machine: the boot date taken from the CMOS
// clock, and the periodic tick advancing jiffies and the clocks.
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/hpet.h"
#include "asm/irqflags.h"
#include "asm/mc146818rtc.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "asm/tsc.h"
#include "kernel/time/tick-internal.h"
#include "vorix/clockchips.h"
#include "vorix/clocksource.h"
#include "vorix/compat.h"
#include "vorix/cpu.h"
#include "vorix/cpufreq.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/timer.h"
#include "vorix/timekeeping.h"
#include "vorix/workqueue.h"

struct rtc_tm {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year;
};
extern "C" void to_tm(unsigned long tim, rtc_tm *tm);

// The machine test compares the printed date with the one QEMU was given.
KTEST(time_boot_date)
{
	timespec boot;
	getboottime(&boot);
	rtc_tm tm;
	unsigned long flags;
	// The conversion shares its month table with the CMOS writer.
	spin_lock_irqsave(&rtc_lock, flags);
	to_tm((unsigned long)boot.tv_sec, &tm);
	spin_unlock_irqrestore(&rtc_lock, flags);
	printk(KERN_INFO "time: boot date %04d-%02d-%02d %02d:%02d:%02d\n", tm.tm_year, tm.tm_mon, tm.tm_mday,
	       tm.tm_hour, tm.tm_min, tm.tm_sec);
	KEXPECT(tm.tm_year >= 2000);
	KEXPECT(boot.tv_nsec == 0);
	// Wall time has not gone back from the boot time.
	KEXPECT(get_seconds() >= (unsigned long)boot.tv_sec);
	timespec mono;
	ktime_get_ts(&mono);
	KEXPECT(mono.tv_sec >= 0 && mono.tv_nsec >= 0 && mono.tv_nsec < NSEC_PER_SEC);
}

KTEST(time_tick_advances)
{
	if (!global_clock_event)
		KTEST_SKIP("no tick device yet");
	if (irqs_disabled())
		KTEST_SKIP("interrupts are off");

	unsigned long j0 = jiffies;
	ktime_t k0 = ktime_get();
	u64 t0 = rdtsc();
	// Generous: the emulator's ticks come late.
	while (jiffies - j0 < 20 && rdtsc() - t0 < 20000000000ULL)
		cpu_relax();
	unsigned long dj = jiffies - j0;
	ktime_t dk = ktime_get() - k0;
	printk(KERN_INFO "time: %lu jiffies in %lld ns\n", dj, (long long)dk);
	KEXPECT(dj >= 20);
	// Monotonic time moved at least with the ticks. Not the other way: a
	// loaded host delivers the emulator's ticks late and merges them, so
	// a tick can stand for more than its period.
	KEXPECT(dk >= (ktime_t)dj * 500000);
}

// The CMOS clock's periodic and update interrupts emulated on HPET timer 1.
static int rtc_emul_periodic, rtc_emul_update, rtc_emul_bad;
static void rtc_emul_cb(int flags, void *)
{
	if ((flags & 0x180) != 0x180)
		__atomic_add_fetch(&rtc_emul_bad, 1, __ATOMIC_RELAXED);
	if (flags & 0x40)
		__atomic_add_fetch(&rtc_emul_periodic, 1, __ATOMIC_RELAXED);
	if (flags & 0x10)
		__atomic_add_fetch(&rtc_emul_update, 1, __ATOMIC_RELAXED);
}
static int rtc_emul_irq(int irq, void *cookie) { return hpet_rtc_interrupt(irq, cookie); }

KTEST_THREADED(hpet_emulates_the_cmos_clock_interrupts)
{
	if (!is_hpet_enabled())
		KTEST_SKIP("HPET is not in legacy mode");
	KEXPECT(hpet_register_irq_handler(rtc_emul_cb) == 0);
	KEXPECT(hpet_register_irq_handler(rtc_emul_cb) == -EBUSY);
	if (request_threaded_irq(8, rtc_emul_irq, nullptr, IRQF_DISABLED, "rtc-emul", nullptr)) {
		hpet_unregister_irq_handler(rtc_emul_cb);
		KTEST_SKIP("line 8 is taken");
	}
	// 32 Hz from the 64 Hz base; then update interrupts, the first
	// change of seconds only setting the reference.
	KEXPECT(hpet_set_periodic_freq(32) == 1);
	KEXPECT(hpet_set_rtc_irq_bit(0x40) == 1);
	for (int i = 0; i < 200 && READ_ONCE(rtc_emul_periodic) < 4; i++)
		msleep(20);
	KEXPECT(rtc_emul_periodic >= 4);
	KEXPECT(hpet_mask_rtc_irq_bit(0x40) == 1);
	KEXPECT(hpet_set_rtc_irq_bit(0x10) == 1);
	for (int i = 0; i < 400 && READ_ONCE(rtc_emul_update) < 1; i++)
		msleep(20);
	KEXPECT(rtc_emul_update >= 1);
	KEXPECT(rtc_emul_bad == 0);
	hpet_unregister_irq_handler(rtc_emul_cb);
	msleep(50);	/* the next interrupt switches timer 1 off */
	free_irq(8, nullptr);
}

static volatile int static_timer_fired;
static void static_timer_fn(unsigned long) { static_timer_fired = 1; }
static DEFINE_TIMER(static_timer, static_timer_fn, 0, 0);

static volatile int static_work_ran;
static void static_work_fn(work_item *) { static_work_ran = 1; }
static DECLARE_DELAYED_WORK(static_work, static_work_fn);

// A timer or delayed work set up by its definition alone, never through
// init_timer, is armed twice (the second arming finds it pending) and
// runs.
KTEST_THREADED(static_timer_and_delayed_work_run)
{
	static_timer_fired = 0;
	static_work_ran = 0;
	KEXPECT(mod_timer(&static_timer, jiffies + 2) == 0);
	KEXPECT(mod_timer(&static_timer, jiffies + 1) == 1);
	KEXPECT(schedule_delayed_work(&static_work, 1) == 1);
	for (int i = 0; i < 500 && !(static_timer_fired && static_work_ran); i++)
		msleep(2);
	KEXPECT(static_timer_fired);
	KEXPECT(static_work_ran);
	del_timer_sync(&static_timer);
	cancel_delayed_work_sync(&static_work);
}

// A 32-bit caller's times() counts the ticks in hundredths of a second, as
// it does its process times, not in the native clock ticks.
extern "C" long compat_sys_times(compat_tms *tbuf);
KTEST(compat_times_counts_jiffies_in_hundredths)
{
	u64 before = jiffies_64;
	u32 r = (u32)compat_sys_times(nullptr);
	u64 after = jiffies_64;
	KEXPECT(r >= (u32)(before * 100 / 1000) && r <= (u32)(after * 100 / 1000));
}

// A TSC that follows the processor clock is rescaled before a change up and
// after a change down, and is no clock any more. Named only: it leaves the
// TSC unstable for the rest of the run.
KTEST_CASE_(tsc_follows_frequency_changes, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		KTEST_SKIP("the TSC runs at a constant rate");
	if (num_online_cpus() != 1)
		KTEST_SKIP("more than one processor");
	unsigned int khz0 = tsc_khz;
	unsigned long lpj0 = per_cpu(cpu_info, 0).loops_per_jiffy;
	u64 t0 = sched_clock();

	cpufreq_freqs f = {.cpu = 0, .old = 1000000, .new_freq = 2000000, .flags = 0};
	cpufreq_notify_transition(&f, CPUFREQ_PRECHANGE);
	KEXPECT(tsc_khz == 2 * khz0);
	KEXPECT(cyc2ns[0] == (1000000UL << CYC2NS_SCALE_FACTOR) / tsc_khz);
	KEXPECT(per_cpu(cpu_info, 0).loops_per_jiffy == 2 * lpj0);
	KEXPECT(check_tsc_unstable());
	cpufreq_notify_transition(&f, CPUFREQ_POSTCHANGE);
	KEXPECT(tsc_khz == 2 * khz0);

	f.old = 2000000;
	f.new_freq = 1000000;
	cpufreq_notify_transition(&f, CPUFREQ_PRECHANGE);
	KEXPECT(tsc_khz == 2 * khz0);
	cpufreq_notify_transition(&f, CPUFREQ_POSTCHANGE);
	KEXPECT(tsc_khz == khz0);
	KEXPECT(cyc2ns[0] == (1000000UL << CYC2NS_SCALE_FACTOR) / khz0);
	KEXPECT(per_cpu(cpu_info, 0).loops_per_jiffy == lpj0);
	// No jump back at the scale changes.
	KEXPECT(sched_clock() >= t0);
}

// A counter the watchdog has to verify: the raw monotonic clock in
// nanoseconds, plus a jump the test makes.
static volatile s64 drift_jump_ns;
static cycle_t drift_read(clocksource *)
{
	timespec ts;
	getrawmonotonic(&ts);
	return (cycle_t)(timespec_to_ns(&ts) + drift_jump_ns);
}
static clocksource drift_counter = {
	.name = "ktest-drift",
	.rating = 10,
	.read = drift_read,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 1 << 10,
	.shift = 10,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
};

static bool wait_for_flag(unsigned long flag)
{
	for (int i = 0; i < 1000 && !(READ_ONCE(drift_counter.flags) & flag); i++)
		msleep(10);
	return READ_ONCE(drift_counter.flags) & flag;
}

// The watchdog's timer takes a baseline, then finds the counter steady
// and fit for high resolution; after a 200 ms jump it reports it, and the
// demotion thread rates it 0.
KTEST_THREADED(clocksource_watchdog_demotes_a_drifting_counter)
{
	drift_jump_ns = 0;
	KEXPECT(clocksource_register(&drift_counter) == 0);
	KEXPECT(wait_for_flag(CLOCK_SOURCE_WATCHDOG));
	KEXPECT(wait_for_flag(CLOCK_SOURCE_VALID_FOR_HRES));
	drift_jump_ns = 200000000;
	KEXPECT(wait_for_flag(CLOCK_SOURCE_UNSTABLE));
	for (int i = 0; i < 1000 && READ_ONCE(drift_counter.rating) != 0; i++)
		msleep(10);
	KEXPECT(drift_counter.rating == 0);
	KEXPECT(!(drift_counter.flags & CLOCK_SOURCE_VALID_FOR_HRES));
	clocksource_unregister(&drift_counter);
}

static int line_taken(int, void *) { return IRQ_HANDLED; }

// A processor whose comparator line was taken by another user while it was
// off line comes back without that device, and going off line again frees
// no handler it never had; the line given back, it claims the timer again.
// Named only: it needs a second processor served by an HPET comparator.
KTEST_CASE_(hpet_comparator_line_taken_while_off_line, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	clockevent *dev = tick_get_device(1)->evtdev;
	if (!dev || strncmp(dev->name, "hpet", 4) || dev->irq <= 0)
		KTEST_SKIP("no HPET comparator serves processor 1");
	unsigned int line = (unsigned int)dev->irq;
	static int cookie;

	KEXPECT(cpu_down(1) == 0);
	KEXPECT(request_irq(line, line_taken, 0, "ktest-taken", &cookie) == 0);
	KEXPECT(cpu_up(1) == 0);
	KEXPECT(READ_ONCE(tick_get_device(1)->evtdev) != dev);
	KEXPECT(cpu_down(1) == 0);
	free_irq(line, &cookie);
	KEXPECT(cpu_up(1) == 0);
	KEXPECT(READ_ONCE(tick_get_device(1)->evtdev) == dev);
}
