// 32-bit entry benchmarks: getpid through int 0x80 and through the vDSO's
// fast entry (SYSENTER on Intel models, SYSCALL on AMD ones), and a signal
// round trip (kill, the 32-bit frame, the handler and sigreturn), each
// against the bare loop. Freestanding i386; under the emulator's exact
// instruction counting the time-stamp counter counts instructions.
#include "asm/unistd_32.h"

// The divisor in report() as well as the count of every timed loop, so a new cost function has to
// run exactly OPS iterations.
#define OPS 20000

typedef unsigned int u32;
typedef unsigned long long u64;
// Stays 0 until main finds an address in the auxiliary vector; fast() jumps through it, so it may
// be called only when this is nonzero.
static u32 vsyscall;

static long int80(long n, long a, long b)
{
	long r;
	__asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b) : "memory");
	return r;
}
static long fast(long n)
{
	long r;
	__asm__ volatile("call *%2" : "=a"(r) : "a"(n), "m"(vsyscall) : "ecx", "edx", "memory");
	return r;
}
static inline u64 rdtsc_ordered(void)
{
	u32 lo, hi;
	// lfence lets earlier instructions finish before the counter is read, so work does not drift
	// across a timing boundary.
	__asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	return ((u64)hi << 32) | lo;
}
static void puts1(const char *s)
{
	int n = 0;
	while (s[n])
		n++;
	__asm__ volatile("int $0x80" ::"a"(__NR_write), "b"(1), "c"(s), "d"(n) : "memory");
}
static void putnum(u32 v)
{
	char b[24];
	int i = 23;
	b[i] = 0;
	do {
		b[--i] = '0' + v % 10;
		v /= 10;
	} while (v);
	puts1(b + i);
}
static void report(const char *name, u64 total, u64 base)
{
	puts1("kbench: ");
	puts1(name);
	puts1(": ");
	// A total below the base prints 0 instead of wrapping. The difference is cut to 32 bits before
	// the division, which limits a result to about 214,748 cycles per op.
	putnum((u32)(total > base ? total - base : 0) / OPS);
	puts1(" cycles/op over ");
	putnum(OPS);
	puts1(" ops\n");
}

static void on_usr1(int sig) {}

static u64 loop_cost(void)
{
	u64 t0 = rdtsc_ordered();
	for (int i = 0; i < OPS; i++)
		__asm__ volatile("" ::: "memory");
	return rdtsc_ordered() - t0;
}
static u64 int80_cost(void)
{
	u64 t0 = rdtsc_ordered();
	for (int i = 0; i < OPS; i++)
		(void)int80(__NR_getpid, 0, 0);
	return rdtsc_ordered() - t0;
}
static u64 fast_cost(void)
{
	u64 t0 = rdtsc_ordered();
	for (int i = 0; i < OPS; i++)
		(void)fast(__NR_getpid);
	return rdtsc_ordered() - t0;
}
// The process signals itself, so on_usr1 has run and returned through sigreturn by the time kill
// comes back; one kill is therefore one full round trip.
static u64 signal_cost(long pid)
{
	u64 t0 = rdtsc_ordered();
	for (int i = 0; i < OPS; i++)
		(void)int80(__NR_kill, pid, 10);
	return rdtsc_ordered() - t0;
}

int main(int argc, char **argv, char **envp)
{
	char **e = envp;
	while (*e)
		e++;
	// The auxiliary vector starts one word past the NULL that ends envp. It is read as tag and
	// value pairs up to tag 0.
	for (u32 *aux = (u32 *)(e + 1); aux[0]; aux += 2)
		if (aux[0] == 32)
			vsyscall = aux[1];
	u32 vendor[3];
	__asm__ volatile("cpuid" : "=b"(vendor[0]), "=d"(vendor[1]), "=c"(vendor[2]) : "a"(0));
	int intel = vendor[0] == 0x756e6547;	/* "Genu" */

	u32 sa[5] = {(u32)on_usr1, 0, 0, 0, 0};
	__asm__ volatile("int $0x80" ::"a"(__NR_rt_sigaction), "b"(10), "c"(sa), "d"(0), "S"(8) : "memory");
	long pid = int80(__NR_getpid, 0, 0);

	(void)int80_cost();
	u64 base = loop_cost();
	// On Intel the int 0x80 and signal figures are not reported; only the fast entry is.
	if (!intel) {
		report("ia32_int80_getpid", int80_cost(), base);
		(void)signal_cost(pid);
		report("ia32_signal_round_trip", signal_cost(pid), base);
	}
	if (vsyscall) {
		(void)fast_cost();
		report(intel ? "ia32_sysenter_getpid" : "ia32_syscall_getpid", fast_cost(), base);
	}
	puts1("kbench: done\n");
	__asm__ volatile("int $0x80" ::"a"(__NR_reboot), "b"(0xfee1dead), "c"(0x28121969), "d"(0x01234567)
			 : "memory");
	return 0;
}

// At entry the stack holds argc, then argv, its NULL, and envp: with argc 1, envp is at esp+12.
// Dropping 4 bytes and pushing three words keeps esp 16-byte aligned at the call.
__asm__(".text\n.globl _start\n_start:\n"
	"\txor %ebp, %ebp\n"
	"\tmov (%esp), %eax\n"
	"\tlea 4(%esp), %ecx\n"
	"\tlea 8(%esp,%eax,4), %edx\n"
	"\tand $-16, %esp\n"
	"\tsub $4, %esp\n"
	"\tpush %edx\n\tpush %ecx\n\tpush %eax\n"
	"\tcall main\n"
	"\tmov %eax, %ebx\n\tmov $1, %eax\n\tint $0x80\n\thlt\n");
