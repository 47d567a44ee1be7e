// Tracer benchmark: one traced system call under PTRACE_SYSCALL, its
// entry and exit stops each seen by the tracer's wait4 and resumed.
#include "bench.h"
#include "vorix/ptrace.h"

#define OPS 500

static long pt(long req, long pid, long data) { return vt_syscall4(__NR_ptrace, req, pid, 0, data); }

// One call of the tracee: two stops, two waits, two resumes.
static int traced_call(long pid)
{
	int st;
	for (int i = 0; i < 2; i++) {
		if (pt(PTRACE_SYSCALL, pid, 0) || vt_syscall4(__NR_wait4, pid, &st, 0, 0) != pid ||
		    (st & 0xff) != 0x7f)
			return -1;
	}
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	int st;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		(void)pt(PTRACE_TRACEME, 0, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), 19);
		for (;;)
			(void)vt_syscall0(__NR_getppid);
	}
	if (pid < 0 || vt_syscall4(__NR_wait4, pid, &st, 0, 0) != pid) {
		bench_fail("ptrace_syscall_stops", "no tracee");
		bench_done();
	}
	for (int i = 0; i < OPS / 16; i++)
		if (traced_call(pid)) {
			bench_fail("ptrace_syscall_stops", "a stop went wrong");
			bench_done();
		}
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < OPS; i++)
		if (traced_call(pid)) {
			bench_fail("ptrace_syscall_stops", "a stop went wrong");
			bench_done();
		}
	bench_report("ptrace_syscall_stops", bench_tsc() - t0, 0, OPS);
	vt_syscall2(__NR_kill, pid, 9);
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	bench_done();
}
