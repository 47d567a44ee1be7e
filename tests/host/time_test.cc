// Clock-source registry, watchdog and timekeeping over fake counters whose
// rate the test controls. The registry is global, so the registry tests
// run in order and build on each other.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"
#include "kernel/time/tick-internal.h"
#include "vorix/clocksource.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/timekeeping.h"

// ---- The neighbours, recorded ---------------------------------------------

static int armed_cpu = -1, arm_count, disarm_count, work_queued, second_overflows, hrt_mode;
static bool timer_pending_now, armed_while_pending;	// the watchdog timer's state
static unsigned long armed_expires;
static unsigned online_cpus = 1, this_cpu;	// a mask, and the processor the timer runs on
static long persistent_secs = 1577934245;	// 2020-01-02 03:04:05 UTC

extern "C" {
volatile unsigned long jiffies;
u64 tick_length = 1000000ULL << 32;
int vqx_full_rtc_update;
bool cpu_online(unsigned cpu) { return cpu < 32 && (online_cpus >> cpu & 1); }
int raw_smp_processor_id(void) { return (int)this_cpu; }
void clocksource_watchdog_arm(unsigned long expires, int cpu)
{
	armed_cpu = cpu;
	armed_expires = expires;
	arm_count++;
	if (timer_pending_now)
		armed_while_pending = true;	// the real add_timer_on stops the machine
	timer_pending_now = true;
}
void clocksource_watchdog_disarm(void)
{
	disarm_count++;
	timer_pending_now = false;
}
int clocksource_watchdog_pending(void) { return timer_pending_now; }
void clocksource_queue_watchdog_work(void) { work_queued++; }
int tick_oneshot_mode_active(void) { return hrt_mode; }
void tick_clock_notify(void) {}
void read_persistent_clock(timespec *ts)
{
	ts->tv_sec = persistent_secs;
	ts->tv_nsec = 0;
}
void ntp_init(void) {}
void ntp_clear(void) {}
void second_overflow(unsigned long) { second_overflows++; }
void notify_cmos_timer(void) {}
static timespec vsyscall_wall;	// what user-mode time reads last saw
void update_vsyscall(timespec *wall, clocksource *, u32) { vsyscall_wall = *wall; }
void clock_was_set(void) {}
void touch_softlockup_watchdog(void) {}
void clockevents_notify(unsigned long, void *) {}
void hres_timers_resume(void) {}
int clocksource_done_booting(void);
ssize_t sysfs_show_current_clocksources(char *buf);
ssize_t sysfs_override_clocksource(const char *buf, size_t count);
ssize_t sysfs_show_available_clocksources(char *buf);
}

// ---- Fake counters ---------------------------------------------------------

// True time in ns; each fake counter runs at its own rate off it.
static u64 now_ns;

struct fake_counter {
	clocksource cs;
	u64 hz;
	s64 drift_ns;	// extra time this counter has seen
	u64 width_mask;
};

static cycle_t fake_read(clocksource *cs)
{
	fake_counter *f = (fake_counter *)cs;
	unsigned __int128 t = (unsigned __int128)(now_ns + (u64)f->drift_ns) * f->hz / 1000000000ULL;
	return (cycle_t)t & f->width_mask;
}

static fake_counter make_counter(const char *name, int rating, u64 hz, unsigned long flags, int bits = 64)
{
	fake_counter f{};
	f.cs.name = name;
	f.cs.rating = rating;
	f.cs.read = fake_read;
	f.cs.mask = CLOCKSOURCE_MASK(bits);
	f.cs.shift = 22;
	f.cs.mult = clocksource_hz2mult((u32)hz, 22);
	f.cs.flags = flags;
	f.hz = hz;
	f.width_mask = CLOCKSOURCE_MASK(bits);
	return f;
}

static void tick(void)
{
	write_seqlock(&xtime_lock);
	update_wall_time();
	write_sequnlock(&xtime_lock);
}

static s64 wall_ns(void)
{
	timespec ts;
	getnstimeofday(&ts);
	return timespec_to_ns(&ts);
}

