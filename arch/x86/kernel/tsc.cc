// The time-stamp counter: its frequency, the "tsc" clock source, the
// nanosecond scheduler clock, and the counter's demotion when it proves
// unusable. The calibration against the PIT (and the HPET or PM timer)
// is at the end.
#include "asm/cpuinfo.h"
#include "asm/cpufeature.h"
#include "asm/hpet.h"
#include "asm/i8253.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/msr.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "asm/tsc.h"
#include "asm/x86_init.h"
#include "vorix/acpi_pmtmr.h"
#include "vorix/clocksource.h"
#include "vorix/cpufreq.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" {
// Zero means that no rate is known. tsc_init() then marks the counter unstable and leaves without
// registering the clock source.
unsigned int tsc_khz;
unsigned int cpu_khz;
// Three states: -1 until tsc_init() takes the counter into use, 0 from then on, and 1 when "notsc"
// was given.
int tsc_disabled = -1;
int tsc_clocksource_reliable;
// Nanoseconds per cycle for each processor, shifted left by CYC2NS_SCALE_FACTOR: a 2,000,000 kHz
// counter gets half of 1 << CYC2NS_SCALE_FACTOR. It belongs with the offset below, and the two
// must change together.
unsigned long cyc2ns[NR_CPUS];
u64 cyc2ns_offset[NR_CPUS];
extern unsigned long lpj_fine;
extern unsigned long loops_per_jiffy;
void use_tsc_delay(void);
int apic_is_clustered_box(void);
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
}

// Goes from 0 to 1 and is not cleared again here.
static int tsc_unstable;
static u64 cyc2ns_suspend;

u64 native_read_tsc(void) { return rdtsc(); }

extern "C" unsigned long long native_sched_clock(void) { return __native_sched_clock(smp_processor_id()); }

extern "C" unsigned long long sched_clock(void) __attribute__((alias("native_sched_clock")));

extern "C" void set_cyc2ns_scale(unsigned long khz, int cpu)
{
	unsigned long flags;
	// Scale and offset are two separate stores. An interrupt on this processor that read the clock
	// between them would combine a new scale with an old offset.
	local_irq_save(flags);
	sched_clock_idle_sleep_event();

	int this_cpu = smp_processor_id();
	u64 tsc_now = rdtsc();
	u64 ns_now = __cycles_2_ns(tsc_now, cyc2ns[this_cpu], cyc2ns_offset[this_cpu]);
	if (khz) {
		// The offset keeps the clock from jumping at the change.
		cyc2ns[cpu] = (1000000UL << CYC2NS_SCALE_FACTOR) / khz;
		// If the clock stands at 5000 ns and the new scale alone gives 8000, the offset becomes
		// -3000, held modulo 2^64, and the sum is 5000 again.
		cyc2ns_offset[cpu] = ns_now - __cycles_2_ns(tsc_now, cyc2ns[cpu], 0);
	}

	sched_clock_idle_wakeup_event(0);
	local_irq_restore(flags);
}

static cycle_t read_tsc(clocksource *cs);
static void resume_tsc(clocksource *cs);
static cycle_t vread_tsc(void) { return rdtsc(); }

// mult stays zero until just before registration in tsc_init(); mark_tsc_unstable() relies on that
// to tell the two phases apart.
static clocksource clocksource_tsc = {
	.name = "tsc",
	.rating = 300,
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
	.vread = vread_tsc,
	.resume = resume_tsc,
};

// A processor whose counter lags another's does not move time backwards.
static cycle_t read_tsc(clocksource *cs)
{
	// With cycle_last at 1000, a lagging counter that reads 990 yields 1000, so the unsigned
	// difference the timekeeper takes is 0 and not a huge number.
	cycle_t ret = rdtsc();
	return ret >= cs->cycle_last ? ret : cs->cycle_last;
}

