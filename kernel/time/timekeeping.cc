// Wall-clock, monotonic and raw time. Each tick accumulates the elapsed
// cycles of the clock source in whole NTP intervals and steers the
// multiplier so that the accumulated time follows the NTP tick length;
// readers interpolate from the last update.
#include "asm/irqflags.h"
#include "kernel/time/tick-internal.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/nmi.h"
#include "vorix/stop_machine.h"
#include "vorix/timekeeping.h"

// One NTP interval is 1 ms; 10 is the tick-rate shift of 1000 Hz.
#define NTP_INTERVAL_NSEC 1000000ULL
#define NTP_SCALE_SHIFT 32
#define SHIFT_HZ 10

// The state of the clock in use, in three scales: cycle_interval is in cycles, xtime_interval,
// xtime_remainder and xtime_nsec are nanoseconds shifted left by shift, and ntp_error is
// nanoseconds shifted left by 32. A positive ntp_error means that the accumulated time lags the
// NTP time.
struct timekeeper {
	clocksource *clock;
	u32 shift;
	cycle_t cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u32 raw_interval;
	s64 xtime_nsec;
	s64 ntp_error;
	int ntp_error_shift;
	// The steered copy of the clock source's multiplier. Only this copy is adjusted, so raw time
	// keeps the unsteered rate.
	u32 mult;
};

static timekeeper tk;

extern "C" {
DEFINE_SEQLOCK(xtime_lock);
// Wall time at the last update. Adding wall_to_monotonic gives monotonic time, so whatever steps
// one must step the other by the opposite amount.
timespec xtime __aligned(16);
timespec wall_to_monotonic __aligned(16);
int timekeeping_suspended;
}
// Wall time including the cycles left over at the last update; the coarse readers return it
// without reading the hardware.
static timespec xtime_cache __aligned(16);
static timespec raw_time;
static timespec total_sleep_time;
static timespec timekeeping_suspend_time;

static void timekeeper_setup_internals(clocksource *clock)
{
	tk.clock = clock;
	clock->cycle_last = clock->read(clock);

	u64 ntpinterval = NTP_INTERVAL_NSEC << clock->shift;
	// Adding half the multiplier rounds to the nearest cycle count. At 3 ns per cycle (shift 8,
	// mult 768) an interval is 333,333 cycles or 999,999 ns, and the remainder is 1 ns, stored as
	// 256.
	u64 tmp = ntpinterval + clock->mult / 2;
	tmp /= clock->mult;
	// An interval of 0 cycles would keep the loop in update_wall_time from ever ending.
	if (tmp == 0)
		tmp = 1;

	tk.cycle_interval = tmp;
	tk.xtime_interval = tmp * clock->mult;
	tk.xtime_remainder = (s64)(ntpinterval - tk.xtime_interval);
	tk.raw_interval = (u32)((tmp * clock->mult) >> clock->shift);
	tk.xtime_nsec = 0;
	tk.shift = clock->shift;
	tk.ntp_error = 0;
	// Shifts a value scaled by the clock's shift up to the 32-bit scale of ntp_error.
	tk.ntp_error_shift = NTP_SCALE_SHIFT - (int)clock->shift;
	tk.mult = clock->mult;
}

static inline cycle_t clock_delta(clocksource *clock)
{
	// The mask makes the difference right across a counter wrap: for 32 bits, 0x10 after
	// 0xFFFFFFF0 gives 0x20.
	return (clock->read(clock) - clock->cycle_last) & clock->mask;
}

// Nanoseconds since the last update, by the steered multiplier.
static inline s64 timekeeping_get_ns(void)
{
	// The product must fit 64 bits, so updates have to come often enough to keep the delta small.
	return (s64)((clock_delta(tk.clock) * tk.mult) >> tk.shift);
}

// The same by the clock source's own multiplier.
static inline s64 timekeeping_get_ns_raw(void)
{
	clocksource *clock = tk.clock;
	return clocksource_cyc2ns(clock_delta(clock), clock->mult, clock->shift);
}

static inline void timespec_add_ns_slow(timespec *ts, u64 ns)
{
	timespec_add_ns(ts, ns);
}

