// Swap round trips: anonymous pages beyond free memory on a RAM-disk
// area, read in a cycle so that each fault brings one page in and
// reclaim writes another out. Per page swapped in (each with its share of
// the writes out), from /proc/vmstat's counts.
#include <string.h>

#include "bench.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"

#define PAGE 4096UL

static BENCH_PAGE_ALIGNED char buf[8192];

static long read_file(const char *path) { return vt_read_file(path, buf, sizeof(buf)); }

static long field(const char *path, const char *name)
{
	read_file(path);
	char *p = strstr(buf, name);
	if (!p)
		return -1;
	p += strlen(name);
	while (*p == ' ' || *p == ':')
		p++;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall3(__NR_mknod, "/ram0", 060600, (1 << 8) | 0);
	long fd = vt_syscall2(__NR_open, "/ram0", O_RDWR);
	long size = vt_syscall3(__NR_lseek, fd, 0, 2);
	vt_syscall3(__NR_lseek, fd, 0, 0);
	for (long off = 0; off < size; off += (long)sizeof(buf))
		vt_syscall3(__NR_write, fd, buf, sizeof(buf));
	memset(buf, 0, PAGE);
	unsigned version = 1, last = (unsigned)(size / (long)PAGE);
	memcpy(buf + 1024, &version, 4);
	memcpy(buf + 1028, &last, 4);
	memcpy(buf + 4086, "SWAPSPACE2", 10);
	vt_syscall6(__NR_pwrite64, fd, (long)buf, PAGE, 0, 0, 0);
	vt_syscall1(__NR_close, fd);
	if (vt_syscall2(__NR_swapon, "/ram0", 0) != 0) {
		bench_fail("swap_round_trip", "swapon failed");
		bench_done();
	}

	unsigned long pages = (unsigned long)(field("/proc/meminfo", "MemFree") + 8192) / 4;
	long m = vt_syscall6(__NR_mmap, 0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m < 0 && m > -4096) {
		bench_fail("swap_round_trip", "mmap failed");
		bench_done();
	}
	volatile unsigned long *p = (volatile unsigned long *)m;
	for (unsigned long i = 0; i < pages; i++)
		p[i * (PAGE / 8)] = i;
	// One pass to settle, then the measured ones.
	unsigned long sum = 0;
	for (unsigned long i = 0; i < pages; i++)
		sum += p[i * (PAGE / 8)];
	long in0 = field("/proc/vmstat", "pswpin");
	unsigned long t0 = bench_tsc();
	for (int pass = 0; pass < 2; pass++)
		for (unsigned long i = 0; i < pages; i++)
			sum += p[i * (PAGE / 8)];
	unsigned long t = bench_tsc() - t0;
	long ins = field("/proc/vmstat", "pswpin") - in0;
	if (ins <= 0 || sum != pages * (pages - 1) / 2 * 3)
		bench_fail("swap_round_trip", ins <= 0 ? "no page came from swap" : "a page came back wrong");
	else
		bench_report("swap_round_trip", t, 0, (unsigned long)ins);
	bench_done();
}
