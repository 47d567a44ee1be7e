// A hierarchy's own control files from user space: moving tasks through
// "tasks", the numbers and texts its files accept, the pid lists, the
// paths in /proc/<pid>/cgroup, and what a removed group's files answer.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

static char buf[8192];

// The group of this process in the mounted hierarchy, from /proc/self/cgroup.
static const char *own_group(void)
{
	static char group[128];
	group[0] = 0;
	if (vt_read_file("/proc/self/cgroup", buf, sizeof(buf)) <= 0)
		return group;
	char *p = strstr(buf, ":cpuacct:");
	if (p) {
		char *end = strchr(p, '\n');
		if (end)
			*end = 0;
		snprintf(group, sizeof(group), "%s", p + 9);
	}
	return group;
}

// Writes len bytes of text in one call.
static long write_n(const char *path, const char *text, long len)
{
	long fd = vt_syscall3(__NR_open, path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = vt_syscall3(__NR_write, fd, text, len);
	vt_syscall1(__NR_close, fd);
	return r;
}

// The pids of a list file, in order; how many.
static int pids_of(const char *path, long *out, int max)
{
	int n = 0;
	if (vt_read_file(path, buf, sizeof(buf)) < 0)
		return -1;
	for (char *p = buf; *p && n < max;) {
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		out[n++] = v;
		if (*p == '\n')
			p++;
		else
			break;
	}
	return n;
}

static void moving_tasks(void)
{
	vt_expect_ret("mkdir a", vt_syscall2(__NR_mkdir, "/cg/a", 0755), 0);
	vt_expect_ret("mkdir a/b", vt_syscall2(__NR_mkdir, "/cg/a/b", 0755), 0);
	vt_result("writing 0 to tasks moves the writer", vt_write_file("/cg/a/tasks", "0\n") == 2 &&
		  !strcmp(own_group(), "/a"), "in '%s'", own_group());
	vt_write_file("/cg/a/b/tasks", "0");
	vt_result("a nested group's path", !strcmp(own_group(), "/a/b"), "in '%s'", own_group());

	static const struct {
		const char *what, *file, *text;
		long ret;
	} bad[] = {
		{"tasks refuses trailing text", "/cg/a/tasks", "12abc", -EINVAL},
		{"tasks refuses a missing task", "/cg/a/tasks", "99999", -ESRCH},
		{"tasks refuses a number past 64 bits", "/cg/a/tasks", "18446744073709551617", -EINVAL},
		{"tasks refuses no number", "/cg/a/tasks", "", -EINVAL},
		{"notify_on_release refuses a sign", "/cg/a/notify_on_release", "-1", -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		vt_expect_ret(bad[i].what, write_n(bad[i].file, bad[i].text, (long)strlen(bad[i].text)), bad[i].ret);
	// Without root, a writer moves only tasks of its own user: through a
	// descriptor opened as root, init stays and the writer itself moves.
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		char me[24];
		long fd = vt_syscall3(__NR_open, "/cg/a/tasks", O_WRONLY, 0);
		vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
		long other = vt_syscall3(__NR_write, fd, "1", 1);
		int len = snprintf(me, sizeof(me), "%ld", vt_syscall0(__NR_getpid));
		long self = vt_syscall3(__NR_write, fd, me, len);
		vt_syscall1(__NR_exit_group, (other == -EACCES ? 0 : 1) | (self == len ? 0 : 2));
	}
	int status = -1;
	vt_syscall4(__NR_wait4, child, &status, 0, 0);
	vt_result("tasks moves only the writer's own user's tasks", status == 0, "status %x (1: another's moved, 2: own refused)",
		  status);
	vt_result("init stays where it was", !strcmp(own_group(), "/a/b"), "in '%s'", own_group());
	char big[80];
	memset(big, ' ', sizeof(big));
	big[78] = '1';
	vt_expect_ret("a number of 64 bytes or more is too big", write_n("/cg/a/notify_on_release", big, 64), -E2BIG);
	vt_expect_ret("white space around a number", write_n("/cg/a/notify_on_release", big + 16, 63), 63);
	vt_read_file("/cg/a/notify_on_release", buf, sizeof(buf));
	vt_result("notify_on_release reads what was set", !strcmp(buf, "1\n"), "'%s'", buf);
	vt_write_file("/cg/a/notify_on_release", "0x0");
	vt_read_file("/cg/a/notify_on_release", buf, sizeof(buf));
	vt_result("numbers take a base prefix", !strcmp(buf, "0\n"), "'%s'", buf);

	// The agent path: at most 4095 characters.
	static char path[4200];
	memset(path, 'x', sizeof(path));
	path[0] = '/';
	vt_expect_ret("release_agent refuses 4096 bytes", write_n("/cg/release_agent", path, 4096), -E2BIG);
	vt_expect_ret("release_agent takes 4095", write_n("/cg/release_agent", path, 4095), 4095);
	long n = vt_read_file("/cg/release_agent", buf, sizeof(buf));
	vt_result("release_agent shows the path and a line end", n == 4096 && buf[4094] == 'x' && buf[4095] == '\n',
		  "%ld", n);
	vt_write_file("/cg/release_agent", "\n");

	// Renaming stays within one parent.
	vt_expect_ret("mkdir c", vt_syscall2(__NR_mkdir, "/cg/c", 0755), 0);
	vt_expect_ret("rename into another parent", vt_syscall2(__NR_rename, "/cg/c", "/cg/a/c"), -EIO);
	vt_expect_ret("rename onto an existing group", vt_syscall2(__NR_rename, "/cg/c", "/cg/a"), -EEXIST);
	vt_expect_ret("rename in place", vt_syscall2(__NR_rename, "/cg/c", "/cg/d"), 0);
	vt_expect_ret("rmdir the renamed group", vt_syscall1(__NR_rmdir, "/cg/d"), 0);

	// A group with a task cannot go; its files answer -ENODEV once it has.
	vt_expect_ret("rmdir of a group with a task", vt_syscall1(__NR_rmdir, "/cg/a/b"), -EBUSY);
	long tasks = vt_syscall3(__NR_open, "/cg/a/b/tasks", O_WRONLY, 0);
	long nor = vt_syscall3(__NR_open, "/cg/a/b/notify_on_release", O_RDWR, 0);
	vt_write_file("/cg/tasks", "0");
	vt_expect_ret("rmdir once the task left", vt_syscall1(__NR_rmdir, "/cg/a/b"), 0);
	vt_expect_ret("tasks of a removed group", vt_syscall3(__NR_write, tasks, "0", 1), -ENODEV);
	vt_expect_ret("reading a removed group's file", vt_syscall3(__NR_read, nor, buf, 8), -ENODEV);
	vt_expect_ret("writing a removed group's file", vt_syscall3(__NR_write, nor, "1", 1), -ENODEV);
	vt_syscall1(__NR_close, tasks);
	vt_syscall1(__NR_close, nor);
}

static int hold[2], ready[2];

// Moves itself into "a", says so, and waits to be let go.
static void *parked(void *arg)
{
	char c = (char)(vt_write_file("/cg/a/tasks", "0") == 1);
	vt_syscall3(__NR_write, ready[1], &c, 1);
	vt_syscall3(__NR_read, hold[0], &c, 1);
	return arg;
}

static void pid_lists(void)
{
	vt_syscall1(__NR_pipe, hold);
	vt_syscall1(__NR_pipe, ready);
	vt_write_file("/cg/a/tasks", "0");
	pthread_t th[3];
	int moved = 0;
	for (int i = 0; i < 3; i++) {
		char c = 0;
		pthread_create(&th[i], 0, parked, 0);
		vt_syscall3(__NR_read, ready[0], &c, 1);
		moved += c;
	}
	long ids[16];
	int nt = pids_of("/cg/a/tasks", ids, 16);
	int ascending = nt == 4 && moved == 3;
	for (int i = 1; i < nt; i++)
		ascending &= ids[i - 1] < ids[i];
	vt_result("tasks lists every thread in order", ascending, "%d threads, %d moved", nt, moved);
	// Read a few bytes at a time: each pid once, in order.
	long fd = vt_syscall3(__NR_open, "/cg/a/tasks", O_RDONLY, 0);
	static char small[256];
	long got = 0, r;
	while ((r = vt_syscall3(__NR_read, fd, small + got, 3)) > 0 && got < (long)sizeof(small) - 3)
		got += r;
	vt_syscall1(__NR_close, fd);
	small[got] = 0;
	vt_read_file("/cg/a/tasks", buf, sizeof(buf));
	vt_result("tasks read in pieces", !strcmp(small, buf), "'%s' vs '%s'", small, buf);
	int np = pids_of("/cg/a/cgroup.procs", ids, 16);
	long self = vt_syscall0(__NR_getpid);
	vt_result("cgroup.procs lists the process once", np == 1 && ids[0] == self, "%d %ld", np, np > 0 ? ids[0] : 0);

	// Readers of one list share its array, rebuilt by every open: a
	// reader part-way through goes on in the newer list from the pid it
	// was about to show. The last thread leaves, the reader takes one
	// line, the thread comes back and another open rebuilds the list.
	if (nt == 4) {
		char num[24], line[32];
		snprintf(num, sizeof(num), "%ld", ids[3]);
		vt_write_file("/cg/tasks", num);
		fd = vt_syscall3(__NR_open, "/cg/a/tasks", O_RDONLY, 0);
		int len = 0;
		while (len < (int)sizeof(line) - 1 && vt_syscall3(__NR_read, fd, line + len, 1) == 1 &&
		       line[len++] != '\n')
			;
		line[len] = 0;
		vt_write_file("/cg/a/tasks", num);
		long other = vt_syscall3(__NR_open, "/cg/a/tasks", O_RDONLY, 0);
		vt_syscall1(__NR_close, other);
		got = 0;
		while ((r = vt_syscall3(__NR_read, fd, small + got, sizeof(small) - 1 - got)) > 0)
			got += r;
		vt_syscall1(__NR_close, fd);
		small[got] = 0;
		char want[128];
		snprintf(want, sizeof(want), "%ld\n%ld\n%ld\n", ids[1], ids[2], ids[3]);
		long first = 0;
		for (char *p = line; *p >= '0' && *p <= '9'; p++)
			first = first * 10 + (*p - '0');
		vt_result("a reader goes on in the list another open rebuilt", first == ids[0] && !strcmp(small, want),
			  "first '%s', then '%s'", line, small);
	}
	char c[3] = {1, 1, 1};
	vt_syscall3(__NR_write, hold[1], c, 3);
	for (int i = 0; i < 3; i++)
		pthread_join(th[i], 0);
	vt_write_file("/cg/tasks", "0");
	vt_expect_ret("rmdir a", vt_syscall1(__NR_rmdir, "/cg/a"), 0);
}

// Field 1 (its hierarchy) or 2 (its number of groups) of the cpuacct line
// of /proc/cgroups; -1 without one.
static long cpuacct_field(int field)
{
	if (vt_read_file("/proc/cgroups", buf, sizeof(buf)) <= 0)
		return -1;
	char *p = strstr(buf, "\ncpuacct\t");
	for (int i = 0; p && i < field; i++)
		p = strchr(p + 1, '\t');
	if (!p)
		return -1;
	long n = 0;
	for (p++; *p >= '0' && *p <= '9'; p++)
		n = n * 10 + (*p - '0');
	return n;
}

static long cpuacct_groups(void) { return cpuacct_field(2); }

static int reads(const char *path, const char *text)
{
	return vt_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, text);
}

// A new group takes its parent's notify_on_release and clone_children, and
// /proc/cgroups counts the groups as they come and go.
static void inherited_flags(void)
{
	long before = cpuacct_groups();
	vt_write_file("/cg/notify_on_release", "1");
	vt_write_file("/cg/cgroup.clone_children", "1");
	vt_expect_ret("mkdir f", vt_syscall2(__NR_mkdir, "/cg/f", 0755), 0);
	vt_write_file("/cg/notify_on_release", "0");
	vt_write_file("/cg/cgroup.clone_children", "0");
	vt_expect_ret("mkdir h", vt_syscall2(__NR_mkdir, "/cg/h", 0755), 0);
	vt_result("a child takes the parent's flags set",
		  reads("/cg/f/notify_on_release", "1\n") && reads("/cg/f/cgroup.clone_children", "1\n"), "'%s'", buf);
	vt_result("a child takes the parent's flags clear",
		  reads("/cg/h/notify_on_release", "0\n") && reads("/cg/h/cgroup.clone_children", "0\n"), "'%s'", buf);
	long during = cpuacct_groups();
	vt_expect_ret("rmdir f", vt_syscall1(__NR_rmdir, "/cg/f"), 0);
	vt_expect_ret("rmdir h", vt_syscall1(__NR_rmdir, "/cg/h"), 0);
	long after = cpuacct_groups();
	vt_result("/proc/cgroups counts the groups", before >= 1 && during == before + 2 && after == before,
		  "%ld, %ld, %ld", before, during, after);
}

#define MS_REMOUNT 32

// Remounting keeps the name and the prefix rule, replaces the agent, and
// cannot change a hierarchy that has groups.
static void remounts(void)
{
	static const struct {
		const char *what, *opts;
		long ret;
	} cases[] = {
		{"remount with another name", "cpuacct,name=other", -EINVAL},
		{"remount replacing the agent", "cpuacct,release_agent=/sbin/agent", 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].what, vt_syscall5(__NR_mount, "none", "/cg", "cgroup", MS_REMOUNT, cases[i].opts),
			      cases[i].ret);
	vt_result("the agent a remount gave", reads("/cg/release_agent", "/sbin/agent\n"), "'%s'", buf);
	vt_expect_ret("mkdir r", vt_syscall2(__NR_mkdir, "/cg/r", 0755), 0);
	vt_expect_ret("remount of a hierarchy with a group",
		      vt_syscall5(__NR_mount, "none", "/cg", "cgroup", MS_REMOUNT, "cpuacct"), -EBUSY);
	vt_expect_ret("rmdir r", vt_syscall1(__NR_rmdir, "/cg/r"), 0);
	vt_write_file("/cg/release_agent", "\n");
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall2(__NR_mkdir, "/cg", 0755);
	vt_expect_ret("mount cpuacct", vt_syscall5(__NR_mount, "none", "/cg", "cgroup", 0, "cpuacct"), 0);
	vt_result("starts at the top", !strcmp(own_group(), "/"), "in '%s'", own_group());
	remounts();
	moving_tasks();
	inherited_flags();
	pid_lists();
	// Every removed group is gone by now: the hierarchy can go too.
	vt_expect_ret("umount", vt_syscall2(__NR_umount, "/cg", 0), 0);
	vt_result("umount unbinds the subsystem", cpuacct_field(1) == 0, "hierarchy %ld", cpuacct_field(1));
	vt_end();
}
