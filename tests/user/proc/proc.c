// Processes from user space: fork storms reaped with the free memory
// back, exit codes and signals through every wait variant, orphans handed
// to pid 1, id changes and their refusals, scheduling policies, uname,
// joining another process's namespaces.
#include <stdio.h>
#include <string.h>

#include "vt.h"

// The sysinfo record (vorix/sysinfo.h, which is not C).
struct vt_sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	unsigned long totalhigh, freehigh;
	unsigned int mem_unit;
};
_Static_assert(sizeof(struct vt_sysinfo) == 112, "sysinfo layout");
_Static_assert(__builtin_offsetof(struct vt_sysinfo, mem_unit) == 104, "sysinfo layout");

#define EPERM 1
#define ESRCH 3
#define ECHILD 10
#define ENOMEM 12
#define EAGAIN 11
#define EINVAL 22
#define SIGKILL 9
#define SIGSTOP 19
#define SIGCHLD 17
#define WNOHANG 1
#define WUNTRACED 2
#define WEXITED 4
#define WNOWAIT 0x01000000
#define P_PID 1
#define CLD_EXITED 1
#define CLD_KILLED 2
// Policies (vorix/sched.h, which is not C).
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_RESET_ON_FORK 0x40000000
// Clone flags (vorix/sched.h, which is not C).
#define CLONE_VM 0x00000100
#define CLONE_SIGHAND 0x00000800
#define CLONE_THREAD 0x00010000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_SYSVSEM 0x00040000
// setns type codes: the type name's first three letters, lowest byte first.
#define NSTYPE_UTS 0x737475
#define NSTYPE_PID 0x646970
// The process-count limit (vorix/resource_abi.h, off this program's path).
#define RLIMIT_NPROC 6
#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

struct vt_siginfo {
	int signo, errno_, code, pad;
	int pid, uid, status;
	int rest[25];
};
_Static_assert(sizeof(struct vt_siginfo) == 128, "siginfo layout");

static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long wait4_(long pid, int *status, int options) { return vt_syscall4(__NR_wait4, pid, status, options, 0); }
static long free_ram(void)
{
	struct vt_sysinfo si;
	if (vt_syscall1(__NR_sysinfo, &si))
		return -1;
	return (long)(si.freeram * si.mem_unit / 4096);
}

static void wait_variants(void)
{
	int status = -1;
	vt_expect_ret("wait_no_children", wait4_(-1, &status, WNOHANG), -ECHILD);

	long pid = sys_fork();
	if (pid == 0)
		sys_exit(3);
	vt_expect_ret("wait4_exit_status_pid", wait4_(pid, &status, 0), pid);
	vt_result("wait4_exit_status", status == 0x300, "status %x", status);

	// waitid sees the same exit; WNOWAIT leaves the zombie for the next wait.
	pid = sys_fork();
	if (pid == 0)
		sys_exit(5);
	struct vt_siginfo info = {0};
	vt_expect_ret("waitid_nowait", vt_syscall5(__NR_waitid, P_PID, pid, &info, WEXITED | WNOWAIT, 0), 0);
	vt_result("waitid_record", info.signo == SIGCHLD && info.code == CLD_EXITED && info.status == 5 &&
				      info.pid == pid,
		  "signo %d code %d status %d pid %d", info.signo, info.code, info.status, info.pid);
	vt_expect_ret("waitid_reaps", vt_syscall5(__NR_waitid, P_PID, pid, &info, WEXITED, 0), 0);
	vt_expect_ret("reaped_once", wait4_(pid, &status, WNOHANG), -ECHILD);

	// A running child: nothing yet; then killed by a signal.
	pid = sys_fork();
	if (pid == 0)
		for (;;)
			vt_syscall0(__NR_sched_yield);
	vt_expect_ret("wnohang_running", wait4_(pid, &status, WNOHANG), 0);
	struct vt_siginfo none;
	for (unsigned i = 0; i < sizeof(none) / 4; i++)
		((int *)&none)[i] = -1;
	vt_expect_ret("waitid_wnohang_running", vt_syscall5(__NR_waitid, P_PID, pid, &none, WEXITED | WNOHANG, 0), 0);
	vt_result("waitid_wnohang_clears", none.signo == 0 && none.code == 0 && none.pid == 0 && none.status == 0,
		  "signo %d code %d pid %d", none.signo, none.code, none.pid);
	vt_syscall2(__NR_kill, pid, SIGKILL);
	vt_expect_ret("wait_killed_pid", wait4_(pid, &status, 0), pid);
	vt_result("wait_killed_status", status == SIGKILL, "status %x", status);

	vt_expect_ret("wait4_bad_options", wait4_(-1, &status, 0x100), -EINVAL);
	vt_expect_ret("waitid_no_kind", vt_syscall5(__NR_waitid, P_PID, 1, &info, 0, 0), -EINVAL);
}

