// Runs the in-kernel tests named on the command line ("ktest" runs all,
// "ktest=NAME" one, "ktest=A,B" those) and reports on the console.
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/processor.h"

extern "C" {
extern const ktest_case __start_ktests[], __stop_ktests[];
extern const kbench_case __start_kbench[], __stop_kbench[];
}

extern "C" bool ktest_in_thread(void)
{
	return system_state >= SYSTEM_SCHEDULING && current != idle_task(smp_processor_id());
}

extern "C" bool ktest_tick_runs(void)
{
	static int seen = -1;

	if (seen >= 0)
		return seen;
	seen = 0;
	if (irqs_disabled())
		return false;
	// Far longer than a tick on any processor this runs on.
	unsigned long j = READ_ONCE(jiffies);
	for (u64 t0 = rdtsc(); rdtsc() - t0 < 200000000ULL;) {
		if (READ_ONCE(jiffies) != j) {
			seen = 1;
			break;
		}
		cpu_relax();
	}
	return seen;
}

// Why a case cannot run here, or null when it can.
static const char *unmet_needs(unsigned int needs)
{
	if ((needs & KTEST_NEEDS_THREADS) && !ktest_in_thread())
		return "needs kernel threads";
	if ((needs & KTEST_NEEDS_4_CPUS) && num_online_cpus() < 4)
		return "needs four processors";
	return nullptr;
}

// Whether name is one of the comma-separated names of list.
static bool name_in_list(const char *list, const char *name)
{
	size_t n = strlen(name);
	for (const char *p = list; *p;) {
		const char *end = strchr(p, ',');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		if (len == n && strncmp(p, name, n) == 0)
			return true;
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

static const char *kbench_filter;
static bool kbench_wanted;

static int __init kbench_setup(char *str)
{
	kbench_wanted = true;
	kbench_filter = (*str == '=') ? str + 1 : nullptr;
	return 1;
}
__setup("kbench", kbench_setup);

static const char *kbench_failure;

extern "C" void kbench_fail(const char *why)
{
	if (!kbench_failure)
		kbench_failure = why;
}

static void run_kernel_benchmarks(void)
{
	for (const kbench_case *b = __start_kbench; b < __stop_kbench; b++) {
		if (kbench_filter && *kbench_filter && !name_in_list(kbench_filter, b->name))
			continue;
		if (const char *why = unmet_needs(b->needs)) {
			printk(KERN_INFO "kbench: %s: skipped (%s)\n", b->name, why);
			continue;
		}
		kbench_failure = nullptr;
		b->fn(b->iterations / 16);	/* warm caches and lists */
		u64 t0 = rdtsc();
		b->fn(b->iterations);
		u64 t1 = rdtsc();
		if (kbench_failure) {
			printk(KERN_INFO "kbench: %s: FAILED (%s)\n", b->name, kbench_failure);
			continue;
		}
		printk(KERN_INFO "kbench: %s: %llu cycles/op over %lu ops\n", b->name,
		       (unsigned long long)((t1 - t0) / b->iterations), b->iterations);
	}
	printk(KERN_INFO "kbench: done\n");
	// Benchmarks are run on their own: end the machine through QEMU's
	// debug-exit port (tools/qemu-run adds it).
	outb(0, 0xf4);
}

static const char *ktest_filter;
static bool ktest_wanted;

// "ktest=A,B" runs the tests named A and B.
static bool ktest_selected(const char *name) { return name_in_list(ktest_filter, name); }

static int __init ktest_setup(char *str)
{
	ktest_wanted = true;
	ktest_filter = (*str == '=') ? str + 1 : nullptr;
	return 1;
}
__setup("ktest", ktest_setup);

extern "C" void ktest_sleep_until_stopped(void)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
}

extern "C" void ktest_fail(ktest_state *t, const char *file, int line, const char *what)
{
	t->failures++;
	printk(KERN_ERR "ktest: %s:%d: expected %s\n", file, line, what);
}

extern "C" void run_kernel_tests(void)
{
	static bool ran;

	if (ran)
		return;
	ran = true;
	if (kbench_wanted)
		run_kernel_benchmarks();
	if (!ktest_wanted)
		return;
	int passed = 0, failed = 0, skipped = 0;
	for (const ktest_case *c = __start_ktests; c < __stop_ktests; c++) {
		if (ktest_filter && *ktest_filter && !ktest_selected(c->name))
			continue;
		if ((c->needs & KTEST_NEEDS_NAMED) && !(ktest_filter && *ktest_filter))
			continue;
		ktest_state st = {};
		st.skipped = unmet_needs(c->needs);
		if (!st.skipped)
			c->fn(&st);
		if (st.failures) {
			printk(KERN_INFO "ktest: %s FAILED\n", c->name);
			failed++;
		} else if (st.skipped) {
			printk(KERN_INFO "ktest: %s skipped (%s)\n", c->name, st.skipped);
			skipped++;
		} else {
			printk(KERN_INFO "ktest: %s ok\n", c->name);
			passed++;
		}
	}
	// A name that matches no test (misspelt, or not built in) fails: the
	// summary alone would read as a clean run.
	if (ktest_filter && *ktest_filter) {
		for (const char *p = ktest_filter; *p;) {
			const char *end = strchr(p, ',');
			int len = end ? (int)(end - p) : (int)strlen(p);
			bool known = false;
			for (const ktest_case *c = __start_ktests; c < __stop_ktests && !known; c++)
				known = (int)strlen(c->name) == len && !strncmp(c->name, p, (size_t)len);
			if (!known && len) {
				printk(KERN_INFO "ktest: %.*s FAILED (no such test)\n", len, p);
				failed++;
			}
			if (!end)
				break;
			p = end + 1;
		}
	}
	printk(KERN_INFO "ktest: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
}
