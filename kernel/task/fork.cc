// Task creation: fork, vfork and clone. The new task is a copy of the
// caller; each context (credentials, descriptor table, file-system
// context, signal handlers, signal state, address space, namespaces) is
// shared or copied as the clone flags say. Each step's failure undoes the
// earlier ones in reverse order.
#include "vorix/cn_proc.h"
#include "vorix/cgroup.h"
#include "asm/i387.h"
#include "asm/page.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "kernel/task/fork_internal.h"
#include "vorix/posix-timers.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/fdtable.h"
#include "vorix/fs_struct.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/iocontext.h"
#include "vorix/ioprio.h"
#include "vorix/livedump.h"
#include "vorix/ktime.h"
#include "vorix/mm.h"
#include "vorix/nsproxy.h"
#include "vorix/personality.h"
#include "vorix/mm_types.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/rculist.h"
#include "vorix/profile.h"
#include "vorix/sched.h"
#include "vorix/tty.h"
#include "vorix/security.h"
#include "vorix/sem.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/ptrace.h"
#include "vorix/utrace.h"
#include "vorix/perf_event.h"

#define THREAD_ORDER 1
#define CLONE_NEW_ANY (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET)

extern "C" {
int nr_threads;
int max_threads;
unsigned long total_forks;
unsigned long process_counts[NR_CPUS];
unsigned long default_dump_filter = 0x8c;
rwlock_t tasklist_lock = __RAW_RW_LOCK_UNLOCKED;
void child_rip(void);

// init_sighand and init_signals, and the "sighand_cache" and
// "signal_cache" caches, are the signal code's (kernel/signal/signal.cc).
}

static kmem_cache *task_struct_cachep;
kmem_cache *mm_cachep;

extern "C" int nr_processes(void)
{
	int total = 0;

	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			total += (int)process_counts[cpu];
	return total;
}

extern "C" void free_task(task_struct *tsk)
{
	utrace_free_task(tsk);
	free_thread_info((thread_info *)tsk->stack);
	kmem_cache_free(task_struct_cachep, tsk);
}

extern "C" void __put_task_struct(task_struct *tsk)
{
	WARN_ON_AT(!task_exit_state_hint(tsk), "kernel/fork", 156);
	WARN_ON_AT(atomic_read(&tsk->usage), "kernel/fork", 157);
	WARN_ON_AT(tsk == current, "kernel/fork", 158);
	if (tsk->real_cred)
		exit_creds(tsk);
	// The profiler may still have samples naming the task.
	if (!profile_handoff_task(tsk))
		free_task(tsk);
}

// One eighth of memory in kernel stacks at most, and never fewer than 20.
extern "C" void __init fork_init(unsigned long mempages)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 16, SLAB_PANIC, nullptr);
	// The extended-state areas that tasks get on their first FPU use.
	arch_task_cache_init();
	max_threads = (int)(mempages / (8 * THREAD_SIZE / PAGE_SIZE));
	if (max_threads < 20)
		max_threads = 20;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = init_task.signal->rlim[RLIMIT_NPROC].rlim_max =
		(unsigned long)(max_threads / 2);
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
	init_delayed_drop_lists();
}

extern "C" void __init proc_caches_init(void)
{
	mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	mmap_init();
}

