// The NTP clock discipline: a phase- and frequency-locked loop steered by
// adjtimex, scheduled leap seconds, and the CMOS clock kept near system
// time. Its output is tick_length, the length of the next 1 ms interval in
// 32.32 fixed-point nanoseconds, which timekeeping follows. All state is
// changed under xtime_lock held for writing with interrupts off.
#include "asm/irqflags.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hrtimer.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/time_calls.h"
#include "vorix/timekeeping.h"
#include "vorix/timer.h"
#include "vorix/timex.h"
#include "vorix/uaccess.h"

#define NTP_SCALE_SHIFT 32
#define NTP_INTERVAL_FREQ 1000	/* 1 ms intervals */
#define USER_HZ 100
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAXPHASE 500000000L	/* ns */
#define MAXFREQ 500000L	/* ns per s (500 ppm) */
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MINSEC 256
#define MAXSEC 2048
#define MAXTC 10
#define NTP_PHASE_LIMIT 16000000L	/* us */
#define MAX_TICKADJ 500L	/* us per s */
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))	/* 16.16 ppm to 32.32 ns/s */
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV 34359739LL
// Half of the 999,848 ns tick.
#define HALF_TICK_NSEC 499924L

extern "C" {
unsigned long tick_usec = 10000;
unsigned long tick_nsec;
u64 tick_length;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
long time_tai;
s64 ntp_tick_adj;
int no_sync_cmos_clock;
}
static u64 tick_length_base;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq;
static long time_reftime;
static long time_adjust;
static hrtimer leap_timer;
static DEFINE_MUTEX(ntp_adjtimex_mutex);
static timer_list sync_cmos_timer;

// Arithmetic shift that rounds towards zero for negative values too.
static inline s64 shift_right(s64 x, int s) { return x < 0 ? -((-x) >> s) : x >> s; }

static inline s64 clamp_freq(s64 f)
{
	if (f > MAXFREQ_SCALED)
		return MAXFREQ_SCALED;
	if (f < -MAXFREQ_SCALED)
		return -MAXFREQ_SCALED;
	return f;
}

extern "C" void ntp_update_frequency(void)
{
	u64 second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;

	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;
	u64 new_base = second_length / NTP_INTERVAL_FREQ;
	tick_nsec = (unsigned long)(new_base >> NTP_SCALE_SHIFT);
	// The change applies at once, not only from the next second.
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

// The FLL's share of a frequency update, for long update intervals.
static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(time_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	time_status |= STA_MODE;
	return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

static void ntp_update_offset(long offset)
{
	if (!(time_status & STA_PLL))
		return;
	if (!(time_status & STA_NANO)) {
		// A product past 64 bits is past the limit too.
		long ns;
		offset = __builtin_mul_overflow(offset, NSEC_PER_USEC, &ns) ? (offset < 0 ? -MAXPHASE : MAXPHASE) : ns;
	}
	if (offset > MAXPHASE)
		offset = MAXPHASE;
	else if (offset < -MAXPHASE)
		offset = -MAXPHASE;

	long secs = xtime.tv_sec - time_reftime;
	if (unlikely(time_status & STA_FREQHOLD))
		secs = 0;
	time_reftime = xtime.tv_sec;

	s64 offset64 = offset;
	s64 freq_adj = ntp_update_offset_fll(offset64, secs);
	// The PLL term can exceed 64 bits after a long gap in nanosecond
	// mode; it only matters up to the frequency limit.
	s64 pll;
	int shift = NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + (int)time_constant);
	if (__builtin_mul_overflow(offset64, (s64)secs, &pll) || pll > (S64_MAX >> shift) || pll < (S64_MIN >> shift))
		pll = ((offset64 < 0) != (secs < 0)) ? -2 * MAXFREQ_SCALED : 2 * MAXFREQ_SCALED;
	else
		pll = (s64)((u64)pll << shift);
	freq_adj += pll;
	// Beyond twice the limit the sum is clamped the same way.
	if (freq_adj > 2 * MAXFREQ_SCALED)
		freq_adj = 2 * MAXFREQ_SCALED;
	else if (freq_adj < -2 * MAXFREQ_SCALED)
		freq_adj = -2 * MAXFREQ_SCALED;
	time_freq = clamp_freq(time_freq + freq_adj);
	time_offset = (offset64 << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

extern "C" {
void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
	ntp_update_frequency();
	tick_length = tick_length_base;
	time_offset = 0;
}

// Once per second crossed, from the accumulation.
void second_overflow(unsigned long)
{
	// Compared before adding, so that a bound near the largest long
	// cannot wrap below the limit.
	if (time_maxerror > NTP_PHASE_LIMIT - MAXFREQ / NSEC_PER_USEC) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	} else {
		time_maxerror += MAXFREQ / NSEC_PER_USEC;
	}

	tick_length = tick_length_base;
	s64 delta = shift_right(time_offset, SHIFT_PLL + (int)time_constant);
	time_offset -= delta;
	tick_length += (u64)delta;

	if (!time_adjust)
		return;
	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		tick_length += (u64)MAX_TICKADJ << NTP_SCALE_SHIFT;
		return;
	}
	if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		tick_length -= (u64)MAX_TICKADJ << NTP_SCALE_SHIFT;
		return;
	}
	tick_length += (u64)(((s64)time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT);
	time_adjust = 0;
}
}

