// External interrupt dispatch: from a vector to its line's flow handler,
// the platform vector, the statistics of /proc/interrupts, and moving
// lines off a processor that goes offline.
#include "asm/hw_irq.h"
#include "asm/irq.h"
#include "asm/irq_show.h"
#include "asm/irqflags.h"
#include "asm/traps.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/interrupt.h"
#include "vorix/irqdesc.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"

// Carries an interrupt from its vector to the line's handler and accounts for it. do_IRQ
// translates the vector through the per-processor vector_irq table and calls handle_irq, while
// smp_generic_interrupt serves its vector through an optional hook. Both publish the register
// frame while they run and then restore the previous one. The per-processor counters feed
// arch_irq_stat_cpu and show_interrupts, and fixup_irqs reads the same vector table to rescue
// requests pending on a departing processor.
#define APIC_IRR 0x200

// Services of the local APIC and vector allocation code.
extern "C" {
void ack_APIC_irq(void);
u32 apic_read(u32 reg);
void irq_force_complete_move(unsigned int irq);
void exit_idle(void);
}

extern "C" {
int irq_err_count;
int irq_mis_count;
// Null means no platform handler; its count is then left out of both the total and the listing.
void (*generic_interrupt_extension)(void);
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(regs_frame *, irq_regs);
// Kept by the machine-check code.
DEFINE_PER_CPU(unsigned int, mce_exception_count);
DEFINE_PER_CPU(unsigned int, mce_poll_count);
DECLARE_PER_CPU(unsigned int, nmi_count);

void ack_bad_irq(unsigned int irq)
{
	if (printk_ratelimit())
		printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
	// The vector stays in service at the local APIC until acknowledged.
	ack_APIC_irq();
}

unsigned int do_IRQ(regs_frame *regs)
{
	regs_frame *old_regs = set_irq_regs(regs);
	// The frame holds the vector's ones' complement: vector 0x31 is stored as -50, and inverting
	// that gives 0x31 back.
	unsigned int vector = ~(unsigned int)regs->orig_ax;

	exit_idle();
	irq_enter();
	int irq = per_cpu(vector_irq, raw_smp_processor_id())[vector];
	if (!handle_irq((unsigned int)irq, regs)) {
		// No flow handler ran, so the acknowledgement has to happen here; otherwise the vector
		// would stay in service and block others of the same or lower priority.
		ack_APIC_irq();
		if (printk_ratelimit())
			printk(KERN_EMERG "%s: %d.%d No irq handler for vector (irq %d)\n", "do_IRQ",
			       raw_smp_processor_id(), vector, irq);
	}
	irq_exit();
	// Restored only after irq_exit, so work done in there still sees this interrupt's registers. A
	// nested interrupt hands the outer frame back the same way.
	set_irq_regs(old_regs);
	return 1;
}

void smp_generic_interrupt(regs_frame *regs)
{
	regs_frame *old_regs = set_irq_regs(regs);
	ack_APIC_irq();
	exit_idle();
	irq_enter();
	inc_irq_stat(generic_irqs);
	if (generic_interrupt_extension)
		generic_interrupt_extension();
	irq_exit();
	set_irq_regs(old_regs);
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	// Adds up the same counters that arch_show_interrupts lists one row at a time; a counter added
	// to one belongs in the other too.
	const irq_cpustat_t &s = per_cpu(irq_stat, cpu);
	u64 sum = per_cpu(nmi_count, cpu);
	sum += s.apic_timer_irqs;
	sum += s.irq_spurious_count;
	sum += s.apic_perf_irqs;
	sum += s.apic_pending_irqs;
	if (generic_interrupt_extension)
		sum += s.generic_irqs;
	sum += s.irq_resched_count;
	sum += s.irq_call_count;
	sum += s.irq_tlb_count;
	sum += s.irq_thermal_count;
	sum += s.irq_threshold_count;
	sum += per_cpu(mce_exception_count, cpu);
	sum += per_cpu(mce_poll_count, cpu);
	return sum;
}

u64 arch_irq_stat(void)
{
	return (u64)__atomic_load_n(&irq_err_count, __ATOMIC_RELAXED) +
	       (u64)__atomic_load_n(&irq_mis_count, __ATOMIC_RELAXED);
}
}

