// Per-process files and their access rules from user space, control files
// with bad input, the sysctl call, and the kernel log readers' sleep.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include "vorix/dirent_abi.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/stat.h"
#include "vt.h"

#define EPERM 1
#define ENOENT 2
#define EIO 5
#define EAGAIN 11
#define EACCES 13
#define ENOTDIR 20
#define EINVAL 22
#define ESPIPE 29

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_pread(long fd, void *b, long n, long pos) { return vt_syscall4(__NR_pread64, fd, b, n, pos); }
static long sys_readlink(const char *p, char *b, long n) { return vt_syscall3(__NR_readlink, p, b, n); }
static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static long sys_exit(int s) { return vt_syscall1(__NR_exit, s); }
static long sys_kill(long pid, int sig) { return vt_syscall2(__NR_kill, pid, sig); }
static long sys_wait(long pid, int *st) { return vt_syscall4(__NR_wait4, pid, st, 0, 0); }
static long sys_setresuid(int r, int e, int s) { return vt_syscall3(__NR_setresuid, r, e, s); }
static long sys_getpid(void) { return vt_syscall0(__NR_getpid); }
static long sys_pipe(int *fds) { return vt_syscall1(__NR_pipe, fds); }
// A process that changed its ids is not dumpable (its files belong to
// root) until it asks to be.
static void become(int uid)
{
	sys_setresuid(uid, uid, uid);
	vt_syscall2(__NR_prctl, 4 /* PR_SET_DUMPABLE */, 1);
}

static unsigned long str_len(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}

static int starts_with(const char *s, const char *p)
{
	while (*p)
		if (*s++ != *p++)
			return 0;
	return 1;
}

static int contains(const char *s, const char *p)
{
	for (; *s; s++)
		if (starts_with(s, p))
			return 1;
	return 0;
}

static void fmt_path(char *out, long pid, const char *file)
{
	const char *pre = "/proc/";
	while (*pre)
		*out++ = *pre++;
	char digits[20];
	int n = 0;
	do {
		digits[n++] = (char)('0' + pid % 10);
		pid /= 10;
	} while (pid);
	while (n)
		*out++ = digits[--n];
	*out++ = '/';
	while (*file)
		*out++ = *file++;
	*out = 0;
}

// A child of another user that waits on a pipe until it is killed.
static long start_other_user(int uid, int *pipefd)
{
	sys_pipe(pipefd);
	long pid = sys_fork();
	if (pid == 0) {
		become(uid);
		char c;
		sys_read(pipefd[0], &c, 1);
		sys_exit(0);
	}
	return pid;
}

static void other_users_files(void)
{
	int pipefd[2];
	long victim = start_other_user(1001, pipefd);
	char path[64], buf[4096];
	// Let the child change its ids first.
	for (int i = 0; i < 50; i++)
		vt_syscall0(__NR_sched_yield);

	long child = sys_fork();
	if (child == 0) {
		become(1002);
		int bad = 0;
		struct {
			const char *file;
			int flags;
		} refused[] = {
			{"environ", O_RDONLY}, {"mem", O_RDONLY},  {"fd", O_RDONLY | O_DIRECTORY},
			{"limits", O_RDONLY},  {"oom_adj", O_WRONLY}, {"pagemap", O_RDONLY},
		};
		for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
			fmt_path(path, victim, refused[i].file);
			long fd = sys_open(path, refused[i].flags);
			if (fd != -EACCES) {
				vt_printf("open %s gave %ld\n", path, fd);
				bad = 1;
			}
		}
		// Namespace files: refused at lookup, not at open.
		fmt_path(path, victim, "ns/net");
		long r = sys_open(path, O_RDONLY);
		if (r != -EPERM) {
			vt_printf("open %s gave %ld\n", path, r);
			bad = 1;
		}
		fmt_path(path, victim, "exe");
		r = sys_readlink(path, buf, sizeof(buf));
		if (r != -EACCES) {
			vt_printf("readlink %s gave %ld\n", path, r);
			bad = 1;
		}
		// Readable by all, but without the address space.
		fmt_path(path, victim, "maps");
		if (vt_read_file(path, buf, sizeof(buf)) != 0) {
			vt_printf("maps gave %s\n", buf);
			bad = 1;
		}
		fmt_path(path, victim, "status");
		if (vt_read_file(path, buf, sizeof(buf)) <= 0 || !contains(buf, "Uid:\t1001\t1001\t1001\t1001")) {
			vt_printf("status: %s\n", buf);
			bad = 1;
		}
		// "stat" hides the code bounds from other users.
		fmt_path(path, victim, "stat");
		if (vt_read_file(path, buf, sizeof(buf)) <= 0 || !contains(buf, " 1 1 0 0 0 ")) {
			vt_printf("stat: %s\n", buf);
			bad = 1;
		}
		if ((r = vt_write_file("/proc/exiting_bays", "129")) != -EACCES) {
			vt_printf("exiting_bays gave %ld\n", r);
			bad = 1;
		}
		// Raising one's own oom_adj is allowed, lowering it is not.
		long up = vt_write_file("/proc/self/oom_adj", "5"), down = vt_write_file("/proc/self/oom_adj", "3");
		if (up != 1 || down != -EACCES) {
			vt_printf("oom_adj gave %ld %ld\n", up, down);
			bad = 1;
		}
		sys_exit(bad);
	}
	int status = -1;
	sys_wait(child, &status);
	vt_result("other_users_files_refused", status == 0, "status %x", status);

	// Root may read them, and set the process's times.
	fmt_path(path, victim, "environ");
	long n = vt_read_file(path, buf, sizeof(buf));
	vt_result("root_reads_environ", n >= 0, "read %ld", n);
	fmt_path(path, victim, "times");
	long w = vt_write_file(path, "100 200");
	long fd = sys_open(path, O_RDONLY);
	char t1[32] = {0}, t2[32] = {0};
	sys_read(fd, t1, sizeof(t1) - 1);
	sys_read(fd, t2, sizeof(t2) - 1);
	sys_close(fd);
	vt_result("times_set_and_read_twice", w == 7 && starts_with(t1, "100 200") && starts_with(t2, "100 200"),
		  "%ld '%s' '%s'", w, t1, t2);
	// Numbers may follow white space, also a newline; a lone sign is none.
	long lone_sign = vt_write_file(path, "-");
	long spaced = vt_write_file(path, " 300\n400");
	char t3[32] = {0};
	fd = sys_open(path, O_RDONLY);
	sys_read(fd, t3, sizeof(t3) - 1);
	sys_close(fd);
	vt_result("times_parse", lone_sign == -EIO && spaced == 8 && starts_with(t3, "300 400"), "%ld %ld '%s'",
		  lone_sign, spaced, t3);
	// One number sets the user time alone.
	long one = vt_write_file(path, "500");
	char t4[32] = {0};
	fd = sys_open(path, O_RDONLY);
	sys_read(fd, t4, sizeof(t4) - 1);
	sys_close(fd);
	vt_result("times_user_alone", one == 3 && !__builtin_strcmp(t4, "500 400"), "%ld '%s'", one, t4);
	sys_kill(victim, 9);
	sys_wait(victim, &status);
	fmt_path(path, victim, "status");
	vt_expect_ret("reaped_process_gone", sys_open(path, O_RDONLY), -ENOENT);
}

static void control_files(void)
{
	char buf[256];
	struct {
		const char *path, *text;
		long want;
	} writes[] = {
		{"/proc/self/oom_adj", "-18", -EINVAL}, {"/proc/self/oom_adj", "16", -EINVAL},
		{"/proc/self/oom_adj", "-17", 3},	  {"/proc/self/oom_adj", "0", 1},
		{"/proc/self/clear_refs", "4", -EINVAL}, {"/proc/self/clear_refs", "1", 1},
		{"/proc/self/coredump_filter", "0x21", 4}, {"/proc/exiting_bays", "x", -EIO},
		{"/proc/exiting_bays", "129", 3},	  {"/proc/sys/kernel/printk", "abc", -EINVAL},
		{"/proc/sys/kernel/printk", "7 5 1 7x", 6}, {"/proc/sys/kernel/ostype", "x", -EACCES},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		long r = vt_write_file(writes[i].path, writes[i].text);
		vt_result("control_write", r == writes[i].want, "%s <- %s: %ld, want %ld", writes[i].path, writes[i].text,
			  r, writes[i].want);
	}
	vt_read_file("/proc/self/coredump_filter", buf, sizeof(buf));
	vt_result("coredump_filter_reads_back", starts_with(buf, "00000021\n"), "%s", buf);
	vt_read_file("/proc/exiting_bays", buf, sizeof(buf));
	vt_result("exiting_bays_reads_back", starts_with(buf, "1\n"), "%s", buf);
	vt_write_file("/proc/exiting_bays", "1");
	// A partly bad write keeps the values before the bad one.
	vt_read_file("/proc/sys/kernel/printk", buf, sizeof(buf));
	vt_result("printk_keeps_leading_values", starts_with(buf, "7\t5\t1\t7\n"), "%s", buf);
	vt_write_file("/proc/sys/kernel/printk", "7 4");
}

// The number after "name" in a file of "name value" lines, or -1.
static long field_value(const char *buf, const char *name)
{
	unsigned long len = str_len(name);
	for (const char *p = buf; *p; p++) {
		if ((p != buf && p[-1] != '\n') || !starts_with(p, name))
			continue;
		p += len;
		while (*p == ' ' || *p == '\t')
			p++;
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		return v;
	}
	return -1;
}

