// A freestanding i386 tracer of its own 32-bit child: the 32-bit user
// area and register set, memory words, system-call stops with a changed
// result, refused writes, and the exit. Numbers from asm/unistd_32.h.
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

// The 32-bit register layout: bx cx dx si di bp ax ds es fs gs orig_ax ip cs flags sp ss.
struct regs32 {
	u32 bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
enum { OFF_AX = 24, OFF_ORIG_AX = 44, OFF_CS = 52, OFF_FLAGS = 56, OFF_SS = 64, OFF_DR0 = 252, OFF_DR6 = 276, OFF_DR7 = 280 };

static volatile u32 word = 0x1111;

static long pt(long req, long pid, long addr, long data) { return sys(__NR_ptrace, req, pid, addr, data); }
static int stopsig(int st) { return (st & 0xff) == 0x7f ? (st >> 8) & 0xffff : -1; }

int main(void)
{
	int st = 0;
	long pid = sys(__NR_fork, 0, 0, 0, 0);
	if (pid == 0) {
		pt(0, 0, 0, 0);
		sys(__NR_kill, sys(__NR_getpid, 0, 0, 0, 0), 19, 0, 0);
		long r = sys(__NR_getpid, 0, 0, 0, 0);
		sys(__NR_exit, r == 12345 ? (long)word : 90, 0, 0, 0);
	}
	sys(__NR_waitpid, pid, &st, 0, 0);
	result("trace32_sigstop", stopsig(st) == 19, st);

	struct regs32 r;
	long ret = pt(12, pid, 0, (long)&r);
	result("trace32_getregs", ret == 0 && r.orig_ax == __NR_kill && r.cs == 0x23, (long)r.orig_ax);
	u32 v = 0;
	pt(3, pid, OFF_CS, (long)&v);
	result("trace32_peekuser_cs", v == 0x23, v);

	static const struct {
		const char *name;
		long req, off, data, want;
	} cases[] = {
		{"trace32_peek_past_area", 3, 288, 0, -5},
		{"trace32_peek_misaligned", 3, 282, 0, -5},
		{"trace32_peek_end_reads_zero", 3, 284, 0, 0},
		{"trace32_peek_unused_reads_zero", 3, 100, 0, 0},
		{"trace32_poke_ss_null", 6, OFF_SS, 0, -5},
		{"trace32_poke_cs_kernel", 6, OFF_CS, 0x10, -5},
		{"trace32_poke_dr7_io", 6, OFF_DR7, 0x00020001, -5},
		{"trace32_poke_dr6", 6, OFF_DR6, 0x0f, 0},
		{"trace32_poke_flags", 6, OFF_FLAGS, 0x3000 | 0x1, 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		u32 out = 0xdeadbeef;
		long d = cases[i].req == 3 ? (long)&out : cases[i].data;
		ret = pt(cases[i].req, pid, cases[i].off, d);
		result(cases[i].name, ret == cases[i].want && (cases[i].req != 3 || ret || out == 0), ret);
	}
	pt(3, pid, OFF_DR6, (long)&v);
	result("trace32_peek_dr6", v == 0x0f, v);

	// A breakpoint's 4 bytes stay below the 32-bit limit, which the
	// tracer's own 3 GB personality bit lowers.
	static const struct {
		const char *name;
		long personality, addr, want;
	} drs[] = {
		{"trace32_dr0_last", 0, 0xffffdffcL, 0},
		{"trace32_dr0_past_limit", 0, 0xffffdffdL, -5},
		{"trace32_dr0_tracer_3g_past_limit", 0x8000000, 0xbffffffdL, -5},
		{"trace32_dr0_tracer_3g_last", 0x8000000, 0xbffffffcL, 0},
	};
	for (unsigned i = 0; i < sizeof(drs) / sizeof(drs[0]); i++) {
		sys(__NR_personality, drs[i].personality, 0, 0, 0);
		ret = pt(6, pid, OFF_DR0, drs[i].addr);
		result(drs[i].name, ret == drs[i].want, ret);
	}
	sys(__NR_personality, 0, 0, 0, 0);
	pt(6, pid, OFF_DR0, 0);
	pt(3, pid, OFF_FLAGS, (long)&v);
	result("trace32_flags_kept_if_no_iopl", (v & 0x3201) == 0x201, v);

	v = 0;
	ret = pt(2, pid, (long)&word, (long)&v);
	result("trace32_peekdata", ret == 0 && v == 0x1111, v);
	result("trace32_pokedata", pt(5, pid, (long)&word, 42) == 0, 0);
	// A word read stores 32 bits, as does the event message; the stop's
	// signal record comes in the 32-bit layout (signo, errno, code, pid)
	// and a record written back is the one read next.
	u32 pair[2] = {0, 0xdeadbeef};
	ret = pt(2, pid, (long)&word, (long)pair);
	result("trace32_peek_stores_32_bits", ret == 0 && pair[0] == 42 && pair[1] == 0xdeadbeef, (long)pair[1]);
	u32 msg[2] = {1, 0xdeadbeef};
	ret = pt(0x4201, pid, 0, (long)msg);
	result("trace32_eventmsg_32_bits", ret == 0 && msg[0] == 0 && msg[1] == 0xdeadbeef, (long)msg[1]);
	int si[32];
	fill(si, 0x5a, sizeof(si));
	ret = pt(0x4202, pid, 0, (long)si);
	result("trace32_getsiginfo", ret == 0 && si[0] == 19 && si[1] == 0 && si[2] == 0 && si[3] == pid, si[3]);
	si[1] = 55;
	long set = pt(0x4203, pid, 0, (long)si);
	fill(si, 0, sizeof(si));
	ret = pt(0x4202, pid, 0, (long)si);
	result("trace32_setsiginfo_read_back", set == 0 && ret == 0 && si[0] == 19 && si[1] == 55 && si[3] == pid,
	       si[1]);
	result("trace32_getsiginfo_bad_buffer", pt(0x4202, pid, 0, 8) == -14, 0);

	int entry = 0, done = 0;
	for (int i = 0; i < 4 && !done; i++) {
		pt(24, pid, 0, 0);
		sys(__NR_waitpid, pid, &st, 0, 0);
		pt(12, pid, 0, (long)&r);
		if (stopsig(st) != 5 || r.orig_ax != __NR_getpid)
			continue;
		if (!entry) {
			entry = r.ax == (u32)-38;
		} else {
			done = r.ax == (u32)pid;
			pt(6, pid, OFF_AX, 12345);
		}
	}
	result("trace32_syscall_entry", entry, 0);
	result("trace32_syscall_exit", done, 0);
	pt(7, pid, 0, 0);
	sys(__NR_waitpid, pid, &st, 0, 0);
	result("trace32_exit_status", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 42, st);

	// The legacy FPU set of a child that has not used the FPU yet: its
	// selectors are the child's, and a control word written there is the
	// one the child runs with.
	pid = sys(__NR_fork, 0, 0, 0, 0);
	if (pid == 0) {
		pt(0, 0, 0, 0);
		sys(__NR_kill, sys(__NR_getpid, 0, 0, 0, 0), 19, 0, 0);
		unsigned short cw = 0;
		__asm__ volatile("fnstcw %0" : "=m"(cw));
		sys(__NR_exit, cw == 0x0c7f ? 0 : 1, 0, 0, 0);
	}
	sys(__NR_waitpid, pid, &st, 0, 0);
	u32 env[27];
	ret = pt(14, pid, 0, (long)env);
	result("trace32_fpregs_selectors", ret == 0 && env[0] == 0xffff037f && env[4] == 0x23 &&
	       env[6] == 0xffff002b, (long)env[6]);
	env[0] = 0xffff0c7f;
	ret = pt(15, pid, 0, (long)env);
	pt(7, pid, 0, 0);
	sys(__NR_waitpid, pid, &st, 0, 0);
	result("trace32_fpregs_cw_reaches_child", ret == 0 && (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 0, st);

	// A 32-bit crash leaves an ELF32 core.
	sys(__NR_mkdir, "/tmp", 0777, 0, 0);
	sys6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0);
	static const struct { const char *path, *text; } settings[] = {
		{"/proc/sys/kernel/core_pattern", "/tmp/core32"},
		{"/proc/sys/kernel/core_dump_gzip", "0"},
	};
	for (unsigned i = 0; i < 2; i++) {
		long fd = sys(__NR_open, settings[i].path, 1 /* O_WRONLY */, 0, 0);
		sys(__NR_write, fd, settings[i].text, slen(settings[i].text), 0);
		sys(__NR_close, fd, 0, 0, 0);
	}
	pid = sys(__NR_fork, 0, 0, 0, 0);
	if (pid == 0) {
		u32 rl[2] = {~0u, ~0u};
		sys(__NR_setrlimit, 4 /* RLIMIT_CORE */, rl, 0, 0);
		// Every register set of the view in use: the FPU, a TLS
		// entry and an I/O bitmap, each with its own note.
		__asm__ volatile("fninit\n\tfld1\n\tfstp %%st(0)" ::: "memory");
		static u32 tls_word;
		u32 desc[4] = {~0u, (u32)&tls_word, 0xfffff, 0x51 /* 32-bit, pages, usable */};
		sys(__NR_set_thread_area, desc, 0, 0, 0);
		sys(__NR_ioperm, 0x80, 1, 1, 0);
		int *volatile bad = (int *)16;
		*bad = 1;
		sys(__NR_exit, 91, 0, 0, 0);
	}
	sys(__NR_waitpid, pid, &st, 0, 0);
	result("core32_core_bit", (st & 0x7f) == 11 && (st & 0x80), st);
	unsigned char eh[52];
	long fd = sys(__NR_open, "/tmp/core32", 0, 0, 0);
	long n = sys(__NR_read, fd, eh, sizeof(eh), 0);
	sys(__NR_close, fd, 0, 0, 0);
	result("core32_elf32_header", n == 52 && eh[4] == 1 && eh[16] == 4 && eh[18] == 3 && eh[42] == 32 &&
	       eh[40] == 52, n);

	// The notes of the one thread: status, process, auxiliary vector,
	// then each set in the view's order.
	static const u32 want_notes[] = {1, 3, 6, 2, 0x46e62b7f, 0x200, 0x201};
	u32 ph[8] = {0}, types[16], nnotes = 0;
	static unsigned char notes[16384];
	fd = sys(__NR_open, "/tmp/core32", 0, 0, 0);
	sys(__NR_lseek, fd, 52, 0 /* SEEK_SET */, 0);
	sys(__NR_read, fd, ph, sizeof(ph), 0);
	long got = -1;
	if (ph[0] == 4 /* PT_NOTE */ && ph[4] <= sizeof(notes)) {
		sys(__NR_lseek, fd, ph[1], 0, 0);
		got = sys(__NR_read, fd, notes, ph[4], 0);
	}
	sys(__NR_close, fd, 0, 0, 0);
	for (u32 off = 0; got == (long)ph[4] && off + 12 <= ph[4] && nnotes < 16;) {
		const u32 *nh = (const u32 *)(notes + off);
		types[nnotes++] = nh[2];
		off += 12 + ((nh[0] + 3) & ~3u) + ((nh[1] + 3) & ~3u);
	}
	int notes_ok = nnotes == sizeof(want_notes) / sizeof(want_notes[0]);
	for (u32 i = 0; notes_ok && i < nnotes; i++)
		notes_ok = types[i] == want_notes[i];
	result("core32_every_register_set_noted", notes_ok, nnotes);

	vt32_end();
	sys(__NR_reboot, 0xfee1dead, 0x28121969, 0x4321fedc, 0);
	return 0;
}

__asm__(".text\n.globl _start\n_start:\n"
	"\txor %ebp, %ebp\n"
	"\tand $-16, %esp\n"
	"\tcall main\n"
	"\tmov %eax, %ebx\n\tmov $1, %eax\n\tint $0x80\n\thlt\n");
