// A module whose start function dereferences a null pointer: an oops in
// the loading task.
#include "vorix/module.h"

static int modtest_oops_init(void)
{
	volatile int *p = nullptr;
	return *p;
}

module_init(modtest_oops_init);
