// Signals from user space: handlers for faults and for sent signals with
// their records, masks and sigsuspend, the real-time queue and its limit,
// the alternate stack, FPU state across a handler, restart of a blocked
// read, SIGCHLD, job control, kill(-1) and strict secure computing.
// Every layout and number comes from the kernel's headers.
#include "asm/sigcontext.h"
#include "vorix/prctl.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define EINTR 4
#define EAGAIN 11
#define EINVAL 22
#define ENOMEM 12
#define EPERM 1
// The queue limit's slot in the limit table (vorix/resource.h, which is
// not C).
#define VT_RLIMIT_SIGPENDING 11
struct vt_rlimit {
	unsigned long cur, max;
};

void vt_restorer(void);
__asm__(".text\n.globl vt_restorer\nvt_restorer:\n\tmov $15, %eax\n\tsyscall\n\thlt\n");

static volatile int hits[65];
static volatile long last_addr, last_code, last_status, last_pid, last_value;
static volatile unsigned long handler_sp, handler_mask;

static long sigaction_raw(int sig, void (*h)(int, siginfo_t *, void *), unsigned long flags,
			  unsigned long mask)
{
	struct k_sigaction ka = {(void (*)(int))(void *)h, flags | SA_RESTORER | SA_SIGINFO, vt_restorer, mask};
	return vt_syscall4(__NR_rt_sigaction, sig, &ka, 0, 8);
}

static long mask_op(int how, unsigned long set, unsigned long *old)
{
	return vt_syscall4(__NR_rt_sigprocmask, how, &set, old, 8);
}

static unsigned long current_mask(void)
{
	unsigned long old = 0;
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, 0, &old, 8);
	return old;
}

static long self(void) { return vt_syscall0(__NR_getpid); }

#define BIT(sig) (1UL << ((sig) - 1))

// Faults: the handler skips the two-byte faulting instruction.
static void on_fault(int sig, siginfo_t *info, void *ctx)
{
	struct ucontext *uc = ctx;
	hits[sig]++;
	last_addr = (long)info->si_addr;
	last_code = info->si_code;
	uc->uc_mcontext.ip += 2;
}

static void on_signal(int sig, siginfo_t *info, void *ctx)
{
	(void)ctx;
	unsigned long sp;
	__asm__ volatile("mov %%rsp, %0" : "=r"(sp));
	hits[sig]++;
	handler_sp = sp;
	handler_mask = current_mask();
	last_code = info->si_code;
	last_pid = info->si_pid;
	last_status = info->si_status;
	last_value = info->si_int;
}

static void test_faults(void)
{
	sigaction_raw(SIGSEGV, on_fault, 0, 0);
	sigaction_raw(SIGFPE, on_fault, 0, 0);

	// movl (%rax), %eax at an unmapped address.
	__asm__ volatile("mov $0x1234, %%rax\n\t.byte 0x8b, 0x00" ::: "rax", "memory");
	vt_result("sigsegv_si_addr", hits[SIGSEGV] == 1 && last_addr == 0x1234 && last_code == 1,
		  "hits %d addr %lx code %ld", hits[SIGSEGV], (unsigned long)last_addr, (long)last_code);

	unsigned long ip;
	__asm__ volatile("lea 1f(%%rip), %0\n\t"
			 "xor %%edx, %%edx\n\tmov $1, %%eax\n\txor %%ecx, %%ecx\n"
			 "1:\t.byte 0xf7, 0xf9\n"	/* idivl %ecx */
			 : "=&r"(ip)::"rax", "rcx", "rdx");
	vt_result("sigfpe_intdiv", hits[SIGFPE] == 1 && last_code == 1 && (unsigned long)last_addr == ip,
		  "hits %d code %ld addr %lx ip %lx", hits[SIGFPE], (long)last_code,
		  (unsigned long)last_addr, ip);
}

