// A hostile program against the user/kernel boundary: kernel pointers
// handed to system calls, strings running into the end of user space,
// entry flags the kernel must not inherit, returns to bad addresses,
// out-of-range call numbers, segment bases in kernel space and in DS,
// every privileged or invalid instruction, descriptor tables after exec
// and futexes on kernel pages. Each attempt gets its error or its
// signal and the kernel stays up. It runs as an unprivileged user; pid 1
// only starts it and ends the run.
#include <string.h>

#include "asm/sigcontext.h"
#include "vorix/errno.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define O_RDONLY 0
#define O_WRONLY 1
#define PROT_READ 1
#define PROT_WRITE 2
#define PROT_EXEC 4
#define MAP_PRIVATE 0x02
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
// arch_prctl codes (the kernel's, not in a C header).
#define VT_ARCH_SET_GS 0x1001
#define VT_ARCH_SET_FS 0x1002
#define VT_ARCH_GET_GS 0x1004
// syslog actions.
#define SYSLOG_READ 2
#define SYSLOG_READ_ALL 3
#define SYSLOG_READ_CLEAR 4
#define SYSLOG_CLEAR 5
#define SYSLOG_UNREAD 9
#define SYSLOG_SIZE 10

#define USER_TOP 0x7ffffffff000UL
#define UNPRIVILEGED 1000

static const unsigned long kernel_addrs[] = {
	0xffffffff80000000UL,	/* kernel text */
	0xffff880000000000UL,	/* direct map */
	0xffffffffffffff00UL,	/* the last bytes */
	0x0000800000000000UL,	/* first non-canonical */
	USER_TOP,		/* the top page, never mapped */
};
#define NADDRS (sizeof(kernel_addrs) / sizeof(kernel_addrs[0]))

static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static __attribute__((noreturn)) void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long wait_for(long pid, int *status) { return vt_syscall4(__NR_wait4, pid, status, 0, 0); }

// Runs fn in a child; returns the signal that ended it, 0 for a normal
// exit with status 0, -1 otherwise.
static int child_signal(void (*fn)(void))
{
	long pid = sys_fork();
	if (pid == 0) {
		fn();
		sys_exit(0);
	}
	int status = 0;
	if (pid < 0 || wait_for(pid, &status) != pid)
		return -1;
	if ((status & 0x7f) == 0)
		return ((status >> 8) & 0xff) ? -1 : 0;
	return status & 0x7f;
}

static void expect_signal(const char *name, void (*fn)(void), int want, int alt)
{
	int got = child_signal(fn);
	vt_result(name, got == want || (alt && got == alt), "ended with %d, want %d", got, want);
}

// Kernel and non-canonical pointers in every direction.
static void kernel_pointers(void)
{
	char name[64];
	char ubuf[64];
	int fd = (int)vt_syscall2(__NR_open, "/init", O_RDONLY);
	int nul = (int)vt_syscall2(__NR_open, "/dev/null", O_WRONLY);
	int pfd[2];
	vt_result("open_fixtures", fd >= 0 && nul >= 0 && vt_syscall1(__NR_pipe, pfd) == 0, "fd %d", fd);
	for (unsigned i = 0; i < NADDRS; i++) {
		char *k = (char *)kernel_addrs[i];
		int bad = 0;
		vt_syscall3(__NR_write, pfd[1], "x", 1);
		bad |= vt_syscall3(__NR_syslog, SYSLOG_READ_ALL, k, 64) != -EFAULT;
		bad |= (vt_syscall3(__NR_read, fd, k, 16) != -EFAULT) << 1;
		bad |= (vt_syscall3(__NR_read, pfd[0], k, 1) != -EFAULT) << 2;
		bad |= (vt_syscall3(__NR_write, nul, k, 16) != -EFAULT) << 3;
		bad |= (vt_syscall3(__NR_write, pfd[1], k, 16) != -EFAULT) << 4;
		bad |= (vt_syscall2(__NR_newstat, k, ubuf) != -EFAULT) << 5;
		bad |= (vt_syscall2(__NR_newstat, "/", k) != -EFAULT) << 6;
		bad |= (vt_syscall2(__NR_open, k, O_RDONLY) != -EFAULT) << 7;
		bad |= (vt_syscall1(__NR_uname, k) != -EFAULT) << 8;
		__builtin_snprintf(name, sizeof(name), "kernel_pointer_%u", i);
		vt_result(name, !bad, "calls failing the check: mask %x at %lx", bad, (unsigned long)k);
	}
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_close, nul);
	vt_syscall1(__NR_close, pfd[0]);
	vt_syscall1(__NR_close, pfd[1]);
}

