// Hardware interrupts end to end: the PIT's channel 0 through the 8259A
// and the external-vector entry, on the interrupt stack, to a handler of
// line 0; two handlers sharing a line; and the RTC's periodic interrupt through the
// slave controller and the cascade.
#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/io.h"
#include "asm/desc.h"
#include "asm/irq.h"
#include "asm/irq_show.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/stacktrace.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "asm/tss.h"
#include "asm/segment.h"
#include "vorix/clockchips.h"
#include "vorix/bitops.h"
#include "vorix/errno.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/irqdesc.h"
#include "vorix/kallsyms.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/string.h"

extern "C" {
DECLARE_PER_CPU(char *, irq_stack_ptr);
extern int acpi_ioapic;
}

#define PIT_CH0 0x40
#define PIT_MODE 0x43
#define PIT_LATCH 1193	/* 1 kHz */
#define IRQ_STACK_SIZE 16384

namespace {
struct line_probe {
	volatile int calls;
	unsigned long sp;
	int irq_count;
	unsigned long orig_ax;
	int preempt;
	unsigned long flags;
};
line_probe probe_a, probe_b;

int probe_handler(int, void *cookie)
{
	auto *p = (line_probe *)cookie;
	unsigned long sp;
	__asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
	p->sp = sp;
	p->irq_count = percpu_read(irq_count);
	p->orig_ax = get_irq_regs()->orig_ax;
	p->preempt = preempt_count();
	local_save_flags(p->flags);
	p->calls = p->calls + 1;
	return IRQ_HANDLED;
}

void pit_start(void)
{
	outb(0x34, PIT_MODE);	/* channel 0, low then high byte, rate generator */
	outb(PIT_LATCH & 0xff, PIT_CH0);
	outb(PIT_LATCH >> 8, PIT_CH0);
}

// Lets interrupts in until every probe has seen `want` of them, or a
// generous number of cycles has passed.
bool wait_for(int want, line_probe *a, line_probe *b = nullptr)
{
	u64 start = rdtsc();
	local_irq_enable();
	while (rdtsc() - start < 20000000000ull) {
		if (a->calls >= want && (!b || b->calls >= want))
			break;
		cpu_relax();
	}
	local_irq_disable();
	return a->calls >= want && (!b || b->calls >= want);
}

bool on_irq_stack(unsigned long sp)
{
	unsigned long top = (unsigned long)per_cpu(irq_stack_ptr, raw_smp_processor_id());
	return sp < top && sp >= top + 64 - IRQ_STACK_SIZE;
}
}  // namespace

KTEST(irq_pit_line0_through_8259A)
{
	irq_desc *desc = irq_to_desc(0);
	unsigned long flags;
	local_irq_save(flags);
	// Line 0 may already belong to the timer code, which drives the
	// device itself; then only its counts must rise.
	bool own = !desc->action;
	memset(&probe_a, 0, sizeof(probe_a));
	unsigned int before = kstat_irqs(0);
	if (own) {
		KEXPECT(desc->chip == &i8259A_chip);
		KEXPECT(!strcmp(desc->name, "XT"));
		KEXPECT(request_irq(0, probe_handler, IRQF_DISABLED, "ktest-pit", &probe_a) == 0);
		pit_start();
		KEXPECT(wait_for(5, &probe_a));
		KEXPECT(on_irq_stack(probe_a.sp));
		KEXPECT(probe_a.irq_count == 0);
		KEXPECT(probe_a.orig_ax == ~(unsigned long)IRQ0_VECTOR);
		KEXPECT(probe_a.preempt & HARDIRQ_MASK);
		KEXPECT(irqs_disabled_flags(probe_a.flags));	// IRQF_DISABLED
		KEXPECT(percpu_read(irq_count) == -1);

		char buf[512];
		irq_show_buf p = {buf, sizeof(buf), 0};
		loff_t pos = 0;
		show_interrupts(&p, &pos);
		buf[p.len < sizeof(buf) ? p.len : sizeof(buf) - 1] = 0;
		KEXPECT(strstr(buf, "  0: ") != nullptr);
		KEXPECT(strstr(buf, "  XT-PIC-XT        ktest-pit\n") != nullptr);
		free_irq(0, &probe_a);
		KEXPECT(desc->status & IRQ_DISABLED);
		KEXPECT(cached_irq_mask & 1);
	} else {
		// Once the APIC timer has taken the tick, the PIT is stopped, or
		// idle in one-shot mode as the broadcast device: run it
		// periodically for a while through its own device.
		clockevent *pit = global_clock_event;
		bool stopped = pit && pit->mode != mode_periodic;
		int old_mode = pit ? pit->mode : 0;
		if (stopped)
			pit->set_mode(mode_periodic, pit);
		local_irq_enable();
		u64 start = rdtsc();
		while (kstat_irqs(0) < before + 5 && rdtsc() - start < 20000000000ull)
			cpu_relax();
		local_irq_disable();
		if (stopped) {
			pit->set_mode(old_mode == mode_oneshot ? mode_oneshot : mode_shutdown, pit);
			if (old_mode == mode_oneshot && pit->next_event != KTIME_MAX)
				(void)clockevents_program_event(pit, pit->next_event, ktime_get());
		}
	}
	KEXPECT(kstat_irqs(0) >= before + 5);
	local_irq_restore(flags);
}

