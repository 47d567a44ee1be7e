// A module with a start function and no stop function: it cannot be
// unloaded.
#include "vorix/module.h"
#include "vorix/printk.h"

static int modtest_perm_init(void)
{
	printk(KERN_INFO "modtest_perm: init\n");
	return 0;
}

module_init(modtest_perm_init);
