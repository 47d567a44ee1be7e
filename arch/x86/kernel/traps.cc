// The processor exceptions: their gates, and the handlers that turn an
// exception into a signal, a repaired kernel access, an oops or the
// platform's NMI handling.
#include "asm/traps.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/desc.h"
#include "asm/espfix.h"
#include "asm/hw_irq.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "asm/stacktrace.h"
#include "asm/thread_info.h"
#include "asm/tss.h"
#include "asm/x86_init.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/edac.h"
#include "vorix/export.h"
#include "vorix/extable.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/nmi.h"
#include "vorix/panic.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/string.h"

#define DR_TRAP_BITS 0xfUL
#define DR_STEP 0x4000UL
#define NMI_REASON_PORT 0x61

extern "C" {
void cpu_init(void);

unsigned long used_vectors[256 / 64];
int ignore_nmis;
int show_unhandled_signals = 1;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
int (*vqx_itco_exception)(regs_frame *regs, long error_code);
EXPORT_SYMBOL(vqx_itco_exception);
}
DEFINE_PER_CPU(unsigned int, nmi_count);

static void conditional_sti(regs_frame *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}
static void conditional_cli(regs_frame *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}
// For handlers on an IST stack: the task must not be scheduled away from
// the per-CPU stack while interrupts are on.
static void preempt_conditional_sti(regs_frame *regs)
{
	add_preempt_count(1);
	conditional_sti(regs);
}
static void preempt_conditional_cli(regs_frame *regs)
{
	conditional_cli(regs);
	sub_preempt_count(1);
}

static void record_fault(task_struct *tsk, int trapnr, long error_code)
{
	tsk->thread.trap_error = (unsigned long)error_code;
	tsk->thread.trap_nr = (unsigned long)trapnr;
}

bool log_unhandled_fault(task_struct *tsk, int sig)
{
	return show_unhandled_signals && unhandled_signal(tsk, sig) && printk_ratelimit();
}

static void log_unhandled(task_struct *tsk, const char *what, const char *str, regs_frame *regs,
			  long error_code, int signr)
{
	if (!log_unhandled_fault(tsk, signr))
		return;
	printk(KERN_INFO "%s[%d] %s%s ip:%lx sp:%lx error:%lx", tsk->comm, tsk->pid, what, str,
	       regs->ip, regs->sp, (unsigned long)error_code);
	print_vma_addr(" in ", regs->ip);
	printk(KERN_CONT "\n");
}

static void do_trap(int trapnr, int signr, const char *str, regs_frame *regs, long error_code,
		    siginfo *info)
{
	task_struct *tsk = current;

	if (user_mode(regs)) {
		record_fault(tsk, trapnr, error_code);
		log_unhandled(tsk, "trap ", str, regs, error_code, signr);
		if (info)
			(void)force_sig_info(signr, info, tsk);
		else
			force_sig(signr, tsk);
		return;
	}
	if (fixup_exception(regs))
		return;
	record_fault(tsk, trapnr, error_code);
	die(str, regs, error_code);
}

#define DO_ERROR(trapnr, signr, str, name)                                                \
	extern "C" void do_##name(regs_frame *regs, long error_code)                       \
	{                                                                                 \
		if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP) \
			return;                                                           \
		conditional_sti(regs);                                                    \
		do_trap(trapnr, signr, str, regs, error_code, nullptr);                   \
	}

#define DO_ERROR_INFO(trapnr, signr, str, name, sicode, siaddr)                           \
	extern "C" void do_##name(regs_frame *regs, long error_code)                       \
	{                                                                                 \
		siginfo info = {};                                                        \
		info.si_signo = signr;                                                    \
		info.si_errno = 0;                                                        \
		info.si_code = sicode;                                                    \
		info.si_addr = (void *)(siaddr);                                          \
		if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP) \
			return;                                                           \
		conditional_sti(regs);                                                    \
		do_trap(trapnr, signr, str, regs, error_code, &info);                     \
	}

