// Processes from kernel code: clones that exit and are reaped with their
// status, self-reaping children, vfork order, orphans, a fork storm, and
// the policies the kernel's own threads run with.
#include "tests/kernel/ktest_threads.h"
#include "vorix/completion.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/fs_struct.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/kthread.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/string.h"

#define WNOHANG 1

// The test thread's SIGCHLD action for the length of a test: the default
// (children become zombies) or ignored (they reap themselves).
struct sigchld_action {
	void (*saved)(int);
	explicit sigchld_action(void (*h)(int)) : saved(current->sighand->action[SIGCHLD - 1].sa_handler)
	{
		current->sighand->action[SIGCHLD - 1].sa_handler = h;
	}
	~sigchld_action() { current->sighand->action[SIGCHLD - 1].sa_handler = saved; }
};

static int return_arg(void *arg) { return (int)(long)arg; }

KTEST_THREADED(proc_clone_exit_status_through_wait)
{
	sigchld_action d(SIG_DFL);
	int before = nr_threads;
	struct {
		long code;
	} rows[] = {{0}, {42}, {0x300}, {0x7f00}};
	for (auto &r : rows) {
		long pid = kernel_thread(return_arg, (void *)r.code, SIGCHLD);
		KEXPECT(pid > 0);
		int status = -1;
		KEXPECT(kernel_wait4((pid_t)pid, &status, 0) == pid);
		KEXPECT(status == (int)r.code);
		// Reaped: the pid no longer names a task.
		KEXPECT(find_task_by_pid(pid) == nullptr);
	}
	KEXPECT(nr_threads == before);
	// Nothing left to wait for.
	KEXPECT(kernel_wait4(-1, nullptr, WNOHANG) == -ECHILD);
}

static int sleep_until_stopped(void *arg)
{
	completion *go = (completion *)arg;
	wait_for_completion(go);
	return 7;
}

KTEST_THREADED(proc_wnohang_sees_running_child)
{
	sigchld_action d(SIG_DFL);
	DECLARE_COMPLETION_ONSTACK(go);
	long pid = kernel_thread(sleep_until_stopped, &go, SIGCHLD);
	KEXPECT(pid > 0);
	KEXPECT(kernel_wait4(-1, nullptr, WNOHANG) == 0);
	complete(&go);
	int status = 0;
	KEXPECT(kernel_wait4((pid_t)pid, &status, 0) == pid);
	KEXPECT(status == 7);
}

KTEST_THREADED(proc_ignored_sigchld_leaves_no_zombie)
{
	sigchld_action d(SIG_IGN);
	long pid = kernel_thread(return_arg, (void *)1, SIGCHLD);
	KEXPECT(pid > 0);
	KEXPECT(kernel_wait4((pid_t)pid, nullptr, 0) == -ECHILD);
	KEXPECT(find_task_by_pid(pid) == nullptr);
}

static volatile int vfork_child_ran;
static int vfork_child(void *arg)
{
	for (int i = 0; i < 3; i++)
		yield();
	vfork_child_ran = 1;
	return 0;
}

KTEST_THREADED(proc_vfork_parent_waits_for_child)
{
	sigchld_action d(SIG_DFL);
	vfork_child_ran = 0;
	long pid = kernel_thread(vfork_child, nullptr, CLONE_VFORK | SIGCHLD);
	KEXPECT(pid > 0);
	// The parent resumes only once the child has exited.
	KEXPECT(vfork_child_ran == 1);
	KEXPECT(kernel_wait4((pid_t)pid, nullptr, 0) == pid);
}

static volatile long orphan_pid;
static volatile int orphan_parent_pid;
// The grandchild waits for go, notes its parent, then says done.
struct orphan_steps {
	completion go, done;
};
static int orphan_grandchild(void *arg)
{
	auto *steps = (orphan_steps *)arg;
	wait_for_completion(&steps->go);
	orphan_parent_pid = current->real_parent->pid;
	complete(&steps->done);
	return 0;
}
static int orphan_child(void *arg)
{
	orphan_pid = kernel_thread(orphan_grandchild, arg, SIGCHLD);
	return 0;
}

KTEST_THREADED(proc_orphans_go_to_pid_1)
{
	sigchld_action d(SIG_DFL);
	orphan_steps steps;
	init_completion(&steps.go);
	init_completion(&steps.done);
	orphan_pid = 0;
	orphan_parent_pid = 0;
	long pid = kernel_thread(orphan_child, &steps, SIGCHLD);
	KEXPECT(kernel_wait4((pid_t)pid, nullptr, 0) == pid);
	KEXPECT(orphan_pid > 0);
	task_struct *g = find_task_by_pid(orphan_pid);
	KEXPECT(g != nullptr);
	if (g)
		KEXPECT(g->real_parent->pid == 1);
	// However long a loaded host keeps the grandchild from running.
	if (orphan_pid > 0) {
		complete(&steps.go);
		wait_for_completion(&steps.done);
	}
	KEXPECT(orphan_parent_pid == 1);
	// The tests may run in pid 1 itself: then the orphan is ours to reap.
	if (current->pid == 1)
		KEXPECT(kernel_wait4((pid_t)orphan_pid, nullptr, 0) == orphan_pid);
}

