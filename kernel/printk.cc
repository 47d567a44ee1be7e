// The kernel log: one ring of characters that every message enters with a
// level prefix on each line, the console drivers it is written to, the
// "console=" selections and the syslog call.
#include "vorix/export.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/delay.h"
#include "vorix/cpumask.h"
#include "kernel/printk_internal.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/cmdline.h"
#include "vorix/config.h"
#include "vorix/console.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/nmi.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

#define LOG_BUF_MASK ((unsigned)log_buf_len - 1)
#define LOG_BUF(idx) (log_buf[(idx) & LOG_BUF_MASK])

extern "C" {
int console_printk[4] = {7, 4, 1, 7};
int oops_in_progress;
int dump_stack_in_progress;
console *console_drivers;
console *cri_msg_con_driver;
int console_set_on_cmdline;
int console_suspend_enabled = 1;
int printk_delay_msec;

DEFINE_SPINLOCK(logbuf_lock);
char __log_buf[__LOG_BUF_LEN];
char *log_buf = __log_buf;
int log_buf_len = __LOG_BUF_LEN;
unsigned log_start;
unsigned con_start;
unsigned log_end;
unsigned logged_chars;
unsigned printk_cpu = UINT_MAX;
int new_text_line = 1;
int msg_level = -1;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;

int ignore_loglevel;
int saved_console_loglevel = -1;
bool printk_time;
int boot_delay;
unsigned long long loops_per_msec;

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);
}

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
module_param_named(time, printk_time, bool, 0644);

static char printk_buf[1024];	/* under logbuf_lock */
static int recursion_bug;	/* under logbuf_lock */
static const char recursion_bug_msg[] = "<2>BUG: recent printk recursion!\n";
// How deep each processor is in the log lock, counted from before it is
// taken to after it is let go, so that no instant of a hold is missed. An
// NMI that finds its own processor there must not print, as its try-lock
// would wait on that very hold (printk_busy_here).
static unsigned logbuf_users[NR_CPUS];

static void logbuf_lock_irqs_off(void) __acquires(logbuf_lock)
{
	logbuf_users[raw_smp_processor_id()]++;
	barrier();
	spin_lock(&logbuf_lock);
}

static void logbuf_unlock_irqs_off(void) __releases(logbuf_lock)
{
	spin_unlock(&logbuf_lock);
	barrier();
	// A hold that an oops forced free (zap_locks) may still end here.
	unsigned cpu = raw_smp_processor_id();
	if (logbuf_users[cpu])
		logbuf_users[cpu]--;
}

// Not static: a test holds the lock the way printk's callers do.
extern "C" void logbuf_lock_irqsave(unsigned long *flags) __acquires(logbuf_lock)
{
	local_irq_save(*flags);
	logbuf_lock_irqs_off();
}

extern "C" void logbuf_unlock_irqrestore(unsigned long flags) __releases(logbuf_lock)
{
	logbuf_unlock_irqs_off();
	local_irq_restore(flags);
}

static void logbuf_lock_irq(void) __acquires(logbuf_lock)
{
	local_irq_disable();
	logbuf_lock_irqs_off();
}

static void logbuf_unlock_irq(void) __releases(logbuf_lock)
{
	logbuf_unlock_irqs_off();
	local_irq_enable();
}

extern "C" bool printk_busy_here(void)
{
	return READ_ONCE(logbuf_users[raw_smp_processor_id()]) != 0;
}

static unsigned long oops_timestamp;
static bool oops_zapped;

extern "C" {
DEFINE_MUTEX(console_mutex);
// The contracts, for the callers above the definitions.
void acquire_console_mutex(void) __acquires(console_mutex);
void release_console_mutex(void) __releases(console_mutex);
int try_acquire_console_mutex(void) __try_acquires(0, console_mutex);
}
static int console_locked;
static int console_suspended;
static int console_may_schedule;

