// Job control and children seen from user space: a terminal stop in an
// orphaned process group is dropped while SIGSTOP still stops; a group
// that an exit orphans while one of its members is stopped gets SIGHUP and
// then SIGCONT; a parent ignoring SIGCHLD, or asking SA_NOCLDWAIT, is left
// no zombie; and kill's permission check, with its probe and its SIGCONT
// allowance within a session. Children report by exit status; each has an
// alarm, so a wait that never ends shows as SIGALRM.
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vorix/errno.h"
#include "vt.h"
#include "vt_sys.h"

// The child's exit status, or 0x100 | signal when a signal ended it.
static int reap(pid_t pid)
{
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100 | WTERMSIG(status);
}

static void on_any(int sig) { (void)sig; }

// Whether the child stops within about half a second of sig; it is killed
// and reaped either way.
static int stops_on(pid_t pid, int sig)
{
	int status = 0, stopped = 0;
	kill(pid, sig);
	for (int i = 0; i < 50 && !stopped; i++) {
		pid_t w = waitpid(pid, &status, WUNTRACED | WNOHANG);
		stopped = w == pid && WIFSTOPPED(status) && WSTOPSIG(status) == sig;
		if (!stopped)
			usleep(10000);
	}
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return stopped;
}

static pid_t pause_in_own_group(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		alarm(5);
		for (;;)
			pause();
	}
	setpgid(pid, pid);
	return pid;
}

// A member whose parent is the init process holds no group up: a child of
// pid 1 alone in its group is orphaned. The child of a middle process in
// another group of the same session is not.
static void orphaned_group_stops(void)
{
	const struct {
		const char *name;
		int sig, via_middle, want_stop;
	} cases[] = {
		{"orphaned_group_drops_sigtstp", SIGTSTP, 0, 0},
		{"orphaned_group_drops_sigttin", SIGTTIN, 0, 0},
		{"orphaned_group_stops_on_sigstop", SIGSTOP, 0, 1},
		{"held_group_stops_on_sigtstp", SIGTSTP, 1, 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int stopped;
		if (cases[i].via_middle) {
			pid_t mid = fork();
			if (mid == 0) {
				alarm(5);
				_exit(stops_on(pause_in_own_group(), cases[i].sig) ? 1 : 0);
			}
			stopped = reap(mid);
		} else {
			stopped = stops_on(pause_in_own_group(), cases[i].sig);
		}
		vt_result(cases[i].name, stopped == cases[i].want_stop, "stopped %x, want %d", stopped,
			  cases[i].want_stop);
	}
}

static int report_fd;

static void report_sig(int sig)
{
	char c = sig == SIGHUP ? 'h' : sig == SIGCONT ? 'c' : '?';
	(void)write(report_fd, &c, 1);
}

// The middle process leaves while its child, alone in its own group,
// is stopped: nobody could continue that group, so it is woken up.
static void orphaned_by_exit(void)
{
	int fds[2];
	if (pipe(fds))
		return (void)vt_result("orphaned_stopped_group_hup_cont", 0, "pipe");
	pid_t mid = fork();
	if (mid == 0) {
		pid_t g = fork();
		if (g == 0) {
			close(fds[0]);
			report_fd = fds[1];
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = report_sig;
			// One handler at a time: lowest number first.
			sigfillset(&sa.sa_mask);
			sigaction(SIGHUP, &sa, 0);
			sigaction(SIGCONT, &sa, 0);
			setpgid(0, 0);
			alarm(5);
			kill(getpid(), SIGSTOP);
			// Both arrive before this runs again.
			_exit(0);
		}
		setpgid(g, g);
		int status = 0;
		waitpid(g, &status, WUNTRACED);
		// The child's pid goes first, so that a child left stopped can
		// be killed.
		(void)write(fds[1], &g, sizeof(g));
		_exit(WIFSTOPPED(status) ? 0 : 1);
	}
	close(fds[1]);
	int mid_status = reap(mid);
	pid_t g = 0;
	char got[4] = {0};
	long n = 0, r;
	struct pollfd pfd = {fds[0], POLLIN, 0};
	if (read(fds[0], &g, sizeof(g)) == sizeof(g))
		while (n < 2 && poll(&pfd, 1, 2000) == 1 && (r = read(fds[0], got + n, sizeof(got) - 1 - n)) > 0)
			n += r;
	close(fds[0]);
	if (n < 2 && g > 0)
		kill(g, SIGKILL);
	// The stopped child is ours now.
	int status = 0;
	pid_t w = wait(&status);
	vt_result("orphaned_stopped_group_hup_cont", mid_status == 0 && !strcmp(got, "hc") && w == g &&
		  WIFEXITED(status) && WEXITSTATUS(status) == 0,
		  "middle %x, handlers ran \"%s\", child %d ended %x", mid_status, got, (int)w, status);
}

static volatile int chld_hits;
static void on_chld(int sig)
{
	(void)sig;
	chld_hits++;
}

// Run in a child: 0 when the parent's SIGCHLD setting left no zombie, and
// the signal came or not as it should.
static int no_zombie_with(void (*handler)(int), int flags, int want_signal)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sa.sa_flags = flags;
	sigaction(SIGCHLD, &sa, 0);
	alarm(5);
	pid_t pid = fork();
	if (pid == 0)
		_exit(7);
	// A blocking wait returns only once the last child is gone.
	int status = 0;
	if (vt_syscall4(__NR_wait4, -1, &status, 0, 0) != -ECHILD)
		return 1;
	for (int i = 0; i < 50 && want_signal && !chld_hits; i++)
		usleep(10000);
	return (chld_hits != 0) == want_signal ? 0 : 2;
}

