// The NMI watchdog on the running machine: its NMIs reach every processor,
// every processor answers the all-processor backtrace, and a processor
// spinning with interrupts off is reported and its task ended, unless a
// machine check is being handled.
#include "asm/hw_irq.h"
#include "asm/irqflags.h"
#include "asm/nmi.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "asm/segment.h"
#include "asm/traps.h"
#include "vorix/compiler.h"
#include "vorix/cpumask.h"
#include "vorix/atomic.h"
#include "vorix/delay.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/serial_core.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "asm/apic.h"
#include "asm/kdebug.h"
#include "vorix/nmi.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"

extern "C" {
DECLARE_PER_CPU(unsigned int, nmi_count);
extern int panic_on_oops;
extern int panic_on_timeout;
extern unsigned int irq0_irqs[NR_CPUS];
extern atomic_t mce_entry;
extern unsigned int nmi_hz;
extern spinlock_t logbuf_lock;
void logbuf_lock_irqsave(unsigned long *flags);
void logbuf_unlock_irqrestore(unsigned long flags);
}

namespace {
unsigned int nmis(unsigned c) { return READ_ONCE(per_cpu(nmi_count, c)); }
// Its tick, from its own timer or (the boot processor here) the global one.
unsigned int local_ticks(unsigned c)
{
	return READ_ONCE(per_cpu(irq_stat, c).apic_timer_irqs) + READ_ONCE(irq0_irqs[c]);
}

void snapshot(unsigned int *counts)
{
	for (unsigned c = 0; c < NR_CPUS; c++)
		counts[c] = cpu_online(c) ? nmis(c) : 0;
}
}  // namespace

KTEST_THREADED(nmi_watchdog_ticks_everywhere)
{
	if (nmi_watchdog != 1)
		KTEST_SKIP("nmi_watchdog is not 1");
	// The boot test passed on every processor.
	KEXPECT(atomic_read(&nmi_active) == (int)num_online_cpus());
	unsigned int before[NR_CPUS], ticks[NR_CPUS];
	snapshot(before);
	for (unsigned c = 0; c < NR_CPUS; c++)
		ticks[c] = cpu_online(c) ? local_ticks(c) : 0;
	// 200 ms of each processor's own time: a loaded host may not have
	// run one of them for the first 200 ms of the clock's.
	for (int waited = 0; waited < 20000; waited += 10) {
		bool all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c) && local_ticks(c) - ticks[c] < 200)
				all = false;
		if (all && waited >= 200)
			break;
		msleep(10);
	}
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(nmis(c) > before[c] + 20);
}

KTEST_THREADED(nmi_backtrace_every_processor)
{
	unsigned int before[NR_CPUS];
	snapshot(before);
	trigger_all_cpu_backtrace();
	// Each processor took an NMI and printed its stack (the lines are
	// checked on the console).
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(nmis(c) > before[c]);
}

// Named plainly so that the report's trace shows it.
static volatile int lockup_spinning;
extern "C" noinline int ktest_nmi_lockup_spin(void *)
{
	local_irq_disable();
	lockup_spinning = 1;
	for (;;)
		cpu_relax();
	return 0;
}

namespace {
volatile int after_ran_on = -1;
int after_fn(void *)
{
	after_ran_on = raw_smp_processor_id();
	return 0;
}

// More NMIs than a lockup takes, without a tick, while a machine check is
// being handled: the handler's rendezvous spins like this, and is no
// lockup.
volatile int mce_spin_done;
int mce_spin_fn(void *)
{
	unsigned c = raw_smp_processor_id();
	atomic_inc(&mce_entry);
	local_irq_disable();
	unsigned int start = nmis(c);
	unsigned long end = READ_ONCE(jiffies) + 60 * HZ;
	while (nmis(c) - start < 5 * nmi_hz + 500 && time_before(READ_ONCE(jiffies), end))
		cpu_relax();
	local_irq_enable();
	atomic_dec(&mce_entry);
	mce_spin_done = 1;
	return 0;
}
}  // namespace