// A wake-up of log readers is due on this processor at its next tick.
static int printk_pending[NR_CPUS];
// So is one of a console mutex waiter: this processor released the mutex
// where waking was unsafe (interrupts disabled, perhaps under a run-queue
// lock that the wake-up takes).
static int console_wake_pending[NR_CPUS];

// Readers waiting for log text (syslog action 2, /proc/kmsg and its poll).
extern "C" {
DECLARE_WAIT_QUEUE_HEAD(log_wait);
}

static bool log_wait_active(void) { return waitqueue_active(&log_wait); }
static void log_wait_wake_one(void) { wake_up_interruptible(&log_wait); }

static void boot_delay_msec(void)
{
	if (boot_delay == 0 || system_state != SYSTEM_BOOTING)
		return;

	unsigned long long k = loops_per_msec * (unsigned)boot_delay;
	unsigned long timeout = jiffies + msecs_to_jiffies((unsigned)boot_delay);
	while (k) {
		k--;
		cpu_relax();
		// The loop estimate and the ticks may disagree (the ticks may not
		// even run yet): whichever ends first ends the delay.
		if (time_after(jiffies, timeout))
			break;
		touch_nmi_watchdog();
	}
}

static void printk_delay(void)
{
	for (int m = printk_delay_msec; m > 0; m--) {
		mdelay(1);
		touch_nmi_watchdog();
	}
}

static void emit_log_char(char c)
{
	LOG_BUF(log_end) = c;
	log_end++;
	if (log_end - log_start > (unsigned)log_buf_len)
		log_start = log_end - (unsigned)log_buf_len;
	if (log_end - con_start > (unsigned)log_buf_len)
		con_start = log_end - (unsigned)log_buf_len;
	if (logged_chars < (unsigned)log_buf_len)
		logged_chars++;
}

static unsigned emit_time_stamp(void)
{
	char tbuf[48];
	unsigned long long t = cpu_clock((int)printk_cpu);
	unsigned long rem = (unsigned long)(t % 1000000000ULL);
	int tlen = snprintf(tbuf, sizeof(tbuf), "[%5lu.%06lu] ", (unsigned long)(t / 1000000000ULL),
			    rem / 1000);
	for (int i = 0; i < tlen; i++)
		emit_log_char(tbuf[i]);
	return (unsigned)tlen;
}

// Logs one formatted message; the characters logged. A level prefix of
// the message is removed and written again at the start of every line it
// produces; a message without a final newline leaves its line open.
static unsigned log_message(const char *p)
{
	unsigned n = 0;
	int level = default_message_loglevel;

	if (p[0] == '<' && p[1] && p[2] == '>') {
		char c = p[1];
		if ((c >= '0' && c <= '7') || c == 'd') {
			if (c != 'd')
				level = c - '0';
			if (!new_text_line) {
				emit_log_char('\n');
				n++;
				new_text_line = 1;
			}
			p += 3;
		} else if (c == 'c') {
			p += 3;
		}
	}

	for (; *p; p++) {
		if (new_text_line) {
			new_text_line = 0;
			emit_log_char('<');
			emit_log_char((char)('0' + level));
			emit_log_char('>');
			n += 3;
			if (printk_time)
				n += emit_time_stamp();
		}
		emit_log_char(*p);
		n++;
		if (*p == '\n')
			new_text_line = 1;
	}
	return n;
}

static bool critical_output(void)
{
	return cri_msg_con_driver && (dump_stack_in_progress || oops_in_progress);
}

static void write_critical(const char *text, unsigned len)
{
	if (critical_output() && cri_msg_con_driver->write)
		cri_msg_con_driver->write(cri_msg_con_driver, text, len);
}

// The critical console's line is already written when an enabled console
// drives the same line (same name and index): the text would go out twice.
static bool same_line(const console *a, const console *b)
{
	return a == b || (a->index == b->index && !strcmp(a->name, b->name));
}

