// The clocks on the real machine: the boot date taken from the CMOS
// clock, and the periodic tick advancing jiffies and the clocks.
#include "asm/irqflags.h"
#include "asm/mc146818rtc.h"
#include "asm/processor.h"
#include "vorix/clockchips.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/timekeeping.h"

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
