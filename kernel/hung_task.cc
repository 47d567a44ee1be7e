// The hung-task detector: a thread that wakes once a period and reports
// tasks that slept uninterruptibly through the whole of it without being
// scheduled once.
#include "vorix/err.h"
#include "vorix/export.h"
#include "vorix/freezer.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/nmi.h"
#include "vorix/notifier.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/sysctl.h"

// Threads examined between two breaks in the walk.
#define HUNG_TASK_BATCHING 1024

extern "C" {
unsigned long sysctl_hung_task_check_count = 4194304;
unsigned long sysctl_hung_task_timeout_secs = 120;
unsigned long sysctl_hung_task_warnings = 10;
int sysctl_hung_task_panic;
}

static task_struct *watchdog_task;
static int did_panic;

static int hung_task_panic(notifier_block *nb, unsigned long event, void *ptr)
{
	did_panic = 1;
	return NOTIFY_DONE;
}

static notifier_block panic_block = {
	.notifier_call = hung_task_panic,
};

static int __init hung_task_panic_setup(char *str)
{
	sysctl_hung_task_panic = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);

static void check_hung_task(task_struct *t, unsigned long timeout) __requires_shared(tasklist_lock)
{
	unsigned long switch_count = t->nvcsw + t->nivcsw;

	// A frozen task sleeps uninterruptibly by design, however long.
	if (frozen(t) || (t->flags & PF_FREEZER_SKIP))
		return;
	// A task that never ran is still being set up.
	if (unlikely(!switch_count))
		return;
	if (switch_count != t->hung_check_switches) {
		t->hung_check_switches = switch_count;
		return;
	}
	if (!sysctl_hung_task_warnings)
		return;
	sysctl_hung_task_warnings--;
	printk("<3>INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, task_pid_nr(t), (long)timeout);
	printk("<3>\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
	sched_show_task(t);
	touch_nmi_watchdog();
	if (sysctl_hung_task_panic)
		panic("hung_task: blocked tasks");
}

// Whether the walk may go on from t in g once the task list is held again.
// A thread is taken off the lists when it is released, which for one that
// reaps itself comes before its last switch marks it dead; the list links
// of a released thread lead into memory that may be reused, and it may be
// freed once our reference goes. An exec by another thread takes the
// leader's place in the process list before the old leader is released:
// that leader's process link is no longer kept up to date, so the walk
// cannot step on to the next process from it either.
extern "C" bool hung_task_walk_can_continue(task_struct *g, task_struct *t) __requires_shared(tasklist_lock)
{
	return task_pid(g) && task_pid(t) && thread_group_leader(g) && g->state != TASK_DEAD &&
	       t->state != TASK_DEAD;
}

// Gives the processor away in the middle of a long walk; false when the
// walk cannot go on because the tasks it stands on have gone.
static bool rcu_lock_break(task_struct *g, task_struct *t) __requires_shared(tasklist_lock)
{
	bool can_cont;

	get_task_struct(g);
	get_task_struct(t);
	read_unlock(&tasklist_lock);
	cond_resched();
	read_lock(&tasklist_lock);
	can_cont = hung_task_walk_can_continue(g, t);
	put_task_struct(t);
	put_task_struct(g);
	return can_cont;
}

static void check_hung_uninterruptible_tasks(unsigned long timeout)
{
	unsigned long max_count = sysctl_hung_task_check_count;
	int batch_count = HUNG_TASK_BATCHING;
	task_struct *g, *t;

	if (test_taint(TAINT_DIE) || did_panic)
		return;
	read_lock(&tasklist_lock);
	do_each_thread(g, t) {
		if (!--max_count)
			goto unlock;
		if (!--batch_count) {
			batch_count = HUNG_TASK_BATCHING;
			if (!rcu_lock_break(g, t))
				goto unlock;
		}
		if (t->state == TASK_UNINTERRUPTIBLE)
			check_hung_task(t, timeout);
	} while_each_thread(g, t);
unlock:
	read_unlock(&tasklist_lock);
}

// A period too long to count in jiffies is no period at all: the product
// would wrap into a short sleep or a negative one, which returns at once
// and turns the thread into a loop of checks.
extern "C" long hung_task_timeout_jiffies(unsigned long timeout)
{
	if (!timeout || timeout >= (unsigned long)MAX_SCHEDULE_TIMEOUT / HZ)
		return MAX_SCHEDULE_TIMEOUT;
	return (long)(timeout * HZ);
}

extern "C" int proc_dohung_task_timeout_secs(sysctl_table *table, int write, void *buffer, size_t *lenp,
					    loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	if (watchdog_task)
		wake_up_process(watchdog_task);
	return ret;
}

static int watchdog(void *dummy)
{
	set_user_nice(current, 0);
	for (;;) {
		unsigned long timeout = sysctl_hung_task_timeout_secs;
		// A new timeout wakes the thread early: start a fresh period.
		while (schedule_timeout_interruptible(hung_task_timeout_jiffies(timeout)))
			timeout = sysctl_hung_task_timeout_secs;
		check_hung_uninterruptible_tasks(timeout);
	}
	return 0;
}

static int __init hung_task_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	task_struct *p = kthread_run(watchdog, nullptr, "khungtaskd");
	watchdog_task = IS_ERR(p) ? nullptr : p;
	return 0;
}
device_initcall(hung_task_init);