static void write_consoles(const char *text, unsigned len)
{
	bool online = cpu_online((unsigned)smp_processor_id());
	bool critical_written = false;
	console *con;

	for_each_console(con) {
		if ((con->flags & CON_ENABLED) && con->write && (online || (con->flags & CON_ANYTIME))) {
			con->write(con, text, len);
			if (cri_msg_con_driver && same_line(con, cri_msg_con_driver))
				critical_written = true;
		}
	}
	if (!critical_written)
		write_critical(text, len);
}

// One segment [start, end) of log text of one level, in one or (when it
// runs over the end of the buffer) two pieces.
static void write_segment(unsigned start, unsigned end, int level)
{
	void (*out)(const char *, unsigned);

	if (start == end)
		return;
	if ((level < console_loglevel || ignore_loglevel) && console_drivers)
		out = write_consoles;
	else if (critical_output())
		out = write_critical;
	else
		return;

	unsigned len = end - start;
	unsigned pos = start & LOG_BUF_MASK;
	unsigned first = min(len, (unsigned)log_buf_len - pos);
	out(&log_buf[pos], first);
	if (len > first)
		out(log_buf, len - first);
}

// Writes [start, end) of the log to the consoles line by line; the level
// prefixes are consumed here and never reach a console. Called with the
// console mutex held and logbuf_lock released.
static void call_console_drivers(unsigned start, unsigned end)
{
	BUG_ON((int)(start - end) > 0);

	unsigned cur = start;
	unsigned seg = start;
	while (cur != end) {
		if (msg_level < 0 && end - cur > 2 && LOG_BUF(cur) == '<' && LOG_BUF(cur + 1) >= '0' &&
		    LOG_BUF(cur + 1) <= '7' && LOG_BUF(cur + 2) == '>') {
			msg_level = LOG_BUF(cur + 1) - '0';
			cur += 3;
			seg = cur;
		}
		while (cur != end) {
			char c = LOG_BUF(cur);
			cur++;
			if (c == '\n') {
				if (msg_level < 0)
					msg_level = default_message_loglevel;
				write_segment(seg, cur, msg_level);
				msg_level = -1;
				seg = cur;
				break;
			}
		}
	}
	write_segment(seg, end, msg_level);
}

static bool have_callable_console(void)
{
	console *con;
	for_each_console(con) {
		if (con->flags & CON_ANYTIME)
			return true;
	}
	return false;
}

// A processor that is not online yet may have per-CPU state the console
// drivers need; only consoles that say they cope are used from it.
static bool can_use_console(unsigned cpu)
{
	return cpu_online(cpu) || have_callable_console() || cri_msg_con_driver;
}

// A caller with interrupts disabled may hold a run-queue lock: the
// wake-up of a waiter is left to this processor's next tick.
static void console_mutex_unlock(void) __releases(console_mutex)
{
	if (!irqs_disabled())
		mutex_unlock(&console_mutex);
	else if (mutex_unlock_nowake(&console_mutex))
		console_wake_pending[smp_processor_id()] = 1;
}

// With the console mutex just taken: false, the hold marked undone for
// the caller to drop, when this processor may not write to the consoles.
static bool console_usable_from(unsigned cpu) __requires(console_mutex)
{
	if (can_use_console(cpu))
		return true;
	console_locked = 0;
	return false;
}

// Ends printk's hold of the log.
static void printk_logbuf_unlock(void) __releases(logbuf_lock)
{
	printk_cpu = UINT_MAX;
	logbuf_unlock_irqs_off();
}

// With logbuf_lock held: takes the console mutex if it is free and output
// is possible from this processor, then drops logbuf_lock.
static bool acquire_console_mutex_for_printk(unsigned cpu) __releases(logbuf_lock) __try_acquires(true, console_mutex)
{
	bool taken = try_acquire_console_mutex() == 0;
	if (taken && !console_usable_from(cpu)) {
		console_mutex_unlock();
		taken = false;
	}
	printk_logbuf_unlock();
	return taken;
}

