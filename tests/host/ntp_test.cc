// The NTP discipline behind adjtimex over a fake wall clock: validation and
// privilege, frequency and time-constant limits, the adjtime slew, the PLL
// and FLL updates (also after a gap long enough to overflow 64 bits), and
// leap-second insertion and deletion at midnight, and the CMOS clock's sync.
#include <gtest/gtest.h>

#include <cstring>

#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/timekeeping.h"
#include "vorix/timer.h"
#include "vorix/timex.h"

static bool privileged;
static hrtimer *leap;
static bool leap_armed;
static int cmos_writes;
static int cmos_fail;
static int timer_mods;
static timer_list *cmos_timer;

extern "C" {
DEFINE_SEQLOCK(xtime_lock);
timespec xtime;
volatile unsigned long jiffies;
int capable(int) { return privileged; }
void getnstimeofday(timespec *ts) { *ts = xtime; }
timespec current_kernel_time(void) { return xtime; }
void timekeeping_leap_insert(int leapsecond) { xtime.tv_sec += leapsecond; }
int update_persistent_clock(timespec) { return ++cmos_writes, cmos_fail; }
void hrtimer_init(hrtimer *timer, int, hrtimer_mode) { std::memset(timer, 0, sizeof(*timer)); }
void mutex_lock(mutex *) {}
void mutex_unlock(mutex *) {}
// Starting or cancelling a timer may reprogram the tick device, which
// reads the clock: under xtime_lock held for writing that reader spins.
static void expect_xtime_unlocked() { EXPECT_EQ(xtime_lock.sequence & 1, 0u) << "timer call under xtime_lock"; }
int hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta, hrtimer_mode mode)
{
	expect_xtime_unlocked();
	EXPECT_EQ(mode, HRTIMER_MODE_ABS);
	leap = timer;
	timer->_softexpires = tim;
	timer->_expires = tim + (ktime_t)delta;
	leap_armed = true;
	return 0;
}
int hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode) { return hrtimer_start_range_ns(timer, tim, 0, mode); }
int hrtimer_cancel(hrtimer *)
{
	expect_xtime_unlocked();
	return leap_armed ? (leap_armed = false, 1) : 0;
}
void init_timer_key(timer_list *timer, const char *, void *) { timer->entry.next = nullptr; }
int mod_timer(timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	cmos_timer = timer;
	timer_mods++;
	return 0;
}
}

static const long noon_2020_01_02 = 1577966400L;	/* 2020-01-02 12:00:00 UTC */

class Ntp : public ::testing::Test {
protected:
	void SetUp() override
	{
		privileged = true;
		xtime = {noon_2020_01_02, 0};
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		time_tai = 0;
		tick_usec = 10000;
		leap_armed = false;
		ntp_init();
		// Back to the boot defaults the test changes.
		timex t{};
		t.modes = ADJ_STATUS | ADJ_FREQUENCY | ADJ_TIMECONST | ADJ_MICRO;
		t.status = STA_UNSYNC;
		t.freq = 0;
		t.constant = -2;	/* 2 after the micro-mode +4 */
		(void)do_adjtimex(&t);
		leap_armed = false;
		host_log_take();
	}
	static int adj(timex &t) { return do_adjtimex(&t); }
	static void tick_seconds(int n)
	{
		for (int i = 0; i < n; i++) {
			xtime.tv_sec++;
			second_overflow((unsigned long)xtime.tv_sec);
		}
	}
	static long fire_leap()
	{
		EXPECT_TRUE(leap_armed);
		leap_armed = false;
		xtime.tv_sec = (long)(leap->_expires / NSEC_PER_SEC);
		return leap->function(leap);
	}
};

TEST_F(Ntp, ReadingIsFreeAndReportsUnsynchronisedClock)
{
	privileged = false;
	timex t{};
	EXPECT_EQ(adj(t), TIME_ERROR);
	EXPECT_TRUE(t.status & STA_UNSYNC);
	EXPECT_EQ(t.precision, 1);
	EXPECT_EQ(t.tolerance, 32768000);
	EXPECT_EQ(t.tick, 10000);
	EXPECT_EQ(t.maxerror, 16000000);
	EXPECT_EQ(t.time.tv_sec, noon_2020_01_02);
}

