// Tracer/tracee pairs single-stepping side by side, the way rt-tests' ssdd
// does: each tracer steps its own child a bounded number of times, waiting
// for every SIGTRAP stop, over a loop that also makes system calls. Every
// step must stop the tracee again (none lost, none running free) and every
// pair must end. Numbers and layouts come from the kernel's headers.
#include <signal.h>
#include <unistd.h>
#include "vorix/ptrace.h"
#include "vt.h"

#define PAIRS 4
#define STEPS 2000

static volatile unsigned long counter;

static long pt(long req, long pid, unsigned long addr, unsigned long data)
{
	return vt_syscall4(__NR_ptrace, req, pid, addr, data);
}
static long wait_for(long pid, int *status) { return vt_syscall4(__NR_wait4, pid, status, 0, 0); }
static int stopsig(int st) { return (st & 0xff) == 0x7f ? (st >> 8) & 0xff : -1; }
static void sys_exit(int code)
{
	vt_syscall1(__NR_exit_group, code);
	for (;;)
		;
}

static void tracee(void)
{
	if (pt(PTRACE_TRACEME, 0, 0, 0))
		sys_exit(90);
	vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
	for (;;) {
		counter++;
		if (!(counter & 7))
			vt_syscall0(__NR_getppid);
	}
}

// Exit status 0, or the first thing that went wrong.
static int tracer(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0)
		tracee();
	if (wait_for(pid, &st) != pid || stopsig(st) != SIGSTOP)
		return 1;
	for (int i = 0; i < STEPS; i++) {
		if (pt(PTRACE_SINGLESTEP, pid, 0, 0))
			return 2;
		if (wait_for(pid, &st) != pid)
			return 3;
		if (stopsig(st) != SIGTRAP) {
			vt_printf("stepper: step %d: status %x\n", i, st);
			return 4;
		}
	}
	// A step is one instruction: the loop cannot have gone round more
	// often than there were steps, yet it went round.
	unsigned long seen = 0;
	if (pt(PTRACE_PEEKDATA, pid, (unsigned long)&counter, (unsigned long)&seen))
		return 5;
	if (!seen || seen > STEPS)
		return 6;
	vt_syscall2(__NR_kill, pid, SIGKILL);
	if (wait_for(pid, &st) != pid || (st & 0x7f) != SIGKILL)
		return 7;
	return 0;
}

int main(void)
{
	long pids[PAIRS];
	for (int i = 0; i < PAIRS; i++) {
		pids[i] = fork();
		if (pids[i] == 0)
			sys_exit(tracer());
	}
	int ok = 1;
	for (int i = 0; i < PAIRS; i++) {
		int st = -1;
		long r = wait_for(pids[i], &st);
		int code = (st & 0x7f) ? 100 + (st & 0x7f) : (st >> 8) & 0xff;
		if (r != pids[i] || code)
			vt_printf("stepper: pair %d: %d\n", i, code);
		ok = ok && r == pids[i] && code == 0;
	}
	vt_result("ptrace_step_pairs", ok, "a pair failed");
	vt_end();
}
