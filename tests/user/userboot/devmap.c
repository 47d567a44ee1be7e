// Mappings of the memory devices: /dev/zero shared (one page set seen by
// parent and child) and private (zero-filled, copy-on-write), /dev/mem
// and /dev/kmem showing the same bytes as a read at that physical address,
// and /dev/full, which has no mapping.
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#define PG 4096UL
#define ENODEV 19
#define PAGE_OFFSET 0xffff880000000000UL

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_mmap(unsigned long len, long prot, long flags, long fd, long off)
{
	return vt_syscall6(__NR_mmap, 0, len, prot, flags, fd, off);
}

// Runs fn(p) in a child; returns its exit status.
static int in_child(void (*fn)(volatile unsigned char *), volatile unsigned char *p)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		fn(p);
		vt_syscall1(__NR_exit, 0);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	return status;
}

static void scribble(volatile unsigned char *p)
{
	p[0] = 0x5a;
	p[PG + 7] = 0xa5;
}

static int zeroed(volatile unsigned char *p, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

static void zero_maps(void)
{
	long fd = sys_open("/dev/zero", O_RDWR);
	if (!vt_result("zero open", fd >= 0, "%ld", fd))
		return;
	long a = sys_mmap(2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (vt_result("zero shared mmap", a > 0, "%ld", a)) {
		volatile unsigned char *p = (volatile unsigned char *)a;
		vt_result("zero shared starts zeroed", zeroed(p, 2 * PG), "a byte is set");
		int st = in_child(scribble, p);
		vt_result("zero shared seen by parent", st == 0 && p[0] == 0x5a && p[PG + 7] == 0xa5,
			  "status %d bytes %x %x", st, p[0], p[PG + 7]);
	}
	long b = sys_mmap(2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	if (vt_result("zero private mmap", b > 0, "%ld", b)) {
		volatile unsigned char *p = (volatile unsigned char *)b;
		vt_result("zero private starts zeroed", zeroed(p, 2 * PG), "a byte is set");
		int st = in_child(scribble, p);
		vt_result("zero private not shared", st == 0 && zeroed(p, 2 * PG), "status %d byte %x", st, p[0]);
		p[3] = 9;
		vt_result("zero private writable", p[3] == 9 && p[0] == 0, "%x", p[3]);
	}
	vt_syscall1(__NR_close, fd);
}

static void mem_map(void)
{
	static unsigned char page[PG];
	long fd = sys_open("/dev/mem", O_RDONLY);
	if (!vt_result("mem open", fd >= 0, "%ld", fd))
		return;
	// Physical page 0: low memory, always in the direct map and quiet.
	long got = vt_syscall4(__NR_pread64, fd, page, PG, 0);
	long a = sys_mmap(PG, PROT_READ, MAP_SHARED, fd, 0);
	if (vt_result("mem mmap", got == (long)PG && a > 0, "read %ld mmap %ld", got, a)) {
		const unsigned char *p = (const unsigned char *)a;
		int same = 1;
		for (unsigned long i = 0; i < PG; i++)
			same &= p[i] == page[i];
		vt_result("mem mmap matches read", same, "bytes differ");
	}
	vt_syscall1(__NR_close, fd);
	// The same page through kernel memory, at its direct-map address.
	fd = sys_open("/dev/kmem", O_RDONLY);
	long k = sys_mmap(PG, PROT_READ, MAP_SHARED, fd, (long)PAGE_OFFSET);
	if (vt_result("kmem mmap", fd >= 0 && k > 0, "open %ld mmap %ld", fd, k)) {
		const unsigned char *p = (const unsigned char *)k;
		int same = 1;
		for (unsigned long i = 0; i < PG; i++)
			same &= p[i] == page[i];
		vt_result("kmem mmap matches mem", same, "bytes differ");
	}
	vt_syscall1(__NR_close, fd);
	fd = sys_open("/dev/full", O_RDONLY);
	vt_expect_ret("full has no mmap", sys_mmap(PG, PROT_READ, MAP_PRIVATE, fd, 0), -ENODEV);
	vt_syscall1(__NR_close, fd);
}

int main(void)
{
	zero_maps();
	mem_map();
	vt_end();
}
