// Deliberate kernel faults for the machine tests of the exception entry:
// "entry_test=<case>" runs one case at the end of trap_init, through the
// platform's trap hook, with every exception gate and the per-processor
// state in place.
#include "asm/probe.h"
#include "asm/x86_init.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static char entry_case[32];

static void null_read(void)
{
	printk(KERN_INFO "entry_test: reading address 0\n");
	(void)*(volatile int *)nullptr;
}

static void fixups(void)
{
	unsigned long v = 1;
	// Not mapped (a page fault), and not canonical (a protection fault).
	int a = safe_read_ulong((const void *)0x10, &v);
	int b = safe_read_ulong((const void *)0x8000000000000000UL, &v);
	printk(KERN_INFO "entry_test: fix-ups gave %d and %d\n", a, b);
}

static void warn(void)
{
	WARN_ON_AT(1, "tests/kernel/entry_faults.cc", 42);
	printk(KERN_INFO "entry_test: after the warning\n");
}

static void bug(void) { BUG_AT("tests/kernel/entry_faults.cc", 278); }

static void breakpoint(void) { __asm__ __volatile__("int3"); }

static void divide(void)
{
	// In assembly, as the compiler may fold a division by zero away.
	unsigned a = 1, d = 0, zero = 0;
	__asm__ __volatile__("divl %2" : "+a"(a), "+d"(d) : "r"(zero));
	printk(KERN_INFO "entry_test: quotient %u\n", a);
}

static const struct {
	const char *name;
	void (*run)(void);
} entry_cases[] = {
	{"null_read", null_read}, {"fixups", fixups}, {"warn", warn},
	{"bug", bug},		  {"int3", breakpoint}, {"divide", divide},
};

static void run_entry_case(void)
{
	for (const auto &c : entry_cases) {
		if (!strcmp(entry_case, c.name)) {
			c.run();
			return;
		}
	}
	printk(KERN_ERR "entry_test: no case %s\n", entry_case);
}

static int __init entry_test_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	strlcpy(entry_case, arg, sizeof(entry_case));
	x86_init.irqs.trap_init = run_entry_case;
	return 0;
}
early_param("entry_test", entry_test_setup);