static int __init coredump_filter_setup(char *s)
{
	char *end;
	default_dump_filter = (simple_strtoul(s, &end, 0) << 2) & 0x1fc;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

extern "C" void task_lock(task_struct *p) { spin_lock(&p->alloc_lock); }
extern "C" void task_unlock(task_struct *p) { spin_unlock(&p->alloc_lock); }

static task_struct *dup_task_struct(task_struct *orig)
{
	prepare_to_copy(orig);

	task_struct *tsk = (task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
	if (!tsk)
		return nullptr;
	thread_info *ti = (thread_info *)__get_free_pages(GFP_KERNEL, THREAD_ORDER);
	if (!ti) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	if (arch_dup_task_struct(tsk, orig)) {
		free_pages((unsigned long)ti, THREAD_ORDER);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}

	tsk->stack = ti;
	// The parent's tracing engines are its own: the record is not shared,
	// and free_task on a failed fork must not free the parent's.
	tsk->utrace = nullptr;
	tsk->utrace_flags = 0;
	(void)prop_local_init_single(&tsk->dirties);	/* cannot fail */
	*ti = *task_thread_info(orig);
	ti->task = tsk;
	*end_of_stack(tsk) = STACK_END_MAGIC;
	// One for the task lists, one for the task running.
	atomic_set(&tsk->usage, 2);
	return tsk;
}

static inline pid *task_pgrp(task_struct *task) { return task->group_leader->pids[PIDTYPE_PGID].pid; }
static inline pid *task_session(task_struct *task) { return task->group_leader->pids[PIDTYPE_SID].pid; }

// Signal handlers: shared with CLONE_SIGHAND, else a copy of all 64.
static int copy_sighand(unsigned long clone_flags, task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		// A live dump's copy thread takes the handlers of the copy.
		if (clone_flags & CLONE_LIVEDUMP)
			tsk->sighand = livedump_leader_copy(current->livedump)->sighand;
		atomic_inc(&tsk->sighand->count);
		return 0;
	}
	sighand_struct *sig = (sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	return 0;
}

extern "C" void __cleanup_sighand(sighand_struct *sighand)
{
	if (atomic_dec_and_test(&sighand->count))
		kmem_cache_free(sighand_cachep, sighand);
}

// Process signal state: shared by threads, fresh for a new process.
static int copy_signal(unsigned long clone_flags, task_struct *tsk)
{
	// A thread is counted in the shared state only once it is in the
	// thread group (copy_process, after the last failure point).
	if (clone_flags & CLONE_THREAD) {
		if (clone_flags & CLONE_LIVEDUMP)
			tsk->signal = livedump_leader_copy(current->livedump)->signal;
		return 0;
	}
	signal_struct *sig = (signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	signal_unshared(sig);
	atomic_set(&sig->count, 1);
	atomic_set(&sig->live, 1);
	__init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	INIT_LIST_HEAD(&sig->shared_pending.list);
	if (clone_flags & CLONE_NEWPID)
		sig->flags |= SIGNAL_UNKILLABLE;
	task_struct *leader = current->group_leader;
	task_lock(leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(leader);
	posix_timers_init_group(sig);
	sig->oom_adj = current->signal->oom_adj;
	return 0;
}

extern "C" void __cleanup_signal(signal_struct *sig)
{
	tty_kref_put(sig->tty);
	kmem_cache_free(signal_cachep, sig);
}

static int copy_mm(unsigned long clone_flags, task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	new_task_mm(tsk) = nullptr;
	tsk->active_mm = nullptr;

	mm_struct *oldmm = current_mm();
	if ((clone_flags & (CLONE_LIVEDUMP | CLONE_THREAD)) == (CLONE_LIVEDUMP | CLONE_THREAD)) {
		task_struct *leader = livedump_leader_copy(current->livedump);
		task_lock(leader);
		oldmm = leader->mm;
		task_unlock(leader);
	}
	if (!oldmm)
		return 0;
	mm_struct *mm;
	if (clone_flags & (CLONE_VM | CLONE_THREAD)) {
		atomic_inc(&oldmm->mm_users);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk);
		if (!mm)
			return -ENOMEM;
	}
	mm_swap_token_claim_reset(mm);
	new_task_mm(tsk) = mm;
	tsk->active_mm = mm;
	return 0;
}

// The combinations of flags a clone may ask for.
static int check_clone_flags(unsigned long clone_flags)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM) && !(clone_flags & CLONE_LIVEDUMP))
		return -EINVAL;
	if ((clone_flags & CLONE_PARENT) && (signal_flags_hint(current->signal) & SIGNAL_UNKILLABLE))
		return -EINVAL;
	// A live dump's copy of a thread, made by the live-dump code alone:
	// it keeps the pid of the task it copies, and a copy thread joins the
	// copy of the leader.
	if ((clone_flags & CLONE_LIVEDUMP) &&
	    (!current->livedump || ((clone_flags & CLONE_THREAD) && !livedump_leader_copy(current->livedump))))
		return -EINVAL;
	return 0;
}