TEST_F(Ntp, RefusedCallsChangeNothing)
{
	struct {
		unsigned modes;
		bool priv;
		long tick;
		int result;
	} cases[] = {
		{ADJ_OFFSET_SINGLESHOT, false, 0, -EPERM},
		{ADJ_ADJTIME, true, 0, -EINVAL},	/* old adjtime without its offset bit */
		{ADJ_FREQUENCY, false, 0, -EPERM},
		{ADJ_TICK, true, 8999, -EINVAL},
		{ADJ_TICK, true, 11001, -EINVAL},
	};
	for (auto &c : cases) {
		privileged = c.priv;
		timex t{};
		t.modes = c.modes;
		t.offset = 1234;
		t.freq = 100 << 16;
		t.tick = c.tick;
		EXPECT_EQ(adj(t), c.result) << std::hex << c.modes;
	}
	privileged = true;
	timex r{};
	(void)adj(r);
	EXPECT_EQ(r.freq, 0);
	EXPECT_EQ(r.tick, 10000);

	// Reading the remaining slew needs no privilege.
	privileged = false;
	timex ro{};
	ro.modes = ADJ_OFFSET_SS_READ;
	EXPECT_EQ(adj(ro), TIME_ERROR);
	EXPECT_EQ(ro.offset, 0);
}

TEST_F(Ntp, FrequencyAndTimeConstantAreClamped)
{
	timex t{};
	t.modes = ADJ_FREQUENCY;
	t.freq = 600L << 16;
	(void)adj(t);
	EXPECT_EQ(t.freq, 500L << 16);
	t.freq = -(600L << 16);
	(void)adj(t);
	EXPECT_EQ(t.freq, -(500L << 16));
	t.freq = 12L << 16;
	(void)adj(t);
	EXPECT_EQ(t.freq, 12L << 16);

	struct {
		unsigned extra;
		long constant, stored;
	} tc[] = {{0, 12, 10}, {0, 3, 7}, {0, -9, 0}, {ADJ_NANO, 3, 3}, {ADJ_NANO, 11, 10}};
	for (auto &c : tc) {
		timex k{};
		k.modes = ADJ_TIMECONST | c.extra;
		k.constant = c.constant;
		(void)adj(k);
		EXPECT_EQ(k.constant, c.stored) << c.constant;
		timex m{};
		m.modes = ADJ_MICRO;
		(void)adj(m);
	}
}

// Values whose scaling overflows 64 bits still hit the limits: the
// wrapped product of each of these would land on an ordinary setting.
TEST_F(Ntp, HugeValuesSaturateAtTheLimits)
{
	timex f{};
	f.modes = ADJ_FREQUENCY;
	f.freq = (12L << 16) + (1L << 45);	/* x 65,536,000 wraps to 12 ppm */
	(void)adj(f);
	EXPECT_EQ(f.freq, 500L << 16);
	f.freq = -((12L << 16) + (1L << 45));
	(void)adj(f);
	EXPECT_EQ(f.freq, -(500L << 16));

	timex k{};
	k.modes = ADJ_TIMECONST;
	k.constant = 0x7fffffffffffffffL;	/* + 4 in microsecond mode */
	(void)adj(k);
	EXPECT_EQ(k.constant, 10);

	timex p{};
	p.modes = ADJ_STATUS;
	p.status = STA_PLL;
	EXPECT_EQ(adj(p), TIME_OK);
	p.modes = ADJ_OFFSET;
	p.offset = (1L << 61) + 1000;	/* x 1,000 wraps to 1 ms */
	(void)adj(p);
	EXPECT_EQ(p.offset, 500000);	/* the 0.5 s phase limit, in us */
	p.offset = -((1L << 61) + 1000);
	(void)adj(p);
	EXPECT_EQ(p.offset, -500000);

	// The error bound grows 500 us a second; from the largest value it
	// is clamped and the clock reads unsynchronised.
	timex e{};
	e.modes = ADJ_MAXERROR;
	e.maxerror = 0x7fffffffffffffffL;
	EXPECT_EQ(adj(e), TIME_OK);
	tick_seconds(1);
	timex r{};
	EXPECT_EQ(adj(r), TIME_ERROR);
	EXPECT_EQ(r.maxerror, 16000000);
}

