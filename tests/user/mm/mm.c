// Address spaces from a user program: the heap, anonymous mappings
// touched, protected, remapped, locked and unmapped; copy-on-write across
// fork; a write to a read-only page kills with SIGSEGV; the free memory
// is checked by the in-kernel fork test.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/resource_abi.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define PG 4096UL
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define EPERM 1
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EINVAL 22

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

// Touches 256 KiB of new stack, top down.
static __attribute__((noinline)) void deep_stack(void)
{
	volatile char deep[256 * 1024];
	for (long i = (long)sizeof(deep) - 1; i >= 0; i -= PG)
		deep[i] = 1;
}

// The size the address-space limit is held against must be the program's
// real size, from exec on and in a forked copy; a stack may not grow past
// the limit either.
static void address_limit(void)
{
	struct rlimit old, lim;
	vt_syscall2(__NR_getrlimit, RLIMIT_AS, &old);
	lim.rlim_cur = 1UL << 30;
	lim.rlim_max = old.rlim_max;
	vt_expect_ret("as_limit_set", vt_syscall2(__NR_setrlimit, RLIMIT_AS, &lim), 0);
	long small = sys_mmap(0, 16 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	VT_CHECK("as_limit_allows_small", small > 0);
	vt_expect_ret("as_limit_refuses_large",
		      sys_mmap(0, 2UL << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE), -ENOMEM);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long a = sys_mmap(0, 16 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
		vt_syscall1(__NR_exit, a > 0 ? 0 : 1);
	}
	int status = -1;
	VT_CHECK("as_limit_allows_small_in_child", pid > 0 && wait_child(pid, &status) == pid && status == 0);
	if (small > 0)
		vt_syscall2(__NR_munmap, small, 16 * PG);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		lim.rlim_cur = PG;
		vt_syscall2(__NR_setrlimit, RLIMIT_AS, &lim);
		deep_stack();
		vt_syscall1(__NR_exit, 0);
	}
	status = 0;
	VT_CHECK("as_limit_stack_fork", pid > 0 && wait_child(pid, &status) == pid);
	vt_result("as_limit_stops_stack", (status & 0x7f) == SIGSEGV, "status %x", status);
	vt_expect_ret("as_limit_restore", vt_syscall2(__NR_setrlimit, RLIMIT_AS, &old), 0);
}

static long first_word(long addr) { return *(volatile long *)addr; }

