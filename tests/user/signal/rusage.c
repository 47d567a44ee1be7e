// The peak resident size getrusage and wait4 report, in KiB: a child that
// touched N MiB and exited counts for its parent's RUSAGE_CHILDREN, one
// that unmapped them first still for wait4's record, a stopped one for the
// record wait4 gives, and the caller's own grows with what it touches.
// Upper bounds catch a wrong unit (pages or bytes).
#include "vorix/resource_abi.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define MIB (1024L * 1024)
#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x22
#define WUNTRACED 2

static long touch(long mib)
{
	long len = mib * MIB;
	char *p = (char *)vt_syscall6(__NR_mmap, 0, len, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	if ((long)p < 0 && (long)p > -4096)
		return (long)p;
	for (long off = 0; off < len; off += 4096)
		p[off] = 1;
	return 0;
}

static long maxrss(int who)
{
	struct rusage ru;
	long r = vt_syscall2(__NR_getrusage, who, &ru);
	return r ? r : ru.ru_maxrss;
}

// Between the size touched and that plus the program's own few MiB.
static int near_kib(long kib, long mib) { return kib >= mib * 1024 && kib < (mib + 8) * 1024; }

static void exited_child(void)
{
	const long n = 32;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit_group, touch(n) ? 2 : 0);
	struct rusage ru;
	int st = -1;
	long w = vt_syscall4(__NR_wait4, pid, &st, 0, &ru);
	vt_result("wait4_exited_child_maxrss", w == pid && st == 0 && near_kib(ru.ru_maxrss, n),
		  "wait4 %ld status %x maxrss %ld KiB", w, st, ru.ru_maxrss);
	long c = maxrss(RUSAGE_CHILDREN);
	vt_result("children_maxrss_after_wait", near_kib(c, n), "RUSAGE_CHILDREN maxrss %ld KiB", c);
}

static void child_that_unmapped(void)
{
	const long n = 20;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long len = n * MIB;
		char *p = (char *)vt_syscall6(__NR_mmap, 0, len, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
		if ((long)p < 0 && (long)p > -4096)
			vt_syscall1(__NR_exit_group, 2);
		for (long off = 0; off < len; off += 4096)
			p[off] = 1;
		vt_syscall1(__NR_exit_group, vt_syscall2(__NR_munmap, p, len) ? 3 : 0);
	}
	struct rusage ru;
	int st = -1;
	long w = vt_syscall4(__NR_wait4, pid, &st, 0, &ru);
	vt_result("wait4_unmapped_child_keeps_peak", w == pid && st == 0 && near_kib(ru.ru_maxrss, n),
		  "wait4 %ld status %x maxrss %ld KiB", w, st, ru.ru_maxrss);
}

static void stopped_child(void)
{
	const long n = 16;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long r = touch(n);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		vt_syscall1(__NR_exit_group, r ? 2 : 0);
	}
	struct rusage ru;
	int st = -1;
	long w = vt_syscall4(__NR_wait4, pid, &st, WUNTRACED, &ru);
	vt_result("wait4_stopped_child_maxrss", w == pid && (st & 0xff) == 0x7f && near_kib(ru.ru_maxrss, n),
		  "wait4 %ld status %x maxrss %ld KiB", w, st, ru.ru_maxrss);
	vt_syscall2(__NR_kill, pid, SIGKILL);
	(void)vt_syscall4(__NR_wait4, pid, &st, 0, 0);
}

static void self_grows(void)
{
	const long n = 24;
	long before = maxrss(RUSAGE_SELF);
	long r = touch(n);
	long after = maxrss(RUSAGE_SELF);
	vt_result("self_maxrss_grows", !r && before > 0 && after - before >= n * 1024 &&
		  near_kib(after - before, n), "before %ld KiB after %ld KiB", before, after);
}

int main(void)
{
	exited_child();
	child_that_unmapped();
	stopped_child();
	self_grows();
	vt_end();
}