static fake_counter fake_tsc = make_counter("tsc", 300, 2000000000ULL,
					    CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
static fake_counter fake_hpet = make_counter("hpet", 250, 14318180, CLOCK_SOURCE_IS_CONTINUOUS, 32);
static fake_counter tie_a = make_counter("tie_a", 150, 1000000, CLOCK_SOURCE_IS_CONTINUOUS);
static fake_counter tie_b = make_counter("tie_b", 150, 1000000, CLOCK_SOURCE_IS_CONTINUOUS);
static fake_counter early_faulty = make_counter("early", 400, 1000000000ULL,
						CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);

// ---- Registry ---------------------------------------------------------------

TEST(Clocksource, NothingIsChosenBeforeBootFinishes)
{
	clocksource_register(&clocksource_jiffies);
	timekeeping_init();
	EXPECT_EQ(get_seconds(), (unsigned long)persistent_secs);

	clocksource_register(&tie_a.cs);
	clocksource_register(&tie_b.cs);
	clocksource_register(&fake_tsc.cs);
	clocksource_register(&fake_hpet.cs);
	EXPECT_EQ(host_log_take().find("Switching"), std::string::npos);

	char buf[4096];
	sysfs_show_available_clocksources(buf);
	// Highest rating first; equal ratings keep registration order.
	EXPECT_STREQ(buf, "tsc hpet tie_a tie_b jiffies \n");

	// The TSC needs a watchdog; the HPET became it and is fit for hres.
	EXPECT_TRUE(fake_hpet.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_FALSE(fake_tsc.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_EQ(arm_count, 1);
	EXPECT_EQ(armed_cpu, 0);

	// 2^(63 - fls(mult)) cycles, less 1/32.
	u64 max_cycles = 1ULL << (63 - 32 + __builtin_clz(fake_tsc.cs.mult));
	u64 max_ns = (max_cycles * fake_tsc.cs.mult) >> 22;
	EXPECT_EQ(fake_tsc.cs.max_idle_ns, max_ns - max_ns / 32);

	// A counter its driver finds faulty before boot ends waits for the
	// demotion at the end of boot.
	clocksource_register(&early_faulty.cs);
	clocksource_mark_unstable(&early_faulty.cs);
	EXPECT_EQ(work_queued, 0);
	EXPECT_EQ(early_faulty.cs.rating, 400);
}

TEST(Clocksource, BootSelectsTheHighestRatingAndKeepsTimeAcrossTheSwitch)
{
	now_ns = 1000000000ULL;
	s64 before = wall_ns();
	clocksource_done_booting();
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource tsc\n"), std::string::npos);
	EXPECT_EQ(early_faulty.cs.rating, 0);
	char buf[64];
	sysfs_show_current_clocksources(buf);
	EXPECT_STREQ(buf, "tsc\n");
	EXPECT_LE(before, wall_ns());
	EXPECT_LT(wall_ns() - before, 2000000);
}

TEST(Clocksource, OverrideThroughTheCurrentFile)
{
	char buf[64];
	EXPECT_EQ(sysfs_override_clocksource("hpet\n", 5), 5);
	sysfs_show_current_clocksources(buf);
	EXPECT_STREQ(buf, "hpet\n");

	const char *too_long = "0123456789012345678901234567890\n";	// 32 bytes
	EXPECT_EQ(sysfs_override_clocksource(too_long, 32), -EINVAL);
	sysfs_show_current_clocksources(buf);
	EXPECT_STREQ(buf, "hpet\n");

	// Without high-resolution mode any source may be forced...
	hrt_mode = 1;
	EXPECT_EQ(sysfs_override_clocksource("jiffies", 7), 7);
	EXPECT_NE(host_log_take().find("<4>Override clocksource jiffies is not HRT compatible. "
				       "Cannot switch while in HRT/NOHZ mode\n"),
		  std::string::npos);
	sysfs_show_current_clocksources(buf);
	EXPECT_STREQ(buf, "tsc\n");
	char avail[4096];
	sysfs_show_available_clocksources(avail);
	EXPECT_STREQ(avail, "hpet tie_a tie_b \n");
	hrt_mode = 0;

	EXPECT_EQ(sysfs_override_clocksource("\n", 1), 1);
	sysfs_show_current_clocksources(buf);
	EXPECT_STREQ(buf, "tsc\n");
	host_log_take();
}

static void watchdog_check(u64 advance_ns, s64 tsc_extra_ns)
{
	now_ns += advance_ns;
	fake_tsc.drift_ns += tsc_extra_ns;
	timer_pending_now = false;	// the timer fired
	clocksource_watchdog(0);
	EXPECT_FALSE(armed_while_pending);
}

TEST(Clocksource, WatchdogBaselineThenSmallDriftIsTolerated)
{
	watchdog_check(500000000, 0);	// baseline only
	EXPECT_TRUE(fake_tsc.cs.flags & CLOCK_SOURCE_WATCHDOG);
	watchdog_check(500000000, 62000000);
	EXPECT_FALSE(fake_tsc.cs.flags & CLOCK_SOURCE_UNSTABLE);
	// A stable check makes the source fit for high resolution.
	EXPECT_TRUE(fake_tsc.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_TRUE(timekeeping_valid_for_hres());
	EXPECT_EQ(work_queued, 0);
}

TEST(Clocksource, ResumedWatchdogOnlyTakesBaselines)
{
	clocksource_resume();
	EXPECT_FALSE(fake_tsc.cs.flags & CLOCK_SOURCE_WATCHDOG);
	// A large jump across the suspend is not drift.
	watchdog_check(500000000, 900000000);
	EXPECT_FALSE(fake_tsc.cs.flags & CLOCK_SOURCE_UNSTABLE);
}

TEST(Clocksource, DriftingTscIsDemotedAndTimekeepingMovesOn)
{
	for (int i = 0; i < 100; i++) {
		now_ns += 1000000;
		tick();
	}
	s64 before = wall_ns();
	watchdog_check(500000000, 63000000);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<4>Clocksource tsc unstable (delta = 63000000 ns)\n"), std::string::npos) << log;
	EXPECT_TRUE(fake_tsc.cs.flags & CLOCK_SOURCE_UNSTABLE);
	EXPECT_FALSE(fake_tsc.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_FALSE(timekeeping_valid_for_hres());	// still on the TSC until the demotion
	EXPECT_EQ(work_queued, 1);

	clocksource_watchdog_kthread(nullptr);
	EXPECT_EQ(fake_tsc.cs.rating, 0);
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource hpet\n"), std::string::npos);
	char avail[4096];
	sysfs_show_available_clocksources(avail);
	EXPECT_STREQ(avail, "hpet tie_a tie_b jiffies early tsc \n");
	// Nothing is left to watch: the watchdog stops.
	EXPECT_EQ(disarm_count, 1);

	// The switch went through the TSC's time, including its drift; the
	// new source continues from there.
	s64 after = wall_ns();
	EXPECT_GE(after, before);
	now_ns += 1000000;
	tick();
	EXPECT_GE(wall_ns(), after);
}

TEST(Clocksource, EqualRatingsKeepRegistrationOrder)
{
	clocksource_unregister(&fake_hpet.cs);
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource tie_a\n"), std::string::npos);
}

// ---- Timekeeping -----------------------------------------------------------

TEST(Timekeeping, GapOfSecondsIsAccumulatedInOneUpdate)
{
	for (int i = 0; i < 3; i++) {
		now_ns += 1000000;
		tick();
	}
	s64 before = wall_ns();
	long sec_before = xtime.tv_sec;
	second_overflows = 0;
	now_ns += 5000000000ULL;
	tick();
	EXPECT_EQ(xtime.tv_sec - sec_before, second_overflows);
	EXPECT_GE(second_overflows, 5);
	EXPECT_LE(second_overflows, 6);
	// The whole gap is in xtime (the multiplier is being steered by a few
	// ppm after the switch, which a 5 s gap shows as microseconds).
	timespec xt = current_kernel_time();
	EXPECT_NEAR((double)(timespec_to_ns(&xt) - before), 5e9, 1e5);
	EXPECT_NEAR((double)(wall_ns() - before), 5e9, 1e5);
}

// A counter whose rate the multiplier cannot express exactly.
static fake_counter odd = make_counter("odd", 500, 3579545, CLOCK_SOURCE_IS_CONTINUOUS, 24);

TEST(Timekeeping, SteeringFollowsTheNtpTickLength)
{
	clocksource_register(&odd.cs);
	host_log_take();

	s64 start_wall = wall_ns();
	u64 start_true = now_ns;
	for (int i = 0; i < 20000; i++) {
		now_ns += 1000000;
		tick();
	}
	// 20 s without slewing: wall time stays on true time.
	EXPECT_NEAR((double)(wall_ns() - start_wall), (double)(now_ns - start_true), 20000.0);

	// 500 ppm fast, as NTP asks while slewing.
	tick_length = (1000000ULL + 500) << 32;
	start_wall = wall_ns();
	start_true = now_ns;
	for (int i = 0; i < 20000; i++) {
		now_ns += 1000000;
		tick();
	}
	double expect = (double)(now_ns - start_true) * 1.0005;
	EXPECT_NEAR((double)(wall_ns() - start_wall), expect, 100000.0);
	tick_length = 1000000ULL << 32;
}

TEST(Timekeeping, SettingTheTimeMovesWallClockNotMonotonic)
{
	timespec bad = {0, 1000000000};
	EXPECT_EQ(do_settimeofday(&bad), -EINVAL);

	ktime_t mono_before = ktime_get();
	s64 wall_before = wall_ns();
	timespec back;
	getnstimeofday(&back);
	back.tv_sec -= 3600;
	vqx_full_rtc_update = 0;
	EXPECT_EQ(do_settimeofday(&back), 0);
	EXPECT_EQ(vqx_full_rtc_update, 1);
	EXPECT_NEAR((double)(wall_ns() - wall_before), -3600e9, 1e6);
	EXPECT_GE(ktime_get(), mono_before);
	EXPECT_LT(ktime_get() - mono_before, 1000000);

	timespec raw1, raw2;
	getrawmonotonic(&raw1);
	now_ns += 1000000;
	tick();
	getrawmonotonic(&raw2);
	EXPECT_NEAR((double)(timespec_to_ns(&raw2) - timespec_to_ns(&raw1)), 1e6, 1e3);
}

TEST(Timekeeping, RealTimePastTheLastKtimeIsClamped)
{
	timespec far = {9223372036L + 10, 0};	// after 2262
	EXPECT_EQ(do_settimeofday(&far), 0);
	EXPECT_EQ(ktime_get_real(), KTIME_MAX);
	timespec back = {1700000000, 0};
	EXPECT_EQ(do_settimeofday(&back), 0);
}

TEST(Timekeeping, ResumeAfterAPersistentClockGoingBackAddsNoSleep)
{
	timespec boot_before, boot_after;
	getboottime(&boot_before);
	timekeeping_suspend();
	persistent_secs -= 100;
	timekeeping_resume();
	getboottime(&boot_after);
	EXPECT_EQ(boot_before.tv_sec, boot_after.tv_sec);

	timekeeping_suspend();
	persistent_secs += 1000;
	s64 before = wall_ns();
	timekeeping_resume();
	// Suspended at persistent time T - 100, resumed at T + 900.
	EXPECT_NEAR((double)(wall_ns() - before), 1000e9, 1e6);
	EXPECT_EQ(vsyscall_wall.tv_sec, xtime.tv_sec);	// user-mode reads see the sleep
	timespec mono = {0, 0};
	monotonic_to_bootbased(&mono);
	EXPECT_EQ(mono.tv_sec, 1000);
}

// A wall clock kept in local time moves to UTC; monotonic time stays, and
// user-mode reads see the move at once.
TEST(Timekeeping, WarpMovesOnlyTheWallClock)
{
	timespec mono_before, mono_after;
	ktime_get_ts(&mono_before);
	s64 before = wall_ns();
	timekeeping_warp_clock(-3600);
	EXPECT_NEAR((double)(wall_ns() - before), -3600e9, 1e6);
	ktime_get_ts(&mono_after);
	EXPECT_NEAR((double)(timespec_to_ns(&mono_after) - timespec_to_ns(&mono_before)), 0, 1e6);
	EXPECT_EQ(vsyscall_wall.tv_sec, xtime.tv_sec);
	EXPECT_EQ(get_seconds(), (unsigned long)xtime.tv_sec);
	timekeeping_warp_clock(3600);
}

TEST(Timekeeping, AClockSourceThatFailsToStartIsNotSwitchedTo)
{
	static fake_counter broken = make_counter("broken", 900, 1000000000ULL, CLOCK_SOURCE_IS_CONTINUOUS);
	// Its multiplier is half its rate: time taken from it would crawl.
	broken.cs.mult /= 2;
	broken.cs.enable = [](clocksource *) { return -ENODEV; };
	s64 before = wall_ns();
	clocksource_register(&broken.cs);
	host_log_take();
	// The registry names it, timekeeping stays on the counter it had.
	char buf[64];
	sysfs_show_current_clocksources(buf);
	EXPECT_STREQ(buf, "broken\n");
	now_ns += 1000000;
	tick();
	EXPECT_NEAR((double)(wall_ns() - before), 1e6, 1e5);
	clocksource_unregister(&broken.cs);
	host_log_take();
}

// The cheap readers return the time of the last tick plus the part of an
// interval that tick left unaccumulated: the same as the full readers
// when the counter has not moved since.
TEST(Timekeeping, CoarseReadersIncludeTheCyclesNotYetAccumulated)
{
	now_ns += 1000000;
	tick();
	now_ns += 1500000;	// half an interval is left over
	tick();
	timespec wall, mono;
	getnstimeofday(&wall);
	ktime_get_ts(&mono);
	timespec coarse = current_kernel_time(), mono_coarse = get_monotonic_coarse();
	EXPECT_NEAR((double)timespec_to_ns(&coarse), (double)timespec_to_ns(&wall), 1000);
	EXPECT_NEAR((double)timespec_to_ns(&mono_coarse), (double)timespec_to_ns(&mono), 1000);
	EXPECT_EQ(get_seconds(), (unsigned long)coarse.tv_sec);
}

TEST(Timekeeping, LeapSecondStepsTheWallClockOnly)
{
	ktime_t mono = ktime_get();
	s64 wall = wall_ns();
	write_seqlock(&xtime_lock);
	timekeeping_leap_insert(-1);
	write_sequnlock(&xtime_lock);
	EXPECT_NEAR((double)(wall_ns() - wall), -1e9, 1000);
	EXPECT_NEAR((double)(ktime_get() - mono), 0, 1000);
	EXPECT_EQ(vsyscall_wall.tv_sec, xtime.tv_sec);
	// The tick-resolution clock steps at once, not only at the next tick.
	timespec coarse = current_kernel_time(), now;
	getnstimeofday(&now);
	EXPECT_LE(timespec_to_ns(&coarse), timespec_to_ns(&now));
	EXPECT_EQ(get_seconds(), (unsigned long)coarse.tv_sec);
	timespec mono_coarse = get_monotonic_coarse(), mono_now;
	ktime_get_ts(&mono_now);
	EXPECT_LE(timespec_to_ns(&mono_coarse), timespec_to_ns(&mono_now));
	write_seqlock(&xtime_lock);
	timekeeping_leap_insert(1);
	write_sequnlock(&xtime_lock);
}

// While suspended the tick accumulates nothing: the counter's run across
// the sleep is dropped at resume, where the persistent clock's account of
// the sleep goes in instead, into wall and boot-based time only.
TEST(Timekeeping, NoTimeIsAccumulatedWhileSuspended)
{
	s64 wall = wall_ns();
	ktime_t mono = ktime_get();
	timespec boot0 = {0, 0};
	monotonic_to_bootbased(&boot0);
	timekeeping_suspend();
	now_ns += 10000000000ULL;
	tick();
	persistent_secs += 10;
	timekeeping_resume();
	host_log_take();
	EXPECT_NEAR((double)(wall_ns() - wall), 10e9, 1e6);
	EXPECT_NEAR((double)(ktime_get() - mono), 0, 1e6);
	timespec boot1 = {0, 0};
	monotonic_to_bootbased(&boot1);
	EXPECT_EQ(boot1.tv_sec - boot0.tv_sec, 10);
}

// Timekeeping starts the counter it moves to and stops the one it leaves.
static int spare_enables, spare_disables;
TEST(Timekeeping, SwitchingStartsTheNewCounterAndStopsTheOld)
{
	static fake_counter spare = make_counter("spare", 950, 1000000000ULL, CLOCK_SOURCE_IS_CONTINUOUS);
	spare.cs.enable = [](clocksource *) { return ++spare_enables, 0; };
	spare.cs.disable = [](clocksource *) { spare_disables++; };
	clocksource_register(&spare.cs);
	EXPECT_EQ(spare_enables, 1);
	EXPECT_EQ(spare_disables, 0);
	s64 before = wall_ns();
	now_ns += 1000000;
	tick();
	EXPECT_NEAR((double)(wall_ns() - before), 1e6, 1e3);
	clocksource_unregister(&spare.cs);
	EXPECT_EQ(spare_disables, 1);
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource odd\n"), std::string::npos);
}

// ---- The registry after boot ----------------------------------------------
// These run after the timekeeping tests: the odd counter is in use and is
// the watchdog; nothing is being watched.

static fake_counter verify = make_counter("verify", 100, 1000000000ULL,
					  CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);

TEST(ClocksourceAfterBoot, WatchdogMovesFromProcessorToProcessor)
{
	online_cpus = 0x25;	// 0, 2 and 5
	jiffies = 1000;
	clocksource_register(&verify.cs);
	EXPECT_EQ(armed_cpu, 0);
	EXPECT_EQ(armed_expires, 1500UL);

	const struct {
		unsigned on;
		int next;
	} walk[] = {{0, 2}, {2, 5}, {5, 0}};
	unsigned long expires = 1500;
	for (auto &w : walk) {
		this_cpu = w.on;
		watchdog_check(500000000, 0);
		expires += 500;
		EXPECT_EQ(armed_cpu, w.next) << "from " << w.on;
		EXPECT_EQ(armed_expires, expires);
	}
	online_cpus = 1;
	this_cpu = 0;
	host_log_take();
}

// When the watchdog goes, the highest-rated source left that needs no
// watching takes over, the earlier one of equal ratings, from fresh
// baselines.
TEST(ClocksourceAfterBoot, UnregisteredWatchdogIsReplacedByTheEarlierOfEqualRatings)
{
	clocksource_unregister(&odd.cs);
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource tie_a\n"), std::string::npos);
	EXPECT_FALSE(verify.cs.flags & CLOCK_SOURCE_WATCHDOG);

	watchdog_check(500000000, 0);	// baseline against the new watchdog
	tie_b.drift_ns += 100000000;
	watchdog_check(500000000, 0);
	EXPECT_FALSE(verify.cs.flags & CLOCK_SOURCE_UNSTABLE) << "tie_b is watching";

	tie_a.drift_ns += 100000000;
	int queued = work_queued;
	watchdog_check(500000000, 0);
	EXPECT_NE(host_log_take().find("<4>Clocksource verify unstable (delta = -100000000 ns)\n"),
		  std::string::npos);
	EXPECT_TRUE(verify.cs.flags & CLOCK_SOURCE_UNSTABLE);
	EXPECT_EQ(work_queued, queued + 1);
}

// A driver's report puts any source on the watchdog's list; the
// demotion then rates it 0 with the rest and stops the idle watchdog.
TEST(ClocksourceAfterBoot, SourceMarkedUnstableByItsDriverIsDemoted)
{
	int queued = work_queued, disarms = disarm_count;
	clocksource_mark_unstable(&tie_b.cs);
	EXPECT_TRUE(tie_b.cs.flags & CLOCK_SOURCE_UNSTABLE);
	EXPECT_FALSE(tie_b.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_EQ(work_queued, queued + 1);
	clocksource_mark_unstable(&tie_b.cs);	// reported once
	EXPECT_EQ(work_queued, queued + 1);

	clocksource_watchdog_kthread(nullptr);
	EXPECT_EQ(tie_b.cs.rating, 0);
	EXPECT_EQ(verify.cs.rating, 0);
	EXPECT_EQ(disarm_count, disarms + 1);
	char avail[4096];
	sysfs_show_available_clocksources(avail);
	EXPECT_EQ(std::string(avail).find("tie_a jiffies "), 0u) << avail;
	host_log_take();
}

TEST(ClocksourceAfterBoot, BootOptionsNameTheSource)
{
	EXPECT_EQ(host_run_setup("clock=", "pmtmr"), 1);
	EXPECT_EQ(host_log_take(), "Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
	static fake_counter pm = make_counter("acpi_pm", 120, 3579545, CLOCK_SOURCE_IS_CONTINUOUS, 24);
	clocksource_register(&pm.cs);
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource acpi_pm\n"), std::string::npos);

	EXPECT_EQ(host_run_setup("clock=", "tie_a"), 1);
	EXPECT_EQ(host_log_take(), "Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	clocksource_change_rating(&tie_a.cs, 150);	// any reselection
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource tie_a\n"), std::string::npos);

	// Only the first 31 characters of the value are the name.
	static fake_counter named = make_counter("abcdefghijklmnopqrstuvwxyz01234", 5, 1000000,
						 CLOCK_SOURCE_IS_CONTINUOUS);
	EXPECT_EQ(host_run_setup("clocksource=", "abcdefghijklmnopqrstuvwxyz0123456789"), 1);
	clocksource_register(&named.cs);
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource abcdefghijklmnopqrstuvwxyz01234\n"),
		  std::string::npos);
	EXPECT_EQ(sysfs_override_clocksource("\n", 1), 1);
	host_log_take();
}

// A new watchdog of a higher rating measures every watched counter from
// a fresh baseline: its first check cannot report drift.
static fake_counter verify2 = make_counter("verify2", 90, 1000000000ULL,
					   CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);

TEST(ClocksourceAfterBoot, HigherRatedWatchdogTakesFreshBaselines)
{
	static fake_counter better = make_counter("better", 160, 1000000, CLOCK_SOURCE_IS_CONTINUOUS);
	int arms = arm_count;
	clocksource_register(&verify2.cs);
	EXPECT_EQ(arm_count, arms + 1);	// the stopped watchdog starts again
	watchdog_check(500000000, 0);
	EXPECT_TRUE(verify2.cs.flags & CLOCK_SOURCE_WATCHDOG);
	clocksource_register(&better.cs);
	EXPECT_FALSE(verify2.cs.flags & CLOCK_SOURCE_WATCHDOG);
	verify2.drift_ns += 200000000;
	watchdog_check(500000000, 0);
	EXPECT_FALSE(verify2.cs.flags & CLOCK_SOURCE_UNSTABLE);
	watchdog_check(500000000, 0);
	EXPECT_FALSE(verify2.cs.flags & CLOCK_SOURCE_UNSTABLE);
	host_log_take();
}

// A source its driver reported unstable sits on the watchdog's list even
// without needing verification; unregistered before the demotion runs,
// it must not come back into the registry.
TEST(ClocksourceAfterBoot, SourceUnregisteredBeforeItsDemotionStaysOut)
{
	static fake_counter flaky = make_counter("flaky", 170, 1000000, CLOCK_SOURCE_IS_CONTINUOUS);
	clocksource_register(&flaky.cs);
	EXPECT_NE(host_log_take().find("<6>Switching to clocksource flaky\n"), std::string::npos);
	clocksource_mark_unstable(&flaky.cs);
	clocksource_unregister(&flaky.cs);
	EXPECT_NE(host_log_take().find("Switching to clocksource"), std::string::npos);

	watchdog_check(500000000, 0);
	clocksource_watchdog_kthread(nullptr);
	EXPECT_EQ(flaky.cs.rating, 170) << "demoted after it left";
	char avail[4096];
	sysfs_show_available_clocksources(avail);
	EXPECT_EQ(std::string(avail).find("flaky"), std::string::npos) << avail;
	host_log_take();
}

// The watchdog stopped and started again while a run of its timer waited
// for the lock: the stale run must leave the new arming alone.
TEST(ClocksourceAfterBoot, StaleTimerRunAfterARestartDoesNotArmAgain)
{
	static fake_counter verify3 = make_counter("verify3", 80, 1000000000ULL,
						   CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
	clocksource_register(&verify3.cs);	// the watchdog runs again
	ASSERT_TRUE(timer_pending_now);
	timer_pending_now = false;	// it fires; its run waits for the lock...
	// ...while the demotion stops the watchdog and a registration starts it.
	clocksource_mark_unstable(&verify2.cs);
	clocksource_mark_unstable(&verify3.cs);
	clocksource_watchdog_kthread(nullptr);
	ASSERT_FALSE(timer_pending_now);
	clocksource_unregister(&verify3.cs);
	static fake_counter verify4 = make_counter("verify4", 70, 1000000000ULL,
						   CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
	int arms = arm_count;
	clocksource_register(&verify4.cs);
	ASSERT_EQ(arm_count, arms + 1);
	clocksource_watchdog(0);	// the stale run
	EXPECT_FALSE(armed_while_pending);
	EXPECT_EQ(arm_count, arms + 1);
	EXPECT_FALSE(verify4.cs.flags & CLOCK_SOURCE_WATCHDOG) << "the next run takes the baseline";
	armed_while_pending = false;
	host_log_take();
}