static int storm(int rounds, int *reaped, int *bad)
{
	int n = 0;
	for (int round = 0; round < rounds; round++) {
		for (int i = 0; i < 25; i++) {
			long pid = sys_fork();
			if (pid == 0)
				sys_exit(i);
			if (pid > 0)
				n++;
		}
		int status;
		long pid;
		while ((pid = wait4_(-1, &status, 0)) > 0) {
			(*reaped)++;
			if (status & 0xff)
				(*bad)++;
		}
	}
	return n;
}

// The page count is compared after a warm-up storm, so that the object
// caches have grown to their working size; the per-CPU page lists and
// partly used slabs may still hold a few pages either way.
#define STORM_SLACK_PAGES 8

static void fork_storm(void)
{
	int reaped = 0, bad = 0;
	storm(1, &reaped, &bad);
	long before = free_ram();
	reaped = bad = 0;
	int n = storm(4, &reaped, &bad);
	vt_result("fork_storm_reaped", n == 100 && reaped == 100 && bad == 0, "forked %d reaped %d bad %d", n,
		  reaped, bad);
	// Freed address spaces wait for the desched threads and RCU: give
	// them a moment before comparing.
	long after = free_ram();
	for (int i = 0; i < 2000 && after < before - STORM_SLACK_PAGES; i++) {
		vt_syscall0(__NR_sched_yield);
		after = free_ram();
	}
	vt_result("fork_storm_frees_memory", after >= before - STORM_SLACK_PAGES, "free pages %ld before, %ld after", before, after);
}

static void orphans(void)
{
	long child = sys_fork();
	if (child == 0) {
		long grandchild = sys_fork();
		if (grandchild == 0) {
			// Wait until the parent is gone, then report the new one.
			long ppid = 0;
			for (int i = 0; i < 100000; i++) {
				ppid = vt_syscall0(__NR_getppid);
				if (ppid == 1)
					break;
				vt_syscall0(__NR_sched_yield);
			}
			sys_exit((int)ppid);
		}
		sys_exit(grandchild > 0 ? 0 : 1);
	}
	int status;
	vt_expect_ret("orphan_parent_exits", wait4_(child, &status, 0), child);
	long g = wait4_(-1, &status, 0);
	vt_result("orphan_reparented_to_1", g > 0 && (status >> 8) == 1, "wait %ld status %x", g, status);
}

static long clone_newpid(unsigned long extra) { return vt_syscall5(__NR_clone, CLONE_NEWPID | SIGCHLD | extra, 0, 0, 0, 0); }

