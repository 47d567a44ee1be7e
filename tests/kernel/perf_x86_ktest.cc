// The counter driver beside the NMI watchdog: while a hardware event
// exists, NMIs no counter raised still reach the watchdog's handler, so
// the all-processor backtrace is answered by every processor; its
// whole-group schedule, also when a member is enabled; the misc bits of
// its samples; and its register dump from the system-request key.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/nmi.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "kernel/events/events.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/list.h"
#include "vorix/perf_event.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/sysrq.h"

#define X86_GROUP_MAX 40

KTEST_THREADED(perf_hw_event_leaves_nmis_to_the_watchdog)
{
	static perf_event ev;
	ev = perf_event{};
	INIT_LIST_HEAD(&ev.sibling_list);
	INIT_LIST_HEAD(&ev.group_entry);
	ev.group_leader = &ev;
	ev.attr.type = PERF_TYPE_HARDWARE;
	ev.attr.config = PERF_COUNT_HW_CPU_CYCLES;
	const pmu *p = hw_perf_event_init(&ev);
	if (IS_ERR_OR_NULL(p))
		KTEST_SKIP("no hardware counters");
	// Counting events take the whole counter range as their period.
	KEXPECT(ev.hw.sample_period > 1);
	KEXPECT(ev.hw.idx == -1);
	// Answered at once, not after the ten seconds the request waits at most.
	unsigned long start = jiffies;
	trigger_all_cpu_backtrace();
	KEXPECT(time_before(jiffies, start + 5 * HZ));
	if (ev.destroy)
		ev.destroy(&ev);
}

// The driver's whole-group schedule on this processor's counters: a group
// that fits goes on as one (every member ACTIVE, to be programmed at the
// next enable); one member more than the counters and none of it does.
static perf_event group_events[X86_GROUP_MAX];

static int open_group(int n)
{
	for (int i = 0; i < n; i++) {
		perf_event *e = &group_events[i];
		*e = perf_event{};
		INIT_LIST_HEAD(&e->sibling_list);
		INIT_LIST_HEAD(&e->group_entry);
		e->group_leader = e;
		e->attr.type = PERF_TYPE_HARDWARE;
		e->attr.config = PERF_COUNT_HW_CPU_CYCLES;
		e->oncpu = -1;
		const pmu *p = hw_perf_event_init(e);
		if (IS_ERR_OR_NULL(p))
			return i ? (int)PTR_ERR(p) : 1;
		e->pmu = p;
		if (i) {
			e->group_leader = &group_events[0];
			list_add_tail(&e->group_entry, &group_events[0].sibling_list);
			group_events[0].nr_siblings++;
		}
	}
	return 0;
}

static void close_group(int n)
{
	for (int i = 0; i < n; i++)
		if (group_events[i].destroy)
			group_events[i].destroy(&group_events[i]);
}

KTEST(perf_hw_group_goes_on_whole_or_not_at_all)
{
	int counters = perf_max_events;
	if (counters < 2 || counters + 1 > X86_GROUP_MAX)
		KTEST_SKIP("no hardware counters");
	struct Case {
		int members;
		int result;
	} cases[] = {{counters, 1}, {counters + 1, -ENOSPC}, {2, 1}};
	for (const Case &c : cases) {
		int err = open_group(c.members);
		if (err == 1)
			KTEST_SKIP("no hardware counters");
		KEXPECT(err == 0);
		if (err)
			return;
		static perf_event_context ctx;
		static perf_cpu_context cpuctx;
		ctx = perf_event_context{};
		cpuctx = perf_cpu_context{};
		preempt_disable();
		perf_disable();
		int cpu = (int)smp_processor_id();
		int ret = hw_perf_group_sched_in(&group_events[0], &cpuctx, &ctx, cpu);
		KEXPECT(ret == c.result);
		int active = 0;
		for (int i = 0; i < c.members; i++)
			active += group_events[i].state == PERF_EVENT_STATE_ACTIVE;
		KEXPECT(active == (ret == 1 ? c.members : 0));
		KEXPECT(ctx.nr_active == active && cpuctx.active_oncpu == active);
		// Taken off again before the counters are ever programmed.
		for (int i = 0; i < c.members; i++)
			if (group_events[i].state == PERF_EVENT_STATE_ACTIVE) {
				group_events[i].pmu->disable(&group_events[i]);
				group_events[i].state = PERF_EVENT_STATE_INACTIVE;
			}
		perf_enable();
		preempt_enable();
		close_group(c.members);
	}
}