// The counter may restart from a low value after a suspend. With the old cycle_last kept,
// read_tsc() would return that one value until the counter caught up.
static void resume_tsc(clocksource *cs) { cs->cycle_last = 0; }

extern "C" {
void save_sched_clock_state(void)
{
	if (!sched_clock_stable)
		return;
	cyc2ns_suspend = sched_clock();
}

// The clock resumes where it stopped.
void restore_sched_clock_state(void)
{
	if (!sched_clock_stable)
		return;
	unsigned long flags;
	local_irq_save(flags);
	// With a zero offset sched_clock() gives the bare scaled counter. If 9000 was saved and the
	// counter now gives 200, the offset is 8800 and the clock goes on from 9000. One offset serves
	// all processors, which presumes counters in step.
	cyc2ns_offset[smp_processor_id()] = 0;
	u64 offset = cyc2ns_suspend - sched_clock();
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			cyc2ns_offset[cpu] = offset;
	local_irq_restore(flags);
}

void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	sched_clock_stable = 0;
	printk(KERN_INFO "Marking TSC unstable due to %s\n", reason);
	// A non-zero mult means tsc_init() has reached registration, so the clock source core must do
	// the demotion. Before that, editing the structure is enough, and it is later registered with
	// the lowest rating.
	if (clocksource_tsc.mult) {
		clocksource_mark_unstable(&clocksource_tsc);
	} else {
		clocksource_tsc.flags |= CLOCK_SOURCE_UNSTABLE;
		clocksource_tsc.rating = 0;
	}
}

int check_tsc_unstable(void) { return tsc_unstable; }

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	// Tested ahead of the constant rate and "tsc=reliable", so neither of them can override a
	// clustered machine.
	if (apic_is_clustered_box())
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || tsc_clocksource_reliable)
		return 0;
	// Intel processors keep their counters in step.
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL) {
		// A single possible processor has no other counter to disagree with, so only two or more
		// count as unsynchronized.
		unsigned possible = 0;
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			possible += cpu_possible(cpu);
		if (possible > 1)
			return 1;
	}
	return 0;
}

int recalibrate_cpu_khz(void) { return -ENODEV; }
}

static int __init tsc_setup(char *str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	return 1;
}
__setup("tsc=", tsc_setup);

// Calibration and the nanosecond scales are still set up after this option; tsc_init() stops short
// of the TSC delay loop and the clock source.
static int __init notsc_setup(char *)
{
	printk(KERN_WARNING "notsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely.\n");
	tsc_disabled = 1;
	return 1;
}
__setup("notsc", notsc_setup);

// Frequency changes scale the delay loop and, unless the counter runs at a
// constant rate, make it useless as a clock.
static unsigned int ref_freq;
static unsigned long loops_per_jiffy_ref;
static unsigned long tsc_khz_ref;

