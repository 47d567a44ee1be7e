// Oops reports: serialising them across processors, the report header,
// and the trace printing shared by oopses, warnings and dump_stack.
#include "asm/kdebug.h"
#include "asm/irqflags.h"
#include "asm/msr.h"
#include "asm/probe.h"
#include "asm/processor.h"
#include "asm/stacktrace.h"
#include "asm/thread_info.h"
#include "vorix/kexec.h"
#include "vorix/bug.h"
#include "vorix/console.h"
#include "vorix/init.h"
#include "vorix/nmi.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/errno.h"
#include "vorix/sysfs.h"

extern "C" {
int kstack_depth_to_print = 12;
int code_bytes = 64;
unsigned int die_counter;
}

static DEFINE_SPINLOCK(die_lock);
static int die_owner = -1;
static unsigned int die_nest_count;

extern "C" void printk_address(unsigned long address, int reliable)
{
	printk(" [<%p>] %s%pS\n", (void *)address, reliable ? "" : "? ", (void *)address);
}

static void print_trace_warning(void *data, const char *msg)
{
	printk("%s%s\n", (const char *)data, msg);
}
static void print_trace_warning_symbol(void *data, const char *msg, unsigned long symbol)
{
	printk("%s%s%pS\n", (const char *)data, msg, (void *)symbol);
}
static int print_trace_stack(void *data, const char *name)
{
	printk("%s <%s> ", (const char *)data, name);
	return 0;
}
static void print_trace_address(void *data, unsigned long addr, int reliable)
{
	touch_nmi_watchdog();
	printk("%s", (const char *)data);
	printk_address(addr, reliable);
}

static const stacktrace_ops print_trace_ops = {
	.warning = print_trace_warning,
	.warning_symbol = print_trace_warning_symbol,
	.address = print_trace_address,
	.stack = print_trace_stack,
};

extern "C" void show_trace_log_lvl(task_struct *task, regs_frame *regs, unsigned long *stack,
				   unsigned long bp, const char *log_lvl)
{
	printk("%sCall Trace:\n", log_lvl);
	dump_trace(task, regs, stack, bp, &print_trace_ops, (void *)log_lvl);
}

extern "C" void show_trace(task_struct *task, regs_frame *regs, unsigned long *stack, unsigned long bp)
{
	show_trace_log_lvl(task, regs, stack, bp, "");
}

extern "C" void show_stack(task_struct *task, unsigned long *sp)
{
	show_stack_log_lvl(task, nullptr, sp, 0, "");
}

// The kernel's own name, for the dump header.
static const char release_text[] = "2.6.32.59";
static const char version_text[] = "#1 SMP";

static int first_blank(const char *s)
{
	int n = 0;
	while (s[n] && s[n] != ' ')
		n++;
	return n;
}

extern "C" void dump_stack(void)
{
	unsigned long bp = (unsigned long)__builtin_frame_address(0);
	unsigned long stack;

	dump_stack_in_progress = 1;
	printk("Pid: %d, comm: %.20s %s %s %.*s\n", current->pid, current->comm, print_tainted(),
	       release_text, first_blank(version_text), version_text);
	show_trace(nullptr, nullptr, &stack, bp);
	dump_stack_in_progress = 0;
}

extern "C" void print_modules(void);
#include "vorix/dmi.h"

