// The program the debugger runs: a breakpoint in vt_gdb_mark, a counter to
// read, and an exit status to see at the end. With "signal" it sends
// itself SIGUSR1 and exits with 20 plus the times its handler ran; with
// "fork" it exits with 30 when its child's exit status 5 reached it; with
// "thread" a second thread passes the breakpoint and it exits with 40.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vt.h"

volatile int vt_gdb_counter = 1234;
static volatile int vt_gdb_signals;

__attribute__((noinline)) int vt_gdb_mark(int x)
{
	vt_gdb_counter += x;
	return vt_gdb_counter;
}

static void on_usr1(int sig)
{
	(void)sig;
	vt_gdb_signals++;
}

static void *thread_body(void *arg)
{
	(void)arg;
	vt_gdb_mark(4);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "thread")) {
		pthread_t t;
		if (pthread_create(&t, 0, thread_body, 0) || pthread_join(t, 0))
			return 3;
		return vt_gdb_counter == 1238 ? 40 : 4;
	}
	if (argc > 1 && !strcmp(argv[1], "signal")) {
		signal(SIGUSR1, on_usr1);
		raise(SIGUSR1);
		return 20 + vt_gdb_signals;
	}
	if (argc > 1 && !strcmp(argv[1], "fork")) {
		int st = 0;
		pid_t child = fork();
		if (child == 0)
			_exit(5);
		return waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 5 ? 30 : 2;
	}
	return vt_gdb_mark(3) == 1237 ? 7 : 1;
}