// Line 0 always has the timer's handler, so sharing is shown on a line of
// its own, raised by software through a vector bound to it by hand: the
// first of a few that the devices found at start-up left free (the
// instruction takes its vector as an immediate).
#define TEST_LINE_SHARED 702
static const int shared_vectors[] = {0x45, 0x6e, 0x9e, 0xce};

static void raise_vector(int v)
{
	switch (v) {
	case 0x45: __asm__ __volatile__("int $0x45" ::: "memory"); break;
	case 0x6e: __asm__ __volatile__("int $0x6e" ::: "memory"); break;
	case 0x9e: __asm__ __volatile__("int $0x9e" ::: "memory"); break;
	case 0xce: __asm__ __volatile__("int $0xce" ::: "memory"); break;
	}
}

KTEST(irq_shared_line_runs_both_handlers)
{
	unsigned long flags;
	local_irq_save(flags);
	int cpu = raw_smp_processor_id();
	irq_desc *desc = irq_to_desc(TEST_LINE_SHARED);
	int vector = -1;
	for (int v : shared_vectors)
		if (vector < 0 && per_cpu(vector_irq, cpu)[v] == -1)
			vector = v;
	KEXPECT(vector > 0 && !desc->action);
	if (vector < 0) {
		local_irq_restore(flags);
		return;
	}
	set_irq_chip_and_handler(TEST_LINE_SHARED, &dummy_irq_chip, handle_simple_irq);
	memset(&probe_a, 0, sizeof(probe_a));
	memset(&probe_b, 0, sizeof(probe_b));
	KEXPECT(request_irq(TEST_LINE_SHARED, probe_handler, IRQF_SHARED_LINE, "ktest-a",
			    &probe_a) == 0);
	KEXPECT(request_irq(TEST_LINE_SHARED, probe_handler, IRQF_SHARED_LINE, "ktest-b",
			    &probe_b) == 0);
	KEXPECT(request_irq(TEST_LINE_SHARED, probe_handler, 0, "ktest-c", &probe_a) == -EBUSY);
	per_cpu(vector_irq, cpu)[vector] = TEST_LINE_SHARED;

	for (int i = 0; i < 3; i++)
		raise_vector(vector);
	KEXPECT(probe_a.calls == 3 && probe_b.calls == 3);
	// Without IRQF_DISABLED the chain runs with interrupts on.
	KEXPECT(!irqs_disabled_flags(probe_a.flags) && !irqs_disabled_flags(probe_b.flags));
	KEXPECT(kstat_irqs(TEST_LINE_SHARED) == 3);

	// Freeing one handler leaves the other on the line.
	free_irq(TEST_LINE_SHARED, &probe_a);
	raise_vector(vector);
	KEXPECT(probe_a.calls == 3 && probe_b.calls == 4);
	free_irq(TEST_LINE_SHARED, &probe_b);
	KEXPECT(!desc->action);

	per_cpu(vector_irq, cpu)[vector] = -1;
	dynamic_irq_cleanup(TEST_LINE_SHARED);
	local_irq_restore(flags);
}

