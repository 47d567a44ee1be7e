// Tracing on the running machine: the ordered TSC clock across processors
// and the ring buffer written from every processor, read back in order.
#include "asm/irqflags.h"
#include "vorix/cpumask.h"
#include "vorix/ktest.h"
#include "vorix/ring_buffer.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/trace_clock.h"

namespace {
u64 clock_seen[NR_CPUS];

void read_on_cpu(void *) { clock_seen[raw_smp_processor_id()] = trace_clock_async_tsc_read(); }

struct rec {
	u32 cpu, seq;
};
ring_buffer *live_rb;

void write_some(void *)
{
	u32 cpu = (u32)raw_smp_processor_id();
	for (u32 i = 0; i < 700; i++) {
		rec r = {cpu, i};
		(void)ring_buffer_write(live_rb, sizeof(r), &r);
	}
}
}  // namespace

// Forced into its ordered form, the cycle clock never goes back, on one
// processor or when handed from one processor to the next.
KTEST_THREADED(trace_clock_ordered)
{
	int was_sync = _trace_clock_is_sync;
	set_trace_clock_is_sync(0);
	get_trace_clock();
	u64 prev = trace_clock_read64();
	for (int i = 0; i < 10000; i++) {
		u64 now = trace_clock_read64();
		KEXPECT(now > prev);
		prev = now;
	}
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		KEXPECT(smp_call_function_single((int)cpu, read_on_cpu, nullptr, 1) == 0);
		KEXPECT(clock_seen[cpu] > prev);
		prev = clock_seen[cpu];
	}
	put_trace_clock();
	set_trace_clock_is_sync(was_sync);
}

// Each processor's events come back from its own ring, complete and in
// order with rising time stamps; a resize while empty keeps it usable.
KTEST_THREADED(ring_buffer_every_cpu)
{
	live_rb = ring_buffer_alloc(4 * 4080, 0);
	KEXPECT(live_rb != nullptr);
	if (!live_rb)
		return;
	KEXPECT(ring_buffer_resize(live_rb, 8 * 4080) == 8 * 4080);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			KEXPECT(smp_call_function_single((int)cpu, write_some, nullptr, 1) == 0);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		u32 n = 0;
		u64 last_ts = 0;
		u64 ts = 0;
		while (ring_buffer_event *e = ring_buffer_consume(live_rb, (int)cpu, &ts)) {
			auto *r = (rec *)ring_buffer_event_data(e);
			KEXPECT(r->cpu == cpu);
			KEXPECT(r->seq == n);
			KEXPECT(ts >= last_ts);
			last_ts = ts;
			n++;
		}
		KEXPECT(n == 700);
	}
	KEXPECT(ring_buffer_empty(live_rb));
	ring_buffer_free(live_rb);
	live_rb = nullptr;
}
