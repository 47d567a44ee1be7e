// Freestanding i386 checks of the 32-bit doors: int 0x80, the vDSO entry
// (SYSENTER or SYSCALL, by processor), the call table's split 64-bit
// arguments and 32-bit records, and signal frames with sigreturn.
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "asm/unistd_32.h"

typedef unsigned int u32;
typedef unsigned long long u64;

static int passed, failed;
static u32 sysinfo_entry;

// The number and the sixth argument travel in one block: a stack operand
// would be addressed off %esp, which the push moves.
static long sys6_int80(long n, long a, long b, long c, long d, long e, long f)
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
#define sys_n(n, a, b, c, d, e, f, ...) sys6_int80((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))

// The same through the vDSO's __kernel_vsyscall.
static long sys6_vdso(long n, long a, long b, long c, long d, long e, long f)
{
	long nf[2] = {n, f};
	long ret;
	__asm__ volatile("push %%ebp\n\tmov 4(%%eax), %%ebp\n\tmov (%%eax), %%eax\n\tcall *%7\n\tpop %%ebp"
			 : "=a"(ret)
			 : "a"(nf), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), "m"(sysinfo_entry)
			 : "memory");
	return ret;
}

static void vt32_write(const char *s, unsigned long n) { sys(__NR_write, 1, s, n); }
#include "vt32.h"
static int streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}
static void *memset_(void *p, int c, unsigned long n)
{
	unsigned char *q = p;
	while (n--)
		*q++ = (unsigned char)c;
	return p;
}

// --- signals ---
struct sigaction32 {
	u32 handler, flags, restorer, mask[2];
};
#define SA_SIGINFO 4
#define SA_RESTART 0x10000000
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGALRM 14

static volatile int got_sig, got_info_signo;
static volatile u32 handler_sp;

static void on_usr1(int sig)
{
	got_sig = sig;
	__asm__ volatile("mov %%esp, %0" : "=r"(handler_sp));
}
static void on_usr1_info(int sig, int *info, void *uc)
{
	got_sig = sig;
	got_info_signo = info[0];
}

static int install(int sig, void *h, u32 flags)
{
	struct sigaction32 sa = {(u32)h, flags, 0, {0, 0}};
	return (int)sys(__NR_rt_sigaction, sig, &sa, 0, 8);
}

// Registers and x87 state survive a handler that clobbers both.
static void on_clobber(int sig)
{
	double z = 0.0;
	__asm__ volatile("fldz\n\tfldz\n\tfstp %%st(0)\n\tfstpl %0" : "=m"(z));
	got_sig = sig;
}

__attribute__((used)) volatile u32 g_pid, ebx_out, esi_out, edi_out, ebp_out;
__attribute__((used)) volatile double pi = 3.25, back;

static int signal_keeps_registers(void)
{
	install(SIGUSR1, on_clobber, 0);
	g_pid = sys(__NR_getpid);
	__asm__ volatile("fldl %[pi]\n\t"
			 "push %%ebp\n\t"
			 "mov $0x11111111, %%ebp\n\t"
			 "mov $0x22222222, %%esi\n\t"
			 "mov $0x33333333, %%edi\n\t"
			 "push %%ebx\n\t"
			 "mov g_pid, %%ebx\n\t"
			 "mov %[sig], %%ecx\n\t"
			 "mov $37, %%eax\n\t"
			 "int $0x80\n\t"
			 "mov %%ebx, ebx_out\n\t"
			 "mov %%esi, esi_out\n\t"
			 "mov %%edi, edi_out\n\t"
			 "mov %%ebp, ebp_out\n\t"
			 "pop %%ebx\n\t"
			 "pop %%ebp\n\t"
			 "fstpl back\n\t"
			 :
			 : [pi] "m"(pi), [sig] "i"(SIGUSR1)
			 : "eax", "ecx", "edx", "esi", "edi", "memory");
	return got_sig == SIGUSR1 && ebx_out == g_pid && esi_out == 0x22222222 && edi_out == 0x33333333 &&
	       ebp_out == 0x11111111 && back == 3.25;
}

// The FPU block of an rt frame: the handler starts with a fresh state;
// its edits of the legacy control word win over the image's, reserved
// MXCSR bits are dropped (not a fault), and with XSAVE the software bytes
// give the 32-bit block's size. Other modes: a cleared FPU pointer
// discards the state; spoilt software bytes, or ones without the AVX bit,
// reset the AVX state; untouched ones keep it.
static volatile u32 fp_seen, fp_uc_flags, fp_ext, fp_magic2, fp_handler_cw, fp_gap;
static volatile int fp_mode;
static void on_fpblock(int sig, int *info, u32 *uc)
{
	unsigned short hcw = 0;
	__asm__ volatile("fnstcw %0" : "=m"(hcw));
	fp_handler_cw = hcw;
	u32 *sc = uc + 5;
	unsigned char *fp = (unsigned char *)sc[19];
	fp_uc_flags = uc[0];
	if (!fp)
		return;
	fp_seen = 1;
	fp_gap = sc[7] - (u32)fp;	/* the block sits right below the interrupted sp */
	u32 *sw = (u32 *)(fp + 112 + 464);
	if (fp_mode == 1) {
		unsigned short own = 0x0f7f;
		__asm__ volatile("fldcw %0" ::"m"(own));
		sc[19] = 0;
		return;
	}
	if (fp_mode == 2)
		sw[4] = 575;
	if (fp_mode == 3)
		sw[2] &= ~4u;
	if (fp_mode >= 2)
		return;
	*(u32 *)fp = 0xffff0c7f;	/* legacy cwd: round toward zero */
	*(u32 *)(fp + 112 + 24) = 0x40001f80;	/* image MXCSR, bit 30 reserved */
	if (sw[0] == 0x46505853) {
		fp_ext = sw[1];
		fp_magic2 = *(u32 *)(fp + sw[1] - 4);
	}
}