// A new pid namespace: its first task is 1 there with no parent visible,
// its children count from 2, a namespace nested in it starts at 1 again;
// when its first task exits every other task of it is killed and reaped.
static void pid_namespaces(void)
{
	long child = clone_newpid(0);
	if (child == 0) {
		int bad = 0;
		bad |= (vt_syscall0(__NR_getpid) != 1) << 0;
		bad |= (vt_syscall0(__NR_getppid) != 0) << 1;
		long member = sys_fork();
		if (member == 0)
			for (;;)
				vt_syscall0(__NR_pause);
		bad |= (member != 2) << 2;
		long nested = clone_newpid(0);
		if (nested == 0)
			sys_exit(vt_syscall0(__NR_getpid) == 1 && vt_syscall0(__NR_getppid) == 0 ? 5 : 6);
		int st = 0;
		bad |= (nested != 3 || wait4_(nested, &st, 0) != nested || (st >> 8) != 5) << 3;
		// Leaving with member still there: the exit takes it along.
		sys_exit(bad ? 16 + bad : 7);
	}
	int status = 0;
	long w = wait4_(child, &status, 0);
	vt_result("pidns_numbers_and_reaper_exit", child > 1 && w == child && (status >> 8) == 7,
		  "child %ld wait %ld status %x", child, w, status);
	vt_expect_ret("pidns_members_gone", wait4_(-1, &status, WNOHANG), -ECHILD);

	// A thread cannot start a namespace; nor can an unprivileged task.
	long probe = sys_fork();
	if (probe == 0) {
		long t = clone_newpid(CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
		if (t == 0)
			sys_exit(1);
		vt_syscall1(__NR_setuid, 1000);
		long u = clone_newpid(0);
		if (u == 0)
			sys_exit(1);
		sys_exit(t == -EINVAL && u == -EPERM ? 0 : 2);
	}
	vt_result("pidns_refusals", wait4_(probe, &status, 0) == probe && status == 0, "status %x", status);
}

static void ids(void)
{
	vt_expect_ret("getpid_is_1", vt_syscall0(__NR_getpid), 1);
	vt_expect_ret("gettid_is_pid", vt_syscall0(__NR_gettid), 1);
	// -1 only asks for the file-system id, also of a caller that may set any.
	static const struct {
		const char *name;
		int nr;
	} fs_ids[] = {{"setfsuid_query_keeps_id", __NR_setfsuid}, {"setfsgid_query_keeps_id", __NR_setfsgid}};
	for (unsigned i = 0; i < sizeof(fs_ids) / sizeof(fs_ids[0]); i++) {
		long first = vt_syscall1(fs_ids[i].nr, -1), again = vt_syscall1(fs_ids[i].nr, -1);
		vt_result(fs_ids[i].name, first == 0 && again == 0, "%ld then %ld", first, again);
	}
	long pid = sys_fork();
	if (pid == 0) {
		vt_passed = vt_failed = 0;
		vt_expect_ret("setresuid_root", vt_syscall3(__NR_setresuid, 1000, 1000, 1000), 0);
		unsigned r = 0, e = 0, s = 0;
		vt_syscall3(__NR_getresuid, &r, &e, &s);
		vt_result("getresuid", r == 1000 && e == 1000 && s == 1000, "%u %u %u", r, e, s);
		vt_expect_ret("setuid_back_refused", vt_syscall1(__NR_setuid, 0), -EPERM);
		vt_expect_ret("setgid_refused", vt_syscall1(__NR_setgid, 5), -EPERM);
		vt_expect_ret("setuid_own", vt_syscall1(__NR_setuid, 1000), 0);
		vt_expect_ret("sethostname_refused", vt_syscall2(__NR_sethostname, "x", 1), -EPERM);
		struct {
			unsigned version;
			int pid;
		} hdr = {0x12345678, 0};
		unsigned data[6];
		vt_expect_ret("capget_bad_version", vt_syscall2(__NR_capget, &hdr, data), -EINVAL);
		vt_result("capget_version_written", hdr.version == 0x20080522, "%x", hdr.version);
		hdr.version = 0x20080522;
		hdr.pid = 1;
		vt_expect_ret("capset_other_refused", vt_syscall2(__NR_capset, &hdr, data), -EPERM);
		int param = 10;
		vt_expect_ret("fifo_refused_unprivileged",
			      vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &param), -EPERM);
		vt_expect_ret("nice_down_refused", vt_syscall3(__NR_setpriority, 0, 0, -5), -13);
		sys_exit(vt_failed ? 1 : 0);
	}
	int status;
	wait4_(pid, &status, 0);
	vt_result("unprivileged_child", status == 0, "status %x", status);

	// A new real user already running as many processes as the caller's
	// limit allows is refused, even to a privileged caller; root never is.
	long holder = sys_fork();
	if (holder == 0) {
		vt_syscall3(__NR_setresuid, 2000, 2000, 2000);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		sys_exit(0);
	}
	wait4_(holder, &status, WUNTRACED);
	long limited = sys_fork();
	if (limited == 0) {
		unsigned long one[2] = {1, 1};	/* current, maximum */
		vt_syscall2(__NR_setrlimit, RLIMIT_NPROC, one);
		long full = vt_syscall3(__NR_setresuid, 2000, 2000, 2000);
		long other = vt_syscall3(__NR_setresuid, 3000, -1, -1);
		long root = vt_syscall3(__NR_setresuid, 0, -1, -1);
		sys_exit(full == -EAGAIN && other == 0 && root == 0 ? 0 : full == -EAGAIN ? 2 : 1);
	}
	wait4_(limited, &status, 0);
	vt_syscall2(__NR_kill, holder, SIGKILL);
	wait4_(holder, 0, 0);
	vt_result("setresuid_user_at_nproc_limit", status == 0, "status %x", status);
	vt_expect_ret("sethostname_root", vt_syscall2(__NR_sethostname, "vorix-box", 9), 0);
}

