// Exit and release of tasks: a task gives up its contexts, hands its
// children to a new parent, tells its own parent and becomes a zombie (or
// is released at once), then schedules away for the last time.
#include "vorix/cn_proc.h"
#include "vorix/cgroup.h"
#include "asm/processor.h"
#include "kernel/task/fork_internal.h"
#include "kernel/signal/signal_internal.h"
#include "kernel/sched/internal.h"
#include "vorix/livedump.h"
#include "vorix/iocontext.h"
#include "vorix/irq.h"
#include "vorix/posix-timers.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/coredump.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/fs_struct.h"
#include "vorix/hardirq.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/nsproxy.h"
#include "vorix/panic.h"
#include "vorix/personality.h"
#include "vorix/pid.h"
#include "vorix/ptrace.h"
#include "vorix/utrace.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rcupdate.h"
#include "vorix/rculist.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/profile.h"
#include "vorix/sched.h"
#include "vorix/tty.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/sem.h"
#include "vorix/perf_event.h"

// Wakes the parent's child-exit waiters (wait4 and friends) with the
// child as key: one exclusive waiter, interruptible sleepers.
extern "C" void __wake_up_parent(task_struct *p, task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

static void delayed_put_task_struct(rcu_head *rhp)
{
	task_struct *tsk = container_of(rhp, task_struct, rcu);
	put_task_struct(tsk);
}

// Takes the task out of its process: the last thread frees the signal
// state; earlier ones add their counts to the process totals.
static void __exit_signal(task_struct *tsk)
{
	signal_struct *sig = tsk->signal;
	sighand_struct *sighand;

	BUG_ON(!sig);
	BUG_ON(!atomic_read(&sig->count));

	sighand = tsk->sighand;
	spin_lock(&sighand->siglock);
	sighand_lock_held(tsk);
	signal_siglock_held(sig, tsk);
	posix_cpu_timers_exit(tsk);
	if (atomic_dec_and_test(&sig->count)) {
		posix_cpu_timers_exit_group(tsk);
	} else {
		// The old leader an exec by another thread released: it still
		// carries the process's pid, which the process timers follow.
		if (unlikely(tsk->pid == tsk->tgid))
			posix_cpu_timers_exit_group(tsk);
		// An exec that waits for the other threads to go.
		if (sig->group_exit_task && atomic_read(&sig->count) == sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
		sig->utime += tsk->utime;
		sig->stime += tsk->stime;
		sig->gtime += tsk->gtime;
		sig->min_flt += tsk->min_flt;
		sig->maj_flt += tsk->maj_flt;
		sig->nvcsw += tsk->nvcsw;
		sig->nivcsw += tsk->nivcsw;
		// A thread reaping itself is still running: its current slice is
		// charged only by its last schedule(), after the signal state is
		// gone, so the process clock would lose it.
		sig->sum_sched_runtime += tsk == current ? task_sched_runtime(tsk) : tsk->se.sum_exec_runtime;
		sig = nullptr;	/* kept by the other threads */
	}

	nr_threads--;
	detach_pid(tsk, PIDTYPE_PID);
	if (thread_group_leader(tsk)) {
		detach_pid(tsk, PIDTYPE_PGID);
		detach_pid(tsk, PIDTYPE_SID);
		list_del_rcu(&tsk->tasks);
		process_counts[smp_processor_id()]--;
	}
	// Walks under RCU alone may stand on this task: its links still lead
	// on through the list.
	list_del_rcu(&tsk->thread_group);
	list_del_init(&tsk->sibling);

	flush_task_sigqueue(tsk);
	// Every thread lets go here: one still on its way out (its last
	// schedule() charges its time through it) must not reach the state
	// that the group's last release frees.
	tsk->signal = nullptr;
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, THR_SIGPENDING);
	if (sig) {
		flush_sigqueue(&sig->shared_pending);
		// The task may still be charging its last slice through the
		// pointer it read under its run queue's lock.
		task_rq_unlock_wait(tsk);
		__cleanup_signal(sig);
	}
}

extern "C" void release_task(task_struct *p)
{
	task_struct *leader;
	int zap_leader;
repeat:
	// Orders the test of the engines' flags after the exit that set them.
	smp_mb();
	if (unlikely(p->utrace_flags))
		utrace_maybe_reap(p, p->utrace, true);
	atomic_dec(&__task_cred(p)->user->processes);
	proc_flush_task(p);

	write_lock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&p->ptraced));
	if (!list_empty(&p->ptrace_entry))
		list_del_init(&p->ptrace_entry);
	BUG_ON(p->exit_state != EXIT_DEAD);
	__exit_signal(p);

	// The last thread of a process whose leader is already a zombie:
	// the leader's parent may now hear of it; one that reaps itself goes
	// now, unannounced.
	zap_leader = 0;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		if (leader->exit_signal != -1)
			do_notify_parent(leader, leader->exit_signal);
		zap_leader = leader->exit_signal == -1;
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);
	release_thread(p);
	call_rcu(&p->rcu, delayed_put_task_struct);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

