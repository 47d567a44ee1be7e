// Address-space benchmarks: the anonymous first-touch page fault (one
// task, one write per fresh page) and fork of a populated address space,
// per populated page (a fork+exit+wait with the pages mapped, less one
// without them).
#include "bench.h"

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define PAGE 4096UL

#define FAULT_PAGES 4096UL // 16 MiB per round
#define FAULT_ROUNDS 4
#define FORK_PAGES 4096UL
#define FORKS 50

static char *map_anon(unsigned long len)
{
	long m = vt_syscall6(__NR_mmap, 0, len, PROT_READ | PROT_WRITE,
			     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return m < 0 && m > -4096 ? (char *)0 : (char *)m;
}

static void touch(char *p, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++)
		((volatile char *)p)[i * PAGE] = 1;
}

static unsigned long forks_cost(void)
{
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < FORKS; i++)
		if (bench_fork_exit_wait())
			return 0;
	return bench_tsc() - t0;
}

int main(int argc, char **argv, char **envp)
{
	unsigned long len = FAULT_PAGES * PAGE, total = 0;
	// The first round warms the page-table pages' and regions' caches.
	for (int r = 0; r <= FAULT_ROUNDS; r++) {
		char *p = map_anon(len);
		if (!p) {
			bench_fail("page_fault_anon", "mmap failed");
			bench_done();
		}
		unsigned long t0 = bench_tsc();
		touch(p, FAULT_PAGES);
		unsigned long t = bench_tsc() - t0;
		if (r)
			total += t;
		(void)vt_syscall2(__NR_munmap, p, len);
	}
	bench_report("page_fault_anon", total, 0, FAULT_PAGES * FAULT_ROUNDS);

	(void)forks_cost();
	unsigned long plain = forks_cost();
	char *p = map_anon(FORK_PAGES * PAGE);
	if (!p || !plain) {
		bench_fail("fork_per_page", "mmap or fork failed");
		bench_done();
	}
	touch(p, FORK_PAGES);
	unsigned long full = forks_cost();
	if (!full) {
		bench_fail("fork_per_page", "fork failed");
		bench_done();
	}
	bench_report("fork_per_page", full, plain, FORK_PAGES * FORKS);
	bench_done();
}