static void self_files(void)
{
	char buf[4096], path[64];
	long pid = sys_getpid();
	fmt_path(path, pid, "stat");
	vt_read_file(path, buf, sizeof(buf));
	vt_result("stat_line", contains(buf, " (init) R 0 "), "%s", buf);
	vt_read_file("/proc/self/status", buf, sizeof(buf));
	vt_result("status_name", starts_with(buf, "Name:\tinit\nState:\tR (running)\nTgid:\t1\nPid:\t1\nPPid:\t0\n"),
		  "%s", buf);
	// A static program maps no libraries: nothing beyond its own text.
	long lib = field_value(buf, "VmLib:"), exe = field_value(buf, "VmExe:");
	vt_result("status_vmlib", lib >= 0 && lib < 64 && exe > 0, "VmLib %ld VmExe %ld", lib, exe);
	// statm's data pages hold the stack that status counts apart.
	long vdata = field_value(buf, "VmData:"), vstk = field_value(buf, "VmStk:");
	char statm[128];
	unsigned long size = 0, res = 0, shr = 0, text = 0, lpg = 0, data = 0;
	vt_read_file("/proc/self/statm", statm, sizeof(statm));
	int got = sscanf(statm, "%lu %lu %lu %lu %lu %lu", &size, &res, &shr, &text, &lpg, &data);
	vt_result("status_statm_agree", got == 6 && vstk > 0 && vdata >= 0 && (unsigned long)(vdata + vstk) == data * 4,
		  "VmData %ld VmStk %ld statm %s", vdata, vstk, statm);
	vt_result("status_cpus_allowed", contains(buf, "\nCpus_allowed:\t") && contains(buf, "\nCpus_allowed_list:\t0\n"),
		  "%s", buf);
	// The name's newline and backslash are escaped in status only.
	vt_syscall2(__NR_prctl, 15 /* PR_SET_NAME */, (long)"a\nb\\c");
	vt_read_file("/proc/self/status", buf, sizeof(buf));
	int escaped = starts_with(buf, "Name:\ta\\nb\\\\c\n");
	vt_read_file("/proc/self/stat", buf, sizeof(buf));
	vt_result("comm_escaped_in_status_only", escaped && contains(buf, " (a\nb\\c) "), "%d %s", escaped, buf);
	vt_syscall2(__NR_prctl, 15, (long)"init");
	// Signal k is bit k - 1, the highest signal's digit comes first.
	unsigned long old = 0, set = 1UL << 1;
	vt_syscall4(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, (long)&old, 8);
	vt_read_file("/proc/self/status", buf, sizeof(buf));
	int low = contains(buf, "\nSigBlk:\t0000000000000002\n");
	set = 1UL << 63;
	vt_syscall4(__NR_rt_sigprocmask, 0, (long)&set, 0, 8);
	vt_read_file("/proc/self/status", buf, sizeof(buf));
	vt_result("status_sigblk", low && contains(buf, "\nSigBlk:\t8000000000000002\n"), "%d %s", low, buf);
	vt_syscall4(__NR_rt_sigprocmask, 2 /* SIG_SETMASK */, (long)&old, 0, 8);
	// Only the first 32 supplementary groups are listed.
	long child = sys_fork();
	if (child == 0) {
		unsigned int gids[40];
		char want[200], *w = want;
		for (int i = 0; i < 40; i++)
			gids[i] = 100 + i;
		for (int i = 0; i < 32; i++)
			w += sprintf(w, "%d ", 100 + i);
		sprintf(w, "\n");
		long r = vt_syscall2(__NR_setgroups, 40, (long)gids);
		vt_read_file("/proc/self/status", buf, sizeof(buf));
		const char *g = buf;
		while (*g && !starts_with(g, "\nGroups:\t"))
			g++;
		sys_exit(r != 0 || !*g || !starts_with(g + 9, want));
	}
	int gst = -1;
	sys_wait(child, &gst);
	vt_result("status_lists_32_groups", gst == 0, "status %x", gst);
	// A kernel thread has no address space to show.
	vt_read_file("/proc/2/statm", buf, sizeof(buf));
	int kstatm = !__builtin_strcmp(buf, "0 0 0 0 0 0 0\n");
	vt_read_file("/proc/2/stat", buf, sizeof(buf));
	const char *f = __builtin_strrchr(buf, ')');
	for (int n = 2; f && n < 23 && *f; f++)	/* to field 23, vsize */
		if (*f == ' ')
			n++;
	vt_result("kernel_thread_has_no_memory", kstatm && f && starts_with(f, "0 0 "), "%d %s", kstatm, buf);
	// Any write to "sched" starts the scheduler's counts afresh.
	struct {
		long sec, nsec;
	} nap = {0, 1000000};
	for (int i = 0; i < 5; i++)
		vt_syscall2(__NR_nanosleep, (long)&nap, 0);
	vt_read_file("/proc/self/status", buf, sizeof(buf));
	long slept = field_value(buf, "voluntary_ctxt_switches:");
	long w = vt_write_file("/proc/self/sched", "0");
	vt_read_file("/proc/self/status", buf, sizeof(buf));
	long after = field_value(buf, "voluntary_ctxt_switches:");
	vt_result("sched_write_resets", slept >= 5 && w == 1 && after >= 0 && after < slept, "%ld %ld %ld", slept, w,
		  after);
	// A thread's directory has no "net"; its four directories and the
	// process's six show in the link counts.
	struct stat st;
	vt_expect_ret("thread_dir_has_no_net", sys_open("/proc/1/task/1/net", O_RDONLY), -ENOENT);
	long r0 = vt_syscall2(__NR_newstat, "/proc/1/task/1", &st);
	vt_result("thread_dir_links", r0 == 0 && st.st_nlink == 6, "%ld %lu", r0, st.st_nlink);
	r0 = vt_syscall2(__NR_newstat, "/proc/1", &st);
	vt_result("process_dir_links", r0 == 0 && st.st_nlink == 8, "%ld %lu", r0, st.st_nlink);
	vt_expect_ret("leading_zero_not_found", sys_open("/proc/01", O_RDONLY), -ENOENT);
	vt_expect_ret("too_big_not_found", sys_open("/proc/4294967295", O_RDONLY), -ENOENT);
	long n = vt_read_file("/proc/self/limits", buf, sizeof(buf));
	vt_result("limits", n > 0 && contains(buf, "Max nice priority         0                    0                    \n"),
		  "%s", buf);

	// pagemap: 8-byte entries at 8-byte positions; a touched page is present.
	static volatile char page[4096] __attribute__((aligned(4096)));
	page[0] = 1;
	long fd = sys_open("/proc/self/pagemap", O_RDONLY);
	unsigned long long e = 0;
	vt_expect_ret("pagemap_odd_position", sys_pread(fd, &e, 8, 4), -EINVAL);
	vt_expect_ret("pagemap_odd_count", sys_pread(fd, buf, 12, 0), -EINVAL);
	long r = sys_pread(fd, &e, 8, (long)((unsigned long)page / 4096 * 8));
	vt_result("pagemap_present_page", r == 8 && (e >> 63) == 1 && ((e >> 55) & 0x3f) == 12, "%ld %llx", r, e);
	sys_close(fd);
}


// The [name] line of maps that holds addr: 1 when there is one.
static int maps_names(const char *maps, unsigned long addr, const char *name)
{
	for (const char *line = maps; *line;) {
		unsigned long lo = 0, hi = 0;
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo <= addr && addr < hi) {
			unsigned long n = str_len(name);
			return end - line >= (long)n && starts_with(end - n, name);
		}
		line = *end ? end + 1 : end;
	}
	return 0;
}

static long status_kb(const char *name)
{
	static char buf[4096];
	vt_read_file("/proc/self/status", buf, sizeof(buf));
	return field_value(buf, name);
}

// Touches 256 KiB of new stack, top down, and reports VmStk meanwhile.
static __attribute__((noinline)) long deep_stack_kb(void)
{
	volatile char deep[256 * 1024];
	for (long i = (long)sizeof(deep) - 1; i >= 0; i -= 4096)
		deep[i] = 1;
	return status_kb("VmStk:");
}

// What exec and brk laid out, as the files that read it report it: the
// arguments apart from the environment, the heap and stack named in maps,
// and the size in stat the same as in status.
static void self_layout(void)
{
	static char buf[8192];
	long n = vt_read_file("/proc/self/cmdline", buf, sizeof(buf));
	unsigned long first = n > 0 ? str_len(buf) : 0;
	vt_result("cmdline_is_the_arguments",
		  n > 0 && buf[n - 1] == 0 && first >= 4 && starts_with(buf + first - 4, "init") &&
			  !contains(buf, "HOME=") && (long)first + 1 == n,
		  "%ld %s", n, buf);
	// Arguments rewritten without their last zero byte run into the
	// environment; a zero byte among them ends them there.
	long child = sys_fork();
	if (child == 0) {
		extern char **environ;
		char *last = environ[-2], *env = environ[0];
		unsigned long len = str_len(last), elen = str_len(env);
		last[len] = 'X';
		long m = vt_read_file("/proc/self/cmdline", buf, sizeof(buf));
		int runs_on = m == (long)(len + 1 + elen) && buf[len] == 'X' && !__builtin_memcmp(buf + len + 1, env, elen);
		last[1] = 0;
		m = vt_read_file("/proc/self/cmdline", buf, sizeof(buf));
		sys_exit(!runs_on ? 1 : m != 1 ? 2 : 0);
	}
	int cst = -1;
	sys_wait(child, &cst);
	vt_result("cmdline_rewritten", cst == 0, "status %x", cst);
	n = vt_read_file("/proc/self/environ", buf, sizeof(buf));
	vt_result("environ_is_the_environment", n > 0 && starts_with(buf, "HOME=/") && buf[n - 1] == 0, "%ld %s", n, buf);

	long cur = vt_syscall1(__NR_brk, 0);
	long grown = vt_syscall1(__NR_brk, cur + 8 * 4096);
	volatile char here = 0;
	static char maps[16384];
	vt_read_file("/proc/self/maps", maps, sizeof(maps));
	vt_result("maps_names_heap", grown == cur + 8 * 4096 && maps_names(maps, (unsigned long)cur, "[heap]"),
		  "%lx %lx %s", cur, grown, maps);
	vt_result("maps_names_stack", maps_names(maps, (unsigned long)&here, "[stack]"), "%p %s", (void *)&here, maps);
	vt_syscall1(__NR_brk, cur);
	long stk = status_kb("VmStk:"), deep = deep_stack_kb();
	vt_result("stack_growth_counted", stk > 0 && deep >= stk + 128, "%ld then %ld", stk, deep);

	vt_read_file("/proc/self/status", buf, sizeof(buf));
	long vmsize = field_value(buf, "VmSize:");
	vt_read_file("/proc/self/stat", buf, sizeof(buf));
	const char *p = buf;
	while (*p && *p != ')')
		p++;
	// vsize is the 23rd field, the 21st after the name.
	for (int field = 0; *p && field < 21; p++)
		if (*p == ' ')
			field++;
	unsigned long vsize = 0;
	vt_result("stat_vsize_is_vmsize", sscanf(p, "%lu", &vsize) == 1 && vmsize > 0 && vsize == (unsigned long)vmsize * 1024,
		  "%lu %ld", vsize, vmsize);
}

