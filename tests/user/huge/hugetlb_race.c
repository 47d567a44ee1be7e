// A huge-page file truncated and mapped again on one processor while
// another faults its pages in through a mapping made without reserve:
// the file's reservation list and its page cache change under both, and
// nothing may be lost, freed twice or left behind (the pool ends full
// and unreserved, and the kernel reports no corruption).
#define _GNU_SOURCE
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include "vorix/mman.h"
#include "vt.h"

#define HP (2UL << 20)
#define NP 8
#define ROUNDS 2000
#define POOL "/sys/kernel/mm/hugepages/hugepages-2048kB/"

static sigjmp_buf bus;
static void on_bus(int sig)
{
	(void)sig;
	siglongjmp(bus, 1);
}

static int run_on(int cpu)
{
	unsigned long m = 1UL << cpu;
	return vt_syscall3(__NR_sched_setaffinity, 0, sizeof(m), &m) == 0;
}

static long sys_mmap(unsigned long len, int prot, int flags, int fd, unsigned long off)
{
	return vt_syscall6(__NR_mmap, 0, len, prot, flags, fd, off);
}

static long read_num(const char *path)
{
	char buf[32] = {0};
	if (vt_read_file(path, buf, sizeof(buf) - 1) <= 0)
		return -1;
	long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

// Touches every page over and over; a page past the size is a bus error.
static __attribute__((noreturn)) void faulter(int fd, volatile int *stop)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_bus;
	sigaction(SIGBUS, &sa, 0);
	run_on(1);
	char *b = (char *)sys_mmap(NP * HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
	if ((long)b < 0)
		_exit(2);
	while (!*stop)
		for (int i = 0; i < NP; i++)
			if (!sigsetjmp(bus, 1))
				*(volatile char *)&b[i * HP] = 1;
	_exit(0);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	vt_syscall2(__NR_mkdir, (long)"/huge", 0755);
	vt_expect_ret("mount", vt_syscall6(__NR_mount, (long)"none", (long)"/huge", (long)"hugetlbfs", 0, 0, 0), 0);
	vt_write_file("/proc/sys/vm/nr_hugepages", "12");
	VT_CHECK("pool of twelve", read_num(POOL "nr_hugepages") == 12);
	int fd = open("/huge/race", O_CREAT | O_RDWR, 0600);
	vt_syscall2(__NR_ftruncate, fd, NP * HP);
	volatile int *stop = (volatile int *)sys_mmap(4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	run_on(0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		faulter(fd, stop);
	long refused = 0;
	for (int r = 0; r < ROUNDS; r++) {
		vt_syscall2(__NR_ftruncate, fd, 0);
		// Every other page on its own, so that the list holds several
		// regions for the faults to merge.
		long a[NP / 2];
		for (int k = 0; k < NP / 2; k++) {
			a[k] = sys_mmap(HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (unsigned long)(NP - 2 - 2 * k) * HP);
			refused += a[k] < 0;
		}
		for (int k = 0; k < NP / 2; k++)
			if (a[k] > 0)
				vt_syscall2(__NR_munmap, a[k], HP);
	}
	*stop = 1;
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("faulter ended", status == 0, "status %x", status);
	vt_result("mappings reserved", refused == 0, "%ld refused", refused);
	vt_syscall2(__NR_ftruncate, fd, 0);
	close(fd);
	unlink("/huge/race");
	long total = read_num(POOL "nr_hugepages"), free = read_num(POOL "free_hugepages"),
	     resv = read_num(POOL "resv_hugepages");
	vt_result("pool whole again", total == 12 && free == 12 && resv == 0, "total %ld free %ld resv %ld", total,
		  free, resv);
	vt_end();
}