KTEST_THREADED(proc_fork_storm_is_reaped)
{
	sigchld_action d(SIG_DFL);
	int before = nr_threads;
	int procs = nr_processes();
	const int N = 64;
	int started = 0;
	for (int i = 0; i < N; i++)
		if (kernel_thread(return_arg, (void *)(long)i, SIGCHLD) > 0)
			started++;
	KEXPECT(started == N);
	int reaped = 0, sum = 0;
	for (;;) {
		int status;
		long pid = kernel_wait4(-1, &status, 0);
		if (pid < 0)
			break;
		reaped++;
		sum += status;
	}
	KEXPECT(reaped == N);
	KEXPECT(sum == N * (N - 1) / 2);
	KEXPECT(nr_threads == before);
	KEXPECT(nr_processes() >= procs);
}

KTEST_THREADED(proc_clone_flag_rules)
{
	KEXPECT(kernel_thread(return_arg, nullptr, CLONE_THREAD) == -EINVAL);
	KEXPECT(kernel_thread(return_arg, nullptr, CLONE_NEWNS | CLONE_FS) == -EINVAL);
	// Every kernel thread acts with the initial credentials.
	KEXPECT(current->cred->uid == 0 && cap_raised(current->cred->cap_effective, CAP_SYS_NICE));
}

// A clone that fails part-way gives back every share it took: the thread
// and process counts, the shared files, fs and handlers.
static int shared_fs_users(fs_struct *fs)
{
	read_guard g(&fs->lock);
	return fs->users;
}

KTEST_THREADED(proc_failed_clone_gives_back_its_shares)
{
	const unsigned long shares = CLONE_VM | CLONE_SIGHAND | CLONE_FILES | CLONE_FS | SIGCHLD;
	struct {
		unsigned long flags;
		bool no_thread_room;
		long err;
	} rows[] = {
		// copy_namespaces refuses, after everything before it was copied.
		{shares | CLONE_NEWIPC | CLONE_SYSVSEM, false, -EINVAL},
		// The thread limit, before any part is copied.
		{shares, true, -EAGAIN},
	};
	if (!current->files || !current->fs)
		KTEST_SKIP("the test thread has no files or fs to share");
	for (auto &r : rows) {
		int threads = nr_threads;
		int procs = atomic_read(&current->real_cred->user->processes);
		int files = atomic_read(&current->files->count);
		int fs_users = shared_fs_users(current->fs);
		int sighand = atomic_read(&current->sighand->count);

		int saved_max = max_threads;
		if (r.no_thread_room)
			max_threads = nr_threads;
		long pid = kernel_thread(return_arg, nullptr, r.flags);
		max_threads = saved_max;

		KEXPECT(pid == r.err);
		KEXPECT(nr_threads == threads);
		KEXPECT(atomic_read(&current->real_cred->user->processes) == procs);
		KEXPECT(atomic_read(&current->files->count) == files);
		KEXPECT(shared_fs_users(current->fs) == fs_users);
		KEXPECT(atomic_read(&current->sighand->count) == sighand);
	}
}

// The kernel's own threads really run with the policies they asked for.
KTEST_THREADED(proc_kernel_threads_show_their_policies)
{
	int sirq = 0, events = 0, desched = 0;
	task_struct *g, *t;
	read_lock(&tasklist_lock);
	do_each_thread(g, t) {
		if (!strncmp(t->comm, "sirq-", 5)) {
			sirq++;
			KEXPECT(t->policy == SCHED_FIFO && t->rt_priority == 49);
			KEXPECT(t->sched_class == &rt_sched_class && t->prio == MAX_RT_PRIO - 1 - 49);
		} else if (!strncmp(t->comm, "events/", 7)) {
			events++;
			KEXPECT(t->policy == SCHED_FIFO && t->rt_priority == 1 && TASK_NICE(t) == -20);
			KEXPECT(t->sched_class == &rt_sched_class);
		} else if (!strncmp(t->comm, "desched/", 8)) {
			desched++;
			KEXPECT(t->policy == SCHED_NORMAL && TASK_NICE(t) == -10);
		}
	} while_each_thread(g, t);
	read_unlock(&tasklist_lock);
	KEXPECT(sirq > 0);
	KEXPECT(events > 0);
	KEXPECT(desched > 0);
}