static int time_cpufreq_notifier(notifier_block *, unsigned long val, void *data)
{
	cpufreq_freqs *freq = (cpufreq_freqs *)data;
	if (cpu_has(&per_cpu(cpu_info, freq->cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;

	unsigned long *lpj = (freq->flags & CPUFREQ_CONST_LOOPS) ? &boot_cpu_data.loops_per_jiffy
								   : &per_cpu(cpu_info, freq->cpu).loops_per_jiffy;
	// The first notification fixes the reference values. Later results are computed from these and
	// not from the previous result, so rounding errors do not add up.
	if (!ref_freq) {
		ref_freq = freq->old;
		loops_per_jiffy_ref = *lpj;
		tsc_khz_ref = tsc_khz;
	}
	// The loop count goes up before the processor speeds up and down only after it has slowed, so
	// a delay may run long during the change but not short. From 1,000,000 to 2,000,000 kHz it
	// doubles at PRECHANGE; on the way back it halves at POSTCHANGE.
	if ((val == CPUFREQ_PRECHANGE && freq->old < freq->new_freq) ||
	    (val == CPUFREQ_POSTCHANGE && freq->old > freq->new_freq) || val == CPUFREQ_RESUMECHANGE) {
		*lpj = (unsigned long)((u64)loops_per_jiffy_ref * freq->new_freq / ref_freq);
		// The product needs 64 bits: 2,000,000 times 2,000,000 is far beyond 32.
		tsc_khz = (unsigned int)((u64)tsc_khz_ref * freq->new_freq / ref_freq);
		if (!(freq->flags & CPUFREQ_CONST_LOOPS))
			mark_tsc_unstable("cpufreq changes");
	}
	set_cyc2ns_scale(tsc_khz, (int)freq->cpu);
	return 0;
}

static notifier_block time_cpufreq_notifier_block = {
	.notifier_call = time_cpufreq_notifier,
	.next = nullptr,
	.priority = 0,
};

static int __init cpufreq_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	cpufreq_register_notifier(&time_cpufreq_notifier_block, CPUFREQ_TRANSITION_NOTIFIER);
	return 0;
}
core_initcall(cpufreq_tsc);

static int __init dmi_mark_tsc_unstable(const dmi_system_id *d)
{
	printk(KERN_NOTICE "%s detected: marking TSC unstable.\n", d->ident);
	// tsc_init() scans the table before it calls check_tsc_unstable(), so a match gets the clock
	// source registered with rating 0.
	tsc_unstable = 1;
	return 0;
}

static const dmi_system_id bad_tsc_dmi_table[] __initconst = {
	{
		.callback = dmi_mark_tsc_unstable,
		.ident = "IBM Thinkpad 380XD",
		.matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2635FA0")},
		.driver_data = nullptr,
	},
	{},
};

#define MSR_K7_EVNTSEL0 0xc0010000
#define MSR_K7_PERFCTR0 0xc0010004

// The core clock of an AMD processor whose TSC runs at a constant rate,
// counted by a performance counter over 100,000,000 TSC cycles.
static unsigned long __init calibrate_cpu(void)
{
	unsigned i;
	u64 evntsel3 = 0, pmc3 = 0;
	for (i = 0; i < 4; i++)
		if (reserve_perfctr_nmi(MSR_K7_PERFCTR0 + i))
			break;
	// The loop leaves i at the counter it reserved, or at 4 when all were taken. In that case
	// counter 3 is borrowed: its state is saved here and put back afterwards.
	unsigned no_ctr_free = (i == 4);
	if (no_ctr_free) {
		printk(KERN_WARNING "Warning: AMD perfctrs busy ... cpu_khz value may be incorrect.\n");
		i = 3;
		rdmsrl(MSR_K7_EVNTSEL0 + 3, evntsel3);
		// Stopped before its count is read, so that the saved value is the final one.
		wrmsrl(MSR_K7_EVNTSEL0 + 3, 0);
		rdmsrl(MSR_K7_PERFCTR0 + 3, pmc3);
	} else {
		reserve_evntsel_nmi(MSR_K7_EVNTSEL0 + i);
	}

	unsigned long flags;
	local_irq_save(flags);
	wrmsrl(MSR_K7_PERFCTR0 + i, 0);
	wrmsrl(MSR_K7_EVNTSEL0 + i, 1 << 22 | 3 << 16 | 0x76);
	u64 tsc_start = rdtsc(), tsc_now, pmc_now;
	do {
		rdmsrl(MSR_K7_PERFCTR0 + i, pmc_now);
		tsc_now = rdtsc();
	} while ((s32)(tsc_now - tsc_start) < 100000000);
	local_irq_restore(flags);

	if (no_ctr_free) {
		// Stop the counter first, then restore the count, and write the event select last, since
		// that may set it running again.
		wrmsrl(MSR_K7_EVNTSEL0 + 3, 0);
		wrmsrl(MSR_K7_PERFCTR0 + 3, pmc3);
		wrmsrl(MSR_K7_EVNTSEL0 + 3, evntsel3);
	} else {
		release_perfctr_nmi(MSR_K7_PERFCTR0 + i);
		release_evntsel_nmi(MSR_K7_EVNTSEL0 + i);
	}
	// 150,000,000 counts over 100,000,000 TSC cycles at 2,000,000 kHz give 3,000,000 kHz.
	return (unsigned long)(pmc_now * tsc_khz / (tsc_now - tsc_start));
}

extern "C" void __init tsc_init(void)
{
	x86_init.timers.tsc_pre_init();
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;

	tsc_khz = (unsigned int)x86_platform.calibrate_tsc();
	cpu_khz = tsc_khz;
	if (!tsc_khz) {
		mark_tsc_unstable("could not calculate TSC khz");
		return;
	}

	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_data.vendor == X86_VENDOR_AMD) {
		// A counter that never moved (a hypervisor without one) measured
		// nothing: the core then stays at the counter's rate.
		unsigned int core_khz = (unsigned int)calibrate_cpu();
		if (core_khz)
			cpu_khz = core_khz;
	}

	printk("Detected %lu.%03lu MHz processor.\n", (unsigned long)cpu_khz / 1000,
	       (unsigned long)cpu_khz % 1000);

	// The scale converts counter cycles, which tick at tsc_khz whatever
	// the core clock runs at.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			set_cyc2ns_scale(tsc_khz, cpu);

	if (tsc_disabled > 0)
		return;

	tsc_disabled = 0;
	// Counter cycles per jiffy: 2,000,000 kHz with HZ at 250 gives 8,000,000. The cast comes first
	// because the product passes 32 bits above about 4.29 GHz.
	lpj_fine = (unsigned long)tsc_khz * 1000 / HZ;
	use_tsc_delay();

	// This scan and the synchronization test must both precede the check_tsc_unstable() call
	// below, which sets the rating used for registration.
	dmi_check_system(bad_tsc_dmi_table);
	if (unsynchronized_tsc())
		mark_tsc_unstable("TSCs unsynchronized");
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;

	clocksource_tsc.mult = clocksource_khz2mult(tsc_khz, clocksource_tsc.shift);
	if (tsc_clocksource_reliable)
		clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	if (check_tsc_unstable()) {
		clocksource_tsc.rating = 0;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_IS_CONTINUOUS;
	}
	clocksource_register(&clocksource_tsc);
}

// ---- Calibration ---------------------------------------------------------

#define MAX_QUICK_PIT_MS 25
// At the PIT's 1,193,182 Hz this is 116 steps of 256 ticks, so the expected high byte, 0xff - i,
// stays well above zero.
#define MAX_QUICK_PIT_ITERATIONS (MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256)
#define CAL_MS 10
#define CAL_LATCH (PIT_TICK_RATE / (1000 / CAL_MS))
#define CAL_PIT_LOOPS 1000
#define CAL2_MS 50
// 59,659 counts, which still fits the PIT's 16-bit counter.
#define CAL2_LATCH (PIT_TICK_RATE / (1000 / CAL2_MS))
#define CAL2_PIT_LOOPS 5000
#define SMI_TRESHOLD 50000
#define ACPI_PM_OVRRUN (1 << 24)
// The largest value there is, so a failed run loses every comparison for the minimum.
#define NOT_MEASURED (~0UL)

// The low byte is read and dropped; the high byte is compared.
static inline int pit_verify_msb(unsigned char val)
{
	// Port 0x42 delivers low and high byte in turn. Dropping one of the two reads would swap the
	// bytes for all later calls.
	inb(0x42);
	return inb(0x42) == val;
}

// Spins while the high byte equals val. *tscp is the time of the last matching read and *deltap
// the span up to the first mismatch, that is, how uncertain the moment of change is.
static inline int pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	int count;
	u64 tsc = 0;
	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		tsc = rdtsc();
	}
	*deltap = (unsigned long)(rdtsc() - tsc);
	*tscp = tsc;
	// A few matching reads show the expected byte was really seen.
	return count > 5;
}

