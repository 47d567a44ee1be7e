#pragma once
// In-kernel tests: linked only into the test image (tests/kernel/), run at
// the end of start-up when the command line says "ktest" or "ktest=NAME".
#include "vorix/compiler.h"

struct ktest_case {
	const char *name;
	void (*fn)(struct ktest_state *);
};

struct ktest_state {
	int failures;
};

// In-kernel benchmarks (bench/kernel/), run by "kbench" or "kbench=NAME":
// the function runs its operation `iterations` times and the runner
// reports cycles per operation.
struct kbench_case {
	const char *name;
	void (*fn)(unsigned long iterations);
	unsigned long iterations;
};

#define KBENCH(name, iters)                                                           \
	static void kbench_##name(unsigned long);                                     \
	static const kbench_case kbench_case_##name __used __section(".kbench")       \
		__aligned(sizeof(long)) = {#name, kbench_##name, iters};              \
	static void kbench_##name(unsigned long __iterations)

__BEGIN_C
void ktest_fail(ktest_state *t, const char *file, int line, const char *what);
// The hook start-up calls; the normal image's version does nothing.
void run_kernel_tests(void);
__END_C

#define KTEST(name)                                                                   \
	static void ktest_##name(ktest_state *);                                      \
	static const ktest_case ktest_case_##name __used __section(".ktests")         \
		__aligned(sizeof(long)) = {#name, ktest_##name};                      \
	static void ktest_##name(ktest_state *__t)

#define KEXPECT(cond)                                                  \
	do {                                                           \
		if (!(cond))                                           \
			ktest_fail(__t, __FILE__, __LINE__, #cond);    \
	} while (0)
