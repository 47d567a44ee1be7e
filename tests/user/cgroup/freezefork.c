// The freezer against a process that forks without pause: its group
// reaches FROZEN from one write, and neither it nor any child it made
// runs on while frozen; after the thaw they run again, the forks and
// waits the freeze interrupted restarted and none failed. A look at the
// state while freezing does not end the freeze. Then a cpuset
// with a task refuses to lose all its processors or memory nodes, and the
// cpuset files refuse what would break the tree's rules, each with its own
// error and without a change.
#include <string.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define SIGKILL 9
#define WNOHANG 1
#define LIVE 2

struct shared {
	unsigned long forks;    // children started
	unsigned long work;     // increments by all children together
	unsigned long errors;   // forks and waits that failed
	int ready;              // the forker is in the group
};
static struct shared *sh;

static void nap(long ns)
{
	struct {
		long s, ns;
	} t = {0, ns};
	vt_syscall2(__NR_nanosleep, &t, 0);
}

static void num(long v, char *out)
{
	char tmp[24];
	int n = 0;
	do
		tmp[n++] = (char)('0' + v % 10);
	while ((v /= 10));
	while (n)
		*out++ = tmp[--n];
	*out = 0;
}

static long put(const char *path, const char *text) { return vt_write_file(path, text); }

static int state_is(const char *want)
{
	char b[32];
	return vt_read_file("/cgf/f/freezer.state", b, sizeof(b)) > 0 && !strncmp(b, want, strlen(want)) &&
	       b[strlen(want)] == '\n';
}

// Forks for ever, keeping LIVE children that spin on the shared count:
// the oldest is killed and reaped to make room for the next.
static void forker(void)
{
	char pid[24];
	num(vt_syscall0(__NR_getpid), pid);
	if (put("/cgf/f/tasks", pid) < 0)
		vt_syscall1(__NR_exit, 1);
	__atomic_store_n(&sh->ready, 1, __ATOMIC_SEQ_CST);
	long ring[LIVE] = {0};
	for (unsigned long i = 0;; i++) {
		long c = vt_syscall0(__NR_fork);
		if (c == 0)
			for (;;)
				__atomic_fetch_add(&sh->work, 1, __ATOMIC_RELAXED);
		if (c < 0) {
			__atomic_fetch_add(&sh->errors, 1, __ATOMIC_SEQ_CST);
			continue;
		}
		__atomic_fetch_add(&sh->forks, 1, __ATOMIC_SEQ_CST);
		long old = ring[i % LIVE];
		ring[i % LIVE] = c;
		if (old && (vt_syscall2(__NR_kill, old, SIGKILL) || vt_syscall4(__NR_wait4, old, 0, 0, 0) != old))
			__atomic_fetch_add(&sh->errors, 1, __ATOMIC_SEQ_CST);
	}
}

// Tasks of the group that are not asleep in the freezer (state D), and
// how many it has.
static int not_frozen(int *total)
{
	static char list[4096];
	char path[48], st[256];
	int bad = 0;
	*total = 0;
	if (vt_read_file("/cgf/f/tasks", list, sizeof(list)) <= 0)
		return -1;
	for (char *p = list; *p;) {
		char *end = strchr(p, '\n');
		if (!end)
			break;
		*end = 0;
		strcpy(path, "/proc/");
		strcat(path, p);
		strcat(path, "/stat");
		char *rp = vt_read_file(path, st, sizeof(st)) > 0 ? strrchr(st, ')') : 0;
		if (rp && rp[2] != 'D')
			bad++;
		(*total)++;
		p = end + 1;
	}
	return bad;
}