// At the leap second; hard interrupt context.
static hrtimer_restart ntp_leap_second(hrtimer *timer)
{
	hrtimer_restart res = HRTIMER_NORESTART;
	int state;

	write_seqlock(&xtime_lock);
	state = time_state;
	switch (time_state) {
	case TIME_OK:
		break;
	case TIME_INS:
		timekeeping_leap_insert(-1);
		time_state = TIME_OOP;
		timer->_expires += NSEC_PER_SEC;
		timer->_softexpires += NSEC_PER_SEC;
		res = HRTIMER_RESTART;
		break;
	case TIME_DEL:
		timekeeping_leap_insert(1);
		time_tai--;
		time_state = TIME_WAIT;
		break;
	case TIME_OOP:
		time_tai++;
		time_state = TIME_WAIT;
		[[fallthrough]];
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}
	write_sequnlock(&xtime_lock);

	if (state == TIME_INS)
		printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
	else if (state == TIME_DEL)
		printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
	return res;
}

// The leap timer start a status change asks for. It is made only after
// xtime_lock is dropped: starting the timer may reprogram the tick device,
// which reads the clock, and a reader spins while that lock is held for
// writing.
struct leap_start {
	bool start;	/* at expiry */
	bool restart;	/* at the timer's own expiry: a leap second in progress */
	ktime_t expiry;
};

// Moves to the state of the request in the status, from now (seconds).
static void arm_leap(long sec, leap_start *ls)
{
	if (time_status & STA_INS) {
		time_state = TIME_INS;
		sec += 86400 - sec % 86400;	/* next midnight UTC */
	} else if (time_status & STA_DEL) {
		time_state = TIME_DEL;
		sec += 86400 - (sec + 1) % 86400;	/* 23:59:59 UTC */
	} else {
		return;
	}
	ls->start = true;
	ls->expiry = (ktime_t)sec * NSEC_PER_SEC;
}

static void process_adj_status(const timex *txc, const timespec *ts, leap_start *ls)
{
	if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
	}
	// Switching the PLL on starts its reference from now.
	if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
		time_reftime = xtime.tv_sec;
	// Only the low byte is the caller's: the bits above the 16 status bits
	// mean nothing and are not kept either.
	time_status &= STA_RONLY;
	time_status |= txc->status & 0x00ff;

	switch (time_state) {
	case TIME_OK:
		arm_leap(ts->tv_sec, ls);
		break;
	case TIME_INS:
	case TIME_DEL:
		time_state = TIME_OK;
		arm_leap(ts->tv_sec, ls);
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		else
			arm_leap(ts->tv_sec, ls);
		break;
	case TIME_OOP:
		ls->restart = true;
		break;
	}
}

static void process_adjtimex_modes(timex *txc, const timespec *ts, leap_start *ls)
{
	if (txc->modes & ADJ_STATUS)
		process_adj_status(txc, ts, ls);
	if (txc->modes & ADJ_NANO)
		time_status |= STA_NANO;
	if (txc->modes & ADJ_MICRO)
		time_status &= ~STA_NANO;
	if (txc->modes & ADJ_FREQUENCY) {
		s64 freq;
		if (__builtin_mul_overflow((s64)txc->freq, PPM_SCALE, &freq))
			freq = txc->freq < 0 ? -MAXFREQ_SCALED : MAXFREQ_SCALED;
		time_freq = clamp_freq(freq);
	}
	if (txc->modes & ADJ_MAXERROR)
		time_maxerror = txc->maxerror;
	if (txc->modes & ADJ_ESTERROR)
		time_esterror = txc->esterror;
	if (txc->modes & ADJ_TIMECONST) {
		time_constant = txc->constant;
		if (!(time_status & STA_NANO))
			time_constant = time_constant > MAXTC ? MAXTC : time_constant + 4;
		if (time_constant > MAXTC)
			time_constant = MAXTC;
		if (time_constant < 0)
			time_constant = 0;
	}
	if ((txc->modes & ADJ_TAI) && txc->constant > 0)
		time_tai = txc->constant;
	if (txc->modes & ADJ_OFFSET)
		ntp_update_offset(txc->offset);
	if (txc->modes & ADJ_TICK)
		tick_usec = (unsigned long)txc->tick;
	if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_update_frequency();
}

