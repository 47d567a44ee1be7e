// Delay-loop calibration: how many delay-loop iterations one tick takes.
#include "init/calibrate.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"

extern "C" {
unsigned long preset_lpj;
unsigned long lpj_fine;
extern unsigned long loops_per_jiffy;
void __delay(unsigned long loops);
int read_current_timer(unsigned long *timer_val);
}

static int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

#define DELAY_CALIBRATION_TICKS ((HZ < 100) ? 1 : (HZ / 100))
#define MAX_DIRECT_CALIBRATION_RETRIES 5

static inline bool ticks_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }

// Measure the timer's rate per tick directly, five times, keeping the
// attempts whose bounds agree within 12.5 %. Only the first calibration
// reports a failure: the other processors' calibrations print nothing.
static unsigned long calibrate_delay_direct(bool report)
{
	unsigned long pre_start, start, post_start;
	unsigned long pre_end, end, post_end;
	unsigned long good_timer_sum = 0, good_timer_count = 0;

	if (read_current_timer(&pre_start) < 0)
		return 0;

	for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		pre_start = 0;
		read_current_timer(&start);
		unsigned long s = jiffies;
		while (!ticks_after(jiffies, s + 1)) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		while (!ticks_after(jiffies, s + 1 + DELAY_CALIBRATION_TICKS)) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		unsigned long timer_rate_max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		unsigned long timer_rate_min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;

		if (pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3)) {
			good_timer_count++;
			good_timer_sum += timer_rate_max;
		}
	}

	if (good_timer_count)
		return good_timer_sum / good_timer_count;

	if (report)
		printk(KERN_WARNING "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
				    "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

#define LPS_PREC 8

static unsigned long calibrate_delay_classic(bool announce)
{
	unsigned long lpj = 1 << 12;

	if (announce)
		printk(KERN_INFO "Calibrating delay loop... ");
	while ((lpj <<= 1) != 0) {
		unsigned long ticks = jiffies;
		while (ticks == jiffies)
			;	/* wait for the start of a tick */
		ticks = jiffies;
		__delay(lpj);
		if (jiffies != ticks)
			break;
	}

	lpj >>= 1;
	unsigned long loopbit = lpj;
	int lps_precision = LPS_PREC;
	while (lps_precision-- && (loopbit >>= 1)) {
		lpj |= loopbit;
		unsigned long ticks = jiffies;
		while (ticks == jiffies)
			;
		ticks = jiffies;
		__delay(lpj);
		if (jiffies != ticks)
			lpj &= ~loopbit;
	}
	return lpj;
}

// 500 and 5 are 500000 and 5000 divided by the tick rate.
extern "C" void bogomips_text(char *buf, size_t size, unsigned long lpj)
{
	snprintf(buf, size, "%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ),
		 (lpj / (5000 / HZ)) % 100, lpj);
}

// Also run by every processor that comes online, after start-up. The
// shared value is written once, with the final result: a failed direct
// calibration must never leave it 0 for the other processors' delay
// loops and lock-up detectors.
extern "C" void calibrate_delay(void)
{
	static bool printed;
	unsigned long lpj;

	if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		printk(KERN_INFO "Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_direct(!printed)) != 0) {
		if (!printed)
			printk(KERN_INFO "Calibrating delay using timer specific routine.. ");
	} else {
		lpj = calibrate_delay_classic(!printed);
	}
	// The classic loop gives 0 when no tick ever ends a delay; the value
	// already there is then the better one.
	if (lpj)
		WRITE_ONCE(loops_per_jiffy, lpj);
	if (!printed) {
		char buf[64];
		bogomips_text(buf, sizeof(buf), loops_per_jiffy);
		printk(KERN_CONT "%s", buf);
	}
	printed = true;
}
