// Time and CPU queries without entering the kernel: the vsyscall page at
// its fixed address and the vDSO the loader maps for every program, each
// checked against the system call it stands for, in the three modes of
// the vsyscall64 setting.
#include <elf.h>
#include <string.h>

#include "asm/user.h"
#include "vorix/ptrace.h"
#include "vt.h"

extern char **environ;

struct k_timespec {
	long tv_sec, tv_nsec;
};
struct k_timeval {
	long tv_sec, tv_usec;
};

typedef int (*gtod_fn)(struct k_timeval *, void *);
typedef long (*time_fn)(long *);
typedef int (*getcpu_fn)(unsigned *, unsigned *, void *);
typedef int (*cgt_fn)(int, struct k_timespec *);

static unsigned long aux_value(unsigned long type)
{
	char **envp = environ;
	while (*envp)
		envp++;
	for (unsigned long *av = (unsigned long *)(envp + 1); av[0] != AT_NULL; av += 2)
		if (av[0] == type)
			return av[1];
	return 0;
}

// A dynamic symbol of the vDSO with its version, found through the image's
// own dynamic tables as a loader would.
static void *vdso_sym(const Elf64_Ehdr *eh, const char *name, const char **version)
{
	const Elf64_Phdr *ph = (const Elf64_Phdr *)((const char *)eh + eh->e_phoff);
	long bias = 0;
	const Elf64_Dyn *dyn = 0;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type == PT_LOAD)
			bias = (long)eh + (long)ph[i].p_offset - (long)ph[i].p_vaddr;
		else if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf64_Dyn *)((const char *)eh + ph[i].p_offset);
	}
	if (!dyn)
		return 0;
	const Elf64_Sym *sym = 0;
	const char *str = 0;
	const Elf32_Word *hash = 0;
	const Elf64_Half *versym = 0;
	const Elf64_Verdef *verdef = 0;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		unsigned long p = (unsigned long)(dyn->d_un.d_ptr + bias);
		switch (dyn->d_tag) {
		case DT_SYMTAB: sym = (const Elf64_Sym *)p; break;
		case DT_STRTAB: str = (const char *)p; break;
		case DT_HASH: hash = (const Elf32_Word *)p; break;
		case DT_VERSYM: versym = (const Elf64_Half *)p; break;
		case DT_VERDEF: verdef = (const Elf64_Verdef *)p; break;
		}
	}
	if (!sym || !str || !hash)
		return 0;
	for (unsigned i = 0; i < hash[1]; i++) {
		if (strcmp(str + sym[i].st_name, name) || !sym[i].st_shndx)
			continue;
		if (version && versym && verdef) {
			*version = 0;
			for (const Elf64_Verdef *d = verdef;; d = (const Elf64_Verdef *)((const char *)d + d->vd_next)) {
				if (d->vd_ndx == (versym[i] & 0x7fff))
					*version = str + ((const Elf64_Verdaux *)((const char *)d + d->vd_aux))->vda_name;
				if (!d->vd_next)
					break;
			}
		}
		return (void *)(sym[i].st_value + bias);
	}
	return 0;
}

// The image's release note: "Vorix", type 0, release 2.6.32.
static int has_release_note(const Elf64_Ehdr *eh)
{
	const Elf64_Phdr *ph = (const Elf64_Phdr *)((const char *)eh + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_NOTE)
			continue;
		const Elf64_Nhdr *n = (const Elf64_Nhdr *)((const char *)eh + ph[i].p_offset);
		const char *name = (const char *)(n + 1);
		const unsigned *desc = (const unsigned *)(name + ((n->n_namesz + 3) & ~3u));
		if (n->n_namesz == 6 && !memcmp(name, "Vorix", 6) && n->n_type == 0 && n->n_descsz == 4 &&
		    *desc == 0x00020620)
			return 1;
	}
	return 0;
}

static long ns_between(const struct k_timespec *a, const struct k_timespec *b)
{
	return (b->tv_sec - a->tv_sec) * 1000000000L + (b->tv_nsec - a->tv_nsec);
}

