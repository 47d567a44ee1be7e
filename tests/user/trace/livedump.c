// Live dumps of running processes: the core carries the source's pid and
// the source runs on; requests from inside the process, bad parameters,
// a stopped process, no rights, a user clone with the copy flag and a
// second request; a three-thread process, whose core the host reads for
// every thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vorix/livedump.h"
#include "vorix/prctl.h"
#include "vorix/ptrace.h"
#include "vt.h"

#define RLIMIT_CORE 4
#define WUNTRACED 2

static void put_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_TRUNC);
	if (fd >= 0) {
		(void)write(fd, text, strlen(text));
		close(fd);
	}
}

static long livedump(long pid, const struct livedump_params *p)
{
	return vt_syscall4(__NR_ptrace, PTRACE_LIVEDUMP, pid, 0, p);
}

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && st.st_size > 0;
}

static volatile unsigned long marker = 0x5eed;

static int to_threads[2], from_threads[2];

static void *blocked_thread(void *arg)
{
	char c;
	(void)arg;
	if (read(to_threads[0], &c, 1) == 1)
		(void)write(from_threads[1], "t", 1);
	return 0;
}

// The leader spins in user code so that its copy's registers name it.
__attribute__((noinline)) void vt_live_spin(volatile int *go)
{
	go[1] = 1;
	while (!go[0])
		;
}

// A process of three threads, dumped while its leader runs and the others
// block; all three go on after it.
static void three_threads(void)
{
	char buf[2];
	int st;
	volatile int *go = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	if (go == MAP_FAILED || pipe(to_threads) || pipe(from_threads))
		return;
	go[0] = go[1] = 0;
	put_file("/proc/sys/kernel/core_dump_gzip", "0");
	put_file("/proc/sys/kernel/core_pattern", "/tmp/live3");
	long pid = fork();
	if (pid == 0) {
		pthread_t t[2];
		for (int i = 0; i < 2; i++)
			if (pthread_create(&t[i], 0, blocked_thread, 0))
				vt_syscall1(__NR_exit_group, 9);
		vt_live_spin(go);
		for (int i = 0; i < 2; i++)
			pthread_join(t[i], 0);
		vt_syscall1(__NR_exit_group, 7);
	}
	while (!go[1])
		vt_syscall0(__NR_sched_yield);
	vt_expect_ret("three threads: live dump", livedump(pid, 0), 0);
	(void)write(to_threads[1], "xx", 2);
	int alive = read(from_threads[0], buf, 1) == 1 && read(from_threads[0], buf + 1, 1) == 1;
	go[0] = 1;
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	vt_result("three threads: all ran on, exited normally", alive && st == 0x700, "%x", st);
	vt_print_file_base64("/tmp/live3");
}

// The core pipe helper: with the dump waiting on its pipe it lets a thread
// of the source call exit_group, then reads the core.
static int helper(void)
{
	char c, buf[4096];
	int go = open("/tmp/ld-go", O_WRONLY);
	int back = open("/tmp/ld-back", O_RDONLY);
	(void)write(go, "g", 1);
	(void)read(back, &c, 1);
	while (read(0, buf, sizeof(buf)) > 0)
		;
	return 0;
}

static void *exiting_thread(void *arg)
{
	char c;
	int go = open("/tmp/ld-go", O_RDWR), back = open("/tmp/ld-back", O_RDWR);
	(void)arg;
	if (read(go, &c, 1) == 1 && write(back, "b", 1) == 1)
		vt_syscall1(__NR_exit_group, 5);
	return 0;
}

static void *requesting_thread(void *arg)
{
	(void)arg;
	vt_syscall1(__NR_exit_group, -livedump(vt_syscall0(__NR_getpid), 0));
	return 0;
}

// A thread other than the leader dumps its own process: it makes its own
// copy from inside its wait, and gets the result.
static void thread_requests(void)
{
	char path[64];
	int st, fds[2];
	pthread_t t;

	if (pipe(fds))
		return;
	put_file("/proc/sys/kernel/core_pattern", "/tmp/self.%p");
	long pid = fork();
	if (pid == 0) {
		char c;
		if (pthread_create(&t, 0, requesting_thread, 0))
			vt_syscall1(__NR_exit_group, 9);
		(void)read(fds[0], &c, 1);
		vt_syscall1(__NR_exit_group, 8);
	}
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	snprintf(path, sizeof(path), "/tmp/self.%ld", pid);
	vt_result("request from a thread of a threaded process", st == 0 && exists(path), "%x", st);
	close(fds[0]);
	close(fds[1]);
}

static void *blocked_on(void *fd)
{
	char c;
	(void)read(*(int *)fd, &c, 1);
	return 0;
}

// A thread calling exit_group while the process is being dumped waits for
// the dump; then the whole process ends, not that thread alone.
static void group_exit_in_dump(void)
{
	int st, fds[2];
	pthread_t t;

	if (pipe(fds) || mknod("/tmp/ld-go", S_IFIFO | 0600, 0) || mknod("/tmp/ld-back", S_IFIFO | 0600, 0))
		return;
	put_file("/proc/sys/kernel/core_pattern", "|/init helper");
	long pid = fork();
	if (pid == 0) {
		char c;
		// A thread besides the leader, which is not spared SIGKILLs.
		if (pthread_create(&t, 0, exiting_thread, 0) || pthread_create(&t, 0, blocked_on, &fds[0]))
			vt_syscall1(__NR_exit_group, 9);
		(void)read(fds[0], &c, 1);
		vt_syscall1(__NR_exit_group, 7);
	}
	vt_expect_ret("group exit in a dump: dumped", livedump(pid, 0), 0);
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	vt_result("group exit in a dump: the whole process ended", st == 0x500, "%x", st);
	close(fds[0]);
	close(fds[1]);
}