KTEST_THREADED(nmi_watchdog_reports_locked_processor)
{
	if (nmi_watchdog != 1 || atomic_read(&nmi_active) <= 0)
		KTEST_SKIP("the IO-APIC NMI watchdog is not running");
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned victim = 1;
	// The report ends the task unless a panic is asked for: with
	// "nmi_watchdog=panic,..." the machine stops here.
	int saved_panic_on_oops = panic_on_oops;
	if (!panic_on_timeout)
		panic_on_oops = 0;

	task_struct *p = kthread_create(ktest_nmi_lockup_spin, nullptr, "ktest-lockup");
	KEXPECT(!IS_ERR(p));
	if (IS_ERR(p))
		return;
	get_task_struct(p);
	kthread_bind(p, victim);
	wake_up_process(p);

	// Five seconds of NMIs without a tick, then the report ends the task.
	bool ended = false;
	for (int i = 0; i < 2000 && !ended; i++) {
		msleep(10);
		ended = READ_ONCE(p->flags) & PF_EXITING;
	}
	panic_on_oops = saved_panic_on_oops;
	KEXPECT(lockup_spinning);
	KEXPECT(ended);
	put_task_struct(p);
	if (!ended)
		return;

	// The processor takes ticks and runs threads again.
	task_struct *q = kthread_create(after_fn, nullptr, "ktest-after");
	KEXPECT(!IS_ERR(q));
	if (IS_ERR(q))
		return;
	kthread_bind(q, victim);
	wake_up_process(q);
	for (int i = 0; i < 500 && after_ran_on < 0; i++)
		msleep(10);
	KEXPECT(after_ran_on == (int)victim);

	task_struct *m = kthread_create(mce_spin_fn, nullptr, "ktest-mce-spin");
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	kthread_bind(m, victim);
	wake_up_process(m);
	for (int i = 0; i < 7000 && !mce_spin_done; i++)
		msleep(10);
	KEXPECT(mce_spin_done);
}

namespace {
volatile int held_nmi_armed, held_nmi_done;
int held_nmi_note(notifier_block *, unsigned long action, void *)
{
	if (action != DIE_NMI_IPI || !READ_ONCE(held_nmi_armed))
		return NOTIFY_DONE;
	held_nmi_armed = 0;
	printk(KERN_INFO "nmi over held locks on cpu %d\n", raw_smp_processor_id());
	held_nmi_done = 1;
	return NOTIFY_STOP;
}
notifier_block held_nmi_nb = {.notifier_call = held_nmi_note};

// An NMI to this processor while it holds LOCK; true when its printk
// came back (waiting for a lock this processor holds never would).
bool nmi_printk_returns(spinlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned c = raw_smp_processor_id();
	spin_lock(lock);
	held_nmi_done = 0;
	held_nmi_armed = 1;
	cpumask self = {};
	cpumask_set_cpu(c, &self);
	apic->send_IPI_mask(&self, NMI_VECTOR);
	for (int i = 0; i < 3000 && !READ_ONCE(held_nmi_done); i++)
		mdelay(1);
	spin_unlock(lock);
	local_irq_restore(flags);
	held_nmi_armed = 0;
	return held_nmi_done;
}
}  // namespace

// An NMI that stops a processor inside the console's port lock or the log
// lock still prints and returns: the console is written without the lock
// the stopped code holds, and a message the log lock keeps out is lost
// (reported as a re-entered printk, which a whole run rejects).
KTEST_CASE_(nmi_printk_over_held_locks, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	// Taken for direct use only to reach its lock; given back below.
	uart_port *port = uart_get_direct_port("ttyS", 0, 0);
	KEXPECT(port);
	if (!port)
		return;
	KEXPECT(register_die_notifier(&held_nmi_nb) == 0);
	KEXPECT(nmi_printk_returns(&port->lock));
	KEXPECT(nmi_printk_returns(&logbuf_lock));
	KEXPECT(unregister_die_notifier(&held_nmi_nb) == 0);
	KEXPECT(uart_put_direct_port(port, 0) == 0);
}