extern "C" {
int do_adjtimex(timex *txc)
{
	timespec ts;
	int result;
	leap_start ls = {};

	// Nothing changes when the call is refused.
	if (txc->modes & ADJ_ADJTIME) {
		if (!(txc->modes & ADJ_OFFSET))
			return -EINVAL;
		if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
			return -EINVAL;
	}

	// One caller at a time from the cancel to the start of the leap
	// timer, so that a start never lands on another caller's state.
	mutex_guard guard(&ntp_adjtimex_mutex);
	// Only here: the old adjtime call ignores the status and would leave
	// a pending leap second without its timer.
	if (!(txc->modes & ADJ_ADJTIME) && (txc->modes & ADJ_STATUS) && time_state != TIME_OK)
		(void)hrtimer_cancel(&leap_timer);

	getnstimeofday(&ts);
	unsigned long flags;
	write_seqlock_irqsave(&xtime_lock, flags);

	if (txc->modes & ADJ_ADJTIME) {
		long save_adjust = time_adjust;
		if (!(txc->modes & ADJ_NANO)) {
			time_adjust = txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, &ts, &ls);
		txc->offset = (long)shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(time_status & STA_NANO))
			txc->offset /= NSEC_PER_USEC;
	}

	result = time_state;
	if (time_status & (STA_UNSYNC | STA_CLOCKERR))
		result = TIME_ERROR;
	txc->freq = (long)shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = (long)(MAXFREQ_SCALED / PPM_SCALE);
	txc->tick = (long)tick_usec;
	txc->tai = (int)time_tai;
	txc->ppsfreq = txc->jitter = 0;
	txc->shift = 0;
	txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
	bool nano = time_status & STA_NANO;
	write_sequnlock_irqrestore(&xtime_lock, flags);

	if (ls.start)
		(void)hrtimer_start(&leap_timer, ls.expiry, HRTIMER_MODE_ABS);
	else if (ls.restart)
		(void)hrtimer_start_expires(&leap_timer, HRTIMER_MODE_ABS);

	txc->time.tv_sec = ts.tv_sec;
	txc->time.tv_usec = ts.tv_nsec;
	if (!nano)
		txc->time.tv_usec /= NSEC_PER_USEC;

	notify_cmos_timer();
	return result;
}

long sys_adjtimex(timex *txc_p)
{
	timex txc;

	if (copy_from_user(&txc, txc_p, sizeof(timex)))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	// The record goes back even when the call was refused.
	return copy_to_user(txc_p, &txc, sizeof(timex)) ? -EFAULT : ret;
}
}

// Writes system time into the CMOS clock at the middle of a second (the
// chip's update point), then every 659.5 s; a missed write retries at the
// next half second.
static void sync_cmos_clock(unsigned long)
{
	timespec now, next;
	int fail = 1;

	getnstimeofday(&now);
	long diff = now.tv_nsec - NSEC_PER_SEC / 2;
	if (diff < 0)
		diff = -diff;
	if (diff <= (long)tick_nsec / 2)
		fail = update_persistent_clock(now);

	next.tv_nsec = (NSEC_PER_SEC / 2) - now.tv_nsec - HALF_TICK_NSEC;
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	next.tv_sec = fail ? 0 : 659;
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= NSEC_PER_SEC;
	}
	(void)mod_timer(&sync_cmos_timer, jiffies + timespec_to_jiffies(&next));
}

extern "C" {
void notify_cmos_timer(void)
{
	if (!no_sync_cmos_clock)
		(void)mod_timer(&sync_cmos_timer, jiffies + 1);
}
EXPORT_SYMBOL(notify_cmos_timer);

void ntp_init(void)
{
	ntp_clear();
	hrtimer_init(&leap_timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	leap_timer.function = ntp_leap_second;
	// It takes xtime_lock itself, from the timer interrupt.
	leap_timer.irqsafe = 1;
	setup_timer(&sync_cmos_timer, sync_cmos_clock, 0);
}
}

// "ntp_tick_adj=": signed decimal nanoseconds.
static int __init ntp_tick_adj_setup(char *str)
{
	ntp_tick_adj = (s64)simple_strtol(str, nullptr, 10);
	ntp_tick_adj <<= NTP_SCALE_SHIFT;
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