// A process group becomes orphaned when no member (but the ignored one)
// has a parent in another group of the same session.
static int will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored_task) __requires_shared(tasklist_lock)
{
	task_struct *p;
	for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
		p = hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node);
		if ((p == ignored_task) || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
			continue;
		if (task_pgrp_of(p->real_parent) != pgrp && task_session_of(p->real_parent) == task_session_of(p))
			return 0;
	}
	return 1;
}

extern "C" int is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	int retval = will_become_orphaned_pgrp(task_pgrp_of(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

extern "C" pid *session_of_pgrp(pid *pgrp)
{
	task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
	if (!p)
		p = pid_task(pgrp, PIDTYPE_PID);
	return p ? task_session_of(p) : nullptr;
}

static int has_stopped_jobs(pid *pgrp)
{
	for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
		task_struct *p = hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node);
		if (p->state & __TASK_STOPPED)
			return 1;
	}
	return 0;
}

// A group that the exit orphans gets SIGHUP then SIGCONT if a member is
// stopped: nobody would ever continue it.
static void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent) __requires(tasklist_lock)
{
	pid *pgrp = task_pgrp_of(tsk);
	task_struct *ignored_task = tsk;

	if (!parent) {
		parent = tsk->real_parent;
	} else {
		ignored_task = nullptr;
	}
	if (task_pgrp_of(parent) != pgrp && task_session_of(parent) == task_session_of(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		(void)__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		(void)__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

// The new parent of the dying task's children: another live thread of its
// process, else its namespace's child reaper.
static task_struct *find_new_reaper(task_struct *father) __requires(tasklist_lock)
{
	pid_namespace *pid_ns = task_active_pid_ns(father);
	task_struct *thread = father;

	while ((thread = next_thread(thread)) != father) {
		if (thread->flags & PF_EXITING)
			continue;
		if (unlikely(pid_ns->child_reaper == father))
			pid_ns->child_reaper = thread;
		return thread;
	}
	if (unlikely(pid_ns->child_reaper == father)) {
		write_unlock_irq(&tasklist_lock);
		if (unlikely(pid_ns == &init_pid_ns))
			panic("Attempted to kill init!");
		// The namespace dies with its reaper; whatever is left of it
		// goes to the initial namespace's reaper.
		zap_pid_ns_processes(pid_ns);
		write_lock_irq(&tasklist_lock);
		pid_ns->child_reaper = init_pid_ns.child_reaper;
	}
	return pid_ns->child_reaper;
}

extern "C" void zap_pid_ns_processes(pid_namespace *ns)
{
	// No new pids from here on; every task of the namespace is killed.
	read_lock(&tasklist_lock);
	WRITE_ONCE(ns->zapped, 1);
	for (int nr = next_pidmap(ns, 0); nr > 0; nr = next_pidmap(ns, nr)) {
		// Through the caller's namespace: any number visible in ns is
		// visible there too.
		task_struct *task = pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
		if (task && task != current)
			force_sig(SIGKILL, task);
	}
	read_unlock(&tasklist_lock);

	long ret;
	do {
		clear_tsk_thread_flag(current, THR_SIGPENDING);
		ret = sys_wait4(-1, nullptr, 0x40000000 /* __WALL */, nullptr);
	} while (ret != -ECHILD);
}

static void reparent_thread(task_struct *father, task_struct *p, list_head *dead) __requires(tasklist_lock)
{
	if (p->pdeath_signal)
		(void)group_send_sig_info(p->pdeath_signal, SEND_SIG_NOINFO, p);
	list_move_tail(&p->sibling, &p->real_parent->children);

	if (p->exit_signal == -1)
		return;
	// A thread of the dying task's own process keeps the signal it asked for.
	if (same_thread_group(p->real_parent, father))
		return;
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		do_notify_parent(p, p->exit_signal);
		if (p->exit_signal == -1) {
			p->exit_state = EXIT_DEAD;
			list_move_tail(&p->sibling, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct *father)
{
	task_struct *p, *n, *reaper;
	LIST_HEAD(dead_children);

	write_lock_irq(&tasklist_lock);
	reaper = find_new_reaper(father);
	list_for_each_entry_safe(p, n, &father->children, sibling) {
		p->real_parent = reaper;
		if (p->parent == father) {
			BUG_ON(p->ptrace);
			p->parent = p->real_parent;
		}
		reparent_thread(father, p, &dead_children);
	}
	write_unlock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&father->children));

	list_for_each_entry_safe(p, n, &dead_children, sibling) {
		list_del_init(&p->sibling);
		release_task(p);
	}
}

// The exec in de_thread waiting for this leader's exit, if any. It sets
// notify_count below zero before it takes tasklist_lock to test the
// leader's exit state, and the leader looks under that lock.
static task_struct *leader_exit_waiter(const signal_struct *sig) __requires(tasklist_lock) __no_lock_analysis
{
	return sig->group_exit_task && sig->notify_count < 0 ? sig->group_exit_task : nullptr;
}

static void exit_notify(task_struct *tsk, int group_dead)
{
	int signal;
	utrace *death = nullptr;

	exit_ptrace(tsk);
	forget_original_parent(tsk);
	exit_task_namespaces(tsk);

	write_lock_irq(&tasklist_lock);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	// An exec on either side since the fork: the parent may not know the
	// signal asked for, so it gets SIGCHLD.
	if (tsk->exit_signal != SIGCHLD && tsk->exit_signal != -1 &&
	    (tsk->parent_exec_id != tsk->real_parent->self_exec_id || tsk->self_exec_id != tsk->parent_exec_id))
		tsk->exit_signal = SIGCHLD;

	signal = -2;
	// A leader that reaps itself (a live dump's copy) stays a zombie while
	// it has threads: they still reach it as their leader, and its pid.
	if (tsk->exit_signal == -1)
		signal = tsk->ptrace ? SIGCHLD : thread_group_leader(tsk) && !thread_group_empty(tsk) ? -2 : -1;
	else if (thread_group_empty(tsk) && tsk->parent == tsk->real_parent)
		signal = tsk->exit_signal;
	else if (tsk->ptrace)
		signal = SIGCHLD;
	if (signal >= 0)
		signal = do_notify_parent(tsk, signal);

	tsk->exit_state = signal == -1 ? EXIT_DEAD : EXIT_ZOMBIE;
	// Read under the lock that orders it against engines adding death events.
	if (unlikely(tsk->utrace_flags & UTRACE_DEATH_EVENTS))
		death = tsk->utrace;

	task_struct *waiter = thread_group_leader(tsk) ? leader_exit_waiter(tsk->signal) : nullptr;
	if (waiter)
		wake_up_process(waiter);
	write_unlock_irq(&tasklist_lock);

	if (unlikely(death))
		utrace_report_death(tsk, death, group_dead, signal);
	if (signal == -1)
		release_task(tsk);
}

// The owner of a space whose owner leaves: a child, a sibling or, last,
// any task still using it.
static void mm_update_next_owner(mm_struct *mm)
{
	task_struct *p = current, *c, *g;
retry:
	if (atomic_read(&mm->mm_users) <= 1 || mm->owner != p)
		return;
	read_lock(&tasklist_lock);
	list_for_each_entry(c, &p->children, sibling) {
		if (task_mm_hint(c) == mm)
			goto assign;
	}
	list_for_each_entry(c, &p->real_parent->children, sibling) {
		if (task_mm_hint(c) == mm)
			goto assign;
	}
	do_each_thread(g, c) {
		if (task_mm_hint(c) == mm)
			goto assign;
	} while_each_thread(g, c);
	read_unlock(&tasklist_lock);
	// Nobody else is left: the space's last user is the one exiting.
	mm->owner = nullptr;
	return;

assign:
	BUG_ON(c == p);
	get_task_struct(c);
	task_lock(c);
	read_unlock(&tasklist_lock);
	if (c->mm != mm) {
		task_unlock(c);
		put_task_struct(c);
		goto retry;
	}
	mm->owner = c;
	task_unlock(c);
	put_task_struct(c);
}

static void exit_mm(task_struct *tsk)
{
	mm_struct *mm = current_mm();

	mm_release(tsk, mm);
	if (!mm)
		return;
	// A core dump of this space is gathering its threads: report in and
	// stay until the dumper lets this thread go.
	down_read(&mm->mmap_sem);
	if (core_state *cs = mm->core_state) {
		core_thread self;
		up_read(&mm->mmap_sem);
		self.task = tsk;
		self.next = __atomic_exchange_n(&cs->dumper.next, &self, __ATOMIC_SEQ_CST);
		if (atomic_dec_and_test(&cs->nr_threads))
			complete(&cs->startup);
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!READ_ONCE(self.task))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		down_read(&mm->mmap_sem);
	}
	atomic_inc(&mm->mm_count);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	up_read(&mm->mmap_sem);
	enter_lazy_tlb(mm, current);
	clear_tsk_thread_flag(tsk, THR_FREEZE);
	task_unlock(tsk);
	mm_update_next_owner(mm);
	mmput(mm);
}

extern "C" void do_exit(long code)
{
	task_struct *tsk = current;
	int group_dead;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	profile_task_exit(tsk);
	WARN_ON_AT(atomic_read(&tsk->fs_excl), "kernel/exit", __LINE__);
	if (unlikely(tsk->group_leader->extra_flags & PFE_LIVEDUMP))
		livedump_exit_wait();

	// Whatever the task was doing with a widened limit is over.
	current_thread_info()->addr_limit.seg = 0x7ffffffff000UL;

	if (unlikely(tsk->flags & PF_EXITING)) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= PF_EXITPIDONE;
		// Parked for good: a stray wake-up must not run the exit twice.
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule();
		}
	}

	// An engine may change the code the tracer then hears.
	if (unlikely(tsk->utrace_flags & UTRACE_EVENT(EXIT)))
		utrace_report_exit(&code);
	ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);
	stop_export_task_ustime(tsk);
	// A handler thread dying on its own: its line must not wait on it.
	exit_irq_thread();
	exit_signals(tsk);
	smp_mb();
	// Wait until nobody boosting this task holds its pi_lock.
	unsigned long flags;
	spin_lock_irqsave(&tsk->pi_lock, flags);
	spin_unlock_irqrestore(&tsk->pi_lock, flags);

	if (unlikely(preempt_count() & ~PREEMPT_ACTIVE))
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", current->comm,
		       task_pid_nr(current), preempt_count());

	group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		(void)hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk->signal);
	}
	if (mm_struct *mm = current_mm(); group_dead && mm) {
		unsigned long hiwater = get_mm_hiwater_rss(mm);
		if (tsk->signal->maxrss < hiwater)
			tsk->signal->maxrss = hiwater;
	}

	tsk->exit_code = (int)code;
	exit_mm(tsk);
	exit_sem(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	// Under the task lock: a priority setter that got in before
	// PF_EXITING was seen may just have attached a context.
	exit_io_context(tsk);
	if (tsk->splice_pipe)
		__free_pipe_info(tsk->splice_pipe);
	exit_thread();
	if (group_dead && tsk->signal->leader)
		disassociate_ctty(1);
	cgroup_exit(tsk, 1);
	put_task_exec_domain_module(tsk);
	proc_exit_connector(tsk);
	perf_event_exit_task(tsk);

	exit_notify(tsk, group_dead);
	if (unlikely(tsk->livedump))
		livedump_exit(tsk);

	tsk->flags |= PF_EXITPIDONE;
	tsk->state = TASK_DEAD;
	schedule();
	BUG();
	for (;;)
		cpu_relax();
}

