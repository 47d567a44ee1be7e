// Calibrated busy-waiting: a counted loop by default, the time-stamp
// counter once it is known to be usable.
#include "asm/cpuinfo.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "vorix/config.h"
#include "vorix/delay.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"

static void delay_loop(unsigned long loops)
{
	__asm__ __volatile__("	test %0, %0\n"
			     "	jz 3f\n"
			     "	jmp 1f\n"
			     "	.balign 16\n"
			     "1:	dec %0\n"
			     "	jnz 1b\n"
			     "3:\n"
			     : "+r"(loops)
			     :
			     : "cc");
}

// Orders the counter read after earlier instructions on processors that
// need a fence for it.
static void rdtsc_barrier(void)
{
	if (boot_cpu_has(X86_FEATURE_MFENCE_RDTSC))
		__asm__ __volatile__("mfence" ::: "memory");
	else if (boot_cpu_has(X86_FEATURE_LFENCE_RDTSC))
		__asm__ __volatile__("lfence" ::: "memory");
}

static u32 read_tsc_low(void)
{
	rdtsc_barrier();
	return (u32)rdtsc();
}

// The wait is measured as the difference of two 32-bit readings, which is
// right across a wrap of the low half.
static void delay_tsc(unsigned long loops)
{
	preempt_disable();
	int cpu = smp_processor_id();
	u32 bclock = read_tsc_low();
	for (;;) {
		u32 now = read_tsc_low();
		if ((unsigned long)(now - bclock) >= loops)
			break;
		preempt_enable();
		cpu_relax();
		preempt_disable();

		// On another processor the counter may differ: keep what was
		// already waited and start a fresh reading there.
		if (unlikely(cpu != smp_processor_id())) {
			loops -= (now - bclock);
			cpu = smp_processor_id();
			bclock = read_tsc_low();
		}
	}
	preempt_enable();
}

static void (*delay_fn)(unsigned long) = delay_loop;

extern "C" void use_tsc_delay(void) { delay_fn = delay_tsc; }

extern "C" int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc();
		return 0;
	}
	return -1;
}

extern "C" void __delay(unsigned long loops) { delay_fn(loops); }

// xloops is the time scaled by 2^32 per second; callers keep xloops * 4
// below 2^32 (about a millisecond).
extern "C" void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = per_cpu(cpu_info, smp_processor_id()).loops_per_jiffy;
	// Until this processor's record is filled, the calibration value is
	// the only one there is.
	if (!lpj)
		lpj = loops_per_jiffy;
	u32 a = (u32)(xloops * 4), b = (u32)(lpj * (HZ / 4));
	__delay(((u64)a * b >> 32) + 1);
}

extern "C" void __udelay(unsigned long usecs) { __const_udelay(usecs * 0x000010c7); }
extern "C" void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * 0x00005); }
