// Single-stepping a traced child over a POPF that sets TF, in a code
// segment of the child's LDT whose base is not zero: the tracer must find
// the instruction at base + EIP, see that the child sets TF itself, and
// leave that TF in place when it continues the child, so the child's own
// trap flag stops it after each following instruction. Read at EIP alone
// (the segment's offset, an unmapped address), the POPF goes unseen and
// continuing clears the child's TF.
#include "sys32.h"
#include "vorix/ptrace.h"

typedef unsigned int u32;

#define SIGTRAP 5
#define SIGSTOP 19

// Offset 0 of the segment: the child sets TF in the flags image, stops at
// the breakpoint, and the tracer steps the POPF. Four own-TF traps follow
// (NOP, PUSHF, AND, the POPF clearing TF) before the far return.
extern const unsigned char ldt_code[];
__asm__(".text\n.balign 4096\nldt_code:\n"
	"\tpushf\n\torl $0x100, (%esp)\n\tint3\n\tpopf\n\tnop\n"
	"\tpushf\n\tandl $~0x100, (%esp)\n\tpopf\n\tlret\n"
	".balign 4096\n");

static int stopsig(int st) { return (st & 0xff) == 0x7f ? (st >> 8) & 0xff : -1; }

static void child(void)
{
	// LDT entry 0 (selector 7): a 32-bit readable code segment over the
	// page above.
	struct {
		u32 entry_number, base_addr, limit, flags;
	} desc = {0, (u32)ldt_code, 4095, 1 | 2 << 1};
	if (sys(__NR_modify_ldt, 1, &desc, sizeof(desc)))
		sys(__NR_exit, 90);
	if (sys(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0))
		sys(__NR_exit, 91);
	sys(__NR_kill, sys(__NR_getpid), SIGSTOP);
	__asm__ volatile("lcall $7, $0" ::: "memory", "cc");
	sys(__NR_exit, 0);
}

// The child's own-TF traps after the stepped POPF; negative when a stop
// or the child's end was not as expected.
static long own_traps(void)
{
	int st = 0;
	long pid = sys(__NR_fork);
	if (pid == 0)
		child();
	if (sys(__NR_wait4, pid, &st, 0, 0) != pid || stopsig(st) != SIGSTOP)
		return -1;
	if (sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0) || sys(__NR_wait4, pid, &st, 0, 0) != pid ||
	    stopsig(st) != SIGTRAP)
		return -2;
	if (sys(__NR_ptrace, PTRACE_SINGLESTEP, pid, 0, 0) || sys(__NR_wait4, pid, &st, 0, 0) != pid ||
	    stopsig(st) != SIGTRAP)
		return -3;
	long traps = 0;
	for (;;) {
		if (sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0) || sys(__NR_wait4, pid, &st, 0, 0) != pid)
			return -4;
		if (stopsig(st) != SIGTRAP)
			break;
		if (++traps > 16)
			return -5;
	}
	// Exited with status 0.
	return st == 0 ? traps : -100 - st;
}

int main(void)
{
	long n = own_traps();
	result("ldt_step_keeps_own_tf", n == 4, n);
	vt32_finish();
	return 0;
}
