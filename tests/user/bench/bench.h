#pragma once
// Shared pieces of the user-program benchmarks: the time-stamp counter
// (one tick per instruction under the emulator's exact counting), the
// result line bench/run reads, and process helpers on raw system calls.
#include "vt.h"

// Buffers a benchmark moves data through start on a page: an offset left to
// the link (which any change to the shared library moves) changes how many
// pages each transfer touches, and with it the figure.
#define BENCH_PAGE_ALIGNED __attribute__((aligned(4096)))

static inline unsigned long bench_tsc(void)
{
	unsigned int lo, hi;
	__asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	return ((unsigned long)hi << 32) | lo;
}

// Returns just after a clock tick (the tick count of times() changing):
// a measured loop started here meets the ticks at the same points of its
// path whatever the boot before it took, so the preemptions they cause,
// and with them the figure, no longer follow unrelated changes.
static inline void bench_sync_tick(void)
{
	long t = vt_syscall1(__NR_times, 0);
	while (vt_syscall1(__NR_times, 0) == t)
		;
}

// Instructions per operation: the measured total less a base, over ops.
static inline void bench_report(const char *name, unsigned long total, unsigned long base,
				unsigned long ops)
{
	unsigned long per = (total > base ? total - base : 0) / ops;
	vt_printf("kbench: %s: %lu cycles/op over %lu ops\n", name, per, ops);
}

static inline void bench_fail(const char *name, const char *why)
{
	vt_printf("kbench: %s: skipped (%s)\n", name, why);
}

// Fork a child that exits at once, and reap it; 0 when both worked.
static inline int bench_fork_exit_wait(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		for (;;)
			(void)vt_syscall1(__NR_exit_group, 0);
	if (pid < 0)
		return -1;
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid || status != 0)
		return -1;
	return 0;
}

// All of len bytes through read or write (nr); 0 when every call moved some.
static __attribute__((unused)) int xfer(long nr, int fd, char *p, long len)
{
	while (len > 0) {
		long n = vt_syscall3(nr, fd, p, len);
		if (n <= 0)
			return -1;
		p += n;
		len -= n;
	}
	return 0;
}

// Waits for a child; 0 when it exited with status 0.
static __attribute__((unused)) int reap(long pid)
{
	int status = -1;
	return vt_syscall4(__NR_wait4, pid, &status, 0, 0) == pid && status == 0 ? 0 : -1;
}

static inline void bench_done(void)
{
	vt_printf("kbench: done\n");
	vt_end();
}