DO_ERROR_INFO(X86_TRAP_DE, SIGFPE, "divide error", divide_error, FPE_INTDIV, regs->ip)
DO_ERROR(X86_TRAP_OF, SIGSEGV, "overflow", overflow)
DO_ERROR(X86_TRAP_BR, SIGSEGV, "bounds", bounds)
DO_ERROR_INFO(X86_TRAP_UD, SIGILL, "invalid opcode", invalid_op, ILL_ILLOPN, regs->ip)
DO_ERROR(X86_TRAP_OLD_MF, SIGFPE, "coprocessor segment overrun", coprocessor_segment_overrun)
DO_ERROR(X86_TRAP_TS, SIGSEGV, "invalid TSS", invalid_TSS)
DO_ERROR(X86_TRAP_NP, SIGBUS, "segment not present", segment_not_present)
DO_ERROR_INFO(X86_TRAP_AC, SIGBUS, "alignment check", alignment_check, BUS_ADRALN, 0)

extern "C" void do_stack_segment(regs_frame *regs, long error_code)
{
	if (notify_die(DIE_TRAP, "stack segment", regs, error_code, X86_TRAP_SS, SIGBUS) == NOTIFY_STOP)
		return;
	preempt_conditional_sti(regs);
	do_trap(X86_TRAP_SS, SIGBUS, "stack segment", regs, error_code, nullptr);
	preempt_conditional_cli(regs);
}

extern "C" void do_double_fault(regs_frame *regs, long error_code)
{
	static const char str[] = "double fault";
	task_struct *tsk = current;

	notify_die(DIE_TRAP, str, regs, error_code, X86_TRAP_DF, SIGSEGV);
	record_fault(tsk, X86_TRAP_DF, error_code);
	// There is no way back from a double fault.
	for (;;)
		die(str, regs, error_code);
}

extern "C" void do_general_protection(regs_frame *regs, long error_code)
{
	task_struct *tsk = current;

	conditional_sti(regs);
	if (user_mode(regs)) {
		record_fault(tsk, X86_TRAP_GP, error_code);
		log_unhandled(tsk, "general protection", "", regs, error_code, SIGSEGV);
		force_sig(SIGSEGV, tsk);
		return;
	}
	if (fixup_exception(regs))
		return;
	record_fault(tsk, X86_TRAP_GP, error_code);
	if (notify_die(DIE_GPF, "general protection fault", regs, error_code, X86_TRAP_GP, SIGSEGV) ==
	    NOTIFY_STOP)
		return;
	// A probe's copy that faulted was moved back to the probed
	// instruction, whose own fix-up then applies.
	if (fixup_exception(regs))
		return;
	die("general protection fault", regs, error_code);
}

extern "C" void do_int3(regs_frame *regs, long error_code)
{
	if (notify_die(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP) == NOTIFY_STOP)
		return;
	preempt_conditional_sti(regs);
	do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, error_code, nullptr);
	preempt_conditional_cli(regs);
}

extern "C" void do_debug(regs_frame *regs, long error_code)
{
	task_struct *tsk = current;
	unsigned long dr6;
	int si_code;

	get_debugreg(dr6, 6);

	// The processor has switched branch tracing off.
	clear_ti_thread_flag(current_thread_info(), THR_DEBUGCTL);
	tsk->thread.debugctl = 0;

	if (notify_die(DIE_DEBUG, "debug", regs, (long)dr6, (int)error_code, SIGTRAP) == NOTIFY_STOP)
		return;

	preempt_conditional_sti(regs);

	// A breakpoint hit with the task's DR7 clear is left over from the
	// lazy DR7 switch: nobody asked for it.
	if ((dr6 & DR_TRAP_BITS) && !tsk->thread.dr7)
		goto clear_dr7;

	tsk->thread.dr6 = dr6;

	// A single step into kernel code (a system call): stop stepping
	// here; it is armed again on the way back to user mode.
	if ((dr6 & DR_STEP) && !user_mode(regs)) {
		set_ti_thread_flag(current_thread_info(), THR_SINGLESTEP);
		regs->flags &= ~X86_EFLAGS_TF;
		preempt_conditional_cli(regs);
		return;
	}

	if (dr6 & DR_STEP)
		si_code = TRAP_TRACE;
	else if (dr6 & DR_TRAP_BITS)
		si_code = TRAP_HWBKPT;
	else
		si_code = TRAP_BRKPT;
	send_sigtrap(tsk, regs, (int)error_code, si_code);

clear_dr7:
	// Further traps come back when the signal is delivered.
	set_debugreg(0, 7);
	preempt_conditional_cli(regs);
}