// An oops on a processor that holds the log lock would deadlock; the
// locks are forced free, but not more than once in 30 s (false then).
static bool zap_locks(void)
{
	if (oops_zapped && time_in_range(jiffies, oops_timestamp, oops_timestamp + 30 * HZ))
		return false;
	oops_zapped = true;
	oops_timestamp = jiffies;
	spin_lock_init(&logbuf_lock);
	memset(logbuf_users, 0, sizeof(logbuf_users));
	mutex_init(&console_mutex);
	return true;
}

// For panic, once the other processors are stopped: what they held of the
// log and the consoles is freed, and the text logged so far is written.
// Only once: a panic from inside the console write must not come back.
extern "C" void printk_break_locks(void)
{
	static bool broken;

	if (broken)
		return;
	broken = true;
	spin_lock_init(&logbuf_lock);
	memset(logbuf_users, 0, sizeof(logbuf_users));
	printk_cpu = UINT_MAX;
	mutex_init(&console_mutex);
	console_locked = 0;
	if (try_acquire_console_mutex() == 0)
		release_console_mutex();
}

// An NMI may have stopped this very processor inside the log lock (the
// console release loop takes it without marking printk_cpu): waiting for
// it would never end. Another processor's hold is short, so a second of
// trying tells the two apart; the message is lost only in the first case.
// Only the attempt: the count is this processor's, not under the lock.
static bool logbuf_trylock_from_nmi(void) __try_acquires(true, logbuf_lock)
{
	for (unsigned us = 0; us < USEC_PER_SEC; us++) {
		if (spin_trylock(&logbuf_lock)) {
			logbuf_users[raw_smp_processor_id()]++;
			return true;
		}
		udelay(1);
	}
	return false;
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	unsigned long flags;
	unsigned printed = 0;
	size_t off = 0;

	boot_delay_msec();
	printk_delay();

	local_irq_save(flags);
	unsigned this_cpu = (unsigned)smp_processor_id();

	if (unlikely(printk_cpu == this_cpu)) {
		// Re-entered while this processor holds the log lock: the
		// message is lost unless an oops must get out. Locks not
		// forced free are still this processor's: taking them again
		// would never end.
		if (!oops_in_progress || !zap_locks()) {
			recursion_bug = 1;
			local_irq_restore(flags);
			return 0;
		}
	}

	if (!in_nmi()) {
		logbuf_lock_irqs_off();
	} else if (!logbuf_trylock_from_nmi()) {
		recursion_bug = 1;
		local_irq_restore(flags);
		return 0;
	}
	printk_cpu = this_cpu;

	if (recursion_bug) {
		recursion_bug = 0;
		printed += log_message(recursion_bug_msg);
		off = sizeof(recursion_bug_msg) - 1;
	}
	vscnprintf(printk_buf, sizeof(printk_buf) - off, fmt, args);
	printed += log_message(printk_buf);

	// Another holder of the console mutex writes this text out in its
	// own release loop.
	if (acquire_console_mutex_for_printk(this_cpu)) {
		local_irq_restore(flags);
		release_console_mutex();
	} else {
		local_irq_restore(flags);
	}
	return (int)printed;
}

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

extern "C" void acquire_console_mutex(void) __acquires(console_mutex)
{
	BUG_ON(in_interrupt());
	mutex_lock(&console_mutex);
	if (console_suspended)
		return;
	console_locked = 1;
	console_may_schedule = 1;
}

// With the mutex just taken: false, for the caller to drop it, while the
// consoles are suspended.
static bool console_take_over(void) __requires(console_mutex)
{
	if (console_suspended)
		return false;
	console_locked = 1;
	console_may_schedule = 0;
	return true;
}