// The user's process limit, then the child's own credentials.
static int fork_copy_creds(task_struct *p, unsigned long clone_flags)
{
	if (atomic_read(&p->real_cred->user->processes) >= (int)p->signal->rlim[RLIMIT_NPROC].rlim_cur &&
	    p->signal->rlim[RLIMIT_NPROC].rlim_cur != RLIM_INFINITY) {
		if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE) && p->real_cred->user != &root_user)
			return -EAGAIN;
	}
	return copy_creds(p, clone_flags);
}

// What the child does not inherit of the copied record, and its place in
// the scheduler.
static void init_child_state(task_struct *p, unsigned long clone_flags)
{
	p->did_exec = 0;
	p->flags &= ~PF_SUPERPRIV;
	p->flags |= PF_FORKNOEXEC | PF_STARTING;
	p->extra_flags &= ~PFE_LIVEDUMP;
	clear_tsk_thread_flag(p, THR_FREEZE);
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->rcu = {};
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	init_sigpending(&p->pending);	/* no sender can see p yet */
	p->sigqueue_cache = nullptr;
	p->utime = p->stime = p->gtime = 0;
	p->utimescaled = p->stimescaled = 0;
	p->prev_utime = p->prev_stime = 0;
	posix_cpu_timers_init(p);
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->syspage_slot = 0;
	p->lock_depth = -1;
	p->start_time = (u64)ktime_get_ns();
	p->real_start_time = p->start_time;
	new_task_io_context(p) = nullptr;
	atomic_set(&p->fs_excl, 0);
	p->bio_list = nullptr;
	p->bio_tail = nullptr;

	sched_fork(p, (int)clone_flags);
}

// How far copy_task_parts got: each undoes itself and those before it.
enum fork_copied {
	COPIED_PERF,
	COPIED_SEMUNDO,
	COPIED_FILES,
	COPIED_FS,
	COPIED_SIGHAND,
	COPIED_SIGNAL,
	COPIED_MM,
	COPIED_NAMESPACES,
	COPIED_IO,
};

static int undo_task_parts(unsigned long clone_flags, task_struct *p, enum fork_copied copied, int retval)
{
	switch (copied) {
	case COPIED_IO:
		exit_io_context(p);
		[[fallthrough]];
	case COPIED_NAMESPACES:
		exit_task_namespaces(p);
		[[fallthrough]];
	case COPIED_MM:
		if (new_task_mm(p))
			mmput(new_task_mm(p));
		[[fallthrough]];
	case COPIED_SIGNAL:
		if (!(clone_flags & CLONE_THREAD))
			__cleanup_signal(p->signal);
		[[fallthrough]];
	case COPIED_SIGHAND:
		__cleanup_sighand(p->sighand);
		[[fallthrough]];
	case COPIED_FS:
		exit_fs(p);
		[[fallthrough]];
	case COPIED_FILES:
		exit_files(p);
		[[fallthrough]];
	case COPIED_SEMUNDO:
		exit_sem(p);
		[[fallthrough]];
	case COPIED_PERF:
		perf_event_free_task(p);
	}
	return retval;
}

// CLONE_IO shares the caller's I/O context; without it the child gets a
// context of its own only to carry a priority the caller set.
static int copy_io(unsigned long clone_flags, task_struct *tsk)
{
	io_context *ioc = current_ioc();
	if (!ioc)
		return 0;
	if (clone_flags & CLONE_IO) {
		if (!ioc_task_link(ioc))
			return -ENOMEM;
		new_task_io_context(tsk) = ioc;
	} else if (ioprio_valid(ioc->ioprio)) {
		io_context *own = alloc_io_context(GFP_KERNEL, -1);
		if (!own)
			return -ENOMEM;
		own->ioprio = ioc->ioprio;
		new_task_io_context(tsk) = own;
	}
	return 0;
}