static void kernel_math_error(regs_frame *regs, long error_code, const char *str, int trapnr)
{
	if (fixup_exception(regs))
		return;
	notify_die(DIE_GPF, str, regs, 0, trapnr, SIGFPE);
	current->thread.trap_nr = (unsigned long)trapnr;
	die(str, regs, error_code);
}

extern "C" void do_coprocessor_error(regs_frame *regs, long error_code)
{
	conditional_sti(regs);
	if (!user_mode(regs)) {
		kernel_math_error(regs, error_code, "kernel x87 math error", X86_TRAP_MF);
		return;
	}
	math_error((void *)regs->ip);
}

extern "C" void do_simd_coprocessor_error(regs_frame *regs, long error_code)
{
	conditional_sti(regs);
	if (!user_mode(regs)) {
		kernel_math_error(regs, error_code, "kernel simd math error", X86_TRAP_XF);
		return;
	}
	simd_math_error((void *)regs->ip);
}

extern "C" void do_device_not_available(regs_frame *regs, long error_code) { math_state_restore(); }

extern "C" void do_spurious_interrupt_bug(regs_frame *regs, long error_code) { conditional_sti(regs); }

// The frame of a paranoid exception from user mode moves to the task's own
// stack before any work that may sleep.
extern "C" regs_frame *sync_regs(regs_frame *eregs)
{
	regs_frame *regs = (regs_frame *)((char *)current_thread_info() + THREAD_SIZE) - 1;
	if (eregs != regs)
		*regs = *eregs;
	return regs;
}

// NMIs.

static void nmi_enter(void)
{
	BUG_ON(in_nmi());
	add_preempt_count(NMI_OFFSET + HARDIRQ_OFFSET);
}
static void nmi_exit(void)
{
	BUG_ON(!in_nmi());
	sub_preempt_count(NMI_OFFSET + HARDIRQ_OFFSET);
}

static void nmi_dazed(void)
{
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
}

static void mem_parity_error(unsigned char reason, regs_frame *regs)
{
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
	       smp_processor_id());
	printk(KERN_EMERG "You have some hardware problem, likely on the PCI bus.\n");
	if (edac_handler_set()) {
		edac_atomic_assert_error();
		return;
	}
	nmi_dazed();
	// Clear and disable the parity line.
	outb((u8)((reason & 0xf) | 4), NMI_REASON_PORT);
}

static void io_check_error(unsigned char reason, regs_frame *regs)
{
	printk(KERN_EMERG "NMI: IOCK error (debug interrupt?)\n");
	show_registers(regs);
	if (panic_on_io_nmi)
		panic("NMI IOCK error: Not continuing");

	// Pulse the I/O check line off for about two seconds.
	u8 v = (u8)((reason & 0xf) | 8);
	outb(v, NMI_REASON_PORT);
	for (int i = 0; i < 1999; i++)
		mdelay(1);
	outb((u8)(v & ~8), NMI_REASON_PORT);
}

static raw_spinlock_t nmi_report_lock = __RAW_SPIN_LOCK_UNLOCKED;
// Processors sent an NMI to report their state.
static cpumask nmi_report_mask;

