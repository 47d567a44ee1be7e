// A freestanding i386 tracer single-stepping its own 32-bit child: each
// step stops with SIGTRAP at a new instruction, and the trap flag the
// kernel set for the step is not in the flags the tracer reads, through
// the user area or the register set. A flag the tracer sets itself stays
// visible. Numbers from asm/unistd_32.h.
#include "asm/unistd_32.h"

typedef unsigned int u32;

static int passed, failed;

static long sys6(long n, long a, long b, long c, long d)
{
	long ret;
	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(n), "b"(a), "c"(b), "d"(c), "S"(d), "D"(0) : "memory");
	return ret;
}
#define sys(n, a, b, c, d) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d))

static void vt32_write(const char *s, unsigned long n) { sys(__NR_write, 1, s, n, 0); }
#include "vt32.h"

enum { PEEKUSR = 3, POKEUSR = 6, CONT = 7, SINGLESTEP = 9, GETREGS = 12, TRACEME = 0 };
enum { OFF_IP = 48, OFF_FLAGS = 56, TF = 0x100 };
struct regs32 {
	u32 bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};

static long pt(long req, long pid, long addr, long data) { return sys(__NR_ptrace, req, pid, addr, data); }
static int stopsig(int st) { return (st & 0xff) == 0x7f ? (st >> 8) & 0xffff : -1; }

static volatile u32 spin;

int main(void)
{
	int st = 0;
	long pid = sys(__NR_fork, 0, 0, 0, 0);
	if (pid == 0) {
		pt(TRACEME, 0, 0, 0);
		sys(__NR_kill, sys(__NR_getpid, 0, 0, 0, 0), 19, 0, 0);
		for (int i = 0; i < 1000; i++)
			spin++;
		sys(__NR_exit, 7, 0, 0, 0);
	}
	sys(__NR_waitpid, pid, &st, 0, 0);
	result("step32_stopped", stopsig(st) == 19, st);

	// Every stop of a step: SIGTRAP, a new ip, no TF in either view.
	u32 last_ip = 0, flags_peek = 0, flags_regs = 0;
	int traps = 0, moved = 0, tf_peek = 0, tf_regs = 0;
	pt(PEEKUSR, pid, OFF_IP, (long)&last_ip);
	for (int i = 0; i < 8; i++) {
		if (pt(SINGLESTEP, pid, 0, 0))
			break;
		sys(__NR_waitpid, pid, &st, 0, 0);
		traps += stopsig(st) == 5;
		u32 ip = 0;
		pt(PEEKUSR, pid, OFF_IP, (long)&ip);
		moved += ip != last_ip;
		last_ip = ip;
		pt(PEEKUSR, pid, OFF_FLAGS, (long)&flags_peek);
		tf_peek += !!(flags_peek & TF);
		struct regs32 r;
		pt(GETREGS, pid, 0, (long)&r);
		flags_regs = r.flags;
		tf_regs += !!(flags_regs & TF);
	}
	result("step32_traps", traps == 8, traps);
	result("step32_moves", moved == 8, moved);
	result("step32_peekusr_flags_no_tf", tf_peek == 0, flags_peek);
	result("step32_getregs_flags_no_tf", tf_regs == 0, flags_regs);

	// TF the tracer asks for is its own: it reads back.
	u32 f = 0;
	pt(PEEKUSR, pid, OFF_FLAGS, (long)&f);
	pt(POKEUSR, pid, OFF_FLAGS, f | TF);
	f = 0;
	pt(PEEKUSR, pid, OFF_FLAGS, (long)&f);
	result("step32_tracer_tf_kept", (f & TF) != 0, f);
	pt(POKEUSR, pid, OFF_FLAGS, f & ~TF);

	pt(CONT, pid, 0, 0);
	sys(__NR_waitpid, pid, &st, 0, 0);
	result("step32_exit", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 7, st);

	vt32_end();
	sys(__NR_reboot, 0xfee1dead, 0x28121969, 0x4321fedc, 0);
	return 0;
}

__asm__(".text\n.globl _start\n_start:\n"
	"\txor %ebp, %ebp\n"
	"\tand $-16, %esp\n"
	"\tcall main\n"
	"\tmov %eax, %ebx\n\tmov $1, %eax\n\tint $0x80\n\thlt\n");