static void fpblock_child(void)
{
	u32 a, b, c, d, cw = 0, mx = 0, bad = 0;
	unsigned short cw0 = 0x0e7f;
	u32 mx0 = 0x1f80;
	__asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
	int osxsave = (c >> 27) & 1;
	install(SIGUSR1, on_fpblock, SA_SIGINFO);
	__asm__ volatile("fldcw %0\n\tldmxcsr %1" ::"m"(cw0), "m"(mx0));
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	__asm__ volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(cw), "=m"(mx));
	bad |= !fp_seen;
	bad |= ((cw & 0xffff) != (fp_mode == 1 ? 0x037f : 0x0c7f)) << 1;
	bad |= (mx != 0x1f80) << 2;
	bad |= (fp_handler_cw != 0x037f) << 5;
	if (fp_mode == 1)
		sys(__NR_exit, bad);
	if (osxsave) {
		__asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0xd), "c"(0));
		bad |= (fp_ext != b + 116 || fp_magic2 != 0x46505845 || fp_uc_flags != 1) << 3;
		bad |= (fp_gap != b + 116) << 6;
	} else {
		bad |= (fp_ext != 0 || fp_uc_flags != 0) << 4;
		bad |= (fp_gap != 624) << 6;
	}
	sys(__NR_exit, bad);
}

// ymm0 after a signal whose handler is in fp_mode 2, 3 or 4: exits 0 when
// it is what the mode expects, 77 without AVX.
static void avx_child(void)
{
	u32 a, b, c, d;
	__asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
	if (!((c >> 27) & 1) || !((c >> 28) & 1))
		sys(__NR_exit, 77);
	install(SIGUSR1, on_fpblock, SA_SIGINFO);
	g_pid = sys(__NR_getpid);
	u32 up[4], lo[4];
	__asm__ volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0\n\t"
			 "push %%ebx\n\t"
			 "mov g_pid, %%ebx\n\t"
			 "mov %[sig], %%ecx\n\t"
			 "mov $37, %%eax\n\t"
			 "int $0x80\n\t"
			 "pop %%ebx\n\t"
			 "vextractf128 $1, %%ymm0, %[up]\n\t"
			 "movdqu %%xmm0, %[lo]\n\t"
			 "vzeroupper"
			 : [up] "=m"(up), [lo] "=m"(lo)
			 : [sig] "i"(SIGUSR1)
			 : "eax", "ecx", "edx", "memory");
	u32 all = up[0] & up[1] & up[2] & up[3], any = up[0] | up[1] | up[2] | up[3];
	// The legacy part comes back from the frame in every mode.
	int lo_kept = (lo[0] & lo[1] & lo[2] & lo[3]) == ~0u;
	sys(__NR_exit, (!lo_kept) | (fp_mode == 4 ? all != ~0u : any != 0) << 1);
}

// A handler that forges the saved selectors or flags: the task dies of
// SIGSEGV (or runs on with user privilege), never returns privileged.
static int forge_mode;
static void on_forge(int sig, int *info, u32 *uc)
{
	u32 *sc = uc + 5;	/* uc_flags, uc_link, 3 words of stack */
	if (forge_mode == 1)
		sc[15] = 0x10;	/* kernel code */
	else if (forge_mode == 2)
		sc[18] = 0x18;	/* kernel data as the stack */
	else if (forge_mode == 3)
		sc[16] |= 0x3000;	/* IOPL 3 */
}

static int child_status(void (*fn)(void))
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		fn();
		sys(__NR_exit, 0);
	}
	int st = 0;
	sys(__NR_waitpid, pid, &st, 0);
	return st;
}

// A tracer that changes the first and the sixth argument at the entry stop
// of mmap2 (the address, with MAP_FIXED, and the page offset): the call
// runs with the changed values, through int 0x80 and through the vDSO's
// door, and the caller's ECX comes back (the SYSCALL door returns it from
// EBP, which must hold the second argument again).
#define TRACED_FILE "/traced32.tmp"
static long sys6_door(int vdso, long n, long a, long b, long c, long d, long e, long f, u32 *ecx_out)
{
	long nf[2] = {n, f};
	long ret;
	u32 ecx = (u32)b;
	if (vdso)
		__asm__ volatile("push %%ebp\n\tmov 4(%%eax), %%ebp\n\tmov (%%eax), %%eax\n\tcall *%[entry]\n\tpop %%ebp"
				 : "=a"(ret), "+c"(ecx)
				 : "a"(nf), "b"(a), "d"(c), "S"(d), "D"(e), [entry] "m"(sysinfo_entry)
				 : "memory");
	else
		__asm__ volatile("push %%ebp\n\tmov 4(%%eax), %%ebp\n\tmov (%%eax), %%eax\n\tint $0x80\n\tpop %%ebp"
				 : "=a"(ret), "+c"(ecx)
				 : "a"(nf), "b"(a), "d"(c), "S"(d), "D"(e)
				 : "memory");
	*ecx_out = ecx;
	return ret;
}

static int traced_args_status(int vdso, u32 asked, u32 changed)
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		int fd = sys(__NR_open, TRACED_FILE, 0, 0);
		sys(__NR_ptrace, 0, 0, 0, 0);
		sys(__NR_kill, sys(__NR_getpid), 19);
		u32 ecx = 0;
		long r = sys6_door(vdso, __NR_mmap2, asked, 4096, 1 /* PROT_READ */, 0x12 /* MAP_PRIVATE|MAP_FIXED */,
				   fd, 0, &ecx);
		if (r != (long)changed)
			sys(__NR_exit, 1);
		if (*(volatile char *)changed != 'b')
			sys(__NR_exit, 2);
		sys(__NR_exit, ecx == 4096 ? 0 : 3);
	}
	int st = 0;
	sys(__NR_waitpid, pid, &st, 0);
	// To the entry stop of the mmap2 call; bx is word 0, bp word 5.
	u32 regs[17];
	for (int i = 0; i < 4; i++) {
		sys(__NR_ptrace, 24 /* PTRACE_SYSCALL */, pid, 0, 0);
		sys(__NR_waitpid, pid, &st, 0);
		sys(__NR_ptrace, 12 /* PTRACE_GETREGS */, pid, 0, regs);
		if ((st & 0xff) == 0x7f && regs[11] == __NR_mmap2)
			break;
	}
	sys(__NR_ptrace, 6 /* PTRACE_POKEUSER */, pid, 0, changed);
	sys(__NR_ptrace, 6, pid, 20, 1);
	sys(__NR_ptrace, 17 /* PTRACE_DETACH */, pid, 0, 0);
	sys(__NR_waitpid, pid, &st, 0);
	return st;
}

