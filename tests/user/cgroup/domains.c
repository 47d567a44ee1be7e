// Scheduling domains from cpusets on four processors: with load balancing
// off at the top, two exclusive cpusets get separate domains, seen in
// /proc/schedstat and in the kernel/sched_domain sysctl tree; their tasks
// stay on their own processors; a per-processor kernel thread cannot
// join a cpuset; taking a processor offline and back rebuilds the same
// partition; balancing at the top again gives one domain.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

static char buf[8192];
static long read_file(const char *path) { return vt_read_file(path, buf, sizeof(buf)); }

static void settle(void)
{
	struct timespec t = {0, 2000000};
	vt_syscall2(__NR_nanosleep, &t, 0);
}

// A rebuild takes the domain tree down first and registers the new one
// only after the domains are attached, so /proc/schedstat shows a new
// partition a moment before the tree is back: wait for the tree.
static void wait_tree(void)
{
	for (int i = 0; i < 500 && read_file("/proc/sys/kernel/sched_domain/cpu0/domain0/name") < 0; i++)
		settle();
}

// From /proc/schedstat: how many domains the processor has and the span
// of its highest one (0 without any); -1 when the processor is not listed.
static int domains_of(int cpu, unsigned long *top_span)
{
	char head[16];
	int n = 0;
	head[n++] = 'c', head[n++] = 'p', head[n++] = 'u';
	if (cpu >= 10)
		head[n++] = (char)('0' + cpu / 10);
	head[n++] = (char)('0' + cpu % 10);
	head[n++] = ' ';
	head[n] = 0;
	*top_span = 0;
	if (read_file("/proc/schedstat") < 0)
		return -1;
	char *p = strstr(buf, head);
	if (!p || (p != buf && p[-1] != '\n'))
		return -1;
	int count = 0;
	for (p = strchr(p, '\n'); p && !strncmp(p + 1, "domain", 6); p = strchr(p + 1, '\n')) {
		char *sp = strchr(p + 1, ' ');
		*top_span = strtoul(sp + 1, 0, 16);
		count++;
	}
	return count;
}

static int partition_is(const unsigned long want[4])
{
	for (int cpu = 0; cpu < 4; cpu++) {
		unsigned long span;
		if (domains_of(cpu, &span) < 0 || span != want[cpu])
			return 0;
	}
	return 1;
}

// The rebuild after a file write runs on a work queue: wait for it.
static int wait_partition(const unsigned long want[4])
{
	for (int i = 0; i < 2000; i++) {
		if (partition_is(want))
			return 1;
		settle();
	}
	return 0;
}

static const char *spans_text(void)
{
	static char out[128];
	char *o = out;
	for (int cpu = 0; cpu < 4; cpu++) {
		unsigned long span;
		int n = domains_of(cpu, &span);
		o += strlen(strcpy(o, "cpu"));
		*o++ = (char)('0' + cpu);
		*o++ = ':';
		*o++ = n < 0 ? '-' : (char)('0' + n);
		*o++ = '/';
		*o++ = "0123456789abcdef"[span & 15];
		*o++ = ' ';
	}
	*o = 0;
	return out;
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

// The processor a task last ran on: field 39 of its stat file.
static int stat_cpu(const char *path)
{
	if (read_file(path) < 0)
		return -1;
	char *p = strrchr(buf, ')');
	for (int field = 2; p && field < 39; field++)
		p = strchr(p + 1, ' ');
	return p ? atoi(p + 1) : -1;
}

// Joins the cpuset, then spins and samples where it runs; exit status 1
// when it was ever seen outside allowed (a processor bit mask).
static void spinner(const char *tasks, unsigned allowed)
{
	char pid[24];
	pid_text(vt_syscall0(__NR_getpid), pid);
	if (vt_write_file(tasks, pid) < 0)
		vt_syscall1(__NR_exit, 2);
	int bad = 0;
	for (int round = 0; round < 300; round++) {
		for (volatile int i = 0; i < 20000; i++)
			;
		int cpu = stat_cpu("/proc/self/stat");
		if (cpu < 0 || !(allowed & (1u << cpu)))
			bad = 1;
	}
	vt_syscall1(__NR_exit, bad);
}

static void confinement(void)
{
	long kids[5];
	int n = 0;
	for (int i = 0; i < 5; i++) {
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0)
			spinner(i < 3 ? "/cs/a/tasks" : "/cs/b/tasks", i < 3 ? 0x3 : 0xc);
		if (pid > 0)
			kids[n++] = pid;
	}
	int failed = 0;
	for (int i = 0; i < n; i++) {
		int status = -1;
		vt_syscall4(__NR_wait4, kids[i], &status, 0, 0);
		if (status != 0)
			failed++;
	}
	vt_result("tasks stay on their own cpuset's processors", n == 5 && !failed, "%d of %d spinners strayed",
		  failed, n);
}