static void vsyscall_page(void)
{
	gtod_fn vgtod = (gtod_fn)0xffffffffff600000UL;
	time_fn vtime = (time_fn)0xffffffffff600400UL;
	getcpu_fn vgetcpu = (getcpu_fn)0xffffffffff600800UL;

	struct k_timeval sys, fast, after;
	int tz[2] = {-1, -1};
	vt_syscall2(__NR_gettimeofday, &sys, 0);
	int r = vgtod(&fast, tz);
	vt_syscall2(__NR_gettimeofday, &after, 0);
	long f = fast.tv_sec * 1000000L + fast.tv_usec;
	vt_result("vsyscall_gettimeofday_between_syscalls",
		  r == 0 && f >= sys.tv_sec * 1000000L + sys.tv_usec && f <= after.tv_sec * 1000000L + after.tv_usec &&
			  fast.tv_usec >= 0 && fast.tv_usec < 1000000,
		  "r=%d %ld.%ld not within %ld.%ld..%ld.%ld", r, fast.tv_sec, fast.tv_usec, sys.tv_sec, sys.tv_usec,
		  after.tv_sec, after.tv_usec);
	vt_result("vsyscall_gettimeofday_timezone", tz[0] == 0 && tz[1] == 0, "tz %d %d", tz[0], tz[1]);
	tz[0] = 7;
	vt_result("vsyscall_gettimeofday_null_tv", vgtod(0, tz) == 0 && tz[0] == 0, "tz %d", tz[0]);
	// A time zone set through the kernel call is what the page reports.
	// (With the time given too, so that the first zone set does not warp
	// the clock.)
	int west[2] = {-60, 0}, zero[2] = {0, 0};
	struct k_timeval now;
	vt_syscall2(__NR_gettimeofday, &now, 0);
	long sr = vt_syscall2(__NR_settimeofday, &now, west);
	tz[0] = 7;
	(void)vgtod(0, tz);
	(void)vt_syscall2(__NR_settimeofday, 0, zero);
	vt_result("vsyscall_gettimeofday_timezone_set", sr == 0 && tz[0] == -60 && tz[1] == 0, "set %ld tz %d %d",
		  sr, tz[0], tz[1]);

	long t = 0, s = vt_syscall1(__NR_time, 0);
	long v = vtime(&t);
	vt_result("vsyscall_time", v == t && v >= s && v <= s + 1, "vtime %ld stored %ld syscall %ld", v, t, s);

	unsigned cpu = 99, node = 99, scpu = 0, snode = 0;
	r = vgetcpu(&cpu, &node, 0);
	vt_result("vsyscall_getcpu", r == 0 && cpu == scpu && node == snode, "cpu %u node %u, syscall %u %u", cpu, node,
		  scpu, snode);
	// A cache whose tick matches answers without reading the CPU.
	unsigned long cache[2] = {0, 0};
	int hit = 0;
	for (int k = 0; k < 5 && !hit; k++) {
		vgetcpu(&cpu, 0, cache);
		cache[1] = 0x3005;
		vgetcpu(&cpu, &node, cache);
		hit = cpu == 5 && node == 3;
	}
	vt_result("vsyscall_getcpu_cached", hit, "cache tick %lu: cpu %u node %u", cache[0], cpu, node);
}

// The tick a vgetcpu cache keeps is the one read before the CPU was: a
// tracer holds the child just before its CPU read until a tick passes,
// and the cache must then not claim the later tick, for which the CPU
// read may already be stale.
static unsigned long tick_cache[2];

static long pt(long req, long pid, unsigned long addr, unsigned long data)
{
	return vt_syscall4(__NR_ptrace, req, pid, addr, data);
}

static int at_cpu_read(unsigned long ip)
{
	const unsigned char *c = (const unsigned char *)ip;
	return (c[0] == 0x0f && c[1] == 0x01 && c[2] == 0xf9) || (c[0] == 0x0f && c[1] == 0x03);
}