// Where this processor was and what its timers hold, one processor at a
// time: the evidence a stuck machine leaves when it is sent an NMI.
static void nmi_report(regs_frame *regs)
{
	do_raw_spin_lock(&nmi_report_lock);
	printk(KERN_EMERG "NMI report for cpu %d\n", smp_processor_id());
	printk(KERN_INFO "CPU %d:", smp_processor_id());
	__show_regs(regs, 1);
	// The interrupted stack, not the NMI's own.
	show_trace(nullptr, regs, (unsigned long *)regs->sp, regs->bp);
	timer_state_show_this_cpu();
	softirq_show_this_cpu();
	rcu_state_show_this_cpu();
	do_raw_spin_unlock(&nmi_report_lock);
}

// Every program's thread, exited or not, and every kernel thread in an
// uninterruptible sleep, one line each with where it sleeps: who waits on
// what in a machine that has gone quiet. A list held for writing is left alone rather than
// waited for.
static void nmi_report_tasks(void) __no_lock_analysis
{
	if (!read_trylock(&tasklist_lock)) {
		printk(KERN_EMERG "tasks: list held, not shown\n");
		return;
	}
	task_struct *g, *p;
	do_each_thread(g, p) {
		if (p->mm || p->exit_state || (p->state & TASK_UNINTERRUPTIBLE))
			printk(KERN_EMERG "task %s pid %d parent %d state %lx exit %x cpu %d queued %u wchan %pS\n",
			       p->comm, task_pid_nr(p), p->real_parent ? task_pid_nr(p->real_parent) : 0,
			       (unsigned long)p->state, (unsigned)p->exit_state, task_cpu(p), p->se.on_rq,
			       (void *)get_wchan(p));
	} while_each_thread(g, p);
	read_unlock(&tasklist_lock);
}

static void unknown_nmi_error(unsigned char reason, regs_frame *regs)
{
	if (notify_die(DIE_NMIUNKNOWN, "nmi", regs, reason, X86_TRAP_NMI, SIGINT) == NOTIFY_STOP)
		return;
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
	       smp_processor_id());
	printk(KERN_EMERG "Do you have a strange power saving mode enabled?\n");
	nmi_report(regs);
	nmi_report_tasks();
	// The NMI line reaches the boot processor alone; the others are asked.
	if (boot_cpu_has(X86_FEATURE_APIC) && cpumask_empty(&nmi_report_mask)) {
		cpumask_copy(&nmi_report_mask, cpu_online_mask);
		cpumask_clear_cpu((unsigned)smp_processor_id(), &nmi_report_mask);
		if (!cpumask_empty(&nmi_report_mask))
			apic->send_IPI_mask(&nmi_report_mask, NMI_VECTOR);
	}
	nmi_dazed();
}

static void default_do_nmi(regs_frame *regs, long error_code)
{
	int cpu = smp_processor_id();
	unsigned char reason = 0;

	// Only the boot processor reads the system control port.
	if (!cpu)
		reason = inb(NMI_REASON_PORT);

	// The platform watchdog comes before every other consumer.
	int (*hook)(regs_frame *, long) = __atomic_load_n(&vqx_itco_exception, __ATOMIC_ACQUIRE);
	if (hook && hook(regs, error_code))
		return;

	if (cpumask_test_cpu((unsigned)cpu, &nmi_report_mask)) {
		nmi_report(regs);
		cpumask_clear_cpu((unsigned)cpu, &nmi_report_mask);
		return;
	}

	if (!(reason & 0xc0)) {
		if (notify_die(DIE_NMI_IPI, "nmi_ipi", regs, reason, X86_TRAP_NMI, SIGINT) == NOTIFY_STOP)
			return;
		if (nmi_watchdog_tick(regs, reason))
			return;
		if (do_nmi_callback(regs, cpu))
			return;
		unknown_nmi_error(reason, regs);
		return;
	}
	if (notify_die(DIE_NMI, "nmi", regs, reason, X86_TRAP_NMI, SIGINT) == NOTIFY_STOP)
		return;
	if (reason & 0x80)
		mem_parity_error(reason, regs);
	if (reason & 0x40)
		io_check_error(reason, regs);
}

