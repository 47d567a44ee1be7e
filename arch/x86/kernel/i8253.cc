// The PIT as a clock event device: channel 0 on interrupt line 0, the
// tick device when no HPET can be.
#include "asm/i8253.h"
#include "asm/io.h"
#include "vorix/clockchips.h"
#include "vorix/cpumask.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/spinlock.h"
#include "vorix/time.h"

extern "C" {
// Drives PIT channel 0 for the clock event layer. Setup computes the conversion factor and delta
// limits, then registers the device, whose callbacks set the mode and load one-shot counts. Both
// callbacks hold the lock because a count takes two byte writes that must not be split.
DEFINE_SPINLOCK(i8253_lock);
EXPORT_SYMBOL(i8253_lock);
}

static void init_pit_timer(clockevent_mode mode, clockevent *evt)
{
	unsigned long flags;
	spin_lock_irqsave(&i8253_lock, flags);
	switch (mode) {
	case mode_periodic:
		// Channel 0, rate generator, low then high byte, binary.
		outb_p(0x34, PIT_MODE);
		outb_p(LATCH & 0xff, PIT_CH0);
		outb_p(LATCH >> 8, PIT_CH0);
		break;
	case mode_shutdown:
	case mode_unused:
		// evt->mode is still the mode being left here; a channel that was not running is left
		// alone.
		if (evt->mode == mode_periodic || evt->mode == mode_oneshot) {
			outb_p(0x30, PIT_MODE);
			outb_p(0, PIT_CH0);
			outb_p(0, PIT_CH0);
		}
		break;
	case mode_oneshot:
		// Software-triggered strobe: counts down once per write.
		outb_p(0x38, PIT_MODE);
		// No count is loaded yet; pit_next_event writes it.
		break;
	case mode_resume:
		break;
	}
	spin_unlock_irqrestore(&i8253_lock, flags);
}

static int pit_next_event(unsigned long delta, clockevent *)
{
	unsigned long flags;
	spin_lock_irqsave(&i8253_lock, flags);
	// Low byte first, as the mode word demands: 0x1234 goes out as 0x34, then 0x12.
	outb_p(delta & 0xff, PIT_CH0);
	outb_p((delta >> 8) & 0xff, PIT_CH0);
	spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}

static cpumask_t pit_cpumask;

extern "C" {
clockevent pit_ce = {
	.name = "pit",
	.features = feat_periodic | feat_oneshot,
	.shift = 32,
	.irq = 0,
	.set_next_event = pit_next_event,
	.set_mode = init_pit_timer,
};

void __init setup_pit_timer(void)
{
	cpumask_clear(&pit_cpumask);
	cpumask_set_cpu(0, &pit_cpumask);
	pit_ce.cpumask = &pit_cpumask;
	// Must precede the limits below, which are converted with mult and shift.
	pit_ce.mult = div_sc(PIT_TICK_RATE, 1000000000UL, pit_ce.shift);
	pit_ce.max_delta_ns = clockevent_delta2ns(0x7fff, &pit_ce);
	pit_ce.min_delta_ns = clockevent_delta2ns(0xf, &pit_ce);
	clockevents_register_device(&pit_ce);
	global_clock_event = &pit_ce;
}
}
