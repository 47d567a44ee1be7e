// Runs the in-kernel tests named on the command line ("ktest" runs all,
// "ktest=NAME" one) and reports on the console.
#include "vorix/init.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
extern const ktest_case __start_ktests[], __stop_ktests[];
}

static const char *ktest_filter;
static bool ktest_wanted;

static int __init ktest_setup(char *str)
{
	ktest_wanted = true;
	ktest_filter = (*str == '=') ? str + 1 : nullptr;
	return 1;
}
__setup("ktest", ktest_setup);

extern "C" void ktest_fail(ktest_state *t, const char *file, int line, const char *what)
{
	t->failures++;
	printk(KERN_ERR "ktest: %s:%d: expected %s\n", file, line, what);
}

extern "C" void run_kernel_tests(void)
{
	if (!ktest_wanted)
		return;
	int passed = 0, failed = 0;
	for (const ktest_case *c = __start_ktests; c < __stop_ktests; c++) {
		if (ktest_filter && *ktest_filter && strcmp(ktest_filter, c->name) != 0)
			continue;
		ktest_state st = {0};
		c->fn(&st);
		printk(KERN_INFO "ktest: %s %s\n", c->name, st.failures ? "FAILED" : "ok");
		if (st.failures)
			failed++;
		else
			passed++;
	}
	printk(KERN_INFO "ktest: %d passed, %d failed\n", passed, failed);
}
