// Exits of threaded processes seen by the parent: a leader that leaves
// first stays unreported until the last thread is gone, and a child whose
// parent thread exits goes to another thread of the same process with its
// own exit signal kept. Children report by exit status.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vt.h"
#include "vt_sys.h"

#define VT_WNOHANG 1
#define VT_WALL 0x40000000

static void *exit_group_later(void *arg)
{
	(void)arg;
	usleep(300000);
	vt_syscall1(__NR_exit_group, 5);
	return 0;
}

// The leader leaves by the thread exit call; the other thread ends the
// process a little later with its own status.
static void leader_exits_first(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		pthread_t t;
		if (pthread_create(&t, 0, exit_group_later, 0))
			_exit(2);
		vt_syscall1(__NR_exit, 9);
	}
	int status = 0;
	usleep(100000);
	long early = vt_syscall4(__NR_wait4, pid, &status, VT_WNOHANG, 0);
	long late = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("leader_first_reported_after_last_thread",
		  early == 0 && late == pid && WIFEXITED(status) && WEXITSTATUS(status) == 5,
		  "early wait %ld, wait %ld status %x", early, late, status);
}

static volatile int usr1_hits, chld_hits;
static void on_usr1(int sig) { (void)sig, usr1_hits++; }
static void on_chld(int sig) { (void)sig, chld_hits++; }
static int go[2];
static volatile long clone_pid;

// A child made by this thread with SIGUSR1 as its exit signal; it waits
// to be told to go.
static void *clone_then_exit(void *arg)
{
	(void)arg;
	long pid = vt_syscall6(__NR_clone, SIGUSR1, 0, 0, 0, 0, 0);
	if (pid == 0) {
		char c;
		vt_syscall3(__NR_read, go[0], &c, 1);
		vt_syscall1(__NR_exit_group, 0);
	}
	clone_pid = pid;
	return 0;
}

static int reparent_in_group(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sigaction(SIGUSR1, &sa, 0);
	sa.sa_handler = on_chld;
	sigaction(SIGCHLD, &sa, 0);
	alarm(5);
	if (pipe(go))
		return 2;
	pthread_t t;
	if (pthread_create(&t, 0, clone_then_exit, 0) || pthread_join(t, 0) || clone_pid <= 0)
		return 3;
	// The thread's exit hands the child on after the join returns.
	usleep(200000);
	(void)write(go[1], "x", 1);
	int status = 0;
	long w = vt_syscall4(__NR_wait4, clone_pid, &status, VT_WALL, 0);
	for (int i = 0; i < 50 && !usr1_hits; i++)
		usleep(10000);
	if (w != clone_pid)
		return 4;
	return usr1_hits == 1 && chld_hits == 0 ? 0 : 1;
}

static void reparented_child_keeps_exit_signal(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(reparent_in_group());
	int status = 0;
	long w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("reparented_in_process_keeps_exit_signal", w == pid && WIFEXITED(status) && !WEXITSTATUS(status),
		  "status %x (1: the exit signal was not SIGUSR1)", status);
}

int main(void)
{
	leader_exits_first();
	reparented_child_keeps_exit_signal();
	vt_end();
}