// Path strings in the last user page: one that runs into the end of user
// space without a NUL is too long (the copy may not read past the limit),
// one whose NUL is the last user byte is an ordinary name.
static void strings_at_the_limit(void)
{
	char *page = (char *)(USER_TOP - 4096);
	long m = vt_syscall6(__NR_mmap, (long)page, 4096, PROT_READ | PROT_WRITE,
			     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	if (!vt_result("map_last_user_page", m == (long)page, "mmap %lx", m))
		return;
	for (int i = 0; i < 4096; i++)
		page[i] = 'a';
	vt_expect_ret("path_into_limit", vt_syscall2(__NR_open, page + 4000, O_RDONLY), -ENAMETOOLONG);
	vt_expect_ret("stat_path_into_limit", vt_syscall2(__NR_newstat, page + 4095, page), -ENAMETOOLONG);
	page[4095] = 0;
	vt_expect_ret("path_ending_at_limit", vt_syscall2(__NR_open, page + 4000, O_RDONLY), -ENOENT);
	page[4095] = 'a';
	vt_expect_ret("exec_path_into_limit", vt_syscall3(__NR_execve, page + 4000, 0, 0), -ENAMETOOLONG);
	// A syscall instruction in the last two user bytes: the return address
	// is the top page, which leaves by IRET and then faults in user mode.
	vt_syscall3(__NR_mprotect, page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
	page[4094] = 0x0f;
	page[4095] = 0x05;
}

static void run_syscall_at_top(void)
{
	__asm__ volatile("movl %0, %%eax\n\tjmp *%1" ::"i"(__NR_getpid), "r"(USER_TOP - 2) : "rax", "memory");
}

// NT and AC set by POPF, then system calls, a fork and a yield to the new
// task, all before the flags are cleared again.
static void nt_ac_flags(void)
{
	long pid = -1, after = -1;
	__asm__ volatile("pushfq\n\t"
			 "orq $0x44000, (%%rsp)\n\t"
			 "popfq\n\t"
			 "movl %2, %%eax\n\t"
			 "syscall\n\t"
			 "movl %3, %%eax\n\t"
			 "syscall\n\t"
			 "testq %%rax, %%rax\n\t"
			 "jnz 1f\n\t"
			 "movl %4, %%eax\n\t"
			 "xorl %%edi, %%edi\n\t"
			 "syscall\n"
			 "1:\tmovq %%rax, %0\n\t"
			 "movl %5, %%eax\n\t"
			 "syscall\n\t"
			 "movl %2, %%eax\n\t"
			 "syscall\n\t"
			 "movq %%rax, %1\n\t"
			 "pushfq\n\t"
			 "andq $~0x44000, (%%rsp)\n\t"
			 "popfq\n\t"
			 : "=r"(pid), "=r"(after)
			 : "i"(__NR_getpid), "i"(__NR_fork), "i"(__NR_exit), "i"(__NR_sched_yield)
			 : "rax", "rdi", "rcx", "r11", "memory", "cc");
	int status = -1;
	long w = pid > 0 ? wait_for(pid, &status) : -1;
	vt_result("nt_ac_fork_and_yield", pid > 0 && w == pid && status == 0 && after > 0,
		  "pid %ld wait %ld status %x getpid %ld", pid, w, status, after);
}

// A signal frame whose return address is not canonical.
void vt_restorer(void);
__asm__(".text\n.globl vt_restorer\nvt_restorer:\n\tmov $15, %eax\n\tsyscall\n\thlt\n");
static void to_noncanonical(int sig, siginfo_t *info, void *ctx)
{
	(void)sig;
	(void)info;
	((struct ucontext *)ctx)->uc_mcontext.ip = 0x0000800000000000UL;
}
static void sigreturn_noncanonical(void)
{
	struct k_sigaction ka = {(void (*)(int))(void *)to_noncanonical, SA_RESTORER | SA_SIGINFO,
				 vt_restorer, 0};
	vt_syscall4(__NR_rt_sigaction, SIGUSR1, &ka, 0, 8);
	vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGUSR1);
}

static void mov_ss_int3(void)
{
	unsigned short ss;
	__asm__ volatile("movw %%ss, %0\n\tmovw %0, %%ss\n\tint3" : "=m"(ss)::"memory");
}
static void int3_insn(void) { __asm__ volatile("int3"); }
static void ud2_insn(void) { __asm__ volatile("ud2"); }
static void into_insn(void) { __asm__ volatile(".byte 0xce"); }	/* invalid in 64-bit mode */
static void lock_nop(void) { __asm__ volatile(".byte 0xf0, 0x90"); }
static void hlt_insn(void) { __asm__ volatile("hlt"); }
static void cli_insn(void) { __asm__ volatile("cli"); }
static void in_insn(void) { __asm__ volatile("inb $0x80, %%al" ::: "rax"); }
static void out_insn(void) { __asm__ volatile("outb %%al, $0x80" ::: "rax"); }
static void read_cr0(void) { __asm__ volatile("movq %%cr0, %%rax" ::: "rax"); }
static void write_cr3(void) { __asm__ volatile("xorl %%eax, %%eax\n\tmovq %%rax, %%cr3" ::: "rax"); }
static void read_dr7(void) { __asm__ volatile("movq %%db7, %%rax" ::: "rax"); }
static void rdmsr_insn(void) { __asm__ volatile("movl $0xc0000101, %%ecx\n\trdmsr" ::: "rax", "rcx", "rdx"); }
static void wrmsr_insn(void)
{
	__asm__ volatile("movl $0xc0000101, %%ecx\n\txorl %%eax, %%eax\n\txorl %%edx, %%edx\n\twrmsr" ::
				 : "rax", "rcx", "rdx");
}
static void lgdt_insn(void)
{
	static char zero[10];
	__asm__ volatile("lgdt %0" ::"m"(zero));
}
static void lidt_insn(void)
{
	static char zero[10];
	__asm__ volatile("lidt %0" ::"m"(zero));
}
static void ltr_insn(void) { __asm__ volatile("movw $0x40, %%ax\n\tltr %%ax" ::: "rax"); }
static void invd_insn(void) { __asm__ volatile("invd"); }
static void wbinvd_insn(void) { __asm__ volatile("wbinvd"); }
static void invlpg_insn(void) { __asm__ volatile("invlpg (%%rsp)" ::: "memory"); }
static void swapgs_insn(void) { __asm__ volatile("swapgs"); }
static void sysret_insn(void) { __asm__ volatile("sysretq"); }
static void sysexit_insn(void) { __asm__ volatile("sysexitq"); }
static void sysenter_insn(void) { __asm__ volatile("sysenter"); }
static void int1_insn(void) { __asm__ volatile("int $1"); }
static void int_0x20(void) { __asm__ volatile("int $0x20"); }
static void int_0x0d(void) { __asm__ volatile("int $0x0d"); }
static void kernel_ss(void) { __asm__ volatile("movw $0x18, %%ax\n\tmovw %%ax, %%ss" ::: "rax"); }
static void bad_fs_selector(void) { __asm__ volatile("movw $0x7f, %%ax\n\tmovw %%ax, %%fs" ::: "rax"); }
static void far_jump_kernel(void)
{
	static struct {
		unsigned long ip;
		unsigned short cs;
	} __attribute__((packed)) target = {0xffffffff81000000UL, 0x10};
	__asm__ volatile("rex64 ljmp *%0" ::"m"(target));
}
static void iret_to_kernel(void)
{
	__asm__ volatile("pushq $0x18\n\tpushq %%rsp\n\tpushfq\n\tpushq $0x10\n\t"
			 "pushq $0\n\tiretq" ::: "memory");
}
static void noncanonical_stack(void)
{
	__asm__ volatile("movabsq $0x0000800000000000, %%rsp\n\tpushq %%rax" ::: "memory");
}
static void noncanonical_jump(void) { __asm__ volatile("jmp *%0" ::"r"(0x0000900000000000UL)); }
static void kernel_jump(void) { __asm__ volatile("jmp *%0" ::"r"(0xffffffff81000000UL)); }
static void kernel_read(void) { (void)*(volatile long *)0xffffffff81000000UL; }
static void kernel_write(void) { *(volatile long *)0xffff880000001000UL = 1; }
static void divide_zero(void)
{
	__asm__ volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "rax", "rcx", "rdx");
}