// The RTC raises line 8 on the slave, which reaches the processor only
// through the master's cascade input.
static int rtc_handler(int irq, void *cookie)
{
	outb(0x0c, 0x70);
	(void)inb(0x71);	// reading register C re-arms the interrupt
	return probe_handler(irq, cookie);
}

static u8 rtc_periodic_on(void)
{
	outb(0x8a, 0x70);
	outb((u8)((inb(0x71) & 0xf0) | 0x06), 0x71);	// 1024 Hz
	outb(0x8b, 0x70);
	u8 b = inb(0x71);
	outb(0x8b, 0x70);
	outb((u8)(b | 0x40), 0x71);
	outb(0x0c, 0x70);
	(void)inb(0x71);
	return b;
}

static void rtc_restore(u8 b)
{
	outb(0x8b, 0x70);
	outb(b, 0x71);
	outb(0x0c, 0x70);
	(void)inb(0x71);
}

KTEST(irq_rtc_line8_shared_through_the_cascade)
{
	irq_desc *desc = irq_to_desc(8);
	if (io_apic_irqs || desc->chip != &i8259A_chip)
		KTEST_SKIP("the 8259A pair does not route the ISA lines");
	if (desc->action)
		KTEST_SKIP("line 8 is in use");
	KEXPECT(irq_to_desc(2)->action && !strcmp(irq_to_desc(2)->action->name, "cascade"));
	unsigned long flags;
	local_irq_save(flags);
	memset(&probe_a, 0, sizeof(probe_a));
	memset(&probe_b, 0, sizeof(probe_b));
	KEXPECT(request_irq(8, probe_handler, IRQF_SHARED_LINE, "ktest-other", &probe_b) == 0);
	KEXPECT(request_irq(8, rtc_handler, IRQF_SHARED_LINE, "ktest-rtc", &probe_a) == 0);
	u8 b = rtc_periodic_on();
	KEXPECT(wait_for(5, &probe_a, &probe_b));
	KEXPECT(probe_a.orig_ax == ~(unsigned long)(IRQ0_VECTOR + 8));
	KEXPECT(on_irq_stack(probe_a.sp));
	free_irq(8, &probe_b);
	int a_before = probe_a.calls;
	KEXPECT(wait_for(a_before + 3, &probe_a));
	rtc_restore(b);
	free_irq(8, &probe_a);
	KEXPECT(!desc->action);
	local_irq_restore(flags);
}

// Software interrupts into the external stubs: a line bound to a vector by
// hand, a second one raised from inside its handler (nested: the stack is
// not switched again), and a vector bound to no line at all.
#define TEST_VECTOR_A 0x42
#define TEST_VECTOR_B 0x43
#define TEST_VECTOR_NONE 0x44
#define TEST_LINE_A 700
#define TEST_LINE_B 701

static int nested_outer(int irq, void *cookie)
{
	int ret = probe_handler(irq, cookie);
	__asm__ __volatile__("int %0" ::"i"(TEST_VECTOR_B) : "memory");
	return ret;
}