// An identity change that leaves the effective and file-system ids and
// the permitted set alone keeps the parent-death signal and the dump
// mode; a new file-system id, and then a lower effective id on its own,
// forget the signal and take the set-id dump setting (0 here).
static void cred_changes(void)
{
	long pid = sys_fork();
	if (pid == 0) {
		int sig = -1, bad = 0;
		unsigned gid = 5;
		vt_syscall2(__NR_prctl, 1 /* PR_SET_PDEATHSIG */, 10);
		bad |= (vt_syscall3(__NR_setresuid, 2000, -1, -1) != 0) << 0;
		bad |= (vt_syscall2(__NR_setgroups, 1, &gid) != 0) << 1;
		vt_syscall2(__NR_prctl, 2 /* PR_GET_PDEATHSIG */, &sig);
		bad |= (sig != 10) << 2;
		bad |= (vt_syscall1(__NR_prctl, 3 /* PR_GET_DUMPABLE */) != 1) << 3;
		// The file-system id first, then the effective id alone.
		vt_syscall1(__NR_setfsuid, 1000);
		vt_syscall2(__NR_prctl, 2, &sig);
		bad |= (sig != 0) << 4;
		bad |= (vt_syscall1(__NR_prctl, 3) != 0) << 5;
		vt_syscall2(__NR_prctl, 1, 10);
		bad |= (vt_syscall3(__NR_setresuid, -1, 1000, -1) != 0) << 6;
		vt_syscall2(__NR_prctl, 2, &sig);
		bad |= (sig != 0) << 7;
		sys_exit(bad);
	}
	int status = -1;
	wait4_(pid, &status, 0);
	vt_result("cred_change_pdeath_and_dump_mode", status == 0, "status %x", status);
}