static const struct {
	const char *name;
	void (*fn)(void);
	int sig, alt;
} hostile[] = {
	{"insn_int3", int3_insn, SIGTRAP, 0},
	{"insn_mov_ss_int3", mov_ss_int3, SIGTRAP, 0},
	{"insn_ud2", ud2_insn, SIGILL, 0},
	{"insn_into", into_insn, SIGILL, 0},
	{"insn_lock_nop", lock_nop, SIGILL, 0},
	{"insn_hlt", hlt_insn, SIGSEGV, 0},
	{"insn_cli", cli_insn, SIGSEGV, 0},
	{"insn_in", in_insn, SIGSEGV, 0},
	{"insn_out", out_insn, SIGSEGV, 0},
	{"insn_read_cr0", read_cr0, SIGSEGV, 0},
	{"insn_write_cr3", write_cr3, SIGSEGV, 0},
	{"insn_read_dr7", read_dr7, SIGSEGV, 0},
	{"insn_rdmsr", rdmsr_insn, SIGSEGV, 0},
	{"insn_wrmsr", wrmsr_insn, SIGSEGV, 0},
	{"insn_lgdt", lgdt_insn, SIGSEGV, 0},
	{"insn_lidt", lidt_insn, SIGSEGV, 0},
	{"insn_ltr", ltr_insn, SIGSEGV, 0},
	{"insn_invd", invd_insn, SIGSEGV, 0},
	{"insn_wbinvd", wbinvd_insn, SIGSEGV, 0},
	{"insn_invlpg", invlpg_insn, SIGSEGV, 0},
	{"insn_swapgs", swapgs_insn, SIGSEGV, SIGILL},
	{"insn_sysret", sysret_insn, SIGSEGV, SIGILL},
	{"insn_sysexit", sysexit_insn, SIGSEGV, SIGILL},
	{"insn_sysenter", sysenter_insn, SIGSEGV, SIGILL},
	{"insn_int1", int1_insn, SIGSEGV, 0},
	{"insn_int_0x20", int_0x20, SIGSEGV, 0},
	{"insn_int_0x0d", int_0x0d, SIGSEGV, 0},
	{"kernel_ss", kernel_ss, SIGSEGV, 0},
	{"bad_fs_selector", bad_fs_selector, SIGSEGV, 0},
	{"far_jump_kernel", far_jump_kernel, SIGSEGV, 0},
	{"iret_to_kernel", iret_to_kernel, SIGSEGV, 0},
	{"noncanonical_stack", noncanonical_stack, SIGBUS, SIGSEGV},
	{"noncanonical_jump", noncanonical_jump, SIGSEGV, 0},
	{"kernel_jump", kernel_jump, SIGSEGV, 0},
	{"kernel_read", kernel_read, SIGSEGV, 0},
	{"kernel_write", kernel_write, SIGSEGV, 0},
	{"divide_zero", divide_zero, SIGFPE, 0},
	{"sigreturn_noncanonical", sigreturn_noncanonical, SIGSEGV, 0},
	{"syscall_at_top_page", run_syscall_at_top, SIGSEGV, 0},
};

