// The machine-check exception on every processor at once: banks read and
// graded, events logged, the processors meeting so that one of them
// judges the whole machine; and each processor's banks programmed and
// polled for corrected errors by a timer that adapts to their rate.
#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "asm/apic.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/cpufeature.h"
#include "asm/hw_irq.h"
#include "asm/irq_vectors.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/pgtable_types.h"
#include "asm/processor.h"
#include "asm/traps.h"
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/nmi.h"
#include "vorix/workqueue.h"

// Handles hardware error reports along two paths that share the bank registers and the log. In the
// exception, do_machine_check looks for a fatal event, meets the other processors in mce_start,
// scans the banks in turn and leaves through mce_end, where the first to arrive judges the
// findings in mces_seen. Outside it, mcheck_timer calls machine_check_poll for events the
// exception leaves alone. mcheck_init prepares a processor: capabilities, then quirks, then
// handler, banks and timer, an order the later steps depend on.
#define X86_CR4_MCE 0x0040UL
#define SPINUNIT 100	/* ns per step of the rendezvous waits */

// CPUID serialises the processor.
static inline void sync_core(void)
{
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
}

extern "C" {
int mce_disabled;
int banks;
static mce_bank mce_bank_records[MAX_NR_BANKS];
// Null until the first mce_cap_init, which takes that as the sign to fill in the defaults. Later
// processors keep the settings found here.
mce_bank *mce_banks;
// Below 1, uncorrected errors in kernel context and rendezvous timeouts also panic; from 3 up,
// do_machine_check and mce_reign neither panic nor kill.
int tolerant = 1;
// In microseconds. A negative value means not chosen yet and is replaced in mce_cpu_quirks; 0
// turns the rendezvous off.
int monarch_timeout = -1;
int mce_bootlog = -1;
int mce_panic_timeout;
int mce_dont_log_ce;
int mce_ignore_ce;
int mce_cmci_disabled;
int mce_ser;
// Stays 0 when the processor has no register for the error IP, so users test it first.
u32 rip_msr;
int check_interval = 5 * 60;
void (*ddr5100_mchk)(void);
EXPORT_SYMBOL(ddr5100_mchk);
void (*machine_check_vector)(regs_frame *regs, long error_code) = unexpected_machine_check;

DEFINE_PER_CPU(mce_banks_t, mce_poll_banks) = {~0UL};
DEFINE_PER_CPU(unsigned long, mce_next_interval);
// The worst event each processor found, written in do_machine_check, then read and cleared by the
// monarch in mce_reign.
DEFINE_PER_CPU(mce_record, mces_seen);
static DEFINE_PER_CPU(timer_list, mce_timer);
}

// mce_callin counts arrivals and hands out the order numbers, mce_executing says whose turn it is,
// and global_nwo adds up the processors that see no way out.
static atomic_t mce_callin;
static atomic_t mce_executing;
static atomic_t global_nwo;
static atomic_t mce_paniced;
static atomic_t mce_fake_paniced;
static int cpu_missing;
atomic_t mce_entry;
static u64 fake_panic;

static void mce_reset(void)
{
	cpu_missing = 0;
	atomic_set(&mce_fake_paniced, 0);
	atomic_set(&mce_executing, 0);
	atomic_set(&mce_callin, 0);
	atomic_set(&global_nwo, 0);
}

extern "C" u64 mce_fake_panic_get(void) { return fake_panic; }
// Resets the rendezvous state as well, so that an earlier fake panic does not suppress the report
// of the next one.
extern "C" void mce_fake_panic_set(u64 v)
{
	mce_reset();
	fake_panic = v;
}

extern "C" void unexpected_machine_check(regs_frame *, long)
{
	printk(KERN_ERR "CPU#%d: Unexpected int18 (Machine Check).\n", smp_processor_id());
}