extern "C" void complete_and_exit(completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

// A kernel thread started from a user context sheds it: the initial
// namespaces, session and credentials, no address space, terminal or
// signals, the initial task's files and limits, and kthreadd as parent.
extern "C" void daemonize(const char *name, ...)
{
	task_struct *tsk = current;
	va_list args;

	va_start(args, name);
	task_lock(tsk);
	vsnprintf(tsk->comm, sizeof(tsk->comm), name, args);
	task_unlock(tsk);
	va_end(args);

	exit_mm(tsk);
	tsk->flags |= PF_NOFREEZE | PF_KTHREAD;

	if (tsk->nsproxy != &init_nsproxy) {
		atomic_inc(&init_nsproxy.count);
		switch_task_namespaces(tsk, &init_nsproxy);
	}

	write_lock_irq(&tasklist_lock);
	__set_special_pids(&init_struct_pid);
	write_unlock_irq(&tasklist_lock);

	proc_clear_tty(tsk);

	spin_lock_irq(&tsk->sighand->siglock);
	sigfillset(&tsk->blocked);
	spin_unlock_irq(&tsk->sighand->siglock);
	flush_signals(tsk);

	daemonize_fs_struct();

	exit_files(tsk);
	task_lock(tsk);
	tsk->files = &init_files;
	atomic_inc(&tsk->files->count);
	task_unlock(tsk);

	write_lock_irq(&tasklist_lock);
	if (!list_empty(&tsk->ptrace_entry))
		list_del_init(&tsk->ptrace_entry);
	tsk->ptrace = 0;
	tsk->real_parent = tsk->parent = kthreadd_task;
	list_move_tail(&tsk->sibling, &tsk->real_parent->children);
	tsk->exit_signal = SIGCHLD;
	write_unlock_irq(&tasklist_lock);
	if (TASK_NICE(tsk) < 0)
		set_user_nice(tsk, 0);

	signal_store_rlimits(tsk, 0, init_task.signal->rlim, RLIM_NLIMITS);

	(void)commit_creds((cred *)get_cred(&init_cred));
}

extern "C" long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

// Ends every thread of the process with one code.
extern "C" void do_group_exit(int exit_code)
{
	signal_struct *sig = current->signal;

	BUG_ON(exit_code & 0x80);
	// Under a live dump the group exit waits for the dump: a zap's SIGKILL
	// would merge with a pending copy step and be lost with it.
	if (unlikely(current->group_leader->extra_flags & PFE_LIVEDUMP))
		livedump_exit_wait();
	// A thread killed by an exec's de-threading (group_exit_task set) just
	// goes; it must not take the exec'ing thread with it.
	// The code is final once either is set.
	if (signal_group_exit_hint(sig))
		exit_code = signal_group_exit_code_hint(sig);
	else if (!thread_group_empty(current)) {
		sighand_struct *const sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		sighand_lock_held(current);
		signal_siglock_held(sig, current);
		if (signal_group_exit(sig))
			exit_code = sig->group_exit_code;
		else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

extern "C" long sys_exit_group(int error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}
