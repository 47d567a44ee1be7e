// The soft lock-up detector on the running machine: a thread that keeps
// its processor with preemption off past the threshold is reported by
// that processor's tick, once.
#include "asm/processor.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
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

namespace {
volatile int keep_ticking;

// Keeps processor 1 busy, so that its tick runs throughout.
int busy_fn(void *)
{
	while (READ_ONCE(keep_ticking)) {
		cpu_relax();
		cond_resched();
	}
	return 0;
}

// Switches the detector off and on again as fast as it can on processor 0
// while processor 1 ticks: a tick that sees the threshold change half-way
// through its check must not take a fresh stall for one past the limit.
int toggle_fn(void *)
{
	while (system_state != SYSTEM_RUNNING)
		schedule_timeout_interruptible(10);
	int saved = softlockup_thresh;
	unsigned long end = jiffies + 3 * HZ;
	while (time_before(jiffies, end)) {
		WRITE_ONCE(softlockup_thresh, -1);
		WRITE_ONCE(softlockup_thresh, 60);
		WRITE_ONCE(softlockup_thresh, 0);
		WRITE_ONCE(softlockup_thresh, 60);
	}
	softlockup_thresh = saved;
	WRITE_ONCE(keep_ticking, 0);
	bool reported = softlockup_reported(0) || softlockup_reported(1);
	printk(KERN_INFO "ktest: softlockup: threshold changes made %s\n", reported ? "a report" : "no report");
	return 0;
}
}  // namespace

KTEST_THREADED(softlockup_threshold_changes_make_no_report)
{
	// Runs on past the end of start-up, which the check waits for.
	if (!strstr(saved_command_line, "ktest=softlockup_threshold_changes_make_no_report"))
		KTEST_SKIP("runs after start-up: runs only when named");
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	keep_ticking = 1;
	task_struct *busy = kthread_create(busy_fn, nullptr, "ktest-busy");
	task_struct *toggle = kthread_create(toggle_fn, nullptr, "ktest-thresh");
	KEXPECT(!IS_ERR(busy) && !IS_ERR(toggle));
	if (IS_ERR(busy) || IS_ERR(toggle))
		return;
	kthread_bind(busy, 1);
	kthread_bind(toggle, 0);
	wake_up_process(busy);
	wake_up_process(toggle);
}