TEST_F(Ntp, AdjtimeSlewsAtMost500MicrosecondsPerSecond)
{
	timex t{};
	t.modes = ADJ_OFFSET_SINGLESHOT;
	t.offset = 1200;
	(void)adj(t);
	EXPECT_EQ(t.offset, 0);	/* the previous slew */

	const u64 base = 1000000ULL << 32;
	u64 steps[3];
	for (auto &s : steps) {
		tick_seconds(1);
		s = tick_length - base;
	}
	EXPECT_EQ(steps[0], 500ULL << 32);
	EXPECT_EQ(steps[1], 500ULL << 32);
	EXPECT_EQ(steps[2], 200ULL << 32);
	tick_seconds(1);
	EXPECT_EQ(tick_length, base);

	t.modes = ADJ_OFFSET_SINGLESHOT;
	t.offset = -700;
	(void)adj(t);
	tick_seconds(1);
	EXPECT_EQ(tick_length, base - (500ULL << 32));
	timex ro{};
	ro.modes = ADJ_OFFSET_SS_READ;
	(void)adj(ro);
	EXPECT_EQ(ro.offset, -200);
}

TEST_F(Ntp, PhaseLockedLoopSlewsTheOffsetAndFrequencyLockAfterLongGaps)
{
	timex t{};
	t.modes = ADJ_STATUS;
	t.status = STA_PLL;
	EXPECT_EQ(adj(t), TIME_OK);

	t.modes = ADJ_OFFSET;
	t.offset = 1000;	/* us */
	(void)adj(t);
	EXPECT_EQ(t.offset, 1000);
	tick_seconds(1);
	timex r{};
	(void)adj(r);
	// A 16th of the phase (shift 2 + constant 2) goes each second.
	EXPECT_LT(r.offset, 1000);
	EXPECT_GT(r.offset, 900);
	EXPECT_EQ(r.status & STA_MODE, 0);

	// More than 2048 s later the FLL takes part.
	xtime.tv_sec += 3000;
	t.modes = ADJ_OFFSET;
	t.offset = 500;
	(void)adj(t);
	EXPECT_TRUE(t.status & STA_MODE);
	EXPECT_GT(t.freq, 0);

	// Nanosecond mode, constant 0, a long gap: the product no longer fits
	// 64 bits; the frequency saturates at the limit, with the right sign.
	t.modes = ADJ_NANO | ADJ_TIMECONST;
	t.constant = 0;
	(void)adj(t);
	xtime.tv_sec += 200000;
	t.modes = ADJ_OFFSET;
	t.offset = -400000000;
	(void)adj(t);
	EXPECT_EQ(t.freq, -(500L << 16));
	xtime.tv_sec += 200000;
	t.offset = 400000000;
	(void)adj(t);
	EXPECT_EQ(t.freq, 500L << 16);

	// The caller writes only the low byte of the status: read-only bits and
	// bits beyond the 16 status bits are not taken.
	timex s{};
	s.modes = ADJ_STATUS;
	s.status = (int)(0x80000000u | 0x10000 | STA_CLOCKERR | STA_PLL);
	EXPECT_EQ(adj(s), TIME_OK);
	EXPECT_EQ(s.status, STA_PLL | STA_NANO | STA_MODE);

	// Switching the PLL off resets the state (and the nanosecond mode).
	t.modes = ADJ_STATUS;
	t.status = 0;
	EXPECT_EQ(adj(t), TIME_OK);
	EXPECT_EQ(t.status, 0);
}