// While an injected event is armed on this processor, its bank's
// registers, the global status and the error-IP register are the record's.
static unsigned long long *injected_field(u32 msr)
{
	mce_record &m = per_cpu(injectm, smp_processor_id());
	if (msr == MSR_IA32_MCG_STATUS)
		return &m.mcg_status;
	if (rip_msr && msr == rip_msr)
		return &m.ip;
	if (msr == (u32)MSR_IA32_MCx_STATUS(m.bank))
		return &m.status;
	if (msr == (u32)MSR_IA32_MCx_ADDR(m.bank))
		return &m.addr;
	if (msr == (u32)MSR_IA32_MCx_MISC(m.bank))
		return &m.misc;
	return nullptr;
}

static bool injection_armed(void)
{
	// Acquire ordering, so that the record's fields read after this are at least as recent as the
	// flag.
	return __atomic_load_n(&per_cpu(injectm, smp_processor_id()).finished, __ATOMIC_ACQUIRE);
}

// Stands in for a plain register read. An unreadable register gives 0 and one warning; as a bank
// status that lacks MCI_STATUS_VAL, so the bank counts as empty.
extern "C" u64 mce_rdmsrl(u32 msr)
{
	if (injection_armed()) {
		unsigned long long *f = injected_field(msr);
		return f ? *f : 0;
	}
	u64 v;
	if (rdmsrl_safe(msr, &v)) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath_fmt("arch/x86/kernel/cpu/mcheck/mce", 0, "mce: Unable to read msr %d!\n", msr);
		}
		v = 0;
	}
	return v;
}

extern "C" void mce_wrmsrl(u32 msr, u64 v)
{
	// With an event armed the hardware is not touched. A write to one of the record's registers
	// clears the field whatever v is, and writes to others are dropped.
	if (injection_armed()) {
		if (unsigned long long *f = injected_field(msr))
			*f = 0;
		return;
	}
	(void)native_write_msr_safe(msr, v);
}

extern "C" int mce_available(x86_cpuinfo *c)
{
	if (mce_disabled)
		return 0;
	return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

static void mce_get_rip(mce_record *m, regs_frame *regs)
{
	if (regs && (m->mcg_status & (MCG_STATUS_RIPV | MCG_STATUS_EIPV))) {
		m->ip = regs->ip;
		// Only the low byte is kept, which includes the two privilege bits error_context looks at.
		m->cs = (u8)regs->cs;
	} else {
		m->ip = 0;
		m->cs = 0;
	}
	if (rip_msr)
		m->ip = mce_rdmsrl(rip_msr);
}

// Looks at the banks set in b and enabled in mce_banks, logs what it finds and clears it. Without
// MCP_UC it passes over events meant for the exception. It works on the running processor's
// registers.
extern "C" void machine_check_poll(int flags, mce_banks_t *b)
{
	mce_record m;

	per_cpu(mce_poll_count, smp_processor_id())++;
	mce_setup(&m);
	u64 tsc = m.tsc;
	m.mcg_status = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	for (int i = 0; i < banks; i++) {
		if (!mce_banks[i].ctl || !test_bit(i, *b))
			continue;
		// One record is reused for the banks, so values of the previous bank must not linger when
		// this one has no valid address or misc.
		m.misc = 0;
		m.addr = 0;
		m.bank = (u8)i;
		barrier();
		m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		// Signalled or uncorrected events belong to the exception handler.
		if (!(flags & MCP_UC) && (m.status & (mce_ser ? MCI_STATUS_S : MCI_STATUS_UC)))
			continue;
		if (m.status & MCI_STATUS_MISCV)
			m.misc = mce_rdmsrl(MSR_IA32_MCx_MISC(i));
		if (m.status & MCI_STATUS_ADDRV)
			m.addr = mce_rdmsrl(MSR_IA32_MCx_ADDR(i));
		m.tsc = (flags & MCP_TIMESTAMP) ? tsc : 0;
		if (!(flags & MCP_DONTLOG) && !mce_dont_log_ce) {
			mce_log(&m);
			add_taint(TAINT_MACHINE_CHECK);
		}
		// Done even when nothing was logged, and after misc and addr are read, as clearing the
		// status frees the bank for another event.
		mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
	}
	sync_core();
}

// Waits about five seconds, 5000000 steps of 1 us, with interrupts on so that the panicking
// processor can stop this one. If that does not happen, it panics itself.
[[noreturn]] static void wait_for_panic(void)
{
	local_irq_enable();
	for (long timeout = 5 * 1000000L; timeout > 0; timeout--)
		udelay(1);
	if (panic_timeout == 0)
		panic_timeout = mce_panic_timeout;
	panic("Panicing machine check CPU died");
}

// Prints the corrected events, then the uncorrected ones, and final last. Returns only while
// fake_panic is set, so callers must cope with both outcomes. final and exp may be null.
static void mce_panic(const char *msg, mce_record *final, const char *exp)
{
	if (!fake_panic) {
		// One processor reports; the others wait for it to stop the machine.
		if (atomic_inc_return(&mce_paniced) > 1)
			wait_for_panic();
		barrier();
		bust_spinlocks(1);
		if (console_loglevel)
			console_loglevel = 15;
	} else if (atomic_inc_return(&mce_fake_paniced) > 1) {
		return;
	}
	printk(KERN_EMERG "\nHARDWARE ERROR\n");
	unsigned n = __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE);
	if (n > MCE_LOG_LEN)
		n = MCE_LOG_LEN;
	for (unsigned i = 0; i < n; i++) {
		mce_record *m = &mcelog.entry[i];
		if ((m->status & MCI_STATUS_VAL) && !(m->status & MCI_STATUS_UC))
			print_mce(m);
	}
	for (unsigned i = 0; i < n; i++) {
		mce_record *m = &mcelog.entry[i];
		if (!(m->status & MCI_STATUS_VAL) || !(m->status & MCI_STATUS_UC))
			continue;
		// final is printed after the loop, so its copy in the log is skipped here.
		if (final && !memcmp(m, final, sizeof(*m)))
			continue;
		print_mce(m);
	}
	if (final)
		print_mce(final);
	if (cpu_missing)
		printk(KERN_EMERG "Some CPUs didn't answer in synchronization\n");
	printk(KERN_EMERG "This is not a software problem!\n");
	if (exp)
		printk(KERN_EMERG "Machine check: %s\n", exp);
	if (!fake_panic) {
		if (panic_timeout == 0)
			panic_timeout = mce_panic_timeout;
		panic("%s", msg);
	}
	printk(KERN_EMERG "Fake kernel panic: %s\n", msg);
}