static void test_masks(void)
{
	unsigned long pending = 0;

	sigaction_raw(SIGUSR1, on_signal, 0, 0);
	mask_op(SIG_BLOCK, BIT(SIGUSR1), 0);
	vt_syscall2(__NR_kill, self(), SIGUSR1);
	vt_syscall2(__NR_kill, self(), SIGUSR1);
	vt_syscall2(__NR_rt_sigpending, &pending, 8);
	vt_result("blocked_stays_pending", hits[SIGUSR1] == 0 && (pending & BIT(SIGUSR1)),
		  "hits %d pending %lx", hits[SIGUSR1], pending);
	mask_op(SIG_UNBLOCK, BIT(SIGUSR1), 0);
	vt_result("standard_signals_merge", hits[SIGUSR1] == 1 && last_code == SI_USER &&
		  last_pid == self(), "hits %d code %ld pid %ld", hits[SIGUSR1], (long)last_code,
		  (long)last_pid);
	vt_result("handler_blocks_its_signal", (handler_mask & BIT(SIGUSR1)) != 0, "mask %lx",
		  handler_mask);
	vt_expect_ret("sigprocmask_bad_how", mask_op(3, BIT(SIGUSR2), 0), -EINVAL);
	vt_result("kill_stop_unblockable", (mask_op(SIG_BLOCK, BIT(SIGKILL) | BIT(SIGSTOP), 0),
					     (current_mask() & (BIT(SIGKILL) | BIT(SIGSTOP))) == 0),
		  "mask %lx", current_mask());
	struct k_sigaction ka = {SIG_IGN, 0, 0, 0};
	vt_expect_ret("sigaction_sigkill", vt_syscall4(__NR_rt_sigaction, SIGKILL, &ka, 0, 8), -EINVAL);
	vt_expect_ret("sigaction_setsize", vt_syscall4(__NR_rt_sigaction, SIGUSR1, 0, &ka, 4), -EINVAL);

	// sigsuspend: the handler runs with the temporary mask, the old one
	// comes back, and the call reports EINTR.
	sigaction_raw(SIGUSR2, on_signal, 0, 0);
	mask_op(SIG_SETMASK, BIT(SIGUSR2) | BIT(SIGTERM), 0);
	vt_syscall2(__NR_kill, self(), SIGUSR2);
	unsigned long temp = BIT(SIGTERM) | BIT(SIGHUP);
	long r = vt_syscall2(__NR_rt_sigsuspend, &temp, 8);
	vt_result("sigsuspend", r == -EINTR && hits[SIGUSR2] == 1 &&
		  handler_mask == (temp | BIT(SIGUSR2)) && current_mask() == (BIT(SIGUSR2) | BIT(SIGTERM)),
		  "ret %ld hits %d handler mask %lx mask %lx", r, hits[SIGUSR2], handler_mask,
		  current_mask());
	mask_op(SIG_SETMASK, 0, 0);
}

static void test_rt_queue(void)
{
	const int sig = SIGRTMIN + 1;
	struct timespec_raw {
		long sec, nsec;
	} zero = {0, 0};
	siginfo_t info;
	int order_ok = 1;

	mask_op(SIG_BLOCK, BIT(sig), 0);
	for (int i = 1; i <= 3; i++) {
		siginfo_t q = {0};
		q.si_signo = sig;
		q.si_code = SI_QUEUE;
		q.si_int = i;
		vt_syscall3(__NR_rt_sigqueueinfo, self(), sig, &q);
	}
	for (int i = 1; i <= 3; i++) {
		long got = vt_syscall4(__NR_rt_sigtimedwait, &(unsigned long){BIT(sig)}, &info, &zero, 8);
		if (got != sig || info.si_int != i || info.si_code != SI_QUEUE)
			order_ok = 0;
	}
	vt_result("rt_queue_order", order_ok, "values out of order");
	vt_expect_ret("sigtimedwait_nothing",
		      vt_syscall4(__NR_rt_sigtimedwait, &(unsigned long){BIT(sig)}, &info, &zero, 8), -EAGAIN);

	siginfo_t bad = {0};
	bad.si_code = 1;
	vt_expect_ret("sigqueue_kernel_code", vt_syscall3(__NR_rt_sigqueueinfo, self(), sig, &bad), -EPERM);

	// At the per-user limit a queued real-time signal is refused.
	struct vt_rlimit old, none = {0, 0};
	vt_syscall2(__NR_getrlimit, VT_RLIMIT_SIGPENDING, &old);
	vt_syscall2(__NR_setrlimit, VT_RLIMIT_SIGPENDING, &none);
	siginfo_t q = {0};
	q.si_signo = sig;
	q.si_code = SI_QUEUE;
	vt_expect_ret("rt_queue_limit", vt_syscall3(__NR_rt_sigqueueinfo, self(), sig, &q), -EAGAIN);
	vt_syscall2(__NR_setrlimit, VT_RLIMIT_SIGPENDING, &old);
	mask_op(SIG_UNBLOCK, BIT(sig), 0);
}

static char altstack[65536] __attribute__((aligned(16)));