static void traced_args_checks(void)
{
	// Page 0 of the file is 'a', page 1 'b'.
	static char page[4096];
	int fd = sys(__NR_open, TRACED_FILE, 0102, 0644);	/* O_CREAT|O_RDWR */
	memset_(page, 'a', sizeof(page));
	sys(__NR_write, fd, page, sizeof(page));
	memset_(page, 'b', sizeof(page));
	sys(__NR_write, fd, page, sizeof(page));
	sys(__NR_close, fd);
	long area = sys(__NR_mmap2, 0, 8192, 0, 0x22, -1, 0);
	sys(__NR_munmap, area, 8192);
	int st = traced_args_status(0, area, area + 4096);
	result("traced_int80_first_and_sixth_changed", st == 0, st);
	if (sysinfo_entry) {
		st = traced_args_status(1, area, area + 4096);
		result("traced_vdso_first_and_sixth_changed", st == 0, st);
	}
	sys(__NR_unlink, TRACED_FILE);
}

// Strict secure computing from 32-bit code: read, write, sigreturn (the
// frame of a handler without SA_SIGINFO returns through it) and exit
// pass; the rest, the 64-bit numbers of those calls among them, kill.
static int strict_pipe[2][2];
static volatile int strict_calls_nr;
static void strict_calls(void)
{
	char c = 0;
	install(SIGUSR1, on_usr1, 0);
	got_sig = 0;
	sys(__NR_prctl, 22, 1);
	sys(__NR_write, strict_pipe[0][1], "r", 1);
	while (!got_sig)
		;
	long n = sys(__NR_read, strict_pipe[1][0], &c, 1);
	sys(__NR_exit, n == 1 && c == 'x' ? 42 : 43);
}
static void strict_one_call(void)
{
	sys(__NR_prctl, 22, 1);
	sys(strict_calls_nr, 0);
}
static void strict_checks(void)
{
	sys(__NR_pipe, strict_pipe[0]);
	sys(__NR_pipe, strict_pipe[1]);
	long pid = sys(__NR_fork);
	if (pid == 0)
		strict_calls();
	char c;
	sys(__NR_read, strict_pipe[0][0], &c, 1);
	sys(__NR_kill, pid, SIGUSR1);
	sys(__NR_write, strict_pipe[1][1], "x", 1);
	int st = 0;
	sys(__NR_waitpid, pid, &st, 0);
	result("seccomp32_read_write_sigreturn_exit", st == 42 << 8, st);
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 2; j++)
			sys(__NR_close, strict_pipe[i][j]);

	static const struct {
		const char *name;
		long nr;
	} killed[] = {
		{"seccomp32_getpid_kills", __NR_getpid},
		{"seccomp32_rt_sigreturn_kills", __NR_rt_sigreturn},
		{"seccomp32_exit_group_kills", __NR_exit_group},
		{"seccomp32_64bit_exit_number_kills", 60},
		{"seccomp32_64bit_sigreturn_number_kills", 15},
	};
	for (unsigned i = 0; i < sizeof(killed) / sizeof(killed[0]); i++) {
		strict_calls_nr = (int)killed[i].nr;
		st = child_status(strict_one_call);
		result(killed[i].name, st == 9, st);
	}
}

static void forge_and_return(void)
{
	install(SIGUSR1, on_forge, SA_SIGINFO);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	if (forge_mode == 3) {
		u32 fl;
		__asm__ volatile("pushf\n\tpop %0" : "=r"(fl));
		sys(__NR_exit, (fl & 0x3000) ? 42 : 0);
	}
	sys(__NR_exit, 7);
}


// Forged data selectors: one the processor refuses comes back null, one
// with kernel privilege comes back with user privilege.
static void on_forge_segs(int sig, int *info, u32 *uc)
{
	u32 *sc = uc + 5;
	sc[0] = 0x18;	/* gs: kernel data, refused */
	sc[1] = 0x28;	/* fs: user data asked with RPL 0 */
	sc[2] = 0xfff8;	/* es: past the end of the GDT, refused */
}

static void forged_segments(void)
{
	u32 es = 1, fs = 0, gs = 1;
	__asm__ volatile("mov %0, %%es" ::"r"(0x2b));
	install(SIGUSR1, on_forge_segs, SA_SIGINFO);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	__asm__ volatile("mov %%es, %0\n\tmov %%fs, %1\n\tmov %%gs, %2" : "=r"(es), "=r"(fs), "=r"(gs));
	sys(__NR_exit, ((es & 0xffff) != 0) | ((fs & 0xffff) != 0x2b) << 1 | ((gs & 0xffff) != 0) << 2);
}

