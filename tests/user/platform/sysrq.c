// SysRq actions with effects a program can see: 'n' gives real-time tasks
// back to the normal policy and lifts negative nice values; 'u' remounts
// every block-device file system read-only and leaves the others alone.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "vt.h"

static void nap(long ms)
{
	// Splits the milliseconds so that the nanosecond part stays below one second: 1500 gives 1 s
	// and 500000000 ns.
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&t, 0);
}

// The C library answers the policy calls itself: these go to the kernel.
static long policy_of(pid_t pid) { return vt_syscall1(__NR_sched_getscheduler, pid); }

// Only the parent returns from here. The child sets itself up and then sleeps in pause() for good,
// so the caller has to kill and reap it.
static pid_t child(int rt, int nice)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (rt) {
			struct sched_param p = {.sched_priority = 10};
			vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, (long)&p);
		}
		if (nice)
			setpriority(PRIO_PROCESS, 0, nice);
		for (;;)
			pause();
	}
	return pid;
}

static void unrt(void)
{
	pid_t rt = child(1, 0), low = child(0, -5);
	// The children change their own policy and nice value after the fork, so they need time to run
	// before the first checks.
	nap(200);
	vt_result("rt_before", policy_of(rt) == SCHED_FIFO, "policy %ld", policy_of(rt));
	errno = 0;
	vt_result("nice_before", getpriority(PRIO_PROCESS, low) == -5, "nice %d", getpriority(PRIO_PROCESS, low));
	vt_write_file("/proc/sysrq-trigger", "n");
	// Checked with no nap after the write: the change must be complete by the time the write
	// returns.
	vt_result("rt_normalized", policy_of(rt) == SCHED_OTHER, "policy %ld", policy_of(rt));
	struct sched_param p = {0};
	vt_syscall2(__NR_sched_getparam, rt, (long)&p);
	vt_result("rt_priority_zero", p.sched_priority == 0, "priority %d", p.sched_priority);
	vt_result("nice_lifted", getpriority(PRIO_PROCESS, low) == 0, "nice %d", getpriority(PRIO_PROCESS, low));
	kill(rt, SIGKILL);
	kill(low, SIGKILL);
	waitpid(rt, 0, 0);
	waitpid(low, 0, 0);
}

// Returns 1 for read-only, 0 for writable and -1 when the table can't be read or has no such mount
// point. The first matching line decides.
static int mounted_ro(const char *dir)
{
	static char buf[4096];
	if (vt_read_file("/proc/mounts", buf, sizeof(buf)) < 0)
		return -1;
	for (char *line = buf; line && *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = 0;
		char *d = strchr(line, ' ');
		// The space after the name must match too, so "/t" does not match a mount on "/tmp".
		if (d && !strncmp(d + 1, dir, strlen(dir)) && d[1 + strlen(dir)] == ' ') {
			char *opts = strchr(d + 1 + strlen(dir) + 1, ' ');
			// opts points at the space before the options: in " ro,noatime" opts[3] is the comma,
			// which keeps longer words starting with "ro" from matching.
			return opts && !strncmp(opts + 1, "ro", 2) && (opts[3] == ',' || opts[3] == ' ');
		}
		line = next;
	}
	return -1;
}

static void remount(void)
{
	mknod("/ram0", S_IFBLK | 0600, makedev(1, 0));
	int in = open("/ext2.img", O_RDONLY), out = open("/ram0", O_WRONLY);
	static char block[65536];
	long n, total = 0;
	// If either open failed nothing is copied, and total stays 0, which fails ext2_mounted.
	while (in >= 0 && out >= 0 && (n = read(in, block, sizeof(block))) > 0)
		total += write(out, block, n);
	close(in);
	close(out);
	mkdir("/mnt", 0755);
	mkdir("/t", 0755);
	int m = mount("/ram0", "/mnt", "ext2", 0, 0);
	vt_result("ext2_mounted", total > 0 && m == 0, "copied %ld, mount %d errno %d", total, m, errno);
	mount("tmp", "/t", "tmpfs", 0, 0);
	vt_result("rw_before", mounted_ro("/mnt") == 0 && mounted_ro("/t") == 0, "%d %d", mounted_ro("/mnt"),
		  mounted_ro("/t"));
	vt_write_file("/proc/sysrq-trigger", "u");
	int ro = 0;
	// Polls for up to 50 naps of 100 ms, about five seconds, as the remount may finish after the
	// write returns.
	for (int i = 0; i < 50 && (ro = mounted_ro("/mnt")) != 1; i++)
		nap(100);
	vt_result("block_fs_read_only", ro == 1, "%d", ro);
	int fd = open("/mnt/new", O_CREAT | O_WRONLY, 0644);
	vt_result("write_refused", fd < 0 && errno == EROFS, "fd %d errno %d", fd, errno);
	vt_result("tmpfs_stays_rw", mounted_ro("/t") == 0, "%d", mounted_ro("/t"));
	fd = open("/t/new", O_CREAT | O_WRONLY, 0644);
	vt_result("tmpfs_writes", fd >= 0, "errno %d", errno);
}

int main(void)
{
	// Both tests need /proc, for sysrq-trigger and for the mount table.
	mount("proc", "/proc", "proc", 0, 0);
	unrt();
	remount();
	vt_end();
}
