// Process life-cycle benchmark: one fork+exit+wait round trip of a small
// static program (fork, the child's immediate exit, the parent's reap).
#include "bench.h"

#define OPS 1000

int main(int argc, char **argv, char **envp)
{
	// Warm-up: the slab caches and the parent's copy-on-write pages.
	for (int i = 0; i < OPS / 16; i++)
		if (bench_fork_exit_wait()) {
			bench_fail("fork_exit_wait", "fork or wait4 failed");
			bench_done();
		}
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < OPS; i++)
		if (bench_fork_exit_wait()) {
			bench_fail("fork_exit_wait", "fork or wait4 failed");
			bench_done();
		}
	bench_report("fork_exit_wait", bench_tsc() - t0, 0, OPS);
	bench_done();
}