// nsec is the time already elapsed but not yet in xtime; callers that have just brought xtime up
// to date pass 0.
extern "C" void update_xtime_cache(u64 nsec)
{
	xtime_cache = xtime;
	timespec_add_ns(&xtime_cache, nsec);
}

// Accumulates up to now; the writer lock is held.
static void timekeeping_forward_now(void)
{
	clocksource *clock = tk.clock;
	cycle_t cycle_now = clock->read(clock);
	cycle_t cycle_delta = (cycle_now - clock->cycle_last) & clock->mask;
	// Moving cycle_last together with the two additions below keeps the elapsed cycles from being
	// counted twice.
	clock->cycle_last = cycle_now;

	timespec_add_ns_slow(&xtime, (cycle_delta * tk.mult) >> tk.shift);
	timespec_add_ns_slow(&raw_time, (u64)clocksource_cyc2ns(cycle_delta, clock->mult, clock->shift));
}

static ktime_t timespec_to_ktime_clamped(long secs, s64 nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return (ktime_t)secs * NSEC_PER_SEC + nsecs;
}

extern "C" {
void getnstimeofday(timespec *ts)
{
	unsigned seq;
	s64 nsecs;

	WARN_ON_AT(timekeeping_suspended, "kernel/time/timekeeping", 120);
	// A writer may change xtime, cycle_last or the multiplier in mid-read, so the snapshot and the
	// counter read must both be inside the retry loop. The addition works on local values and can
	// wait until after it.
	do {
		seq = read_seqbegin(&xtime_lock);
		*ts = xtime;
		nsecs = timekeeping_get_ns();
	} while (read_seqretry(&xtime_lock, seq));
	timespec_add_ns(ts, (u64)nsecs);
}
EXPORT_SYMBOL(getnstimeofday);

void do_gettimeofday(timeval *tv)
{
	timespec now;
	getnstimeofday(&now);
	tv->tv_sec = now.tv_sec;
	tv->tv_usec = now.tv_nsec / 1000;
}
EXPORT_SYMBOL(do_gettimeofday);

ktime_t ktime_get_real(void)
{
	timespec now;
	getnstimeofday(&now);
	return timespec_to_ktime_clamped(now.tv_sec, now.tv_nsec);
}
EXPORT_SYMBOL(ktime_get_real);

ktime_t ktime_get(void)
{
	unsigned seq;
	long secs;
	s64 nsecs;

	WARN_ON_AT(timekeeping_suspended, "kernel/time/timekeeping", 143);
	do {
		seq = read_seqbegin(&xtime_lock);
		secs = xtime.tv_sec + wall_to_monotonic.tv_sec;
		nsecs = xtime.tv_nsec + wall_to_monotonic.tv_nsec;
		nsecs += timekeeping_get_ns();
	} while (read_seqretry(&xtime_lock, seq));
	// Clamps before multiplying, as a larger second count would overflow ktime_t. The nanosecond
	// sum may exceed one second; plain addition carries it.
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return (ktime_t)secs * NSEC_PER_SEC + nsecs;
}
EXPORT_SYMBOL(ktime_get);

s64 ktime_get_ns(void) { return ktime_get(); }

void ktime_get_ts(timespec *ts)
{
	unsigned seq;
	timespec tomono;
	s64 nsecs;

	WARN_ON_AT(timekeeping_suspended, "kernel/time/timekeeping", 165);
	do {
		seq = read_seqbegin(&xtime_lock);
		*ts = xtime;
		tomono = wall_to_monotonic;
		nsecs = timekeeping_get_ns();
	} while (read_seqretry(&xtime_lock, seq));
	// The three nanosecond parts can add up to more than a second, so the result is normalised.
	set_normalized_timespec(ts, ts->tv_sec + tomono.tv_sec, ts->tv_nsec + tomono.tv_nsec + nsecs);
}
EXPORT_SYMBOL(ktime_get_ts);

void getrawmonotonic(timespec *ts)
{
	unsigned seq;
	s64 nsecs;
	do {
		seq = read_seqbegin(&xtime_lock);
		nsecs = timekeeping_get_ns_raw();
		*ts = raw_time;
	} while (read_seqretry(&xtime_lock, seq));
	timespec_add_ns(ts, (u64)nsecs);
}
EXPORT_SYMBOL(getrawmonotonic);

timespec current_kernel_time(void)
{
	timespec now;
	unsigned seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		now = xtime_cache;
	} while (read_seqretry(&xtime_lock, seq));
	return now;
}
EXPORT_SYMBOL(current_kernel_time);

