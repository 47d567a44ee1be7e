// Core dumps from crashing children: the file form with its name codes,
// RLIMIT_CORE 0, a pattern into a missing directory or onto a directory,
// the helper-pipe form and a missing helper, a process sharing the address
// space stopped by the dump. The first core is printed
// in base64 for the host to read with its own tools.
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"

#define WNOHANG 1
#define RLIMIT_CORE 4

struct vt_rlimit {
	unsigned long cur, max;
};

static void put_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_TRUNC);
	long n = -1;
	if (fd >= 0) {
		n = write(fd, text, strlen(text));
		close(fd);
	}
	if (n != (long)strlen(text))
		vt_result("setting", 0, "%s: %d %ld", path, fd, n);
}

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

// Distinct frames for the host's backtrace.
__attribute__((noinline)) void vt_crash_here(volatile int *p)
{
	*p = 0x5a5a;
}

__attribute__((noinline)) void vt_crash_caller(void)
{
	vt_crash_here((volatile int *)0x10);
	__asm__ volatile("" ::: "memory");
}

static int thread_pipe[2];

static void *blocked_thread(void *arg)
{
	char c;
	(void)arg;
	(void)read(thread_pipe[0], &c, 1);
	return 0;
}

// A child that crashes with the given core limit (beside a second thread
// blocked in a read when asked); its wait status.
static int crash_in(unsigned long limit, long *pid_out, int threaded)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		struct vt_rlimit rl = {limit, limit};
		vt_syscall2(__NR_setrlimit, RLIMIT_CORE, &rl);
		if (chdir("/tmp"))
			vt_syscall1(__NR_exit_group, 70);
		pthread_t t;
		if (threaded && (pipe(thread_pipe) || pthread_create(&t, 0, blocked_thread, 0)))
			vt_syscall1(__NR_exit_group, 72);
		for (int i = 0; threaded && i < 1000; i++)
			vt_syscall0(__NR_sched_yield);
		vt_crash_caller();
		vt_syscall1(__NR_exit_group, 71);
	}
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	if (pid_out)
		*pid_out = pid;
	return st;
}

static int crash(unsigned long limit, long *pid_out) { return crash_in(limit, pid_out, 0); }

// A process (not a thread) sharing the crasher's address space, blocked in
// a read of sharer_pipe: the dump must stop it too.
static int sharer_pipe[2];
static char sharer_stack[16384] __attribute__((aligned(16)));

static int sharer(void *arg)
{
	char c;
	(void)arg;
	(void)read(sharer_pipe[0], &c, 1);
	vt_syscall1(__NR_exit, 0);
	return 0;
}

// The sharer's wait status after the crash of its partner.
static int crash_with_sharer(void)
{
	int st = 0, pids[2];
	if (pipe(sharer_pipe) || pipe(pids))
		return -1;
	long pid = fork();
	if (pid == 0) {
		struct vt_rlimit rl = {0, 0};
		vt_syscall2(__NR_setrlimit, RLIMIT_CORE, &rl);
		int s = clone(sharer, sharer_stack + sizeof(sharer_stack), CLONE_VM | CLONE_PARENT | SIGCHLD, 0);
		(void)write(pids[1], &s, sizeof(s));
		for (int i = 0; i < 1000; i++)
			vt_syscall0(__NR_sched_yield);
		vt_crash_caller();
		vt_syscall1(__NR_exit_group, 71);
	}
	int s = -1;
	(void)read(pids[0], &s, sizeof(s));
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	// Left running, the sharer would now read this and exit normally.
	(void)write(sharer_pipe[1], "x", 1);
	if (s <= 0 || vt_syscall4(__NR_wait4, s, &st, 0, 0) != s)
		st = -1;
	close(pids[0]);
	close(pids[1]);
	close(sharer_pipe[0]);
	close(sharer_pipe[1]);
	return st;
}

// The pipe helper: counts its input and leaves the count and the first
// two bytes in a file.
static int helper(int argc, char **argv)
{
	unsigned char buf[4096], first[2] = {0, 0};
	unsigned long total = 0;
	int r;
	while ((r = read(0, buf, sizeof(buf))) > 0) {
		if (total == 0 && r >= 2)
			memcpy(first, buf, 2);
		total += r;
	}
	char out[128];
	snprintf(out, sizeof(out), "%lu %02x%02x %s\n", total, first[0], first[1], argc > 2 ? argv[2] : "-");
	int fd = open("/tmp/helper.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0) {
		(void)write(fd, out, strlen(out));
		close(fd);
		rename("/tmp/helper.tmp", "/tmp/helper.out");
	}
	return 0;
}

// The pipe helper that holds its dump: it says it has started, and reads
// the core once told to.
static int holding_helper(void)
{
	char buf[4096];
	close(open("/tmp/hold-started", O_WRONLY | O_CREAT, 0600));
	while (access("/tmp/hold-release", F_OK))
		usleep(10000);
	while (read(0, buf, sizeof(buf)) > 0)
		;
	return 0;
}