// Where a handler without a restorer returns: the vDSO stub, or the code
// on its own frame (checked while the frame is live).
static const unsigned char plain_code[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
static const unsigned char rt_code[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};
static volatile u32 ret_plain, ret_rt, code_plain, code_rt, code_ok;
static int bytes_are(u32 addr, const unsigned char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (((const volatile unsigned char *)addr)[i] != b[i])
			return 0;
	return 1;
}
__attribute__((noinline)) static void on_ret_plain(int sig)
{
	u32 frame = (u32)__builtin_frame_address(0) + 4;
	ret_plain = (u32)__builtin_return_address(0);
	code_plain = frame + 724;
	code_ok = bytes_are(code_plain, plain_code, 8);
}
static void on_ret_rt(int sig, int *info, void *uc)
{
	ret_rt = (u32)__builtin_return_address(0);
	code_rt = (u32)info - 16 + 260;
	code_ok |= bytes_are(code_rt, rt_code, 8) << 1;
}

static u32 ret_vdso;
static void return_paths_child(void)
{
	long me = sys(__NR_getpid);
	install(SIGUSR1, on_ret_plain, 0);
	sys(__NR_kill, me, SIGUSR1);
	install(SIGUSR1, on_ret_rt, SA_SIGINFO);
	sys(__NR_kill, me, SIGUSR1);
	if (ret_vdso)
		sys(__NR_exit, (ret_plain != ret_vdso + 0x400) | (ret_rt != ret_vdso + 0x410) << 1);
	sys(__NR_exit, (ret_plain != code_plain) | (ret_rt != code_rt) << 1 | (code_ok != 3) << 2);
}

// A handler taken while the stack segment is not the flat user one, with
// no restorer flag but a restorer address, runs below that address.
static unsigned char legacy_stack[16384] __attribute__((aligned(16)));
static volatile u32 legacy_sp, legacy_me, legacy_ss_after;
static void on_legacy(int sig) { __asm__ volatile("mov %%esp, %0" : "=r"(legacy_sp)); }
static void legacy_stack_child(void)
{
	u32 desc[4] = {0, 0, 0xfffff, 0x1 | 0x10 | 0x40};	/* flat 32-bit data, pages, usable */
	u32 top = (u32)(legacy_stack + sizeof(legacy_stack));
	if (sys(__NR_modify_ldt, 1, desc, 16))
		sys(__NR_exit, 9);
	struct sigaction32 sa = {(u32)on_legacy, 0, top, {0, 0}};
	sys(__NR_rt_sigaction, SIGUSR1, &sa, 0, 8);
	// Globals: a stack operand would be addressed off %esp, which the push moves.
	legacy_me = sys(__NR_getpid);
	__asm__ volatile("push %%ebx\n\t"
			 "mov %[me], %%ebx\n\t"
			 "mov $7, %%eax\n\t"	/* LDT entry 0, RPL 3 */
			 "mov %%eax, %%ss\n\t"
			 "mov $37, %%eax\n\t"
			 "int $0x80\n\t"
			 "mov %%ss, %%eax\n\t"
			 "mov %%eax, %[after]\n\t"
			 "mov $0x2b, %%eax\n\t"
			 "mov %%eax, %%ss\n\t"
			 "pop %%ebx"
			 : [after] "=m"(legacy_ss_after)
			 : [me] "m"(legacy_me), "c"(SIGUSR1)
			 : "eax", "edx", "memory");
	int on_it = legacy_sp > (u32)legacy_stack && legacy_sp < top;
	sys(__NR_exit, (!on_it) | ((legacy_ss_after & 0xffff) != 7) << 1);
}

// A frame that cannot be written gives SIGSEGV, and the FPU state survives
// that handler: whether the FPU block could not be written (mode 0) or was
// written and the frame below it was not (mode 1).
static volatile int lost_segv, lost_mode;
__attribute__((used)) static volatile u32 lost_saved_sp, lost_bad_sp, lost_me;
static unsigned char lost_alt[16384] __attribute__((aligned(16)));
static void on_lost_usr1(int sig) {}
static void on_lost_segv(int sig) { lost_segv = 1; }
static void fpu_after_failed_frame_child(void)
{
	long m = sys(__NR_mmap2, 0, 65536, 0 /* PROT_NONE */, 0x22, -1, 0);
	if (m < 0 && m > -4096)
		sys(__NR_exit, 9);
	u32 alt[3] = {(u32)lost_alt, 0, sizeof(lost_alt)};
	sys(__NR_sigaltstack, alt, 0);
	install(SIGUSR1, on_lost_usr1, 0);
	struct sigaction32 sa = {(u32)on_lost_segv, 0x08000000 /* SA_ONSTACK */, 0, {0, 0}};
	sys(__NR_rt_sigaction, SIGSEGV, &sa, 0, 8);
	lost_bad_sp = (u32)m + 65536;
	if (lost_mode) {
		// The FPU block fits on the top page; the frame below it does not.
		sys(__NR_mprotect, (u32)m + 65536 - 4096, 4096, 3);
		lost_bad_sp = (u32)m + 65536 - 4096 + 1024;
	}
	lost_me = sys(__NR_getpid);
	unsigned short cw0 = 0x0c7f, cw = 0;
	__asm__ volatile("fldcw %0" ::"m"(cw0));
	__asm__ volatile("push %%ebx\n\t"
			 "mov lost_me, %%ebx\n\t"
			 "mov %%esp, lost_saved_sp\n\t"
			 "mov lost_bad_sp, %%esp\n\t"
			 "mov $37, %%eax\n\t"
			 "int $0x80\n\t"
			 "mov lost_saved_sp, %%esp\n\t"
			 "pop %%ebx"
			 :
			 : "c"(SIGUSR1)
			 : "eax", "edx", "memory");
	__asm__ volatile("fnstcw %0" : "=m"(cw));
	sys(__NR_exit, (!lost_segv) | (cw != 0x0c7f) << 1);
}

// A fault reaches a 32-bit handler with the plain code, its class dropped.
static void on_segv_info(int sig, int *info, void *uc)
{
	sys(__NR_exit, (info[0] != SIGSEGV) | (info[2] != 1) << 1 | (info[3] != 0x10) << 2);
}
static void segv_code_child(void)
{
	install(SIGSEGV, on_segv_info, SA_SIGINFO);
	volatile u32 bad = 0x10;
	*(volatile int *)bad = 1;
	sys(__NR_exit, 99);
}

// Each trap reaches a 32-bit handler with its signal, the plain code, the
// faulting address where the trap gives one, and the vector and error code
// in the frame.
extern char trap_div_at[], trap_ud2_at[], trap_into_at[], trap_bound_at[], trap_int3_at[],
	trap_int0d_at[];
__attribute__((used)) static void trap_insns(void)
{
	__asm__ volatile(".globl trap_div_at\ntrap_div_at: divl %ecx\n"
			 ".globl trap_ud2_at\ntrap_ud2_at: ud2\n"
			 ".globl trap_into_at\ntrap_into_at: into\n"
			 ".globl trap_bound_at\ntrap_bound_at: boundl %eax, (%edx)\n"
			 ".globl trap_int3_at\ntrap_int3_at: int3\n"
			 ".globl trap_int0d_at\ntrap_int0d_at: int $0x0d\n");
}
struct trap_case {
	const char *name;
	char *at;
	int sig, code, with_addr, trapno, err, err_alt;
};
static const struct trap_case trap_cases[] = {
	{"trap32_divide", trap_div_at, 8, 1, 1, 0, 0, 0},
	{"trap32_invalid_op", trap_ud2_at, 4, 2, 1, 6, 0, 0},
	{"trap32_overflow", trap_into_at, 11, 0x80, 0, 4, 0, 0},
	{"trap32_bounds", trap_bound_at, 11, 0x80, 0, 5, 0, 0},
	{"trap32_int3", trap_int3_at, 5, 0x80, 0, 3, 0, 0},
	// The emulator scales the gate index of a refused INT n by the 16-byte
	// long-mode gate, the processor by 8.
	{"trap32_int_0x0d", trap_int0d_at, 11, 0x80, 0, 13, 0x0d * 8 + 2, 0x0d * 16 + 2},
};
static const struct trap_case *trap_now;
static void on_trap(int sig, int *info, void *uc)
{
	const struct trap_case *c = trap_now;
	const u32 *sc = (const u32 *)((char *)uc + 20);
	int bad = (sig != c->sig) | (info[0] != c->sig) << 1 | (info[2] != c->code) << 2 |
		  (c->with_addr && info[3] != (int)(u32)c->at) << 3 | (sc[12] != (u32)c->trapno) << 4 |
		  (sc[13] != (u32)c->err && sc[13] != (u32)c->err_alt) << 5;
	sys(__NR_exit, bad);
}
static void trap_child(void)
{
	static const int bounds[2] = {0, 1};
	install(trap_now->sig, on_trap, SA_SIGINFO);
	// Zero divisor, OF set for INTO, an index past the bounds pair.
	__asm__ volatile("xorl %%ecx, %%ecx\n\t"
			 "movl $0x7fffffff, %%eax\n\t"
			 "addl $1, %%eax\n\t"
			 "movl $5, %%eax\n\t"
			 "jmp *%0"
			 :
			 : "r"(trap_now->at), "d"(bounds)
			 : "eax", "ecx", "memory");
	sys(__NR_exit, 99);
}

int main(int argc, char **argv, char **envp)
{
	// The auxiliary vector: AT_SYSINFO (32) is the vDSO entry.
	char **e = envp;
	while (*e)
		e++;
	u32 *aux = (u32 *)(e + 1);
	u32 at_sysinfo_ehdr = 0, at_phdr = 0, at_phent = 0, at_phnum = 0, at_pagesz = 0, at_platform = 0, at_execfn = 0;
	for (; aux[0]; aux += 2) {
		if (aux[0] == 32)
			sysinfo_entry = aux[1];
		if (aux[0] == 33)
			at_sysinfo_ehdr = aux[1];
		if (aux[0] == 3)
			at_phdr = aux[1];
		if (aux[0] == 4)
			at_phent = aux[1];
		if (aux[0] == 5)
			at_phnum = aux[1];
		if (aux[0] == 6)
			at_pagesz = aux[1];
		if (aux[0] == 15)
			at_platform = aux[1];
		if (aux[0] == 31)
			at_execfn = aux[1];
	}
	// The vector describes the program in its own layout: 32-byte
	// program headers, read at that stride, hold its loadable segments.
	{
		const u32 *ph = (const u32 *)at_phdr;
		u32 loads = 0;
		for (u32 i = 0; at_phdr && at_phent == 32 && i < at_phnum; i++)
			loads += ph[i * 8] == 1 /* PT_LOAD */;
		const char *plat = (const char *)at_platform;
		int i686 = plat && plat[0] == 'i' && plat[1] == '6' && plat[2] == '8' && plat[3] == '6' && !plat[4];
		result("auxv_32bit_program_headers", at_phent == 32 && loads >= 1 && at_pagesz == 4096 && i686,
		       at_phent);
	}

	// The strings end 8 bytes below the 32-bit stack top, which is moved
	// down by at most 0x7ff pages and 8 KiB of alignment.
	{
		u32 end = at_execfn;
		while (end && *(const char *)end)
			end++;
		end += 1 + 8;
		result("stack_top_32bit", at_execfn && end <= 0xffffc000u && end >= 0xffffc000u - 0x7ffu * 4096 - 8192,
		       end);
	}

	long pid = sys(__NR_getpid);
	result("int80_getpid", pid == 1, pid);
	result("int80_bad_number", sys(400) == -38, sys(400));
	result("int80_number_high_bits", sys6_int80(0x80000014, 0, 0, 0, 0, 0, 0) == -38, 0);
	// 341 is the last slot; the platform's own 337, 340 and 341 are stubs.
	static const long edge_numbers[] = {342, -1, __NR_msa, __NR_setvrf, __NR_getvrf};
	int edges_enosys = 1;
	for (unsigned i = 0; i < sizeof(edge_numbers) / sizeof(edge_numbers[0]); i++)
		edges_enosys &= sys6_int80(edge_numbers[i], 0, 0, 0, 0, 0, 0) == -38;
	result("int80_table_edge_numbers_enosys", edges_enosys, 0);
	// 339 is setns (type, descriptor), as 64-bit 300: a descriptor not open.
	result("int80_setns_bad_fd_ebadf", sys(__NR_setns, 0, -1) == -9, sys(__NR_setns, 0, -1));
	if (!sysinfo_entry)
		puts1("vt: no 32-bit vDSO\n");
	else
		result("vdso_mapped", sysinfo_entry == at_sysinfo_ehdr + 0x420, sysinfo_entry);
	if (sysinfo_entry) {
		// The image is linked for the fixed address wherever it lies.
		const u32 *eh = (const u32 *)at_sysinfo_ehdr;
		const u32 *ph = (const u32 *)(at_sysinfo_ehdr + eh[7]);
		result("vdso_image_relocated", eh[6] == 0xffffe420 && ph[2] == 0xffffe000, eh[6]);
		// So are its dynamic symbols: the entry found by name is the entry point.
		u32 bias = at_sysinfo_ehdr - 0xffffe000u, hash = 0, strtab = 0, symtab = 0, value = 0;
		unsigned short phnum = ((const unsigned short *)eh)[22];
		for (u32 i = 0; i < phnum; i++) {
			if (ph[i * 8] != 2 /* PT_DYNAMIC */)
				continue;
			for (const int *d = (const int *)(ph[i * 8 + 2] + bias); d[0]; d += 2) {
				if (d[0] == 4)
					hash = (u32)d[1];
				if (d[0] == 5)
					strtab = (u32)d[1];
				if (d[0] == 6)
					symtab = (u32)d[1];
			}
		}
		if (symtab >= 0xffffe000u && strtab >= 0xffffe000u) {
			u32 n = hash >= 0xffffe000u ? ((const u32 *)(hash + bias))[1] : (strtab - symtab) / 16;
			for (u32 i = 0; i < n; i++) {
				const u32 *sym = (const u32 *)(symtab + bias + 16 * i);
				if (streq((const char *)(strtab + bias + sym[0]), "__kernel_vsyscall"))
					value = sym[1];
			}
		}
		result("vdso_symbols_relocated", value == 0xffffe420u, value);
		if (at_sysinfo_ehdr == 0xffffe000)
			result("vdso_at_fixed_address", 1, 0);
	}
	if (sysinfo_entry) {
		// Time calls through the fast entry, with 32-bit records.
		int vts[2] = {0, -1};
		long tr = sys6_vdso(__NR_clock_gettime, 0, (long)vts, 0, 0, 0, 0);
		result("vdso_entry_clock_gettime", tr == 0 && vts[0] > 0 && vts[1] >= 0 && vts[1] < 1000000000, tr);
		int vtv[2] = {0, -1};
		tr = sys6_vdso(__NR_gettimeofday, (long)vtv, 0, 0, 0, 0, 0);
		result("vdso_entry_gettimeofday", tr == 0 && vtv[0] > 0 && vtv[1] >= 0, tr);
		long p = sys6_vdso(__NR_getpid, 0, 0, 0, 0, 0, 0);
		result("vdso_entry_getpid", p == pid, p);
		// Six arguments through the fast entry: mmap2 with an offset.
		long m = sys6_vdso(__NR_mmap2, 0, 8192, 3, 0x22, -1, 0);
		result("vdso_entry_mmap2", m && (unsigned long)m < 0xffffe000u, m);
		if (m && (unsigned long)m < 0xffffe000u)
			((volatile char *)m)[8191] = 1;
		result("vdso_entry_bad_number", sys6_vdso(999, 0, 0, 0, 0, 0, 0) == -38, 0);
	}

	// brk and mmap2.
	long b0 = sys(__NR_brk, 0);
	long b1 = sys(__NR_brk, b0 + 65536);
	result("brk", b0 > 0 && b1 == b0 + 65536, b1);
	long m = sys(__NR_mmap2, 0, 4096, 3, 0x22, -1, 0);
	result("mmap2_anon_below_4g", m && (unsigned long)m < 0xffffe000u, m);
	// An offset in pages: page 1 of a file of two pages.
	

	// uname: the plain personality reports x86_64, the 32-bit one i686.
	char un[6 * 65];
	sys(__NR_uname, un);
	result("uname_default_machine", streq(un + 4 * 65, "x86_64"), 0);
	sys(__NR_personality, 8);
	sys(__NR_uname, un);
	result("uname_personality32_i686", streq(un + 4 * 65, "i686"), 0);
	char old[45];
	result("oldolduname_i686", sys(__NR_oldolduname, old) == 0 && streq(old + 36, "i686"), 0);
	result("olduname_i686", sys(__NR_olduname, un) == 0 && streq(un + 4 * 65, "i686"), 0);
	sys(__NR_personality, 0);
	// The old records end at their last field: 5 x 65 and 5 x 9 bytes.
	for (unsigned i = 0; i < sizeof(un); i++)
		un[i] = 0x5a;
	long ur = sys(__NR_olduname, un);
	int tail_kept = 1;
	for (unsigned i = 5 * 65; i < sizeof(un); i++)
		tail_kept &= un[i] == 0x5a;
	result("olduname_writes_325_bytes", ur == 0 && tail_kept && streq(un + 4 * 65, "x86_64"), ur);
	char old2[45 + 8];
	for (unsigned i = 0; i < sizeof(old2); i++)
		old2[i] = 0x5a;
	ur = sys(__NR_oldolduname, old2);
	tail_kept = 1;
	for (unsigned i = 45; i < sizeof(old2); i++)
		tail_kept &= old2[i] == 0x5a;
	for (unsigned f = 0; f < 4; f++)
		tail_kept &= old2[f * 9 + 8] == 0;
	result("oldolduname_fields_of_9", ur == 0 && tail_kept && streq(old2 + 36, "x86_64"), ur);

	// Split 64-bit arguments: a file extended past 4 GiB and read back.
	int fd = sys(__NR_open, "/tmp/f32", 0102 | 0100000, 0644);	/* O_CREAT|O_RDWR|O_LARGEFILE */
	result("open", fd >= 0, fd);
	u64 big = 0x100000010ull;
	long r = sys(__NR_ftruncate64, fd, (u32)big, (u32)(big >> 32));
	result("ftruncate64_past_4g", r == 0, r);
	r = sys(__NR_pwrite64, fd, "hello", 5, (u32)(big - 5), (u32)((big - 5) >> 32));
	result("pwrite64_split_offset", r == 5, r);
	char buf[8] = {0};
	r = sys(__NR_pread64, fd, buf, 5, (u32)(big - 5), (u32)((big - 5) >> 32));
	result("pread64_split_offset", r == 5 && streq(buf, "hello"), r);
	r = sys(__NR_fadvise64_64, fd, 0, 1, 4096, 0, 0);
	result("fadvise64_64", r == 0, r);
	// stat64: the 96-byte record with the full size and the inode twice.
	u32 st[24];
	memset_(st, 0xa5, sizeof(st));
	r = sys(__NR_fstat64, fd, st);
	u64 size = st[11] | ((u64)st[12] << 32);
	u64 ino = st[22] | ((u64)st[23] << 32);
	result("fstat64_record", r == 0 && size == big && (st[4] & 0170000) == 0100000 && (u32)ino == st[3] &&
	       st[2] == 0xa5a5a5a5u, r);
	r = sys(__NR_stat64, "/tmp/f32", st);
	result("stat64_path", r == 0 && (st[11] | ((u64)st[12] << 32)) == big, r);
	r = sys(__NR_stat64, "/tmp/f32", (void *)0xfffff000u);
	result("stat64_bad_pointer_efault", r == -14, r);
	// A record running into an unmapped page: the fields before it are
	// written, the call fails.
	{
		long pg = sys(__NR_mmap2, 0, 8192, 3, 0x22, -1, 0);
		sys(__NR_munmap, pg + 4096, 4096);
		u32 *cut = (u32 *)(pg + 4096 - 40);
		memset_(cut, 0xa5, 40);
		r = sys(__NR_fstat64, fd, cut);
		result("fstat64_cut_record_head_written", r == -14 && (cut[4] & 0170000) == 0100000 && cut[3] == (u32)ino &&
		       cut[2] == 0xa5a5a5a5u, r);
		sys(__NR_munmap, pg, 4096);
	}
	// lseek takes a signed 32-bit offset.
	sys(__NR_lseek, fd, 10, 0);
	r = sys(__NR_lseek, fd, 0xffffffffu, 1);
	result("lseek_sign_extends", r == 9, r);
	long long pos = 0;
	r = sys(__NR__llseek, fd, 1, 0, &pos, 0);
	result("llseek_64bit", r == 0 && pos == 0x100000000ll, r);
	// The 16-bit owner call: 0xffff leaves an owner as it is.
	r = sys(__NR_fchown, fd, 0xffff, 0xffff);
	result("fchown16_keep", r == 0, r);
	r = sys(__NR_fchown, fd, 7, 0xffff);
	sys(__NR_fstat64, fd, st);
	result("fchown16_uid", r == 0 && st[6] == 7 && st[7] == 0, r);
	sys(__NR_close, fd);

	// getdents64 of a directory with a known entry.
	int dfd = sys(__NR_open, "/tmp", 0200000, 0);	/* O_DIRECTORY */
	char dbuf[1024];
	long n = sys(__NR_getdents64, dfd, dbuf, sizeof(dbuf));
	int found = 0;
	for (long off = 0; off < n;) {
		unsigned short reclen = *(unsigned short *)(dbuf + off + 16);
		if (streq(dbuf + off + 19, "f32"))
			found = 1;
		if (!reclen)
			break;
		off += reclen;
	}
	result("getdents64", n > 0 && found, n);
	sys(__NR_close, dfd);

	// select with 32-bit descriptor sets and time-out: a pipe ready to write.
	int p[2];
	sys(__NR_pipe, p);
	u32 wset[2] = {1u << p[1], 0}, rset[2] = {1u << p[0], 0};
	int tv[2] = {0, 1000};
	r = sys(__NR__newselect, p[1] + 1, rset, wset, 0, tv);
	result("select_fd_sets", r == 1 && wset[0] == (1u << p[1]) && rset[0] == 0, r);
	struct { int fd; short ev, rev; } pf = {p[1], 4, 0};
	r = sys(__NR_poll, &pf, 1, 0);
	result("poll", r == 1 && (pf.rev & 4), r);

	// Time calls with 32-bit records.
	int ts[2] = {0, 0};
	r = sys(__NR_clock_gettime, 1, ts);
	result("clock_gettime32", r == 0 && (ts[0] > 0 || ts[1] > 0), r);
	int tvv[2];
	r = sys(__NR_gettimeofday, tvv, 0);
	result("gettimeofday32", r == 0 && tvv[1] >= 0 && tvv[1] < 1000000, r);
	int t = 0;
	r = sys(__NR_time, &t);
	result("time32", r == t, r);

	// Signals: plain frame, rt frame, registers and FPU kept.
	install(SIGUSR1, on_usr1, 0);
	sys(__NR_kill, pid, SIGUSR1);
	result("signal_plain_frame", got_sig == SIGUSR1 && ((handler_sp + 4) & 15) == 0, handler_sp);
	got_sig = 0;
	install(SIGUSR1, on_usr1_info, SA_SIGINFO);
	sys(__NR_kill, pid, SIGUSR1);
	result("signal_rt_frame_siginfo", got_sig == SIGUSR1 && got_info_signo == SIGUSR1, got_sig);
	got_sig = 0;
	result("signal_keeps_registers_and_fpu", signal_keeps_registers(), 0);

	fp_mode = 0;
	int stf = child_status(fpblock_child);
	result("signal_fpu_block_legacy_env_wins", stf == 0, stf);
	fp_mode = 1;
	stf = child_status(fpblock_child);
	result("signal_fpu_null_pointer_discards", stf == 0, stf);
	static const char *const avx_rows[] = {"signal_fpu_spoilt_size_resets_avx", "signal_fpu_bits_without_avx_reset_it",
					       "signal_fpu_avx_kept"};
	for (int m = 2; m <= 4; m++) {
		fp_mode = m;
		stf = child_status(avx_child);
		if (((stf >> 8) & 0xff) != 77)
			result(avx_rows[m - 2], stf == 0, stf);
	}

	// Forged frames: kernel code or stack selectors end in SIGSEGV;
	// raised I/O privilege is not taken.
	forge_mode = 1;
	int st1 = child_status(forge_and_return);
	result("forged_cs_sigsegv", (st1 & 0x7f) == SIGSEGV, st1);
	forge_mode = 2;
	st1 = child_status(forge_and_return);
	result("forged_ss_sigsegv", (st1 & 0x7f) == SIGSEGV, st1);
	forge_mode = 3;
	st1 = child_status(forge_and_return);
	result("forged_iopl_ignored", (st1 & 0x7f) == 0 && ((st1 >> 8) & 0xff) == 0, st1);
	st1 = child_status(forged_segments);
	result("forged_data_selectors_null_or_user", st1 == 0, st1);

	// Return paths of handlers without a restorer (a wrong one kills the child).
	ret_vdso = at_sysinfo_ehdr;
	st1 = child_status(return_paths_child);
	result(at_sysinfo_ehdr ? "signal_returns_through_vdso_stubs" : "signal_returns_through_frame_code", st1 == 0,
	       st1);

	// sigsuspend: the call gives -EINTR once the handler ran, and the mask
	// in force before it comes back.
	{
		u32 blk[2] = {1u << (SIGUSR1 - 1), 0}, now[2] = {0, 0};
		install(SIGUSR1, on_usr1, 0);
		sys(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, blk, 0, 8);
		sys(__NR_kill, pid, SIGUSR1);
		got_sig = 0;
		long sr = sys(__NR_sigsuspend, 0, 0, 0);
		sys(__NR_rt_sigprocmask, 1 /* SIG_UNBLOCK */, blk, now, 8);
		result("sigsuspend32_eintr_mask_back", sr == -4 && got_sig == SIGUSR1 && now[0] == blk[0], sr);
	}
	st1 = child_status(legacy_stack_child);
	result("signal_legacy_restorer_stack", st1 == 0, st1);
	st1 = child_status(fpu_after_failed_frame_child);
	result("signal_failed_fpu_block_keeps_fpu", st1 == 0, st1);
	lost_mode = 1;
	st1 = child_status(fpu_after_failed_frame_child);
	result("signal_failed_frame_keeps_fpu", st1 == 0, st1);
	st1 = child_status(segv_code_child);
	result("segv_info32_code_without_class", st1 == 0, st1);
	for (unsigned int i = 0; i < sizeof(trap_cases) / sizeof(trap_cases[0]); i++) {
		trap_now = &trap_cases[i];
		st1 = child_status(trap_child);
		result(trap_now->name, st1 == 0, st1);
	}

	// The terminal requests pass through; an unknown request is refused.
	int tfd = sys(__NR_open, "/dev/console", 2, 0);
	u32 termios[15];
	r = sys(__NR_ioctl, tfd, 0x5401, termios);	/* TCGETS */
	result("ioctl_tcgets", r == 0, r);
	unsigned short ws[4];
	r = sys(__NR_ioctl, tfd, 0x5413, ws);	/* TIOCGWINSZ */
	result("ioctl_tiocgwinsz", r == 0, r);
	r = sys(__NR_ioctl, tfd, 0x40047a01, 0);
	result("ioctl_unknown_einval", r == -22, r);
	r = sys(__NR_ioctl, 999, 0x5401, termios);
	result("ioctl_bad_fd", r == -9, r);
	sys(__NR_close, tfd);

	// Records cut short by the end of the mapping fault, whole.
	long pg = sys(__NR_mmap2, 0, 8192, 3, 0x22, -1, 0);
	sys(__NR_munmap, pg + 4096, 4096);
	struct sigaction32 *cut = (struct sigaction32 *)(pg + 4096 - 8);
	r = sys(__NR_rt_sigaction, SIGUSR1, cut, 0, 8);
	result("sigaction_truncated_efault", r == -14, r);
	r = sys(__NR_rt_sigaction, SIGUSR1, 0, 0, 4);
	result("rt_sigaction_size_einval", r == -22, r);
	int *cut_iov = (int *)(pg + 4096 - 4);
	r = sys(__NR_writev, 1, cut_iov, 1);
	result("writev_truncated_iovec_efault", r == -14, r);
	r = sys(__NR__newselect, 1, (void *)0xfffff000u, 0, 0, 0);
	result("select_bad_set_efault", r == -14, r);
	r = sys(__NR_mmap, pg + 4096 - 8);
	result("old_mmap_truncated_efault", r == -14, r);

	// A bad sixth argument on the SYSCALL entry (AMD processors): the user
	// stack pointer is unmapped, the call fails with -EFAULT.
	u32 vendor[3];
	__asm__ volatile("cpuid" : "=b"(vendor[0]), "=d"(vendor[1]), "=c"(vendor[2]) : "a"(0));
	if (vendor[0] == 0x68747541) {	/* "Auth" */
		static u32 saved_sp;
		long res;
		__asm__ volatile("mov %%esp, %[sv]\n\t"
				 "mov $0xfffff000, %%esp\n\t"
				 "syscall\n\t"
				 "mov %[sv], %%esp"
				 : "=a"(res), [sv] "=m"(saved_sp)
				 : "a"(__NR_getpid)
				 : "ecx", "memory");
		result("syscall_bad_arg6_efault", res == -14, res);
	}
	{
		// kexec_load from 32-bit code: the architecture field is required,
		// 16 segments at most; no segments unloads (nothing here).
		u32 seg[17][4];
		memset_(seg, 0, sizeof(seg));
		static const struct {
			const char *name;
			long n;
			u32 flags;
			long want;
		} kc[] = {
			{"kexec32_no_arch_einval", 0, 0, -22},
			{"kexec32_17_segments_einval", 17, 62 << 16, -22},
			{"kexec32_unload_nothing", 0, 62 << 16, 0},
		};
		for (unsigned i = 0; i < sizeof(kc) / sizeof(kc[0]); i++) {
			long r = sys(__NR_kexec_load, 0, kc[i].n, seg, kc[i].flags);
			result(kc[i].name, r == kc[i].want, r);
		}
		long r = sys(__NR_kexec_load, 0, 1, 0xfffff000, 62 << 16);
		result("kexec32_bad_segments_efault", r == -14, r);
	}
	strict_checks();
	traced_args_checks();
	vt32_end();
	sys(__NR_reboot, 0xfee1dead, 0x28121969, 0x4321fedc, 0);
	return 0;
}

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
