// A module whose start function warns: the report names the module's
// source line and function, and the module loads all the same.
#include "vorix/bug.h"
#include "vorix/module.h"

static int modtest_warn_init(void)
{
	WARN_ON_AT(1, __FILE__, __LINE__);
	return 0;
}

static void modtest_warn_exit(void) {}

module_init(modtest_warn_init);
module_exit(modtest_warn_exit);
MODULE_LICENSE("GPL");