static void freeze_forking(void)
{
	sh = (struct shared *)vt_syscall6(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	vt_syscall2(__NR_mkdir, "/cgf/f", 0755);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall2(__NR_setpgid, 0, 0);
		forker();
	}
	vt_syscall2(__NR_setpgid, pid, pid);
	for (int i = 0; i < 1000 && __atomic_load_n(&sh->forks, __ATOMIC_SEQ_CST) < 20; i++)
		nap(10000000);
	unsigned long forks0 = __atomic_load_n(&sh->forks, __ATOMIC_SEQ_CST);
	vt_result("freezer_forker_forks", sh->ready && forks0 >= 20, "%lu forks", forks0);

	long w = put("/cgf/f/freezer.state", "FROZEN");
	int polls = 0;
	while (!state_is("FROZEN") && polls < 500) {
		nap(10000000);
		polls++;
	}
	vt_result("freezer_forking_group_frozen", (w > 0 || w == -EBUSY) && state_is("FROZEN"),
		  "write %ld, state still not FROZEN after %d looks", w, polls);

	// Nothing in the group, or made by it, moves while frozen.
	unsigned long f1 = __atomic_load_n(&sh->forks, __ATOMIC_SEQ_CST), w1 = __atomic_load_n(&sh->work, __ATOMIC_SEQ_CST);
	nap(300000000);
	unsigned long f2 = __atomic_load_n(&sh->forks, __ATOMIC_SEQ_CST), w2 = __atomic_load_n(&sh->work, __ATOMIC_SEQ_CST);
	vt_result("freezer_no_child_runs", w1 == w2 && f1 == f2, "work %lu -> %lu, forks %lu -> %lu", w1, w2, f1, f2);
	int total = 0, bad = not_frozen(&total);
	vt_result("freezer_every_task_in_freezer", bad == 0 && total > 1, "%d of %d not frozen", bad, total);

	put("/cgf/f/freezer.state", "THAWED");
	for (int i = 0; i < 1000 && __atomic_load_n(&sh->work, __ATOMIC_SEQ_CST) == w2; i++)
		nap(10000000);
	unsigned long w3 = __atomic_load_n(&sh->work, __ATOMIC_SEQ_CST);
	vt_result("freezer_thawed_children_run", state_is("THAWED") && w3 != w2, "work %lu -> %lu", w2, w3);
	// The calls the freeze interrupted were restarted, not failed.
	for (int i = 0; i < 1000 && __atomic_load_n(&sh->forks, __ATOMIC_SEQ_CST) < f2 + 10; i++)
		nap(10000000);
	unsigned long f3 = __atomic_load_n(&sh->forks, __ATOMIC_SEQ_CST), e = __atomic_load_n(&sh->errors, __ATOMIC_SEQ_CST);
	vt_result("freezer_thawed_forks_go_on", f3 >= f2 + 10 && e == 0, "forks %lu -> %lu, %lu failed", f2, f3, e);

	// Thawed, the whole process group dies; its orphans come to us.
	vt_syscall2(__NR_kill, -pid, SIGKILL);
	while (vt_syscall4(__NR_wait4, -1, 0, 0, 0) > 0)
		;
	vt_result("freezer_group_empties", vt_syscall1(__NR_rmdir, "/cgf/f") == 0, "rmdir refused");
}

// A look at the state while the group is still freezing must not call it
// thawed: the look would then end the freeze, and the group would never
// reach FROZEN. Both processes on one processor, so the spinning child has
// not yet reached the freezer when its parent looks.
static void read_while_freezing(void)
{
	unsigned long one = 1;
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(one), &one);
	vt_syscall2(__NR_mkdir, "/cgf/g", 0755);
	volatile int *joined = (volatile int *)vt_syscall6(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE,
							  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char me[24];
		num(vt_syscall0(__NR_getpid), me);
		put("/cgf/g/tasks", me);
		*joined = 1;
		for (;;)
			__asm__ volatile("" ::: "memory");
	}
	for (int i = 0; i < 1000 && !*joined; i++)
		nap(1000000);
	char b[32] = "";
	put("/cgf/g/freezer.state", "FROZEN");
	long n = vt_read_file("/cgf/g/freezer.state", b, sizeof(b));
	int thawed = n > 0 && !strncmp(b, "THAWED", 6);
	int polls = 0;
	while (!(vt_read_file("/cgf/g/freezer.state", b, sizeof(b)) > 0 && !strncmp(b, "FROZEN", 6)) && polls < 300) {
		nap(10000000);
		polls++;
	}
	vt_result("freezer_look_while_freezing", *joined && !thawed && polls < 300,
		  "first look %s, %s after %d more looks", thawed ? "THAWED" : "not thawed",
		  polls < 300 ? "FROZEN" : "not FROZEN", polls);
	put("/cgf/g/freezer.state", "THAWED");
	vt_syscall2(__NR_kill, pid, SIGKILL);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	vt_syscall1(__NR_rmdir, "/cgf/g");
	unsigned long all = ~0UL;
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(all), &all);
}

// A cpuset with a task keeps at least one processor and one node; once
// it has no task, either may be emptied.
static void cpuset_empty(void)
{
	vt_syscall2(__NR_mkdir, "/cgc/c", 0755);
	put("/cgc/c/cpuset.cpus", "0");
	put("/cgc/c/cpuset.mems", "0");
	int hold[2];
	vt_syscall1(__NR_pipe, hold);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char c;
		vt_syscall3(__NR_read, hold[0], &c, 1);
		vt_syscall1(__NR_exit, 0);
	}
	char p[24];
	num(pid, p);
	vt_expect_ret("cpuset_attach", put("/cgc/c/tasks", p) > 0, 1);
	static const struct {
		const char *name, *file;
		int tasks;
		long want;
	} cases[] = {
		{"cpuset_with_task_refuses_no_cpus", "/cgc/c/cpuset.cpus", 1, -ENOSPC},
		{"cpuset_with_task_refuses_no_mems", "/cgc/c/cpuset.mems", 1, -ENOSPC},
		{"cpuset_without_tasks_takes_no_cpus", "/cgc/c/cpuset.cpus", 0, 1},
		{"cpuset_without_tasks_takes_no_mems", "/cgc/c/cpuset.mems", 0, 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (!cases[i].tasks && pid) {
			vt_syscall3(__NR_write, hold[1], "x", 1);
			vt_syscall4(__NR_wait4, pid, 0, 0, 0);
			pid = 0;
		}
		char before[64], after[64];
		vt_read_file(cases[i].file, before, sizeof(before));
		long r = put(cases[i].file, "\n");
		vt_read_file(cases[i].file, after, sizeof(after));
		vt_result(cases[i].name,
			  r == cases[i].want && (r < 0 ? !strcmp(before, after) && strcmp(after, "\n") : !strcmp(after, "\n")),
			  "write %ld, '%s' became '%s'", r, before, after);
	}
	vt_syscall1(__NR_rmdir, "/cgc/c");
}

