// The local APIC timer: each processor's tick source. Its input clock is
// unknown, so the boot processor measures it over 100 ticks of the global
// tick device and checks the result against the PM timer, or against the
// tick count itself.
#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/fixmap.h"
#include "asm/hw_irq.h"
#include "asm/io_apic.h"
#include "asm/irqflags.h"
#include "asm/mpspec.h"
#include "asm/msr.h"
#include "asm/processor.h"
#include "asm/tsc.h"
#include "asm/x86_init.h"
#include "vorix/acpi_pmtmr.h"
#include "vorix/bug.h"
#include "vorix/clockchips.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/ioport.h"
#include "vorix/jiffies.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" void exit_idle(void);

#define LAPIC_CAL_LOOPS 100
#define TICK_NSEC_CAL 999848ULL
#define APIC_DIVISOR 16
#define PMTMR_COUNTS_100MS 357954

static void lapic_timer_setup(clockevent_mode mode, clockevent *evt);
static int lapic_next_event(unsigned long delta, clockevent *evt);
static void lapic_timer_broadcast(const cpumask *mask);

// The template that every processor copies; a dummy until the boot
// calibration succeeds.
static clockevent lapic_clockevent = {
	.name = "lapic",
	.features = feat_periodic | feat_oneshot | feat_c3stop | feat_dummy,
	.shift = 32,
	.rating = 100,
	.irq = -1,
	.set_next_event = lapic_next_event,
	.set_mode = lapic_timer_setup,
	.broadcast = lapic_timer_broadcast,
};

extern "C" {
DEFINE_PER_CPU(clockevent, lapic_events);
unsigned int calibration_result;
}

static cpumask lapic_cpumask[NR_CPUS];

static volatile int lapic_cal_loops;
static u64 lapic_cal_t1, lapic_cal_t2;
static u64 lapic_cal_tsc1, lapic_cal_tsc2;
static u64 lapic_cal_pm1, lapic_cal_pm2;
static u64 lapic_cal_j1, lapic_cal_j2;

extern "C" void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	unsigned int lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);

	// The divide code is bits 0, 1 and 3: a bit 3 left set by the firmware
	// or an earlier kernel would turn divide-by-16 into divide-by-1.
	unsigned int tmp_value = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp_value & ~0xfu) | APIC_TDR_DIV_16);

	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

static int lapic_next_event(unsigned long delta, clockevent *evt)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

static void lapic_timer_setup(clockevent_mode mode, clockevent *evt)
{
	if (evt->features & feat_dummy)
		return;

	unsigned long flags;
	local_irq_save(flags);
	switch (mode) {
	case mode_periodic:
	case mode_oneshot:
		__setup_APIC_LVTT(calibration_result, mode != mode_periodic, 1);
		break;
	case mode_unused:
	case mode_shutdown: {
		unsigned int v = apic_read(APIC_LVTT);
		v |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
		apic_write(APIC_LVTT, v);
		apic_write(APIC_TMICT, 0xffffffff);
		break;
	}
	case mode_resume:
		break;
	}
	local_irq_restore(flags);
}

static void lapic_timer_broadcast(const cpumask *mask) { apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR); }

// Called once per tick of the global device during the measurement (and
// per APIC timer interrupt during the jiffies check).
static void __init lapic_cal_handler(clockevent *dev)
{
	u64 tapic = apic_read(APIC_TMCCT);
	u64 tsc = boot_cpu_has(X86_FEATURE_TSC) ? rdtsc() : 0;
	u64 pm = pmtmr_ioport ? (acpi_pm_read_verified() & ACPI_PM_MASK) : 0;

	int tick = lapic_cal_loops;
	lapic_cal_loops = tick + 1;
	if (tick == 0) {
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
	} else if (tick == LAPIC_CAL_LOOPS) {
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < lapic_cal_pm1)
			pm += (u64)ACPI_PM_MASK + 1;
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = jiffies;
	}
}

// The PM-timer cross-check: 0 when the PM timer is not usable, 1 when the
// measurement agrees with it (100 ms within 1%), otherwise the measured
// deltas are rescaled to the PM timer's 100 ms. Returns whether the
// result is referenced to the PM timer.
extern "C" int lapic_cal_pm_check(long *delta, long *deltatsc, long deltapm, bool has_tsc)
{
	apic_printk(APIC_VERBOSE, "... PM-Timer delta = %ld\n", deltapm);
	if (!deltapm)
		return 0;
	const long thresh = PMTMR_COUNTS_100MS / 100;
	if (deltapm > PMTMR_COUNTS_100MS - thresh && deltapm < PMTMR_COUNTS_100MS + thresh) {
		apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		return 1;
	}

	u64 res = ((u64)deltapm * 1171742219ULL) >> 22;
	printk(KERN_WARNING "APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n",
	       (long)(res / 1000000));

	res = (u64)*delta * PMTMR_COUNTS_100MS;
	res /= (u32)deltapm;
	printk(KERN_INFO "APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
	*delta = (long)res;

	if (has_tsc) {
		res = (u64)*deltatsc * PMTMR_COUNTS_100MS;
		res /= (u32)deltapm;
		apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld) \n", (unsigned long)res,
			    *deltatsc);
		*deltatsc = (long)res;
	}
	return 1;
}

// The multiplier for nanoseconds to timer counts over 100 ticks.
extern "C" u64 lapic_cal_mult(long delta) { return div_sc((unsigned long)delta, TICK_NSEC_CAL * LAPIC_CAL_LOOPS, 32); }