// Affinity calls of a task in cpuset a are cut to a's processors.
static void affinity(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char me[24];
		pid_text(vt_syscall0(__NR_getpid), me);
		unsigned long want = 0xd, got = 0, outside = 0xc;
		int bad = vt_write_file("/cs/a/tasks", me) < 0;
		bad |= vt_syscall3(__NR_sched_setaffinity, 0, sizeof(want), &want) != 0;
		bad |= vt_syscall3(__NR_sched_getaffinity, 0, sizeof(got), &got) != 8 || got != 0x1;
		bad |= vt_syscall3(__NR_sched_setaffinity, 0, sizeof(outside), &outside) != -EINVAL;
		vt_syscall1(__NR_exit, bad);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("affinity is cut to the cpuset's processors", status == 0, "status %x", status);
}

// A kernel thread bound to processor 1 (its migration thread).
static long bound_thread(void)
{
	DIR *d = opendir("/proc");
	struct dirent *e;
	long found = -1;
	while (d && found < 0 && (e = readdir(d))) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		char path[64];
		strcpy(path, "/proc/");
		strcat(path, e->d_name);
		strcat(path, "/stat");
		if (read_file(path) > 0 && strstr(buf, "(migration/1)"))
			found = atol(e->d_name);
	}
	if (d)
		closedir(d);
	return found;
}

static void sysctl_tree(void)
{
	// Each processor's directory has the domains schedstat shows.
	wait_tree();
	int ok = 1;
	for (int cpu = 0; cpu < 4; cpu++) {
		unsigned long span;
		int n = domains_of(cpu, &span);
		char path[80];
		strcpy(path, "/proc/sys/kernel/sched_domain/cpu0/domain0/name");
		path[33] = (char)('0' + cpu);
		path[41] = (char)('0' + n - 1);
		if (n < 1 || read_file(path) <= 1)
			ok = 0;
		path[41] = (char)('0' + n);
		if (read_file(path) >= 0)
			ok = 0;
	}
	vt_result("the sysctl tree has each processor's domains", ok, "%s", spans_text());
	const char *bf = "/proc/sys/kernel/sched_domain/cpu2/domain0/busy_factor";
	vt_expect_ret("a domain tunable is written", vt_write_file(bf, "32\n"), 3);
	vt_result("and reads back", read_file(bf) > 0 && atoi(buf) == 32, "%s", buf);
	vt_expect_ret("a load index above 4 is refused",
		      vt_write_file("/proc/sys/kernel/sched_domain/cpu2/domain0/busy_idx", "9\n"), -EINVAL);
}

static long domain_value(int cpu, const char *file)
{
	char path[96];
	strcpy(path, "/proc/sys/kernel/sched_domain/cpu0/domain0/");
	path[33] = (char)('0' + cpu);
	strcat(path, file);
	long r = read_file(path);
	return r > 0 ? atol(buf) : -1;
}

// Called once the new tree shows the new flags: the old directories are
// gone, and every walk from the top finds the new tree at the first try.
static void old_tree_checks(long held, long cwd)
{
	vt_result("an old directory held open is gone",
		  held >= 0 && vt_syscall3(__NR_getdents64, held, buf, sizeof(buf)) == -ENOENT, "held %ld", held);
	vt_result("so is the old working directory", cwd == 0 && read_file("flags") == -ENOENT, "cwd %ld", cwd);
	int fails = 0;
	static const char *const paths[] = {
		"/proc/sys/kernel/sched_domain/cpu0/domain0/flags",
		"/proc/sys/kernel/sched_domain/cpu1/domain0/flags",
		"/proc/sys/kernel/sched_domain/cpu2/domain0/busy_factor",
		"/proc/sys/kernel/sched_domain/cpu1/domain0/name",
	};
	for (unsigned i = 0; i < sizeof(paths) / sizeof(paths[0]); i++)
		fails += read_file(paths[i]) <= 0;
	vt_result("the new tree answers at the first walk", fails == 0, "%d of the reads failed", fails);
	vt_syscall1(__NR_chdir, "/");
	vt_syscall1(__NR_close, held);
}

