// The event core: throttling of events that overflow too often, and its
// deferred work.
#include "asm/segment.h"
#include "kernel/events/events.h"
#include "asm/irqflags.h"
#include "vorix/ktest.h"
#include "vorix/list.h"
#include "vorix/perf_event.h"
#include "vorix/preempt.h"
#include "vorix/smp.h"

namespace {
int throttle_enables;
int unthrottles;

int count_enable(perf_event *)
{
	throttle_enables++;
	return 0;
}
void nop(perf_event *) {}
void count_unthrottle(perf_event *) { unthrottles++; }

const pmu throttled_kind = {.enable = count_enable, .disable = nop, .start = nullptr, .stop = nullptr,
			    .read = nop, .unthrottle = count_unthrottle};
const pmu unthrottled_kind = {.enable = count_enable, .disable = nop, .start = nullptr, .stop = nullptr,
			      .read = nop, .unthrottle = nullptr};
} // namespace

// More overflows in one tick than the sample rate allows (100 at the
// default 100000 a second) stop the event at the first one past it, and
// every one after, until the next tick unthrottles it; a kind without an
// unthrottle operation is never stopped.
KTEST(perf_overflows_past_the_rate_are_throttled_until_the_next_tick)
{
	static perf_event ev;
	static regs_frame regs;
	struct Case {
		const pmu *kind;
		bool throttles;
	} cases[] = {{&throttled_kind, true}, {&unthrottled_kind, false}};
	int limit = sysctl_perf_event_sample_rate / 1000;
	for (const Case &c : cases) {
		ev = perf_event{};
		INIT_LIST_HEAD(&ev.sibling_list);
		INIT_LIST_HEAD(&ev.group_entry);
		INIT_LIST_HEAD(&ev.event_entry);
		INIT_LIST_HEAD(&ev.child_list);
		ev.group_leader = &ev;
		ev.attr.type = PERF_TYPE_SOFTWARE;
		ev.attr.config = PERF_COUNT_SW_PAGE_FAULTS;
		ev.attr.sample_period = 1;
		ev.hw.sample_period = ev.hw.last_period = 1;
		ev.pmu = c.kind;
		ev.oncpu = -1;
		throttle_enables = unthrottles = 0;
		regs = regs_frame{};
		regs.cs = __KERNEL_CS;

		preempt_disable();
		int cpu = (int)smp_processor_id();
		perf_event_context *ctx = &this_cpu_context()->ctx;
		ev.ctx = ctx;
		ev.cpu = cpu;
		// The tick does its work only while some event exists.
		atomic_inc(&nr_events);
		perf_install_in_context(ctx, &ev, cpu);
		KEXPECT(perf_event_state_hint(&ev) == PERF_EVENT_STATE_ACTIVE);

		// No tick of its own in between.
		local_irq_disable();
		int stopped_early = 0;
		for (int i = 0; i < limit; i++) {
			perf_sample_data data = {.addr = 0, .period = 1, .raw = nullptr, .raw_size = 0, .callchain = nullptr};
			stopped_early += perf_event_overflow(&ev, 1, &data, &regs);
		}
		KEXPECT(stopped_early == 0);
		perf_sample_data data = {.addr = 0, .period = 1, .raw = nullptr, .raw_size = 0, .callchain = nullptr};
		KEXPECT(perf_event_overflow(&ev, 1, &data, &regs) == (c.throttles ? 1 : 0));
		KEXPECT(perf_event_overflow(&ev, 1, &data, &regs) == (c.throttles ? 1 : 0));
		KEXPECT((ev.hw.interrupts == MAX_INTERRUPTS) == c.throttles);

		int enables = throttle_enables;
		perf_event_task_tick(current, cpu);
		KEXPECT(unthrottles == (c.throttles ? 1 : 0));
		KEXPECT(ev.hw.interrupts == 0);
		// Taken off and put on again by the tick's rotation.
		KEXPECT(throttle_enables == enables + 1);
		KEXPECT(perf_event_overflow(&ev, 1, &data, &regs) == 0);
		local_irq_enable();

		perf_event_remove_from_context(&ev);
		atomic_dec(&nr_events);
		preempt_enable();
	}
}

// The deferred work, drained from the timer softirq as well as from the
// pending interrupt and the tick. Its entries disable events under their
// context's lock, which the tick takes in interrupt context: run with
// interrupts on, a tick arriving under that lock would spin on it for
// ever. Decisive without counters (machine.perf-core-no-pmu): with them
// the queue's self-interrupt usually drains the entry first.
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