static unsigned long quick_pit_calibrate(void)
{
	outb((u8)((inb(0x61) & ~0x02) | 0x01), 0x61);
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);
	pit_verify_msb(0);

	u64 tsc, delta;
	unsigned long d1, d2;
	int i;
	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (i = 1; i <= (int)MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb((unsigned char)(0xff - i), &delta, &d2))
				break;
			// Cycles from the end of byte 0xff to the end of byte 0xff - i. The test below wants
			// the combined uncertainty under 1/2048 of this: 20,480,000 cycles need d1 + d2 below
			// 10,000.
			delta -= tsc;
			// Error still above about 500 ppm: keep counting.
			if (d1 + d2 >= delta >> 11)
				continue;
			// The PIT must now show the very next byte. If it has moved further, something held
			// the processor up and the timing is worthless.
			if (!pit_verify_msb((unsigned char)(0xfe - i)))
				break;
			goto success;
		}
	}
	printk("Fast TSC calibration failed\n");
	return 0;

success:
	// Each edge is taken to lie midway in its uncertain span, so the interval shifts by half the
	// difference. With d1 at 4000 and d2 at 3000 that is -500, hence the signed cast.
	delta += (s64)(d2 - d1) / 2;
	delta *= PIT_TICK_RATE;
	// The interval lasted i * 256 PIT ticks; cycles times ticks per second, over ticks times 1000,
	// is kHz. Multiplying first keeps the precision.
	delta /= (u64)i * 256 * 1000;
	printk("Fast TSC calibration using PIT\n");
	return (unsigned long)delta;
}