// The backtrace is asked for while the other processor goes in and out of
// the log lock: an NMI that lands inside puts its report off and a later
// one prints it. Printed from inside, the report would wait on its own
// processor's hold and be lost. The holds are short: a processor kept
// long with interrupts off can lose the emulator's timer.
namespace {
volatile int bt_holding, bt_done;
// Bounded in delays, not in jiffies, should the NMIs stop.
void wait_for_nmi(unsigned c, unsigned max_us)
{
	unsigned int base = nmis(c);
	for (unsigned us = 0; nmis(c) == base && us < max_us; us += 10)
		udelay(10);
}

int hold_log_lock_fn(void *)
{
	unsigned c = raw_smp_processor_id();
	WRITE_ONCE(bt_holding, 1);
	for (unsigned n = 0; !READ_ONCE(bt_done) && n < 100000; n++) {
		unsigned long flags;
		logbuf_lock_irqsave(&flags);
		wait_for_nmi(c, 300);
		logbuf_unlock_irqrestore(flags);
		wait_for_nmi(c, 100 * 1000);
	}
	return 0;
}
}  // namespace

KTEST_THREADED(nmi_backtrace_put_off_inside_printk)
{
	if (nmi_watchdog != 1 || atomic_read(&nmi_active) <= 0)
		KTEST_SKIP("the IO-APIC NMI watchdog is not running");
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	bt_holding = 0;
	bt_done = 0;
	// The requester on processor 0, busy, never idle (a halted processor
	// can miss the emulator's timer); the holder on processor 1.
	cpumask_t m{};
	m.bits[0] = 1;
	KEXPECT(set_cpus_allowed_ptr(current, &m) == 0);
	task_struct *p = kthread_create(hold_log_lock_fn, nullptr, "ktest-loglock");
	KEXPECT(!IS_ERR(p));
	if (IS_ERR(p))
		return;
	kthread_bind(p, 1);
	wake_up_process(p);
	while (!READ_ONCE(bt_holding))
		cpu_relax();
	// Each answered in time; the console shows every report and no lost
	// message.
	for (int i = 0; i < 16; i++) {
		unsigned long start = jiffies;
		trigger_all_cpu_backtrace();
		KEXPECT(time_before(jiffies, start + 5 * HZ));
	}
	WRITE_ONCE(bt_done, 1);
	m.bits[0] = (1UL << num_online_cpus()) - 1;
	(void)set_cpus_allowed_ptr(current, &m);
}

// The platform watchdog's hook sees an NMI before any other consumer and
// ends its handling; while NMIs are ignored they are only counted.
namespace {
int itco_calls, itco_verdict, nmi_ipi_notes;
regs_frame *itco_regs;
int fake_itco(regs_frame *regs, long)
{
	itco_calls++;
	itco_regs = regs;
	return itco_verdict;
}
int count_nmi_ipi(notifier_block *, unsigned long action, void *)
{
	if (action == DIE_NMI_IPI)
		nmi_ipi_notes++;
	return NOTIFY_DONE;
}
notifier_block count_nmi_ipi_nb = {.notifier_call = count_nmi_ipi};
}  // namespace

KTEST(nmi_platform_hook_first_and_ignored_nmis_only_counted)
{
	regs_frame regs = {};
	regs.cs = __KERNEL_CS;
	unsigned long flags;
	local_irq_save(flags);
	unsigned cpu = (unsigned)raw_smp_processor_id();
	unsigned before = nmis(cpu);
	itco_calls = nmi_ipi_notes = 0;
	itco_verdict = 1;
	KEXPECT(register_die_notifier(&count_nmi_ipi_nb) == 0);
	vqx_itco_exception = fake_itco;

	do_nmi(&regs, -1);
	KEXPECT(itco_calls == 1 && itco_regs == &regs);
	KEXPECT(nmi_ipi_notes == 0);
	KEXPECT(nmis(cpu) == before + 1);
	KEXPECT(!in_nmi());

	ignore_nmis++;
	do_nmi(&regs, -1);
	ignore_nmis--;
	KEXPECT(itco_calls == 1 && nmi_ipi_notes == 0);
	KEXPECT(nmis(cpu) == before + 2);

	vqx_itco_exception = nullptr;
	KEXPECT(unregister_die_notifier(&count_nmi_ipi_nb) == 0);
	local_irq_restore(flags);
}

