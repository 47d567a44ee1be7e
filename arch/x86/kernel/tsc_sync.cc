// The TSC synchronisation check at processor bring-up: the starting and
// the new processor meet at a series of rendezvous and read their TSCs at
// the same moment; an offset of 1000 cycles or more in every one of ten
// tries makes the TSC unusable as a clock (the scheduler clock is then no
// longer taken as stable either). "force_tsc_sync=1" instead writes the
// measured offset into the new processor's TSC.
#include "asm/current.h"
#include "asm/msr.h"
#include "asm/processor.h"
#include "asm/tsc.h"
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/preempt.h"
#include "vorix/smp.h"
#include "vorix/trace_clock.h"
#include "vorix/printk.h"
#include "vorix/string.h"

#define NR_LOOPS 10
#define BARRIERS 31	/* three barriers in each of ten loops, plus one */
#define MAX_OFFSET 1000

struct sync_entry {
	int nr_waits;
	int wait_sync;
	u64 tsc_count;
} __aligned(64);

static sync_entry sync_data[2] = {{BARRIERS, BARRIERS, 0}, {BARRIERS, BARRIERS, 0}};

extern "C" {
int _tsc_is_sync = 1;
int _trace_clock_is_sync = 1;
static int force_tsc_sync;
static s64 slave_offset;
static int slave_offset_ready;
}

#define MSR_IA32_TSC 0x10

// CPUID serialises the instruction stream before the rendezvous.
static void sync_core(void)
{
	unsigned int a = 0, b, c = 0, d;
	__asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d)::"memory");
}

static u64 ordered_rdtsc(void)
{
	__sync_synchronize();
	u64 t = native_read_tsc();
	__sync_synchronize();
	return t;
}

// The other processor reads these counters while they change.
static void dec(int &v) { WRITE_ONCE(v, READ_ONCE(v) - 1); }

static void rendezvous(int me)
{
	int other = 1 - me;
	dec(sync_data[me].wait_sync);
	__sync_synchronize();
	while (READ_ONCE(sync_data[other].wait_sync) >= sync_data[me].nr_waits)
		cpu_relax();
	__sync_synchronize();
	dec(sync_data[me].nr_waits);
}

static void tsc_barrier(int me)
{
	sync_core();
	rendezvous(me);
	WRITE_ONCE(sync_data[me].tsc_count, ordered_rdtsc());
}

// One measurement: a warm-up barrier, the measuring one, and a last
// rendezvous after which both counts are in place.
static void test_sync(int me)
{
	tsc_barrier(me);
	tsc_barrier(me);
	rendezvous(me);
	if (sync_data[me].nr_waits == 1)
		dec(sync_data[me].wait_sync);
}

static void reset_barriers(void)
{
	__sync_synchronize();
	while (READ_ONCE(sync_data[1].wait_sync) >= sync_data[0].nr_waits)
		cpu_relax();
	__sync_synchronize();
	// Ten whole measurements leave every count at its end value; anything
	// else means the two sides fell out of step.
	for (auto &e : sync_data) {
		WARN_ON_AT(READ_ONCE(e.wait_sync) != 0, "arch/x86/kernel/tsc_sync.cc", __LINE__);
		WARN_ON_AT(READ_ONCE(e.nr_waits) != 1, "arch/x86/kernel/tsc_sync.cc", __LINE__);
	}
	for (auto &e : sync_data) {
		WRITE_ONCE(e.nr_waits, BARRIERS);
		WRITE_ONCE(e.wait_sync, BARRIERS);
	}
	__sync_synchronize();
}

static void tsc_unusable(void)
{
	_tsc_is_sync = 0;
	_trace_clock_is_sync = 0;
}

