// Freezing and thawing every task at once: the entry points a sleep
// transition uses. User space goes first so that kernel threads it waits
// on are still running while it parks.
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/cgroup.h"
#include "vorix/config.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/hardirq.h"
#include "vorix/jiffies.h"
#include "vorix/ktime.h"
#include "vorix/oom.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/timekeeping.h"

// The longest a freeze pass waits for the last task.
#define TIMEOUT (20 * HZ)

static bool freezable(task_struct *p)
{
	return p != current && !(p->flags & PF_NOFREEZE) && !(p->flags & PF_EXITING);
}

// Asks every freezable task to freeze until none is left running or the
// deadline passes; a task that refuses has its request withdrawn.
static int try_to_freeze_tasks(bool sig_only)
{
	task_struct *g, *p;
	unsigned long end_time = jiffies + TIMEOUT;
	timeval start, end;
	unsigned int todo;

	do_gettimeofday(&start);
	// The count can run ahead of the clock when a late tick is caught up:
	// the deadline is the clock's too, so a refusal takes the whole time.
	ktime_t clock_end = ktime_get() + (ktime_t)TIMEOUT * (NSEC_PER_SEC / HZ);
	for (;;) {
		todo = 0;
		read_lock(&tasklist_lock);
		do_each_thread(g, p) {
			if (frozen(p) || !freezable(p))
				continue;
			if (!freeze_task(p, sig_only))
				continue;
			// Stopped and traced tasks, and vfork parents, cannot run
			// until someone else lets them: frozen enough.
			if (!(p->state & (__TASK_STOPPED | __TASK_TRACED)) && !(p->flags & PF_FREEZER_SKIP))
				todo++;
		} while_each_thread(g, p);
		read_unlock(&tasklist_lock);
		yield();
		if (!todo || (time_after(jiffies, end_time) && ktime_get() >= clock_end))
			break;
	}
	do_gettimeofday(&end);
	long long usecs = (long long)(end.tv_sec - start.tv_sec) * 1000000 + (end.tv_usec - start.tv_usec);
	unsigned int elapsed_csecs = (unsigned int)(usecs / 10000);

	if (!todo) {
		printk("(elapsed %d.%02d seconds) ", elapsed_csecs / 100, elapsed_csecs % 100);
		return 0;
	}
	printk("\n");
	printk(KERN_ERR "Freezing of tasks failed after %d.%02d seconds (%d tasks refusing to freeze):\n",
	       elapsed_csecs / 100, elapsed_csecs % 100, todo);
	show_state_filter(0);
	read_lock(&tasklist_lock);
	do_each_thread(g, p) {
		task_lock(p);
		if (freezing(p) && !(p->flags & PF_FREEZER_SKIP))
			printk(KERN_ERR " %s\n", p->comm);
		cancel_freezing(p);
		task_unlock(p);
	} while_each_thread(g, p);
	read_unlock(&tasklist_lock);
	return -EBUSY;
}

extern "C" int freeze_processes(void)
{
	BUG_ON(in_interrupt() || irqs_disabled());
	printk("Freezing user space processes ... ");
	int error = try_to_freeze_tasks(true);
	if (!error) {
		printk("done.\n");
		printk("Freezing remaining freezable tasks ... ");
		error = try_to_freeze_tasks(false);
		if (!error) {
			printk("done.");
			oom_killer_disabled = 1;
		}
	}
	printk("\n");
	return error;
}

// A freezer group's freeze outlives the system-wide thaw.
static void thaw_tasks(bool nosig_only)
{
	task_struct *g, *p;

	read_lock(&tasklist_lock);
	do_each_thread(g, p) {
		if (!freezable(p))
			continue;
		if (nosig_only && !(p->flags & PF_FREEZER_NOSIG))
			continue;
		if (cgroup_freezing_or_frozen(p))
			continue;
		(void)thaw_process(p);
	} while_each_thread(g, p);
	read_unlock(&tasklist_lock);
}

extern "C" void thaw_processes(void)
{
	oom_killer_disabled = 0;
	printk("Restarting tasks ... ");
	thaw_tasks(true);
	thaw_tasks(false);
	schedule();
	printk("done.\n");
}
