// An i386 program on the host's 32-bit C library, built static and
// dynamic: files, directories, descriptor sets, time, signals with
// SA_RESTART, threads on futexes and a robust mutex whose owner dies.
// It calls only the library, which brings its own call numbers.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int passed, failed;
static void result(const char *name, int ok, const char *why)
{
	if (ok) {
		printf("vt: %s ok\n", name);
		passed++;
	} else {
		printf("vt: %s FAILED: %s (errno %d)\n", name, why, errno);
		failed++;
	}
	fflush(stdout);
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static long counter;
static int turn;

static void *worker(void *arg)
{
	int me = (int)(long)arg;
	for (int i = 0; i < 200; i++) {
		pthread_mutex_lock(&lock);
		while (turn != me)
			pthread_cond_wait(&cond, &lock);
		counter++;
		turn = (turn + 1) % 4;
		pthread_cond_broadcast(&cond);
		pthread_mutex_unlock(&lock);
	}
	return (void *)(long)(me + 100);
}

static pthread_mutex_t robust;
static void *die_holding(void *arg)
{
	pthread_mutex_lock(&robust);
	return NULL;
}

static volatile sig_atomic_t got_usr1;
static void on_usr1(int sig) { got_usr1 = sig; }

static int pipefd[2];
static pid_t main_tid;

// Waits until the main thread sleeps in its read, interrupts it, and gives
// it something to read once its handler has run.
static void *interrupter(void *arg)
{
	char path[64], st[256];
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", (int)main_tid);
	for (int tries = 0; tries < 100000; tries++) {
		int fd = open(path, O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, st, sizeof(st) - 1) : -1;
		if (fd >= 0)
			close(fd);
		if (n > 0) {
			st[n] = 0;
			char *p = strrchr(st, ')');
			if (p && p[1] == ' ' && p[2] == 'S')
				break;
		}
		sched_yield();
	}
	pthread_kill((pthread_t)arg, SIGUSR1);
	// The handler runs only once the read has been interrupted: the byte
	// comes after that, so it cannot end the read first.
	while (!got_usr1)
		sched_yield();
	write(pipefd[1], "x", 1);
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc > 0 && !strcmp(argv[0], "child"))
		return 0;
	struct utsname u;
	result("uname", uname(&u) == 0 && strcmp(u.sysname, "Vorix") == 0 && strlen(u.machine) > 0, u.sysname);

	// Large-file access is asked for: the file grows past 4 GiB below.
	int fd = open64("/tmp/c32", O_CREAT | O_RDWR | O_TRUNC, 0644);
	result("open", fd >= 0, "open");
	result("write", write(fd, "abcdef", 6) == 6, "write");
	char b[8] = {0};
	result("pread", pread(fd, b, 3, 2) == 3 && memcmp(b, "cde", 3) == 0, b);
	result("ftruncate64", ftruncate64(fd, 5000000000LL) == 0, "ftruncate64");
	struct stat64 s64;
	result("fstat64_large", fstat64(fd, &s64) == 0 && s64.st_size == 5000000000LL, "size");
	result("lseek64", lseek64(fd, 4999999999LL, SEEK_SET) == 4999999999LL, "lseek64");
	// Record locks past 4 GiB through the 64-bit lock record.
	struct flock64 fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 4500000000LL, .l_len = 10};
	result("fcntl64_setlk", fcntl(fd, F_SETLK64, &fl) == 0, "F_SETLK64");
	pid_t lp = fork();
	if (lp == 0) {
		struct flock64 q = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 4500000005LL, .l_len = 1};
		int ok = fcntl(fd, F_GETLK64, &q) == 0 && q.l_type == F_WRLCK && q.l_start == 4500000000LL &&
			 q.l_pid == getppid();
		_exit(ok ? 0 : 1);
	}
	int lst = -1;
	waitpid(lp, &lst, 0);
	result("fcntl64_getlk_other_process", WIFEXITED(lst) && WEXITSTATUS(lst) == 0, "lock not seen");
	// Vectors with a 64-bit position split in two.
	char v1[2], v2[3];
	struct iovec iov[2] = {{v1, 2}, {v2, 3}};
	pwrite64(fd, "vwxyz", 5, 4700000000LL);
	result("preadv_split_position", preadv64(fd, iov, 2, 4700000000LL) == 5 && !memcmp(v1, "vw", 2) &&
	       !memcmp(v2, "xyz", 3), "preadv");
	close(fd);
	struct stat st;
	result("stat_missing_enoent", stat("/tmp/none", &st) == -1 && errno == ENOENT, "errno");

	DIR *d = opendir("/tmp");
	int seen = 0;
	struct dirent *e;
	while (d && (e = readdir(d)))
		if (!strcmp(e->d_name, "c32"))
			seen = 1;
	if (d)
		closedir(d);
	result("readdir", seen, "c32 not listed");

	pipe(pipefd);
	fd_set w;
	FD_ZERO(&w);
	FD_SET(pipefd[1], &w);
	struct timeval tv = {0, 0};
	result("select", select(pipefd[1] + 1, NULL, &w, NULL, &tv) == 1 && FD_ISSET(pipefd[1], &w), "select");
	struct pollfd pf = {pipefd[0], POLLIN, 0};
	result("poll_empty", poll(&pf, 1, 0) == 0, "poll");

	struct timespec t1, t2;
	clock_gettime(CLOCK_MONOTONIC, &t1);
	struct timespec nap = {0, 1000000};
	nanosleep(&nap, NULL);
	clock_gettime(CLOCK_MONOTONIC, &t2);
	result("clock_monotonic_advances",
	       t2.tv_sec > t1.tv_sec || (t2.tv_sec == t1.tv_sec && t2.tv_nsec > t1.tv_nsec), "time");
	struct timeval now;
	result("gettimeofday", gettimeofday(&now, NULL) == 0 && now.tv_sec > 0, "gettimeofday");

	// A signal read from a descriptor, and a timer descriptor's 32-bit
	// time records.
	sigset_t ss;
	sigemptyset(&ss);
	sigaddset(&ss, SIGUSR2);
	sigprocmask(SIG_BLOCK, &ss, NULL);
	int sfd = signalfd(-1, &ss, 0);
	kill(getpid(), SIGUSR2);
	struct signalfd_siginfo si;
	result("signalfd", sfd >= 0 && read(sfd, &si, sizeof(si)) == sizeof(si) && si.ssi_signo == SIGUSR2,
	       "signalfd");
	// A queued value comes through the 32-bit signal information.
	union sigval sv = {.sival_int = 42};
	result("sigqueue_value", sigqueue(getpid(), SIGUSR2, sv) == 0 && read(sfd, &si, sizeof(si)) == sizeof(si) &&
	       si.ssi_int == 42 && si.ssi_code == SI_QUEUE, "sigqueue");
	close(sfd);
	int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
	struct itimerspec its = {{0, 0}, {1000, 0}}, cur;
	result("timerfd", tfd >= 0 && timerfd_settime(tfd, 0, &its, NULL) == 0 && timerfd_gettime(tfd, &cur) == 0 &&
	       cur.it_value.tv_sec > 990 && cur.it_value.tv_sec <= 1000, "timerfd");
	close(tfd);
	timer_t tid;
	struct sigevent sev = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR2};
	struct itimerspec tcur;
	result("posix_timer", timer_create(CLOCK_MONOTONIC, &sev, &tid) == 0 && timer_settime(tid, 0, &its, NULL) == 0 &&
	       timer_gettime(tid, &tcur) == 0 && tcur.it_value.tv_sec > 990 && timer_delete(tid) == 0, "timer");

	// SA_RESTART: the interrupted read goes on and gets the byte.
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGUSR1, &sa, NULL);
	main_tid = gettid();
	pthread_t it;
	pthread_create(&it, NULL, interrupter, (void *)pthread_self());
	char c = 0;
	ssize_t r = read(pipefd[0], &c, 1);
	pthread_join(it, NULL);
	result("sa_restart_read", r == 1 && c == 'x' && got_usr1 == SIGUSR1, "read interrupted");

	// Without SA_RESTART the same read ends with EINTR.
	sa.sa_flags = 0;
	sigaction(SIGUSR1, &sa, NULL);
	got_usr1 = 0;
	pthread_create(&it, NULL, interrupter, (void *)pthread_self());
	r = read(pipefd[0], &c, 1);
	int err = errno;
	pthread_join(it, NULL);
	result("no_restart_eintr", r == -1 && err == EINTR && got_usr1 == SIGUSR1, "not EINTR");
	read(pipefd[0], &c, 1);

	// Four threads taking turns through a mutex and a condition.
	pthread_t th[4];
	for (long i = 0; i < 4; i++)
		pthread_create(&th[i], NULL, worker, (void *)i);
	int joined = 1;
	for (long i = 0; i < 4; i++) {
		void *ret;
		pthread_join(th[i], &ret);
		joined &= (long)ret == i + 100;
	}
	result("threads_futex", joined && counter == 800, "counter");

	pthread_mutexattr_t ma;
	pthread_mutexattr_init(&ma);
	pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
	pthread_mutex_init(&robust, &ma);
	pthread_t dh;
	pthread_create(&dh, NULL, die_holding, NULL);
	pthread_join(dh, NULL);
	int rc = pthread_mutex_lock(&robust);
	result("robust_owner_died", rc == EOWNERDEAD, "not EOWNERDEAD");

	pid_t pid = fork();
	if (pid == 0) {
		execl("/proc/self/exe", "child", (char *)NULL);
		_exit(99);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	result("fork_wait", WIFEXITED(status), "child");

	printf("vt: end %d passed, %d failed\n", passed, failed);
	fflush(stdout);
	if (getpid() == 1) {
		sync();
		// The C library's reboot wrapper: power off ends the run.
		extern int reboot(int);
		reboot(0x4321fedc);
	}
	return failed != 0;
}
