// Faults once start-up has protected the kernel's read-only data:
// "pageattr_test=rodata_write" writes to it, "rodata_exec" calls into it
// (it is not executable), "stack_end" reads address 0 with the end-of-stack
// word overwritten. Each must oops.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

static char pageattr_case[32];
static const unsigned long rodata_word = 0x600d;
static const unsigned char rodata_ret[] = {0xc3};

extern "C" void run_late_fault_tests(void)
{
	if (!pageattr_case[0])
		return;
	if (!strcmp(pageattr_case, "rodata_exec")) {
		void (*fn)(void) = (void (*)(void))(unsigned long)rodata_ret;
		printk(KERN_INFO "pageattr_test: calling read-only data at %p\n", (void *)fn);
		fn();
		printk(KERN_ERR "pageattr_test: the call returned\n");
		return;
	}
	if (!strcmp(pageattr_case, "stack_end")) {
		*end_of_stack(current) = 0;
		printk(KERN_INFO "pageattr_test: reading address 0 past a broken stack end\n");
		(void)*(volatile unsigned long *)0;
		printk(KERN_ERR "pageattr_test: the read went through\n");
		return;
	}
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