// A relax level reaches a's domains only; b's part is kept as it was
// (its tunable written above survives).
static void relax_level(void)
{
	int ok = 0;
	vt_expect_ret("a relaxes to 0", vt_write_file("/cs/a/cpuset.sched_relax_domain_level", "0"), 1);
	for (int i = 0; i < 2000 && !ok; i++, settle())
		ok = (domain_value(0, "flags") & 0x12) == 0;
	vt_result("level 0: no idle or wake-up balancing in a's domain", ok, "flags %lx", domain_value(0, "flags"));
	ok = 0;
	// Directories of the tree being replaced, held open and as the working
	// directory, must not hide the new tree from a walk from the top.
	long held = vt_syscall2(__NR_open, "/proc/sys/kernel/sched_domain/cpu0/domain0", O_RDONLY | O_DIRECTORY);
	long cwd = vt_syscall1(__NR_chdir, "/proc/sys/kernel/sched_domain/cpu1/domain0");
	vt_expect_ret("a relaxes to 5", vt_write_file("/cs/a/cpuset.sched_relax_domain_level", "5"), 1);
	// One read per try: the tree is absent while it is rebuilt, and a
	// failed read (-1) has every flag bit set.
	for (int i = 0; i < 2000 && !ok; i++, settle()) {
		long flags = domain_value(0, "flags");
		ok = flags >= 0 && (flags & 0x12) == 0x12;
	}
	vt_result("level 5: both", ok, "flags %lx", domain_value(0, "flags"));
	old_tree_checks(held, cwd);
	vt_result("b's domain is kept", (domain_value(2, "flags") & 0x12) == 0x2 && domain_value(2, "busy_factor") == 32,
		  "flags %lx busy_factor %ld", domain_value(2, "flags"), domain_value(2, "busy_factor"));
}