// Takes no part in the seqlock protocol: the caller must keep writers out to get seconds and
// nanoseconds of the same update.
timespec __current_kernel_time(void) { return xtime_cache; }

// Reads a single word, so there is no pair that could be torn and no retry loop.
unsigned long get_seconds(void) { return (unsigned long)xtime_cache.tv_sec; }

timespec get_monotonic_coarse(void)
{
	timespec now, mono;
	unsigned seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		now = xtime_cache;
		mono = wall_to_monotonic;
	} while (read_seqretry(&xtime_lock, seq));
	set_normalized_timespec(&now, now.tv_sec + mono.tv_sec, now.tv_nsec + mono.tv_nsec);
	return now;
}
EXPORT_SYMBOL(get_monotonic_coarse);

// Monotonic time stands still during suspend; adding the total sleep gives time since boot
// including it.
void monotonic_to_bootbased(timespec *ts) { *ts = timespec_add_safe(*ts, total_sleep_time); }
EXPORT_SYMBOL(monotonic_to_bootbased);

// Resume lowers wall_to_monotonic by the sleep and raises total_sleep_time by it, so their sum
// stays minus the boot time. Boot at 1000 s and 50 s asleep give -(-1050 + 50) = 1000.
void getboottime(timespec *ts)
{
	set_normalized_timespec(ts, -(wall_to_monotonic.tv_sec + total_sleep_time.tv_sec),
				-(wall_to_monotonic.tv_nsec + total_sleep_time.tv_nsec));
}
EXPORT_SYMBOL(getboottime);

int timekeeping_valid_for_hres(void)
{
	unsigned seq;
	int ret;
	do {
		seq = read_seqbegin(&xtime_lock);
		ret = (tk.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES) != 0;
	} while (read_seqretry(&xtime_lock, seq));
	return ret;
}
EXPORT_SYMBOL(timekeeping_valid_for_hres);

u64 timekeeping_max_deferment(void) { return tk.clock->max_idle_ns; }
EXPORT_SYMBOL(timekeeping_max_deferment);

int do_settimeofday(const timespec *tv)
{
	if ((unsigned long)tv->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	unsigned long flags;
	write_seqlock_irqsave(&xtime_lock, flags);
	// Brings xtime up to this moment first, so that the difference below is the true step and the
	// new time counts from the current cycle.
	timekeeping_forward_now();

	// Setting 160 s when xtime is 100 s and wall_to_monotonic is -90 s gives a step of 60 s and a
	// new offset of -150 s: monotonic time stays at 10 s.
	timespec ts_delta;
	ts_delta.tv_sec = tv->tv_sec - xtime.tv_sec;
	ts_delta.tv_nsec = tv->tv_nsec - xtime.tv_nsec;
	// Monotonic time does not jump with the wall clock.
	wall_to_monotonic = timespec_sub(wall_to_monotonic, ts_delta);
	xtime = *tv;
	update_xtime_cache(0);

	// The error was measured against the old time and must not steer the new one.
	tk.ntp_error = 0;
	ntp_clear();
	update_vsyscall(&xtime, tk.clock, tk.mult);
	write_sequnlock_irqrestore(&xtime_lock, flags);

	// Called after the lock is released: a time read on this processor inside the write section
	// would retry forever.
	clock_was_set();
	// The next CMOS synchronisation writes the whole date.
	vqx_full_rtc_update = 1;
	notify_cmos_timer();
	return 0;
}
EXPORT_SYMBOL(do_settimeofday);
}