// A shared file mapping rearranged page by page: each page shows the file
// page asked for, writes reach the file, a discarded page comes back from
// the same file page, and a forked child sees the same arrangement.
static void nonlinear(void)
{
	long fd = vt_syscall3(__NR_open, "/nonlinear", O_RDWR | O_CREAT, 0600);
	VT_CHECK("nl_open", fd >= 0);
	long page[PG / 8];
	for (int i = 0; i < 8; i++) {
		for (unsigned j = 0; j < PG / 8; j++)
			page[j] = 1000 + i;
		vt_syscall3(__NR_write, fd, page, PG);
	}
	long a = vt_syscall6(__NR_mmap, 0, 8 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	VT_CHECK("nl_mmap", a > 0);

	vt_expect_ret("nl_remap_reversed", vt_syscall5(__NR_remap_file_pages, a, 4 * PG, 0, 4, 0), 0);
	int ok = 1;
	for (int i = 0; i < 4; i++)
		ok &= first_word(a + i * PG) == 1004 + i;
	ok &= first_word(a + 4 * PG) == 1004;
	VT_CHECK("nl_pages_moved", ok);
	vt_expect_ret("nl_remap_one", vt_syscall5(__NR_remap_file_pages, a + 5 * PG, PG, 0, 0, 0), 0);
	VT_CHECK("nl_page_zero_at_five", first_word(a + 5 * PG) == 1000 && first_word(a + 6 * PG) == 1006);

	*(volatile long *)a = 77;
	long back = 0;
	vt_syscall4(__NR_pread64, fd, &back, sizeof(back), 4 * PG);
	VT_CHECK("nl_write_reaches_file", back == 77);
	vt_expect_ret("nl_dontneed", vt_syscall3(__NR_madvise, a, 2 * PG, MADV_DONTNEED), 0);
	VT_CHECK("nl_fault_finds_file_page", first_word(a) == 77 && first_word(a + PG) == 1005);

	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, first_word(a + 5 * PG) == 1000 && first_word(a + 2 * PG) == 1006 ? 0 : 1);
	int status = -1;
	VT_CHECK("nl_child_same_layout", pid > 0 && wait_child(pid, &status) == pid && status == 0);

	static const struct {
		const char *name;
		long start, size, prot, pgoff;
	} bad[] = {
		{"nl_prot_refused", 0, PG, PROT_READ, 0},
		{"nl_past_region", 7 * PG, 2 * PG, 0, 0},
		{"nl_empty", 0, 0, 0, 0},
		{"nl_offset_too_large", 0, PG, 0, 1L << 34},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		vt_expect_ret(bad[i].name,
			      vt_syscall5(__NR_remap_file_pages, a + bad[i].start, bad[i].size, bad[i].prot, bad[i].pgoff, 0),
			      -EINVAL);
	long priv = vt_syscall6(__NR_mmap, 0, PG, PROT_READ, MAP_PRIVATE, fd, 0);
	vt_expect_ret("nl_private_refused", vt_syscall5(__NR_remap_file_pages, priv, PG, 0, 1, 0), -EINVAL);

	vt_syscall2(__NR_munmap, priv, PG);
	vt_expect_ret("nl_munmap", vt_syscall2(__NR_munmap, a, 8 * PG), 0);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/nonlinear");
}

#define SYSPAGE 0x7fffffffd000UL
static unsigned long be(unsigned long off, int n)
{
	const volatile unsigned char *b = (const volatile unsigned char *)(SYSPAGE + off);
	unsigned long v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | b[i];
	return v;
}

// The syspage's tick field follows the clock, and a task that asked to
// publish its times (prctl 17) sees its slot count its own CPU time.
static void syspage_ticks(void)
{
	unsigned long t0 = be(8, 8), t1 = t0;
	for (long i = 0; i < 200000000 && t1 == t0; i++)
		t1 = be(8, 8);
	VT_CHECK("syspage_ticks_advance", t1 > t0);
	long slot = vt_syscall2(__NR_prctl, 17, 0);
	VT_CHECK("syspage_slot", slot >= 1 && slot <= 127);
	if (slot < 1 || slot > 127)
		return;
	unsigned long off = 24 + 12 * (unsigned long)slot;
	VT_CHECK("syspage_slot_pid", be(off, 4) == (unsigned long)vt_syscall0(__NR_getpid));
	unsigned long cpu0 = be(off + 4, 4) + be(off + 8, 4), cpu1 = cpu0;
	for (long i = 0; i < 500000000 && cpu1 < cpu0 + 5; i++)
		cpu1 = be(off + 4, 4) + be(off + 8, 4);
	VT_CHECK("syspage_slot_times_advance", cpu1 >= cpu0 + 5);
}

static void leave_quietly(int sig) { vt_syscall1(__NR_exit, sig == SIGSEGV ? 0 : 1); }

// A fault the task handles itself is not logged (the case rejects the
// line for this address); one that kills it is (protected_write).
static void handled_fault_is_quiet(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// The handler never returns: any restorer will do.
		struct k_sigaction ka = {leave_quietly, SA_RESTORER, (void (*)(void))(void *)leave_quietly, 0};
		vt_syscall4(__NR_rt_sigaction, SIGSEGV, &ka, 0, 8);
		*(volatile long *)0x4321000 = 1;
		vt_syscall1(__NR_exit, 2);
	}
	int status = -1;
	vt_result("handled_segv_runs_handler", pid > 0 && wait_child(pid, &status) == pid && status == 0,
		  "status %x", status);
}

// File offsets whose page index the page cache cannot hold are refused;
// the last page it can hold maps.
static void file_offsets(void)
{
	long fd = vt_syscall3(__NR_open, "/offsets", O_RDWR | O_CREAT, 0600);
	char page[PG] = {1};
	vt_syscall3(__NR_write, fd, page, PG);
	static const struct {
		const char *name;
		unsigned long off;
		long want;
	} cases[] = {
		{"mmap_offset_minus_8192", -8192UL, -75},
		{"mmap_offset_last_page", 0x7ffffffffffff000UL, -75},
		{"mmap_offset_top_bit", 0x8000000000000000UL, -75},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name, vt_syscall6(__NR_mmap, 0, PG, PROT_READ, MAP_SHARED, fd, cases[i].off),
			      cases[i].want);
	long a = vt_syscall6(__NR_mmap, 0, PG, PROT_READ, MAP_SHARED, fd, 0x7fffffffffffe000UL);
	VT_CHECK("mmap_offset_highest_held", a > 0);
	vt_syscall2(__NR_munmap, a, PG);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/offsets");
}