TEST_F(Ntp, LeapSecondInsertedAtMidnight)
{
	timex t{};
	t.modes = ADJ_STATUS;
	t.status = STA_INS;
	EXPECT_EQ(adj(t), TIME_INS);
	ASSERT_TRUE(leap_armed);
	EXPECT_EQ(leap->_expires, (ktime_t)(noon_2020_01_02 + 12 * 3600) * NSEC_PER_SEC);

	// An old adjtime call ignores the status bit it carries, so the
	// pending insertion keeps its timer.
	timex old{};
	old.modes = ADJ_OFFSET_SINGLESHOT | ADJ_STATUS;
	(void)adj(old);
	EXPECT_TRUE(leap_armed);
	EXPECT_EQ(time_state, TIME_INS);

	// 00:00:00 becomes 23:59:59 once more.
	EXPECT_EQ(fire_leap(), HRTIMER_RESTART);
	EXPECT_EQ(xtime.tv_sec, noon_2020_01_02 + 12 * 3600 - 1);
	EXPECT_EQ(time_state, TIME_OOP);
	EXPECT_EQ(host_log_take(), "<5>Clock: inserting leap second 23:59:60 UTC\n");
	EXPECT_EQ(time_tai, 0);

	leap_armed = true;	/* restarted by the callback's result */
	EXPECT_EQ(leap->_expires, (ktime_t)(noon_2020_01_02 + 12 * 3600 + 1) * NSEC_PER_SEC);
	EXPECT_EQ(fire_leap(), HRTIMER_NORESTART);
	EXPECT_EQ(time_tai, 1);
	EXPECT_EQ(time_state, TIME_WAIT);	/* the request bit is still set */
	EXPECT_EQ(host_log_take(), "");

	t.modes = ADJ_STATUS;
	t.status = 0;
	EXPECT_EQ(adj(t), TIME_OK);
	EXPECT_FALSE(leap_armed);
}

TEST_F(Ntp, LeapSecondDeletedAt235959)
{
	timex t{};
	t.modes = ADJ_STATUS;
	t.status = STA_DEL;
	EXPECT_EQ(adj(t), TIME_DEL);
	ASSERT_TRUE(leap_armed);
	EXPECT_EQ(leap->_expires, (ktime_t)(noon_2020_01_02 + 12 * 3600 - 1) * NSEC_PER_SEC);
	EXPECT_EQ(fire_leap(), HRTIMER_NORESTART);
	EXPECT_EQ(xtime.tv_sec, noon_2020_01_02 + 12 * 3600);	/* 23:59:59 skipped */
	EXPECT_EQ(time_tai, -1);
	EXPECT_EQ(time_state, TIME_WAIT);
	EXPECT_EQ(host_log_take(), "<5>Clock: deleting leap second 23:59:59 UTC\n");

	// Switching from delete to insert while one is pending re-arms.
	t.status = STA_INS;
	(void)adj(t);
	EXPECT_EQ(time_state, TIME_INS);
	EXPECT_TRUE(leap_armed);
	EXPECT_EQ(leap->_expires, (ktime_t)(noon_2020_01_02 + 36 * 3600) * NSEC_PER_SEC);
}

// A pending leap second's timer goes with its request, and a status
// change during the leap second itself keeps the timer for its end.
TEST_F(Ntp, LeapTimerFollowsTheRequest)
{
	timex t{};
	t.modes = ADJ_STATUS;
	t.status = STA_INS;
	EXPECT_EQ(adj(t), TIME_INS);
	ASSERT_TRUE(leap_armed);
	t.status = 0;
	EXPECT_EQ(adj(t), TIME_OK);
	EXPECT_FALSE(leap_armed);

	t.status = STA_INS;
	(void)adj(t);
	EXPECT_EQ(fire_leap(), HRTIMER_RESTART);
	ASSERT_EQ(time_state, TIME_OOP);
	ktime_t end = leap->_expires;
	leap_armed = true;	/* restarted by the callback's result */
	t.status = STA_INS;
	(void)adj(t);
	EXPECT_TRUE(leap_armed);
	EXPECT_EQ(leap->_expires, end);
	EXPECT_EQ(time_state, TIME_OOP);
	host_log_take();
}