extern const long ia32_nr_getpid, ia32_nr_first_bad;

// int 0x80 from 64-bit code: the 32-bit table, and r8 to r11, which carry
// nothing for a 32-bit call, read back as 0 rather than as what the kernel
// left in them; on the bad-number exit too.
static long int80_r8_r11(long nr, unsigned long r8_r11[4])
{
	register unsigned long r8 __asm__("r8") = 0x1111111111111111UL;
	register unsigned long r9 __asm__("r9") = 0x2222222222222222UL;
	register unsigned long r10 __asm__("r10") = 0x3333333333333333UL;
	register unsigned long r11 __asm__("r11") = 0x4444444444444444UL;
	long ret = nr;
	__asm__ volatile("int $0x80" : "+a"(ret), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11) : : "memory");
	r8_r11[0] = r8, r8_r11[1] = r9, r8_r11[2] = r10, r8_r11[3] = r11;
	return ret;
}

static void int80_from_64bit(void)
{
	static const struct {
		const char *name;
		const long *nr;
	} cases[] = {{"int80_64bit_getpid_r8_r11_zero", &ia32_nr_getpid},
		     {"int80_64bit_bad_number_r8_r11_zero", &ia32_nr_first_bad}};
	long pid = vt_syscall0(__NR_getpid);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned long r[4];
		long ret = int80_r8_r11(*cases[i].nr, r);
		long want = *cases[i].nr == ia32_nr_getpid ? pid : -ENOSYS;
		vt_result(cases[i].name, ret == want && !(r[0] | r[1] | r[2] | r[3]),
			  "ret %ld, r8 %lx r9 %lx r10 %lx r11 %lx", ret, r[0], r[1], r[2], r[3]);
	}
}

