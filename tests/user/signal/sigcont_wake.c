// SIGCONT with a handler: a thread asleep in an interruptible call that
// does not block it is woken to run the handler, whichever thread the
// signal was sent to and whether or not another thread blocks it; and a
// stopped process continued so resumes every thread, the one that blocks
// SIGCONT and the one that was asleep included. Each child has an alarm:
// a sleeper left asleep ends it by SIGALRM.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vorix/errno.h"
#include "vt.h"
#include "vt_sys.h"

static volatile int handled;
static volatile long *counts;	/* shared with the parent: spins of two threads, the sleeper's wake-ups, handler runs */
static int pipefd[2];

static void on_cont(int sig)
{
	(void)sig;
	handled++;
	if (counts)
		counts[3]++;
}

static void catch_cont(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_cont;
	sigaction(SIGCONT, &sa, 0);
}

static void block_cont(int how)
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGCONT);
	pthread_sigmask(how, &s, 0);
}

// The child's exit status, or 0x100 | signal when a signal ended it.
static int run_child(pid_t pid, int delay_us, int sig)
{
	int status = 0;
	usleep(delay_us);
	kill(pid, sig);
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100 | WTERMSIG(status);
}

static void *pause_for_cont(void *arg)
{
	(void)arg;
	block_cont(SIG_UNBLOCK);
	pause();
	_exit(handled == 1 ? 0 : 1);
}

static void one_thread(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		catch_cont();
		alarm(4);
		pause();
		_exit(handled == 1 ? 0 : 1);
	}
	int st = run_child(pid, 300000, SIGCONT);
	vt_result("cont_handler_wakes_a_sleeper", st == 0, "child ended %x", st);
}

// The main thread blocks SIGCONT and sleeps in a read; only the other
// thread can take the signal, and it sleeps in pause.
static void other_thread(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		catch_cont();
		alarm(4);
		block_cont(SIG_BLOCK);
		pthread_t t;
		if (pipe(pipefd) || pthread_create(&t, 0, pause_for_cont, 0))
			_exit(2);
		char c;
		(void)read(pipefd[0], &c, 1);
		_exit(3);
	}
	int st = run_child(pid, 300000, SIGCONT);
	vt_result("cont_handler_wakes_the_thread_that_can_take_it", st == 0, "child ended %x", st);
}

// Both threads can take SIGCONT and sleep in pause. The send wakes both
// and marks both as having a signal to look at: the one that takes it
// runs the handler, the other finds nothing and its pause goes on. Woken
// unmarked, that one would come back from pause with the restart code.
static volatile long paused[2];

static void *pause_then_judge(void *arg)
{
	long i = (long)arg;
	paused[i] = vt_syscall0(__NR_pause);
	// Time for the other to come back wrongly too.
	usleep(300000);
	int restart_code = paused[0] == -ERESTARTNOHAND || paused[1] == -ERESTARTNOHAND;
	int one_took_it = (paused[0] == -EINTR && !paused[1]) || (paused[1] == -EINTR && !paused[0]);
	_exit(restart_code ? 2 : handled == 1 && one_took_it ? 0 : 1);
}

static void two_takers(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		catch_cont();
		alarm(4);
		pthread_t t;
		if (pthread_create(&t, 0, pause_then_judge, (void *)1))
			_exit(3);
		pause_then_judge(0);
	}
	int st = run_child(pid, 300000, SIGCONT);
	vt_result("cont_handler_marks_every_woken_thread", st == 0,
		  "child ended %x (2: a pause came back with the restart code)", st);
}

static void *spin(void *arg)
{
	long i = (long)arg;
	if (i == 1)
		block_cont(SIG_BLOCK);
	for (;;)
		counts[i]++;
	return 0;
}

static void *sleeper(void *arg)
{
	(void)arg;
	char c;
	for (;;) {
		if (read(pipefd[0], &c, 1) == 1)
			counts[2]++;
	}
	return 0;
}

static int settle(volatile long *v, long above, int ms)
{
	for (int i = 0; i < ms / 10 && *v <= above; i++)
		usleep(10000);
	return *v > above;
}

static void stopped_process(void)
{
	counts = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (!vt_result("shared_page", counts != MAP_FAILED, "mmap"))
		return;
	if (pipe(pipefd))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		catch_cont();
		pthread_t a, b;
		if (pthread_create(&a, 0, spin, (void *)1) || pthread_create(&b, 0, sleeper, 0))
			_exit(2);
		spin(0);
	}
	int started = settle(&counts[0], 0, 3000) && settle(&counts[1], 0, 3000);
	kill(pid, SIGSTOP);
	int status = 0;
	int stopped = waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
	long s0 = counts[0], s1 = counts[1];
	usleep(200000);
	int still = counts[0] == s0 && counts[1] == s1;
	vt_result("stop_stops_every_thread", started && stopped && still, "started %d stopped %d still %d", started,
		  stopped, still);
	kill(pid, SIGCONT);
	int resumed = settle(&counts[0], s0, 2000) && settle(&counts[1], s1, 2000);
	(void)write(pipefd[1], "x", 1);
	int woke = settle(&counts[2], 0, 2000);
	vt_result("cont_resumes_every_thread", resumed && woke && counts[3] == 1,
		  "spinners %ld->%ld %ld->%ld sleeper %ld handler %ld", s0, counts[0], s1, counts[1], counts[2],
		  counts[3]);
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
}

int main(void)
{
	one_thread();
	other_thread();
	two_takers();
	stopped_process();
	vt_end();
}