KTEST(irq_vectors_nest_on_the_interrupt_stack)
{
	unsigned long flags;
	local_irq_save(flags);
	int cpu = raw_smp_processor_id();
	KEXPECT(per_cpu(vector_irq, cpu)[TEST_VECTOR_A] == -1);
	KEXPECT(per_cpu(vector_irq, cpu)[TEST_VECTOR_B] == -1);
	set_irq_chip_and_handler(TEST_LINE_A, &dummy_irq_chip, handle_simple_irq);
	set_irq_chip_and_handler(TEST_LINE_B, &dummy_irq_chip, handle_simple_irq);
	memset(&probe_a, 0, sizeof(probe_a));
	memset(&probe_b, 0, sizeof(probe_b));
	KEXPECT(request_irq(TEST_LINE_A, nested_outer, 0, "ktest-outer", &probe_a) == 0);
	KEXPECT(request_irq(TEST_LINE_B, probe_handler, IRQF_DISABLED, "ktest-inner", &probe_b) == 0);
	per_cpu(vector_irq, cpu)[TEST_VECTOR_A] = TEST_LINE_A;
	per_cpu(vector_irq, cpu)[TEST_VECTOR_B] = TEST_LINE_B;

	__asm__ __volatile__("int %0" ::"i"(TEST_VECTOR_A) : "memory");

	KEXPECT(probe_a.calls == 1 && probe_b.calls == 1);
	KEXPECT(probe_a.irq_count == 0 && probe_b.irq_count == 1);
	KEXPECT(on_irq_stack(probe_a.sp) && on_irq_stack(probe_b.sp));
	KEXPECT(probe_b.sp < probe_a.sp);	// below the outer frame, not a fresh stack
	KEXPECT(probe_a.orig_ax == ~(unsigned long)TEST_VECTOR_A);
	KEXPECT(probe_b.orig_ax == ~(unsigned long)TEST_VECTOR_B);
	KEXPECT(!irqs_disabled_flags(probe_a.flags) && irqs_disabled_flags(probe_b.flags));
	KEXPECT(kstat_irqs(TEST_LINE_A) == 1 && kstat_irqs(TEST_LINE_B) == 1);
	KEXPECT(percpu_read(irq_count) == -1);

	per_cpu(vector_irq, cpu)[TEST_VECTOR_A] = -1;
	per_cpu(vector_irq, cpu)[TEST_VECTOR_B] = -1;
	free_irq(TEST_LINE_A, &probe_a);
	free_irq(TEST_LINE_B, &probe_b);
	dynamic_irq_cleanup(TEST_LINE_A);
	dynamic_irq_cleanup(TEST_LINE_B);

	// No line on the vector: reported and dropped.
	KEXPECT(per_cpu(vector_irq, cpu)[TEST_VECTOR_NONE] == -1);
	__asm__ __volatile__("int %0" ::"i"(TEST_VECTOR_NONE) : "memory");
	KEXPECT(percpu_read(irq_count) == -1);
	local_irq_restore(flags);
}

// A trace taken in a handler: the interrupt stack's frames between the
// IRQ and EOI markers, then, from the pointer in the stack's top word, the
// interrupted code on the process stack.
struct trace_record {
	const char *stacks[4];
	int nstacks;
	bool do_irq_on_irq_stack, raiser_after_eoi, raiser_before_eoi;
};
static trace_record trace_rec;

static bool in_function(unsigned long addr, unsigned long fn)
{
	unsigned long size, offset;
	if (!kallsyms_lookup_size_offset(fn, &size, &offset))
		return false;
	return addr >= fn && addr < fn + size;
}

extern "C" noinline void ktest_irq_trace_raiser(void)
{
	__asm__ __volatile__("int %0" ::"i"(TEST_VECTOR_A) : "memory");
}

static void trace_warning(void *, const char *) {}
static void trace_warning_symbol(void *, const char *, unsigned long) {}
static void trace_address(void *, unsigned long addr, int reliable)
{
	bool raiser = in_function(addr, (unsigned long)ktest_irq_trace_raiser);
	if (trace_rec.nstacks == 1) {
		trace_rec.do_irq_on_irq_stack |= reliable && in_function(addr, (unsigned long)do_IRQ);
		trace_rec.raiser_before_eoi |= raiser;
	} else if (trace_rec.nstacks == 2) {
		trace_rec.raiser_after_eoi |= raiser;
	}
}
static int trace_stack(void *, const char *name)
{
	if (trace_rec.nstacks < 4)
		trace_rec.stacks[trace_rec.nstacks] = name;
	trace_rec.nstacks++;
	return 0;
}
static const stacktrace_ops trace_ops = {
	.warning = trace_warning,
	.warning_symbol = trace_warning_symbol,
	.address = trace_address,
	.stack = trace_stack,
};