static void on_alt(int sig, siginfo_t *info, void *ctx)
{
	(void)info;
	(void)ctx;
	stack_t cur, other = {altstack, 0, sizeof(altstack)};
	unsigned long sp;
	__asm__ volatile("mov %%rsp, %0" : "=r"(sp));
	handler_sp = sp;
	vt_syscall2(__NR_sigaltstack, 0, &cur);
	last_status = cur.ss_flags;
	last_code = vt_syscall2(__NR_sigaltstack, &other, 0);
	hits[sig]++;
}

static void test_altstack(void)
{
	stack_t small = {altstack, 0, 2047}, ss = {altstack, 0, sizeof(altstack)};

	vt_expect_ret("sigaltstack_too_small", vt_syscall2(__NR_sigaltstack, &small, 0), -ENOMEM);
	vt_expect_ret("sigaltstack_set", vt_syscall2(__NR_sigaltstack, &ss, 0), 0);
	sigaction_raw(SIGWINCH, on_alt, SA_ONSTACK, 0);
	vt_syscall2(__NR_kill, self(), SIGWINCH);
	unsigned long base = (unsigned long)altstack;
	vt_result("handler_on_altstack", hits[SIGWINCH] == 1 && handler_sp > base &&
		  handler_sp < base + sizeof(altstack) && last_status == SS_ONSTACK && last_code == -EPERM,
		  "sp %lx flags %ld set %ld", handler_sp, (long)last_status, (long)last_code);
	stack_t off = {0, SS_DISABLE, 0};
	vt_syscall2(__NR_sigaltstack, &off, 0);
}

// The frame as the handler sees it, and what sigreturn takes back from it.
static volatile unsigned long frame_word8, seen_cs, seen_flags;
static volatile int edit_mode;

static volatile unsigned long seen_ctx, seen_info, seen_fpstate;

static void on_frame(int sig, siginfo_t *info, void *ctx)
{
	struct ucontext *uc = ctx;
	frame_word8 = (unsigned long)__builtin_frame_address(0);
	seen_ctx = (unsigned long)ctx;
	seen_info = (unsigned long)info;
	seen_fpstate = uc->uc_mcontext.fpstate;
	seen_cs = uc->uc_mcontext.cs;
	seen_flags = uc->uc_mcontext.flags;
	if (edit_mode == 1)
		uc->uc_mcontext.flags |= 0x3000 | 0x200 | 0x400;	/* IOPL, IF, DF */
	if (edit_mode == 2)
		uc->uc_mcontext.cs = 0x10 & ~3;	/* kernel code selector: must not stick */
	hits[sig]++;
}

static void on_bare(int sig, siginfo_t *info, void *ctx)
{
	(void)sig;
	(void)info;
	(void)ctx;
	vt_syscall1(__NR_exit, 3);
}

static void on_count(int sig, siginfo_t *info, void *ctx)
{
	(void)info;
	(void)ctx;
	hits[sig]++;
}

// Takes itself again and again on a small alternate stack.
static volatile int nest_depth;

static void on_nest(int sig, siginfo_t *info, void *ctx)
{
	(void)info;
	(void)ctx;
	if (++nest_depth < 8)
		vt_syscall2(__NR_kill, self(), sig);
}

