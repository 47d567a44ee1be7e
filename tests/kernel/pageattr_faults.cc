// "pageattr_test=rodata_write" writes to the kernel's read-only data once
// start-up has protected it: the write must oops.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static char pageattr_case[32];
static const unsigned long rodata_word = 0x600d;

extern "C" void run_late_fault_tests(void)
{
	if (!pageattr_case[0])
		return;
	if (strcmp(pageattr_case, "rodata_write")) {
		printk(KERN_ERR "pageattr_test: no case %s\n", pageattr_case);
		return;
	}
	volatile unsigned long *p = (volatile unsigned long *)&rodata_word;
	printk(KERN_INFO "pageattr_test: writing read-only data at %p\n", (void *)p);
	*p = 0xbad;
	printk(KERN_ERR "pageattr_test: the write went through\n");
}

static int __init pageattr_test_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	strlcpy(pageattr_case, arg, sizeof(pageattr_case));
	return 0;
}
early_param("pageattr_test", pageattr_test_setup);
