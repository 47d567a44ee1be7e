#pragma once
// In-kernel tests: linked only into the test image (tests/kernel/), run when
// the command line says "ktest" or "ktest=NAME". They run in the first
// kernel thread once the initcall levels are done, where threads can block
// and wake; when start-up halts before that, they run at the halt instead,
// on the boot task with no other thread able to run.
#include "vorix/compiler.h"

// What a test needs of the place it runs in; the runner skips a test whose
// needs are not met there.
#define KTEST_NEEDS_THREADS 0x1	/* a kernel thread, the scheduler switching threads */
#define KTEST_NEEDS_4_CPUS 0x2	/* four processors online (bench/run boots one with them) */
#define KTEST_NEEDS_NAMED 0x4	/* left out of a whole run: it leaves a report that run would reject */

struct ktest_case {
	const char *name;
	void (*fn)(struct ktest_state *);
	unsigned int needs;
};

struct ktest_state {
	int failures;
	const char *skipped;	/* why the test did not run, or null */
};

// In-kernel benchmarks (bench/kernel/), run by "kbench" or "kbench=NAME":
// the function runs its operation `iterations` times and the runner
// reports cycles per operation.
struct kbench_case {
	const char *name;
	void (*fn)(unsigned long iterations);
	unsigned long iterations;
	unsigned int needs;
};

__BEGIN_C
void ktest_fail(ktest_state *t, const char *file, int line, const char *what);
// For a test's kernel thread whose work is done: sleeps until
// kthread_stop, so that the test decides when the thread ends.
void ktest_sleep_until_stopped(void);
// The hook start-up calls where tests may run: once from the first kernel
// thread after the initcall levels and once at a halt of start-up; only
// the first call runs them. The normal image's version does nothing.
void run_kernel_tests(void);
void run_late_fault_tests(void);
// True when the caller is a kernel thread other than an idle task and the
// scheduler is switching threads: it may block and be woken.
bool ktest_in_thread(void);
// True when the timer tick advances jiffies (checked by waiting briefly).
bool ktest_tick_runs(void);
// A benchmark whose operation failed: its figure would time the failure
// path, so the run reports the failure instead.
void kbench_fail(const char *why);
__END_C

#define KTEST_CASE_(name, needs)                                                      \
	static void ktest_##name(ktest_state *);                                      \
	static const ktest_case ktest_case_##name __used __section(".ktests")         \
		__aligned(sizeof(long)) = {#name, ktest_##name, needs};               \
	static void ktest_##name(ktest_state *__t)

#define KTEST(name) KTEST_CASE_(name, 0)
// A test that blocks and wakes kernel threads.
#define KTEST_THREADED(name) KTEST_CASE_(name, KTEST_NEEDS_THREADS)

#define KBENCH_CASE_(name, iters, needs)                                              \
	static void kbench_##name(unsigned long);                                     \
	static const kbench_case kbench_case_##name __used __section(".kbench")       \
		__aligned(sizeof(long)) = {#name, kbench_##name, iters, needs};       \
	static void kbench_##name(unsigned long __iterations)

#define KBENCH(name, iters) KBENCH_CASE_(name, iters, 0)
#define KBENCH_THREADED(name, iters) KBENCH_CASE_(name, iters, KTEST_NEEDS_THREADS)
// A threaded benchmark across four processors.
#define KBENCH_4_CPUS(name, iters) KBENCH_CASE_(name, iters, KTEST_NEEDS_THREADS | KTEST_NEEDS_4_CPUS)

#define KEXPECT(cond)                                                  \
	do {                                                           \
		if (!(cond))                                           \
			ktest_fail(__t, __FILE__, __LINE__, #cond);    \
	} while (0)

// Ends the test as skipped, with the reason printed.
#define KTEST_SKIP(why)                   \
	do {                              \
		__t->skipped = (why);     \
		return;                   \
	} while (0)
