// A "cpu" group's real-time budget from a test program: a busy FIFO task
// in a group granted 100 ms of every 500 ms gets, as cpuacct counts it,
// no more than that budget per elapsed period and keeps getting it period
// after period (the period timer lifts the throttle); a group without a
// budget refuses real-time tasks, joining or turning real-time in it.
#include <string.h>
#include <time.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/sched_abi.h"
#include "vorix/signal_abi.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

#define PERIOD_NS 500000000L
#define RUNTIME_NS 100000000L

static char buf[256];

static long read_num(const char *path)
{
	long fd = vt_syscall2(__NR_open, path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = vt_syscall3(__NR_read, fd, buf, sizeof(buf) - 1);
	vt_syscall1(__NR_close, fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	long v = 0;
	for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

static long now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000L + t.tv_nsec;
}

static void pid_text(long pid, char *out)
{
	char tmp[24];
	int n = 0;
	do
		tmp[n++] = (char)('0' + pid % 10);
	while ((pid /= 10));
	while (n)
		*out++ = tmp[--n];
	*out = 0;
}

// Joins group, turns FIFO, tells the parent, then spins.
static __attribute__((noreturn)) void spinner(const char *tasks, int ready)
{
	struct sched_param sp = {.sched_priority = 10};
	char pid[24];
	pid_text(vt_syscall0(__NR_getpid), pid);
	if (vt_write_file(tasks, pid) < 0)
		vt_syscall1(__NR_exit, 2);
	if (vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &sp) < 0)
		vt_syscall1(__NR_exit, 3);
	char c = 1;
	vt_syscall3(__NR_write, ready, &c, 1);
	for (;;)
		__asm__ volatile("" ::: "memory");
}

int main(void)
{
	vt_syscall2(__NR_mkdir, "/cg", 0755);
	vt_expect_ret("mount cpu,cpuacct", vt_syscall5(__NR_mount, "none", "/cg", "cgroup", 0, "cpu,cpuacct"), 0);
	vt_expect_ret("mkdir rt", vt_syscall2(__NR_mkdir, "/cg/rt", 0755), 0);
	vt_expect_ret("period 500 ms", vt_write_file("/cg/rt/cpu.rt_period_us", "500000"), 6);

	// No budget: a real-time task may not join.
	struct sched_param sp = {.sched_priority = 5};
	vt_expect_ret("parent FIFO", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &sp), 0);
	char pid[24];
	pid_text(vt_syscall0(__NR_getpid), pid);
	vt_expect_ret("no budget refuses a real-time task", vt_write_file("/cg/rt/tasks", pid), -EINVAL);
	sp.sched_priority = 0;
	vt_expect_ret("parent fair", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_NORMAL, &sp), 0);
	// Nor may a fair task in it turn real-time, privileged or not.
	long pid_len = (long)strlen(pid);
	vt_expect_ret("fair task joins", vt_write_file("/cg/rt/tasks", pid), pid_len);
	sp.sched_priority = 5;
	vt_expect_ret("no budget refuses FIFO", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &sp), -EPERM);
	vt_expect_ret("no budget refuses RR", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_RR, &sp), -EPERM);
	vt_expect_ret("still fair", vt_syscall1(__NR_sched_getscheduler, 0), SCHED_NORMAL);
	sp.sched_priority = 0;
	vt_expect_ret("batch allowed", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_BATCH, &sp), 0);
	vt_expect_ret("back to normal", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_NORMAL, &sp), 0);
	vt_expect_ret("back to the root group", vt_write_file("/cg/tasks", pid), pid_len);

	vt_expect_ret("runtime 100 ms", vt_write_file("/cg/rt/cpu.rt_runtime_us", "100000"), 6);
	int pipe[2];
	vt_expect_ret("pipe", vt_syscall1(__NR_pipe, pipe), 0);
	long child = vt_syscall0(__NR_fork);
	if (child == 0)
		spinner("/cg/rt/tasks", pipe[1]);
	char c = 0;
	vt_expect_ret("spinner ready", vt_syscall3(__NR_read, pipe[0], &c, 1), 1);

	// This fair task runs only while the spinner is throttled: that it
	// gets here at all already shows the throttle.
	long u0 = read_num("/cg/rt/cpuacct.usage"), t0 = now_ns();
	struct timespec nap = {.tv_sec = 2, .tv_nsec = 0};
	nanosleep(&nap, 0);
	long u1 = read_num("/cg/rt/cpuacct.usage"), t1 = now_ns();
	long used = u1 - u0, periods = (t1 - t0) / PERIOD_NS;
	vt_result("throttled to the budget in every period", used <= (periods + 2) * RUNTIME_NS,
		  "%ld ns in %ld periods", used, periods);
	vt_result("refilled period after period", periods >= 3 && used >= (periods - 1) * RUNTIME_NS / 2,
		  "%ld ns in %ld periods", used, periods);
	vt_expect_ret("runtime 0 while running refused", vt_write_file("/cg/rt/cpu.rt_runtime_us", "0"), -EBUSY);

	vt_syscall2(__NR_kill, child, SIGKILL);
	int status = 0;
	vt_syscall4(__NR_wait4, child, &status, 0, 0);
	vt_expect_ret("rmdir rt", vt_syscall1(__NR_rmdir, "/cg/rt"), 0);
	vt_end();
}