static void vgetcpu_cache_tick(void)
{
	const volatile unsigned long *jiffies = (const volatile unsigned long *)0xffffffffff600880UL;
	const unsigned long entry = 0xffffffffff600800UL, entry_end = entry + 0x70;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		unsigned cpu;
		pt(PTRACE_TRACEME, 0, 0, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), 19 /* SIGSTOP */);
		tick_cache[0] = ~0UL;
		((getcpu_fn)entry)(&cpu, 0, tick_cache);
		for (;;)
			vt_syscall0(__NR_sched_yield);
	}
	int st = 0, seen_read = 0, left = 0;
	unsigned long held = 0, ip = 0;
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	for (int i = 0; i < 20000; i++) {
		if (pt(PTRACE_PEEKUSR, pid, __builtin_offsetof(struct user_regs, ip), (unsigned long)&ip))
			break;
		if (ip >= entry && ip < entry_end) {
			if (!seen_read && at_cpu_read(ip)) {
				seen_read = 1;
				held = *jiffies;
				for (long t0 = vt_syscall1(__NR_time, 0); *jiffies == held && vt_syscall1(__NR_time, 0) < t0 + 3;)
					;
			}
		} else if (seen_read) {
			left = 1;
			break;
		}
		if (pt(PTRACE_SINGLESTEP, pid, 0, 0) || vt_syscall4(__NR_wait4, pid, &st, 0, 0) != pid)
			break;
	}
	unsigned long cached = 0;
	long pr = pt(PTRACE_PEEKDATA, pid, (unsigned long)&tick_cache[0], (unsigned long)&cached);
	vt_syscall2(__NR_kill, pid, 9);
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	vt_result("vsyscall_getcpu_cache_tick", left && pr == 0 && *jiffies != held && cached <= held,
		  "read %d left %d: cache tick %lu, tick at the CPU read %lu, now %lu", seen_read, left, cached, held,
		  *jiffies);
}

// Above the stack's start (where argc lies), inside the 2 MiB region
// holding it; the caller's frame may lie in the region below.
static int vdso_placed_near(const Elf64_Ehdr *eh, unsigned long stack_start)
{
	unsigned long stack_region = (stack_start + 0x1fffff) & ~0x1fffffUL;
	return (unsigned long)eh > stack_start && (unsigned long)eh < stack_region;
}

static void vdso(unsigned long stack_start, char *self)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)aux_value(AT_SYSINFO_EHDR);
	if (!vt_result("vdso_in_auxv", eh && !memcmp(eh->e_ident, ELFMAG, SELFMAG) && eh->e_type == ET_DYN,
		       "AT_SYSINFO_EHDR %p", (void *)eh))
		return;
	// The random hint may fall on the stack's own pages above its start
	// (the strings; a few in 512), and the image then goes where free room
	// is: this program or one of four started afresh has it near.
	int near = vdso_placed_near(eh, stack_start);
	for (int i = 0; i < 4 && !near; i++) {
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			char *args[] = {self, "place", 0};
			vt_syscall3(__NR_execve, self, args, environ);
			vt_syscall1(__NR_exit, 2);
		}
		int status = 0;
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		near = status == 0;
	}
	vt_result("vdso_near_stack", near, "vdso %p stack start %lx", (void *)eh, stack_start);

	const char *ver = 0;
	cgt_fn cgt = (cgt_fn)vdso_sym(eh, "__vdso_clock_gettime", &ver);
	gtod_fn gtod = (gtod_fn)vdso_sym(eh, "__vdso_gettimeofday", 0);
	getcpu_fn gcpu = (getcpu_fn)vdso_sym(eh, "__vdso_getcpu", 0);
	vt_result("vdso_symbols", cgt && gtod && gcpu && vdso_sym(eh, "clock_gettime", 0) == (void *)cgt,
		  "cgt %p gtod %p getcpu %p", (void *)cgt, (void *)gtod, (void *)gcpu);
	vt_result("vdso_version", ver && !strcmp(ver, "VORIX_2.6"), "version %s", ver ? ver : "(none)");
	vt_result("vdso_release_note", has_release_note(eh), "no Vorix note");
	if (!cgt || !gtod || !gcpu)
		return;

	// Each clock the image answers itself, and one it hands to the kernel.
	static const int clocks[] = {0, 1, 5, 6, 2};
	for (unsigned i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
		struct k_timespec a, b, c;
		vt_syscall2(__NR_clock_gettime, clocks[i], &a);
		int r = cgt(clocks[i], &b);
		vt_syscall2(__NR_clock_gettime, clocks[i], &c);
		// Coarse clocks may lag the precise ones by a tick.
		long slack = clocks[i] >= 5 ? 2000000 : 0;
		vt_result(i == 0 ? "vdso_clock_realtime" : i == 1 ? "vdso_clock_monotonic" : i == 2 ? "vdso_clock_realtime_coarse"
			  : i == 3 ? "vdso_clock_monotonic_coarse" : "vdso_clock_process_cputime",
			  r == 0 && b.tv_nsec >= 0 && b.tv_nsec < 1000000000 && ns_between(&a, &b) >= -slack &&
				  ns_between(&b, &c) >= -slack,
			  "r=%d %ld.%ld not within %ld.%ld..%ld.%ld", r, b.tv_sec, b.tv_nsec, a.tv_sec, a.tv_nsec,
			  c.tv_sec, c.tv_nsec);
	}
	struct k_timespec bad;
	vt_expect_ret("vdso_clock_invalid", cgt(99, &bad), -22);

	struct k_timeval tv;
	int tz[2] = {-1, -1};
	struct k_timeval sys;
	vt_syscall2(__NR_gettimeofday, &sys, 0);
	int r = gtod(&tv, tz);
	vt_result("vdso_gettimeofday", r == 0 && tv.tv_sec >= sys.tv_sec && tv.tv_sec <= sys.tv_sec + 1 && tz[0] == 0,
		  "r=%d %ld vs %ld tz %d", r, tv.tv_sec, sys.tv_sec, tz[0]);

	unsigned cpu = 99, node = 99, scpu = 0, snode = 0;
	r = gcpu(&cpu, &node, 0);
	vt_result("vdso_getcpu", r == 0 && cpu == scpu && node == snode, "cpu %u node %u, syscall %u %u", cpu, node, scpu,
		  snode);
}