static void numbers_and_bases(void)
{
	int80_from_64bit();
	static const unsigned long bad_numbers[] = {-1UL, 303, 1UL << 63, 0x100000000UL + __NR_getpid};
	for (unsigned i = 0; i < sizeof(bad_numbers) / sizeof(bad_numbers[0]); i++) {
		char name[48];
		__builtin_snprintf(name, sizeof(name), "syscall_number_%lx", bad_numbers[i]);
		vt_expect_ret(name, vt_syscall0((long)bad_numbers[i]), -ENOSYS);
	}
	// Nothing was interrupted: there is nothing to restart.
	vt_expect_ret("restart_syscall_unasked", vt_syscall0(__NR_restart_syscall), -EINTR);
	for (unsigned i = 0; i < NADDRS; i++) {
		char name[48];
		__builtin_snprintf(name, sizeof(name), "arch_prctl_gs_%lx", kernel_addrs[i]);
		vt_expect_ret(name, vt_syscall2(__NR_arch_prctl, VT_ARCH_SET_GS, kernel_addrs[i]), -EPERM);
		__builtin_snprintf(name, sizeof(name), "arch_prctl_fs_%lx", kernel_addrs[i]);
		vt_expect_ret(name, vt_syscall2(__NR_arch_prctl, VT_ARCH_SET_FS, kernel_addrs[i]), -EPERM);
	}
}

// A GS base that fits 32 bits goes into a TLS descriptor (selector 0x6b)
// that addresses it; a larger one into the MSR with selector 0.
static volatile unsigned long gs_word = 0x5a5a1234;

static unsigned gs_selector(void)
{
	unsigned sel;
	__asm__ volatile("mov %%gs, %0" : "=r"(sel));
	return sel & 0xffff;
}

