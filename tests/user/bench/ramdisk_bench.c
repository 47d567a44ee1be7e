// Sequential 1 MiB reads and writes on /dev/ram0, through the page cache
// and with O_DIRECT, per 4 KiB, beside a memcpy of the same size.
#include <string.h>

#include "bench.h"
#include "vorix/fcntl.h"

#define MIB (1UL << 20)
#define CHUNK 4096UL
#define ROUNDS 8

static char src[MIB] __attribute__((aligned(4096))), dst[MIB] __attribute__((aligned(4096)));

// ROUNDS passes of 1 MiB at offset 0; 0 when one fell short.
static int run(const char *name, long fd, int nr)
{
	for (int warm = 0; warm < 2; warm++)
		if (vt_syscall6(nr, fd, (long)src, (long)MIB, 0, 0, 0) != (long)MIB)
			return 0;
	unsigned long t0 = bench_tsc();
	for (int r = 0; r < ROUNDS; r++)
		if (vt_syscall6(nr, fd, (long)src, (long)MIB, 0, 0, 0) != (long)MIB)
			return 0;
	bench_report(name, bench_tsc() - t0, 0, ROUNDS * (MIB / CHUNK));
	return 1;
}

int main(void)
{
	vt_syscall3(__NR_mknod, "/ram0", 060600, (1 << 8) | 0);
	memset(src, 0x5a, sizeof(src));
	long fd = vt_syscall2(__NR_open, "/ram0", O_RDWR);
	long dfd = vt_syscall2(__NR_open, "/ram0", O_RDWR | O_DIRECT);
	if (fd < 0 || dfd < 0) {
		bench_fail("ram0_read_cached", "no /dev/ram0");
		bench_done();
	}
	if (!run("ram0_write_cached", fd, __NR_pwrite64) || !run("ram0_read_cached", fd, __NR_pread64) ||
	    !run("ram0_write_direct", dfd, __NR_pwrite64) || !run("ram0_read_direct", dfd, __NR_pread64))
		bench_fail("ram0_read_direct", "short transfer");
	unsigned long t0 = bench_tsc();
	// 4 KiB at a time, as the kernel copies a page.
	for (int r = 0; r < ROUNDS; r++)
		for (unsigned long off = 0; off < MIB; off += CHUNK) {
			memcpy(dst + off, src + off, CHUNK);
			__asm__ volatile("" : : "r"(dst) : "memory");
		}
	bench_report("memcpy_4k", bench_tsc() - t0, 0, ROUNDS * (MIB / CHUNK));
	bench_done();
}