// Charges one SPINUNIT to the budget in *t; the caller must wait that long between calls. A
// timeout of 1000000 us makes 10^9 ns, or 10^7 steps. Returns 1 when the budget is spent, and does
// not return if another processor is already panicking.
static int mce_timed_out(u64 *t)
{
	smp_rmb();
	if (atomic_read(&mce_paniced))
		wait_for_panic();
	if (!monarch_timeout)
		goto out;
	if ((s64)*t < SPINUNIT) {
		if (tolerant < 1)
			mce_panic("Timeout synchronizing machine check over CPUs", nullptr, nullptr);
		cpu_missing = 1;
		return 1;
	}
	*t -= SPINUNIT;
out:
	touch_nmi_watchdog();
	return 0;
}

// The monarch's judgement over what every processor saw.
static void mce_reign(void)
{
	mce_record *m = nullptr;
	int global_worst = 0;
	const char *msg = nullptr, *nmsg = nullptr;

	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		mce_record *mtmp = &per_cpu(mces_seen, cpu);
		int severity = mce_severity(mtmp, tolerant, &nmsg);
		// Strictly greater, so on equal grades the lowest-numbered processor supplies the event
		// and message.
		if (severity > global_worst) {
			msg = nmsg;
			global_worst = severity;
			m = mtmp;
		}
	}
	if (m && global_worst >= MCE_PANIC_SEVERITY && tolerant < 3)
		mce_panic("Fatal Machine check", m, msg);
	// The processors met but none found an event above the keep grade, so the cause is unknown and
	// treated as fatal.
	if (global_worst <= MCE_KEEP_SEVERITY && tolerant < 3)
		mce_panic("Machine check from unknown source", nullptr, nullptr);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			memset(&per_cpu(mces_seen, cpu), 0, sizeof(mce_record));
}