// The names of a directory in listing order, comma-separated, without "." and "..".
static void list_names(const char *dir, char *out, unsigned long cap)
{
	char buf[4096];
	unsigned long len = 0;
	out[0] = 0;
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return;
	long n;
	while ((n = vt_syscall3(__NR_getdents64, fd, buf, sizeof(buf))) > 0)
		for (long off = 0; off < n;) {
			struct user_dirent64 *d = (struct user_dirent64 *)(buf + off);
			off += d->d_reclen;
			if (!__builtin_strcmp(d->d_name, ".") || !__builtin_strcmp(d->d_name, ".."))
				continue;
			unsigned long l = str_len(d->d_name);
			if (len + l + 2 > cap)
				break;
			if (len)
				out[len++] = ',';
			__builtin_memcpy(out + len, d->d_name, l + 1);
			len += l;
		}
	sys_close(fd);
}

// Process and thread directories list their entries in a fixed order; the
// descriptor links carry the open mode; no per-process entry changes mode.
static void pid_dir_entries(void)
{
	static const struct {
		const char *dir, *want;
	} lists[] = {
		{"/proc/1", "task,fd,fdinfo,ns,net,environ,auxv,status,personality,limits,sched,syscall,cmdline,"
			    "stat,statm,maps,mem,cwd,root,exe,mounts,mountinfo,mountstats,clear_refs,smaps,pagemap,"
			    "fault_notify,times,attr,wchan,schedstat,cpuset,cgroup,oom_score,oom_adj,coredump_filter"},
		{"/proc/1/task/1", "fd,fdinfo,ns,environ,auxv,status,personality,limits,sched,syscall,cmdline,stat,"
				   "statm,maps,mem,cwd,root,exe,mounts,mountinfo,clear_refs,smaps,pagemap,attr,wchan,"
				   "schedstat,cpuset,cgroup,oom_score,oom_adj"},
		{"/proc/1/attr", "current,prev,exec,fscreate,keycreate,sockcreate"},
		{"/proc/1/ns", "net,pid,uts,ipc,mnt"},
	};
	static char names[1024];
	for (unsigned i = 0; i < sizeof(lists) / sizeof(lists[0]); i++) {
		list_names(lists[i].dir, names, sizeof(names));
		vt_result(lists[i].dir, !__builtin_strcmp(names, lists[i].want), "%s", names);
	}
	static const struct {
		int flags;
		unsigned mode;
	} fds[] = {{O_RDONLY, S_IFLNK | 0500}, {O_WRONLY, S_IFLNK | 0300}, {O_RDWR, S_IFLNK | 0700}};
	long open_fds[sizeof(fds) / sizeof(fds[0])];
	// All open at once: each link is a new descriptor number.
	for (unsigned i = 0; i < sizeof(fds) / sizeof(fds[0]); i++)
		open_fds[i] = sys_open("/proc/self/times", fds[i].flags);
	for (unsigned i = 0; i < sizeof(fds) / sizeof(fds[0]); i++) {
		long fd = open_fds[i];
		char path[64];
		snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
		struct stat st;
		long r = vt_syscall2(__NR_newlstat, path, &st);
		vt_result("fd_link_mode", fd >= 0 && r == 0 && st.st_mode == fds[i].mode, "%ld %ld %x want %x", fd, r,
			  st.st_mode, fds[i].mode);
	}
	// fdinfo shows the position and the open flags of a descriptor.
	char info[128] = {0}, path[64];
	sys_read(open_fds[0], info, 5);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", open_fds[0]);
	long n = vt_read_file(path, info, sizeof(info));
	unsigned flags = 0;
	int got = sscanf(info, "pos:\t5\nflags:\t0%o\n", &flags);
	vt_result("fdinfo_text", n > 0 && got == 1 && starts_with(info, "pos:\t5\nflags:\t0") && (flags & 3) == O_RDONLY && info[n - 1] == '\n', "%ld '%s'", n,
		  info);
	for (unsigned i = 0; i < sizeof(fds) / sizeof(fds[0]); i++)
		sys_close(open_fds[i]);
	vt_expect_ret("fdinfo_closed", sys_open(path, O_RDONLY), -ENOENT);
	// Links read as their targets' paths, cut to the buffer, no NUL added.
	static const struct {
		const char *link, *want;
		long size;
	} links[] = {{"/proc/self", "1", 16}, {"/proc/self/exe", "/init", 64}, {"/proc/self/exe", "/in", 3},
		     {"/proc/self/cwd", "/", 64}, {"/proc/self/root", "/", 64}};
	for (unsigned i = 0; i < sizeof(links) / sizeof(links[0]); i++) {
		char text[64];
		__builtin_memset(text, 'x', sizeof(text));
		long len = (long)str_len(links[i].want);
		long r = sys_readlink(links[i].link, text, links[i].size);
		vt_result("readlink", r == len && !__builtin_memcmp(text, links[i].want, (unsigned long)len) && text[len] == 'x',
			  "%s: %ld", links[i].link, r);
	}
	// A namespace file has no read and no seek.
	long ns = sys_open("/proc/self/ns/uts", O_RDONLY);
	vt_result("ns_file_unseekable", ns >= 0 && vt_syscall3(__NR_lseek, ns, 0, 0) == -ESPIPE, "fd %ld", ns);
	sys_close(ns);
	static const char *const chmods[] = {"/proc/self/status", "/proc/self", "/proc/self/fd", "/proc/self/attr/current"};
	for (unsigned i = 0; i < sizeof(chmods) / sizeof(chmods[0]); i++)
		vt_expect_ret(chmods[i], vt_syscall2(__NR_chmod, chmods[i], 0777), -EPERM);
}

// Whether the directory lists the name.
static int dir_lists(const char *dir, const char *name)
{
	static char buf[4096];
	int found = 0;
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY), n;
	while (fd >= 0 && (n = vt_syscall3(__NR_getdents64, fd, buf, sizeof(buf))) > 0)
		for (long off = 0; off < n;) {
			struct user_dirent64 *d = (struct user_dirent64 *)(buf + off);
			off += d->d_reclen;
			found |= !__builtin_strcmp(d->d_name, name);
		}
	sys_close(fd);
	return found;
}

// The names of one getdents64 call of at most size bytes, comma-separated.
static long dents_names(long fd, unsigned long size, char *out)
{
	static char buf[1024];
	long n = vt_syscall3(__NR_getdents64, fd, buf, size), len = 0;
	out[0] = 0;
	for (long off = 0; off < n;) {
		struct user_dirent64 *d = (struct user_dirent64 *)(buf + off);
		off += d->d_reclen;
		len += sprintf(out + len, len ? ",%s" : "%s", d->d_name);
	}
	return n;
}

static int thread_pipe[3][2];
static volatile long thread_tid[3];

static void *parked_thread(void *arg)
{
	long i = (long)arg;
	char c;
	thread_tid[i] = vt_syscall0(__NR_gettid);
	sys_read(thread_pipe[i][0], &c, 1);
	return 0;
}

static void release_thread(pthread_t th, long i)
{
	char path[64];
	sys_write(thread_pipe[i][1], "x", 1);
	pthread_join(th, 0);
	// The join may return before the thread is released.
	snprintf(path, sizeof(path), "/proc/self/task/%ld", thread_tid[i]);
	struct stat st;
	for (int t = 0; t < 10000 && vt_syscall2(__NR_newstat, path, &st) == 0; t++)
		vt_syscall0(__NR_sched_yield);
}

// Threads: "task" counts and lists them, the root finds them by number
// without listing them, and a "task" listing that was cut short resumes
// at the thread it stopped at, also when one before it has gone.
static void thread_dirs(void)
{
	pthread_t th[3];
	for (long i = 0; i < 3; i++) {
		sys_pipe(thread_pipe[i]);
		pthread_create(&th[i], 0, parked_thread, (void *)i);
	}
	while (!thread_tid[0] || !thread_tid[1] || !thread_tid[2])
		vt_syscall0(__NR_sched_yield);
	char path[64], name[16], first[256], rest[256], want[256];
	struct stat st;
	long r = vt_syscall2(__NR_newstat, "/proc/self/task", &st);
	vt_result("task_dir_links", r == 0 && st.st_nlink == 6, "%ld %lu", r, st.st_nlink);
	snprintf(path, sizeof(path), "/proc/%ld", thread_tid[1]);
	snprintf(name, sizeof(name), "%ld", thread_tid[1]);
	r = vt_syscall2(__NR_newstat, path, &st);
	vt_result("thread_found_not_listed", r == 0 && !dir_lists("/proc", name) && dir_lists("/proc/self/task", name),
		  "%ld", r);

	// Room for ".", "..", the leader and the first thread only.
	long pid = sys_getpid();
	snprintf(name, sizeof(name), "%ld", thread_tid[0]);
	unsigned long size = 3 * 24 + ((19 + str_len(name) + 1 + 7) & ~7UL);
	long fd = sys_open("/proc/self/task", O_RDONLY | O_DIRECTORY);
	dents_names(fd, size, first);
	release_thread(th[0], 0);
	dents_names(fd, 1024, rest);
	sys_close(fd);
	snprintf(want, sizeof(want), ".,..,%ld,%ld", pid, thread_tid[0]);
	int first_ok = !__builtin_strcmp(first, want);
	snprintf(want, sizeof(want), "%ld,%ld", thread_tid[1], thread_tid[2]);
	vt_result("task_listing_resumes_at_thread", first_ok && !__builtin_strcmp(rest, want), "'%s' then '%s'", first,
		  rest);
	release_thread(th[1], 1);
	release_thread(th[2], 2);
}

// A task that may not be dumped has its files owned by root; its
// directory stays the task's.
static void dumpable_owner(void)
{
	long child = sys_fork();
	if (child == 0) {
		struct stat dir, file, again;
		vt_syscall3(__NR_setresgid, 1001, 1001, 1001);
		become(1001);
		vt_syscall2(__NR_prctl, 4 /* PR_SET_DUMPABLE */, 0);
		long r1 = vt_syscall2(__NR_newstat, "/proc/self", &dir);
		long r2 = vt_syscall2(__NR_newstat, "/proc/self/status", &file);
		// Its own descriptors it may still list, though not their positions.
		long fd = sys_open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
		long fdinfo = sys_open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY);
		vt_syscall2(__NR_prctl, 4, 1);
		long r3 = vt_syscall2(__NR_newstat, "/proc/self/status", &again);
		int ok = r1 == 0 && dir.st_uid == 1001 && r2 == 0 && file.st_uid == 0 && file.st_gid == 0 && r3 == 0 &&
			 again.st_uid == 1001 && again.st_gid == 1001 && fd >= 0 && fdinfo == -EACCES;
		if (!ok)
			vt_printf("dir %ld uid %u, status %ld uid %u gid %u, dumpable %ld uid %u gid %u, fd %ld fdinfo %ld\n",
				  r1, dir.st_uid, r2, file.st_uid, file.st_gid, r3, again.st_uid, again.st_gid, fd, fdinfo);
		sys_exit(!ok);
	}
	int status = -1;
	sys_wait(child, &status);
	vt_result("undumpable_files_owned_by_root", status == 0, "status %x", status);
}

