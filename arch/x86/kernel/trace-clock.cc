// The x86 trace clock in TSC cycles. With synchronised TSCs it is the local
// TSC. Without, every read goes through one shared last value that only
// moves forward, so that events keep their order across processors; a
// per-processor timer pulls that value along once a tick while anyone
// holds the clock.
#include "vorix/trace_clock.h"

#include "asm/processor.h"
#include "asm/tsc.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/notifier.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"

namespace {
constexpr u64 kMinAsyncStep = 200;

u64 trace_clock_last_tsc;
int async_tsc_refcount;	/* under async_tsc_lock */
int async_tsc_enabled;	/* under async_tsc_lock */
DEFINE_SPINLOCK(async_tsc_lock);
timer_list update_timer[NR_CPUS];

u64 ordered_tsc(void)
{
	__sync_synchronize();
	u64 t = native_read_tsc();
	__sync_synchronize();
	return t;
}
}  // namespace

extern "C" u64 trace_clock_async_tsc_read(void)
{
	WARN_ON_ONCE_AT(!READ_ONCE(async_tsc_refcount) || !READ_ONCE(async_tsc_enabled), "arch/x86/kernel/trace-clock.cc",
			__LINE__);
	u64 new_tsc = ordered_tsc();
	u64 last = __atomic_load_n(&trace_clock_last_tsc, __ATOMIC_SEQ_CST);
	u64 result;
	do {
		result = new_tsc;
		// A lagging TSC is carried forward past what others handed out.
		if (result < last)
			result = last + kMinAsyncStep;
		u64 seen = last;
		if (__atomic_compare_exchange_n(&trace_clock_last_tsc, &seen, result, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			last = result;
		else
			last = seen;
	} while (last < result);
	return result;
}
EXPORT_SYMBOL(trace_clock_async_tsc_read);

extern "C" u64 trace_clock_read64(void)
{
	if (likely(READ_ONCE(_trace_clock_is_sync)))
		return ordered_tsc();
	return trace_clock_async_tsc_read();
}
EXPORT_SYMBOL(trace_clock_read64);

extern "C" void set_trace_clock_is_sync(int state) { WRITE_ONCE(_trace_clock_is_sync, state); }
EXPORT_SYMBOL(set_trace_clock_is_sync);

namespace {

void update_timer_fct(unsigned long data)
{
	int cpu = (int)data;
	(void)trace_clock_async_tsc_read();
	update_timer[cpu].expires = jiffies + 1;
	add_timer_on(&update_timer[cpu], cpu);
}

void read_async_once(void *) { (void)trace_clock_async_tsc_read(); }

void enable_trace_clock(int cpu)
{
	init_timer(&update_timer[cpu]);
	update_timer[cpu].function = update_timer_fct;
	update_timer[cpu].data = (unsigned long)cpu;
	update_timer[cpu].expires = jiffies + 1;
	// Brings the shared value up to this processor's TSC before its timer runs.
	(void)smp_call_function_single(cpu, read_async_once, nullptr, 1);
	add_timer_on(&update_timer[cpu], cpu);
}

void disable_trace_clock(int cpu) { del_timer_sync(&update_timer[cpu]); }

void enable_all(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			enable_trace_clock((int)cpu);
}

int hotcpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	spin_lock(&async_tsc_lock);
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		if (async_tsc_refcount && !READ_ONCE(_trace_clock_is_sync)) {
			if (!async_tsc_enabled) {
				async_tsc_enabled = 1;
				enable_all();
			} else {
				enable_trace_clock(cpu);
			}
		}
		break;
	case CPU_DEAD:
		if (async_tsc_refcount && async_tsc_enabled)
			disable_trace_clock(cpu);
		[[fallthrough]];
	case CPU_UP_CANCELED:
		// Asynchronous mode stays while readers exist: the processor
		// left may be the one whose TSC lags.
		if (!async_tsc_refcount && num_online_cpus() == 1)
			set_trace_clock_is_sync(1);
		break;
	}
	spin_unlock(&async_tsc_lock);
	return NOTIFY_OK;
}

notifier_block hotcpu_nb = {.notifier_call = hotcpu_callback, .next = nullptr, .priority = 0};

}  // namespace

extern "C" void get_trace_clock(void)
{
	if (!READ_ONCE(_trace_clock_is_sync))
		printk(KERN_WARNING "Trace clock falls back on cache-line bouncing\n"
				    "workaround due to non-synchronized TSCs.\n"
				    "This workaround preserves event order across CPUs.\n"
				    "Please consider disabling Speedstep or PowerNow and\n"
				    "using kernel parameters \"force_tsc_sync=1 idle=poll\"\n"
				    "for accurate and fast tracing clock source.\n");
	get_online_cpus();
	spin_lock(&async_tsc_lock);
	if (async_tsc_refcount++ == 0 && !READ_ONCE(_trace_clock_is_sync)) {
		async_tsc_enabled = 1;
		enable_all();
	}
	spin_unlock(&async_tsc_lock);
	put_online_cpus();
}
EXPORT_SYMBOL(get_trace_clock);

extern "C" void put_trace_clock(void)
{
	get_online_cpus();
	spin_lock(&async_tsc_lock);
	WARN_ON_AT(async_tsc_refcount <= 0, "arch/x86/kernel/trace-clock.cc", __LINE__);
	if (async_tsc_refcount == 1 && async_tsc_enabled) {
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_online(cpu))
				disable_trace_clock((int)cpu);
		async_tsc_enabled = 0;
	}
	if (async_tsc_refcount > 0)
		async_tsc_refcount--;
	if (!async_tsc_refcount && num_online_cpus() == 1)
		set_trace_clock_is_sync(1);
	spin_unlock(&async_tsc_lock);
	put_online_cpus();
}
EXPORT_SYMBOL(put_trace_clock);

static int __init init_unsync_trace_clock(void)
{
	register_cpu_notifier(&hotcpu_nb);
	return 0;
}
early_initcall(init_unsync_trace_clock);