// /proc/interrupts.

static int irq_show_printf(irq_show_buf *p, const char *fmt, ...)
{
	// Once the buffer is full, further output is dropped. vscnprintf returns the characters really
	// stored, so len cannot run past size.
	if (p->len >= p->size)
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(p->buf + p->len, p->size - p->len, fmt, ap);
	va_end(ap);
	p->len += (size_t)n;
	return n;
}

static void show_row(irq_show_buf *p, int prec, const char *label, unsigned int (*count)(int cpu),
		     const char *legend)
{
	irq_show_printf(p, "%*s: ", prec, label);
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			irq_show_printf(p, "%10u ", count((int)cpu));
	irq_show_printf(p, "%s", legend);
}

// The lambda captures nothing, which is what lets it convert to the plain function pointer
// show_row takes.
#define STAT_OF(member) [](int cpu) { return per_cpu(irq_stat, cpu).member; }

static void arch_show_interrupts(irq_show_buf *p, int prec)
{
	show_row(p, prec, "NMI", [](int cpu) { return per_cpu(nmi_count, cpu); },
		 "  Non-maskable interrupts\n");
	show_row(p, prec, "LOC", STAT_OF(apic_timer_irqs), "  Local timer interrupts\n");
	show_row(p, prec, "SPU", STAT_OF(irq_spurious_count), "  Spurious interrupts\n");
	show_row(p, prec, "PMI", STAT_OF(apic_perf_irqs), "  Performance monitoring interrupts\n");
	show_row(p, prec, "PND", STAT_OF(apic_pending_irqs), "  Performance pending work\n");
	if (generic_interrupt_extension)
		show_row(p, prec, "PLT", STAT_OF(generic_irqs), "  Platform interrupts\n");
	show_row(p, prec, "RES", STAT_OF(irq_resched_count), "  Rescheduling interrupts\n");
	show_row(p, prec, "CAL", STAT_OF(irq_call_count), "  Function call interrupts\n");
	show_row(p, prec, "TLB", STAT_OF(irq_tlb_count), "  TLB shootdowns\n");
	show_row(p, prec, "TRM", STAT_OF(irq_thermal_count), "  Thermal event interrupts\n");
	show_row(p, prec, "THR", STAT_OF(irq_threshold_count), "  Threshold APIC interrupts\n");
	show_row(p, prec, "MCE", [](int cpu) { return per_cpu(mce_exception_count, cpu); },
		 "  Machine check exceptions\n");
	show_row(p, prec, "MCP", [](int cpu) { return per_cpu(mce_poll_count, cpu); },
		 "  Machine check polls\n");
	irq_show_printf(p, "%*s: %10u\n", prec, "ERR",
			(unsigned)__atomic_load_n(&irq_err_count, __ATOMIC_RELAXED));
	irq_show_printf(p, "%*s: %10u\n", prec, "MIS",
			(unsigned)__atomic_load_n(&irq_mis_count, __ATOMIC_RELAXED));
}