// Gathers the online processors and returns this one's place in the queue, 1 being the monarch.
// Returns -1 without a rendezvous or on a timeout, leaving the caller's own no_way_out as it was.
static int mce_start(int *no_way_out)
{
	u64 timeout = (u64)monarch_timeout * NSEC_PER_USEC;
	int cpus = (int)num_online_cpus();

	if (!timeout)
		return -1;
	atomic_add(*no_way_out, &global_nwo);
	// The vote must be visible before the arrival is counted. Together with smp_rmb below, whoever
	// sees the full count also sees the full sum in global_nwo.
	smp_wmb();
	int order = atomic_inc_return(&mce_callin);
	while (atomic_read(&mce_callin) != cpus) {
		if (mce_timed_out(&timeout)) {
			atomic_set(&global_nwo, 0);
			return -1;
		}
		ndelay(SPINUNIT);
	}
	smp_rmb();
	if (order == 1) {
		atomic_set(&mce_executing, 1);
	} else {
		// One processor at a time scans, so a shared bank is read once.
		while (atomic_read(&mce_executing) < order) {
			// With four processors, number 3 waits until mce_executing is 3, which happens once
			// numbers 1 and 2 have passed the increment in mce_end.
			if (mce_timed_out(&timeout)) {
				atomic_set(&global_nwo, 0);
				return -1;
			}
			ndelay(SPINUNIT);
		}
	}
	*no_way_out = atomic_read(&global_nwo);
	return order;
}

// Passes the turn on and waits for the verdict. Returns 0 if the rendezvous completed, and -1 if
// there was none or it timed out, when the caller must judge alone.
static int mce_end(int order)
{
	int ret = -1;
	u64 timeout = (u64)monarch_timeout * NSEC_PER_USEC;

	if (!timeout || order < 0)
		return -1;
	atomic_inc(&mce_executing);
	if (order == 1) {
		int cpus = (int)num_online_cpus();
		// The value starts at 1 and rises once per processor, so with four it reaches 5 when the
		// last has finished scanning.
		while (atomic_read(&mce_executing) <= cpus) {
			if (mce_timed_out(&timeout))
				goto reset;
			ndelay(SPINUNIT);
		}
		mce_reign();
		barrier();
		ret = 0;
	} else {
		while (atomic_read(&mce_executing) != 0) {
			if (mce_timed_out(&timeout))
				goto reset;
			ndelay(SPINUNIT);
		}
		return 0;
	}
reset:
	// mce_executing goes to 0 last, because that releases the waiting processors. By then the
	// other counters must be ready for a new event.
	atomic_set(&global_nwo, 0);
	atomic_set(&mce_callin, 0);
	barrier();
	atomic_set(&mce_executing, 0);
	return ret;
}

static bool mce_usable_address(const mce_record *m)
{
	if (!(m->status & MCI_STATUS_MISCV) || !(m->status & MCI_STATUS_ADDRV))
		return false;
	// The address has to be physical and exact to a page or better, since the caller turns it into
	// a page frame number. With 4 KB pages a lowest valid bit of 6 will do, but 13 will not.
	return MCI_MISC_ADDR_LSB(m->misc) <= PAGE_SHIFT && MCI_MISC_ADDR_MODE(m->misc) == MCI_MISC_ADDR_PHYS;
}