// Held only when 0 is returned.
extern "C" int try_acquire_console_mutex(void) __try_acquires(0, console_mutex)
{
	// The try-lock spins on the mutex's wait lock, which the processor an
	// NMI stopped may hold.
	if (in_nmi() && spin_is_locked(&console_mutex.wait_lock))
		return -1;
	if (!mutex_trylock(&console_mutex))
		return -1;
	if (!console_take_over()) {
		mutex_unlock(&console_mutex);
		return -1;
	}
	return 0;
}

extern "C" int is_console_locked(void) { return console_locked; }

extern "C" void release_console_mutex(void) __releases(console_mutex)
{
	unsigned long flags;
	unsigned unread = 0;

	if (console_suspended) {
		console_mutex_unlock();
		return;
	}

	console_may_schedule = 0;
again:
	for (;;) {
		logbuf_lock_irqsave(&flags);
		unread |= log_start - log_end;
		if (con_start == log_end)
			break;
		unsigned start = con_start;
		unsigned end = log_end;
		con_start = log_end;
		logbuf_unlock_irqs_off();
		call_console_drivers(start, end);
		local_irq_restore(flags);
	}
	console_locked = 0;
	logbuf_unlock_irqrestore(flags);
	console_mutex_unlock();

	// A printk between the last look and the unlock found the mutex held
	// and left its text to us: write it, unless someone else has the
	// mutex now (and so the text).
	logbuf_lock_irqsave(&flags);
	bool more = con_start != log_end;
	logbuf_unlock_irqrestore(flags);
	if (more && can_use_console((unsigned)smp_processor_id()) && try_acquire_console_mutex() == 0)
		goto again;
	if (unread)
		wake_up_klogd();
}

extern "C" void console_conditional_schedule(void)
{
	if (console_may_schedule)
		cond_resched();
}

extern "C" void console_unblank(void)
{
	console *c;

	// During an oops the holder may be the processor that died.
	if (oops_in_progress) {
		if (try_acquire_console_mutex() != 0)
			return;
	} else {
		acquire_console_mutex();
	}
	console_locked = 1;
	console_may_schedule = 0;
	for_each_console(c) {
		if ((c->flags & CON_ENABLED) && c->unblank)
			c->unblank();
	}
	release_console_mutex();
}

extern "C" tty_driver *console_device(int *index)
{
	tty_driver *driver = nullptr;
	console *c;

	acquire_console_mutex();
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	release_console_mutex();
	return driver;
}

extern "C" void console_stop(console *con)
{
	acquire_console_mutex();
	con->flags &= ~CON_ENABLED;
	release_console_mutex();
}

extern "C" void console_start(console *con)
{
	acquire_console_mutex();
	con->flags |= CON_ENABLED;
	release_console_mutex();
}

extern "C" void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	printk("Suspending console(s) (use no_console_suspend to debug)\n");
	acquire_console_mutex();
	console_suspended = 1;
	mutex_unlock(&console_mutex);
}

extern "C" void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	mutex_lock(&console_mutex);
	console_suspended = 0;
	console_locked = 1;
	release_console_mutex();
}