// A new user namespace makes every id of its first task 0 and leaves it
// no supplementary groups.
static void user_namespace(void)
{
	long helper = sys_fork();
	if (helper == 0) {
		unsigned groups[2] = {5, 6};
		vt_syscall2(__NR_setgroups, 2, groups);
		vt_syscall3(__NR_setresgid, 100, 100, 100);
		vt_syscall3(__NR_setresuid, 1000, 0, 0);
		long child = vt_syscall5(__NR_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
		if (child == 0) {
			unsigned u[3] = {9, 9, 9}, g[3] = {9, 9, 9};
			vt_syscall3(__NR_getresuid, &u[0], &u[1], &u[2]);
			vt_syscall3(__NR_getresgid, &g[0], &g[1], &g[2]);
			long n = vt_syscall2(__NR_getgroups, 0, 0);
			sys_exit(!(u[0] | u[1] | u[2] | g[0] | g[1] | g[2]) && n == 0 ? 0 : 1);
		}
		int st = -1;
		if (child > 0)
			wait4_(child, &st, 0);
		sys_exit(vt_syscall2(__NR_getgroups, 0, 0) == 2 && st == 0 ? 0 : child > 0 ? 2 : 3);
	}
	int status = -1;
	wait4_(helper, &status, 0);
	vt_result("user_namespace_ids_zero_no_groups", status == 0, "status %x", status);
}

static void policies(void)
{
	long pid = sys_fork();
	if (pid == 0) {
		int param = 10;
		vt_expect_ret("set_fifo", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &param), 0);
		vt_expect_ret("get_fifo", vt_syscall1(__NR_sched_getscheduler, 0), SCHED_FIFO);
		param = 0;
		vt_syscall2(__NR_sched_getparam, 0, &param);
		vt_result("getparam", param == 10, "%d", param);
		param = 0;
		vt_expect_ret("fifo_needs_priority", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &param),
			      -EINVAL);
		param = 20;
		vt_expect_ret("set_rr_reset", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_RR | SCHED_RESET_ON_FORK, &param),
			      0);
		vt_expect_ret("get_rr_reset", vt_syscall1(__NR_sched_getscheduler, 0), SCHED_RR | SCHED_RESET_ON_FORK);
		long ts[2] = {0, 0};
		vt_expect_ret("rr_interval", vt_syscall2(__NR_sched_rr_get_interval, 0, ts), 0);
		vt_result("rr_interval_100_ticks", ts[0] == 0 && ts[1] == 99984800, "%ld.%09ld", ts[0], ts[1]);
		// The reset-on-fork child starts as a normal task.
		long g = sys_fork();
		if (g == 0)
			sys_exit((int)vt_syscall1(__NR_sched_getscheduler, 0));
		int st;
		wait4_(g, &st, 0);
		vt_result("reset_on_fork_child_normal", st == (SCHED_NORMAL << 8), "status %x", st);
		param = 0;
		vt_expect_ret("back_to_normal", vt_syscall3(__NR_sched_setscheduler, 0, SCHED_NORMAL, &param), 0);
		vt_expect_ret("setpriority_clamps", vt_syscall3(__NR_setpriority, 0, 0, 25), 0);
		vt_expect_ret("getpriority_19", vt_syscall2(__NR_getpriority, 0, 0), 1);
		sys_exit(vt_failed ? 1 : 0);
	}
	int status;
	wait4_(pid, &status, 0);
	vt_result("policy_child", status == 0, "status %x", status);
	vt_expect_ret("prio_max_fifo", vt_syscall1(__NR_sched_get_priority_max, SCHED_FIFO), 99);
	vt_expect_ret("prio_min_rr", vt_syscall1(__NR_sched_get_priority_min, SCHED_RR), 1);
	vt_expect_ret("prio_max_bad", vt_syscall1(__NR_sched_get_priority_max, 4), -EINVAL);
	vt_expect_ret("getpriority_self", vt_syscall2(__NR_getpriority, 0, 0), 20);
}

static void names(void)
{
	char u[6][65];
	vt_expect_ret("uname", vt_syscall1(__NR_uname, u), 0);
	const char *want = "2.6.32.59";
	int same = 1;
	for (int i = 0; want[i] || u[2][i]; i++)
		if (want[i] != u[2][i])
			same = 0;
	vt_result("uname_release", same, "release %s", u[2]);
}

static long open_ns(long pid, const char *type)
{
	char path[48];
	snprintf(path, sizeof(path), "/proc/%ld/ns/%s", pid, type);
	return vt_syscall3(__NR_open, path, 0, 0);
}

static int nodename_is(const char *want)
{
	char u[6][65];
	return vt_syscall1(__NR_uname, u) == 0 && !strcmp(u[1], want);
}

// A child that holds its namespaces until the parent writes to it.
static long held_child(unsigned long flags, const char *hostname, int hold[2])
{
	int ready[2];
	vt_syscall1(__NR_pipe, ready);
	vt_syscall1(__NR_pipe, hold);
	long pid = vt_syscall5(__NR_clone, flags | SIGCHLD, 0, 0, 0, 0);
	if (pid == 0) {
		char c = 0;
		if (hostname)
			vt_syscall2(__NR_sethostname, hostname, strlen(hostname));
		vt_syscall3(__NR_write, ready[1], &c, 1);
		vt_syscall3(__NR_read, hold[0], &c, 1);
		sys_exit(0);
	}
	char c;
	vt_syscall3(__NR_read, ready[0], &c, 1);
	vt_syscall1(__NR_close, ready[0]);
	vt_syscall1(__NR_close, ready[1]);
	return pid;
}

static void let_go(long pid, int hold[2])
{
	char c = 0;
	vt_syscall3(__NR_write, hold[1], &c, 1);
	wait4_(pid, 0, 0);
	vt_syscall1(__NR_close, hold[0]);
	vt_syscall1(__NR_close, hold[1]);
}

