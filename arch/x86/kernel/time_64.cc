// The x86 timer start-up sequence and the handler of interrupt line 0.
#include "asm/i8253.h"
#include "asm/hpet.h"
#include "asm/ptrace.h"
#include "asm/tsc.h"
#include "asm/x86_init.h"
#include "vorix/clockchips.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

extern "C" {
clockevent *global_clock_event;
// Timer interrupts taken per processor.
unsigned int irq0_irqs[NR_CPUS];
// Run by start-up once memory allocation works.
void (*late_time_init)(void);
}

static int timer_interrupt(int, void *)
{
	irq0_irqs[smp_processor_id()]++;
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

// The two extra bits mark a timer line.
#define IRQF_TIMER_LINE (0x200 | 0x10000)

static irq_action irq0 = {
	.handler = timer_interrupt,
	.flags = IRQF_DISABLED | IRQF_FIXED_AFFINITY | IRQF_POLL_LINE | IRQF_KEEP_AWAKE | IRQF_TIMER_LINE,
	.name = "timer",
	.cookie = nullptr,
	.next = nullptr,
	.line = 0,
	.dir = nullptr,
	.thread_function = nullptr,
	.thread = nullptr,
	.thread_state = 0,
	.oneshot_bit = 0,
};
static_assert((IRQF_DISABLED | IRQF_FIXED_AFFINITY | IRQF_POLL_LINE | IRQF_KEEP_AWAKE | IRQF_TIMER_LINE) == 0x15a20);

static void setup_default_timer_irq(void)
{
	if (setup_irq(0, &irq0))
		printk(KERN_ERR "Failed to register the timer interrupt\n");
}

extern "C" {
// Charges a profiling tick inside a lock routine to the lock's caller.
unsigned long profile_pc(regs_frame *regs)
{
	unsigned long pc = regs->ip;
	if (!user_mode(regs) && in_lock_functions(pc)) {
		unsigned long *sp = (unsigned long *)regs->sp;
		// Saved flags have no bit at or above 22 set; return addresses do.
		if (sp[0] >> 22)
			return sp[0];
		if (sp[1] >> 22)
			return sp[1];
	}
	return pc;
}

void __init hpet_time_init(void)
{
	if (!hpet_enable())
		setup_pit_timer();
	setup_default_timer_irq();
}
}

static void __init x86_late_time_init(void)
{
	x86_init.timers.timer_init();
	tsc_init();
}

extern "C" void __init time_init(void) { late_time_init = x86_late_time_init; }