static void test_frame(void)
{
	unsigned long flags;

	sigaction_raw(SIGPROF, on_frame, 0, 0);
	edit_mode = 0;
	__asm__ volatile("fldz\n\tfstp %%st(0)" ::: "memory");	/* the frame carries an FPU block */
	vt_syscall2(__NR_kill, self(), SIGPROF);
	vt_result("frame_cs_user", hits[SIGPROF] == 1 && seen_cs == 0x33, "cs %lx", seen_cs);
	// uc is frame + 8, which is 16-byte aligned as after a call; info and
	// the FPU block lie above it.
	unsigned long frame = seen_ctx - 8;
	vt_result("frame_layout", (seen_ctx & 15) == 0 && seen_info == frame + 312 &&
		  (seen_fpstate & 63) == 0 && seen_fpstate >= frame + SIGFRAME_SIZE,
		  "uc %lx info %lx fpstate %lx", seen_ctx, seen_info, seen_fpstate);

	// IOPL and IF are the kernel's: edits of them are dropped; DF is the
	// task's and comes back.
	edit_mode = 1;
	vt_syscall2(__NR_kill, self(), SIGPROF);
	__asm__ volatile("pushf\n\tpop %0\n\tcld" : "=r"(flags));
	vt_result("sigreturn_flags", (flags & 0x3000) == 0 && (flags & 0x200) && (flags & 0x400),
		  "flags %lx", flags);

	// A kernel cs in the frame comes back with user privilege (0x13), a
	// selector user mode cannot run in: the task dies of SIGSEGV instead
	// of running kernel code.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		struct k_sigaction dfl = {SIG_DFL, 0, 0, 0};
		vt_syscall4(__NR_rt_sigaction, SIGSEGV, &dfl, 0, 8);
		edit_mode = 2;
		vt_syscall2(__NR_kill, self(), SIGPROF);
		vt_syscall1(__NR_exit, 0);
	}
	int status = 0;
	long w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("sigreturn_forces_user_cs", w == pid && (status & 0x7f) == SIGSEGV, "wait %ld status %x",
		  w, status);
	edit_mode = 0;

	// A nested frame that would run off the bottom of the alternate stack
	// kills the task instead of landing below it.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		stack_t ss = {altstack + sizeof(altstack) - 2048, 0, 2048};
		struct k_sigaction dfl = {SIG_DFL, 0, 0, 0};
		vt_syscall4(__NR_rt_sigaction, SIGSEGV, &dfl, 0, 8);
		vt_syscall2(__NR_sigaltstack, &ss, 0);
		sigaction_raw(SIGUSR2, on_nest, SA_ONSTACK | SA_NODEFER, 0);
		vt_syscall2(__NR_kill, self(), SIGUSR2);
		vt_syscall1(__NR_exit, 0);
	}
	status = 0;
	w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("altstack_overflow_sigsegv", w == pid && (status & 0x7f) == SIGSEGV, "wait %ld status %x",
		  w, status);
}

// The handler starts with a fresh FPU state and its own changes vanish
// at sigreturn; a frame whose FPU pointer was cleared discards the state.
static volatile unsigned long fpu_seen[2];
static volatile unsigned int fpu_seen_mxcsr;
static volatile int fpu_drop;

static void on_fpu(int sig, siginfo_t *info, void *ctx)
{
	(void)info;
	__asm__ volatile("movdqu %%xmm0, %0\n\tstmxcsr %1" : "=m"(fpu_seen), "=m"(fpu_seen_mxcsr));
	__asm__ volatile("pcmpeqd %%xmm0, %%xmm0\n\tpcmpeqd %%xmm1, %%xmm1" ::: "xmm0", "xmm1");
	if (fpu_drop)
		((struct ucontext *)ctx)->uc_mcontext.fpstate = 0;
	hits[sig]++;
}

static void fpu_round(const unsigned long in[2], unsigned long out[2], unsigned int *mxcsr)
{
	long nr = __NR_kill;
	unsigned int mx_in = 0x3f80;
	__asm__ volatile("ldmxcsr %[mi]\n\t"
			 "movdqu %[in], %%xmm0\n\t"
			 "syscall\n\t"
			 "movdqu %%xmm0, %[out]\n\t"
			 "stmxcsr %[mo]"
			 : [out] "=m"(*(unsigned long(*)[2])out), [mo] "=m"(*mxcsr), "+a"(nr)
			 : [in] "m"(*(const unsigned long(*)[2])in), [mi] "m"(mx_in), "D"(self()), "S"(SIGURG)
			 : "rcx", "r11", "xmm0", "memory");
	unsigned int dflt = 0x1f80;
	__asm__ volatile("ldmxcsr %0" ::"m"(dflt));
}

static void test_fpu(void)
{
	unsigned long in[2] = {0x0123456789abcdefUL, 0xfedcba9876543210UL}, out[2];
	unsigned int mx = 0;

	sigaction_raw(SIGURG, on_fpu, 0, 0);
	fpu_round(in, out, &mx);
	vt_result("fpu_across_handler", hits[SIGURG] == 1 && out[0] == in[0] && out[1] == in[1] && mx == 0x3f80,
		  "hits %d xmm0 %lx:%lx mxcsr %x", hits[SIGURG], out[0], out[1], mx);
	vt_result("fpu_handler_starts_fresh", fpu_seen[0] == 0 && fpu_seen[1] == 0 && fpu_seen_mxcsr == 0x1f80,
		  "xmm0 %lx:%lx mxcsr %x", fpu_seen[0], fpu_seen[1], fpu_seen_mxcsr);
	fpu_drop = 1;
	fpu_round(in, out, &mx);
	fpu_drop = 0;
	vt_result("fpu_null_fpstate_discards", out[0] == 0 && out[1] == 0 && mx == 0x1f80, "xmm0 %lx:%lx mxcsr %x",
		  out[0], out[1], mx);
}

