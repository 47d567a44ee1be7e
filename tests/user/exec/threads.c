// exec from a multi-threaded process: the other threads are killed and
// reaped, and the new program runs alone with the process's pid, whether
// the leader or another thread called execve; threads sharing the
// file-system context do not keep a set-user-id program from its owner's
// identity. Also: the exec's open of the program is seen by file
// notification, and a program the caller may not read leaves its
// performance counters behind.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vt.h"
#include "exec_run.h"
#include "vorix/inotify_abi.h"
#include "vorix/perf_event_abi.h"

#define SELF "/bin/exec-threads"

static char pidtext[16];

static void exec_after(void)
{
	char *argv[] = { SELF, "after", pidtext, 0 };
	char *envp[] = { 0 };
	vt_syscall3(__NR_execve, SELF, argv, envp);
	_exit(99);
}

static void *sleeper(void *arg)
{
	for (;;)
		pause();
	return arg;
}

static void *execer(void *arg)
{
	exec_after();
	return arg;
}

// In a child: start threads, then exec from the leader or from a thread.
// The child's exit status is the new program's verdict.
static int threaded_exec(int from_thread)
{
	pid_t pid = fork();
	if (!pid) {
		pthread_t t;
		for (int i = 0; i < 3; i++)
			pthread_create(&t, 0, sleeper, 0);
		snprintf(pidtext, sizeof(pidtext), "%d", (int)getpid());
		if (from_thread) {
			pthread_create(&t, 0, execer, 0);
			for (;;)
				pause();
		}
		exec_after();
	}
	int status = -1;
	pid_t w = waitpid(pid, &status, 0);
	// Only the one child was there to reap.
	int more = waitpid(-1, 0, WNOHANG);
	return w == pid && more < 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit code of the child pid, or -1 when it did not exit.
static int exit_code_of(pid_t pid)
{
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define SUID "/tmp/suid-threads"
#define XONLY "/tmp/xonly-threads"

// In a child: drop to an unprivileged user, start a thread or not, and
// run the set-user-id root copy of this program: 7 when it ran as root.
static int setuid_exec(int with_thread)
{
	pid_t pid = fork();
	if (!pid) {
		if (vt_syscall1(__NR_setuid, 1000))
			_exit(97);
		pthread_t t;
		if (with_thread)
			pthread_create(&t, 0, sleeper, 0);
		char *argv[] = { SUID, "euid", 0 };
		char *envp[] = { 0 };
		vt_syscall3(__NR_execve, SUID, argv, envp);
		_exit(98);
	}
	return exit_code_of(pid);
}

static long copy_self(const char *to)
{
	static char image[4 << 20];
	long fd = vt_syscall3(__NR_open, SELF, 0, 0);
	long n = fd < 0 ? fd : vt_syscall3(__NR_read, fd, image, sizeof(image));
	vt_syscall1(__NR_close, fd);
	return n < 0 ? n : put_program(to, image, (unsigned long)n);
}

// exec opens the program like any open: a watch on it hears IN_OPEN.
static int exec_open_notified(void)
{
	long in = vt_syscall2(__NR_inotify_init1, IN_NONBLOCK, 0);
	if (in < 0 || vt_syscall3(__NR_inotify_add_watch, in, (long)SELF, IN_OPEN) < 0)
		return 0;
	char *argv[] = { SELF, "noop", 0 };
	if (run_in_child(SELF, argv, EXEC_KEEP_PERSONALITY) != 0)
		return 0;
	char buf[256];
	long n = vt_syscall3(__NR_read, in, buf, sizeof(buf));
	vt_syscall1(__NR_close, in);
	return n >= (long)sizeof(struct inotify_event) && (((struct inotify_event *)buf)->mask & IN_OPEN);
}

// As the new program: whether the counter on descriptor fd still counts
// this process's faults (9) or stopped at exec (7).
static int faults_after(long fd)
{
	static char fresh[16 * 4096];
	unsigned long long before = 0, after = 0;
	if (vt_syscall3(__NR_read, fd, &before, 8) != 8)
		return 1;
	for (unsigned i = 0; i < sizeof(fresh); i += 4096)
		((volatile char *)fresh)[i] = 1;
	if (vt_syscall3(__NR_read, fd, &after, 8) != 8)
		return 1;
	return after == before ? 7 : after >= before + 16 ? 9 : 2;
}

// In a child: a fault counter on itself, kept open across an exec of path
// as an unprivileged user; the new program's verdict.
static int counter_across_exec(const char *path)
{
	pid_t pid = fork();
	if (!pid) {
		struct perf_event_attr a;
		memset(&a, 0, sizeof(a));
		a.type = PERF_TYPE_SOFTWARE;
		a.size = sizeof(a);
		a.config = PERF_COUNT_SW_PAGE_FAULTS;
		long fd = vt_syscall6(__NR_perf_event_open, (long)&a, 0, -1, -1, 0, 0);
		if (fd < 0 || vt_syscall1(__NR_setuid, 1000))
			_exit(97);
		char fdtext[24];
		snprintf(fdtext, sizeof(fdtext), "%ld", fd);
		char *argv[] = { (char *)path, "faults", fdtext, 0 };
		char *envp[] = { 0 };
		vt_syscall3(__NR_execve, path, argv, envp);
		_exit(98);
	}
	return exit_code_of(pid);
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "faults"))
		return faults_after(atol(argv[2]));
	if (argc == 2 && !strcmp(argv[1], "noop"))
		return 0;
	if (argc == 2 && !strcmp(argv[1], "euid"))
		return vt_syscall0(__NR_geteuid) == 0 ? 7 : 8;
	if (argc == 3 && !strcmp(argv[1], "after")) {
		// Alone, with the process's pid, as its own leader.
		int pid = atoi(argv[2]);
		return getpid() == pid && vt_syscall0(__NR_gettid) == pid ? 7 : 8;
	}
	vt_expect_ret("exec_from_leader", threaded_exec(0), 7);
	vt_expect_ret("exec_from_other_thread", threaded_exec(1), 7);
	vt_expect_ret("suid_copy", copy_self(SUID) > 0 && !vt_syscall2(__NR_chmod, SUID, 04755), 1);
	vt_expect_ret("setuid_exec_alone", setuid_exec(0), 7);
	vt_expect_ret("setuid_exec_with_thread", setuid_exec(1), 7);
	vt_expect_ret("exec_open_notified", exec_open_notified(), 1);
	vt_expect_ret("counter_follows_plain_exec", counter_across_exec(SELF), 9);
	vt_expect_ret("xonly_copy", copy_self(XONLY) > 0 && !vt_syscall2(__NR_chmod, XONLY, 0711), 1);
	vt_expect_ret("counter_dropped_by_unreadable_exec", counter_across_exec(XONLY), 7);
	vt_end();
}