static long vmstat(const char *key)
{
	static char b[8192];
	long n = vt_read_file("/proc/vmstat", b, sizeof(b) - 1);
	b[n > 0 ? n : 0] = 0;
	size_t kl = strlen(key);
	for (char *p = b; (p = strstr(p, key)) != 0; p++)
		if ((p == b || p[-1] == '\n') && p[kl] == ' ')
			return strtol(p + kl + 1, 0, 10);
	return -1;
}

// Copies made on write in a locked private file mapping take the file
// pages out of the mlocked count.
static void locked_copy_on_write(void)
{
	enum { N = 256 };
	static char page[PG];
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	long fd = vt_syscall3(__NR_open, "/locked", O_RDWR | O_CREAT, 0600);
	for (int i = 0; i < N; i++)
		vt_syscall3(__NR_write, fd, page, PG);
	long before = vmstat("nr_mlock");
	long a = vt_syscall6(__NR_mmap, 0, N * PG, PROT_READ, MAP_PRIVATE, fd, 0);
	vt_expect_ret("mlock a private file mapping", vt_syscall2(__NR_mlock, a, N * PG), 0);
	long locked = vmstat("nr_mlock");
	vt_expect_ret("made writable", vt_syscall3(__NR_mprotect, a, N * PG, PROT_READ | PROT_WRITE), 0);
	for (int i = 0; i < N; i++)
		((volatile char *)a)[i * PG] = 1;
	vt_syscall2(__NR_munmap, a, N * PG);
	long after = vmstat("nr_mlock");
	vt_result("copies leave the mlocked count as it was", locked - before >= N / 2 && after - before < N / 4,
		  "before %ld locked %ld after %ld", before, locked, after);
	// The same when the copies are made at the first fault, of pages a
	// locked shared mapping holds.
	before = vmstat("nr_mlock");
	long sh = vt_syscall6(__NR_mmap, 0, N * PG, PROT_READ, MAP_SHARED, fd, 0);
	vt_syscall2(__NR_mlock, sh, N * PG);
	long pr = vt_syscall6(__NR_mmap, 0, N * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	vt_expect_ret("mlock of a writable private copy", vt_syscall2(__NR_mlock, pr, N * PG), 0);
	vt_syscall2(__NR_munmap, pr, N * PG);
	vt_syscall2(__NR_munmap, sh, N * PG);
	after = vmstat("nr_mlock");
	vt_result("first-fault copies leave the mlocked count as it was", after - before < N / 4, "before %ld after %ld",
		  before, after);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/locked");
}

// The minor faults counted for this process (the tenth field of its stat
// line).
static long minor_faults(void)
{
	static char b[1024];
	long n = vt_read_file("/proc/self/stat", b, sizeof(b) - 1);
	b[n > 0 ? n : 0] = 0;
	char *p = strrchr(b, ')');
	if (!p)
		return -1;
	for (int field = 2; field < 10 && p; field++)
		p = strchr(p + 1, ' ');
	return p ? strtol(p + 1, 0, 10) : -1;
}

// mlock of a private writable file mapping makes its private copies at
// once: writing every page afterwards takes no fault.
static void locked_private_writes(void)
{
	enum { N = 16 };
	static char page[PG];
	long fd = vt_syscall3(__NR_open, "/locked-writes", O_RDWR | O_CREAT, 0600);
	for (int i = 0; i < N; i++)
		vt_syscall3(__NR_write, fd, page, PG);
	long a = vt_syscall6(__NR_mmap, 0, N * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	vt_expect_ret("mlock of a private writable file mapping", vt_syscall2(__NR_mlock, a, N * PG), 0);
	(void)minor_faults();	/* its own buffer faulted in */
	long before = minor_faults();
	for (int i = 0; i < N; i++)
		((volatile char *)a)[i * PG] = 1;
	long after = minor_faults();
	vt_result("writes to a locked private mapping take no fault", before > 0 && after == before,
		  "%ld faults then %ld", before, after);
	vt_syscall2(__NR_munmap, a, N * PG);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/locked-writes");
}

static long file_kb(const char *path, const char *key)
{
	static char b[4096];
	long n = vt_read_file(path, b, sizeof(b) - 1);
	b[n > 0 ? n : 0] = 0;
	size_t kl = strlen(key);
	for (char *p = b; (p = strstr(p, key)) != 0; p++)
		if ((p == b || p[-1] == '\n') && p[kl] == ':')
			return strtol(p + kl + 1, 0, 10);
	return -1;
}

static long status_kb(const char *key) { return file_kb("/proc/self/status", key); }

// The lock calls: a hole stops mlock after the part before it, the
// future-lock flag leaves existing regions as they are but locks new ones,
// munlockall unlocks them all, and without the capability RLIMIT_MEMLOCK
// decides (0: EPERM, too small: ENOMEM). msync and madvise skip a hole
// but report it.
static void memory_locking(void)
{
	const long base = status_kb("VmLck");
	long a = sys_mmap(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	vt_syscall2(__NR_munmap, a + 2 * PG, PG);
	vt_expect_ret("mlock over a hole", vt_syscall2(__NR_mlock, a, 4 * PG), -ENOMEM);
	long held = status_kb("VmLck");
	vt_result("mlock locks the part before the hole", held - base == 8, "VmLck %ld kB, was %ld kB", held, base);
	vt_expect_ret("msync invalidate of a locked page", vt_syscall3(__NR_msync, a, PG, MS_INVALIDATE), -EBUSY);
	vt_expect_ret("munlock", vt_syscall2(__NR_munlock, a, 4 * PG), -ENOMEM);
	held = status_kb("VmLck");
	vt_result("munlock unlocks the part before the hole", held == base, "VmLck %ld kB, was %ld kB", held, base);

	const struct {
		const char *name;
		long ret, want;
	} calls[] = {
		{"msync over a hole", vt_syscall3(__NR_msync, a, 4 * PG, MS_SYNC), -ENOMEM},
		{"msync async and sync", vt_syscall3(__NR_msync, a, PG, MS_ASYNC | MS_SYNC), -EINVAL},
		{"msync unaligned", vt_syscall3(__NR_msync, a + 1, PG, MS_ASYNC), -EINVAL},
		{"msync without a hole", vt_syscall3(__NR_msync, a, 2 * PG, MS_INVALIDATE), 0},
		{"madvise over a hole", vt_syscall3(__NR_madvise, a, 4 * PG, MADV_DONTNEED), -ENOMEM},
		{"mlockall no flags", vt_syscall1(__NR_mlockall, 0), -EINVAL},
		{"mlockall unknown flag", vt_syscall1(__NR_mlockall, 4), -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++)
		vt_expect_ret(calls[i].name, calls[i].ret, calls[i].want);

	// madvise applied the advice past the hole too.
	long b = sys_mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	vt_syscall2(__NR_munmap, b, PG);
	((volatile char *)b)[PG] = 7;
	vt_expect_ret("madvise from a hole", vt_syscall3(__NR_madvise, b, 2 * PG, MADV_DONTNEED), -ENOMEM);
	VT_CHECK("madvise zeroes the page after the hole", ((volatile char *)b)[PG] == 0);
	vt_syscall2(__NR_munmap, b + PG, PG);

	vt_syscall2(__NR_mlock, a, PG);
	vt_expect_ret("mlockall future", vt_syscall1(__NR_mlockall, MCL_FUTURE), 0);
	held = status_kb("VmLck");
	vt_result("mlockall future leaves existing regions", held - base == 4, "VmLck %ld kB, was %ld kB", held, base);
	long c = sys_mmap(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	held = status_kb("VmLck");
	vt_result("mlockall future locks a new mapping", held - base == 20, "VmLck %ld kB, was %ld kB", held, base);
	vt_expect_ret("munlockall", vt_syscall0(__NR_munlockall), 0);
	long d = sys_mmap(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	held = status_kb("VmLck");
	vt_result("munlockall unlocks and stops future locking", held == base, "VmLck %ld kB, was %ld kB", held,
		  base);
	vt_syscall2(__NR_munmap, c, 4 * PG);
	vt_syscall2(__NR_munmap, d, 4 * PG);

	// A locked region stays locked at its new size, grown in place, moved
	// or shrunk.
	long l = sys_mmap(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	vt_syscall2(__NR_munmap, l + 2 * PG, 2 * PG);
	vt_syscall2(__NR_mlock, l, 2 * PG);
	long m = vt_syscall5(__NR_mremap, l, 2 * PG, 4 * PG, 0, 0);
	held = status_kb("VmLck");
	vt_result("mremap grows a locked region locked in place", m == l && held - base == 16,
		  "at %lx of %lx, VmLck %ld kB, was %ld kB", m, l, held, base);
	long to = sys_mmap(0, 6 * PG, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS);
	vt_syscall2(__NR_munmap, to, 6 * PG);
	m = vt_syscall5(__NR_mremap, l, 4 * PG, 6 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, to);
	held = status_kb("VmLck");
	vt_result("mremap moves a locked region locked", m == to && held - base == 24,
		  "at %lx of %lx, VmLck %ld kB, was %ld kB", m, to, held, base);
	VT_CHECK("mremap locked shrink", vt_syscall5(__NR_mremap, to, 6 * PG, PG, 0, 0) == to);
	held = status_kb("VmLck");
	vt_result("mremap shrinks the locked count", held - base == 4, "VmLck %ld kB, was %ld kB", held, base);
	vt_syscall2(__NR_munmap, to, PG);

	// Without the capability (an unprivileged user): bit i of the exit
	// status is case i failing.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		struct rlimit lim = {0, PG};
		int bad = vt_syscall2(__NR_setrlimit, RLIMIT_MEMLOCK, &lim) != 0;
		bad |= vt_syscall1(__NR_setuid, 65534) != 0;
		bad |= (vt_syscall2(__NR_mlock, a, PG) != -EPERM) << 1;
		bad |= (vt_syscall1(__NR_mlockall, MCL_FUTURE) != -EPERM) << 2;
		lim.rlim_cur = PG;
		bad |= vt_syscall2(__NR_setrlimit, RLIMIT_MEMLOCK, &lim) != 0;
		bad |= (vt_syscall2(__NR_mlock, a, 2 * PG) != -ENOMEM) << 3;
		bad |= (vt_syscall2(__NR_mlock, a, PG) != 0) << 4;
		bad |= (vt_syscall1(__NR_mlockall, MCL_CURRENT) != -ENOMEM) << 5;
		bad |= (vt_syscall1(__NR_mlockall, MCL_FUTURE) != 0) << 6;
		bad |= (vt_syscall5(__NR_mremap, a, PG, 2 * PG, MREMAP_MAYMOVE, 0) != -EAGAIN) << 7;
		vt_syscall1(__NR_exit, bad);
	}
	int status = -1;
	VT_CHECK("unprivileged lock child", pid > 0 && wait_child(pid, &status) == pid);
	vt_result("RLIMIT_MEMLOCK limits an unprivileged caller", status == 0, "failed cases mask %x", status >> 8);
	vt_syscall2(__NR_munmap, a, 4 * PG);
}

// The region calls refuse bad arguments and regions with the errno a
// caller relies on, each case on its own region state.
static void region_call_errors(void)
{
	const unsigned long top = -PG;	/* a range from here wraps */
	long a = sys_mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	long fd = vt_syscall3(__NR_open, "/region-errors", O_RDWR | O_CREAT, 0600);
	vt_syscall2(__NR_ftruncate, fd, PG);
	long ro = vt_syscall3(__NR_open, "/region-errors", 0 /* O_RDONLY */, 0);
	long shared_ro = vt_syscall6(__NR_mmap, 0, PG, PROT_READ, MAP_SHARED, ro, 0);
	long priv = vt_syscall6(__NR_mmap, 0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	VT_CHECK("region error fixtures", a > 0 && shared_ro > 0 && priv > 0);
	const struct {
		const char *name;
		long ret, want;
	} calls[] = {
		{"mprotect both grow bits", vt_syscall3(__NR_mprotect, a, PG, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP),
		 -EINVAL},
		{"mprotect unaligned", vt_syscall3(__NR_mprotect, a + 1, PG, PROT_READ), -EINVAL},
		{"mprotect empty", vt_syscall3(__NR_mprotect, a, 0, PROT_READ), 0},
		{"mprotect wrapping", vt_syscall3(__NR_mprotect, top, 2 * PG, PROT_READ), -ENOMEM},
		{"mprotect unknown bit", vt_syscall3(__NR_mprotect, a, PG, PROT_READ | 0x10), -EINVAL},
		{"mprotect grows up", vt_syscall3(__NR_mprotect, a, PG, PROT_READ | PROT_GROWSUP), -EINVAL},
		{"mprotect grows down, no stack", vt_syscall3(__NR_mprotect, a, PG, PROT_READ | PROT_GROWSDOWN), -EINVAL},
		{"mprotect write, file read-only", vt_syscall3(__NR_mprotect, shared_ro, PG, PROT_READ | PROT_WRITE),
		 -EACCES},
		{"mremap unknown flag", vt_syscall5(__NR_mremap, a, PG, 2 * PG, 4, 0), -EINVAL},
		{"mremap unaligned", vt_syscall5(__NR_mremap, a + 1, PG, 2 * PG, MREMAP_MAYMOVE, 0), -EINVAL},
		{"mremap fixed alone", vt_syscall5(__NR_mremap, a, PG, PG, MREMAP_FIXED, a + 8 * PG), -EINVAL},
		{"mremap past the region", vt_syscall5(__NR_mremap, a, 4 * PG, 8 * PG, MREMAP_MAYMOVE, 0), -EFAULT},
		{"mremap unmapped", vt_syscall5(__NR_mremap, top - 4 * PG, PG, 2 * PG, MREMAP_MAYMOVE, 0), -EFAULT},
		{"msync unknown flag", vt_syscall3(__NR_msync, a, PG, 8), -EINVAL},
		{"msync wrapping", vt_syscall3(__NR_msync, top, 2 * PG, MS_ASYNC), -ENOMEM},
		{"madvise unknown advice", vt_syscall3(__NR_madvise, a, PG, 12), -EINVAL},
		{"madvise unaligned", vt_syscall3(__NR_madvise, a + 1, PG, MADV_NORMAL), -EINVAL},
		{"madvise length rounds to 0", vt_syscall3(__NR_madvise, a, -1L, MADV_NORMAL), -EINVAL},
		{"madvise wrapping", vt_syscall3(__NR_madvise, top, 2 * PG, MADV_NORMAL), -EINVAL},
		{"madvise empty", vt_syscall3(__NR_madvise, a, 0, MADV_NORMAL), 0},
		{"madvise willneed, no file", vt_syscall3(__NR_madvise, a, PG, MADV_WILLNEED), -EBADF},
		{"madvise willneed, file", vt_syscall3(__NR_madvise, priv, PG, MADV_WILLNEED), 0},
		{"madvise remove, no file", vt_syscall3(__NR_madvise, a, PG, MADV_REMOVE), -EINVAL},
		{"madvise remove, private", vt_syscall3(__NR_madvise, priv, PG, MADV_REMOVE), -EACCES},
		{"mincore unaligned", vt_syscall3(__NR_mincore, a + 1, PG, 0), -EINVAL},
		{"mincore vector not writable", vt_syscall3(__NR_mincore, a, PG, -PG), -EFAULT},
		{"mlock wrapping", vt_syscall2(__NR_mlock, top, 2 * PG), -EINVAL},
		{"munlock unmapped", vt_syscall2(__NR_munlock, top - 4 * PG, PG), -ENOMEM},
	};
	for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++)
		vt_expect_ret(calls[i].name, calls[i].ret, calls[i].want);
	vt_syscall2(__NR_munmap, a, 2 * PG);
	vt_syscall2(__NR_munmap, shared_ro, PG);
	vt_syscall2(__NR_munmap, priv, PG);
	vt_syscall1(__NR_close, ro);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/region-errors");
}

// PROT_GROWSDOWN on a stack region changes it from its start up to the
// range given: a write to its lowest page then faults.
static void protect_grows_down(void)
{
	long g = vt_syscall6(__NR_mmap, 0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN,
			     -1, 0);
	((volatile char *)g)[0] = 1;
	vt_expect_ret("mprotect grows down",
		      vt_syscall3(__NR_mprotect, g + 3 * PG, PG, PROT_READ | PROT_GROWSDOWN), 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		((volatile char *)g)[1] = 1;
		vt_syscall1(__NR_exit, 0);
	}
	int status = 0;
	VT_CHECK("grows down child", pid > 0 && wait_child(pid, &status) == pid);
	vt_result("mprotect grows down reaches the region's start", (status & 0x7f) == SIGSEGV, "status %x", status);
	vt_syscall2(__NR_munmap, g, 4 * PG);
}

// mincore of a file mapping reports the file's cached pages, mapped or
// not: written pages are there, the truncated-up tail is not.
static void file_residency(void)
{
	static char page[2 * PG];
	long fd = vt_syscall3(__NR_open, "/residency", O_RDWR | O_CREAT, 0600);
	vt_syscall3(__NR_write, fd, page, 2 * PG);
	vt_syscall2(__NR_ftruncate, fd, 4 * PG);
	long m = vt_syscall6(__NR_mmap, 0, 4 * PG, PROT_READ, MAP_SHARED, fd, 0);
	unsigned char vec[4] = {9, 9, 9, 9};
	vt_expect_ret("mincore of an untouched file mapping", vt_syscall3(__NR_mincore, m, 4 * PG, vec), 0);
	vt_result("mincore reports the cached file pages", vec[0] == 1 && vec[1] == 1 && vec[2] == 0 && vec[3] == 0,
		  "%d %d %d %d", vec[0], vec[1], vec[2], vec[3]);
	(void)((volatile char *)m)[3 * PG];
	vt_expect_ret("mincore after a touch", vt_syscall3(__NR_mincore, m, 4 * PG, vec), 0);
	vt_result("mincore reports a page faulted in", vec[0] == 1 && vec[1] == 1 && vec[2] == 0 && vec[3] == 1,
		  "%d %d %d %d", vec[0], vec[1], vec[2], vec[3]);
	vt_syscall2(__NR_munmap, m, 4 * PG);

	// The same where the range has no page table yet.
	const unsigned long span = 2UL << 20;
	vt_syscall2(__NR_ftruncate, fd, 2 * span);
	m = vt_syscall6(__NR_mmap, 0, 2 * span, PROT_READ, MAP_SHARED, fd, 0);
	unsigned long at = ((unsigned long)m + span - 1) & ~(span - 1);
	vt_syscall4(__NR_pwrite64, fd, page, 2 * PG, at - (unsigned long)m);
	vt_expect_ret("mincore without a page table", vt_syscall3(__NR_mincore, at, 4 * PG, vec), 0);
	vt_result("mincore reports the cached file pages without a page table",
		  vec[0] == 1 && vec[1] == 1 && vec[2] == 0 && vec[3] == 0, "%d %d %d %d", vec[0], vec[1], vec[2], vec[3]);
	vt_syscall2(__NR_munmap, m, 2 * span);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/residency");
}

// A private read-only mapping is charged to the commit count when made
// writable, and keeps the charge when made read-only again.
static void protection_charge(void)
{
	enum { N = 256 };
	long r = sys_mmap(0, N * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	long before = file_kb("/proc/meminfo", "Committed_AS");
	vt_expect_ret("mprotect to writable", vt_syscall3(__NR_mprotect, r, N * PG, PROT_READ | PROT_WRITE), 0);
	long writable = file_kb("/proc/meminfo", "Committed_AS");
	vt_expect_ret("mprotect to read-only", vt_syscall3(__NR_mprotect, r, N * PG, PROT_READ), 0);
	long readonly = file_kb("/proc/meminfo", "Committed_AS");
	vt_syscall2(__NR_munmap, r, N * PG);
	long after = file_kb("/proc/meminfo", "Committed_AS");
	vt_result("mprotect charges a private mapping made writable, once",
		  writable - before == N * 4 && readonly == writable && after == before,
		  "Committed_AS %ld, writable %ld, read-only %ld, unmapped %ld kB", before, writable, readonly, after);
}

// mremap of no length maps a fresh copy of a private region beside it:
// the region keeps its charge, the copy adds its own, and unmapping both
// gives back exactly what they took.
static void remap_copy_charge(void)
{
	enum { N = 64 };
	long before = file_kb("/proc/meminfo", "Committed_AS");
	long a = sys_mmap(0, N * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	long c = vt_syscall5(__NR_mremap, a + PG, 0, 2 * PG, MREMAP_MAYMOVE, 0);
	long both = file_kb("/proc/meminfo", "Committed_AS");
	VT_CHECK("mremap of no length maps a copy", a > 0 && c > 0 && c != a + (long)PG);
	vt_syscall2(__NR_munmap, a, N * PG);
	vt_syscall2(__NR_munmap, c, 2 * PG);
	long after = file_kb("/proc/meminfo", "Committed_AS");
	vt_result("mremap of no length keeps the region's charge", both - before == (N + 2) * 4 && after == before,
		  "Committed_AS %ld, with the copy %ld, unmapped %ld kB", before, both, after);
}

// The status file's peaks: the resident peak keeps the pages an unmap
// took away, and each page table a touch needs shows in VmPTE until the
// unmap frees it.
static void status_peaks(void)
{
	enum { N = 512, TABLES = 4 };
	const unsigned long span = 2UL << 20;	/* what one page table maps */
	long a = vt_syscall6(__NR_mmap, 0, N * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 0; i < N; i++)
		((volatile char *)a)[i * PG] = 1;
	long rss = status_kb("VmRSS");
	vt_syscall2(__NR_munmap, a, N * PG);
	long hwm = status_kb("VmHWM"), after = status_kb("VmRSS");
	vt_result("the resident peak outlives an unmap", hwm >= rss && after <= rss - N * 4 + 64,
		  "rss %ld kB, then %ld kB with peak %ld kB", rss, after, hwm);

	// Table-aligned spans, each new to the space, one page touched in each.
	long pte = status_kb("VmPTE");
	long b = vt_syscall6(__NR_mmap, 0, (TABLES + 1) * span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long base = ((unsigned long)b + span - 1) & ~(span - 1);
	for (int i = 0; i < TABLES; i++)
		((volatile char *)base)[i * span] = 1;
	long grown = status_kb("VmPTE");
	vt_syscall2(__NR_munmap, b, (TABLES + 1) * span);
	long freed = status_kb("VmPTE");
	vt_result("page tables show in VmPTE", grown - pte >= TABLES * 4 && freed <= pte,
		  "VmPTE %ld kB, %ld kB touched, %ld kB unmapped", pte, grown, freed);
}


// Where mappings go without MAP_FIXED: the below-2 GiB window, a hint
// that is free or taken, and a misaligned offset refused before the
// descriptor is looked at.
static void placement(void)
{
	vt_expect_ret("map_32bit_2g_enomem",
		      sys_mmap(0, 2UL << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE), -ENOMEM);
	long low = sys_mmap(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT);
	vt_result("map_32bit_between_1g_and_2g", low >= 0x40000000L && low + (long)PG <= 0x80000000L, "%lx", low);
	long a = sys_mmap(0, 4 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	long free_hint = a > 0 ? a + 2 * (long)PG : 0;
	if (a > 0)
		vt_syscall2(__NR_munmap, free_hint, PG);
	long b = sys_mmap(free_hint, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	vt_result("mmap_free_hint_taken", a > 0 && b == free_hint, "%lx for %lx", b, free_hint);
	long c = sys_mmap(a, 2 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	vt_result("mmap_taken_hint_ignored", c > 0 && (c + 2 * (long)PG <= a || c >= a + 4 * (long)PG), "%lx near %lx", c,
		  a);
	// The next search after a below-2 GiB one is top-down again, not at
	// the hole that one left.
	long low2 = sys_mmap(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT);
	if (low2 > 0)
		vt_syscall2(__NR_munmap, low2, PG);
	long d = sys_mmap(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	vt_result("mmap_after_map_32bit_top_down", d > 0xffffffffL, "%lx", d);
	vt_expect_ret("mmap_offset_4097_einval_first", vt_syscall6(__NR_mmap, 0, PG, PROT_READ, MAP_PRIVATE, -1, 4097),
		      -EINVAL);
	long maps[] = {low, a, c, d};
	unsigned long lens[] = {PG, 4 * PG, 2 * PG, PG};
	for (unsigned i = 0; i < 4; i++)
		if (maps[i] > 0)
			vt_syscall2(__NR_munmap, maps[i], lens[i]);
}

int main(void)
{
	heap();
	address_limit();
	mappings();
	copy_on_write();
	protected_write();
	handled_fault_is_quiet();
	syspage_ticks();
	nonlinear();
	file_offsets();
	locked_copy_on_write();
	locked_private_writes();
	memory_locking();
	protection_charge();
	remap_copy_charge();
	region_call_errors();
	file_residency();
	protect_grows_down();
	status_peaks();
	placement();
	vt_end();
}