// The parts a clone shares or copies: files, fs, signals, the address
// space, the namespaces and the thread's registers. On failure what was
// done is undone.
static int copy_task_parts(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
			   task_struct *p, regs_frame *regs)
{
	// A copy that failed part-way has left the events it made on their
	// parents' child lists.
	int retval = perf_event_init_task(p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_PERF, retval);
	retval = copy_semundo(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_PERF, retval);
	retval = copy_files(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_SEMUNDO, retval);
	retval = copy_fs(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_FILES, retval);
	retval = copy_sighand(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_FS, retval);
	retval = copy_signal(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_SIGHAND, retval);
	retval = copy_mm(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_SIGNAL, retval);
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_MM, retval);
	retval = copy_io(clone_flags, p);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_NAMESPACES, retval);
	retval = copy_thread(clone_flags, stack_start, stack_size, p, regs);
	if (retval)
		return undo_task_parts(clone_flags, p, COPIED_IO, retval);
	return 0;
}

// The child's ids, its thread-exit and robust-list state, and its control
// groups.
// The child neither runs nor is reachable yet: its priority-inheritance
// state is set without its pi_lock.
static void init_child_pi(task_struct *p) __no_lock_analysis
{
	plist_head_init(&p->pi_waiters);
	p->pi_blocked_on = nullptr;
}

static int init_child_ids(task_struct *p, unsigned long clone_flags, pid *pid, int *child_tidptr)
{
	p->pid = pid_nr(pid);
	p->tgid = p->pid;
	if (clone_flags & CLONE_THREAD)
		p->tgid = current->tgid;

	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
	p->robust_list = nullptr;
	p->compat_robust_list = nullptr;
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
	init_child_pi(p);
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
		p->sas_ss_sp = p->sas_ss_size = 0;
	clear_tsk_thread_flag(p, THR_SYSCALL_TRACE);
	clear_tsk_thread_flag(p, THR_SYSCALL_EMU);

	new_task_exit_signal(p) = (clone_flags & CLONE_THREAD) ? -1 : (int)(clone_flags & CSIGNAL);
	p->pdeath_signal = 0;
	new_task_exit_state(p) = 0;
	p->livedump = nullptr;
	p->splice_pipe = nullptr;
	p->group_leader = p;
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->tasks);
	cgroup_fork(p);
	if (current->nsproxy != p->nsproxy)
		return ns_cgroup_clone(p, pid);
	return 0;
}

// Links the child into its parent, thread group, pid hashes and the task
// list, unless a signal for the caller came first.
static int link_child(task_struct *p, unsigned long clone_flags, pid *pid, int trace)
{
	write_lock_irq(&tasklist_lock);

	p->cpus_allowed = current->cpus_allowed;
	p->rt.nr_cpus_allowed = current->rt.nr_cpus_allowed;
	if (unlikely(!cpumask_test_cpu((unsigned)task_cpu(p), &p->cpus_allowed) ||
		     !cpu_online((unsigned)task_cpu(p))))
		set_task_cpu(p, (unsigned)smp_processor_id());

	if (test_tsk_thread_flag(current, THR_KERNEL_TRACE))
		set_tsk_thread_flag(p, THR_KERNEL_TRACE);
	else
		clear_tsk_thread_flag(p, THR_KERNEL_TRACE);

	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
	}

	spin_lock(&current->sighand->siglock);
	// A signal for the caller must be seen before the child is linked:
	// the call is restarted once it has been handled.
	recalc_sigpending();
	if (signal_pending(current)) {
		spin_unlock(&current->sighand->siglock);
		write_unlock_irq(&tasklist_lock);
		return -ERESTARTNOINTR;
	}

	if ((clone_flags & (CLONE_LIVEDUMP | CLONE_THREAD)) == (CLONE_LIVEDUMP | CLONE_THREAD)) {
		p->group_leader = livedump_leader_copy(current->livedump);
		spin_lock(&p->sighand->siglock);
		atomic_inc(&p->signal->count);
		atomic_inc(&p->signal->live);
		list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
		spin_unlock(&p->sighand->siglock);
		livedump_join(p, current->livedump);
	} else if (clone_flags & CLONE_THREAD) {
		atomic_inc(&current->signal->count);
		atomic_inc(&current->signal->live);
		p->group_leader = current->group_leader;
		list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
	}

	if (likely(p->pid)) {
		list_add_tail(&p->sibling, &p->real_parent->children);
		INIT_LIST_HEAD(&p->ptraced);
		INIT_LIST_HEAD(&p->ptrace_entry);
		p->parent = p->real_parent;
		p->ptrace = 0;
		// A traced parent's event (or CLONE_PTRACE) hands the child to the
		// same tracer, with the same options.
		if (unlikely(trace || (clone_flags & CLONE_PTRACE)) && (current->ptrace & PT_PTRACED) &&
		    !(clone_flags & CLONE_UNTRACED)) {
			p->ptrace = current->ptrace;
			__ptrace_link(p, current->parent);
		}
		if (thread_group_leader(p)) {
			// The pid link is attached below: the namespace comes
			// from the new pid itself.
			if (pid->numbers[pid->level].nr == 1 && !(clone_flags & CLONE_LIVEDUMP))
				pid->numbers[pid->level].ns->child_reaper = p;
			p->signal->leader_pid = pid;
			p->signal->tty = tty_kref_get(current->signal->tty);
			attach_pid(p, PIDTYPE_PGID, task_pgrp(current));
			attach_pid(p, PIDTYPE_SID, task_session(current));
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			process_counts[smp_processor_id()]++;
		}
		attach_pid(p, PIDTYPE_PID, pid);
		nr_threads++;
	}

	total_forks++;
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
	return 0;
}

