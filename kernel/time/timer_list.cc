// /proc/timer_list: every online CPU's hrtimer bases with their queued
// timers, the CPU's high-resolution and tick state, and the tick devices.
// The same text goes to the kernel log from the magic key (no file). A base
// lock is held only to copy one timer, never while printing.
#include "asm/irqflags.h"
#include "kernel/time/tick-internal.h"
#include "kernel/time/timer_internal.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/hrtimer.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/nmi.h"
#include "vorix/kallsyms.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Builds the report by handing one seq_file pointer down from timer_list_show through the per-CPU,
// per-base and per-device printers, each of which writes its part with SEQ_printf. Queued timers
// are copied under their base's lock, while the other fields are read live, so the text as a whole
// is not a snapshot of one instant. timer_state_show_this_cpu is a separate path that shares none
// of these printers: it sends two printk lines about the running CPU alone and takes no timer
// lock. The proc entry is registered at init, and opening it passes timer_list_show to
// single_open.
static void print_name_offset(seq_file *m, const void *sym)
{
	char namebuf[KSYM_NAME_LEN];
	// Filled in by the lookup but not printed: an address inside a symbol shows as the bare symbol
	// name, and one with no symbol as the raw pointer.
	unsigned long size, offset;
	char *modname;
	const char *name = kallsyms_lookup((unsigned long)sym, &size, &offset, &modname, namebuf);
	if (name)
		SEQ_printf(m, "%s", name);
	else
		SEQ_printf(m, "<%p>", sym);
}

// taddr is the queued timer's address, used only as a number to look up and print; every field
// comes from timer, the caller's private copy. The queued timer may be gone by now, so taddr must
// not be dereferenced here.
static void print_timer(seq_file *m, const hrtimer *taddr, const hrtimer *timer, int idx, u64 now)
{
	char tmp[TASK_COMM_LEN + 1];

	SEQ_printf(m, " #%d: ", idx);
	print_name_offset(m, taddr);
	SEQ_printf(m, ", ");
	print_name_offset(m, (const void *)timer->function);
	SEQ_printf(m, ", S:%02lx", timer->state);
	SEQ_printf(m, ", ");
	print_name_offset(m, timer->start_site);
	// The copied name may fill all TASK_COMM_LEN bytes, so the extra byte in tmp holds a
	// terminator for %s.
	memcpy(tmp, timer->start_comm, TASK_COMM_LEN);
	tmp[TASK_COMM_LEN] = 0;
	SEQ_printf(m, ", %s/%d", tmp, timer->start_pid);
	SEQ_printf(m, "\n");
	// The distances are signed, so an overdue timer shows as negative: an expiry of 5000 with now
	// at 7000 prints -2000.
	SEQ_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
		   (unsigned long long)timer->_softexpires, (unsigned long long)timer->_expires,
		   (long long)(timer->_softexpires - (s64)now), (long long)(timer->_expires - (s64)now));
}

// Walks to the n-th timer again for each one: quadratic, but the lock is
// never held while printing.
static void print_active_timers(seq_file *m, hrtimer_clock_base *base, u64 now)
{
	unsigned long flags;
	int next = 0;

	// Each pass takes the lock, walks next steps from the first node and prints one timer, so
	// three timers need four passes, the last finding the end. The tree may change between passes:
	// if #0 and #1 are printed and the first timer then leaves, the old #2 sits at position 1 and
	// is skipped. An insertion near the front can likewise repeat one.
	for (;;) {
		int i = 0;
		spin_lock_irqsave(&base->cpu_base->lock, flags);
		rb_tree_node *curr = base->first;
		while (curr && i < next) {
			curr = rb_next(curr);
			i++;
		}
		// Covers both an empty tree and a walk past the last timer, and is the only way out of the
		// loop, so the lock has to be dropped here too.
		if (!curr) {
			spin_unlock_irqrestore(&base->cpu_base->lock, flags);
			return;
		}
		hrtimer *timer = rb_entry(curr, hrtimer, node);
		// The copy must be made before the unlock; afterwards the timer's owner may change, cancel
		// or free it.
		hrtimer tmp = *timer;
		spin_unlock_irqrestore(&base->cpu_base->lock, flags);
		print_timer(m, timer, &tmp, i, now);
		next++;
	}
}

// Looks without the base's lock for the listing and the stuck-machine
// dump, where a value changing meanwhile misprints one line.
static ktime_t offset_snapshot(const hrtimer_clock_base *base) __no_lock_analysis { return READ_ONCE(base->offset); }
static ktime_t expires_next_snapshot(const hrtimer_cpu_base *cb) __no_lock_analysis
{
	return READ_ONCE(cb->expires_next);
}