static void segment_bases(void)
{
	static const struct {
		const char *name;
		unsigned long base;
		unsigned sel;
	} rows[] = {
		{"arch_prctl_gs_4g_minus_1_by_descriptor", 0xffffffffUL, 0x6b},
		{"arch_prctl_gs_4g_by_msr", 0x100000000UL, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned long got = 0;
		long r = vt_syscall2(__NR_arch_prctl, VT_ARCH_SET_GS, rows[i].base);
		long g = vt_syscall2(__NR_arch_prctl, VT_ARCH_GET_GS, (long)&got);
		unsigned sel = gs_selector();
		vt_result(rows[i].name, r == 0 && g == 0 && got == rows[i].base && sel == rows[i].sel,
			  "%ld %ld base %lx sel %x", r, g, got, sel);
	}
	unsigned long word = 0;
	long r = vt_syscall2(__NR_arch_prctl, VT_ARCH_SET_GS, (long)&gs_word);
	if (r == 0)
		__asm__ volatile("mov %%gs:0, %0" : "=r"(word));
	vt_result("arch_prctl_gs_descriptor_addresses_base", (unsigned long)&gs_word <= 0xffffffffUL &&
		  word == 0x5a5a1234, "%ld word %lx", r, word);
	vt_syscall2(__NR_arch_prctl, VT_ARCH_SET_GS, 0);
	vt_expect_ret("arch_prctl_unknown_code", vt_syscall2(__NR_arch_prctl, 0x1005, 0), -EINVAL);
}

// Mode 2 makes RDTSC fault; the mode reads back and other values are refused.
static void rdtsc_in_mode_2(void)
{
	unsigned mode = 0;
	if (vt_syscall2(__NR_prctl, 26 /* PR_SET_TSC */, 2) || vt_syscall2(__NR_prctl, 25 /* PR_GET_TSC */, (long)&mode) ||
	    mode != 2)
		sys_exit(3);
	unsigned lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	sys_exit(4);
}

static void tsc_modes(void)
{
	expect_signal("tsc_mode_2_rdtsc_segv", rdtsc_in_mode_2, SIGSEGV, 0);
	vt_expect_ret("tsc_mode_3_einval", vt_syscall2(__NR_prctl, 26, 3), -EINVAL);
	unsigned mode = 0;
	long r = vt_syscall2(__NR_prctl, 25, (long)&mode);
	vt_result("tsc_mode_1_by_default", r == 0 && mode == 1, "%ld mode %u", r, mode);
}

// Without the capability only reading the whole log and asking its size
// are allowed.
static void syslog_rules(void)
{
	char buf[64];
	vt_expect_ret("syslog_read_unprivileged", vt_syscall3(__NR_syslog, SYSLOG_READ, buf, 64), -EPERM);
	vt_expect_ret("syslog_read_clear_unprivileged", vt_syscall3(__NR_syslog, SYSLOG_READ_CLEAR, buf, 64),
		      -EPERM);
	vt_expect_ret("syslog_clear_unprivileged", vt_syscall3(__NR_syslog, SYSLOG_CLEAR, 0, 0), -EPERM);
	vt_expect_ret("syslog_unread_unprivileged", vt_syscall3(__NR_syslog, SYSLOG_UNREAD, 0, 0), -EPERM);
	long n = vt_syscall3(__NR_syslog, SYSLOG_READ_ALL, buf, 64);
	vt_result("syslog_read_all_unprivileged", n > 0, "got %ld", n);
	n = vt_syscall3(__NR_syslog, SYSLOG_SIZE, 0, 0);
	vt_result("syslog_size_unprivileged", n > 0, "got %ld", n);
}

// As the privileged user: a reader of the consuming action that finds the
// log empty sleeps and a signal ends its wait.
static void syslog_reader_is_killable(void)
{
	char buf[512];
	while (vt_syscall3(__NR_syslog, SYSLOG_UNREAD, 0, 0) > 0)
		vt_syscall3(__NR_syslog, SYSLOG_READ, buf, sizeof(buf));
	long pid = sys_fork();
	if (pid == 0) {
		vt_syscall3(__NR_syslog, SYSLOG_READ, buf, sizeof(buf));
		sys_exit(3);
	}
	struct {
		long sec, nsec;
	} pause = {0, 200 * 1000 * 1000};
	vt_syscall2(__NR_nanosleep, &pause, 0);
	long k = vt_syscall2(__NR_kill, pid, SIGKILL);
	int status = 0;
	long w = wait_for(pid, &status);
	vt_result("syslog_wait_is_killable", k == 0 && w == pid && (status & 0x7f) == SIGKILL,
		  "kill %ld wait %ld status %x", k, w, status);
}

// An address space exec built has its descriptor-table lock ready.
static void ldt_after_exec(void)
{
	struct {
		unsigned int entry_number, base_addr, limit, flags;
	} desc = {0, 0, 0xfffff, 1 /* 32-bit */ | (1 << 4) /* page granular */};
	vt_expect_ret("modify_ldt_after_exec", vt_syscall3(__NR_modify_ldt, 1, &desc, sizeof(desc)), 0);
	char buf[16];
	vt_expect_ret("read_ldt_after_exec", vt_syscall3(__NR_modify_ldt, 0, buf, sizeof(buf)), 16);
	// A child starts with a copy of the table.
	long pid = sys_fork();
	if (!pid) {
		char mine[16] = {0};
		int same = vt_syscall3(__NR_modify_ldt, 0, mine, sizeof(mine)) == 16 && !memcmp(mine, buf, 8) && mine[5];
		sys_exit(same ? 0 : 1);
	}
	int status = -1;
	vt_expect_ret("ldt_copied_at_fork", wait_for(pid, &status) == pid ? status : -1, 0);
}

// Shared futexes on pages no file or process owns: the vsyscall page and
// an untouched read-only private page (the zero page).
static void futex_on_kernel_pages(void)
{
	enum { FUTEX_WAIT = 0, FUTEX_WAKE = 1 };
	vt_expect_ret("futex_wake_vsyscall_page",
		      vt_syscall6(__NR_futex, 0xffffffffff600000UL, FUTEX_WAKE, 1, 0, 0, 0), -EFAULT);
	long m = vt_syscall6(__NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct {
		long sec, nsec;
	} ms = {0, 1000 * 1000};
	vt_expect_ret("futex_wait_zero_page", vt_syscall6(__NR_futex, m, FUTEX_WAIT, 0, (long)&ms, 0, 0), -EFAULT);
	vt_syscall2(__NR_munmap, m, 4096);
}

// A data segment with a base of its own, loaded into DS (64-bit code runs
// on with it): the kernel's own accesses while it stays loaded, system
// calls and interrupts alike, must not move with that base.
static void ds_base_in_kernel(void)
{
	struct {
		unsigned int entry_number, base_addr, limit, flags;
	} desc = {0, 0x10000000, 0xfffff, 1 /* 32-bit */ | (1 << 4) /* page granular */};
	vt_expect_ret("ds_base_ldt_entry", vt_syscall3(__NR_modify_ldt, 1, &desc, sizeof(desc)), 0);
	int fds[2];
	if (vt_syscall1(__NR_pipe, fds) != 0) {
		vt_result("ds_base_pipe", 0, "pipe");
		return;
	}
	char buf[256];
	long bad = 0, pid = vt_syscall0(__NR_getpid);
	__asm__ volatile("movw %w0, %%ds" ::"r"(7) /* LDT entry 0, RPL 3 */);
	for (int i = 0; i < 2000; i++) {
		bad += vt_syscall3(__NR_write, fds[1], buf, sizeof(buf)) != sizeof(buf);
		bad += vt_syscall3(__NR_read, fds[0], buf, sizeof(buf)) != sizeof(buf);
		bad += vt_syscall0(__NR_getpid) != pid;
		vt_syscall0(__NR_sched_yield);
	}
	unsigned short ds;
	__asm__ volatile("movw %%ds, %0" : "=r"(ds));
	__asm__ volatile("movw %w0, %%ds" ::"r"(0));
	vt_syscall1(__NR_close, fds[0]);
	vt_syscall1(__NR_close, fds[1]);
	vt_result("ds_base_in_kernel", bad == 0 && ds == 7, "%ld failed calls, ds %x", bad, ds);
}

static void hostile_child(void)
{
	vt_expect_ret("setgid", vt_syscall1(__NR_setgid, UNPRIVILEGED), 0);
	vt_expect_ret("setuid", vt_syscall1(__NR_setuid, UNPRIVILEGED), 0);
	syslog_rules();
	futex_on_kernel_pages();
	kernel_pointers();
	strings_at_the_limit();
	nt_ac_flags();
	numbers_and_bases();
	segment_bases();
	tsc_modes();
	ds_base_in_kernel();
	for (unsigned i = 0; i < sizeof(hostile) / sizeof(hostile[0]); i++)
		expect_signal(hostile[i].name, hostile[i].fn, hostile[i].sig, hostile[i].alt);
	vt_result("still_running", vt_syscall0(__NR_getpid) > 0, "getpid");
	vt_end();
}

int main(void)
{
	ldt_after_exec();
	syslog_reader_is_killable();
	long pid = sys_fork();
	if (pid == 0)
		hostile_child();
	int status = -1;
	long w = wait_for(pid, &status);
	if (w != pid || status != 0)
		vt_printf("vt: hostile_child FAILED: wait %ld status %x\n", w, status);
	vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2, VT_REBOOT_CMD_RESTART, 0);
	for (;;)
		;
}
