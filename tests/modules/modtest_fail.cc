// A module whose start function fails: it must leave no trace.
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/printk.h"

static int modtest_fail_init(void)
{
	printk(KERN_INFO "modtest_fail: init fails\n");
	return -ENODEV;
}

static void modtest_fail_exit(void) {}

module_init(modtest_fail_init);
module_exit(modtest_fail_exit);