// A child crashing with no core limit, not waited for.
static long crash_unlimited(void)
{
	long pid = fork();
	if (pid == 0) {
		struct vt_rlimit rl = {~0UL, ~0UL};
		vt_syscall2(__NR_setrlimit, RLIMIT_CORE, &rl);
		vt_crash_caller();
		vt_syscall1(__NR_exit_group, 71);
	}
	return pid;
}

// With one helper dump allowed at a time and one held, a second crash
// dumps nothing; the first ends with its core. The held helper is let go
// after a while even if the second crash waits on a helper of its own.
static void pipe_limit_reached(void)
{
	int st = 0, first_st = 0;
	put_file("/proc/sys/kernel/core_pipe_limit", "1");
	// The gzip suffix goes on the last argument, not on the helper's word.
	put_file("/proc/sys/kernel/core_pattern", "|/init holding-helper %p");
	long first = crash_unlimited();
	for (int i = 0; i < 1000 && access("/tmp/hold-started", F_OK); i++)
		usleep(10000);
	long second = crash_unlimited();
	int done = 0;
	for (int i = 0; i < 500 && !done; i++) {
		done = vt_syscall4(__NR_wait4, second, &st, WNOHANG, 0) == second;
		if (!done)
			usleep(10000);
	}
	close(open("/tmp/hold-release", O_WRONLY | O_CREAT, 0600));
	if (!done)
		vt_syscall4(__NR_wait4, second, &st, 0, 0);
	vt_syscall4(__NR_wait4, first, &first_st, 0, 0);
	vt_result("pipe limit: the second crash no core, the held one its core",
		  done && (st & 0x7f) == SIGSEGV && !(st & 0x80) && (first_st & 0x80), "%d %x %x", done, st, first_st);
	put_file("/proc/sys/kernel/core_pipe_limit", "0");
}

