// System-call entry benchmark: the SYSCALL/SYSRET round trip of a number
// beyond the table (the whole entry and exit path, no work in between)
// and of getpid, against the bare loop around them. Under the emulator's
// exact instruction counting the time-stamp counter counts instructions.
#include "vt.h"

#define OPS 20000

static inline unsigned long rdtsc_ordered(void)
{
	unsigned int lo, hi;
	__asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	return ((unsigned long)hi << 32) | lo;
}

static unsigned long loop_cost(void)
{
	unsigned long t0 = rdtsc_ordered();
	for (int i = 0; i < OPS; i++)
		__asm__ volatile("" ::: "memory");
	return rdtsc_ordered() - t0;
}

static unsigned long call_cost(long nr)
{
	unsigned long t0 = rdtsc_ordered();
	for (int i = 0; i < OPS; i++)
		(void)vt_syscall0(nr);
	return rdtsc_ordered() - t0;
}

static void report(const char *name, unsigned long total, unsigned long base)
{
	unsigned long per = (total > base ? total - base : 0) / OPS;
	vt_printf("kbench: %s: %lu cycles/op over %d ops\n", name, per, OPS);
}

int main(int argc, char **argv, char **envp)
{
	// One warm-up round of each, so that page faults stay out.
	(void)call_cost(__NR_getpid);
	(void)call_cost(100000);
	unsigned long base = loop_cost();
	report("syscall_loop", base, 0);
	report("syscall_invalid", call_cost(100000), base);
	report("syscall_getpid", call_cost(__NR_getpid), base);
	vt_printf("kbench: done\n");
	vt_end();
}