// A proc mounted in a new pid namespace shows that namespace: its first
// task is 1 there with no parent, the outer processes are not there, and
// a reader from outside has no "self" in it.
static void pidns_proc(void)
{
	int ready[2], go[2];
	sys_pipe(ready);
	sys_pipe(go);
	vt_syscall2(__NR_mkdir, "/nsproc", 0755);
	long child = vt_syscall6(__NR_clone, 0x20000000 /* CLONE_NEWPID */ | 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
	if (child == 0) {
		char link[16] = {0};
		long m = vt_syscall6(__NR_mount, (long)"proc", (long)"/nsproc", (long)"proc", 0, 0, 0);
		long l = sys_readlink("/nsproc/self", link, sizeof(link));
		sys_write(ready[1], m == 0 && l == 1 && link[0] == '1' ? "y" : "n", 1);
		char c;
		sys_read(go[0], &c, 1);
		sys_exit(0);
	}
	char c = 0, link[16], buf[512], name[16];
	sys_read(ready[0], &c, 1);
	vt_result("pidns_proc_self_inside", c == 'y', "child said %c", c);
	vt_expect_ret("pidns_proc_no_self_outside", sys_readlink("/nsproc/self", link, sizeof(link)), -ENOENT);
	vt_expect_ret("pidns_proc_no_self_dir_outside", sys_open("/nsproc/self/status", O_RDONLY), -ENOENT);
	long n = vt_read_file("/nsproc/1/stat", buf, sizeof(buf));
	snprintf(name, sizeof(name), "%ld", child);
	vt_result("pidns_proc_shows_its_own", n > 0 && starts_with(buf, "1 (init) S 0 ") && dir_lists("/nsproc", "1") &&
						      !dir_lists("/nsproc", name) && !dir_lists("/nsproc", "2"),
		  "%ld '%s'", n, buf);
	sys_write(go[1], "x", 1);
	int status = -1;
	sys_wait(child, &status);
	// With its first task gone the mount shows no process and no "self".
	vt_result("pidns_proc_after_its_reaper",
		  !dir_lists("/nsproc", "1") && !dir_lists("/nsproc", "self") && dir_lists("/nsproc", "meminfo"), "%s",
		  "listing");
	vt_syscall2(__NR_umount, "/nsproc", 0);
	for (int i = 0; i < 2; i++) {
		sys_close(ready[i]);
		sys_close(go[i]);
	}
}

static void sysctl_call(void)
{
	struct {
		int *name;
		int nlen;
		void *oldval;
		unsigned long *oldlenp;
		void *newval;
		unsigned long newlen;
		unsigned long unused[4];
	} args = {0};
	int name[10] = {1, 1};	/* kernel.ostype */
	char buf[64] = {0};
	unsigned long len = sizeof(buf);
	args.name = name;
	args.nlen = 2;
	args.oldval = buf;
	args.oldlenp = &len;
	long r = vt_syscall1(__NR_sysctl, &args);
	vt_result("sysctl_reads_ostype", r == 0 && starts_with(buf, "Vorix") && len == 5, "%ld %s %lu", r, buf, len);
	args.nlen = 10;
	vt_expect_ret("sysctl_name_too_long", vt_syscall1(__NR_sysctl, &args), -ENOTDIR);
	args.nlen = 2;
	args.oldval = 0;
	args.oldlenp = 0;
	args.newval = "x";
	args.newlen = 1;
	vt_expect_ret("sysctl_write_read_only", vt_syscall1(__NR_sysctl, &args), -EPERM);

	/* net.ipv4 entries by number: TCP's read as their files say; a write
	   lands in the file, and a bounded one refuses what is out of range. */
	static const struct {
		const char *what;
		int leaf;
		const char *file;
		int value; /* read by number, then written back */
		int write; /* written by number, then read from the file */
		long write_ret;
	} rows[] = {
		{"sysctl_tcp_syn_retries", 40, "tcp_syn_retries", 5, 4, 0},
		{"sysctl_tcp_keepalive_time_seconds", 45, "tcp_keepalive_time", 7200, 3600, 0},
		{"sysctl_tcp_reordering", 80, "tcp_reordering", 3, 7, 0},
		{"sysctl_tcp_frto_response", 125, "tcp_frto_response", 0, 1, 0},
		{"sysctl_tcp_retries1_bounded", 47, "tcp_retries1", 3, 256, -EINVAL},
		{"sysctl_igmp_max_memberships", 65, "igmp_max_memberships", 20, 30, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int path[3] = {3, 5, rows[i].leaf}; /* net.ipv4.leaf */
		int v = -1;
		len = sizeof(v);
		args.name = path;
		args.nlen = 3;
		args.oldval = &v;
		args.oldlenp = &len;
		args.newval = 0;
		args.newlen = 0;
		r = vt_syscall1(__NR_sysctl, &args);
		vt_result(rows[i].what, r == 0 && len == sizeof(v) && v == rows[i].value, "%ld %d %lu", r, v, len);
		int w = rows[i].write;
		args.oldval = 0;
		args.oldlenp = 0;
		args.newval = &w;
		args.newlen = sizeof(w);
		r = vt_syscall1(__NR_sysctl, &args);
		char file[96], want[32];
		snprintf(file, sizeof(file), "/proc/sys/net/ipv4/%s", rows[i].file);
		snprintf(want, sizeof(want), "%d\n", rows[i].write_ret ? rows[i].value : w);
		buf[0] = 0;
		long n = vt_read_file(file, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		char name[64];
		snprintf(name, sizeof(name), "%s_write", rows[i].what);
		vt_result(name, r == rows[i].write_ret && !__builtin_strcmp(buf, want), "%ld %s", r, buf);
		w = rows[i].value;
		vt_syscall1(__NR_sysctl, &args);
	}

	/* The port range by number: the pair itself, written only when both
	   ends are in range and in order. */
	{
		int path[3] = {3, 5, 56}; /* net.ipv4.ip_local_port_range */
		static const struct {
			const char *what;
			int pair[2];
			long ret;
		} writes[] = {
			{"sysctl_port_range_reversed", {40000, 30000}, -EINVAL},
			{"sysctl_port_range_zero", {0, 100}, -EINVAL},
			{"sysctl_port_range_written", {40000, 40100}, 0},
		};
		int pair[2] = {-1, -1};
		len = sizeof(pair);
		args.name = path;
		args.nlen = 3;
		args.oldval = pair;
		args.oldlenp = &len;
		args.newval = 0;
		args.newlen = 0;
		r = vt_syscall1(__NR_sysctl, &args);
		vt_result("sysctl_port_range_read", r == 0 && len == sizeof(pair) && pair[0] == 32768 && pair[1] == 61000,
			  "%ld %d %d %lu", r, pair[0], pair[1], len);
		for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
			int w[2] = {writes[i].pair[0], writes[i].pair[1]};
			args.oldval = 0;
			args.oldlenp = 0;
			args.newval = w;
			args.newlen = sizeof(w);
			r = vt_syscall1(__NR_sysctl, &args);
			char want[32];
			snprintf(want, sizeof(want), "%d\t%d\n", writes[i].ret ? 32768 : w[0], writes[i].ret ? 61000 : w[1]);
			buf[0] = 0;
			long n = vt_read_file("/proc/sys/net/ipv4/ip_local_port_range", buf, sizeof(buf) - 1);
			buf[n > 0 ? n : 0] = 0;
			vt_result(writes[i].what, r == writes[i].ret && !__builtin_strcmp(buf, want), "%ld %s", r, buf);
		}
		vt_write_file("/proc/sys/net/ipv4/ip_local_port_range", "32768 61000\n");
	}

	/* The allowed congestion controls by number: the allowed ones, not
	   every one registered. */
	const char *allowed = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
	vt_write_file(allowed, "reno\n");
	int path[3] = {3, 5, 123};
	char list[64] = {0};
	len = sizeof(list);
	args.name = path;
	args.nlen = 3;
	args.oldval = list;
	args.oldlenp = &len;
	args.newval = 0;
	args.newlen = 0;
	r = vt_syscall1(__NR_sysctl, &args);
	vt_write_file(allowed, "cubic reno\n");
	vt_result("sysctl_allowed_congestion_control", r == 0 && !__builtin_strcmp(list, "reno"), "%ld '%s'", r, list);
}

// The binary sysctl call on name[0..nlen): *oldlenp is the buffer's size
// going in and the value's length coming out.
static long binary_sysctl(const int *name, int nlen, void *oldval, unsigned long *oldlenp, const void *newval,
			unsigned long newlen)
{
	struct {
		const int *name;
		int nlen;
		void *oldval;
		unsigned long *oldlenp;
		const void *newval;
		unsigned long newlen;
		unsigned long unused[4];
	} args = {name, nlen, oldval, oldlenp, newval, newlen, {0}};
	return vt_syscall1(__NR_sysctl, &args);
}

static long sysctl_read(const int *name, int nlen, void *buf, unsigned long *len)
{
	return binary_sysctl(name, nlen, buf, len, 0, 0);
}

static long sysctl_write(const int *name, int nlen, const void *val, unsigned long len)
{
	return binary_sysctl(name, nlen, 0, 0, val, len);
}

// The caller (root) without CAP_SYS_RAWIO in its effective set.
static void drop_rawio(void)
{
	struct {
		unsigned version;
		int pid;
	} hdr = {0x20080522, 0};
	unsigned data[6];
	vt_syscall2(__NR_capget, &hdr, data);
	data[0] &= ~(1u << 17);
	vt_syscall2(__NR_capset, &hdr, data);
}

// The kernel's own tables: values at start, the binary numbers that reach
// each entry, and the syspage entries mirrored into the mapped page.
static void sysctl_tables(void)
{
	static const struct {
		const char *file, *text;
	} initial[] = {
		{"kernel/panic", "1\n"},
		{"kernel/panic_on_oops", "1\n"},
		{"kernel/core_uses_pid", "0\n"},
		{"kernel/ctrl-alt-del", "1\n"},
		{"kernel/overflowuid", "65534\n"},
		{"kernel/pid_max", "32768\n"},
		{"kernel/ngroups_max", "65536\n"},
		{"kernel/sched_child_runs_first", "1\n"},
		{"kernel/sched_shares_thresh", "4\n"},
		{"kernel/sched_nr_migrate", "32\n"},
		{"kernel/timer_migration", "1\n"},
		{"kernel/sched_rt_period_us", "1000000\n"},
		{"kernel/sched_rt_runtime_us", "950000\n"},
		{"kernel/printk_ratelimit", "5\n"},
		{"kernel/printk_ratelimit_burst", "10\n"},
		{"kernel/kstack_depth_to_print", "12\n"},
		{"kernel/randomize_va_space", "2\n"},
		{"kernel/compat-log", "1\n"},
		{"kernel/max_lock_depth", "1024\n"},
		{"kernel/perf_event_mlock_kb", "516\n"},
		{"kernel/hung_task_check_count", "4194304\n"},
		{"kernel/hung_task_warnings", "10\n"},
		{"kernel/random/poolsize", "4096\n"},
		{"kernel/random/read_wakeup_threshold", "64\n"},
		{"kernel/random/write_wakeup_threshold", "128\n"},
		{"kernel/keys/maxbytes", "20000\n"},
		{"kernel/keys/gc_delay", "300\n"},
		{"kernel/ostype", "Vorix\n"},
		{"kernel/osrelease", "2.6.32.59\n"},
		{"kernel/version", "#5 SMP Fri Oct 16 21:59:06 PDT 2015\n"},
		{"kernel/hostname", "(none)\n"},
		{"kernel/domainname", "(none)\n"},
		{"vm/overcommit_ratio", "50\n"},
		{"vm/dirty_writeback_centisecs", "500\n"},
		{"vm/dirty_expire_centisecs", "3000\n"},
		{"vm/swappiness", "60\n"},
		{"vm/lowmem_reserve_ratio", "256\t256\t32\n"},
		{"vm/max_map_count", "65530\n"},
		{"vm/vfs_cache_pressure", "100\n"},
		{"vm/stat_interval", "1\n"},
		{"vm/mmap_min_addr", "4096\n"},
		{"fs/overflowuid", "65534\n"},
		{"fs/overflowgid", "65534\n"},
		{"fs/nr_open", "1048576\n"},
		{"fs/lease-break-time", "45\n"},
		{"fs/aio-max-nr", "65536\n"},
		{"debug/exception-trace", "1\n"},
	};
	char buf[256], file[96];
	for (unsigned i = 0; i < sizeof(initial) / sizeof(initial[0]); i++) {
		snprintf(file, sizeof(file), "/proc/sys/%s", initial[i].file);
		long n = vt_read_file(file, buf, sizeof(buf));
		char what[96];
		snprintf(what, sizeof(what), "sysctl_initial %s", initial[i].file);
		vt_result(what, n > 0 && !__builtin_strcmp(buf, initial[i].text), "%ld '%s'", n, n > 0 ? buf : "");
	}

	// By number: the same value as the file, or no such entry.
	static const struct {
		int name[3], nlen;
		const char *file; /* 0: the number reaches nothing */
		int is_string;
	} numbers[] = {
		{{1, 52}, 2, "kernel/core_uses_pid", 0},
		{{1, 56}, 2, "kernel/core_pattern", 1},
		{{1, 73}, 2, "kernel/compat-log", 0},
		{{1, 40, 1}, 3, "kernel/random/poolsize", 0},
		{{1, 40, 4}, 3, "kernel/random/write_wakeup_threshold", 0},
		{{5, 11}, 2, "fs/overflowuid", 0},
		{{5, 12}, 2, "fs/overflowgid", 0},
		{{2, 25}, 2, "vm/hugetlb_shm_group", 0},
		{{2, 17}, 2, 0, 0},
		{{2, 18}, 2, 0, 0},
		{{1, 65}, 2, 0, 0},
	};
	for (unsigned i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++) {
		char val[128] = {0}, want[128] = {0};
		unsigned long len = sizeof(val) - 1;
		long r = sysctl_read(numbers[i].name, numbers[i].nlen, val, &len);
		char what[96];
		snprintf(what, sizeof(what), "sysctl_number %d.%d.%d", numbers[i].name[0], numbers[i].name[1],
			 numbers[i].nlen > 2 ? numbers[i].name[2] : 0);
		if (!numbers[i].file) {
			vt_expect_ret(what, r, -ENOTDIR);
			continue;
		}
		snprintf(file, sizeof(file), "/proc/sys/%s", numbers[i].file);
		long n = vt_read_file(file, want, sizeof(want));
		if (n > 0 && want[n - 1] == '\n')
			want[n - 1] = 0;
		int ok;
		if (numbers[i].is_string) {
			ok = r == 0 && !__builtin_strcmp(val, want);
		} else {
			int v;
			__builtin_memcpy(&v, val, sizeof(v));
			snprintf(val, sizeof(val), "%d", v);
			ok = r == 0 && len == sizeof(int) && !__builtin_strcmp(val, want);
		}
		vt_result(what, ok, "%ld %lu '%s' file '%s'", r, len, val, want);
	}

	// The syspage's user address, eight bytes reversed: shown as two ints
	// through the file, given big-endian by the call (only into 8 bytes).
	long n = vt_read_file("/proc/sys/vm/syspage_uaddr", buf, sizeof(buf));
	vt_result("syspage_uaddr_file", n > 0 && !__builtin_strcmp(buf, "-8454144\t13697023\n"), "'%s'", n > 0 ? buf : "");
	const int uaddr[2] = {2, 36};
	unsigned char addr[8] = {0};
	unsigned long len = 8;
	long r = sysctl_read(uaddr, 2, addr, &len);
	unsigned long got = 0;
	for (int i = 0; i < 8; i++)
		got = got << 8 | addr[i];
	vt_result("syspage_uaddr_call", r == 0 && len == 8 && got == 0x7fffffffd000UL, "%ld %lu %lx", r, len, got);
	len = 4;
	vt_expect_ret("syspage_uaddr_call_short", sysctl_read(uaddr, 2, addr, &len), -EINVAL);

	// Log level and chassis type are big-endian: the byte in the page is
	// the value's last byte as the file shows it.
	volatile const unsigned char *page = (volatile const unsigned char *)0x7fffffffd000UL;
	static const struct {
		const char *file, *write, *reads;
		int byte, value;
	} bytes[] = {
		{"chassis_type", "50331648", "3\n", 6, 3},
		{"chassis_type", "3", "50331648\n", 6, 0},
		{"log_level", "100663296", "6\n", 5, 6},
	};
	for (unsigned i = 0; i < sizeof(bytes) / sizeof(bytes[0]); i++) {
		snprintf(file, sizeof(file), "/proc/sys/vm/syspage_%s", bytes[i].file);
		long w = vt_write_file(file, bytes[i].write);
		n = vt_read_file(file, buf, sizeof(buf));
		char what[96];
		snprintf(what, sizeof(what), "syspage_%s_%s", bytes[i].file, bytes[i].write);
		vt_result(what, w > 0 && n > 0 && !__builtin_strcmp(buf, bytes[i].reads) && page[bytes[i].byte] == bytes[i].value,
			  "%ld '%s' byte %d", w, n > 0 ? buf : "", page[bytes[i].byte]);
	}
	const int chassis[2] = {2, 39};
	const unsigned char be4[4] = {0, 0, 0, 9};
	r = sysctl_write(chassis, 2, be4, 4);
	n = vt_read_file("/proc/sys/vm/syspage_chassis_type", buf, sizeof(buf));
	vt_result("syspage_chassis_call", r == 0 && page[6] == 9 && n > 0 && !__builtin_strcmp(buf, "9\n"), "%ld byte %d '%s'",
		  r, page[6], n > 0 ? buf : "");
	vt_expect_ret("syspage_chassis_call_short", sysctl_write(chassis, 2, be4, 2), -EINVAL);
	vt_write_file("/proc/sys/vm/syspage_chassis_type", "0");
	vt_write_file("/proc/sys/vm/syspage_log_level", "0");

	// The whole time-zone variable is copied: what a longer earlier string
	// left past the new terminator comes along.
	vt_write_file("/proc/sys/vm/syspage_tz_string", "EST5EDT,M3.2.0,M11.1.0\n");
	vt_write_file("/proc/sys/vm/syspage_tz_string", "UTC0\n");
	char tz[32] = {0};
	for (int i = 0; i < 22; i++)
		tz[i] = (char)page[1560 + i];
	vt_result("syspage_tz_whole_variable", !__builtin_memcmp(tz, "UTC0\0DT,M3.2.0,M11.1.0", 22), "'%s' '%s'", tz, tz + 5);
	vt_write_file("/proc/sys/vm/syspage_tz_string", "\n");

	// The host-name entries are the caller's namespace's fields: set in a
	// child's own namespace (by file and by number), seen there, and the
	// parent's names stay.
	long child = vt_syscall6(__NR_clone, 0x04000000 /* CLONE_NEWUTS */ | 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
	if (child == 0) {
		const int domain[2] = {1, 8}, host[2] = {1, 7};
		char u[6][65], got[65] = {0};
		unsigned long glen = sizeof(got);
		int bad = (vt_write_file("/proc/sys/kernel/hostname", "vt-uts\n") <= 0) << 0;
		bad |= (sysctl_write(domain, 2, "vt-dom", 6) != 0) << 1;
		bad |= (vt_syscall1(__NR_uname, u) != 0 || __builtin_strcmp(u[1], "vt-uts") || __builtin_strcmp(u[5], "vt-dom"))
		       << 2;
		bad |= (sysctl_read(host, 2, got, &glen) != 0 || __builtin_strcmp(got, "vt-uts")) << 3;
		bad |= (vt_read_file("/proc/sys/kernel/domainname", buf, sizeof(buf)) <= 0 || __builtin_strcmp(buf, "vt-dom\n"))
		       << 4;
		sys_exit(bad);
	}
	int status = -1;
	sys_wait(child, &status);
	vt_result("uts_entries_in_own_namespace", child > 0 && status == 0, "child %ld status %x", child, status);
	n = vt_read_file("/proc/sys/kernel/hostname", buf, sizeof(buf));
	long m = vt_read_file("/proc/sys/kernel/domainname", tz, sizeof(tz));
	vt_result("uts_entries_parent_keeps_names", n > 0 && !__builtin_strcmp(buf, "(none)\n") && m > 0 &&
		  !__builtin_strcmp(tz, "(none)\n"), "'%s' '%s'", n > 0 ? buf : "", m > 0 ? tz : "");

	// A new lowest mapping address moves a low hint up; setting it needs
	// raw I/O even for root.
	long w = vt_write_file("/proc/sys/vm/mmap_min_addr", "65536");
	long low = vt_syscall6(__NR_mmap, 0x2000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	vt_result("mmap_min_addr_moves_hint", w > 0 && low >= 0x10000 && (unsigned long)low < -4096UL, "%ld %lx", w, low);
	if ((unsigned long)low < -4096UL)
		vt_syscall2(__NR_munmap, low, 4096);
	vt_write_file("/proc/sys/vm/mmap_min_addr", "4096");
	child = sys_fork();
	if (child == 0) {
		drop_rawio();
		sys_exit(vt_write_file("/proc/sys/vm/mmap_min_addr", "8192") == -EPERM ? 0 : 1);
	}
	status = -1;
	sys_wait(child, &status);
	n = vt_read_file("/proc/sys/vm/mmap_min_addr", buf, sizeof(buf));
	vt_result("mmap_min_addr_needs_rawio", status == 0 && n > 0 && !__builtin_strcmp(buf, "4096\n"), "status %x '%s'",
		  status, n > 0 ? buf : "");

	// Bounds of one value: 1 and only 1.
	vt_expect_ret("modules_disabled_refuses_0", vt_write_file("/proc/sys/kernel/modules_disabled", "0"), -EINVAL);
}

// One line per claim: an indent of two spaces a level (at most one level
// deeper than the line before), start and end in hexadecimal of the
// tree's width, " : " and the name.
static int resource_lines_ok(const char *text, int width, int *lines)
{
	int prev = 0;
	*lines = 0;
	for (const char *p = text; *p;) {
		int indent = 0, digits = 0;
		while (p[indent] == ' ')
			indent++;
		if (indent % 2 || indent > prev + 2)
			return 0;
		prev = indent;
		p += indent;
		for (int half = 0; half < 2; half++) {
			for (digits = 0; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
				digits++;
			if (digits < width || (width == 4 && digits != 4))
				return 0;
			if (half == 0 && *p++ != '-')
				return 0;
		}
		if (p[0] != ' ' || p[1] != ':' || p[2] != ' ' || p[3] == '\n' || !p[3])
			return 0;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
		++*lines;
	}
	return 1;
}

static void resource_files(void)
{
	static char text[16384];
	int lines;
	vt_read_file("/proc/ioports", text, sizeof(text));
	vt_result("ioports_lines", resource_lines_ok(text, 4, &lines) && lines > 3, "bad after %d lines", lines);
	vt_result("ioports_reserve_option", contains(text, "\n0100-010f : reserved\n"), "no reserved line");
	vt_read_file("/proc/iomem", text, sizeof(text));
	vt_result("iomem_lines", resource_lines_ok(text, 8, &lines) && lines > 3 && contains(text, " : System RAM\n"),
		  "bad after %d lines", lines);
}

// A reader of the kernel log sleeps until text arrives, then returns it.
static void log_reader_sleeps(void)
{
	char buf[256];
	long fd = sys_open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	while (sys_read(fd, buf, sizeof(buf)) > 0)
		;
	long again = sys_read(fd, buf, sizeof(buf));
	sys_close(fd);
	vt_expect_ret("kmsg_nonblocking_empty", again, -EAGAIN);
	long child = sys_fork();
	if (child == 0) {
		long n = vt_syscall3(__NR_syslog, 2, buf, sizeof(buf));
		sys_exit(n > 0 ? 0 : 1);
	}
	for (int i = 0; i < 100; i++)
		vt_syscall0(__NR_sched_yield);
	// Any printk wakes the reader: a rejected oom_adj write logs nothing,
	// so the log is written through /dev/kmsg.
	long kfd = sys_open("/dev/kmsg", O_WRONLY);
	sys_write(kfd, "procfs: wake the reader\n", 24);
	sys_close(kfd);
	int status = -1;
	sys_wait(child, &status);
	vt_result("syslog_reader_woken", status == 0, "status %x", status);
}

static unsigned long le(const unsigned char *p, int bytes)
{
	unsigned long v = 0;
	while (bytes--)
		v = v << 8 | p[bytes];
	return v;
}

static int all_zero(const unsigned char *p, long n)
{
	while (n-- > 0)
		if (*p++)
			return 0;
	return 1;
}

// The image's layout from its header (hdr, the first 4095 bytes): the
// segments' file offsets follow their addresses, the notes carry the
// command line and the reader's task record, and memory outside every
// segment or unmapped in one reads as zeros.
static void kcore_layout(const unsigned char *hdr, unsigned phnum)
{
	const unsigned long mask = 0x7fffffffffffUL;
	unsigned long hdrlen = (64 + 56 * (phnum + 2) + 3 * 20 + 336 + 136 + 2064 + 4095) & ~4095UL;
	const unsigned char *note = hdr + 64;
	int note_ok = le(note, 4) == 4 && le(note + 8, 8) == 64 + 56 * phnum && le(note + 32, 8) == 3 * 20 + 336 + 136 + 2064;
	unsigned long end = 0, text = 0;
	int bad = 0;
	for (unsigned i = 1; i < phnum && 64 + 56 * (i + 1) <= 4095; i++) {
		const unsigned char *ph = hdr + 64 + 56 * i;
		unsigned long vaddr = le(ph + 16, 8), size = le(ph + 40, 8);
		if (le(ph, 4) != 1 || le(ph + 4, 4) != 7 || le(ph + 8, 8) != hdrlen + (vaddr & mask) || le(ph + 24, 8) ||
		    le(ph + 32, 8) != size || le(ph + 48, 8) != 4096)
			bad = (int)i;
		if (((vaddr + size) & mask) > end)
			end = (vaddr + size) & mask;
		if (vaddr >= 0xffffffff80000000UL && vaddr < 0xffffffffa0000000UL)
			text = vaddr;
	}
	vt_result("kcore_segments", note_ok && !bad, "note %d segment %d of %u", note_ok, bad, phnum);

	// Status, then process info (file name at 40, arguments at 56), then the task.
	const unsigned char *notes = hdr + 64 + 56 * phnum, *info = notes + 20 + 336, *task = info + 20 + 136;
	static char cmdline[4096];
	long cl = vt_read_file("/proc/cmdline", cmdline, sizeof(cmdline));
	if (cl > 0 && cmdline[cl - 1] == '\n')
		cmdline[--cl] = 0;
	long args = cl < 80 ? cl : 80;
	int info_ok = le(info, 4) == 5 && le(info + 4, 4) == 136 && le(info + 8, 4) == 3 && info[20 + 1] == 'R' &&
		      !__builtin_memcmp(info + 20 + 40, "vmvorix", 8) && cl > 0 &&
		      !__builtin_memcmp(info + 20 + 56, cmdline, (unsigned long)args) && (args == 80 || !info[20 + 56 + args]);
	int named = 0;
	for (const unsigned char *t = task + 20; t + 10 <= task + 20 + 2064 && t + 10 <= hdr + 4095 && !named; t++)
		named = !__builtin_memcmp(t, "kc-reader", 10);
	vt_result("kcore_notes", info_ok && le(task + 4, 4) == 2064 && le(task + 8, 4) == 4 && named,
		  "info %d task %lu type %lu named %d", info_ok, le(task + 4, 4), le(task + 8, 4), named);

	static unsigned char page[4096];
	struct stat st;
	long fd = sys_open("/proc/kcore", O_RDONLY);
	long fs = vt_syscall2(__NR_newfstat, fd, &st);
	unsigned long size = hdrlen + end;
	vt_result("kcore_size", fs == 0 && (unsigned long)st.st_size == size, "%ld size %lx want %lx", fs,
		  (unsigned long)st.st_size, size);
	long at_end = sys_pread(fd, page, sizeof(page), (long)size);
	long tail = sys_pread(fd, page, sizeof(page), (long)size - 16);
	vt_result("kcore_reads_stop_at_end", at_end == 0 && tail == 16, "%ld %ld", at_end, tail);
	// Below the direct mapping no segment lies; far into the vmalloc area nothing is mapped.
	static const unsigned long holes[] = {0xffff800000000000UL, 0xffffc90000000000UL + 0x100000000000UL};
	for (unsigned i = 0; i < sizeof(holes) / sizeof(holes[0]); i++) {
		__builtin_memset(page, 0xa5, sizeof(page));
		long n = sys_pread(fd, page, sizeof(page), (long)(hdrlen + (holes[i] & mask)));
		vt_result("kcore_hole_reads_zeros", n == 4096 && all_zero(page, n), "%ld at %lx", n, holes[i]);
	}
	long n = sys_pread(fd, page, 64, (long)(hdrlen + (text & mask)));
	vt_result("kcore_text_readable", text && n == 64 && !all_zero(page, n), "%ld at %lx", n, text);
	sys_close(fd);
}

// The kernel image file: an ELF core header with a note and the ranges,
// for holders of CAP_SYS_RAWIO only.
static void kcore_file(void)
{
	static unsigned char buf[4096];
	// The reader's own task record goes into the image under this name.
	vt_syscall2(__NR_prctl, 15 /* PR_SET_NAME */, (long)"kc-reader");
	long n = vt_read_file("/proc/kcore", (char *)buf, sizeof(buf));
	vt_syscall2(__NR_prctl, 15, (long)"init");
	unsigned short type = (unsigned short)(buf[16] | buf[17] << 8);
	unsigned short machine = (unsigned short)(buf[18] | buf[19] << 8);
	unsigned short phnum = (unsigned short)(buf[56] | buf[57] << 8);
	unsigned first_type = buf[64] | buf[65] << 8;
	vt_result("kcore_header", n == 4095 && buf[0] == 0x7f && buf[1] == 'E' && type == 4 && machine == 62 &&
				  phnum >= 6 && first_type == 4,
		  "%ld type %u machine %u phnum %u note %u", n, type, machine, phnum, first_type);
	int found = 0;
	for (int i = 0; i < 4000 && !found; i++)
		found = starts_with((char *)buf + i, "vmvorix");
	vt_result("kcore_names_the_kernel", found, "no vmvorix");
	kcore_layout(buf, phnum);
	long child = sys_fork();
	if (child == 0) {
		drop_rawio();
		sys_exit(sys_open("/proc/kcore", O_RDONLY) == -EPERM ? 0 : 1);
	}
	int status = -1;
	sys_wait(child, &status);
	vt_result("kcore_needs_rawio", status == 0, "status %x", status);
}

// The gate region ends the maps (and smaps) listing, read whole or in
// small pieces.
static void maps_gate(void)
{
	static char maps[16384];
	long n = vt_read_file("/proc/self/maps", maps, sizeof(maps));
	const char *gate = "ffffffffff600000-ffffffffff601000 r-xp 00000000 00:00 0";
	const char *last = maps;
	for (long i = 0; i + 1 < n; i++)
		if (maps[i] == '\n')
			last = maps + i + 1;
	vt_result("maps_ends_with_vsyscall", n > 0 && starts_with(last, gate) && contains(last, "[vsyscall]\n"), "%s", last);
	long fd = sys_open("/proc/self/maps", O_RDONLY), got = 0, r;
	static char piece[16384];
	while (got < (long)sizeof(piece) - 1 && (r = sys_read(fd, piece + got, 7)) > 0)
		got += r;
	piece[got] = 0;
	sys_close(fd);
	vt_result("maps_in_pieces", got == n && contains(piece, "[vsyscall]\n"), "%ld of %ld", got, n);
	n = vt_read_file("/proc/self/smaps", maps, sizeof(maps));
	vt_result("smaps_has_vsyscall", n > 0 && contains(maps, "[vsyscall]\nSize:"), "%ld", n);

	// A reader that stopped after the last ordinary region resumes with
	// the gate region, though a region went or came meanwhile.
	const unsigned long spare = 0x200000000000UL;
	for (int add = 0; add < 2; add++) {
		if (!add)
			vt_syscall6(__NR_mmap, spare, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		n = vt_read_file("/proc/self/maps", maps, sizeof(maps));
		long upto = 0;
		for (long i = 0; i + 1 < n; i++)
			if (maps[i] == '\n')
				upto = i + 1;
		fd = sys_open("/proc/self/maps", O_RDONLY);
		got = 0;
		while (got < upto && (r = sys_read(fd, piece + got, upto - got)) > 0)
			got += r;
		if (add)
			vt_syscall6(__NR_mmap, spare, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		else
			vt_syscall2(__NR_munmap, spare, 4096);
		r = sys_read(fd, piece, sizeof(piece) - 1);
		sys_close(fd);
		piece[r > 0 ? r : 0] = 0;
		vt_result(add ? "maps_resume_after_a_new_region" : "maps_resume_after_an_unmap",
			  got == upto && starts_with(piece, gate) && contains(piece, "[vsyscall]\n") &&
				  r == n - upto,
			  "%ld of %ld, then %ld: %s", got, upto, r, piece);
	}
	vt_syscall2(__NR_munmap, spare, 4096);
}

// The taint mask: a write adds flags and never clears them, and only the
// privileged may write; the real-root device reads back what was set.
static void kernel_sysctls(void)
{
	char buf[64];
	vt_read_file("/proc/sys/kernel/tainted", buf, sizeof(buf));
	long before = field_value(buf, "");
	vt_expect_ret("tainted_write", vt_write_file("/proc/sys/kernel/tainted", "512"), 3);
	vt_expect_ret("tainted_write_zero", vt_write_file("/proc/sys/kernel/tainted", "0"), 1);
	vt_read_file("/proc/sys/kernel/tainted", buf, sizeof(buf));
	long after = field_value(buf, "");
	vt_result("tainted_keeps_flags", before >= 0 && after == (before | 512), "before %ld after %ld", before, after);
	long pid = sys_fork();
	if (pid == 0) {
		become(1000);
		long r = vt_write_file("/proc/sys/kernel/tainted", "1");
		sys_exit(r == -EPERM || r == -EACCES ? 0 : 1);
	}
	int status = -1;
	sys_wait(pid, &status);
	vt_result("tainted_write_needs_privilege", status == 0, "status %x", status);
	static char mem[4096];
	vt_read_file("/proc/meminfo", mem, sizeof(mem));
	long d4k = field_value(mem, "DirectMap4k:"), d2m = field_value(mem, "DirectMap2M:");
	long total = field_value(mem, "MemTotal:");
	vt_result("meminfo_direct_map", d4k >= 0 && d2m >= 0 && d4k + d2m + (field_value(mem, "DirectMap1G:") > 0 ? field_value(mem, "DirectMap1G:") : 0) >= total,
		  "4k %ld 2M %ld total %ld", d4k, d2m, total);
	vt_read_file("/proc/execdomains", buf, sizeof(buf));
	vt_result("execdomains", !__builtin_strcmp(buf, "0-0\tVorix           \t[kernel]\n"), "%s", buf);
	vt_read_file("/proc/sys/kernel/real-root-dev", buf, sizeof(buf));
	vt_result("real_root_dev_reads", starts_with(buf, "0\n"), "%s", buf);
	vt_write_file("/proc/sys/kernel/real-root-dev", "256");
	vt_read_file("/proc/sys/kernel/real-root-dev", buf, sizeof(buf));
	vt_result("real_root_dev_set", starts_with(buf, "256\n"), "%s", buf);
}

// The syscall file names the call a task sleeps in, and -1 for a task
// stopped on its way back to user space from an interrupt.
static void syscall_file(void)
{
	char buf[256], path[64];
	int pfd[2];
	sys_pipe(pfd);
	long reader = sys_fork();
	if (reader == 0) {
		char c;
		sys_read(pfd[0], &c, 1);
		sys_exit(0);
	}
	long spinner = sys_fork();
	if (spinner == 0)
		for (;;)
			__asm__ volatile("" ::: "memory");
	struct {
		long sec, nsec;
	} pause = {0, 100 * 1000 * 1000};
	vt_syscall2(__NR_nanosleep, &pause, 0);
	fmt_path(path, reader, "syscall");
	vt_read_file(path, buf, sizeof(buf));
	char want[] = "0 0x? ";
	want[4] = pfd[0] < 16 ? "0123456789abcdef"[pfd[0]] : '?';
	vt_result("syscall_sleeping_in_read", starts_with(buf, want), "%s", buf);
	// read(fd, buf, 1): the third argument, then three more before sp and ip.
	const char *p = buf;
	for (int i = 0; i < 3 && p; i++)
		p = __builtin_strchr(p + 1, ' ');
	vt_result("syscall_arguments_in_order", p && starts_with(p, " 0x1 "), "%s", buf);
	sys_kill(spinner, 19 /* SIGSTOP */);
	int status = 0;
	vt_syscall4(__NR_wait4, spinner, &status, 2 /* WUNTRACED */, 0);
	fmt_path(path, spinner, "syscall");
	vt_read_file(path, buf, sizeof(buf));
	vt_result("syscall_stopped_from_user", starts_with(buf, "-1 0x"), "%s", buf);
	sys_kill(spinner, 9);
	sys_wait(spinner, &status);
	sys_write(pfd[1], "x", 1);
	sys_wait(reader, &status);
}

// The numbers of the smaps entry whose region contains addr: Rss,
// Private_Dirty, Referenced and Pss in kB (all -1 when no entry has it).
static void smaps_of(unsigned long addr, long out[4])
{
	static char buf[32768];
	out[0] = out[1] = out[2] = out[3] = -1;
	vt_read_file("/proc/self/smaps", buf, sizeof(buf));
	for (const char *p = buf; *p;) {
		unsigned long a = 0, b = 0;
		const char *q = p;
		while ((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f'))
			a = a * 16 + (unsigned long)(*q <= '9' ? *q++ - '0' : *q++ - 'a' + 10);
		if (q != p && *q == '-') {
			for (q++; (*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f'); q++)
				b = b * 16 + (unsigned long)(*q <= '9' ? *q - '0' : *q - 'a' + 10);
			if (a <= addr && addr < b) {
				while (*q && *q != '\n')
					q++;
				out[0] = field_value(q + 1, "Rss:");
				out[1] = field_value(q + 1, "Private_Dirty:");
				out[2] = field_value(q + 1, "Referenced:");
				out[3] = field_value(q + 1, "Pss:");
				return;
			}
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
}

// One anonymous region walked by the per-process reports: pagemap tells
// written, read (the zero page), untouched and unmapped pages apart;
// smaps counts what was touched; clear_refs forgets the references until
// a page is used again.
static void region_walks(void)
{
	// A window of eight pages inside one page table, whose last two pages
	// are unmapped again; neighbours may merge with the region, so smaps
	// is compared before and after.
	unsigned long r = (unsigned long)vt_syscall6(__NR_mmap, 0, 1024 * 4096, PROT_READ | PROT_WRITE,
						     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long s = (r + 0x1fffff) & ~0x1fffffUL;
	vt_syscall2(__NR_munmap, s + 6 * 4096, (long)(r + 1024 * 4096 - (s + 6 * 4096)));
	long before[4], after[4];
	smaps_of(s, before);
	*(volatile char *)s = 1;
	*(volatile char *)(s + 2 * 4096) = 1;
	(void)*(volatile char *)(s + 4 * 4096);

	unsigned long long e[8] = {0};
	long fd = sys_open("/proc/self/pagemap", O_RDONLY);
	long n = sys_pread(fd, e, sizeof(e), (long)(s / 4096 * 8));
	// Far from every mapping no table exists: a hole is not present too.
	unsigned long long far = 0;
	long nfar = sys_pread(fd, &far, 8, (long)(0x100000000000UL / 4096 * 8));
	sys_close(fd);
	const unsigned long long not_present = 12ULL << 55;
	int ok = n == (long)sizeof(e);
	for (int i = 0; i < 8; i++) {
		int present = i == 0 || i == 2 || i == 4;
		if (present)
			ok &= (e[i] >> 63) == 1 && ((e[i] >> 55) & 0x3f) == 12;
		else
			ok &= e[i] == (i < 6 ? 0 : not_present);
	}
	ok &= (e[0] & ((1ULL << 55) - 1)) != (e[2] & ((1ULL << 55) - 1));
	ok &= nfar == 8 && far == not_present;
	vt_result("pagemap_region_pages", ok, "%ld %lx: %lx %lx %lx %lx %lx %lx %lx %lx", n, (unsigned long)far,
		  (unsigned long)e[0], (unsigned long)e[1], (unsigned long)e[2], (unsigned long)e[3],
		  (unsigned long)e[4], (unsigned long)e[5], (unsigned long)e[6], (unsigned long)e[7]);

	smaps_of(s, after);
	vt_result("smaps_counts_touched_pages", after[0] - before[0] == 12 && after[1] - before[1] == 8 && after[2] >= 8,
		  "Rss %ld->%ld Private_Dirty %ld->%ld Referenced %ld", before[0], after[0], before[1], after[1],
		  after[2]);
	vt_write_file("/proc/self/clear_refs", "1");
	smaps_of(s, after);
	long cleared = after[2];
	*(volatile char *)(s + 2 * 4096) = 2;
	smaps_of(s, after);
	vt_result("clear_refs_until_used", cleared == 0 && after[2] == 4, "Referenced %ld, then %ld", cleared,
		  after[2]);
	vt_syscall2(__NR_munmap, r, (long)(s + 6 * 4096 - r));
}

// Pages of a region whose access rights were taken away (PROT_NONE) are
// still mapped: pagemap gives their frames, smaps counts them resident
// and referenced, and clear_refs forgets those references.
static void protnone_walks(void)
{
	// Four pages between two read-only ones, so that no neighbour merges.
	unsigned long r = (unsigned long)vt_syscall6(__NR_mmap, 0, 6 * 4096, PROT_READ | PROT_WRITE,
						     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long s = r + 4096;
	vt_syscall3(__NR_mprotect, r, 4096, PROT_READ);
	vt_syscall3(__NR_mprotect, s + 4 * 4096, 4096, PROT_READ);
	*(volatile char *)s = 1;
	*(volatile char *)(s + 4096) = 1;
	unsigned long long was[2] = {0}, e[4] = {0};
	long fd = sys_open("/proc/self/pagemap", O_RDONLY);
	sys_pread(fd, was, sizeof(was), (long)(s / 4096 * 8));
	vt_syscall3(__NR_mprotect, s, 4 * 4096, PROT_NONE);
	long n = sys_pread(fd, e, sizeof(e), (long)(s / 4096 * 8));
	sys_close(fd);
	int ok = n == (long)sizeof(e) && (was[0] >> 63) == 1 && (was[1] >> 63) == 1;
	ok &= e[0] == was[0] && e[1] == was[1] && e[2] == 0 && e[3] == 0;
	vt_result("pagemap_protnone_pages", ok, "%ld: %llx %llx -> %llx %llx %llx %llx", n, was[0], was[1], e[0],
		  e[1], e[2], e[3]);

	long m[4];
	smaps_of(s, m);
	vt_result("smaps_counts_protnone_pages", m[0] == 8 && m[1] == 8 && m[2] == 8,
		  "Rss %ld Private_Dirty %ld Referenced %ld", m[0], m[1], m[2]);
	vt_write_file("/proc/self/clear_refs", "1");
	vt_syscall3(__NR_mprotect, s, 4 * 4096, PROT_READ | PROT_WRITE);
	smaps_of(s, m);
	vt_result("clear_refs_protnone_pages", m[0] == 8 && m[2] == 0, "Rss %ld Referenced %ld", m[0], m[2]);
	vt_syscall2(__NR_munmap, r, 6 * 4096);
}

// The line of maps that starts at addr, copied to out (empty when none).
static void maps_line(unsigned long addr, char *out, unsigned long size)
{
	static char maps[16384];
	vt_read_file("/proc/self/maps", maps, sizeof(maps));
	out[0] = 0;
	for (const char *line = maps; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		unsigned long lo = 0;
		if (sscanf(line, "%lx-", &lo) == 1 && lo == addr) {
			unsigned long n = (unsigned long)(end - line) + (*end ? 1 : 0);
			n = n < size - 1 ? n : size - 1;
			__builtin_memcpy(out, line, n);
			out[n] = 0;
			return;
		}
		line = *end ? end + 1 : end;
	}
}

// Lines of maps for a shared file mapping of an unlinked file with a
// newline in its name, and for a region that grows down; the Pss of a page
// three processes share; clear_refs' choice of regions; pagemap's check of
// the reader at read time.
static void maps_fields(void)
{
	static char line[512], want[512];
	const char *name = "/map\nfile";
	long fd = vt_syscall3(__NR_open, name, O_RDWR | O_CREAT, 0600);
	static char blank[3 * 4096];
	sys_write(fd, blank, sizeof(blank));
	struct stat st;
	vt_syscall2(__NR_newfstat, fd, &st);
	unsigned long at = (unsigned long)vt_syscall6(__NR_mmap, 0x300000000000UL, 4096, PROT_READ | PROT_WRITE,
						      MAP_SHARED | MAP_FIXED, fd, 8192);
	vt_syscall1(__NR_unlink, name);
	sys_close(fd);
	unsigned maj = (unsigned)(((st.st_dev >> 8) & 0xfff) | ((st.st_dev >> 32) & ~0xfffUL));
	unsigned min = (unsigned)((st.st_dev & 0xff) | ((st.st_dev >> 12) & ~0xffUL));
	int n = sprintf(want, "%08lx-%08lx rw-s %08x %02x:%02x %lu ", at, at + 4096, 8192, maj, min, st.st_ino);
	sprintf(want + n, "%*c/map\\012file (deleted)\n", 73 - n, ' ');
	maps_line(at, line, sizeof(line));
	vt_result("maps_file_line", !__builtin_strcmp(line, want), "got %s want %s", line, want);
	vt_syscall2(__NR_munmap, at, 4096);

	// The first page of a region that grows down is its guard.
	at = (unsigned long)vt_syscall6(__NR_mmap, 0x300000100000UL, 3 * 4096, PROT_READ | PROT_WRITE,
					MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, -1, 0);
	maps_line(at + 4096, line, sizeof(line));
	sprintf(want, "%08lx-%08lx rw-p 00000000 00:00 0 \n", at + 4096, at + 3 * 4096);
	vt_result("maps_hides_guard_page", !__builtin_strcmp(line, want), "got %s want %s", line, want);
	vt_syscall2(__NR_munmap, at, 3 * 4096);
	unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
	maps_line(vdso, line, sizeof(line));
	n = (int)str_len(line);
	vt_result("maps_names_vdso", vdso && n > 7 && !__builtin_strcmp(line + n - 7, "[vdso]\n"), "%lx %s", vdso, line);

	at = (unsigned long)vt_syscall6(__NR_mmap, 0x300000200000UL, 4096, PROT_READ | PROT_WRITE,
					MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	*(volatile char *)at = 1;
	int pfd[2];
	sys_pipe(pfd);
	long kids[2];
	for (int i = 0; i < 2; i++)
		if ((kids[i] = sys_fork()) == 0) {
			char c;
			sys_read(pfd[0], &c, 1);
			sys_exit(0);
		}
	long m[4];
	smaps_of(at, m);
	vt_result("smaps_pss_of_a_shared_page", m[0] == 4 && m[3] == 1, "Rss %ld Pss %ld", m[0], m[3]);
	sys_write(pfd[1], "xx", 2);
	for (int i = 0; i < 2; i++)
		sys_wait(kids[i], 0);
	sys_close(pfd[0]);
	sys_close(pfd[1]);
	// 3 takes file regions only, 2 anonymous ones only.
	vt_write_file("/proc/self/clear_refs", "3");
	long kept[4];
	smaps_of(at, kept);
	vt_write_file("/proc/self/clear_refs", "2");
	smaps_of(at, m);
	vt_result("clear_refs_by_kind", kept[2] == 4 && m[2] == 0, "after 3: %ld, after 2: %ld", kept[2], m[2]);
	vt_syscall2(__NR_munmap, at, 4096);

	long child = sys_fork();
	if (child == 0) {
		long pm = sys_open("/proc/1/pagemap", O_RDONLY);
		sys_setresuid(1002, 1002, 1002);
		unsigned long long e;
		sys_exit(pm >= 0 && sys_pread(pm, &e, 8, 0) == -EACCES ? 0 : 1);
	}
	int status = -1;
	sys_wait(child, &status);
	vt_result("pagemap_checks_the_reader", status == 0, "status %x", status);
}


// A child blocked in a call it made by SYSCALL from a stack of its own:
// stat's kstkesp (field 29) is that stack pointer, not an old one.
static void blocked_stack_pointer(void)
{
	char *area = (char *)vt_syscall6(__NR_mmap, 0, 65536, 3, 0x22, -1, 0);
	long child = sys_fork();
	if (child == 0) {
		__asm__ volatile("mov %0, %%rsp\n\tmov %1, %%eax\n\tsyscall\n\tud2"
				 :: "r"(area + 65536 - 64), "i"(__NR_pause) : "memory");
	}
	char path[32], buf[1024];
	sprintf(path, "/proc/%ld/stat", child);
	const char *f = 0;
	for (int tries = 0; tries < 200; tries++) {
		struct {
			long sec, nsec;
		} nap = {0, 5000000};
		vt_syscall2(__NR_nanosleep, (long)&nap, 0);
		long n = vt_read_file(path, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		f = __builtin_strrchr(buf, ')');
		if (f && starts_with(f, ") S "))
			break;
	}
	for (int n = 2; f && n < 29 && *f; f++)
		if (*f == ' ')
			n++;
	unsigned long sp = f ? strtoul(f, 0, 10) : 0;
	vt_result("stat_kstkesp_of_blocked_call", sp > (unsigned long)area && sp <= (unsigned long)area + 65536,
		  "sp %lx area %p: %s", sp, (void *)area, buf);
	vt_syscall2(__NR_kill, child, 9);
	int st;
	sys_wait(child, &st);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	self_files();
	self_layout();
	pid_dir_entries();
	thread_dirs();
	dumpable_owner();
	pidns_proc();
	control_files();
	other_users_files();
	sysctl_call();
	sysctl_tables();
	resource_files();
	log_reader_sleeps();
	kcore_file();
	syscall_file();
	maps_gate();
	region_walks();
	protnone_walks();
	maps_fields();
	kernel_sysctls();
	blocked_stack_pointer();
	vt_end();
}