// Runs under stop_machine instead of taking xtime_lock. The new source is enabled before the old
// one is disabled, so a failed enable leaves a working clock.
static int change_clocksource(void *data)
{
	clocksource *n = (clocksource *)data;
	clocksource *old = tk.clock;

	// The cycles so far belong to the old source and must be converted with its multiplier before
	// the state is replaced.
	timekeeping_forward_now();
	if (n->enable && n->enable(n) != 0)
		return 0;
	timekeeper_setup_internals(n);
	if (old->disable)
		old->disable(old);
	return 0;
}

extern "C" {
void timekeeping_notify(clocksource *clock)
{
	if (tk.clock == clock)
		return;
	// On failure the current clock stays in use.
	(void)stop_machine(change_clocksource, clock, nullptr);
	// Also reached when the switch failed; it only requests another look, and
	// tick_check_oneshot_change tests the current clock itself.
	tick_clock_notify();
}

// Moves both values by opposite whole seconds. cycle_last is not touched, so readers go on
// interpolating from the same point.
void timekeeping_warp_clock(long secs)
{
	unsigned long flags;
	write_seqlock_irqsave(&xtime_lock, flags);
	wall_to_monotonic.tv_sec -= secs;
	xtime.tv_sec += secs;
	update_xtime_cache(0);
	update_vsyscall(&xtime, tk.clock, tk.mult);
	write_sequnlock_irqrestore(&xtime_lock, flags);
}

// Takes no lock: the caller must hold xtime_lock for writing. Monotonic time does not see the
// step.
void timekeeping_leap_insert(int leapsecond)
{
	xtime.tv_sec += leapsecond;
	// The tick-resolution readers step with it: they must not read a
	// second ahead of the full ones until the next tick.
	xtime_cache.tv_sec += leapsecond;
	wall_to_monotonic.tv_sec -= leapsecond;
	update_vsyscall(&xtime, tk.clock, tk.mult);
}

// An architecture can override this. Zero means that the boot time is unknown, and
// timekeeping_init then uses the current wall time.
__attribute__((weak)) void read_boot_clock(timespec *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

void __init timekeeping_init(void)
{
	timespec now, boot;
	read_persistent_clock(&now);
	read_boot_clock(&boot);

	unsigned long flags;
	write_seqlock_irqsave(&xtime_lock, flags);
	ntp_init();

	clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	timekeeper_setup_internals(clock);

	xtime.tv_sec = now.tv_sec;
	xtime.tv_nsec = now.tv_nsec;
	raw_time.tv_sec = 0;
	raw_time.tv_nsec = 0;
	if (boot.tv_sec == 0 && boot.tv_nsec == 0) {
		boot.tv_sec = xtime.tv_sec;
		boot.tv_nsec = xtime.tv_nsec;
	}
	// With boot equal to the current time, monotonic time starts at 0. Normalising keeps the
	// nanoseconds positive: a boot time of 100.25 s is stored as -101 s and 750,000,000 ns.
	set_normalized_timespec(&wall_to_monotonic, -boot.tv_sec, -boot.tv_nsec);
	update_xtime_cache(0);
	total_sleep_time.tv_sec = 0;
	total_sleep_time.tv_nsec = 0;
	write_sequnlock_irqrestore(&xtime_lock, flags);
}

int timekeeping_suspend(void)
{
	unsigned long flags;
	read_persistent_clock(&timekeeping_suspend_time);

	write_seqlock_irqsave(&xtime_lock, flags);
	timekeeping_forward_now();
	// From here update_wall_time does nothing and the precise readers warn, until
	// timekeeping_resume clears the flag.
	timekeeping_suspended = 1;
	write_sequnlock_irqrestore(&xtime_lock, flags);

	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	return 0;
}

void hres_timers_resume(void);

int timekeeping_resume(void)
{
	unsigned long flags;
	timespec ts;
	read_persistent_clock(&ts);
	clocksource_resume();

	write_seqlock_irqsave(&xtime_lock, flags);
	// Sleep is added only if the persistent clock moved forward; otherwise time continues from
	// where it stopped. After 30 s asleep, wall time and total sleep gain 30 s and monotonic time
	// gains none.
	if (ts.tv_sec > timekeeping_suspend_time.tv_sec ||
	    (ts.tv_sec == timekeeping_suspend_time.tv_sec && ts.tv_nsec > timekeeping_suspend_time.tv_nsec)) {
		ts = timespec_sub(ts, timekeeping_suspend_time);
		xtime = timespec_add_safe(xtime, ts);
		wall_to_monotonic = timespec_sub(wall_to_monotonic, ts);
		total_sleep_time = timespec_add_safe(total_sleep_time, ts);
	}
	update_xtime_cache(0);
	// The counter may have stopped, reset or kept running during the sleep. Starting from its
	// present value avoids adding a meaningless delta or counting the sleep twice.
	tk.clock->cycle_last = tk.clock->read(tk.clock);
	tk.ntp_error = 0;
	// Must be cleared before the notifications below, since restarting a one-shot tick calls
	// ktime_get, which warns while the flag is set.
	timekeeping_suspended = 0;
	update_vsyscall(&xtime, tk.clock, tk.mult);
	write_sequnlock_irqrestore(&xtime_lock, flags);

	touch_softlockup_watchdog();
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	hres_timers_resume();
	return 0;
}
}

// A large error: estimate how the error will grow over the next intervals
// and pick a power-of-two adjustment that corrects it without overshoot.
static s64 timekeeping_bigadjust(s64 error, s64 *interval, s64 *offset)
{
	// The shift is 34, so error2 is in units of 4 ns. The loop counts how often it can be divided
	// by 4: 100 goes 25, 6, 1, 0 and gives a look_ahead of 4.
	s64 error2 = tk.ntp_error >> (NTP_SCALE_SHIFT + 22 - 2 * SHIFT_HZ);
	if (error2 < 0)
		error2 = -error2;
	int look_ahead;
	for (look_ahead = 0; error2 > 0; look_ahead++)
		error2 >>= 2;

	// Half the amount by which one NTP tick exceeds one accumulated interval, the same scale as
	// error. This part recurs on each tick, so only the rest is spread over 2^look_ahead
	// intervals.
	s64 tick_error = (s64)(tick_length >> (tk.ntp_error_shift + 1));
	tick_error -= (s64)(tk.xtime_interval >> 1);
	error = ((error - tick_error) >> look_ahead) + tick_error;

	s64 i = *interval;
	s64 mult = 1;
	if (error < 0) {
		error = -error;
		*interval = -*interval;
		*offset = -*offset;
		mult = -1;
	}
	int adj;
	// Finds the power of two that brings the error within one step: an error of 700 with an
	// interval of 100 goes 350, 175, 87 and gives 8. The caller's interval and offset are scaled
	// alike.
	for (adj = 0; error > i; adj++)
		error >>= 1;

	*interval <<= adj;
	*offset <<= adj;
	return mult << adj;
}

// Steers the multiplier so that the accumulated time follows tick_length.
static void timekeeping_adjust(s64 offset)
{
	// This is twice the error in shifted nanoseconds. One multiplier step changes an interval by
	// cycle_interval, so anything up to half a step is left alone.
	s64 error = tk.ntp_error >> (tk.ntp_error_shift - 1);
	s64 interval = (s64)tk.cycle_interval;
	s64 adj;

	if (error > interval) {
		// For a cycle_interval of 1000, an error of 3000 becomes 750 and one step is enough; 5000
		// becomes 1250 and goes to timekeeping_bigadjust.
		error >>= 2;
		if (likely(error <= interval))
			adj = 1;
		else
			adj = timekeeping_bigadjust(error, &interval, &offset);
	} else if (error < -interval) {
		error >>= 2;
		if (likely(error >= -interval)) {
			adj = -1;
			interval = -interval;
			offset = -offset;
		} else {
			adj = timekeeping_bigadjust(error, &interval, &offset);
		}
	} else {
		return;
	}

	tk.mult = (u32)((s64)tk.mult + adj);
	tk.xtime_interval = (u64)((s64)tk.xtime_interval + interval);
	// The leftover cycles will now be read with the new multiplier, so their change is taken out
	// here to keep time continuous: 40 cycles at 101 instead of 100 read 40 more, and xtime_nsec
	// drops by 40. interval and offset already carry the sign and size of adj.
	tk.xtime_nsec -= offset;
	tk.ntp_error -= (interval - offset) << tk.ntp_error_shift;
}

// Accumulates 2^shift intervals; returns the offset left over.
static cycle_t logarithmic_accumulation(cycle_t offset, int shift)
{
	clocksource *clock = tk.clock;
	u64 nsecps = (u64)NSEC_PER_SEC << tk.shift;

	offset -= tk.cycle_interval << shift;
	// offset shrinks by what cycle_last gains, so together they still mark the same counter
	// reading.
	clock->cycle_last += tk.cycle_interval << shift;

	tk.xtime_nsec += (s64)(tk.xtime_interval << shift);
	// Carries one second at a time, so that second_overflow is called for each second passed, even
	// in a large chunk.
	while ((u64)tk.xtime_nsec >= nsecps) {
		tk.xtime_nsec -= (s64)nsecps;
		xtime.tv_sec++;
		second_overflow((unsigned long)xtime.tv_sec);
	}

	u64 raw_nsecs = ((u64)tk.raw_interval << shift) + (u64)raw_time.tv_nsec;
	if (raw_nsecs >= (u64)NSEC_PER_SEC) {
		raw_time.tv_sec += (long)(raw_nsecs / NSEC_PER_SEC);
		raw_nsecs %= NSEC_PER_SEC;
	}
	raw_time.tv_nsec = (long)raw_nsecs;

	tk.ntp_error += (s64)(tick_length << shift);
	// Adds what NTP wanted and subtracts what was accumulated. The remainder cancels the rounding
	// of cycle_interval, so an unsteered clock with a tick of exactly 1 ms shows no error.
	tk.ntp_error -= (s64)((tk.xtime_interval + (u64)tk.xtime_remainder) << (tk.ntp_error_shift + shift));
	return offset;
}

// Takes no lock: xtime_lock must be held for writing.
extern "C" void update_wall_time(void)
{
	if (unlikely(timekeeping_suspended))
		return;

	clocksource *clock = tk.clock;
	cycle_t offset = (clock->read(clock) - clock->cycle_last) & clock->mask;
	tk.xtime_nsec = (s64)xtime.tv_nsec << tk.shift;

	// Largest chunks first, so a long gap costs O(log gap) passes.
	int shift = fls64(offset) - fls64(tk.cycle_interval);
	if (shift < 0)
		shift = 0;
	// Keeps tick_length << shift within 63 bits: for 1 ms scaled by 2^32 the limit is 11, or 2,048
	// intervals at once.
	int maxshift = 63 - fls64(tick_length);
	if (shift > maxshift)
		shift = maxshift;
	// With an interval of 1000 and an offset of 5500, shift starts at 3 and drops to 2; 4000 is
	// taken, then 1000 at shift 0, and 500 cycles are left over.
	while (offset >= tk.cycle_interval) {
		if (offset >= tk.cycle_interval << shift)
			offset = logarithmic_accumulation(offset, shift);
		if (offset < tk.cycle_interval << shift && shift > 0)
			shift--;
	}

	timekeeping_adjust((s64)offset);

	// The steering may have subtracted more than was there. Nanoseconds cannot be negative, so the
	// shortfall moves into ntp_error.
	if (unlikely(tk.xtime_nsec < 0)) {
		tk.ntp_error += (-tk.xtime_nsec) << tk.ntp_error_shift;
		tk.xtime_nsec = 0;
	}

	// Rounded up, so the time read never goes back at the next update.
	xtime.tv_nsec = (long)(tk.xtime_nsec >> tk.shift) + 1;
	// The rounding is booked as error rather than lost: at shift 8, 1000 becomes 4 ns, or 1024,
	// and the difference of -24 goes into ntp_error.
	tk.xtime_nsec -= (s64)xtime.tv_nsec << tk.shift;
	tk.ntp_error += tk.xtime_nsec << tk.ntp_error_shift;

	// Uses the multiplier after steering, matching the correction made in timekeeping_adjust.
	update_xtime_cache((offset * tk.mult) >> tk.shift);
	update_vsyscall(&xtime, tk.clock, tk.mult);
}
