// The event core: throttling of events that overflow too often, the
// flexible pass of a context's schedule, and the deferred work.
#include "asm/irqflags.h"
#include "asm/segment.h"
#include "kernel/events/events.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/list.h"
#include "vorix/perf_event.h"
#include "vorix/preempt.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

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

// The flexible pass of a context's schedule: after the first hardware
// group that fails to go on, later hardware groups are not tried (the
// counters they would take may be the ones it needs at its next turn),
// but groups of software events alone still go on. Only where the core
// puts hardware groups on itself, member by member: with counters the
// driver schedules them, against the real counters.
namespace {
perf_event flex_events[3];
int flex_tries[3];

int flex_index(perf_event *event) { return (int)(event - flex_events); }
int flex_refuse(perf_event *event)
{
	flex_tries[flex_index(event)]++;
	return -EBUSY;
}
int flex_accept(perf_event *event)
{
	flex_tries[flex_index(event)]++;
	return 0;
}
const pmu refusing_kind = {.enable = flex_refuse, .disable = nop, .start = nullptr, .stop = nullptr,
			   .read = nop, .unthrottle = nullptr};
const pmu accepting_kind = {.enable = flex_accept, .disable = nop, .start = nullptr, .stop = nullptr,
			    .read = nop, .unthrottle = nullptr};
} // namespace

KTEST(perf_flexible_groups_after_a_refused_hardware_group_are_software_only)
{
	{
		static perf_event probe;
		probe = perf_event{};
		INIT_LIST_HEAD(&probe.sibling_list);
		INIT_LIST_HEAD(&probe.group_entry);
		probe.group_leader = &probe;
		probe.attr.type = PERF_TYPE_HARDWARE;
		probe.attr.config = PERF_COUNT_HW_CPU_CYCLES;
		const pmu *p = hw_perf_event_init(&probe);
		if (!IS_ERR_OR_NULL(p)) {
			if (probe.destroy)
				probe.destroy(&probe);
			KTEST_SKIP("the counter driver schedules hardware groups");
		}
	}
	enum { HW_REFUSED, HW_FITS, SW };
	struct Case {
		int kinds[3];
		perf_event_active_state want[3];
		int want_tries[3];
	} cases[] = {
		// The refused group comes first: the one that fits is not tried.
		{{HW_REFUSED, HW_FITS, SW},
		 {PERF_EVENT_STATE_INACTIVE, PERF_EVENT_STATE_INACTIVE, PERF_EVENT_STATE_ACTIVE},
		 {1, 0, 1}},
		// In the other order both hardware groups are tried.
		{{HW_FITS, HW_REFUSED, SW},
		 {PERF_EVENT_STATE_ACTIVE, PERF_EVENT_STATE_INACTIVE, PERF_EVENT_STATE_ACTIVE},
		 {1, 1, 1}},
	};
	static perf_event_context ctx;
	static perf_cpu_context cpuctx;
	for (const Case &c : cases) {
		ctx = perf_event_context{};
		__perf_event_init_context(&ctx, nullptr);
		cpuctx = perf_cpu_context{};
		spin_lock_irq(&ctx.lock);
		for (int i = 0; i < 3; i++) {
			perf_event *e = &flex_events[i];
			*e = perf_event{};
			INIT_LIST_HEAD(&e->sibling_list);
			INIT_LIST_HEAD(&e->group_entry);
			INIT_LIST_HEAD(&e->event_entry);
			e->group_leader = e;
			e->attr.type = c.kinds[i] == SW ? PERF_TYPE_SOFTWARE : PERF_TYPE_HARDWARE;
			e->pmu = c.kinds[i] == HW_REFUSED ? &refusing_kind : &accepting_kind;
			e->ctx = &ctx;
			e->cpu = -1;
			e->oncpu = -1;
			flex_tries[i] = 0;
			add_event_to_ctx(e, &ctx);
		}
		spin_unlock_irq(&ctx.lock);

		preempt_disable();
		local_irq_disable();
		__perf_event_sched_in(&ctx, &cpuctx, (int)smp_processor_id());
		perf_event_active_state got[3];
		for (int i = 0; i < 3; i++)
			got[i] = perf_event_state_hint(&flex_events[i]);
		__perf_event_sched_out(&ctx, &cpuctx);
		local_irq_enable();
		preempt_enable();

		for (int i = 0; i < 3; i++) {
			KEXPECT(got[i] == c.want[i]);
			KEXPECT(flex_tries[i] == c.want_tries[i]);
		}
		KEXPECT(ctx.nr_active == 0 && cpuctx.active_oncpu == 0);
		spin_lock_irq(&ctx.lock);
		for (perf_event &e : flex_events)
			list_del_event(&e, &ctx);
		spin_unlock_irq(&ctx.lock);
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