// The FPU block of a frame: 64-byte aligned above the frame; with XSAVE
// its software bytes describe it, and a handler that spoils them (a save
// size below the header's end) gets x87/SSE back but the AVX state reset.
static volatile unsigned long fb_frame, fb_fp;
static volatile unsigned int fb_ext, fb_size, fb_magic2;
static volatile unsigned long fb_bv;
static volatile int fb_spoil;
static unsigned char *fb_page;

static void on_fpblock(int sig, siginfo_t *info, void *ctx)
{
	struct ucontext *uc = ctx;
	unsigned char *fp = (unsigned char *)uc->uc_mcontext.fpstate;
	(void)info;
	fb_frame = (unsigned long)uc;
	fb_fp = (unsigned long)fp;
	hits[sig]++;
	if (!fp)
		return;
	unsigned int *sw = (unsigned int *)(fp + 464);
	if (sw[0] == 0x46505853) {
		fb_ext = sw[1];
		fb_size = sw[4];
		fb_magic2 = *(unsigned int *)(fp + sw[1] - 4);
		fb_bv = *(unsigned long *)(fp + 512);
		if (fb_spoil == 1)
			sw[4] = 575;
		if (fb_spoil == 3) {
			/* the image alone, 512 bytes at the end of a mapping */
			unsigned char *copy = fb_page + 4096 - 512;
			unsigned long n = 512;
			unsigned char *src = fp, *dst = copy;
			__asm__ volatile("rep movsb" : "+S"(src), "+D"(dst), "+c"(n) : : "memory");
			*(unsigned int *)(copy + 464) = 0;
			uc->uc_mcontext.fpstate = (unsigned long)copy;
		}
		if (fb_spoil == 2) {
			/* a block said to end inside its own header */
			sw[1] = 576;
			*(unsigned int *)(fp + 572) = 0x46505845;
		}
	}
}

static void fpblock_round(int spoil, unsigned long upper[2], unsigned long lower[2])
{
	long nr = __NR_kill;
	fb_spoil = spoil;
	__asm__ volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0\n\t"
			 "syscall\n\t"
			 "vextractf128 $1, %%ymm0, %[up]\n\t"
			 "movdqu %%xmm0, %[lo]\n\t"
			 "vzeroupper"
			 : [up] "=m"(*(unsigned long(*)[2])upper), [lo] "=m"(*(unsigned long(*)[2])lower), "+a"(nr)
			 : "D"(self()), "S"(SIGURG)
			 : "rcx", "r11", "xmm0", "memory");
}

static void test_fpu_block(void)
{
	unsigned int a, b, c, d;
	__asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
	if (!((c >> 27) & 1) || !((c >> 28) & 1))
		return;	/* no OS-enabled AVX: the frame has no extended state */
	unsigned long up[2], lo[2];
	sigaction_raw(SIGURG, on_fpblock, 0, 0);
	hits[SIGURG] = 0;
	fpblock_round(0, up, lo);
	__asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0xd), "c"(0));
	vt_result("fpu_block_in_frame", hits[SIGURG] == 1 && fb_fp && !(fb_fp & 63) && fb_fp > fb_frame &&
		  fb_ext == b + 4 && fb_size == b && fb_magic2 == 0x46505845 && (fb_bv & 7) == 7,
		  "fp %lx frame %lx ext %u size %u magic2 %x bv %lx", fb_fp, fb_frame, fb_ext, fb_size,
		  fb_magic2, fb_bv);
	vt_result("fpu_block_avx_kept", up[0] == ~0UL && up[1] == ~0UL && lo[0] == ~0UL, "upper %lx:%lx",
		  up[0], up[1]);
	fpblock_round(1, up, lo);
	vt_result("fpu_block_spoilt_resets_avx", up[0] == 0 && up[1] == 0 && lo[0] == ~0UL && lo[1] == ~0UL,
		  "upper %lx:%lx lower %lx:%lx", up[0], up[1], lo[0], lo[1]);
	fpblock_round(2, up, lo);
	vt_result("fpu_block_short_extent_resets_avx", up[0] == 0 && up[1] == 0 && lo[0] == ~0UL,
		  "upper %lx:%lx", up[0], up[1]);
	// A frame of the legacy image only, its end the end of the mapping.
	fb_page = (unsigned char *)vt_syscall6(__NR_mmap, 0, 8192, 3, 0x22, -1, 0);
	vt_syscall2(__NR_munmap, fb_page + 4096, 4096);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		fpblock_round(3, up, lo);
		vt_syscall1(__NR_exit, up[0] == 0 && up[1] == 0 && lo[0] == ~0UL && lo[1] == ~0UL ? 0 : 1);
	}
	int status = 0;
	long w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("fpu_block_legacy_image_at_mapping_end", w == pid && status == 0, "status %x", status);
}