static void print_base(seq_file *m, hrtimer_clock_base *base, u64 now)
{
	SEQ_printf(m, "  .base:       %p\n", (void *)base);
	SEQ_printf(m, "  .index:      %d\n", base->index);
	SEQ_printf(m, "  .resolution: %llu nsecs\n", (unsigned long long)base->resolution);
	SEQ_printf(m, "  .get_time:   ");
	print_name_offset(m, (const void *)base->get_time);
	SEQ_printf(m, "\n");
	SEQ_printf(m, "  .offset:     %llu nsecs\n", (unsigned long long)offset_snapshot(base));
	SEQ_printf(m, "active timers:\n");
	print_active_timers(m, base, now);
}

// Both macros use the variable m of the function they are expanded in, and cast the value so that
// one format serves fields of different widths.
#define P(name, val) SEQ_printf(m, "  .%-15s: %llu\n", name, (unsigned long long)(val))
#define P_ns(name, val) SEQ_printf(m, "  .%-15s: %llu nsecs\n", name, (unsigned long long)(val))

static void print_cpu(seq_file *m, int cpu, u64 now)
{
	hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];

	SEQ_printf(m, "\n");
	SEQ_printf(m, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		SEQ_printf(m, " clock %d:\n", i);
		print_base(m, cpu_base->clock_base + i, now);
	}
	P_ns("expires_next", expires_next_snapshot(cpu_base));
	P("hres_active", cpu_base->hres_active);
	P("nr_events", cpu_base->nr_events);
	P("nr_retries", cpu_base->nr_retries);
	P("nr_hangs", cpu_base->nr_hangs);
	P_ns("max_hang_time", cpu_base->max_hang_time);

	tick_sched *ts = tick_get_tick_sched(cpu);
	// A CPU without tick state leaves out this whole block, but still gets its jiffies line.
	if (ts) {
		P("nohz_mode", ts->nohz_mode);
		P_ns("idle_tick", ts->idle_tick);
		P("tick_stopped", ts->tick_stopped);
		P("idle_jiffies", ts->idle_jiffies);
		P("idle_calls", ts->idle_calls);
		P("idle_sleeps", ts->idle_sleeps);
		P_ns("idle_entrytime", ts->idle_entrytime);
		P_ns("idle_waketime", ts->idle_waketime);
		P_ns("idle_exittime", ts->idle_exittime);
		P_ns("idle_sleeptime", ts->idle_sleeptime);
		P("last_jiffies", ts->last_jiffies);
		P("next_jiffies", ts->next_jiffies);
		P_ns("idle_expires", ts->idle_expires);
	}
	// Read afresh for each CPU, unlike now, so later sections may show a higher count.
	SEQ_printf(m, "jiffies: %llu\n", (unsigned long long)jiffies);
}

// A negative cpu marks the broadcast device. Both a null td and a td with no event device are
// accepted: the former prints mode 0, and either ends at the <NULL> line.
static void print_tickdevice(seq_file *m, tick_device *td, int cpu)
{
	clockevent *dev = td ? td->evtdev : nullptr;

	SEQ_printf(m, "\n");
	SEQ_printf(m, "Tick Device: mode:     %d\n", td ? (int)td->mode : 0);
	if (cpu < 0)
		SEQ_printf(m, "Broadcast device\n");
	else
		SEQ_printf(m, "Per CPU device: %d\n", cpu);
	SEQ_printf(m, "Clock Event Device: ");
	if (!dev) {
		SEQ_printf(m, "<NULL>\n");
		return;
	}
	SEQ_printf(m, "%s\n", dev->name);
	SEQ_printf(m, " max_delta_ns:   %lu\n", (unsigned long)dev->max_delta_ns);
	SEQ_printf(m, " min_delta_ns:   %lu\n", (unsigned long)dev->min_delta_ns);
	SEQ_printf(m, " mult:           %lu\n", (unsigned long)dev->mult);
	SEQ_printf(m, " shift:          %d\n", dev->shift);
	SEQ_printf(m, " mode:           %d\n", dev->mode);
	SEQ_printf(m, " next_event:     %lld nsecs\n", (long long)dev->next_event);
	SEQ_printf(m, " set_next_event: ");
	print_name_offset(m, (const void *)dev->set_next_event);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " set_mode:       ");
	print_name_offset(m, (const void *)dev->set_mode);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " event_handler:  ");
	print_name_offset(m, (const void *)dev->event_handler);
	SEQ_printf(m, "\n");
}