// setns: the type code must name the file's namespace type (0 takes any);
// a host-name namespace joined shows its name; a pid namespace joined
// keeps the caller's own pid and numbers its next child there.
static void setns_cases(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	int hold[2];
	char here_name[65];
	{
		char u[6][65];
		vt_syscall1(__NR_uname, u);
		memcpy(here_name, u[1], sizeof(here_name));
	}
	long other = held_child(CLONE_NEWUTS, "vt-elsewhere", hold);
	long fd = open_ns(other, "uts"), here = open_ns(vt_syscall0(__NR_getpid), "uts");
	vt_result("setns_uts_files_open", other > 0 && fd >= 0 && here >= 0, "child %ld fds %ld %ld", other, fd, here);
	vt_expect_ret("setns_uts_file_as_pid", vt_syscall2(__NR_setns, NSTYPE_PID, fd), -EINVAL);
	vt_result("setns_refusal_keeps_name", nodename_is(here_name), "want %s", here_name);
	vt_expect_ret("setns_uts", vt_syscall2(__NR_setns, NSTYPE_UTS, fd), 0);
	vt_result("setns_uts_shows_its_name", nodename_is("vt-elsewhere"), "want vt-elsewhere");
	vt_expect_ret("setns_any_type_back", vt_syscall2(__NR_setns, 0, here), 0);
	vt_result("setns_back_shows_own_name", nodename_is(here_name), "want %s", here_name);
	vt_syscall1(__NR_close, here);

	// The privilege is checked before the descriptor is looked at.
	long probe = sys_fork();
	if (probe == 0) {
		vt_syscall1(__NR_setuid, 1000);
		long bad = vt_syscall2(__NR_setns, 0, 999), good = vt_syscall2(__NR_setns, NSTYPE_UTS, fd);
		sys_exit(bad == -EPERM && good == -EPERM ? 0 : 1);
	}
	int status = -1;
	wait4_(probe, &status, 0);
	vt_result("setns_unprivileged_eperm_first", status == 0, "status %x", status);
	vt_syscall1(__NR_close, fd);
	let_go(other, hold);

	long reaper = held_child(CLONE_NEWPID, 0, hold);
	fd = open_ns(reaper, "pid");
	long joiner = sys_fork();
	if (joiner == 0) {
		long me = vt_syscall0(__NR_getpid);
		int bad = (vt_syscall2(__NR_setns, NSTYPE_UTS, fd) != -EINVAL) << 0;
		bad |= (vt_syscall2(__NR_setns, NSTYPE_PID, fd) != 0) << 1;
		bad |= (vt_syscall0(__NR_getpid) != me) << 2;
		long kid = sys_fork();
		if (kid == 0)
			sys_exit(vt_syscall0(__NR_getpid) == 2 && vt_syscall0(__NR_getppid) == 0 ? 5 : 6);
		int st = 0;
		bad |= (kid <= 1 || wait4_(kid, &st, 0) != kid || (st >> 8) != 5) << 3;
		sys_exit(bad);
	}
	status = -1;
	wait4_(joiner, &status, 0);
	vt_result("setns_pid_own_pid_kept_child_numbered_there", fd >= 0 && status == 0, "fd %ld status %x", fd,
		  status);
	// Its first task gone, the namespace hands out no more pids.
	let_go(reaper, hold);
	joiner = sys_fork();
	if (joiner == 0) {
		long joined = vt_syscall2(__NR_setns, NSTYPE_PID, fd);
		long kid = sys_fork();
		if (kid == 0)
			sys_exit(0);
		sys_exit(joined == 0 && kid == -ENOMEM ? 0 : 1);
	}
	status = -1;
	wait4_(joiner, &status, 0);
	vt_result("setns_pid_fork_after_reaper_exit_fails", status == 0, "status %x", status);
	vt_syscall1(__NR_close, fd);

	// Semaphore undo lists cannot follow a task into another IPC namespace.
	long both = vt_syscall5(__NR_clone, CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD, 0, 0, 0, 0);
	if (both == 0)
		sys_exit(0);
	vt_expect_ret("clone_newipc_with_sysvsem", both, -EINVAL);
}

int main(void)
{
	ids();
	cred_changes();
	user_namespace();
	wait_variants();
	orphans();
	pid_namespaces();
	policies();
	fork_storm();
	names();
	setns_cases();
	vt_end();
}
