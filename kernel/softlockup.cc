// The soft lock-up detector: a real-time thread per processor records
// when it last ran, and the processor's tick reports a processor on which
// it has not run for longer than the threshold.
#include "asm/hw_irq.h"
#include "asm/kdebug.h"
#include "asm/stacktrace.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/module.h"
#include "vorix/nmi.h"
#include "vorix/notifier.h"
#include "vorix/panic.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/sysctl.h"

static DEFINE_SPINLOCK(print_lock);
static DEFINE_PER_CPU(unsigned long, touch_timestamp);
static DEFINE_PER_CPU(unsigned long, print_timestamp);
static DEFINE_PER_CPU(task_struct *, watchdog_task);

static int did_panic;
static int nosoftlockup;

extern "C" {
int softlockup_thresh = 60;
int softlockup_panic;
}

static int softlock_panic(notifier_block *nb, unsigned long event, void *ptr)
{
	did_panic = 1;
	return NOTIFY_DONE;
}

static notifier_block panic_block = {
	.notifier_call = softlock_panic,
};

// The clock in units of 2^30 ns, about a second.
static unsigned long get_timestamp(int this_cpu) { return (unsigned long)(cpu_clock(this_cpu) >> 30); }

static void __touch_softlockup_watchdog(void)
{
	int this_cpu = raw_smp_processor_id();
	per_cpu(touch_timestamp, raw_smp_processor_id()) = get_timestamp(this_cpu);
}

extern "C" {

void touch_softlockup_watchdog(void) { per_cpu(touch_timestamp, raw_smp_processor_id()) = 0; }
EXPORT_SYMBOL(touch_softlockup_watchdog);

void touch_all_softlockup_watchdogs(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			per_cpu(touch_timestamp, cpu) = 0;
}
EXPORT_SYMBOL(touch_all_softlockup_watchdogs);

int proc_dosoftlockup_thresh(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	touch_all_softlockup_watchdogs();
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

void softlockup_tick(void)
{
	int this_cpu = smp_processor_id();
	unsigned long touch_ts = per_cpu(touch_timestamp, this_cpu);
	// Read once: a write of 0 or -1 between the test and the sums below
	// would make every stall look past the threshold.
	int thresh = READ_ONCE(softlockup_thresh);

	if (!per_cpu(watchdog_task, this_cpu) || thresh <= 0) {
		if (touch_ts)
			per_cpu(touch_timestamp, this_cpu) = 0;
		return;
	}
	if (touch_ts == 0) {
		__touch_softlockup_watchdog();
		return;
	}
	unsigned long print_ts = per_cpu(print_timestamp, this_cpu);
	if (print_ts == touch_ts || did_panic)
		return;
	// Start-up may keep a processor busy for a long time.
	if (system_state != SYSTEM_RUNNING) {
		__touch_softlockup_watchdog();
		return;
	}
	unsigned long now = get_timestamp(this_cpu);
	if (now > touch_ts + (unsigned long)thresh / 2)
		wake_up_process(per_cpu(watchdog_task, this_cpu));
	if (now <= touch_ts + (unsigned long)thresh)
		return;

	per_cpu(print_timestamp, this_cpu) = touch_ts;
	spin_lock(&print_lock);
	printk("<3>BUG: soft lockup - CPU#%d stuck for %lus! [%s:%d]\n", this_cpu, now - touch_ts, current->comm,
	       task_pid_nr(current));
	print_modules();
	regs_frame *regs = get_irq_regs();
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	spin_unlock(&print_lock);
	if (softlockup_panic)
		panic("softlockup: hung tasks");
}
}

// Whether the processor has reported a lock-up since start-up.
extern "C" bool softlockup_reported(int cpu) { return READ_ONCE(per_cpu(print_timestamp, cpu)) != 0; }

// The watchdog thread: highest real-time priority, so that it runs as
// soon as the processor schedules at all.
static int watchdog(void *__bind_cpu)
{
	sched_param param = {.sched_priority = MAX_RT_PRIO - 1};

	(void)sched_setscheduler(current, SCHED_FIFO, &param);
	__touch_softlockup_watchdog();
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		__touch_softlockup_watchdog();
		schedule();
		if (kthread_should_stop())
			break;
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

static int cpu_callback(notifier_block *nfb, unsigned long action, void *hcpu)
{
	int hotcpu = (int)(long)hcpu;
	task_struct *p;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		BUG_ON(per_cpu(watchdog_task, hotcpu));
		p = kthread_create(watchdog, hcpu, "watchdog/%d", hotcpu);
		if (IS_ERR(p)) {
			printk("<3>watchdog for %i failed\n", hotcpu);
			return NOTIFY_BAD;
		}
		per_cpu(touch_timestamp, hotcpu) = 0;
		per_cpu(watchdog_task, hotcpu) = p;
		kthread_bind(p, (unsigned)hotcpu);
		break;
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		wake_up_process(per_cpu(watchdog_task, hotcpu));
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
		if (!per_cpu(watchdog_task, hotcpu))
			break;
		// The thread must be able to run to see the stop.
		kthread_bind(per_cpu(watchdog_task, hotcpu), cpumask_first(cpu_online_mask));
		[[fallthrough]];
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		p = per_cpu(watchdog_task, hotcpu);
		per_cpu(watchdog_task, hotcpu) = nullptr;
		if (p)
			kthread_stop(p);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block cpu_nfb = {
	.notifier_call = cpu_callback,
};

boot_flag("nosoftlockup", nosoftlockup, 1);

static int __init softlockup_panic_setup(char *str)
{
	softlockup_panic = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

static int __init spawn_softlockup_task(void)
{
	void *cpu = (void *)(long)smp_processor_id();

	if (nosoftlockup)
		return 0;
	int err = cpu_callback(&cpu_nfb, CPU_UP_PREPARE, cpu);
	if (err == NOTIFY_BAD) {
		BUG();
		return 1;
	}
	cpu_callback(&cpu_nfb, CPU_ONLINE, cpu);
	register_cpu_notifier(&cpu_nfb);
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	return 0;
}
early_initcall(spawn_softlockup_task);
