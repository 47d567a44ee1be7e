// The counter driver beside the NMI watchdog: while a hardware event
// exists, NMIs no counter raised still reach the watchdog's handler, so
// the all-processor backtrace is answered by every processor.
#include "asm/nmi.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/list.h"
#include "vorix/perf_event.h"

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