static task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, regs_frame *regs,
				 unsigned long stack_size, int *child_tidptr, pid *pid, int trace)
{
	int retval = check_clone_flags(clone_flags);
	if (retval)
		return ERR_PTR(retval);
	retval = security_task_create(clone_flags);
	if (retval)
		return ERR_PTR(retval);

	task_struct *p = dup_task_struct(current);
	if (!p)
		return ERR_PTR(-ENOMEM);

	spin_lock_init(&p->pi_lock);
	p->blocked_on = nullptr;

	retval = fork_copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;
	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;
	if (!get_task_exec_domain_module(p))
		goto bad_fork_cleanup_count;

	init_child_state(p, clone_flags);
	retval = copy_task_parts(clone_flags, stack_start, stack_size, p, regs);
	if (retval)
		goto bad_fork_cleanup_domain;

	if (pid != &init_struct_pid && !(clone_flags & CLONE_LIVEDUMP)) {
		retval = -ENOMEM;
		pid = alloc_pid(p->nsproxy->pid_ns);
		if (!pid)
			goto bad_fork_cleanup_parts;
	}
	retval = init_child_ids(p, clone_flags, pid, child_tidptr);
	if (retval)
		goto bad_fork_free_pid;
	retval = link_child(p, clone_flags, pid, trace);
	if (retval)
		goto bad_fork_free_pid;

	cgroup_fork_callbacks(p);
	proc_fork_connector(p);
	cgroup_post_fork(p);
	perf_event_fork(p);
	return p;

bad_fork_free_pid:
	cgroup_exit(p, 0);
	if (pid != &init_struct_pid && !(clone_flags & CLONE_LIVEDUMP))
		free_pid(pid);
bad_fork_cleanup_parts:
	undo_task_parts(clone_flags, p, COPIED_NAMESPACES, retval);
bad_fork_cleanup_domain:
	put_task_exec_domain_module(p);
bad_fork_cleanup_count:
	atomic_dec(&p->cred->user->processes);
	exit_creds(p);
bad_fork_free:
	free_task(p);
	return ERR_PTR(retval);
}

extern "C" task_struct *fork_idle(int cpu)
{
	regs_frame regs;
	memset(&regs, 0, sizeof(regs));
	task_struct *task = copy_process(CLONE_VM, 0, &regs, 0, nullptr, &init_struct_pid, 0);
	if (!IS_ERR(task))
		init_idle(task, cpu);
	return task;
}

// A stop the child takes first. It can already be found by its pid, and a
// sender may be adding to its queue under the siglock meanwhile.
static void new_task_stop_pending(task_struct *p)
{
	spin_lock_irq(&p->sighand->siglock);
	sigaddset(&p->pending.signal, SIGSTOP);
	set_tsk_thread_flag(p, THR_SIGPENDING);
	spin_unlock_irq(&p->sighand->siglock);
}

