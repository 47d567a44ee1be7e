/* System calls through int 0x80 for the freestanding 32-bit test programs,
 * their output (vt32.h) and their entry point. The including program
 * defines main and nothing else of this. */
#pragma once
#include "asm/unistd_32.h"

static int passed, failed;

// The number and the sixth argument travel in one block: a stack operand
// would be addressed off %esp, which the push moves.
static long sys6(long n, long a, long b, long c, long d, long e, long f)
{
	long nf[2] = {n, f};
	long ret;
	__asm__ volatile("push %%ebp\n\tmov 4(%%eax), %%ebp\n\tmov (%%eax), %%eax\n\tint $0x80\n\tpop %%ebp"
			 : "=a"(ret)
			 : "a"(nf), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
			 : "memory");
	return ret;
}
#define sys(...) sys_n(__VA_ARGS__, 0, 0, 0, 0, 0, 0, 0)
#define sys_n(n, a, b, c, d, e, f, ...) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))

static void vt32_write(const char *s, unsigned long n) { sys(__NR_write, 1, s, n); }
#include "vt32.h"

// Summary, then power off: the machine test ends there.
static void vt32_finish(void)
{
	vt32_end();
	sys(__NR_reboot, 0xfee1dead, 0x28121969, 0x4321fedc, 0);
}

__asm__(".text\n.globl _start\n_start:\n"
	"\txor %ebp, %ebp\n"
	"\tand $-16, %esp\n"
	"\tcall main\n"
	"\tmov %eax, %ebx\n\tmov $1, %eax\n\tint $0x80\n\thlt\n");