// Every refusal of the cpuset files, each with its error, leaving the file
// as it was. Tree: p and its sibling s share processor 0 and node 0, and
// p's child k has them too.
static void cpuset_rules(void)
{
	static const char *const dirs[] = {"/cgc/p", "/cgc/s", "/cgc/p/k"};
	for (unsigned i = 0; i < 3; i++) {
		char f[32];
		vt_syscall2(__NR_mkdir, dirs[i], 0755);
		strcpy(f, dirs[i]);
		strcat(f, "/cpuset.cpus");
		put(f, "0");
		strcpy(f, dirs[i]);
		strcat(f, "/cpuset.mems");
		put(f, "0");
	}
	static const struct {
		const char *name, *file, *text;
		long want;
	} cases[] = {
		{"cpuset_top_cpus_fixed", "/cgc/cpuset.cpus", "0", -EACCES},
		{"cpuset_top_mems_fixed", "/cgc/cpuset.mems", "0", -EACCES},
		{"cpuset_cpus_below_child", "/cgc/p/cpuset.cpus", "", -EBUSY},
		{"cpuset_mems_below_child", "/cgc/p/cpuset.mems", "", -EBUSY},
		{"cpuset_cpus_outside_parent", "/cgc/p/k/cpuset.cpus", "0-1", -EACCES},
		{"cpuset_exclusive_under_shared_parent", "/cgc/p/k/cpuset.cpu_exclusive", "1", -EACCES},
		{"cpuset_cpu_exclusive_with_sharing_sibling", "/cgc/p/cpuset.cpu_exclusive", "1", -EINVAL},
		{"cpuset_mem_exclusive_with_sharing_sibling", "/cgc/p/cpuset.mem_exclusive", "1", -EINVAL},
		{"cpuset_relax_level_below", "/cgc/p/cpuset.sched_relax_domain_level", "-2", -EINVAL},
		{"cpuset_relax_level_above", "/cgc/p/cpuset.sched_relax_domain_level", "6", -EINVAL},
		{"cpuset_relax_level_lowest", "/cgc/p/cpuset.sched_relax_domain_level", "-1", 2},
		{"cpuset_relax_level_highest", "/cgc/p/cpuset.sched_relax_domain_level", "5", 1},
		{"cpuset_memory_pressure_read_only", "/cgc/p/cpuset.memory_pressure", "1", -EACCES},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char before[64], after[64], want[64];
		vt_read_file(cases[i].file, before, sizeof(before));
		long r = put(cases[i].file, cases[i].text);
		vt_read_file(cases[i].file, after, sizeof(after));
		strcpy(want, cases[i].text);
		strcat(want, "\n");
		vt_result(cases[i].name, r == cases[i].want && !strcmp(after, r < 0 ? before : want),
			  "write %ld, '%s' became '%s'", r, before, after);
	}
	char b[32];
	vt_result("cpuset_memory_pressure_reads", vt_read_file("/cgc/p/cpuset.memory_pressure", b, sizeof(b)) > 0 &&
		  !strcmp(b, "0\n"), "'%s'", b);
	vt_result("cpuset_pressure_switch_at_top_only",
		  vt_read_file("/cgc/cpuset.memory_pressure_enabled", b, sizeof(b)) > 0 && !strcmp(b, "0\n") &&
		  vt_read_file("/cgc/p/cpuset.memory_pressure_enabled", b, sizeof(b)) == -ENOENT, "'%s'", b);
	// A file held open past its group's removal takes no more writes.
	long fd = vt_syscall2(__NR_open, "/cgc/s/cpuset.cpu_exclusive", O_WRONLY);
	vt_syscall1(__NR_rmdir, "/cgc/s");
	vt_expect_ret("cpuset_removed_group_write", vt_syscall3(__NR_write, fd, "1", 1), -ENODEV);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_rmdir, "/cgc/p/k");
	vt_syscall1(__NR_rmdir, "/cgc/p");
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall2(__NR_mkdir, "/cgf", 0755);
	vt_syscall2(__NR_mkdir, "/cgc", 0755);
	vt_expect_ret("mount_freezer", vt_syscall5(__NR_mount, "none", "/cgf", "cgroup", 0, "freezer"), 0);
	vt_expect_ret("mount_cpuset", vt_syscall5(__NR_mount, "none", "/cgc", "cgroup", 0, "cpuset"), 0);
	freeze_forking();
	read_while_freezing();
	cpuset_empty();
	cpuset_rules();
	vt_end();
}
