// I/O priorities from user space: the value of a process that never set
// one, round trips for each class, the class and level checks, groups and
// users, and another user's processes refused.
#include "vorix/ioprio_abi.h"
#include "vt.h"

// Sets and reads I/O priorities through raw syscalls, first for the process itself and then across
// children made by fork and clone. Each stage starts from the priority the previous one left:
// best-effort 2 is what the first child inherits, 5 comes from the child sharing the context, and
// 6 is what the last child must find unchanged. Children report through their exit codes, except
// the one that pauses so the parent can inspect it and is then killed.
#define EPERM 1
#define ESRCH 3
#define EINVAL 22
#define SIGCHLD 17
#define CLONE_IO 0x80000000UL

static long ioprio_set(int which, int who, int prio) { return vt_syscall3(__NR_ioprio_set, which, who, prio); }
static long ioprio_get(int which, int who) { return vt_syscall2(__NR_ioprio_get, which, who); }

// Returns the raw wait status: 0 is a normal exit with code 0, and an exit code sits in bits 8 to
// 15.
static int wait_child(long pid)
{
	int status = 0;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	return status;
}

int main(void)
{
	// Saved before any fork, so that the last child can name its parent by pid.
	long me = vt_syscall0(__NR_getpid);
	// Has to precede every set, since it checks the value of a process that never chose one.
	vt_expect_ret("fresh process reads none/4", ioprio_get(IOPRIO_WHO_PROCESS, 0),
		      IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 4));

	// Level 100 is accepted for idle but 8 is not for best-effort or real-time, and class none
	// takes only level 0 of the two tried.
	static const struct {
		const char *name;
		int cls, level;
		long want;
	} cases[] = {
		{"best-effort 3", IOPRIO_CLASS_BE, 3, 0},
		{"best-effort 7", IOPRIO_CLASS_BE, 7, 0},
		{"best-effort 8", IOPRIO_CLASS_BE, 8, -EINVAL},
		{"idle 100", IOPRIO_CLASS_IDLE, 100, 0},
		{"none 3", IOPRIO_CLASS_NONE, 3, -EINVAL},
		{"none 0", IOPRIO_CLASS_NONE, 0, 0},
		{"real-time 0 as root", IOPRIO_CLASS_RT, 0, 0},
		{"real-time 8", IOPRIO_CLASS_RT, 8, -EINVAL},
		{"class 4", 4, 0, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int prio = IOPRIO_PRIO_VALUE(cases[i].cls, cases[i].level);
		long before = ioprio_get(IOPRIO_WHO_PROCESS, 0);
		long r = ioprio_set(IOPRIO_WHO_PROCESS, 0, prio);
		long after = ioprio_get(IOPRIO_WHO_PROCESS, 0);
		// A refused set must leave the old value: after best-effort 7 is stored, the try at 8
		// returns -EINVAL and the read still has to give 7.
		vt_result(cases[i].name, r == cases[i].want && after == (r ? before : prio),
			  "set %ld (want %ld), reads %ld", r, cases[i].want, after);
	}
	vt_expect_ret("negative value", ioprio_set(IOPRIO_WHO_PROCESS, 0, -1), -EINVAL);
	// The priority is a valid one, so only the kind 9 can be at fault.
	vt_expect_ret("bad kind", ioprio_set(9, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1)), -EINVAL);
	vt_expect_ret("bad kind read", ioprio_get(9, 0), -EINVAL);
	vt_expect_ret("no such process", ioprio_get(IOPRIO_WHO_PROCESS, 30000), -ESRCH);
	vt_expect_ret("own pid", ioprio_set(IOPRIO_WHO_PROCESS, me, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2)), 0);

	// A child inherits the priority; one cloned with CLONE_IO shares the
	// context, so what it sets is the parent's too.
	long heir = vt_syscall0(__NR_fork);
	if (heir == 0)
		vt_syscall1(__NR_exit, ioprio_get(IOPRIO_WHO_PROCESS, 0) == IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2) ? 0 : 1);
	vt_result("child inherits", wait_child(heir) == 0, "child read another priority");
	// SIGCHLD is the signal sent at exit, which lets a plain wait4 collect the child. Without
	// CLONE_VM it runs on its own copy of the stack, so the null stack argument is fine.
	long sharer = vt_syscall4(__NR_clone, CLONE_IO | SIGCHLD, 0, 0, 0);
	if (sharer == 0)
		vt_syscall1(__NR_exit, ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5)) ? 1 : 0);
	wait_child(sharer);
	vt_expect_ret("CLONE_IO shares", ioprio_get(IOPRIO_WHO_PROCESS, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5));

	// A child in the same group: the group's best is the real-time one.
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 5));
		vt_syscall1(__NR_pause, 0);
		vt_syscall1(__NR_exit, 0);
	}
	// The child may not have run yet, so the parent yields until the new priority shows. The limit
	// of 1000 turns a child that never sets it into a failed check instead of a hang.
	for (int i = 0; i < 1000 && ioprio_get(IOPRIO_WHO_PROCESS, child) != IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 5); i++)
		vt_syscall0(__NR_sched_yield);
	// The parent is at best-effort 5 and the child at real-time 5, so the class decides, not the
	// level.
	vt_expect_ret("group best", ioprio_get(IOPRIO_WHO_PGRP, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 5));
	// Reaches both the parent and the paused child, which run as root.
	vt_expect_ret("user 0 sets all", ioprio_set(IOPRIO_WHO_USER, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6)), 0);
	vt_expect_ret("child set by user", ioprio_get(IOPRIO_WHO_PROCESS, child), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6));
	vt_expect_ret("unknown user", ioprio_get(IOPRIO_WHO_USER, 4242), -ESRCH);
	vt_syscall2(__NR_kill, child, 9);
	wait_child(child);

	// Another user may not change root's processes, nor take real-time.
	long other = vt_syscall0(__NR_fork);
	// Each failed check sets its own bit, and five bits fit in an exit code. Dropping to user 1000
	// comes first because the refusals depend on it. A result of 10 would mean that changing
	// root's process (2) and taking real-time (8) both went wrong; reading root's priority is
	// allowed.
	if (other == 0) {
		int bad = 0;
		if (vt_syscall1(__NR_setuid, 1000) != 0)
			bad |= 1;
		if (ioprio_set(IOPRIO_WHO_PROCESS, me, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1)) != -EPERM)
			bad |= 2;
		if (ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1)) != 0)
			bad |= 4;
		if (ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0)) != -EPERM)
			bad |= 8;
		if (ioprio_get(IOPRIO_WHO_PROCESS, me) != IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6))
			bad |= 16;
		vt_syscall1(__NR_exit, bad);
	}
	int status = wait_child(other);
	vt_result("other user refused", status == 0, "child reported %#x", (status >> 8) & 0xff);
	vt_expect_ret("root unchanged", ioprio_get(IOPRIO_WHO_PROCESS, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6));
	vt_end();
	return 0;
}