// On the processor that starts cpu, with interrupts off.
extern "C" void check_tsc_sync_source(int cpu)
{
	if (!force_tsc_sync && unsynchronized_tsc()) {
		tsc_unusable();
		return;
	}
	printk(KERN_INFO "checking TSC synchronization [CPU#%d -> CPU#%d]:", raw_smp_processor_id(), cpu);
	if (force_tsc_sync)
		WRITE_ONCE(slave_offset_ready, 0);
	u64 best = ~0ULL;
	for (int i = 0; i < NR_LOOPS; i++) {
		test_sync(0);
		s64 off = (s64)(READ_ONCE(sync_data[1].tsc_count) - sync_data[0].tsc_count);
		u64 abs_off = off < 0 ? (u64)-off : (u64)off;
		if (abs_off < best) {
			best = abs_off;
			if (force_tsc_sync)
				slave_offset = off;
		}
	}
	reset_barriers();
	if (best >= MAX_OFFSET && !force_tsc_sync) {
		printk(KERN_CONT " failed.\n");
		printk(KERN_WARNING "Measured %llu cycles TSC offset between CPUs, turning off TSC clock.\n",
		       (unsigned long long)best);
		mark_tsc_unstable("check_tsc_sync_source failed");
		tsc_unusable();
	} else {
		printk(KERN_CONT " %s.\n", force_tsc_sync ? "forced" : "passed");
	}
	if (force_tsc_sync) {
		__sync_synchronize();
		WRITE_ONCE(slave_offset_ready, 1);
	}
}

// On the new processor, with interrupts off.
extern "C" void check_tsc_sync_target(void)
{
	if (!force_tsc_sync && unsynchronized_tsc())
		return;
	for (int i = 0; i < NR_LOOPS; i++)
		test_sync(1);
	if (force_tsc_sync) {
		while (!READ_ONCE(slave_offset_ready))
			cpu_relax();
		__sync_synchronize();
		wrmsrl(MSR_IA32_TSC, native_read_tsc() - (u64)slave_offset);
	}
}

static int __init parse_force_tsc_sync(char *str)
{
	force_tsc_sync = str ? (int)simple_strtoul(str, nullptr, 0) : 0;
	return 1;
}
__setup("force_tsc_sync=", parse_force_tsc_sync);

EXPORT_SYMBOL(_tsc_is_sync);
EXPORT_SYMBOL(_trace_clock_is_sync);

static DEFINE_MUTEX(tscsync_mutex);

static void slave_side(void *)
{
	for (int i = 0; i < NR_LOOPS; i++)
		test_sync(1);
}

// Measures every other online processor against this one, as at bring-up.
extern "C" int test_tsc_synchronization(void)
{
	u64 worst = 0;
	mutex_lock(&tscsync_mutex);
	get_online_cpus();
	printk(KERN_INFO "checking TSC synchronization across all online CPUs:");
	preempt_disable();
	int me = raw_smp_processor_id();
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu) || (int)cpu == me)
			continue;
		if (smp_call_function_single((int)cpu, slave_side, nullptr, 0))
			continue;
		u64 best = ~0ULL;
		unsigned long flags;
		local_irq_save(flags);
		for (int i = 0; i < NR_LOOPS; i++) {
			test_sync(0);
			s64 off = (s64)(READ_ONCE(sync_data[1].tsc_count) - sync_data[0].tsc_count);
			u64 abs_off = off < 0 ? (u64)-off : (u64)off;
			if (abs_off < best)
				best = abs_off;
		}
		reset_barriers();
		local_irq_restore(flags);
		if (best > worst)
			worst = best;
	}
	preempt_enable();
	int ret = 1;
	if (worst >= MAX_OFFSET) {
		printk(KERN_WARNING "Measured %llu cycles TSC offset between CPUs, turning off TSC clock.\n",
		       (unsigned long long)worst);
		mark_tsc_unstable("check_tsc_sync_source failed");
		tsc_unusable();
		ret = 0;
	} else {
		printk(KERN_CONT " passed.\n");
	}
	put_online_cpus();
	mutex_unlock(&tscsync_mutex);
	return ret;
}
EXPORT_SYMBOL(test_tsc_synchronization);