extern "C" void register_console(console *newcon)
{
	unsigned long flags;
	console *bcon = nullptr;

	// A boot console only makes sense before any real one exists.
	if (console_drivers && (newcon->flags & CON_BOOT)) {
		for_each_console(bcon) {
			if (!(bcon->flags & CON_BOOT)) {
				printk(KERN_INFO "Too late to register bootconsole %s%d\n", newcon->name,
				       newcon->index);
				return;
			}
		}
	}

	bcon = nullptr;
	if (console_drivers && (console_drivers->flags & CON_BOOT))
		bcon = console_drivers;
	if (preferred_console < 0 || bcon || !console_drivers)
		preferred_console = selected_console;

	if (newcon->early_setup)
		newcon->early_setup();

	// Without "console=" the first console that can back a terminal
	// becomes the preferred one.
	if (preferred_console < 0) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CON_ENABLED;
			if (newcon->device) {
				newcon->flags |= CON_CONSDEV;
				preferred_console = 0;
			}
		}
	}

	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
		struct console_cmdline *c = &console_cmdline[i];
		if (strcmp(c->name, newcon->name) != 0)
			continue;
		if (newcon->index >= 0 && newcon->index != c->index)
			continue;
		if (newcon->index < 0)
			newcon->index = (short)c->index;
		if (newcon->setup && newcon->setup(newcon, c->options) != 0)
			break;
		newcon->flags |= CON_ENABLED;
		newcon->index = (short)c->index;
		if (i == selected_console) {
			newcon->flags |= CON_CONSDEV;
			preferred_console = selected_console;
		}
		break;
	}

	if (!(newcon->flags & CON_ENABLED))
		return;

	// A real preferred console replacing a boot console has seen the
	// boot messages on the boot console already.
	bool replaces_boot = bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV;
	if (replaces_boot)
		newcon->flags &= ~CON_PRINTBUFFER;

	acquire_console_mutex();
	if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags &= ~CON_CONSDEV;
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}
	if (newcon->flags & CON_PRINTBUFFER) {
		logbuf_lock_irqsave(&flags);
		con_start = log_start;
		logbuf_unlock_irqrestore(flags);
	}
	release_console_mutex();

	if (replaces_boot) {
		printk(KERN_INFO "console [%s%d] enabled, bootconsole disabled\n", newcon->name,
		       newcon->index);
		for (console *c = console_drivers, *next; c; c = next) {
			next = c->next;
			if (c->flags & CON_BOOT)
				unregister_console(c);
		}
	} else {
		printk(KERN_INFO "%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "",
		       newcon->name, newcon->index);
	}
}

extern "C" int unregister_console(console *con)
{
	int res = 1;

	acquire_console_mutex();
	if (console_drivers == con) {
		console_drivers = con->next;
		res = 0;
	} else if (console_drivers) {
		for (console *b = console_drivers, *a = b->next; a; b = a, a = b->next) {
			if (a == con) {
				b->next = a->next;
				res = 0;
				break;
			}
		}
	}
	if (res == 0 && console_drivers && (con->flags & CON_CONSDEV))
		console_drivers->flags |= CON_CONSDEV;
	release_console_mutex();
	return res;
}

static int __init disable_boot_consoles(void)
{
	for (console *con = console_drivers, *next; con; con = next) {
		next = con->next;
		if (con->flags & CON_BOOT) {
			printk(KERN_INFO "turn off boot console %s%d\n", con->name, con->index);
			unregister_console(con);
		}
	}
	return 0;
}
late_initcall(disable_boot_consoles);

static int __add_preferred_console(char *name, int idx, char *options)
{
	int i;

	// Naming a console again selects the slot it already has.
	for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
		if (strcmp(console_cmdline[i].name, name) == 0 && console_cmdline[i].index == idx) {
			selected_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	selected_console = i;
	struct console_cmdline *c = &console_cmdline[i];
	strlcpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->index = idx;
	return 0;
}

extern "C" int add_preferred_console(char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options);
}

extern "C" int update_console_cmdline(char *name, int idx, char *name_new, int idx_new,
				      char *options)
{
	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
		struct console_cmdline *c = &console_cmdline[i];
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			strlcpy(c->name, name_new, sizeof(c->name));
			c->options = options;
			c->index = idx_new;
			return i;
		}
	}
	return -1;
}

