// A hostile unprivileged 32-bit program against the 32-bit doors: SYSENTER
// executed by hand, whatever the processor makes of it. Every attempt runs
// in a child as an unprivileged user; each ends served or with a signal
// and the kernel stays up. Pid 1 reports and ends the run.
#include "sys32.h"

typedef unsigned int u32;

#define UNPRIVILEGED 1000
#define SIGILL 4
#define SIGSEGV 11

static int vendor_is_intel(void)
{
	u32 a = 0, b, c, d;
	__asm__ volatile("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	return b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;	/* "GenuineIntel" */
}

// Runs fn in an unprivileged child; returns its wait status.
static int child_status(int (*fn)(void))
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		if (sys(__NR_setgid32, UNPRIVILEGED) || sys(__NR_setuid32, UNPRIVILEGED))
			sys(__NR_exit, 99);
		sys(__NR_exit, fn());
	}
	int st = -1;
	if (pid < 0 || sys(__NR_waitpid, pid, &st, 0) != pid)
		return -1;
	return st;
}

// getpid by SYSENTER the way the vDSO's entry does it; SYSEXIT comes back
// to the vDSO's return stub, which pops the three words and returns here.
static int raw_sysenter(void)
{
	long r;
	__asm__ volatile("call 1f\n\t"
			 "jmp 2f\n"
			 "1:\tpush %%ecx\n\t"
			 "push %%edx\n\t"
			 "push %%ebp\n\t"
			 "mov %%esp, %%ebp\n\t"
			 "sysenter\n"
			 "2:"
			 : "=a"(r)
			 : "a"(__NR_getpid)
			 : "ecx", "edx", "memory");
	return r == sys(__NR_getpid) ? 0 : 1;
}

int main(void)
{
	int intel = vendor_is_intel();
	int st = child_status(raw_sysenter);
	int sig = st & 0x7f;
	if (st == 0)
		puts1("vt: raw SYSENTER served\n");
	else if (sig == SIGILL || sig == SIGSEGV)
		puts1("vt: raw SYSENTER faulted\n");
	// Where SYSEXIT is sure to reach 32-bit code the call is served.
	result("raw_sysenter", intel ? st == 0 : st == 0 || sig == SIGILL || sig == SIGSEGV, st);

	result("still_running", sys(__NR_getpid) == 1, 0);
	vt32_finish();
	return 0;
}