// A sample's misc bits: the mode of the interrupted code, and the exact
// mark a precise drain puts in the frame's flags, which readers need to
// tell a corrected address from one that may be off by an instruction.
KTEST(perf_sample_misc_carries_mode_and_exact_address)
{
	static perf_event ev;
	ev = perf_event{};
	INIT_LIST_HEAD(&ev.sibling_list);
	ev.group_leader = &ev;
	ev.attr.type = PERF_TYPE_RAW;
	struct Case {
		unsigned long cs;
		unsigned long flags;
		unsigned int misc;
	} cases[] = {
		{__KERNEL_CS, 0x2, PERF_RECORD_MISC_KERNEL},
		{__KERNEL_CS, 0x2 | PERF_SAMPLE_EXACT_IP, PERF_RECORD_MISC_KERNEL | PERF_RECORD_MISC_EXACT},
		{__USER_CS, 0x202, PERF_RECORD_MISC_USER},
		{__USER_CS, 0x202 | PERF_SAMPLE_EXACT_IP, PERF_RECORD_MISC_USER | PERF_RECORD_MISC_EXACT},
	};
	for (const Case &c : cases) {
		regs_frame regs = {};
		regs.cs = c.cs;
		regs.flags = c.flags;
		perf_sample_data data = {};
		perf_event_header header;
		perf_prepare_sample(&header, &data, &ev, &regs);
		KEXPECT(header.type == PERF_RECORD_SAMPLE);
		KEXPECT(header.misc == c.misc);
	}
}

// The register key also dumps the counters (the machine case looks for
// the dump's lines). Without counters the driver describes one general
// counter for the length of the dump, whose registers read safely.
KTEST(perf_sysrq_show_regs_dumps_the_counters)
{
	int saved = x86_pmu.num_events;
	if (!saved)
		x86_pmu.num_events = 1;
	__handle_sysrq('p', nullptr, 0);
	x86_pmu.num_events = saved;
}

// Enabling a member of a running exclusive group: the member may not go
// on beside the exclusive group, and a group counts whole or not at all,
// so the whole group comes off (a pinned one into error) instead of its
// leader counting on alone.
KTEST(perf_enable_refused_member_takes_its_group_off)
{
	static perf_event_context ctx;
	static perf_event leader, member;
	struct Case {
		u64 pinned;
		perf_event_active_state leader_after;
	} cases[] = {{0, PERF_EVENT_STATE_INACTIVE}, {PERF_ATTR_PINNED, PERF_EVENT_STATE_ERROR}};
	for (const Case &c : cases) {
		ctx = perf_event_context{};
		__perf_event_init_context(&ctx, nullptr);
		int cpu = (int)smp_processor_id();
		perf_event *events[] = {&leader, &member};
		for (perf_event *e : events) {
			*e = perf_event{};
			INIT_LIST_HEAD(&e->sibling_list);
			INIT_LIST_HEAD(&e->group_entry);
			INIT_LIST_HEAD(&e->event_entry);
			e->group_leader = &leader;
			e->attr.type = PERF_TYPE_HARDWARE;
			e->attr.config = PERF_COUNT_HW_CPU_CYCLES;
			e->attr.flags = PERF_ATTR_DISABLED;
			e->state = PERF_EVENT_STATE_OFF;
			e->ctx = &ctx;
			e->cpu = cpu;
			e->oncpu = -1;
		}
		leader.attr.flags |= PERF_ATTR_EXCLUSIVE | c.pinned;
		const pmu *p = hw_perf_event_init(&leader);
		if (IS_ERR_OR_NULL(p))
			KTEST_SKIP("no hardware counters");
		leader.pmu = p;
		member.pmu = hw_perf_event_init(&member);
		KEXPECT(!IS_ERR_OR_NULL(member.pmu));
		if (IS_ERR_OR_NULL(member.pmu)) {
			leader.destroy(&leader);
			return;
		}
		spin_lock_irq(&ctx.lock);
		add_event_to_ctx(&leader, &ctx);
		add_event_to_ctx(&member, &ctx);
		spin_unlock_irq(&ctx.lock);

		perf_event_enable(&leader);
		KEXPECT(perf_event_state_hint(&leader) == PERF_EVENT_STATE_ACTIVE);
		perf_event_enable(&member);
		KEXPECT(perf_event_state_hint(&leader) == c.leader_after);
		KEXPECT(perf_event_state_hint(&member) == PERF_EVENT_STATE_INACTIVE);

		perf_event_disable(&member);
		perf_event_disable(&leader);
		spin_lock_irq(&ctx.lock);
		list_del_event(&member, &ctx);
		list_del_event(&leader, &ctx);
		spin_unlock_irq(&ctx.lock);
		member.destroy(&member);
		leader.destroy(&leader);
	}
}