// The core pipe helper that holds a dump: it says it has started, and
// reads the core once told to.
static int holding_helper(void)
{
	char buf[4096];
	close(open("/tmp/ld-started", O_WRONLY | O_CREAT, 0600));
	while (access("/tmp/ld-release", F_OK))
		usleep(10000);
	while (read(0, buf, sizeof(buf)) > 0)
		;
	return 0;
}

// A second request while the first one's copy still writes (the helper
// holds the dump until told) is refused as in progress; the first ends
// well.
static void second_request(void)
{
	char c;
	int st, rst, fds[2];

	if (pipe(fds))
		return;
	put_file("/proc/sys/kernel/core_pipe_limit", "1");
	put_file("/proc/sys/kernel/core_pattern", "|/init holding-helper");
	long pid = fork();
	if (pid == 0) {
		(void)read(fds[0], &c, 1);
		vt_syscall1(__NR_exit_group, 7);
	}
	long first = fork();
	if (first == 0)
		vt_syscall1(__NR_exit_group, -livedump(pid, 0));
	int waited = 0;
	while (access("/tmp/ld-started", F_OK) && waited++ < 1000)
		usleep(10000);
	vt_expect_ret("second request while one runs", livedump(pid, 0), -115);
	close(open("/tmp/ld-release", O_WRONLY | O_CREAT, 0600));
	vt_syscall4(__NR_wait4, first, &rst, 0, 0);
	(void)write(fds[1], "x", 1);
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	vt_result("second request: the first one dumped, the source ran on", rst == 0 && st == 0x700, "%x %x", rst,
		  st);
	put_file("/proc/sys/kernel/core_pipe_limit", "0");
	close(fds[0]);
	close(fds[1]);
}

int main(int argc, char **argv)
{
	char path[64];
	int fds[2], st;
	struct { unsigned long cur, max; } rl = {~0UL, ~0UL};

	if (argc > 1 && !strcmp(argv[1], "helper"))
		return helper();
	if (argc > 1 && !strcmp(argv[1], "holding-helper"))
		return holding_helper();

	mkdir("/tmp", 0777);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall2(__NR_setrlimit, RLIMIT_CORE, &rl);
	put_file("/proc/sys/kernel/core_pattern", "/tmp/live.%p");

	if (pipe(fds))
		vt_end();
	long pid = fork();
	if (pid == 0) {
		char c;
		marker = 0xfeedface;
		close(fds[1]);
		(void)read(fds[0], &c, 1);
		vt_syscall1(__NR_exit_group, marker == 0xfeedface ? 7 : 8);
	}
	close(fds[0]);
	vt_expect_ret("live dump of a blocked process", livedump(pid, 0), 0);
	snprintf(path, sizeof(path), "/tmp/live.%ld.gz", pid);
	vt_result("core named with the source pid", exists(path), "%s", path);

	static const struct {
		const char *name;
		struct livedump_params p;
		long want;
	} bad[] = {
		{"nice 20", {20, 7, 15, 0, 0}, -22},
		{"io level 8", {19, 8, 15, 0, 0}, -22},
		{"oom -18", {19, 7, -18, 0, 0}, -22},
		{"limit of one byte writes nothing", {19, 7, 15, 0, 1}, -5},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		vt_expect_ret(bad[i].name, livedump(pid, &bad[i].p), bad[i].want);

	(void)write(fds[1], "x", 1);
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	vt_result("source ran on and exited normally", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 7, "%x", st);
	close(fds[1]);

	// From inside: the process dumps itself and gets the result.
	pid = fork();
	if (pid == 0)
		vt_syscall1(__NR_exit_group, -livedump(vt_syscall0(__NR_getpid), 0));
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	snprintf(path, sizeof(path), "/tmp/live.%ld.gz", pid);
	vt_result("request from inside the process", st == 0 && exists(path), "%x", st);

	pid = fork();
	if (pid == 0) {
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		vt_syscall1(__NR_exit_group, 0);
	}
	vt_syscall4(__NR_wait4, pid, &st, WUNTRACED, 0);
	vt_expect_ret("stopped process refused", livedump(pid, 0), -22);
	vt_syscall2(__NR_kill, pid, SIGKILL);
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);

	pid = fork();
	if (pid == 0) {
		int bad = vt_syscall1(__NR_setuid, 1000) != 0;
		bad |= (livedump(1, 0) != -1) << 1;
		// The rights are checked before the parameters are read.
		bad |= (livedump(1, (const struct livedump_params *)8) != -1) << 7;
		bad |= (vt_syscall2(__NR_clone, 0x1000 | SIGCHLD, 0) != -22) << 2;
		// Its own child it may dump (once dumpable again after the
		// change of user), but not raise the copy's priority or
		// limit, nor pass parameters it cannot read.
		bad |= (vt_syscall2(__NR_prctl, PR_SET_DUMPABLE, 1) != 0) << 6;
		long own = fork();
		if (own == 0) {
			pause();
			vt_syscall1(__NR_exit_group, 0);
		}
		static const struct livedump_params nicer = {-1, 7, 15, 0, 0}, limited = {19, 7, 15, 0, 1 << 20};
		bad |= (livedump(own, &nicer) != -1) << 3;
		bad |= (livedump(own, &limited) != -1) << 4;
		bad |= (livedump(own, (const struct livedump_params *)8) != -14) << 5;
		vt_syscall2(__NR_kill, own, SIGKILL);
		vt_syscall4(__NR_wait4, own, 0, 0, 0);
		vt_syscall1(__NR_exit_group, bad);
	}
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	vt_result("no rights refused, no copy flag from user space", st == 0, "%x", st);
	three_threads();
	thread_requests();
	group_exit_in_dump();
	second_request();
	vt_end();
}
