// A module with parameters of several kinds and an exported function in
// each of its three export tables.
#include "vorix/atomic.h"
#include "vorix/module.h"
#include "vorix/printk.h"

static int count = 1;
static char *name = (char *)"none";
static int flags[3];
static unsigned int nflags;
static bool verbose;
static unsigned char letter = 'A';

module_param(count, int, 0644);
MODULE_PARM_DESC(count, "how many times to count");
module_param(name, charp, 0444);
module_param_array(flags, int, &nflags, 0444);
module_param(verbose, bool, 0644);
module_param(letter, byte, 0444);

// Its LOCK prefix is registered when the module loads.
static atomic_t calls;

extern "C" int modtest_a_add(int x)
{
	atomic_inc(&calls);
	return x + count;
}
EXPORT_SYMBOL(modtest_a_add);

extern "C" int modtest_a_secret(void) { return 42; }
EXPORT_SYMBOL_GPL(modtest_a_secret);

// Its third export table is searched like the other two.
extern "C" int modtest_a_twice(int x) { return 2 * x; }
EXPORT_SYMBOL_GPL_FUTURE(modtest_a_twice);

static int modtest_a_init(void)
{
	printk(KERN_INFO "modtest_a: init count=%d name=%s flags=%u:%d,%d,%d verbose=%d\n", count, name, nflags,
	       flags[0], flags[1], flags[2], verbose);
	return 0;
}

static void modtest_a_exit(void) { printk(KERN_INFO "modtest_a: exit\n"); }

module_init(modtest_a_init);
module_exit(modtest_a_exit);
MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
