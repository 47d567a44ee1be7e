// A protection change made on one processor reaches a thread running on
// another: once mprotect to read-only over a many-page range returns, a
// write from the other processor faults on every page of it, though that
// processor's TLB held each page writable. A flush that reached only one
// address there would let writes to the other pages through.
#define _GNU_SOURCE
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include "vt.h"

#define PAGES 32
#define PG 4096

static char *area;
static volatile int phase;	/* 1: the worker's TLB is warm; 2: the range is read-only */
static sigjmp_buf probe;
static int written[PAGES];

static int run_on(int cpu)
{
	unsigned long m = 1UL << cpu;
	return vt_syscall3(__NR_sched_setaffinity, 0, sizeof(m), &m) == 0;
}

static void on_segv(int sig)
{
	(void)sig;
	siglongjmp(probe, 1);
}

// Whether a write to p went through; a fault comes back here.
static __attribute__((noinline)) int write_goes_through(char *p)
{
	if (sigsetjmp(probe, 1))
		return 0;
	*(volatile char *)p = 2;
	return 1;
}

static void *worker(void *arg)
{
	(void)arg;
	if (!run_on(1))
		return (void *)1;
	for (int i = 0; i < PAGES; i++)
		area[i * PG] = 1;
	phase = 1;
	// Spinning in user space keeps this processor in the address space
	// and the entries cached: no switch reloads the page tables.
	while (phase != 2) {
		for (int i = 0; i < PAGES; i++)
			(void)*(volatile char *)&area[i * PG];
	}
	for (int i = 1; i < PAGES; i++)
		written[i] = write_goes_through(&area[i * PG]);
	return 0;
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_segv;
	sigaction(SIGSEGV, &sa, 0);
	if (!vt_result("on-cpu0", run_on(0), "sched_setaffinity"))
		vt_end();
	area = mmap(0, PAGES * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!vt_result("mmap", area != MAP_FAILED, "mmap failed"))
		vt_end();
	memset(area, 0, PAGES * PG);
	pthread_t t;
	if (!vt_result("thread", pthread_create(&t, 0, worker, 0) == 0, "pthread_create"))
		vt_end();
	while (phase != 1)
		;
	int rc = mprotect(area, PAGES * PG, PROT_READ);
	phase = 2;
	void *ret = (void *)1;
	pthread_join(t, &ret);
	vt_result("worker-on-cpu1", ret == 0 && rc == 0, "worker %p mprotect %d", ret, rc);
	int through = 0, first = 0;
	for (int i = 1; i < PAGES; i++) {
		if (written[i] && !through++)
			first = i;
	}
	vt_result("read-only-everywhere", through == 0, "%d of %d pages written from cpu1, first page %d", through,
		  PAGES - 1, first);
	vt_end();
}