static int tracing_handler(int irq, void *cookie)
{
	dump_trace(nullptr, nullptr, nullptr, 0, &trace_ops, nullptr);
	return probe_handler(irq, cookie);
}

KTEST(irq_trace_leaves_the_interrupt_stack_for_the_interrupted_task)
{
	unsigned long flags;
	local_irq_save(flags);
	int cpu = raw_smp_processor_id();
	KEXPECT(per_cpu(vector_irq, cpu)[TEST_VECTOR_A] == -1);
	set_irq_chip_and_handler(TEST_LINE_A, &dummy_irq_chip, handle_simple_irq);
	memset(&probe_a, 0, sizeof(probe_a));
	memset(&trace_rec, 0, sizeof(trace_rec));
	KEXPECT(request_irq(TEST_LINE_A, tracing_handler, 0, "ktest-trace", &probe_a) == 0);
	per_cpu(vector_irq, cpu)[TEST_VECTOR_A] = TEST_LINE_A;

	ktest_irq_trace_raiser();

	per_cpu(vector_irq, cpu)[TEST_VECTOR_A] = -1;
	free_irq(TEST_LINE_A, &probe_a);
	dynamic_irq_cleanup(TEST_LINE_A);
	local_irq_restore(flags);

	KEXPECT(probe_a.calls == 1);
	KEXPECT(trace_rec.nstacks == 2);
	KEXPECT(trace_rec.stacks[0] && !strcmp(trace_rec.stacks[0], "IRQ"));
	KEXPECT(trace_rec.stacks[1] && !strcmp(trace_rec.stacks[1], "EOI"));
	KEXPECT(trace_rec.do_irq_on_irq_stack);
	KEXPECT(trace_rec.raiser_after_eoi && !trace_rec.raiser_before_eoi);
}

// The descriptor table after start-up: the exceptions' gates, the system
// vectors' own entries, and the external stub of every other vector, seven
// 4-byte stubs to a 32-byte block, each pushing (NOT vector) + 0x80.
struct gate_case {
	unsigned vector;
	const void *entry;
	u8 type, ist;
};
static const gate_case gate_cases[] = {
	{0, (const void *)divide_error, 0x8e, 0},
	{1, (const void *)debug, 0x8e, DEBUG_STACK},
	{2, (const void *)nmi, 0x8e, NMI_STACK},
	{3, (const void *)int3, 0xee, 0},
	{4, (const void *)overflow, 0xee, 0},
	{5, (const void *)bounds, 0x8e, 0},
	{6, (const void *)invalid_op, 0x8e, 0},
	{7, (const void *)device_not_available, 0x8e, 0},
	{8, (const void *)double_fault, 0x8e, DOUBLEFAULT_STACK},
	{9, (const void *)coprocessor_segment_overrun, 0x8e, 0},
	{10, (const void *)invalid_TSS, 0x8e, 0},
	{11, (const void *)segment_not_present, 0x8e, 0},
	{12, (const void *)stack_segment, 0x8e, 0},
	{13, (const void *)general_protection, 0x8e, 0},
	{14, (const void *)page_fault, 0x8e, 0},
	{15, (const void *)spurious_interrupt_bug, 0x8e, 0},
	{16, (const void *)coprocessor_error, 0x8e, 0},
	{17, (const void *)alignment_check, 0x8e, 0},
	{18, (const void *)machine_check, 0x8e, MCE_STACK},
	{19, (const void *)simd_coprocessor_error, 0x8e, 0},
	{0x80, (const void *)ia32_syscall, 0xee, 0},
	{0x20, (const void *)irq_move_cleanup_interrupt, 0x8e, 0},
	{0xeb, (const void *)mce_self_interrupt, 0x8e, 0},
	{0xec, (const void *)perf_pending_interrupt, 0x8e, 0},
	{0xed, (const void *)generic_interrupt, 0x8e, 0},
	{0xef, (const void *)apic_timer_interrupt, 0x8e, 0},
	{0xf0, (const void *)invalidate_interrupt0, 0x8e, 0},
	{0xf1, (const void *)invalidate_interrupt1, 0x8e, 0},
	{0xf2, (const void *)invalidate_interrupt2, 0x8e, 0},
	{0xf3, (const void *)invalidate_interrupt3, 0x8e, 0},
	{0xf4, (const void *)invalidate_interrupt4, 0x8e, 0},
	{0xf5, (const void *)invalidate_interrupt5, 0x8e, 0},
	{0xf6, (const void *)invalidate_interrupt6, 0x8e, 0},
	{0xf7, (const void *)invalidate_interrupt7, 0x8e, 0},
	{0xf8, (const void *)reboot_interrupt, 0x8e, 0},
	{0xf9, (const void *)threshold_interrupt, 0x8e, 0},
	{0xfa, (const void *)thermal_interrupt, 0x8e, 0},
	{0xfb, (const void *)call_function_single_interrupt, 0x8e, 0},
	{0xfc, (const void *)call_function_interrupt, 0x8e, 0},
	{0xfd, (const void *)reschedule_interrupt, 0x8e, 0},
	{0xfe, (const void *)error_interrupt, 0x8e, 0},
	{0xff, (const void *)spurious_interrupt, 0x8e, 0},
};