// "console=NAME[N][,OPTIONS]"; a leading digit means "ttyS".
static int __init console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].name) + 4];
	char *s, *options;

	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strlcpy(buf + 4, str, sizeof(buf) - 4);
	} else {
		strlcpy(buf, str, sizeof(buf));
	}
	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++) {
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	}
	int idx = (int)simple_strtoul(s, nullptr, 10);
	*s = 0;

	(void)__add_preferred_console(buf, idx, options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

boot_flag("no_console_suspend", console_suspend_enabled, 0);

static int __init ignore_loglevel_setup(char *str)
{
	ignore_loglevel = 1;
	printk(KERN_INFO "debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

// Larger log buffers are 2^n bytes of boot memory; 1 GiB is plenty.
#define LOG_BUF_LEN_MAX (1ULL << 30)

static int __init log_buf_len_setup(char *str)
{
	unsigned long long size = memparse(str, &str);
	unsigned long flags;

	if (size <= LOG_BUF_LEN_MAX) {
		unsigned long long p = 1;
		while (p < size)
			p <<= 1;
		if (size)
			size = p;
	}
	if (size <= (unsigned)log_buf_len)
		return 1;

	char *new_log_buf = nullptr;
	if (size <= LOG_BUF_LEN_MAX)
		new_log_buf = (char *)__alloc_bootmem_nopanic((unsigned long)size, SMP_CACHE_BYTES, 0);
	if (!new_log_buf) {
		printk(KERN_WARNING "log_buf_len: allocation failed\n");
		return 1;
	}

	logbuf_lock_irqsave(&flags);
	// The text still wanted by readers or consoles moves to the start of
	// the new buffer, from whichever buffer is in use now.
	const char *old = log_buf;
	unsigned old_mask = LOG_BUF_MASK;
	unsigned start = (log_end - con_start > log_end - log_start) ? con_start : log_start;
	unsigned offset = start;
	for (unsigned dest = 0; start != log_end; start++, dest++)
		new_log_buf[dest] = old[start & old_mask];
	log_buf = new_log_buf;
	log_buf_len = (int)size;
	log_start -= offset;
	con_start -= offset;
	log_end -= offset;
	logbuf_unlock_irqrestore(flags);

	printk(KERN_NOTICE "log_buf_len: %d\n", log_buf_len);
	return 1;
}
__setup("log_buf_len=", log_buf_len_setup);

static int __init boot_delay_setup(char *str)
{
	unsigned long lpj = preset_lpj ? preset_lpj : 1000000;
	loops_per_msec = (unsigned long long)(lpj / 1000) * HZ;

	(void)get_option(&str, &boot_delay);
	if (boot_delay < 0 || boot_delay > 10 * 1000)
		boot_delay = 0;
	return 1;
}
__setup("boot_delay=", boot_delay_setup);

extern "C" int printk_ratelimit(void) { return __ratelimit(&printk_ratelimit_state); }

extern "C" bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long now = jiffies;
	if (*caller_jiffies == 0 ||
	    !time_in_range(now, *caller_jiffies, *caller_jiffies + msecs_to_jiffies(interval_msecs))) {
		*caller_jiffies = now;
		return true;
	}
	return false;
}

// printk never wakes tasks itself (it may run with any lock held); the
// wake-up waits for this processor's next timer tick.
extern "C" void wake_up_klogd(void)
{
	if (log_wait_active())
		printk_pending[smp_processor_id()] = 1;
}

extern "C" void printk_tick(void)
{
	int cpu = smp_processor_id();
	if (printk_pending[cpu]) {
		printk_pending[cpu] = 0;
		log_wait_wake_one();
	}
	// A processor that went offline left its wake-up to the others.
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (console_wake_pending[c] && ((int)c == cpu || !cpu_online(c))) {
			console_wake_pending[c] = 0;
			mutex_wake_waiter(&console_mutex);
		}
	}
}

extern "C" int printk_needs_cpu(int cpu)
{
	if (!cpu_online((unsigned)cpu))
		printk_tick();
	return printk_pending[cpu] || console_wake_pending[cpu];
}

// printk wakes the queue from the next tick (wake_up_klogd); a signal ends
// the wait.
static int wait_for_log_text(void)
{
	return wait_event_interruptible(log_wait, READ_ONCE(log_start) != READ_ONCE(log_end));
}

static int put_log_char(char *to, char c) { return copy_to_user(to, &c, 1) ? -EFAULT : 0; }

// Copies the last len characters of the log to buf, the newest last.
static int read_log_tail(char *buf, int len, bool clear)
{
	unsigned count = (unsigned)len;
	unsigned i;
	int error = 0;
	char c;

	if (count > (unsigned)log_buf_len)
		count = (unsigned)log_buf_len;
	logbuf_lock_irq();
	if (count > logged_chars)
		count = logged_chars;
	if (clear)
		logged_chars = 0;
	unsigned limit = log_end;
	for (i = 0; i < count && !error; i++) {
		unsigned j = limit - 1 - i;
		// The writer overtook the copy: older text is gone.
		if (log_end - j > (unsigned)log_buf_len)
			break;
		c = LOG_BUF(j);
		logbuf_unlock_irq();
		error = put_log_char(&buf[count - 1 - i], c);
		cond_resched();
		logbuf_lock_irq();
	}
	logbuf_unlock_irq();
	if (error)
		return error;

	// What was copied sits at the end of the count; move it to the start.
	unsigned copied = i;
	if (copied != count) {
		unsigned offset = count - copied;
		for (i = 0; i < copied; i++) {
			if (copy_from_user(&c, &buf[i + offset], 1) || put_log_char(&buf[i], c))
				return -EFAULT;
			cond_resched();
		}
	}
	return (int)copied;
}

extern "C" int do_syslog(int type, char *buf, int len)
{
	int error = security_syslog(type);
	if (error)
		return error;

	switch (type) {
	case 0:	/* close */
	case 1:	/* open */
		return 0;
	case 2: {	/* read, consuming */
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(VERIFY_WRITE, buf, (unsigned long)len))
			return -EFAULT;
		error = wait_for_log_text();
		if (error)
			return error;
		int i = 0;
		logbuf_lock_irq();
		while (!error && log_start != log_end && i < len) {
			char c = LOG_BUF(log_start);
			log_start++;
			logbuf_unlock_irq();
			error = put_log_char(buf, c);
			buf++;
			i++;
			cond_resched();
			logbuf_lock_irq();
		}
		logbuf_unlock_irq();
		return error ? error : i;
	}
	case 3:	/* read the tail */
	case 4:	/* read the tail and clear */
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(VERIFY_WRITE, buf, (unsigned long)len))
			return -EFAULT;
		return read_log_tail(buf, len, type == 4);
	case 5:	/* clear */
		logbuf_lock_irq();
		logged_chars = 0;
		logbuf_unlock_irq();
		return 0;
	// The saved level and the level change together: two callers that
	// turn the consoles off at once must not save the lowered level.
	case 6:	/* consoles off */
		logbuf_lock_irq();
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		logbuf_unlock_irq();
		return 0;
	case 7:	/* consoles on */
		logbuf_lock_irq();
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		logbuf_unlock_irq();
		return 0;
	case 8:	/* set the console level */
		if (len < 1 || len > 8)
			return -EINVAL;
		logbuf_lock_irq();
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		saved_console_loglevel = -1;
		logbuf_unlock_irq();
		return 0;
	case 9:	/* unread characters */
		logbuf_lock_irq();
		error = (int)(log_end - log_start);
		logbuf_unlock_irq();
		return error;
	case 10:	/* buffer size */
		return log_buf_len;
	default:
		return -EINVAL;
	}
}

extern "C" long sys_syslog(int type, char *buf, int len) { return do_syslog(type, buf, len); }

// What console and log drivers in modules link against.
EXPORT_SYMBOL(acquire_console_mutex);
EXPORT_SYMBOL(try_acquire_console_mutex);
EXPORT_SYMBOL(release_console_mutex);
EXPORT_SYMBOL(console_conditional_schedule);
EXPORT_SYMBOL(console_suspend_enabled);
EXPORT_SYMBOL(console_set_on_cmdline);
EXPORT_SYMBOL(oops_in_progress);
EXPORT_SYMBOL(dump_stack_in_progress);
EXPORT_SYMBOL(console_drivers);
EXPORT_SYMBOL(console_printk);