struct daemon_report {
	completion done;
	bool parent_is_kthreadd, name_set, nice_reset, all_blocked, initial_files, initial_session, initial_creds;
};

static int become_daemon(void *arg)
{
	daemon_report *r = (daemon_report *)arg;
	set_user_nice(current, -5);
	daemonize("ktest-%s", "daemon");
	task_struct *me = current;
	r->parent_is_kthreadd = me->real_parent == kthreadd_task && me->parent == kthreadd_task;
	r->name_set = !strcmp(me->comm, "ktest-daemon");
	r->nice_reset = TASK_NICE(me) == 0;
	r->all_blocked = me->blocked.sig[0] == ~0UL;
	r->initial_files = me->files == init_task.files;
	r->initial_session = me->group_leader->pids[PIDTYPE_SID].pid == &init_struct_pid &&
			     me->group_leader->pids[PIDTYPE_PGID].pid == &init_struct_pid;
	r->initial_creds = me->cred == &init_cred;
	complete(&r->done);
	return 0;
}

// A thread that daemonizes sheds what it came with and ends up a child of
// kthreadd in the initial session, with the initial task's files.
KTEST_THREADED(proc_daemonize_detaches_the_thread)
{
	daemon_report r = {};
	init_completion(&r.done);
	long pid = kernel_thread(become_daemon, &r, SIGCHLD);
	KEXPECT(pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&r.done);
	KEXPECT(r.parent_is_kthreadd);
	KEXPECT(r.name_set);
	KEXPECT(r.nice_reset);
	KEXPECT(r.all_blocked);
	KEXPECT(r.initial_files);
	KEXPECT(r.initial_session);
	KEXPECT(r.initial_creds);
	// It is no longer this thread's child.
	KEXPECT(kernel_wait4((pid_t)pid, nullptr, WNOHANG) == -ECHILD);
}

// A child cloned stopped waits in TASK_STOPPED with SIGSTOP queued, and
// runs once it is woken.
KTEST_THREADED(proc_clone_stopped_child_waits_with_sigstop)
{
	sigchld_action d(SIG_DFL);
	long pid = kernel_thread(return_arg, (void *)0x500, CLONE_STOPPED | SIGCHLD);
	KEXPECT(pid > 0);
	if (pid <= 0)
		return;
	rcu_read_lock();
	task_struct *p = find_task_by_pid(pid);
	KEXPECT(p != nullptr);
	if (p) {
		sigset_t pending = task_pending_snapshot(p);
		KEXPECT(sigismember(&pending, SIGSTOP));
		KEXPECT(test_tsk_thread_flag(p, THR_SIGPENDING));
		KEXPECT(p->state == TASK_STOPPED);
		(void)wake_up_state(p, __TASK_STOPPED);
	}
	rcu_read_unlock();
	int status = -1;
	KEXPECT(kernel_wait4((pid_t)pid, &status, 0) == pid);
	KEXPECT(status == 0x500);
}

extern "C" task_struct *next_tid(task_struct *start);
extern "C" int proc_thread_count(task_struct *p);

// A thread that reaps itself lets go of its process's signal state and
// handlers as it leaves, though the process lives on: the state is freed
// with the group's last thread, which may come before this one's last
// switch. A walk under RCU that stood on it goes on to the leader, the
// thread listing, which may hold it long after, ends there, and its thread
// count (the task directory's link count) reads 0.
KTEST_THREADED(proc_released_thread_lets_go_of_its_process)
{
	DECLARE_COMPLETION_ONSTACK(go);
	signal_struct *sig = current->signal;
	int count = atomic_read(&sig->count);
	long pid = kernel_thread(sleep_until_stopped, &go, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
	KEXPECT(pid > 0);
	if (pid <= 0)
		return;
	rcu_read_lock();
	task_struct *t = find_task_by_pid(pid);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	KEXPECT(t && t->signal == sig);
	complete(&go);
	if (!t)
		return;
	unsigned long end = jiffies + 10 * HZ;
	while (READ_ONCE(t->sighand) && time_before(jiffies, end))
		yield();
	smp_rmb();
	KEXPECT(READ_ONCE(t->sighand) == nullptr);
	KEXPECT(READ_ONCE(t->signal) == nullptr);
	KEXPECT(atomic_read(&sig->count) == count);
	KEXPECT(proc_thread_count(current) == count);
	KEXPECT(proc_thread_count(t) == 0);
	int steps = 0;
	rcu_read_lock();
	for (task_struct *c = next_thread(t); c != current->group_leader && steps < 100; c = next_thread(c))
		steps++;
	rcu_read_unlock();
	KEXPECT(steps < 100);
	get_task_struct(t);
	KEXPECT(next_tid(t) == nullptr);	/* drops the reference it was given */
	put_task_struct(t);
}