extern "C" void __show_regs(regs_frame *regs, int all)
{
	const char *board = dmi_get_system_info(DMI_PRODUCT_NAME);

	printk("\n");
	print_modules();
	printk(KERN_INFO "Pid: %d, comm: %.20s %s %s %.*s %s\n", current->pid, current->comm,
	       print_tainted(), release_text, first_blank(version_text), version_text,
	       board ? board : "");
	printk(KERN_INFO "RIP: %04lx:[<%016lx>] ", regs->cs & 0xffff, regs->ip);
	printk_address(regs->ip, 1);
	printk(KERN_INFO "RSP: %04lx:%016lx  EFLAGS: %08lx\n", regs->ss, regs->sp, regs->flags);
	printk(KERN_INFO "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_INFO "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_INFO "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_INFO "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	printk(KERN_INFO "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);
	if (!all)
		return;

	unsigned int fsindex, gsindex, cs, ds, es;
	savesegment(cs, cs);
	savesegment(ds, ds);
	savesegment(es, es);
	savesegment(fs, fsindex);
	savesegment(gs, gsindex);
	unsigned long fs = native_read_msr(MSR_FS_BASE);
	unsigned long gs = native_read_msr(MSR_GS_BASE);
	unsigned long shadowgs = native_read_msr(MSR_KERNEL_GS_BASE);
	unsigned long d0, d1, d2, d3, d6, d7;
	get_debugreg(d0, 0);
	get_debugreg(d1, 1);
	get_debugreg(d2, 2);
	get_debugreg(d3, 3);
	get_debugreg(d6, 6);
	get_debugreg(d7, 7);

	printk(KERN_INFO "FS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", fs, fsindex, gs, gsindex,
	       shadowgs);
	printk(KERN_INFO "CS:  %04x DS: %04x ES: %04x CR0: %016lx\n", cs, ds, es, read_cr0());
	printk(KERN_INFO "CR2: %016lx CR3: %016lx CR4: %016lx\n", read_cr2(), read_cr3(), read_cr4());
	printk(KERN_INFO "DR0: %016lx DR1: %016lx DR2: %016lx\n", d0, d1, d2);
	printk(KERN_INFO "DR3: %016lx DR6: %016lx DR7: %016lx\n", d3, d6, d7);
}

extern "C" void show_regs(regs_frame *regs)
{
	printk(KERN_INFO "CPU %d:", smp_processor_id());
	__show_regs(regs, 1);
	// The interrupted kernel stack: a frame on an exception stack (an
	// NMI's) ends at that stack's top, which is no stack of the trace.
	unsigned long *sp = user_mode(regs) ? (unsigned long *)(regs + 1) : (unsigned long *)regs->sp;
	show_trace(nullptr, regs, sp, regs->bp);
}

extern "C" int is_valid_bugaddr(unsigned long addr)
{
	u8 b0, b1;
	if (safe_read_u8((const void *)addr, &b0) || safe_read_u8((const void *)(addr + 1), &b1))
		return 0;
	return b0 == 0x0f && b1 == 0x0b;
}

// The owner re-enters under the lock it holds: taken on the first nesting only.
extern "C" unsigned long oops_begin(void) __no_lock_analysis
{
	unsigned long flags;
	int cpu;

	oops_enter();

	local_irq_save(flags);
	cpu = smp_processor_id();
	// The owner may oops again while printing; it goes on under the lock
	// it already holds.
	if (!do_raw_spin_trylock(&die_lock)) {
		if (cpu != __atomic_load_n(&die_owner, __ATOMIC_RELAXED))
			while (!do_raw_spin_trylock(&die_lock))
				cpu_relax();
	}
	die_nest_count++;
	__atomic_store_n(&die_owner, cpu, __ATOMIC_RELAXED);
	if (console_loglevel)
		console_loglevel = 15;
	bust_spinlocks(1);
	return flags;
}

// Dropped when the outermost nesting ends.
extern "C" void oops_end(unsigned long flags, regs_frame *regs, int signr) __no_lock_analysis
{
	// Still holding the oops lock, so an oops on another processor cannot
	// interleave with the hand-over; a report that asked for no signal
	// still leaves a dead kernel to dump.
	if (regs && kexec_should_crash(current))
		crash_kexec(regs);
	bust_spinlocks(0);
	__atomic_store_n(&die_owner, -1, __ATOMIC_RELAXED);
	add_taint(TAINT_DIE);
	if (!--die_nest_count)
		do_raw_spin_unlock(&die_lock);
	local_irq_restore(flags);
	oops_exit();

	if (!signr)
		return;
	if (in_nmi())
		panic("Fatal exception in non-maskable interrupt");
	if (irq_count_bits())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	do_exit(signr);
}

extern "C" int __die(const char *str, regs_frame *regs, long err)
{
	printk(KERN_EMERG "%s: %04lx [#%d] ", str, (unsigned long)err & 0xffff, ++die_counter);
	printk("SMP ");
	printk("\n");
	sysfs_printk_last_file();
	if (notify_die(DIE_OOPS, str, regs, err, (int)current->thread.trap_nr, SIGSEGV) == NOTIFY_STOP)
		return 1;

	show_registers(regs);
	printk(KERN_ALERT "RIP ");
	printk_address(regs->ip, 1);
	printk(" RSP <%016lx>\n", regs->sp);
	return 0;
}

extern "C" void die(const char *str, regs_frame *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;

	if (!user_mode(regs))
		report_bug(regs->ip, regs);
	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

[[noreturn]] static void nmi_report_exit(void)
{
	local_irq_enable();
	do_exit(SIGBUS);
}

extern "C" void die_nmi(const char *str, regs_frame *regs, int do_panic)
{
	if (notify_die(DIE_NMIWATCHDOG, str, regs, 0, 2, SIGINT) == NOTIFY_STOP)
		return;

	unsigned long flags = oops_begin();
	printk(KERN_EMERG "%s", str);
	printk(" on CPU%d, ip %08lx, registers:\n", smp_processor_id(), regs->ip);
	show_registers(regs);
	oops_end(flags, regs, 0);
	if (do_panic || panic_on_oops)
		panic("Non maskable interrupt");
	// The task ends, but not here: an exit on the NMI stack would run
	// with NMIs blocked and be overwritten by the next NMI once anything
	// returned with IRET. A task stopped in user mode takes the signal on
	// its way back; one stopped in the kernel resumes in
	// nmi_report_exit, on its own stack, once the NMI has returned.
	if (user_mode(regs)) {
		force_sig(SIGBUS, current);
		return;
	}
	regs->sp = (regs->sp & ~15UL) - 8;	/* as at a function's entry */
	regs->ip = (unsigned long)nmi_report_exit;
}

static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

static int __init kstack_setup(char *s)
{
	if (!s)
		return -EINVAL;
	kstack_depth_to_print = (int)simple_strtoul(s, nullptr, 0);
	return 0;
}
early_param("kstack", kstack_setup);

static int __init code_bytes_setup(char *s)
{
	unsigned long n = simple_strtoul(s, nullptr, 0);
	code_bytes = n > 8192 ? 8192 : (int)n;
	return 1;
}
__setup("code_bytes=", code_bytes_setup);