extern "C" long do_fork(unsigned long clone_flags, unsigned long stack_start, regs_frame *regs,
			unsigned long stack_size, int *parent_tidptr, int *child_tidptr)
{
	static int count = 100;
	int trace = 0;

	if (clone_flags & CLONE_NEWUSER) {
		if (clone_flags & CLONE_THREAD)
			return -EINVAL;
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SETUID) || !capable(CAP_SETGID))
			return -EPERM;
	}

	if (unlikely(clone_flags & CLONE_STOPPED)) {
		if (count > 0 && printk_ratelimit()) {
			count--;
			printk(KERN_INFO "fork(): process `%s' used deprecated clone flags 0x%lx\n",
			       current->comm, clone_flags & CLONE_STOPPED);
		}
	}

	if (likely(user_mode(regs)) && !(clone_flags & CLONE_UNTRACED)) {
		if (clone_flags & CLONE_VFORK) {
			if (task_ptrace_hint(current) & PT_TRACE_VFORK)
				trace = PTRACE_EVENT_VFORK;
		} else if ((clone_flags & CSIGNAL) != SIGCHLD) {
			if (task_ptrace_hint(current) & PT_TRACE_CLONE)
				trace = PTRACE_EVENT_CLONE;
		} else if (task_ptrace_hint(current) & PT_TRACE_FORK) {
			trace = PTRACE_EVENT_FORK;
		}
	}

	task_struct *p = copy_process(clone_flags, stack_start, regs, stack_size, child_tidptr, nullptr, trace);
	if (IS_ERR(p))
		return PTR_ERR(p);

	long nr = task_pid_vnr(p);
	if (clone_flags & CLONE_PARENT_SETTID)
		(void)__put_user_4((unsigned long)(int)nr, parent_tidptr);

	DECLARE_COMPLETION_ONSTACK(vfork);
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
	}

	if (unlikely(task_ptrace_hint(p)))
		new_task_stop_pending(p);
	// Engines hear of the child before it first runs.
	if (unlikely(current->utrace_flags & UTRACE_EVENT(CLONE)))
		utrace_report_clone(clone_flags, p);

	if (unlikely(clone_flags & CLONE_STOPPED)) {
		// Stopped while it is still starting: once it is not, a sender
		// holding its siglock would wait for the fork's claim on it
		// while we waited for that siglock.
		new_task_stop_pending(p);
		__set_task_state(p, TASK_STOPPED);
		smp_wmb();
		p->flags &= ~PF_STARTING;
	} else {
		p->flags &= ~PF_STARTING;
		wake_up_new_task(p, clone_flags);
	}

	if (trace) {
		current->ptrace_message = (unsigned long)nr;
		ptrace_notify((trace << 8) | SIGTRAP);
	}

	if (clone_flags & CLONE_VFORK) {
		bool has_mm = current_mm();
		if (has_mm)
			current->flags |= PF_FREEZER_SKIP;
		wait_for_completion(&vfork);
		if (has_mm && current_mm())
			current->flags &= ~PF_FREEZER_SKIP;
		if (unlikely(current->utrace_flags))
			utrace_finish_vfork(p);
		if (task_ptrace_hint(current) & PT_TRACE_VFORK_DONE) {
			current->ptrace_message = (unsigned long)nr;
			ptrace_notify((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP);
		}
	}
	return nr;
}

// A stopped copy of the calling thread as a new process keeping its pid
// object; it runs once it is sent a signal.
extern "C" task_struct *livedump_copy_process(unsigned long clone_flags, regs_frame *regs)
{
	task_struct *p = copy_process(clone_flags | CLONE_LIVEDUMP | CLONE_STOPPED, regs->sp, regs, 0, nullptr,
				      current->pids[PIDTYPE_PID].pid, 0);
	if (IS_ERR(p))
		return p;
	p->flags &= ~PF_STARTING;
	__set_task_state(p, TASK_STOPPED);
	return p;
}