static void test_calls(void)
{
	// personality: the query changes nothing; an unknown number is kept.
	long old = vt_syscall1(__NR_personality, 0xffffffffUL);
	vt_expect_ret("personality_set", vt_syscall1(__NR_personality, 8), old);
	vt_expect_ret("personality_query", vt_syscall1(__NR_personality, 0xffffffffUL), 8);
	vt_syscall1(__NR_personality, old);

	// setns: a descriptor that is not a namespace file, and none at all.
	long fd = vt_syscall3(__NR_open, "/init", 0, 0);
	vt_expect_ret("setns_not_namespace", vt_syscall2(__NR_setns, 0x737475, fd), -EINVAL);
	vt_syscall1(__NR_close, fd);
	vt_expect_ret("setns_bad_fd", vt_syscall2(__NR_setns, 0, 999), -9);

	// Secure computing: option 21 reads the mode, 22 accepts only 1.
	vt_expect_ret("seccomp_get_off", vt_syscall2(__NR_prctl, 21, 0), 0);
	vt_expect_ret("seccomp_bad_mode", vt_syscall2(__NR_prctl, 22, 2), -EINVAL);
	vt_expect_ret("seccomp_bad_mode_leaves_it_off", vt_syscall2(__NR_prctl, 21, 0), 0);

	// The reboot call checks its magic before anything else happens.
	vt_expect_ret("reboot_bad_magic", vt_syscall4(__NR_reboot, 0xfee1deadL, 1, 0x01234567L, 0),
		      -EINVAL);
	vt_expect_ret("reboot_bad_cmd", vt_syscall4(__NR_reboot, VT_REBOOT_MAGIC1, VT_REBOOT_MAGIC2, 0x1234,
						     0), -EINVAL);
}

static long wait_status(long pid, int *status)
{
	return vt_syscall4(__NR_wait4, pid, status, 0, 0);
}

