// The event core's deferred work, drained from the timer softirq as well
// as from the pending interrupt and the tick. Its entries disable events
// under their context's lock, which the tick takes in interrupt context:
// run with interrupts on, a tick arriving under that lock would spin on
// it for ever. Decisive without counters (machine.perf-pending-no-pmu):
// with them the queue's self-interrupt usually drains the entry first.
#include "kernel/events/events.h"
#include "vorix/ktest.h"
#include "vorix/perf_event.h"
#include "vorix/preempt.h"

namespace {
int pending_runs;
int pending_runs_irqs_on;

void note_irq_state(perf_pending_entry *)
{
	pending_runs++;
	if (!irqs_disabled())
		pending_runs_irqs_on++;
}
} // namespace

KTEST(perf_pending_work_from_the_softirq_drain_runs_with_interrupts_off)
{
	static perf_pending_entry entry;
	pending_runs = pending_runs_irqs_on = 0;
	// Several rounds: a tick between the queue and the drain runs the
	// entry from its own interrupt instead.
	for (int round = 0; round < 16; round++) {
		entry = perf_pending_entry{};
		preempt_disable();
		perf_pending_queue(&entry, note_irq_state);
		// As the timer softirq runs it: interrupts on.
		perf_event_do_pending_softirq();
		preempt_enable();
		KEXPECT(entry.next == nullptr);
	}
	KEXPECT(pending_runs == 16);
	KEXPECT(pending_runs_irqs_on == 0);
}