extern "C" void do_nmi(regs_frame *regs, long error_code)
{
	nmi_enter();
	percpu_write(nmi_count, percpu_read(nmi_count) + 1);
	if (!__atomic_load_n(&ignore_nmis, __ATOMIC_RELAXED))
		default_do_nmi(regs, error_code);
	nmi_exit();
}

extern "C" void stop_nmi(void)
{
	acpi_nmi_disable();
	__atomic_fetch_add(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
}

extern "C" void restart_nmi(void)
{
	__atomic_fetch_sub(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
	acpi_nmi_enable();
}

// The tracer's walk over the gates: the names are formatted and dropped,
// as there is no event sink for them.
extern "C" void wkr_dump_idt_table(void *unused)
{
	char sym[KSYM_SYMBOL_LEN];
	for (int i = 0; i < NR_VECTORS; i++)
		sprint_symbol(sym, gate_offset(&idt_table[i]));
}
EXPORT_SYMBOL(wkr_dump_idt_table);

// Breakpoints and page faults work from the first moments of set-up on.
extern "C" void __init early_trap_init(void)
{
	set_intr_gate_ist(X86_TRAP_DB, (const void *)debug, DEBUG_STACK);
	// Not on the debug stack: a debug trap held back by MOV SS would land
	// on the same stack as this breakpoint and overwrite its frame.
	set_system_intr_gate(X86_TRAP_BP, (const void *)int3);
	set_intr_gate(X86_TRAP_PF, (const void *)page_fault);
	native_load_idt(&idt_descr);
}

extern "C" void __init trap_init(void)
{
	set_intr_gate(X86_TRAP_DE, (const void *)divide_error);
	set_intr_gate_ist(X86_TRAP_NMI, (const void *)nmi, NMI_STACK);
	set_system_intr_gate(X86_TRAP_OF, (const void *)overflow);
	set_intr_gate(X86_TRAP_BR, (const void *)bounds);
	set_intr_gate(X86_TRAP_UD, (const void *)invalid_op);
	set_intr_gate(X86_TRAP_NM, (const void *)device_not_available);
	set_intr_gate_ist(X86_TRAP_DF, (const void *)double_fault, DOUBLEFAULT_STACK);
	set_intr_gate(X86_TRAP_OLD_MF, (const void *)coprocessor_segment_overrun);
	set_intr_gate(X86_TRAP_TS, (const void *)invalid_TSS);
	set_intr_gate(X86_TRAP_NP, (const void *)segment_not_present);
	// An ordinary entry: a #SS at the return to user mode goes through the
	// bad-IRET fix-up, which must not run on an IST stack.
	set_intr_gate(X86_TRAP_SS, (const void *)stack_segment);
	set_intr_gate(X86_TRAP_GP, (const void *)general_protection);
	set_intr_gate(X86_TRAP_SPURIOUS, (const void *)spurious_interrupt_bug);
	set_intr_gate(X86_TRAP_MF, (const void *)coprocessor_error);
	set_intr_gate(X86_TRAP_AC, (const void *)alignment_check);
	set_intr_gate_ist(X86_TRAP_MC, (const void *)machine_check, MCE_STACK);
	set_intr_gate(X86_TRAP_XF, (const void *)simd_coprocessor_error);
	set_system_intr_gate(IA32_SYSCALL_VECTOR, (const void *)ia32_syscall);

	for (int i = 0; i < FIRST_EXTERNAL_VECTOR; i++)
		set_bit(i, used_vectors);
	set_bit(IA32_SYSCALL_VECTOR, used_vectors);

	init_espfix();
	cpu_init();
	x86_init.irqs.trap_init();
}