static void test_children(void)
{
	int status = 0;
	long pid;

	// SIGCHLD with the child's status.
	sigaction_raw(SIGCHLD, on_signal, 0, 0);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, 3);
	while (!hits[SIGCHLD])
		vt_syscall0(__NR_sched_yield);
	vt_result("sigchld_record", last_code == CLD_EXITED && last_pid == pid && last_status == 3,
		  "code %ld pid %ld status %ld", (long)last_code, (long)last_pid, (long)last_status);
	wait_status(pid, &status);

	// A read on an empty pipe restarts after a SA_RESTART handler.
	int fds[2];
	vt_syscall1(__NR_pipe, fds);
	sigaction_raw(SIGALRM, on_signal, SA_RESTART, 0);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getppid), SIGALRM);
		for (int i = 0; i < 50; i++)
			vt_syscall0(__NR_sched_yield);
		vt_syscall3(__NR_write, fds[1], "x", 1);
		vt_syscall1(__NR_exit, 0);
	}
	char c = 0;
	long n = vt_syscall3(__NR_read, fds[0], &c, 1);
	vt_result("sa_restart_pipe_read", n == 1 && c == 'x' && hits[SIGALRM] == 1, "read %ld hits %d",
		  n, hits[SIGALRM]);
	wait_status(pid, &status);

	// Without SA_RESTART the same read reports the interruption.
	struct k_sigaction plain = {(void (*)(int))(void *)on_signal, SA_RESTORER | SA_SIGINFO,
				    vt_restorer, 0};
	vt_syscall4(__NR_rt_sigaction, SIGALRM, &plain, 0, 8);
	// The child keeps signalling, so that one signal finds the read asleep.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long parent = vt_syscall0(__NR_getppid);
		for (;;) {
			for (int i = 0; i < 5; i++)
				vt_syscall0(__NR_sched_yield);
			vt_syscall2(__NR_kill, parent, SIGALRM);
		}
	}
	n = vt_syscall3(__NR_read, fds[0], &c, 1);
	vt_expect_ret("read_interrupted", n, -EINTR);
	vt_syscall2(__NR_kill, pid, SIGKILL);
	wait_status(pid, &status);

	// A 64-bit handler without a restorer is never entered.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// Were it entered, it would exit: a return into nowhere would
		// give SIGSEGV too.
		struct k_sigaction bare = {(void (*)(int))(void *)on_bare, SA_SIGINFO, 0, 0};
		struct k_sigaction dfl = {SIG_DFL, 0, 0, 0};
		vt_syscall4(__NR_rt_sigaction, SIGSEGV, &dfl, 0, 8);
		vt_syscall4(__NR_rt_sigaction, SIGUSR1, &bare, 0, 8);
		vt_syscall2(__NR_kill, self(), SIGUSR1);
		vt_syscall1(__NR_exit, 0);
	}
	long w0 = wait_status(pid, &status);
	vt_result("no_restorer_segv", w0 == pid && (status & 0x7f) == SIGSEGV, "wait %ld status %x", w0,
		  status);

	// A frame that fails after its FPU block was written (no restorer) is
	// never entered; the SIGSEGV handler that follows returns the task to
	// its own FPU state.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		struct k_sigaction bare = {(void (*)(int))(void *)on_bare, SA_SIGINFO, 0, 0};
		int segv0 = hits[SIGSEGV];
		sigaction_raw(SIGSEGV, on_count, 0, 0);
		vt_syscall4(__NR_rt_sigaction, SIGUSR1, &bare, 0, 8);
		unsigned long in[2] = {0x0123456789abcdefUL, 0xfedcba9876543210UL}, out[2] = {0, 0};
		long nr = __NR_kill;
		__asm__ volatile("movdqu %[in], %%xmm0\n\t"
				 "syscall\n\t"
				 "movdqu %%xmm0, %[out]"
				 : [out] "=m"(out), "+a"(nr)
				 : [in] "m"(in), "D"(self()), "S"(SIGUSR1)
				 : "rcx", "r11", "xmm0", "memory");
		vt_syscall1(__NR_exit, (hits[SIGSEGV] != segv0 + 1) | (out[0] != in[0] || out[1] != in[1]) << 1);
	}
	w0 = wait_status(pid, &status);
	vt_result("failed_frame_keeps_fpu", w0 == pid && status == 0, "wait %ld status %x", w0, status);

	// Job control: a stopped process group continues.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall2(__NR_setpgid, 0, 0);
		for (;;)
			vt_syscall0(__NR_pause);
	}
	vt_syscall2(__NR_setpgid, pid, pid);
	vt_syscall2(__NR_kill, -pid, SIGSTOP);
	long w = vt_syscall4(__NR_wait4, pid, &status, 2 /* WUNTRACED */, 0);
	vt_result("job_stop", w == pid && (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == SIGSTOP,
		  "wait %ld status %x", w, status);
	// A wait takes the report: the same stop is not told twice.
	long again_stop = vt_syscall4(__NR_wait4, pid, &status, 2 /* WUNTRACED */ | 1 /* WNOHANG */, 0);
	// Each change is told by SIGCHLD too, the continue by the child's first
	// thread back. That report reads the continue flag a WCONTINUED wait
	// clears (and says stopped if the wait came first), so it is awaited
	// before the wait.
	struct {
		long s, ns;
	} tick = {0, 10000000};
	for (int i = 0; i < 300 && last_code != CLD_STOPPED; i++)
		vt_syscall2(__NR_nanosleep, &tick, 0);
	vt_result("job_stop_sigchld", last_code == CLD_STOPPED && last_pid == pid && last_status == SIGSTOP,
		  "code %ld pid %ld status %ld", (long)last_code, (long)last_pid, (long)last_status);
	vt_syscall2(__NR_kill, -pid, SIGCONT);
	for (int i = 0; i < 300 && last_code != CLD_CONTINUED; i++)
		vt_syscall2(__NR_nanosleep, &tick, 0);
	vt_result("job_continue_sigchld", last_code == CLD_CONTINUED && last_pid == pid && last_status == SIGCONT,
		  "code %ld pid %ld status %ld", (long)last_code, (long)last_pid, (long)last_status);
	w = vt_syscall4(__NR_wait4, pid, &status, 8 /* WCONTINUED */, 0);
	vt_result("job_continue", w == pid && status == 0xffff, "wait %ld status %x", w, status);
	long again_cont = vt_syscall4(__NR_wait4, pid, &status, 8 /* WCONTINUED */ | 1 /* WNOHANG */, 0);
	vt_result("job_changes_told_once", again_stop == 0 && again_cont == 0, "stop again %ld continue again %ld",
		  again_stop, again_cont);
	vt_syscall2(__NR_kill, pid, SIGKILL);
	w = wait_status(pid, &status);
	vt_result("job_killed", w == pid && (status & 0x7f) == SIGKILL, "wait %ld status %x", w, status);

	// kill(-1) reaches every process but the caller and pid 1.
	long kids[2];
	for (int i = 0; i < 2; i++) {
		kids[i] = vt_syscall0(__NR_fork);
		if (kids[i] == 0)
			for (;;)
				vt_syscall0(__NR_pause);
	}
	sigaction_raw(SIGTERM, on_signal, 0, 0);	/* the caller is spared */
	vt_expect_ret("kill_minus_one", vt_syscall2(__NR_kill, -1, SIGTERM), 0);
	int killed = 0;
	for (int i = 0; i < 2; i++)
		if (wait_status(kids[i], &status) == kids[i] && (status & 0x7f) == SIGTERM)
			killed++;
	vt_result("kill_minus_one_reached_all", killed == 2 && hits[SIGTERM] == 0, "killed %d hits %d",
		  killed, hits[SIGTERM]);

	// Strict secure computing: a forbidden call kills.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall2(__NR_prctl, 22, 1);
		vt_syscall3(__NR_write, 1, "", 0);
		vt_syscall0(__NR_getpid);
		vt_syscall1(__NR_exit, 0);
	}
	w = wait_status(pid, &status);
	vt_result("seccomp_strict_kills", w == pid && (status & 0x7f) == SIGKILL, "wait %ld status %x", w,
		  status);
	// exit_group is not among the calls let through.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall2(__NR_prctl, 22, 1);
		vt_syscall1(__NR_exit_group, 0);
		vt_syscall1(__NR_exit, 0);
	}
	w = wait_status(pid, &status);
	vt_result("seccomp_strict_exit_group_kills", w == pid && (status & 0x7f) == SIGKILL, "wait %ld status %x",
		  w, status);
	// Read, write, the signal return and exit go through; the time-stamp
	// counter faults from the switch on.
	int sc_pipe[2];
	vt_syscall1(__NR_pipe, sc_pipe);
	vt_syscall3(__NR_write, sc_pipe[1], "x", 1);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char c = 0;
		sigaction_raw(SIGSEGV, on_fault, 0, 0);
		hits[SIGSEGV] = 0;
		long on = vt_syscall2(__NR_prctl, 22, 1);
		long rd = vt_syscall3(__NR_read, sc_pipe[0], &c, 1);
		long wr = vt_syscall3(__NR_write, sc_pipe[1], "", 0);
		__asm__ volatile("rdtsc" ::: "eax", "edx");
		vt_syscall1(__NR_exit, on == 0 && rd == 1 && c == 'x' && wr == 0 ? 40 + hits[SIGSEGV] : 50);
	}
	w = wait_status(pid, &status);
	vt_result("seccomp_strict_allowed_calls_and_tsc_fault", w == pid && status == 41 << 8, "wait %ld status %x",
		  w, status);
	vt_syscall1(__NR_close, sc_pipe[0]);
	vt_syscall1(__NR_close, sc_pipe[1]);
}

// A parent that asked for fault notices gets SIGUSR1 from a child dying
// of a fault, before the child is gone; a death by SIGTERM sends none.
static void test_fault_notify(void)
{
	int status = 0;
	sigaction_raw(SIGUSR1, on_signal, 0, 0);
	long r = vt_syscall2(__NR_prctl, PR_SET_FAULT_NOTIFY, 0);
	hits[SIGUSR1] = 0;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		*(volatile int *)0 = 1;
		vt_syscall1(__NR_exit, 0);
	}
	while (wait_status(pid, &status) == -EINTR)
		;
	int faulted = hits[SIGUSR1];
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGTERM);
		vt_syscall1(__NR_exit, 0);
	}
	while (wait_status(pid, &status) == -EINTR)
		;
	vt_result("fault_notify_parent", r == 0 && faulted == 1 && hits[SIGUSR1] == 1,
		  "prctl %ld faulted %d after SIGTERM %d", r, faulted, hits[SIGUSR1]);
}

int main(void)
{
	test_faults();
	test_masks();
	test_rt_queue();
	test_altstack();
	test_fpu();
	test_fpu_block();
	test_frame();
	test_calls();
	test_children();
	test_fault_notify();
	vt_end();
}
