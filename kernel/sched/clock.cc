// The scheduler clock: a cheap per-processor nanosecond clock that never
// runs backwards and stays within a tick of the others. The raw counter
// may drift, stop in deep idle or jump, so each processor's clock follows
// it only inside the window from the monotonic time of the last tick to
// one tick later; reading another processor's clock couples the two.
#include "asm/irqflags.h"
#include "asm/sched_clock.h"
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/ktime.h"
#include "vorix/nmi.h"

struct sched_clock_data {
	u64 tick_raw;	/* raw counter at the last tick */
	u64 tick_gtod;	/* monotonic time at the last tick */
	u64 clock;	/* the filtered clock */
};

static sched_clock_data sched_clock_datas[NR_CPUS];

extern "C" {
int sched_clock_running;
int sched_clock_stable;
extern int timekeeping_suspended;
}

static inline sched_clock_data *cpu_sdc(int cpu) { return &sched_clock_datas[cpu]; }

// Wrap-safe: x is later than y when x - y is positive as a signed value.
static inline u64 wrap_min(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }
static inline u64 wrap_max(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }

static inline bool cmpxchg64(u64 *ptr, u64 old, u64 n)
{
	return __atomic_compare_exchange_n(ptr, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

extern "C" void sched_clock_init(void)
{
	u64 ktime_now = (u64)ktime_get_ns();

	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		sched_clock_data *scd = cpu_sdc(cpu);
		scd->tick_raw = 0;
		scd->tick_gtod = ktime_now;
		scd->clock = ktime_now;
	}
	sched_clock_running = 1;
}

static __always_inline u64 sched_clock_local(int cpu)
{
	sched_clock_data *scd = cpu_sdc(cpu);
	u64 clock, old_clock;

	do {
		u64 now = raw_sched_clock(cpu);
		s64 delta = (s64)(now - scd->tick_raw);
		if (unlikely(delta < 0))
			delta = 0;
		old_clock = __atomic_load_n(&scd->clock, __ATOMIC_RELAXED);

		clock = scd->tick_gtod + (u64)delta;
		u64 min_clock = wrap_max(scd->tick_gtod, old_clock);
		u64 max_clock = wrap_max(old_clock, scd->tick_gtod + TICK_NSEC);
		clock = wrap_min(wrap_max(clock, min_clock), max_clock);
	} while (!cmpxchg64(&scd->clock, old_clock, clock));
	return clock;
}

// Both clocks end on the later of the two. Out of line, so that the
// common local read saves no registers for it.
static noinline u64 sched_clock_remote(int cpu)
{
	int this_cpu = raw_smp_processor_id();
	sched_clock_data *scd = cpu_sdc(cpu);
	sched_clock_data *my_scd = cpu_sdc(this_cpu);
	u64 *ptr, old_val, val;

	do {
		u64 this_clock = sched_clock_local(this_cpu);
		u64 remote_clock = __atomic_load_n(&scd->clock, __ATOMIC_RELAXED);

		if ((s64)(remote_clock - this_clock) < 0) {
			ptr = &scd->clock;
			old_val = remote_clock;
			val = this_clock;
		} else {
			ptr = &my_scd->clock;
			old_val = this_clock;
			val = remote_clock;
		}
	} while (!cmpxchg64(ptr, old_val, val));
	return val;
}

// Interrupts disabled, so that the processor does not change under us.
extern "C" u64 sched_clock_cpu(int cpu)
{
	WARN_ON_ONCE_AT(!irqs_disabled(), "kernel/sched_clock", 177);
	int this_cpu = raw_smp_processor_id();
	if (sched_clock_stable)
		return raw_sched_clock(this_cpu);
	if (unlikely(!sched_clock_running))
		return 0;

	if (unlikely(cpu != this_cpu))
		return sched_clock_remote(cpu);
	return sched_clock_local(cpu);
}

extern "C" void sched_clock_tick(void)
{
	if (sched_clock_stable || unlikely(!sched_clock_running))
		return;
	WARN_ON_ONCE_AT(!irqs_disabled(), "kernel/sched_clock", 206);

	int cpu = raw_smp_processor_id();
	sched_clock_data *scd = cpu_sdc(cpu);
	u64 now_gtod = (u64)ktime_get_ns();
	u64 now = sched_clock();
	scd->tick_raw = now;
	scd->tick_gtod = now_gtod;
	(void)sched_clock_local(cpu);
}

extern "C" void sched_clock_idle_sleep_event(void) { (void)sched_clock_cpu(raw_smp_processor_id()); }

extern "C" void sched_clock_idle_wakeup_event(u64 delta_ns)
{
	if (timekeeping_suspended)
		return;
	sched_clock_tick();
	touch_softlockup_watchdog();
}

extern "C" unsigned long long cpu_clock(int cpu)
{
	unsigned long flags;

	local_irq_save(flags);
	u64 clock = sched_clock_cpu(cpu);
	local_irq_restore(flags);
	return clock;
}