// Booted with "isolcpus=3": the cpuset hierarchy's rebuild at hot-plug
// leaves processor 3 out of the one domain, as the boot partition did.
static void isolated_run(void)
{
	static const unsigned long boot[4] = {0x7, 0x7, 0x7, 0};
	vt_result("the isolated processor has no domain", partition_is(boot), "%s", spans_text());
	vt_expect_ret("cpu2 offline", vt_write_file("/sys/devices/system/cpu/cpu2/online", "0"), 1);
	unsigned long span;
	vt_result("offline: still none for it", domains_of(3, &span) == 0 && domains_of(0, &span) == 1 && span == 0x3,
		  "%s", spans_text());
	vt_expect_ret("cpu2 online", vt_write_file("/sys/devices/system/cpu/cpu2/online", "1"), 1);
	vt_result("online: still none for it", partition_is(boot), "%s", spans_text());
	vt_end();
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall5(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
	vt_syscall2(__NR_mkdir, "/cs", 0755);
	vt_expect_ret("mount cpuset", vt_syscall5(__NR_mount, "none", "/cs", "cgroup", 0, "cpuset"), 0);
	if (read_file("/proc/cmdline") > 0 && strstr(buf, "isolcpus=3"))
		isolated_run();

	static const unsigned long one[4] = {0xf, 0xf, 0xf, 0xf}, two[4] = {0x3, 0x3, 0xc, 0xc};
	vt_result("one domain over four processors at start", partition_is(one), "%s", spans_text());
	vt_result("the boot domains are in the sysctl tree", read_file("/proc/sys/kernel/sched_domain/cpu3/domain0/name") > 1,
		  "%s", buf);

	vt_syscall2(__NR_mkdir, "/cs/a", 0755);
	vt_syscall2(__NR_mkdir, "/cs/b", 0755);
	vt_expect_ret("a cpus", vt_write_file("/cs/a/cpuset.cpus", "0-1"), 3);
	vt_expect_ret("b cpus", vt_write_file("/cs/b/cpuset.cpus", "2-3"), 3);
	vt_write_file("/cs/a/cpuset.mems", "0");
	vt_write_file("/cs/b/cpuset.mems", "0");
	vt_expect_ret("a exclusive", vt_write_file("/cs/a/cpuset.cpu_exclusive", "1"), 1);
	vt_expect_ret("b exclusive", vt_write_file("/cs/b/cpuset.cpu_exclusive", "1"), 1);
	vt_expect_ret("an exclusive sibling's processor is refused", vt_write_file("/cs/b/cpuset.cpus", "1-3"), -EINVAL);
	vt_result("balancing at the top keeps one domain", wait_partition(one), "%s", spans_text());
	vt_expect_ret("top stops balancing", vt_write_file("/cs/cpuset.sched_load_balance", "0"), 1);
	vt_result("two exclusive cpusets get separate domains", wait_partition(two), "%s", spans_text());
	sysctl_tree();
	relax_level();
	confinement();
	affinity();

	long kt = bound_thread();
	char pid[24];
	pid_text(kt, pid);
	vt_result("a bound kernel thread is found", kt > 0, "none");
	vt_expect_ret("a bound kernel thread cannot join a cpuset", vt_write_file("/cs/a/tasks", pid), -EINVAL);

	// Processor 3 goes: b keeps processor 2 alone, which needs no domain.
	static const unsigned long cpu3_off[4] = {0x3, 0x3, 0, 0};
	vt_expect_ret("cpu3 offline", vt_write_file("/sys/devices/system/cpu/cpu3/online", "0"), 1);
	unsigned long span;
	vt_result("offline: cpu3 is not listed and cpu2 is alone", domains_of(3, &span) < 0 &&
		  domains_of(2, &span) == 0 && domains_of(0, &span) == 1 && span == 0x3, "%s", spans_text());
	read_file("/cs/b/cpuset.cpus");
	vt_result("offline: b shrinks to cpu2", !strcmp(buf, "2\n"), "%s", buf);
	vt_expect_ret("cpu3 online", vt_write_file("/sys/devices/system/cpu/cpu3/online", "1"), 1);
	vt_result("online: cpu3 belongs to no balancing cpuset", partition_is(cpu3_off), "%s", spans_text());

	// A balancing cpuset's removal takes its domain away.
	vt_expect_ret("b removed", vt_syscall1(__NR_rmdir, "/cs/b"), 0);
	vt_syscall2(__NR_mkdir, "/cs/c", 0755);
	vt_expect_ret("c cpus", vt_write_file("/cs/c/cpuset.cpus", "2-3"), 3);
	vt_result("c balances its processors", wait_partition(two), "%s", spans_text());
	vt_expect_ret("c removed", vt_syscall1(__NR_rmdir, "/cs/c"), 0);
	vt_result("c's domain goes with it", wait_partition(cpu3_off), "%s", spans_text());
	vt_expect_ret("top balances again", vt_write_file("/cs/cpuset.sched_load_balance", "1"), 1);
	vt_result("one domain again", wait_partition(one), "%s", spans_text());

	// A cpuset that clone_children fills with its parent's processors
	// balances them from the start: with a beside it, one domain of all.
	vt_expect_ret("a shares again", vt_write_file("/cs/a/cpuset.cpu_exclusive", "0"), 1);
	vt_expect_ret("top stops balancing once more", vt_write_file("/cs/cpuset.sched_load_balance", "0"), 1);
	vt_result("only a's domain", wait_partition(cpu3_off), "%s", spans_text());
	vt_expect_ret("clone_children", vt_write_file("/cs/cgroup.clone_children", "1"), 1);
	vt_expect_ret("d made", vt_syscall2(__NR_mkdir, "/cs/d", 0755), 0);
	read_file("/cs/d/cpuset.cpus");
	vt_result("d has the top's processors", !strcmp(buf, "0-3\n"), "%s", buf);
	vt_result("d's processors are balanced", wait_partition(one), "%s", spans_text());
	vt_syscall1(__NR_rmdir, "/cs/d");
	vt_write_file("/cs/cgroup.clone_children", "0");
	vt_write_file("/cs/cpuset.sched_load_balance", "1");
	vt_end();
}