// A count-down of latch PIT counts timed by the TSC; disturbed runs give
// NOT_MEASURED.
static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	outb((u8)((inb(0x61) & ~0x02) | 0x01), 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb((u8)(latch >> 8), 0x42);

	u64 tsc, t1, t2;
	tsc = t1 = t2 = rdtsc();
	unsigned long pitcnt = 0, tscmax = 0, tscmin = ~0UL;
	while ((inb(0x61) & 0x20) == 0) {
		t2 = rdtsc();
		// The gap between two polls. A longest gap over ten times the shortest rejects the run:
		// with 2000 cycles as the minimum, anything above 20,000 does.
		unsigned long delta = (u32)(t2 - tsc);
		tsc = t2;
		if (delta < tscmin)
			tscmin = delta;
		if (delta > tscmax)
			tscmax = delta;
		pitcnt++;
	}

	// Too few loops or one long gap: a management interrupt struck.
	if (pitcnt < (unsigned long)loopmin || tscmax > 10 * tscmin)
		return NOT_MEASURED;
	return (unsigned long)((t2 - t1) / ms);
}

// Pairs a reference timer reading with the TSC value just after it. A reading that took
// SMI_TRESHOLD cycles or more is retried, five tries in all, then all ones reports failure.
// Without either timer *p is 0.
static u64 tsc_read_refs(u64 *p, int hpet)
{
	for (int i = 0; i < 5; i++) {
		u64 t1 = rdtsc();
		if (hpet)
			*p = hpet_readl(HPET_COUNTER) & 0xffffffff;
		else
			*p = pmtmr_ioport ? acpi_pm_read_verified() : 0;
		u64 t2 = rdtsc();
		if ((t2 - t1) < SMI_TRESHOLD)
			return t2;
	}
	return ~0ULL;
}

static unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	// The counter is used as 32 bits and may wrap once: from 0xfffffff0 to 0x10 is 0x20 ticks.
	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	// HPET_PERIOD is in femtoseconds, so tmp is nanoseconds. The caller has already multiplied
	// deltatsc by 1,000,000: 20,000,000 cycles over 10,000,000 ns come out as 2,000,000 kHz.
	u64 tmp = hpet2 * hpet_readl(HPET_PERIOD) / 1000000;
	u32 div = (u32)tmp;
	return div ? (unsigned long)(deltatsc / div) : NOT_MEASURED;
}

static unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	if (!pm1 && !pm2)
		return NOT_MEASURED;
	if (pm2 < pm1)
		pm2 += ACPI_PM_OVRRUN;
	pm2 -= pm1;
	u64 tmp = pm2 * 1000000000ULL / PMTMR_TICKS_PER_SEC;
	u32 div = (u32)tmp;
	return div ? (unsigned long)(deltatsc / div) : NOT_MEASURED;
}

// Tries the quick PIT method, then up to three slower rounds that time the PIT and a reference
// timer together. Returns kHz, or 0 when nothing could be measured.
extern "C" unsigned long native_calibrate_tsc(void)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned long fast = quick_pit_calibrate();
	local_irq_restore(flags);
	if (fast)
		return fast;

	int hpet = is_hpet_enabled();
	unsigned long tsc_pit_min = NOT_MEASURED, tsc_ref_min = NOT_MEASURED;
	u32 latch = CAL_LATCH;
	unsigned long ms = CAL_MS;
	int loopmin = CAL_PIT_LOOPS;
	u64 ref1 = 0, ref2 = 0;

	for (int i = 0; i < 3; i++) {
		local_irq_save(flags);
		u64 tsc1 = tsc_read_refs(&ref1, hpet);
		unsigned long tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
		u64 tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);

		if (tsc_pit_khz < tsc_pit_min)
			tsc_pit_min = tsc_pit_khz;
		if (!hpet && !ref1 && !ref2)
			continue;
		if (tsc1 == ~0ULL || tsc2 == ~0ULL)
			continue;

		tsc2 = (tsc2 - tsc1) * 1000000ULL;
		unsigned long ref = hpet ? calc_hpet_ref(tsc2, ref1, ref2) : calc_pmtimer_ref(tsc2, ref1, ref2);
		if (ref < tsc_ref_min)
			tsc_ref_min = ref;

		u32 div = (u32)tsc_ref_min;
		// A PIT result of 2,000,000 against a reference of 1,950,000 gives 102. Within ten percent
		// the reference value is returned at once; an unmeasured PIT yields a huge ratio and fails
		// the test.
		u64 ratio = div ? (u64)tsc_pit_min * 100 / div : 0;
		if (ratio >= 90 && ratio <= 110) {
			printk(KERN_INFO "TSC: PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER",
			       i + 1);
			return tsc_ref_min;
		}

		// Under virtualisation the short PIT loop keeps failing.
		if (i == 1 && tsc_pit_min == NOT_MEASURED) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}

	if (tsc_pit_min == NOT_MEASURED) {
		printk(KERN_WARNING "TSC: Unable to calibrate against PIT\n");
		if (!hpet && !ref1 && !ref2) {
			printk("TSC: No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == NOT_MEASURED) {
			printk(KERN_WARNING "TSC: HPET/PMTIMER calibration failed.\n");
			return 0;
		}
		printk(KERN_INFO "TSC: using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return tsc_ref_min;
	}
	if (!hpet && !ref1 && !ref2) {
		printk(KERN_INFO "TSC: Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == NOT_MEASURED) {
		printk(KERN_WARNING "TSC: HPET/PMTIMER calibration failed. Using PIT calibration\n");
		return tsc_pit_min;
	}
	// Both were measured but no round brought them within ten percent; the PIT value is the one
	// returned.
	printk(KERN_WARNING "TSC: PIT calibration deviates from %s: %lu %lu.\n", hpet ? "HPET" : "PMTIMER",
	       tsc_pit_min, tsc_ref_min);
	printk(KERN_INFO "TSC: Using PIT calibration value\n");
	return tsc_pit_min;
}