static void no_zombies(void)
{
	const struct {
		const char *name;
		void (*handler)(int);
		int flags, want_signal;
	} cases[] = {
		{"sigchld_ignored_leaves_no_zombie", SIG_IGN, 0, 0},
		{"nocldwait_signals_and_leaves_no_zombie", on_chld, SA_NOCLDWAIT, 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(no_zombie_with(cases[i].handler, cases[i].flags, cases[i].want_signal));
		int st = reap(pid);
		vt_result(cases[i].name, st == 0, "child ended %x (1: a zombie was left, 2: signal wrong)", st);
	}
}

// Another user may probe nothing and send nothing to us, but SIGCONT
// within the session; a pid nobody has is ESRCH for the probe too.
static void kill_permission(void)
{
	pid_t parent = getpid();
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	reap(gone);
	const struct {
		const char *name;
		int target_gone, sig;
		long want;
	} cases[] = {
		{"kill_probe_other_user", 0, 0, -EPERM},
		{"kill_other_user", 0, SIGUSR2, -EPERM},
		{"kill_sigcont_same_session", 0, SIGCONT, 0},
		{"kill_probe_no_such_process", 1, 0, -ESRCH},
	};
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_any;
	sigaction(SIGUSR2, &sa, 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fds[2];
		long got = 1;
		if (pipe(fds))
			return (void)vt_result(cases[i].name, 0, "pipe");
		pid_t pid = fork();
		if (pid == 0) {
			long r = vt_syscall3(__NR_setresuid, 1234, 1234, 1234);
			if (r == 0)
				r = vt_syscall2(__NR_kill, cases[i].target_gone ? gone : parent, cases[i].sig);
			else
				r = 1000 + r;
			(void)write(fds[1], &r, sizeof(r));
			_exit(0);
		}
		close(fds[1]);
		if (read(fds[0], &got, sizeof(got)) != sizeof(got))
			got = 2000;
		close(fds[0]);
		reap(pid);
		vt_expect_ret(cases[i].name, got, cases[i].want);
	}
}

// A signal sent to itself by a child with default handlers: ignored ones
// let it exit 0, the rest end it, with a core for the dumping class
// (SIGALRM included).
static void default_actions(void)
{
	const struct {
		int sig, ends, core;
	} cases[] = {
		{SIGCHLD, 0, 0}, {SIGURG, 0, 0},   {SIGWINCH, 0, 0}, {SIGALRM, 1, 1}, {SIGQUIT, 1, 1},
		{SIGSYS, 1, 1},	 {SIGXFSZ, 1, 1},  {SIGTERM, 1, 0},  {SIGUSR1, 1, 0}, {SIGVTALRM, 1, 0},
		{SIGPWR, 1, 0},	 {40, 1, 0},	   {64, 1, 0},	/* real-time: the kernel numbers them 32 to 64 */
	};
	mkdir("/tmp", 0777);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
			setrlimit(RLIMIT_CORE, &unlimited);
			if (chdir("/tmp"))
				_exit(3);
			raise(cases[i].sig);
			_exit(0);
		}
		int status = 0;
		long w = waitpid(pid, &status, 0);
		int ok = w == pid && (cases[i].ends ? WIFSIGNALED(status) && WTERMSIG(status) == cases[i].sig &&
							  !!WCOREDUMP(status) == cases[i].core
						    : WIFEXITED(status) && WEXITSTATUS(status) == 0);
		char name[48];
		snprintf(name, sizeof(name), "default_action_of_signal_%d", cases[i].sig);
		vt_result(name, ok, "status %x", status);
	}
}

int main(void)
{
	orphaned_group_stops();
	orphaned_by_exit();
	no_zombies();
	kill_permission();
	default_actions();
	vt_end();
}