// Timer input clocks per tick before the divider.
extern "C" unsigned int lapic_cal_result(long delta) { return (unsigned int)((delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS); }

// The jiffies check passes when 100 APIC ticks span 98 to 102 jiffies.
extern "C" bool lapic_cal_jiffies_ok(unsigned long deltaj) { return deltaj >= LAPIC_CAL_LOOPS - 2 && deltaj <= LAPIC_CAL_LOOPS + 2; }

static int num_possible_cpus_now(void)
{
	int n = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		n += cpu_possible(cpu);
	return n;
}

extern "C" void setup_APIC_timer(void)
{
	int cpu = smp_processor_id();
	clockevent *levt = &per_cpu(lapic_events, cpu);
	// A secondary processor's record is filled in before its clock is set
	// up; the boot processor's is the boot record until then.
	const x86_cpuinfo *c = cpu ? &per_cpu(cpu_info, cpu) : &boot_cpu_data;

	if (cpu_has(c, X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~feat_c3stop;
		lapic_clockevent.rating = 150;
	}
	memcpy(levt, &lapic_clockevent, sizeof(*levt));
	cpumask_clear(&lapic_cpumask[cpu]);
	cpumask_set_cpu((unsigned)cpu, &lapic_cpumask[cpu]);
	levt->cpumask = &lapic_cpumask[cpu];
	clockevents_register_device(levt);
}

static int __init calibrate_APIC_clock(void)
{
	clockevent *levt = &per_cpu(lapic_events, smp_processor_id());
	bool has_tsc = boot_cpu_has(X86_FEATURE_TSC);

	local_irq_disable();

	// Count down from a value that cannot run out during the measurement.
	void (*real_handler)(clockevent *) = global_clock_event->event_handler;
	global_clock_event->event_handler = lapic_cal_handler;
	__setup_APIC_LVTT(0xffffffff, 0, 0);

	local_irq_enable();
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS)
		cpu_relax();
	local_irq_disable();

	global_clock_event->event_handler = real_handler;

	long delta = (long)(lapic_cal_t1 - lapic_cal_t2);
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);
	long deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);

	int pm_referenced = lapic_cal_pm_check(&delta, &deltatsc, (long)(lapic_cal_pm2 - lapic_cal_pm1), has_tsc);

	lapic_clockevent.mult = lapic_cal_mult(delta);
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFF, &lapic_clockevent);
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);

	calibration_result = lapic_cal_result(delta);

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %ld\n", (long)lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", calibration_result);
	if (has_tsc)
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%03ld MHz.\n",
			    (deltatsc / LAPIC_CAL_LOOPS) / 1000, (deltatsc / LAPIC_CAL_LOOPS) % 1000);
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%03u MHz.\n", calibration_result / 1000,
		    calibration_result % 1000);

	if (calibration_result < 1000) {
		local_irq_enable();
		printk(KERN_WARNING "APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~feat_dummy;

	// Without the PM timer, the APIC timer itself must tick at the rate
	// the jiffies advance.
	if (!pm_referenced) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		levt->event_handler = lapic_cal_handler;
		lapic_timer_setup(mode_periodic, levt);
		lapic_cal_loops = -1;

		local_irq_enable();
		while (lapic_cal_loops <= LAPIC_CAL_LOOPS)
			cpu_relax();
		local_irq_disable();

		lapic_timer_setup(mode_shutdown, levt);
		levt->event_handler = nullptr;
		local_irq_enable();

		unsigned long deltaj = (unsigned long)(lapic_cal_j2 - lapic_cal_j1);
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", deltaj);
		if (lapic_cal_jiffies_ok(deltaj))
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			levt->features |= feat_dummy;
	} else {
		local_irq_enable();
	}

	if (levt->features & feat_dummy) {
		printk(KERN_WARNING "APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

extern "C" void __init setup_boot_APIC_clock(void)
{
	// Without a timer of its own each processor needs a dummy device, so
	// that the tick reaches it by broadcast.
	if (disable_apic_timer) {
		printk(KERN_INFO "Disabling APIC timer\n");
		if (num_possible_cpus_now() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}

	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");

	if (calibrate_APIC_clock()) {
		if (num_possible_cpus_now() > 1)
			setup_APIC_timer();
		return;
	}

	// The IO-APIC mode of the NMI watchdog needs the global tick on every
	// processor.
	if (nmi_watchdog != 1)
		lapic_clockevent.features &= ~feat_dummy;
	else
		printk(KERN_WARNING "APIC timer registered as dummy, due to nmi_watchdog=%d!\n", nmi_watchdog);

	setup_APIC_timer();
}

extern "C" void setup_secondary_APIC_clock(void) { setup_APIC_timer(); }

extern "C" void smp_apic_timer_interrupt(regs_frame *regs)
{
	regs_frame *old_regs = set_irq_regs(regs);
	int cpu = smp_processor_id();
	clockevent *evt = &per_cpu(lapic_events, cpu);

	// Acknowledge at once: the tick's work can take a while.
	ack_APIC_irq();

	exit_idle();
	irq_enter();
	if (!evt->event_handler) {
		// Left over from an earlier kernel, before this timer was set up.
		printk(KERN_WARNING "Spurious LAPIC timer interrupt on cpu %d\n", cpu);
		lapic_timer_setup(mode_shutdown, evt);
	} else {
		inc_irq_stat(apic_timer_irqs);
		evt->event_handler(evt);
	}
	irq_exit();
	set_irq_regs(old_regs);
}

extern "C" int setup_profiling_timer(unsigned int multiplier) { return -EINVAL; }
