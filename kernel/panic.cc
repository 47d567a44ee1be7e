// Ending the system on an unrecoverable error, bracketing oops reports,
// warnings, and the taint mask.
#include "vorix/export.h"
#include "asm/irqflags.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/delay.h"
#include "vorix/dmi.h"
#include "vorix/ftrace.h"
#include "vorix/init.h"
#include "vorix/kexec.h"
#include "vorix/moduleparam.h"
#include "vorix/nmi.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/reboot.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"

extern "C" {
void dump_stack(void);
void print_modules(void);

int panic_timeout = 1;
int panic_on_oops = 1;
int pause_on_oops;
unsigned long tainted_mask;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
long (*panic_blink)(long time);
}

static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);
static u64 oops_id;

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

static long no_blink(long time) { return 0; }

// The processor that panics; -1 until one does.
static int panic_cpu = -1;

extern "C" void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;
	long i;

	// One processor owns the panic and its buffer; another one that
	// panics meanwhile just stops, as the first would stop it anyway. The
	// owner itself may panic again from inside the sequence.
	int this_cpu = raw_smp_processor_id();
	int owner = -1;
	if (!__atomic_compare_exchange_n(&panic_cpu, &owner, this_cpu, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE) &&
	    owner != this_cpu)
		stop_this_cpu(nullptr);

	bust_spinlocks(1);
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	dump_stack();

	smp_send_stop();
	// A stopped processor may have held the log or console lock.
	printk_break_locks();
	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	bust_spinlocks(0);

	// A loaded crash kernel takes over after the notifiers have run.
	crash_kexec(nullptr);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
		for (i = 0; i < panic_timeout * 1000L;) {
			touch_nmi_watchdog();
			i += panic_blink(i);
			mdelay(1);
			i++;
		}
		emergency_restart();
	}
	local_irq_enable();
	for (i = 0;;) {
		touch_softlockup_watchdog();
		i += panic_blink(i);
		mdelay(1);
		i++;
	}
}

// Letters of taint bits 1 to 10, in bit order.
static const char taint_letters[] = "FSRMBUDAWC";

extern "C" const char *print_tainted(void)
{
	static char buf[sizeof("Tainted: ") + sizeof(taint_letters)];
	unsigned long mask = __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);

	if (!mask)
		return "Not tainted";
	char *s = buf;
	for (const char *p = "Tainted: "; *p; p++)
		*s++ = *p;
	for (unsigned bit = 1; bit <= 10; bit++)
		*s++ = (mask >> bit) & 1 ? taint_letters[bit - 1] : ' ';
	*s = 0;
	return buf;
}

extern "C" unsigned long get_taint(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

extern "C" int test_taint(unsigned flag) { return test_bit(flag, &tainted_mask); }

extern "C" void add_taint(unsigned flag)
{
	// A warning or a module of reduced quality leaves the lock checks
	// trustworthy; anything else does not.
	if (flag != TAINT_WARN && flag != TAINT_CRAP &&
	    __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST))
		printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
	set_bit(flag, &tainted_mask);
}

static void spin_msec(int msecs)
{
	for (int i = 0; i < msecs; i++) {
		touch_nmi_watchdog();
		mdelay(1);
	}
}

// With pause_on_oops set, the first processor to oops prints while every
// other one waits until pause_on_oops seconds after the first report.
static void do_oops_enter_exit(void)
{
	static int spin_counter;
	unsigned long flags;

	if (!pause_on_oops)
		return;

	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		pause_on_oops_flag = 1;
	} else if (!spin_counter) {
		spin_counter = pause_on_oops;
		do {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter > 0);
		spin_counter = 0;
		pause_on_oops_flag = 0;
	} else {
		while (spin_counter) {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

extern "C" int oops_may_print(void) { return pause_on_oops_flag == 0; }

extern "C" void oops_enter(void)
{
	tracing_off();
	debug_locks_off();
	do_oops_enter_exit();
}

// The identifier a report ends with. Warnings on several processors at
// once each take their own: the step and the read are one atomic update.
static u64 next_oops_id(void)
{
	if (!__atomic_load_n(&oops_id, __ATOMIC_RELAXED)) {
		u64 first = 0, seed;
		get_random_bytes(&seed, sizeof(seed));
		if (__atomic_compare_exchange_n(&oops_id, &first, seed, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			return seed;
	}
	return __atomic_add_fetch(&oops_id, 1, __ATOMIC_RELAXED);
}

static int init_oops_id(void)
{
	(void)next_oops_id();
	return 0;
}
late_initcall(init_oops_id);

extern "C" void print_oops_end_marker(void)
{
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)next_oops_id());
}

extern "C" void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
}

static void warn_slowpath_common(const char *file, int line, void *caller, const char *fmt,
				 va_list *args)
{
	const char *board;

	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: at %s:%d %pS()\n", file, line, caller);
	board = dmi_get_system_info(DMI_PRODUCT_NAME);
	if (board)
		printk(KERN_WARNING "Hardware name: %s\n", board);
	// fmt is warn_slowpath_fmt's own format, checked at its callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	if (args)
		vprintk(fmt, *args);
#pragma GCC diagnostic pop
	print_modules();
	dump_stack();
	print_oops_end_marker();
	add_taint(TAINT_WARN);
}

extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	warn_slowpath_common(file, line, __builtin_return_address(0), fmt, &args);
	va_end(args);
}

extern "C" void warn_slowpath_null(const char *file, int line)
{
	warn_slowpath_common(file, line, __builtin_return_address(0), nullptr, nullptr);
}

static DEFINE_SPINLOCK(warn_lock);

extern "C" void __WARN_ON(const char *func, const char *file, const int line)
{
	unsigned long flags;

	spin_lock_irqsave(&warn_lock, flags);
	printk("%s/%d[CPU#%d]: BUG in %s at %s:%d\n", current->comm, current->pid,
	       raw_smp_processor_id(), func, file, line);
	dump_stack();
	spin_unlock_irqrestore(&warn_lock, flags);
}

// What modules that watch for or report failures link against.
EXPORT_SYMBOL(panic_notifier_list);
EXPORT_SYMBOL(panic_blink);
EXPORT_SYMBOL(add_taint);
EXPORT_SYMBOL(test_taint);
EXPORT_SYMBOL(__WARN_ON);