static long set_mode(const char *m)
{
	long fd = vt_syscall3(__NR_open, "/proc/sys/kernel/vsyscall64", 01, 0);
	if (fd < 0)
		return fd;
	long r = vt_syscall3(__NR_write, fd, m, 1);
	vt_syscall1(__NR_close, fd);
	return r;
}

// Mode 0 hands every call to the kernel; mode 2 answers from the time of
// the last update, in whole milliseconds, never ahead of the kernel.
static void modes(cgt_fn cgt)
{
	gtod_fn vgtod = (gtod_fn)0xffffffffff600000UL;
	time_fn vtime = (time_fn)0xffffffffff600400UL;
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	if (!vt_result("vsyscall64_setting", set_mode("0") == 1, "writing vsyscall64"))
		return;
	struct k_timeval a, b, c;
	vt_syscall2(__NR_gettimeofday, &a, 0);
	int r = vgtod(&b, 0);
	vt_syscall2(__NR_gettimeofday, &c, 0);
	long bu = b.tv_sec * 1000000L + b.tv_usec;
	vt_result("mode0_gettimeofday_by_syscall",
		  r == 0 && bu >= a.tv_sec * 1000000L + a.tv_usec && bu <= c.tv_sec * 1000000L + c.tv_usec, "r=%d", r);
	long t = vtime(0), s = vt_syscall1(__NR_time, 0);
	vt_result("mode0_time_by_syscall", t <= s && t >= s - 1, "%ld vs %ld", t, s);

	set_mode("2");
	int whole_ms = 1;
	for (int i = 0; i < 20; i++) {
		vgtod(&b, 0);
		whole_ms &= b.tv_usec % 1000 == 0;
	}
	vt_result("mode2_gettimeofday_milliseconds", whole_ms, "usec %ld", b.tv_usec);
	if (cgt) {
		struct k_timespec y, z;
		cgt(0, &y);
		vt_syscall2(__NR_clock_gettime, 0, &z);
		// Coarse time may lag (ticks stop while idle), never lead.
		vt_result("mode2_vdso_not_ahead", ns_between(&y, &z) >= 0, "%ld.%ld after %ld.%ld", y.tv_sec, y.tv_nsec,
			  z.tv_sec, z.tv_nsec);
	}
	set_mode("1");
}


int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "place"))
		return vdso_placed_near((const Elf64_Ehdr *)aux_value(AT_SYSINFO_EHDR), (unsigned long)argv - sizeof(long)) ? 0 : 1;
	// Both CPU queries must then answer CPU 0, node 0.
	unsigned long only_cpu0 = 1;
	vt_expect_ret("pin_to_cpu0", vt_syscall3(__NR_sched_setaffinity, 0, sizeof(only_cpu0), &only_cpu0), 0);
	vsyscall_page();
	vgetcpu_cache_tick();
	// "exec-vdso off": started with vdso=0.
	if (argc > 1 && !strcmp(argv[1], "off"))
		vt_result("vdso_absent", aux_value(AT_SYSINFO_EHDR) == 0, "AT_SYSINFO_EHDR %lx", aux_value(AT_SYSINFO_EHDR));
	else
		vdso((unsigned long)argv - sizeof(long), argv[0]);
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)aux_value(AT_SYSINFO_EHDR);
	modes(eh ? (cgt_fn)vdso_sym(eh, "__vdso_clock_gettime", 0) : 0);
	vt_end();
}
