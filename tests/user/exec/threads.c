// exec from a multi-threaded process: the other threads are killed and
// reaped, and the new program runs alone with the process's pid, whether
// the leader or another thread called execve.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vt.h"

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

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "after")) {
		// Alone, with the process's pid, as its own leader.
		int pid = atoi(argv[2]);
		return getpid() == pid && vt_syscall0(__NR_gettid) == pid ? 7 : 8;
	}
	vt_expect_ret("exec_from_leader", threaded_exec(0), 7);
	vt_expect_ret("exec_from_other_thread", threaded_exec(1), 7);
	vt_end();
}