extern "C" void do_machine_check(regs_frame *regs, long error_code)
{
	mce_record m, *final;
	int no_way_out = 0, kill_it = 0, worst = 0, order;
	const char *msg = "Unknown";
	unsigned long toclear[(MAX_NR_BANKS + 63) / 64] = {};
	unsigned cpu = smp_processor_id();

	atomic_inc(&mce_entry);
	per_cpu(mce_exception_count, cpu)++;
	if (notify_die(DIE_NMI, "machine check", regs, error_code, 18, SIGKILL) == NOTIFY_STOP)
		goto out;
	if (!banks)
		goto out;

	mce_setup(&m);
	m.mcg_status = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	final = &per_cpu(mces_seen, cpu);
	*final = m;

	// A first look that clears nothing: the verdict has to be known before mce_start, which shares
	// it with the other processors.
	for (int i = 0; i < banks; i++) {
		const char *tmp;
		m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (mce_severity(&m, tolerant, &tmp) >= MCE_PANIC_SEVERITY) {
			msg = tmp;
			no_way_out = 1;
			break;
		}
	}
	// Without a valid restart IP the interrupted code cannot be resumed.
	if (!(m.mcg_status & MCG_STATUS_RIPV))
		kill_it = 1;

	order = mce_start(&no_way_out);
	for (int i = 0; i < banks; i++) {
		if (!mce_banks[i].ctl)
			continue;
		m.misc = 0;
		m.addr = 0;
		m.bank = (u8)i;
		m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		// Events the poller takes, unless the machine goes down anyway.
		if (!(m.status & (mce_ser ? MCI_STATUS_S : MCI_STATUS_UC)) && !no_way_out)
			continue;
		add_taint(TAINT_MACHINE_CHECK);
		int severity = mce_severity(&m, tolerant, nullptr);
		// Left in the bank, status uncleared, for the poller to log.
		if (severity == MCE_KEEP_SEVERITY && !no_way_out)
			continue;
		// Only noted here; the clearing waits until after the loop, and is skipped when there is
		// no way out so that the registers keep the evidence.
		__set_bit(i, toclear);
		if (severity == MCE_NO_SEVERITY)
			continue;
		if (severity == MCE_AR_SEVERITY)
			kill_it = 1;
		if (m.status & MCI_STATUS_MISCV)
			m.misc = mce_rdmsrl(MSR_IA32_MCx_MISC(i));
		if (m.status & MCI_STATUS_ADDRV)
			m.addr = mce_rdmsrl(MSR_IA32_MCx_ADDR(i));
		if (severity == MCE_AO_SEVERITY && mce_usable_address(&m))
			(void)mce_ring_add((unsigned long)(m.addr >> PAGE_SHIFT));
		mce_get_rip(&m, regs);
		mce_log(&m);
		if (severity > worst) {
			*final = m;
			worst = severity;
		}
	}
	if (!no_way_out)
		for (int i = 0; i < banks; i++)
			if (test_bit(i, toclear))
				mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
	if (ddr5100_mchk)
		ddr5100_mchk();
	// After a completed rendezvous the monarch has judged for the machine. Otherwise this
	// processor decides from the worst event it saw itself.
	if (mce_end(order) < 0)
		no_way_out = worst >= MCE_PANIC_SEVERITY;
	if (no_way_out && tolerant < 3)
		mce_panic("Fatal machine check on current CPU", final, msg);
	if (kill_it && tolerant < 3)
		force_sig(SIGBUS, current);
	set_ti_thread_flag(current_thread_info(), THR_MCE_NOTIFY);
	if (worst > 0) {
		// Waking others is possible directly only if the interrupted code had interrupts on. If
		// not, an interrupt sent to itself does it once they are enabled again.
		if (regs->flags & X86_EFLAGS_IF) {
			mce_notify_irq();
			mce_schedule_work();
		} else if (boot_cpu_has(X86_FEATURE_APIC)) {
			apic->send_IPI_self(MCE_SELF_VECTOR);
			apic_wait_icr_idle();
		}
	}
	// Clears the in-progress bit, so it comes after the banks are dealt with; a further machine
	// check while that bit is set shuts the processor down.
	mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
out:
	atomic_dec(&mce_entry);
	sync_core();
}