// Gives only the mask's first word, so CPUs from 64 up are not shown; a null mask reads as 0. With
// CPUs 0 and 2 set the word is 5, printed as 00000005.
static unsigned long first_mask_word(const struct cpumask *mask)
{
	return mask ? mask->bits[0] : 0;
}

static void timer_list_show_tickdevices(seq_file *m)
{
	print_tickdevice(m, tick_get_broadcast_device(), -1);
	SEQ_printf(m, "tick_broadcast_mask: %08lx\n", first_mask_word(tick_get_broadcast_mask()));
	SEQ_printf(m, "tick_broadcast_oneshot_mask: %08lx\n", first_mask_word(tick_get_broadcast_oneshot_mask()));
	SEQ_printf(m, "\n");
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			print_tickdevice(m, tick_get_device((int)cpu), (int)cpu);
	SEQ_printf(m, "\n");
}

static int timer_list_show(seq_file *m, void *)
{
	// Read once and passed down, so that the time left on every timer is measured from the same
	// instant, however long the printing takes.
	u64 now = (u64)ktime_get();

	SEQ_printf(m, "Timer List Version: v0.5\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %lld nsecs\n", (long long)now);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			print_cpu(m, (int)cpu, now);
	SEQ_printf(m, "\n");
	timer_list_show_tickdevices(m);
	return 0;
}

extern "C" void sysrq_timer_list_show(void) { (void)timer_list_show(nullptr, nullptr); }

// Unlocked, for the dump below.
static long long first_expiry(const hrtimer_clock_base *base, void **fn) __no_lock_analysis
{
	rb_tree_node *first = READ_ONCE(base->first);
	// An empty base reports -1 and a null function, which the caller prints as they are.
	if (!first) {
		*fn = nullptr;
		return -1;
	}
	const hrtimer *t = rb_entry(first, hrtimer, node);
	*fn = (void *)t->function;
	return (long long)t->_expires;
}

// Read without any lock: it runs from an NMI on a machine that may be
// stuck holding them (the harness's dump at a time-out).
extern "C" void timer_state_show_this_cpu(void)
{
	int cpu = smp_processor_id();
	const hrtimer_cpu_base *cb = &hrtimer_bases[cpu];
	const tick_device *td = tick_get_device(cpu);
	const clockevent *dev = td->evtdev;
	const tick_sched *ts = tick_get_tick_sched(cpu);
	// Null until init_timers_cpu has given this CPU a wheel, hence the tests in the printk below.
	const tvec_base *wheel = tvec_bases[cpu];
	void *fn0, *fn1;
	long long e0 = first_expiry(&cb->clock_base[0], &fn0);
	long long e1 = first_expiry(&cb->clock_base[1], &fn1);

	// Comparing jiffies with the wheel's clock shows whether the TIMER softirq keeps up, since
	// that clock is the next jiffy to process. With jiffies at 1000, a wheel at 1001 has caught
	// up, while one at 990 still has the 11 jiffies 990 to 1000 to run.
	printk(KERN_EMERG "timers cpu %d: jiffies %lu wheel %lu running %pS tick mode %d dev %s mode %d next %lld\n",
	       cpu, (unsigned long)jiffies, wheel ? tvec_clock_snapshot(wheel) : 0UL, wheel ? (void *)tvec_running_snapshot(wheel) : nullptr,
	       (int)td->mode, dev ? dev->name : "<none>", dev ? (int)dev->mode : -1,
	       dev ? (long long)dev->next_event : -1LL);
	printk(KERN_EMERG "timers cpu %d: hres %d expires_next %lld hang %d events %lu first %lld %pS / %lld %pS "
	       "sched_timer %lld state %lu stopped %d\n",
	       cpu, cb->hres_active, (long long)expires_next_snapshot(cb), cb->hang_detected, cb->nr_events, e0, fn0, e1, fn1,
	       (long long)ts->sched_timer._expires, ts->sched_timer.state, ts->tick_stopped);
}

static int timer_list_open(inode *, file *filp) { return single_open(filp, timer_list_show, nullptr); }

// The release must stay single_release, the counterpart of the single_open in timer_list_open.
// There is no write method, which agrees with the 0444 mode given at creation.
static constinit const file_operations timer_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = timer_list_open,
	.release = single_release,
};

static int __init init_timer_list_procfs(void)
{
	// A failure here costs only the proc file; sysrq_timer_list_show calls timer_list_show
	// directly and does not depend on it.
	if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
		return -ENOMEM;
	return 0;
}
device_initcall(init_timer_list_procfs);