extern "C" int show_interrupts(irq_show_buf *p, void *v)
{
	int i = *(loff_t *)v;
	int prec = 3;
	// Widens the label column for large line numbers: 256 lines keep width 3, 4352 lines get width
	// 4.
	for (int j = 1000; prec < 10 && j <= nr_irqs; j *= 10)
		prec++;

	if (i == 0) {
		// Counts are 10 wide plus a space, starting at column prec + 2. Indenting by prec + 8 puts
		// the four characters of CPU0 over the last four digits, and each 11-character heading
		// then keeps step.
		irq_show_printf(p, "%*s", prec + 8, "");
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_online(cpu))
				irq_show_printf(p, "CPU%-8d", cpu);
		irq_show_printf(p, "\n");
	}

	if (i < nr_irqs) {
		irq_desc *desc = irq_to_desc((unsigned int)i);
		if (!desc)
			return 0;
		unsigned long flags;
		// Held across the whole row so that the action list stays put while its names are walked.
		spin_lock_irqsave(&desc->lock, flags);
		unsigned int any_count = 0;
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_online(cpu))
				any_count |= kstat_irqs_cpu((unsigned int)i, (int)cpu);
		irq_action *action = desc->action;
		// A line without a handler is still shown if it has ever counted on an online processor.
		if (action || any_count) {
			irq_show_printf(p, "%*d: ", prec, i);
			for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
				if (cpu_online(cpu))
					irq_show_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, (int)cpu));
			irq_show_printf(p, " %8s", desc->chip->name);
			irq_show_printf(p, "-%-8s", desc->name);
			if (action) {
				irq_show_printf(p, "  %s", action->name);
				while ((action = action->next) != nullptr)
					irq_show_printf(p, ", %s", action->name);
			}
			irq_show_printf(p, "\n");
		}
		spin_unlock_irqrestore(&desc->lock, flags);
	} else if (i == nr_irqs) {
		arch_show_interrupts(p, prec);
	}
	return 0;
}

// Processor hot-unplug: runs on the processor going away, after it left
// the online set, with interrupts disabled.
extern "C" void fixup_irqs(void)
{
	static int warned;
	cpumask_t online = CPU_MASK_NONE;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			cpumask_set_cpu(cpu, &online);

	for (unsigned int irq = 0; irq < (unsigned)nr_irqs; irq++) {
		irq_desc *desc = irq_to_desc(irq);
		if (!desc || irq == 2)
			continue;
		bool break_affinity = false, set_affinity = true;

		spin_lock(&desc->lock);
		const cpumask_t *affinity = &desc->affinity;
		// Nothing to move without a handler, or when the affinity already names exactly the
		// remaining processors.
		if (!desc->action || cpumask_equal(affinity, &online)) {
			spin_unlock(&desc->lock);
			continue;
		}
		irq_force_complete_move(irq);
		cpumask_t any;
		// With processors 0-2 left, an affinity of only 3 has no overlap and is widened to 0-2; an
		// affinity of 2 and 3 still overlaps and is passed on as it stands.
		if (!cpumask_and(&any, affinity, &online)) {
			break_affinity = true;
			affinity = &online;
		}
		irq_chip *chip = desc->chip;
		// The line is masked while its target changes, unless a move is already in process; the
		// unmask below repeats the same test. A chip may lack either operation.
		if (!(desc->status & IRQ_MOVE_IN_PROCESS) && chip->mask)
			chip->mask(irq);
		if (chip->set_affinity)
			chip->set_affinity(irq, affinity);
		else if (!(warned++))
			set_affinity = false;
		if (!(desc->status & IRQ_MOVE_IN_PROCESS) && chip->unmask)
			chip->unmask(irq);
		spin_unlock(&desc->lock);

		if (break_affinity && set_affinity)
			printk("Broke affinity for irq %i\n", irq);
		else if (!set_affinity)
			printk("Cannot set affinity for irq %i\n", irq);
	}

	// Requests that reached this processor's local APIC just before it
	// stopped taking them are handed on to one that remains.
	mdelay(1);
	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < 256; vector++) {
		int irq = per_cpu(vector_irq, raw_smp_processor_id())[vector];
		if (irq < 0)
			continue;
		// The request bits lie in 32-bit registers 0x10 apart: vector 0x51 is 81, so it is bit 17
		// of the register at 0x220.
		u32 irr = apic_read(APIC_IRR + (vector / 32) * 0x10);
		if (irr & (1u << (vector % 32))) {
			irq_desc *desc = irq_to_desc((unsigned int)irq);
			if (!desc)
				continue;
			spin_lock(&desc->lock);
			if (desc->chip->retrigger)
				desc->chip->retrigger((unsigned int)irq);
			spin_unlock(&desc->lock);
		}
	}
}