// A thread that shares the kernel's address space and runs fn(arg); the
// platform's child_rip calls fn with arg and exits with its result. The
// register frame carries fn in si and arg in di.
extern "C" long kernel_thread(kthread_fn_t fn, void *arg, unsigned long flags)
{
	regs_frame regs;

	memset(&regs, 0, sizeof(regs));
	regs.si = (unsigned long)fn;
	regs.di = (unsigned long)arg;
	regs.orig_ax = (unsigned long)-1;
	regs.ip = (unsigned long)child_rip;
	regs.cs = GDT_ENTRY_KERNEL_CS * 8;
	regs.ss = GDT_ENTRY_KERNEL_DS * 8;
	regs.flags = 0x200;	/* interrupts on */
	return do_fork(flags | CLONE_VM | CLONE_UNTRACED, 0, &regs, 0, nullptr, nullptr);
}

extern "C" long sys_set_tid_address(int *tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

// unshare: the file-system context, the descriptor table, the semaphore
// undo list and namespaces can be made private; a shared handler table or
// address space cannot.
extern "C" long sys_unshare(unsigned long unshare_flags)
{
	if (unshare_flags & CLONE_THREAD)
		unshare_flags |= CLONE_VM;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if ((unshare_flags & CLONE_SIGHAND) && atomic_read(&current->signal->count) > 1)
		unshare_flags |= CLONE_THREAD;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;

	if (unshare_flags & ~(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES |
			      CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET))
		return -EINVAL;
	if (unshare_flags & CLONE_THREAD)
		return -EINVAL;
	if ((unshare_flags & CLONE_SIGHAND) && atomic_read(&current->sighand->count) > 1)
		return -EINVAL;
	if ((unshare_flags & CLONE_VM) && current_mm() && atomic_read(&current_mm()->mm_users) > 1)
		return -EINVAL;
	return unshare_contexts(unshare_flags);
}

extern "C" long sys_fork(regs_frame *regs) { return do_fork(SIGCHLD, regs->sp, regs, 0, nullptr, nullptr); }

extern "C" long sys_vfork(regs_frame *regs)
{
	return do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, regs->sp, regs, 0, nullptr, nullptr);
}

extern "C" long sys_clone(unsigned long clone_flags, unsigned long newsp, void *parent_tid, void *child_tid,
			  regs_frame *regs)
{
	if (!newsp)
		newsp = regs->sp;
	return do_fork(clone_flags, newsp, regs, 0, (int *)parent_tid, (int *)child_tid);
}

// unshare's private copies: the file-system context and the descriptor
// table when they are shared, and new namespaces.
long unshare_contexts(unsigned long unshare_flags)
{
	fs_struct *fs = current_fs(), *new_fs = nullptr;
	files_struct *new_fd = nullptr;
	nsproxy *new_nsproxy = nullptr;
	int err = 0;

	if ((unshare_flags & CLONE_FS) && fs && fs_users_seen_by_sharer(fs) > 1) {
		new_fs = copy_fs_struct(fs);
		if (!new_fs)
			return -ENOMEM;
	}
	if ((unshare_flags & CLONE_FILES) && current_files() && atomic_read(&current_files()->count) > 1) {
		new_fd = dup_fd(current_files(), &err);
		if (!new_fd)
			goto bad_unshare_cleanup_fs;
	}
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_fs);
	if (err)
		goto bad_unshare_cleanup_fd;

	if (new_fs || new_fd) {
		task_lock(current);
		if (new_fs) {
			write_lock(&fs->lock);
			current->fs = new_fs;
			new_fs = --fs->users ? nullptr : fs;
			write_unlock(&fs->lock);
		}
		if (new_fd) {
			files_struct *old = current->files;
			current->files = new_fd;
			new_fd = old;
		}
		task_unlock(current);
	}
	// Undo adjustments belong to the list being left (and a new IPC
	// namespace's arrays are not the ones they name): apply and drop them.
	if (unshare_flags & (CLONE_NEWIPC | CLONE_SYSVSEM))
		exit_sem(current);
	if (new_nsproxy)
		switch_task_namespaces(current, new_nsproxy);

bad_unshare_cleanup_fd:
	if (new_fd)
		put_files_struct(new_fd);
bad_unshare_cleanup_fs:
	if (new_fs)
		free_fs_struct(new_fs);
	return err;
}
