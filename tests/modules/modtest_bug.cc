// A module that starts a thread which hits BUG(): the trap finds the
// site in the module's own assertion table, the thread dies, and the
// kernel and the module's loader go on.
#include "vorix/bug.h"
#include "vorix/kthread.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

static int modtest_bug_thread(void *)
{
	printk(KERN_INFO "modtest_bug: thread running\n");
	BUG();
}

static int modtest_bug_init(void)
{
	task_struct *t = kthread_run(modtest_bug_thread, nullptr, "modtest_bug");
	return IS_ERR(t) ? (int)PTR_ERR(t) : 0;
}

static void modtest_bug_exit(void) {}

module_init(modtest_bug_init);
module_exit(modtest_bug_exit);
MODULE_LICENSE("GPL");