namespace {
unsigned int idle_calls_taken;
void idle_call_count(void *) { __atomic_fetch_add(&idle_calls_taken, 1, __ATOMIC_RELEASE); }

// The stuck processor's own view of its APIC, read in its next NMI.
struct apic_view {
	u32 tpr, ppr, isr[8], irr[8];
	unsigned long ip, flags;
	int taken;
} idle_view;
int idle_view_nmi(regs_frame *regs, long)
{
	if (smp_processor_id() != 1 || __atomic_load_n(&idle_view.taken, __ATOMIC_ACQUIRE))
		return 0;
	idle_view.tpr = apic_read(APIC_TASKPRI);
	idle_view.ppr = apic_read(0xa0);
	for (int w = 0; w < 8; w++) {
		idle_view.isr[w] = apic_read(APIC_ISR + w * 0x10);
		idle_view.irr[w] = apic_read(APIC_IRR + w * 0x10);
	}
	idle_view.ip = regs->ip;
	idle_view.flags = regs->flags;
	__atomic_store_n(&idle_view.taken, 1, __ATOMIC_RELEASE);
	return 0;
}
}  // namespace

// The watchdog's NMIs keep arriving at a processor that sleeps in its idle
// routine between cross-calls: every call still reaches it. Each call
// finds it asleep again (a varying pause lets it get back to HLT, so some
// calls land inside the idle routine's window).
KTEST_THREADED(nmi_watchdog_idle_processor_takes_every_call)
{
	if (nmi_watchdog != 1 || atomic_read(&nmi_active) <= 0)
		KTEST_SKIP("the IO-APIC NMI watchdog is not running");
	const unsigned target = 1;
	if (!cpu_online(target))
		KTEST_SKIP("one processor");
	__atomic_store_n(&idle_calls_taken, 0, __ATOMIC_RELAXED);
	for (unsigned int i = 0; i < 3000; i++) {
		udelay(20 + (i * 37) % 400);
		if (smp_call_function_single((int)target, idle_call_count, nullptr, 0)) {
			KEXPECT(false);
			return;
		}
		// Two seconds of this processor's time for the call to land,
		// waited for with interrupts off as a rendezvous does.
		unsigned long flags;
		local_irq_save(flags);
		unsigned int waited = 0;
		while (__atomic_load_n(&idle_calls_taken, __ATOMIC_ACQUIRE) <= i && waited < 2000000) {
			udelay(10);
			waited += 10;
			if (!(waited % 100000))
				touch_nmi_watchdog();
		}
		local_irq_restore(flags);
		if (__atomic_load_n(&idle_calls_taken, __ATOMIC_ACQUIRE) <= i) {
			unsigned int n0 = nmis(target);
			unsigned int l0 = READ_ONCE(per_cpu(irq_stat, target).apic_timer_irqs);
			unsigned int p0 = READ_ONCE(irq0_irqs[target]);
			int (*view)(regs_frame *, long) = idle_view_nmi;
			__atomic_store_n(&vqx_itco_exception, view, __ATOMIC_RELEASE);
			mdelay(500);
			__atomic_store_n(&vqx_itco_exception, nullptr, __ATOMIC_RELEASE);
			if (__atomic_load_n(&idle_view.taken, __ATOMIC_ACQUIRE))
				printk(KERN_ERR "ktest: cpu 1 at %lx flags %lx: TPR %x PPR %x ISR[7..4] %08x %08x %08x %08x "
						"IRR[7..4] %08x %08x %08x %08x\n",
				       idle_view.ip, idle_view.flags, idle_view.tpr, idle_view.ppr, idle_view.isr[7],
				       idle_view.isr[6], idle_view.isr[5], idle_view.isr[4], idle_view.irr[7],
				       idle_view.irr[6], idle_view.irr[5], idle_view.irr[4]);
			printk(KERN_ERR "ktest: call %u never reached cpu %u: in 500 ms its NMIs %u -> %u, "
					"local timer %u -> %u, IRQ0 %u -> %u\n",
			       i, target, n0, nmis(target), l0, READ_ONCE(per_cpu(irq_stat, target).apic_timer_irqs), p0,
			       READ_ONCE(irq0_irqs[target]));
			KEXPECT(false);
			return;
		}
	}
}
