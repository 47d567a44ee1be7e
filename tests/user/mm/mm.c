// Address spaces from a user program: the heap, anonymous mappings
// touched, protected, remapped, locked and unmapped; copy-on-write across
// fork; a write to a read-only page kills with SIGSEGV; the free memory
// is checked by the in-kernel fork test.
#include <assert.h>

#include "vorix/mman.h"
#include "vt.h"

#define PG 4096UL
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define EINVAL 22
#define ENOMEM 12
#define SIGSEGV 11

static long sys_mmap(unsigned long a, unsigned long len, long prot, long flags)
{
	return vt_syscall6(__NR_mmap, a, len, prot, flags, -1, 0);
}
static long wait_child(long pid, int *status) { return vt_syscall4(__NR_wait4, pid, status, 0, 0); }

static void heap(void)
{
	unsigned long cur = (unsigned long)vt_syscall1(__NR_brk, 0);
	unsigned long want = cur + 3 * PG + 1;
	VT_CHECK("brk_grows", (unsigned long)vt_syscall1(__NR_brk, want) == want);
	volatile char *p = (volatile char *)cur;
	p[0] = 1;
	p[3 * PG] = 2;
	VT_CHECK("brk_memory_holds", p[0] == 1 && p[3 * PG] == 2);
	VT_CHECK("brk_shrinks", (unsigned long)vt_syscall1(__NR_brk, cur) == cur);
	VT_CHECK("brk_below_start_refused", (unsigned long)vt_syscall1(__NR_brk, 4096) == cur);
}

static void mappings(void)
{
	long a = sys_mmap(0, 8 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	VT_CHECK("mmap_anon", a > 0 && !(a & (PG - 1)));
	volatile long *w = (volatile long *)a;
	VT_CHECK("mmap_reads_zero", w[0] == 0 && w[7 * PG / 8] == 0);
	for (int i = 0; i < 8; i++)
		w[i * PG / 8] = i + 100;
	int ok = 1;
	for (int i = 0; i < 8; i++)
		ok &= w[i * PG / 8] == i + 100;
	VT_CHECK("mmap_touch_all", ok);

	vt_expect_ret("mmap_len0", sys_mmap(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), -EINVAL);
	vt_expect_ret("munmap_middle", vt_syscall2(__NR_munmap, a + 2 * PG, 2 * PG), 0);
	vt_expect_ret("mprotect_ro", vt_syscall3(__NR_mprotect, a, PG, PROT_READ), 0);
	VT_CHECK("mprotect_keeps_data", w[0] == 100);
	vt_expect_ret("mprotect_hole", vt_syscall3(__NR_mprotect, a, 8 * PG, PROT_READ), -ENOMEM);

	long n = vt_syscall5(__NR_mremap, a + 4 * PG, 4 * PG, 16 * PG, MREMAP_MAYMOVE, 0);
	VT_CHECK("mremap_grows", n > 0);
	volatile long *nw = (volatile long *)n;
	VT_CHECK("mremap_keeps_data", n > 0 && nw[0] == 104 && nw[3 * PG / 8] == 107);
	if (n > 0)
		nw[15 * PG / 8] = 5;

	vt_expect_ret("mlock", vt_syscall2(__NR_mlock, n, 16 * PG), 0);
	vt_expect_ret("munlock", vt_syscall2(__NR_munlock, n, 16 * PG), 0);
	unsigned char vec[16];
	vt_expect_ret("mincore", vt_syscall3(__NR_mincore, n, 16 * PG, vec), 0);
	VT_CHECK("mincore_resident", vec[0] == 1 && vec[15] == 1);
	vt_expect_ret("madvise_dontneed", vt_syscall3(__NR_madvise, n, PG, MADV_DONTNEED), 0);
	VT_CHECK("madvise_zeroes", nw[0] == 0);
	vt_expect_ret("munmap_all", vt_syscall2(__NR_munmap, n, 16 * PG), 0);
	vt_expect_ret("munmap_rest", vt_syscall2(__NR_munmap, a, 2 * PG), 0);
}

static void copy_on_write(void)
{
	long a = sys_mmap(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	volatile long *w = (volatile long *)a;
	for (int i = 0; i < 4; i++)
		w[i * PG / 8] = 1;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int ok = w[0] == 1;
		for (int i = 0; i < 4; i++)
			w[i * PG / 8] = 2;
		ok &= w[3 * PG / 8] == 2;
		vt_syscall1(__NR_exit, ok ? 0 : 1);
	}
	int status = -1;
	VT_CHECK("cow_fork", pid > 0 && wait_child(pid, &status) == pid);
	VT_CHECK("cow_child_sees_own", status == 0);
	VT_CHECK("cow_parent_keeps", w[0] == 1 && w[3 * PG / 8] == 1);
	w[0] = 3;
	VT_CHECK("cow_parent_writes", w[0] == 3);
	vt_syscall2(__NR_munmap, a, 4 * PG);
}

static void protected_write(void)
{
	long a = sys_mmap(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		*(volatile long *)a = 1;
		vt_syscall1(__NR_exit, 0);
	}
	int status = 0;
	VT_CHECK("segv_fork", pid > 0 && wait_child(pid, &status) == pid);
	vt_result("segv_kills_child", (status & 0x7f) == SIGSEGV, "status %x", status);
}

int main(void)
{
	heap();
	mappings();
	copy_on_write();
	protected_write();
	vt_end();
}