TEST_F(Ntp, ReadBackOfTaiErrorsTimeAndFrequencyHold)
{
	timex t{};
	t.modes = ADJ_TAI;
	t.constant = 37;
	(void)adj(t);
	EXPECT_EQ(t.tai, 37);
	t.constant = 0;	/* not a valid offset: kept */
	(void)adj(t);
	EXPECT_EQ(t.tai, 37);

	t.modes = ADJ_MAXERROR | ADJ_ESTERROR;
	t.maxerror = 1234;
	t.esterror = 567;
	(void)adj(t);
	EXPECT_EQ(t.maxerror, 1234);
	EXPECT_EQ(t.esterror, 567);
	write_seqlock(&xtime_lock);
	ntp_clear();
	write_sequnlock(&xtime_lock);
	timex r{};
	(void)adj(r);
	EXPECT_EQ(r.maxerror, 16000000);
	EXPECT_EQ(r.esterror, 16000000);

	// The time comes back in the resolution the status asks for.
	xtime.tv_nsec = 123456789;
	(void)adj(r);
	EXPECT_EQ(r.time.tv_usec, 123456);
	r.modes = ADJ_NANO;
	(void)adj(r);
	EXPECT_EQ(r.time.tv_usec, 123456789);
	r.modes = ADJ_MICRO;
	(void)adj(r);
	xtime.tv_nsec = 0;

	// A synchronised clock reads its state, unless the clock is in error.
	t.modes = ADJ_STATUS;
	t.status = STA_PLL;
	EXPECT_EQ(adj(t), TIME_OK);
	time_status |= STA_CLOCKERR;
	timex c{};
	EXPECT_EQ(adj(c), TIME_ERROR);
	time_status &= ~STA_CLOCKERR;

	// Under a frequency hold an offset update after a long gap leaves the
	// frequency alone.
	t.status = STA_PLL | STA_FREQHOLD;
	(void)adj(t);
	xtime.tv_sec += 3000;
	t.modes = ADJ_OFFSET;
	t.offset = 500;
	(void)adj(t);
	EXPECT_EQ(t.freq, 0);
	EXPECT_FALSE(t.status & STA_MODE);
}

TEST_F(Ntp, CmosSyncCanBeTurnedOff)
{
	no_sync_cmos_clock = 1;
	int mods = timer_mods;
	timex t{};
	(void)adj(t);
	EXPECT_EQ(timer_mods, mods);
	no_sync_cmos_clock = 0;
	(void)adj(t);
	EXPECT_EQ(timer_mods, mods + 1);
}

TEST_F(Ntp, TickLengthFollowsTickAndFrequency)
{
	timex t{};
	t.modes = ADJ_TICK;
	t.tick = 9000;
	(void)adj(t);
	EXPECT_EQ(tick_nsec, 900000UL);
	EXPECT_EQ(tick_length, 900000ULL << 32);
	t.tick = 10000;
	t.modes = ADJ_TICK | ADJ_FREQUENCY;
	t.freq = 1L << 16;	/* 1 ppm: 1000 ns per second, 1 ns per interval */
	(void)adj(t);
	EXPECT_EQ(tick_length, 1000001ULL << 32);
}

// "ntp_tick_adj=" is a signed decimal count of nanoseconds.
TEST_F(Ntp, TickAdjustOptionIsSignedDecimalNanoseconds)
{
	const struct {
		const char *value;
		s64 ns;
	} cases[] = {{"250", 250}, {"-250", -250}, {"010", 10}, {"0x10", 0}};
	for (auto &c : cases) {
		ASSERT_EQ(host_run_setup("ntp_tick_adj=", c.value), 1);
		EXPECT_EQ(ntp_tick_adj, c.ns * (1LL << 32)) << c.value;
	}
	ntp_tick_adj = 0;
}

// The CMOS clock is written only near the middle of a second; the timer
// then waits about 11 minutes, or retries at the next half second when
// the write did not happen.
TEST_F(Ntp, CmosSyncAtHalfSecondsEvery659Seconds)
{
	struct {
		long nsec;
		int fail;
		bool written;
		timespec next;	// from now
	} cases[] = {
		{500000000, 0, true, {659, 999500076}},
		{500500000, 0, true, {659, 999000076}},	/* half a tick late still writes */
		{500500001, 0, false, {0, 999000075}},
		{100000000, 0, false, {0, 399500076}},
		{600000000, 0, false, {0, 899500076}},
		{500000000, 1, true, {0, 999500076}},	/* the chip refused */
	};
	timex t{};
	(void)adj(t);	/* starts the timer */
	ASSERT_NE(cmos_timer, nullptr);
	for (auto &c : cases) {
		xtime.tv_nsec = c.nsec;
		cmos_fail = c.fail;
		cmos_writes = 0;
		jiffies = 1000;
		cmos_timer->function(cmos_timer->data);
		EXPECT_EQ(cmos_writes, c.written ? 1 : 0) << c.nsec;
		EXPECT_EQ(cmos_timer->expires, 1000 + timespec_to_jiffies(&c.next)) << c.nsec;
	}
	cmos_fail = 0;
	xtime.tv_nsec = 0;
}