static bool gate_is(const gate_desc *g, const void *entry, u8 type, u8 ist)
{
	return gate_offset(g) == (unsigned long)entry && g->segment == __KERNEL_CS && g->type == type &&
	       (g->ist & 7) == ist;
}

KTEST(irq_idt_gates_for_exceptions_and_vectors)
{
	bool own[NR_VECTORS] = {};
	int wrong = 0;
	for (const gate_case &c : gate_cases) {
		own[c.vector] = true;
		if (!gate_is(&idt_table[c.vector], c.entry, c.type, c.ist)) {
			printk(KERN_INFO "ktest: gate %#x is %lx type %#x ist %u\n", c.vector,
			       gate_offset(&idt_table[c.vector]), idt_table[c.vector].type, idt_table[c.vector].ist);
			wrong++;
		}
	}
	KEXPECT(wrong == 0);

	int wrong_stub = 0, wrong_used = 0;
	for (unsigned v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
		bool used = test_bit(v, used_vectors);
		wrong_used += used != own[v];
		if (own[v])
			continue;
		unsigned i = v - FIRST_EXTERNAL_VECTOR;
		const u8 *stub = (const u8 *)irq_entries_start + 32 * (i / 7) + 4 * (i % 7);
		if (!gate_is(&idt_table[v], stub, 0x8e, 0) || stub[0] != 0x6a || stub[1] != (u8)(~v + 0x80))
			wrong_stub++;
	}
	KEXPECT(wrong_stub == 0);
	KEXPECT(wrong_used == 0);
	for (unsigned v = 0; v < FIRST_EXTERNAL_VECTOR; v++)
		KEXPECT(test_bit(v, used_vectors));
	KEXPECT(first_system_vector == 0xeb);
}

// A threaded handler: the primary handler wakes the line's own thread,
// which runs the thread function with the line left masked (one-shot).
static volatile int thread_runs;
static task_struct *thread_seen;
static unsigned int status_in_thread;

static int ktest_thread_fn(int irq, void *)
{
	thread_seen = current;
	status_in_thread = irq_to_desc((unsigned)irq)->status;
	thread_runs = thread_runs + 1;
	return IRQ_HANDLED;
}

// Line A with a one-shot threaded handler running fn, fired once; waits
// until arrived says the thread got where the test looks.
static irq_action *fire_threaded_line(ktest_state *__t, int (*fn)(int, void *),
				      bool (*arrived)(const irq_action *))
{
	set_irq_chip_and_handler(TEST_LINE_A, &dummy_irq_chip, handle_level_irq);
	thread_runs = 0;
	KEXPECT(request_threaded_irq(TEST_LINE_A, nullptr, fn, IRQF_ONE_SHOT, "ktest", &probe_a) == 0);
	irq_action *action = irq_to_desc(TEST_LINE_A)->action;
	per_cpu(vector_irq, raw_smp_processor_id())[TEST_VECTOR_A] = TEST_LINE_A;
	__asm__ __volatile__("int %0" ::"i"(TEST_VECTOR_A) : "memory");
	for (int i = 0; i < 1000 && !(action && arrived(action)); i++)
		schedule_timeout_uninterruptible(1);
	return action;
}

