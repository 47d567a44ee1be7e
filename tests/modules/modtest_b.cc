// A module that calls the first one's exports: two linked, one taken at
// run time with a reference on its module.
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/printk.h"

extern "C" int modtest_a_add(int x);
extern "C" int modtest_a_secret(void);
extern "C" int modtest_a_twice(int x);

static int modtest_b_init(void)
{
	printk(KERN_INFO "modtest_b: modtest_a_add(5) = %d\n", modtest_a_add(5));
	printk(KERN_INFO "modtest_b: modtest_a_twice(5) = %d\n", modtest_a_twice(5));
	auto *secret = symbol_get(modtest_a_secret);
	if (!secret)
		return -ENOENT;
	printk(KERN_INFO "modtest_b: symbol_get gives %d\n", secret());
	symbol_put(modtest_a_secret);
	return 0;
}

static void modtest_b_exit(void) { printk(KERN_INFO "modtest_b: exit\n"); }

module_init(modtest_b_init);
module_exit(modtest_b_exit);
MODULE_LICENSE("GPL");