// Reads the bank count and optional features. An unreadable capability register counts as no
// banks, and more than MAX_NR_BANKS are cut to the size of the arrays.
static void mce_cap_init(void)
{
	u64 cap;

	if (rdmsrl_safe(MSR_IA32_MCG_CAP, &cap))
		cap = 0;
	unsigned b = (unsigned)(cap & MCG_BANKCNT_MASK);
	if (!banks)
		printk(KERN_INFO "mce: CPU supports %d MCE banks\n", b);
	if (b > MAX_NR_BANKS) {
		printk(KERN_WARNING "MCE: Using only %u machine check banks out of %u\n", MAX_NR_BANKS, b);
		b = MAX_NR_BANKS;
	}
	WARN_ON_AT(banks != 0 && b != (unsigned)banks, "arch/x86/kernel/cpu/mcheck/mce", 0);
	banks = (int)b;
	if (!mce_banks) {
		for (mce_bank &bank : mce_bank_records) {
			bank.ctl = ~0ULL;
			bank.init = 1;
		}
		mce_banks = mce_bank_records;
	}
	if ((cap & MCG_EXT_P) && MCG_EXT_CNT(cap) >= 9)
		rip_msr = MSR_IA32_MCG_EIP;
	if (cap & MCG_SER_P)
		mce_ser = 1;
}

// Needs banks and mce_banks from mce_cap_init, and must precede mce_init, which programs the
// values changed here. Settings are replaced only where still negative, so an explicit choice
// stands.
static void mce_cpu_quirks(x86_cpuinfo *c)
{
	if (c->vendor == X86_VENDOR_UNKNOWN) {
		printk(KERN_INFO "MCE: unknown CPU type - not enabling MCE support.\n");
		mce_disabled = 1;
		return;
	}
	if (c->vendor == X86_VENDOR_AMD) {
		// GART table-walk errors are reported as machine checks otherwise.
		if (c->family == 0x0f && banks > 4)
			mce_banks[4].ctl &= ~(1ULL << 10);
		if (c->family <= 0x11 && mce_bootlog < 0)
			mce_bootlog = 0;
		if (c->family == 6 && banks > 0)
			mce_banks[0].ctl = 0;
	}
	if (c->vendor == X86_VENDOR_INTEL) {
		// With init at 0, mce_init neither programs nor clears this bank.
		if (c->family == 6 && c->model < 0x1a && banks > 0)
			mce_banks[0].init = 0;
		if ((c->family == 6 && c->model >= 0x0e) || c->family > 6)
			if (monarch_timeout < 0)
				monarch_timeout = 1000000;
		if (c->family == 6 && c->model <= 0x0d && mce_bootlog < 0)
			mce_bootlog = 0;
	}
	if (monarch_timeout < 0)
		monarch_timeout = 0;
	if (mce_bootlog != 0)
		mce_panic_timeout = 30;
}

extern "C" void mce_init(void)
{
	mce_banks_t all_banks;
	u64 cap;

	memset(all_banks, 0xff, sizeof(all_banks));
	// Collects events left over from before, uncorrected ones included, ahead of the loop that
	// clears the banks. With mce_bootlog at 0 they are cleared without being logged.
	machine_check_poll(MCP_UC | (!mce_bootlog ? MCP_DONTLOG : 0), &all_banks);
	mmu_cr4_features |= X86_CR4_MCE;
	write_cr4(read_cr4() | X86_CR4_MCE);
	cap = mce_read_cap();
	if (cap & MCG_CTL_P)
		mce_wrmsrl(MSR_IA32_MCG_CTL, ~0ULL);
	for (int i = 0; i < banks; i++) {
		if (!mce_banks[i].init)
			continue;
		mce_wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
		mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
	}
}

static void mcheck_timer(unsigned long data)
{
	unsigned cpu = (unsigned)data;
	timer_list *t = &per_cpu(mce_timer, cpu);

	WARN_ON_AT((unsigned)smp_processor_id() != cpu, "arch/x86/kernel/cpu/mcheck/mce", 0);
	if (mce_available(&per_cpu(cpu_info, cpu)))
		machine_check_poll(MCP_TIMESTAMP, &per_cpu(mce_poll_banks, cpu));
	int busy = mce_notify_irq();
	// A restart or switch of the controls reaches this processor by an
	// interrupt that may land in the middle of this handler: it may have
	// armed the timer already, or turned polling off. Decided with
	// interrupts off so that none comes in between.
	unsigned long flags;
	local_irq_save(flags);
	if (!timer_pending(t) && !mce_ignore_ce && check_interval > 0) {
		// Busy banks are polled more often, quiet ones less.
		unsigned long &n = per_cpu(mce_next_interval, cpu);
		if (busy) {
			// From 300 s, busy polls go to 150 s, then 75 s, and so on down to 10 ms; quiet polls
			// double the interval again up to check_interval.
			n = n / 2 < HZ / 100 ? HZ / 100 : n / 2;
		} else {
			unsigned long max = round_jiffies_relative((unsigned long)check_interval * HZ);
			n = n * 2 > max ? max : n * 2;
		}
		t->expires = jiffies + n;
		add_timer_on(t, (int)cpu);
	}
	local_irq_restore(flags);
}