static void free_threaded_line(void)
{
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		if (per_cpu(vector_irq, cpu)[TEST_VECTOR_A] == TEST_LINE_A)
			per_cpu(vector_irq, cpu)[TEST_VECTOR_A] = -1;
	free_irq(TEST_LINE_A, &probe_a);
	dynamic_irq_cleanup(TEST_LINE_A);
}

static bool thread_ran(const irq_action *) { return thread_runs != 0; }

KTEST_THREADED(irq_threaded_handler_runs_in_its_thread)
{
	irq_action *action = fire_threaded_line(__t, ktest_thread_fn, thread_ran);
	KEXPECT(action && action->thread && !strcmp(action->thread->comm, "irq/700-ktest"));
	KEXPECT(thread_runs == 1);
	KEXPECT(action && thread_seen == action->thread);
	KEXPECT(status_in_thread & IRQ_MASKED);
	KEXPECT(!(irq_to_desc(TEST_LINE_A)->status & IRQ_MASKED));
	KEXPECT(thread_seen && (thread_seen->extra_flags & PFE_HARDIRQ));
	free_threaded_line();
}

// A handler thread that exits on its own is marked dead, and its one-shot
// line, masked while the thread was to run, is unmasked for the others.
static int ktest_thread_exits(int irq, void *)
{
	thread_runs = thread_runs + 1;
	do_exit(0);
}

static bool thread_died(const irq_action *action) { return test_bit(IRQTF_DIED, &action->thread_state); }

KTEST_THREADED(irq_thread_dying_on_its_own_lets_go_of_its_line)
{
	irq_action *action = fire_threaded_line(__t, ktest_thread_exits, thread_died);
	KEXPECT(thread_runs == 1);
	KEXPECT(action && thread_died(action));
	KEXPECT(!(irq_to_desc(TEST_LINE_A)->status & IRQ_MASKED));
	free_threaded_line();
}

// The descriptor table after start-up: every line's descriptor knows its
// number and its count row; the ISA lines belong to the 8259A pair (with
// the cascade on line 2) unless an IO-APIC took them; every line
// past the IO-APIC's that no one asked for is unused: no chip, the
// bad-interrupt flow, disabled once, no handler. (The tests' own lines,
// 700 and up, and the MSI vectors drivers took are left out.)
KTEST(irq_descriptor_table)
{
	KEXPECT(nr_irqs == NR_IRQS);
	int wrong_number = 0, wrong_unused = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		irq_desc *desc = irq_to_desc(i);
		if (desc->irq != i || desc->kstat_irqs != kstat_irqs_all[i])
			wrong_number++;
		if (i < 24 || i >= TEST_LINE_A || desc->msi)
			continue;
		if (desc->chip != &no_irq_chip || desc->handle_irq != handle_bad_irq ||
		    !(desc->status & IRQ_DISABLED) || desc->depth != 1 || desc->action)
			wrong_unused++;
	}
	KEXPECT(wrong_number == 0);
	KEXPECT(wrong_unused == 0);
	KEXPECT(!irq_to_desc(NR_IRQS));
	// Lines the IO-APIC took are checked by the IO-APIC's own tests.
	if (io_apic_irqs)
		return;
	for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++) {
		irq_desc *desc = irq_to_desc(i);
		KEXPECT(desc->chip == &i8259A_chip && desc->handle_irq == handle_level_irq);
		KEXPECT(desc->name && !strcmp(desc->name, "XT"));
	}
	irq_action *cascade = irq_to_desc(2)->action;
	KEXPECT(cascade && !strcmp(cascade->name, "cascade") && !cascade->next);
}
