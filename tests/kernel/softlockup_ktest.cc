// The soft lock-up detector on the running machine: a thread that keeps
// its processor with preemption off past the threshold is reported by
// that processor's tick, once.
#include "asm/processor.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" char *saved_command_line;

extern "C" int softlockup_thresh;
extern "C" bool softlockup_reported(int cpu);

namespace {
// Units of the detector's clock, about a second each.
unsigned long now_units(void) { return (unsigned long)(cpu_clock(raw_smp_processor_id()) >> 30); }

// Waits for the end of start-up (no report is made before it), then holds
// the processor until its tick has made the report. A fixed span is not
// enough: a loaded host can hold back a virtual processor's timer
// interrupts while its clock moves on, and a console write on this
// processor (the tick's own warning of a late interrupt) starts the
// detector's count again.
int spin_fn(void *)
{
	while (system_state != SYSTEM_RUNNING)
		schedule_timeout_interruptible(10);
	int saved = softlockup_thresh;
	softlockup_thresh = 4;
	preempt_disable();
	unsigned long start = now_units();
	bool wrote = false;
	while (!softlockup_reported(raw_smp_processor_id()) && now_units() < start + 120) {
		// The same write on purpose, half-way to the threshold: the
		// report must still come, counted from it.
		if (!wrote && now_units() >= start + 2) {
			wrote = true;
			printk(KERN_INFO "ktest: softlockup: console write while spinning\n");
		}
		cpu_relax();
	}
	preempt_enable();
	softlockup_thresh = saved;
	return 0;
}
}  // namespace

KTEST_THREADED(softlockup_reports_spinning_thread)
{
	// The report is a "BUG:" line, which fails the whole suite's run.
	if (!strstr(saved_command_line, "ktest=softlockup_reports_spinning_thread"))
		KTEST_SKIP("reports a lock-up: runs only when named");
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	task_struct *p = kthread_create(spin_fn, nullptr, "ktest-softlock");
	KEXPECT(!IS_ERR(p));
	if (IS_ERR(p))
		return;
	kthread_bind(p, 1);
	wake_up_process(p);
}