int main(int argc, char **argv)
{
	char path[128], text[160];
	long pid;
	int st;

	if (argc > 1 && !strcmp(argv[1], "helper"))
		return helper(argc, argv);
	if (argc > 1 && !strcmp(argv[1], "holding-helper"))
		return holding_helper();
	mkdir("/tmp", 0777);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);

	// The file form: the name codes, gzip on, written under a temporary name.
	put_file("/proc/sys/kernel/core_pattern", "/tmp/core.%e.%p");
	st = crash(~0UL, &pid);
	VT_CHECK("file: killed by SIGSEGV with core", (st & 0x7f) == SIGSEGV && (st & 0x80));
	snprintf(path, sizeof(path), "/tmp/core.init.%ld.gz", pid);
	int fd = open(path, O_RDONLY);
	unsigned char magic[2] = {0, 0};
	if (fd >= 0) {
		(void)read(fd, magic, 2);
		close(fd);
	}
	vt_result("file: named by the pattern, gzip", magic[0] == 0x1f && magic[1] == 0x8b, "%s", path);
	snprintf(text, sizeof(text), "%s.TEMP_IN_PROGRESS", path);
	VT_CHECK("file: no temporary left", !exists(text));
	struct stat sb;
	VT_CHECK("file: owner only", stat(path, &sb) == 0 && (sb.st_mode & 0777) == 0600);

	// core_uses_pid adds the pid only to a pattern without one.
	put_file("/proc/sys/kernel/core_uses_pid", "1");
	static const char *const pid_patterns[] = {"/tmp/up", "/tmp/up.%p"};
	for (unsigned i = 0; i < 2; i++) {
		put_file("/proc/sys/kernel/core_pattern", pid_patterns[i]);
		st = crash(~0UL, &pid);
		snprintf(path, sizeof(path), "/tmp/up.%ld.gz", pid);
		vt_result("core_uses_pid: one pid in the name", (st & 0x80) && exists(path), "%s: %s",
			  pid_patterns[i], path);
		unlink(path);
	}
	put_file("/proc/sys/kernel/core_uses_pid", "0");
	put_file("/proc/sys/kernel/core_pattern", "/tmp/core.%e.%p");

	// A limit below one page is no room for a core: nothing is made.
	static const unsigned long small_limits[] = {0, 4095};
	for (unsigned i = 0; i < sizeof(small_limits) / sizeof(small_limits[0]); i++) {
		st = crash(small_limits[i], &pid);
		snprintf(path, sizeof(path), "/tmp/core.init.%ld.gz", pid);
		snprintf(text, sizeof(text), "%s.TEMP_IN_PROGRESS", path);
		vt_result("small limit: no core bit, no file, no temporary",
			  (st & 0x7f) == SIGSEGV && !(st & 0x80) && !exists(path) && !exists(text), "limit %lu status %x",
			  small_limits[i], st);
	}

	put_file("/proc/sys/kernel/core_pattern", "/nonexistent/core");
	st = crash(~0UL, 0);
	VT_CHECK("missing directory: no core", (st & 0x7f) == SIGSEGV && !(st & 0x80));

	mkdir("/tmp/adir.gz", 0755);
	put_file("/proc/sys/kernel/core_pattern", "/tmp/adir");
	st = crash(~0UL, 0);
	VT_CHECK("onto a directory: still a directory, no temporary",
		 stat("/tmp/adir.gz", &sb) == 0 && S_ISDIR(sb.st_mode) && !exists("/tmp/adir.gz.TEMP_IN_PROGRESS"));

	// The helper form, waiting until the helper has read the core.
	put_file("/proc/sys/kernel/core_pipe_limit", "1");
	put_file("/proc/sys/kernel/core_pattern", "|/init helper %p");
	st = crash(~0UL, &pid);
	VT_CHECK("pipe: core bit", (st & 0x7f) == SIGSEGV && (st & 0x80));
	for (int i = 0; i < 100000 && !exists("/tmp/helper.out"); i++)
		vt_syscall0(__NR_sched_yield);
	fd = open("/tmp/helper.out", O_RDONLY);
	memset(text, 0, sizeof(text));
	if (fd >= 0) {
		(void)read(fd, text, sizeof(text) - 1);
		close(fd);
	}
	unsigned long total = 0;
	char hex[8] = "", arg[32] = "";
	sscanf(text, "%lu %7s %31s", &total, hex, arg);
	snprintf(path, sizeof(path), "%ld.gz", pid);
	vt_result("pipe: helper read a gzip core, pid argument", total > 1000 && !strcmp(hex, "1f8b") &&
		  !strcmp(arg, path), "'%s'", text);

	put_file("/proc/sys/kernel/core_pattern", "|/nonexistent/helper");
	st = crash(~0UL, 0);
	VT_CHECK("missing helper: no core", (st & 0x7f) == SIGSEGV && !(st & 0x80));

	// A helper is not started for a process that wants no core.
	put_file("/proc/sys/kernel/core_pattern", "|/init helper %p");
	unlink("/tmp/helper.out");
	st = crash(0, 0);
	VT_CHECK("pipe, limit 0: no core, no helper", (st & 0x7f) == SIGSEGV && !(st & 0x80) && !exists("/tmp/helper.out"));

	pipe_limit_reached();

	st = crash_with_sharer();
	vt_result("sharer: killed by the dump", st != -1 && (st & 0x7f) == SIGSEGV, "status %d", st);

	// One plain core of two threads for the host's debugger.
	put_file("/proc/sys/kernel/core_pipe_limit", "0");
	put_file("/proc/sys/kernel/core_dump_gzip", "0");
	put_file("/proc/sys/kernel/core_pattern", "/tmp/plain");
	st = crash_in(~0UL, 0, 1);
	VT_CHECK("plain: core bit", (st & 0x80) != 0);
	fd = open("/tmp/plain", O_RDONLY);
	char ehdr[18] = {0};
	if (fd >= 0) {
		(void)read(fd, ehdr, sizeof(ehdr));
		close(fd);
	}
	VT_CHECK("plain: ELF core header", !memcmp(ehdr, "\177ELF\2\1\1", 7) && ehdr[16] == 4);
	vt_print_file_base64("/tmp/plain");

	// A limit of two pages keeps the headers and notes whole and stops
	// in the memory after the page that crosses it.
	struct stat whole;
	int have_whole = stat("/tmp/plain", &whole) == 0;
	put_file("/proc/sys/kernel/core_pattern", "/tmp/cut");
	st = crash(8192, 0);
	unsigned char head[64 + 56];
	struct stat cut;
	fd = open("/tmp/cut", O_RDONLY);
	long got = fd >= 0 ? read(fd, head, sizeof(head)) : -1;
	unsigned long notes_end = 0, phnum = 0;
	if (got == (long)sizeof(head)) {
		unsigned long long off, size;
		memcpy(&off, head + 64 + 8, 8);
		memcpy(&size, head + 64 + 32, 8);
		notes_end = off + size;
		phnum = head[56] | head[57] << 8;
	}
	int phdrs_whole = fd >= 0 && fstat(fd, &cut) == 0 && (unsigned long)cut.st_size >= 64 + phnum * 56;
	if (fd >= 0)
		close(fd);
	unsigned long data_off = (notes_end + 4095) & ~4095UL;
	vt_result("limit: headers and notes whole, memory cut after the crossing page",
		  (st & 0x80) && phdrs_whole && notes_end && (unsigned long)cut.st_size >= notes_end &&
			  (unsigned long)cut.st_size <= data_off + 2 * 4096 && have_whole && cut.st_size < whole.st_size,
		  "status %x size %ld notes end %lu whole %ld", st, (long)cut.st_size, notes_end, (long)whole.st_size);

	// The same in the gzip form: the host unpacks and reads it too.
	put_file("/proc/sys/kernel/core_dump_gzip", "1");
	put_file("/proc/sys/kernel/core_pattern", "/tmp/packed");
	st = crash_in(~0UL, 0, 1);
	VT_CHECK("packed: core bit", (st & 0x80) != 0);
	vt_print_file_base64("/tmp/packed.gz");
	vt_end();
}