extern "C" void mce_start_timer_on(unsigned cpu, unsigned long interval)
{
	timer_list *t = &per_cpu(mce_timer, cpu);
	t->expires = round_jiffies(jiffies + interval);
	add_timer_on(t, (int)cpu);
}

// Waits for a running handler to finish, so it must not be called from the handler or from an
// interrupt that may have come in on top of it.
extern "C" void mce_stop_timer_on(unsigned cpu) { del_timer_sync(&per_cpu(mce_timer, cpu)); }

extern "C" unsigned long mce_current_interval(void) { return per_cpu(mce_next_interval, smp_processor_id()); }

static void mce_init_timer(void)
{
	unsigned cpu = smp_processor_id();
	unsigned long &n = per_cpu(mce_next_interval, cpu);

	n = (unsigned long)check_interval * HZ;
	// Set up even when polling is off, so that the timer is valid for a later start or deletion.
	setup_timer(&per_cpu(mce_timer, cpu), mcheck_timer, cpu);
	if (mce_ignore_ce || !n)
		return;
	mce_start_timer_on(cpu, n);
}

extern "C" void mcheck_init(x86_cpuinfo *c)
{
	if (mce_disabled || !mce_available(c))
		return;
	mce_cap_init();
	mce_cpu_quirks(c);
	// Asked again because mce_cpu_quirks may have just disabled the support.
	if (mce_disabled)
		return;
	// Must be in place before mce_init sets the enable bit in CR4, or an early event would reach
	// the placeholder handler.
	machine_check_vector = do_machine_check;
	mce_init();
	if (c->vendor == X86_VENDOR_INTEL)
		mce_intel_feature_init(c);
	mce_init_timer();
	mce_process_work_init(smp_processor_id());
}

// Cross-CPU helpers of the controls and hot-plug code.
extern "C" void mce_disable_bank_ctl(void)
{
	for (int i = 0; i < banks; i++)
		if (mce_banks[i].init)
			mce_wrmsrl(MSR_IA32_MCx_CTL(i), 0);
}

extern "C" void mce_restore_bank_ctl(void)
{
	for (int i = 0; i < banks; i++)
		if (mce_banks[i].init)
			mce_wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
}

extern "C" void mce_cpu_restart(void *)
{
	unsigned cpu = smp_processor_id();
	// The timer is bound to this processor; its handler may be the code
	// this interrupt came into, and then re-arms only what is not armed.
	del_timer(&per_cpu(mce_timer, cpu));
	if (!mce_available(&per_cpu(cpu_info, cpu)))
		return;
	mce_init();
	mce_init_timer();
}

// Runs on the processor concerned. A non-null all stops the polling timer too; otherwise just the
// corrected-error interrupt is given up.
extern "C" void mce_disable_ce(void *all)
{
	unsigned cpu = smp_processor_id();
	if (!mce_available(&per_cpu(cpu_info, cpu)))
		return;
	if (all)
		del_timer(&per_cpu(mce_timer, cpu));
	cmci_clear();
}

extern "C" void mce_enable_ce(void *all)
{
	unsigned cpu = smp_processor_id();
	if (!mce_available(&per_cpu(cpu_info, cpu)))
		return;
	cmci_reenable();
	cmci_recheck();
	// Begins again at the full check_interval, whatever interval polling had adapted to.
	if (all)
		mce_init_timer();
}
