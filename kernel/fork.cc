// Task creation: the part of fork that kernel threads need. The new task
// is a copy of the caller with its own kernel stack, scheduling state and
// pid; it shares the kernel's address space and every context the caller
// has. Contexts of user processes (address spaces, files, signal handlers,
// credentials, namespaces) join here as they are built.
#include "asm/i387.h"
#include "asm/page.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/ktime.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#define THREAD_ORDER 1
#define STACK_END_MAGIC 0x57ac6e9dUL
#define THR_FREEZE 23
// Namespaces are not built yet: a request for a new one cannot be met.
#define CLONE_NEW_ANY (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET)

extern "C" {
int nr_threads;
int max_threads;
unsigned long total_forks;
unsigned long process_counts[NR_CPUS];
rwlock_t tasklist_lock = __RAW_RW_LOCK_UNLOCKED;
void kernel_thread_helper(void);
}

static kmem_cache *task_struct_cachep;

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
	free_thread_info((thread_info *)tsk->stack);
	kmem_cache_free(task_struct_cachep, tsk);
}

extern "C" void __put_task_struct(task_struct *tsk)
{
	WARN_ON_AT(!tsk->exit_state, "kernel/fork", __LINE__);
	WARN_ON_AT(atomic_read(&tsk->usage), "kernel/fork", __LINE__);
	WARN_ON_AT(tsk == current, "kernel/fork", __LINE__);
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
}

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
	*ti = *task_thread_info(orig);
	ti->task = tsk;
	// The first word above the record shows a stack that ran over.
	*(unsigned long *)(ti + 1) = STACK_END_MAGIC;
	// One for the task lists, one for the task running.
	atomic_set(&tsk->usage, 2);
	return tsk;
}

static inline pid *task_pgrp(task_struct *task) { return task->group_leader->pids[PIDTYPE_PGID].pid; }
static inline pid *task_session(task_struct *task) { return task->group_leader->pids[PIDTYPE_SID].pid; }

static task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, regs_frame *regs,
				 unsigned long stack_size, int *child_tidptr, pid *pid, int trace)
{
	int retval;

	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return (task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return (task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM) && !(clone_flags & CLONE_LIVEDUMP))
		return (task_struct *)ERR_PTR(-EINVAL);
	if (clone_flags & (CLONE_NEW_ANY | CLONE_LIVEDUMP))
		return (task_struct *)ERR_PTR(-EINVAL);

	retval = security_task_create(clone_flags);
	if (retval)
		return (task_struct *)ERR_PTR(retval);

	task_struct *p = dup_task_struct(current);
	if (!p)
		return (task_struct *)ERR_PTR(-ENOMEM);

	spin_lock_init(&p->pi_lock);
	p->blocked_on = nullptr;

	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_free;

	p->did_exec = 0;
	p->flags &= ~PF_SUPERPRIV;
	p->flags |= PF_FORKNOEXEC | PF_STARTING;
	p->extra_flags &= ~PFE_LIVEDUMP;
	clear_tsk_thread_flag(p, THR_FREEZE);
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	INIT_LIST_HEAD(&p->pending.list);
	p->pending.signal = {};
	p->utime = p->stime = p->gtime = 0;
	p->utimescaled = p->stimescaled = 0;
	p->prev_utime = p->prev_stime = 0;
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->lock_depth = -1;
	p->start_time = (u64)ktime_get_ns();
	p->real_start_time = p->start_time;

	sched_fork(p, (int)clone_flags);

	// Kernel threads share the kernel's address space, borrowed at each
	// switch; user address spaces come with the process work.
	BUG_ON(current->mm);
	p->min_flt = p->maj_flt = 0;
	p->nvcsw = p->nivcsw = 0;
	p->mm = nullptr;
	p->active_mm = nullptr;

	retval = copy_thread(clone_flags, stack_start, stack_size, p, regs);
	if (retval)
		goto bad_fork_free;

	if (pid != &init_struct_pid) {
		retval = -ENOMEM;
		pid = alloc_pid(task_active_pid_ns(current));
		if (!pid)
			goto bad_fork_free;
	}
	p->pid = pid_nr(pid);
	p->tgid = p->pid;
	if (clone_flags & CLONE_THREAD)
		p->tgid = current->tgid;

	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
	clear_tsk_thread_flag(p, THR_SYSCALL_TRACE);
	clear_tsk_thread_flag(p, THR_SYSCALL_EMU);

	p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : (int)(clone_flags & CSIGNAL);
	p->pdeath_signal = 0;
	p->exit_state = 0;
	p->group_leader = p;
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->tasks);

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

	p->real_parent = (clone_flags & (CLONE_PARENT | CLONE_THREAD)) ? current->real_parent : current;

	// A signal for the caller must be seen before the child is linked.
	if (signal_pending(current)) {
		write_unlock_irq(&tasklist_lock);
		retval = -ERESTARTNOINTR;
		goto bad_fork_free_pid;
	}

	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		list_add_tail(&p->thread_group, &p->group_leader->thread_group);
	}

	if (likely(p->pid)) {
		list_add_tail(&p->sibling, &p->real_parent->children);
		p->parent = p->real_parent;
		p->ptrace = 0;
		if (thread_group_leader(p)) {
			pid_namespace *ns = task_active_pid_ns(p);
			if (pid->numbers[pid->level].nr == 1)
				ns->child_reaper = p;
			attach_pid(p, PIDTYPE_PGID, task_pgrp(current));
			attach_pid(p, PIDTYPE_SID, task_session(current));
			list_add_tail(&p->tasks, &init_task.tasks);
			process_counts[smp_processor_id()]++;
		}
		attach_pid(p, PIDTYPE_PID, pid);
		nr_threads++;
	}

	total_forks++;
	write_unlock_irq(&tasklist_lock);
	return p;

bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_free:
	free_task(p);
	return (task_struct *)ERR_PTR(retval);
}

extern "C" long do_fork(unsigned long clone_flags, unsigned long stack_start, regs_frame *regs,
			unsigned long stack_size, int *parent_tidptr, int *child_tidptr)
{
	static int count = 100;

	if (unlikely(clone_flags & CLONE_STOPPED)) {
		if (count > 0 && printk_ratelimit()) {
			count--;
			printk(KERN_INFO "fork(): process `%s' used deprecated clone flags 0x%lx\n",
			       current->comm, clone_flags & CLONE_STOPPED);
		}
	}

	task_struct *p = copy_process(clone_flags, stack_start, regs, stack_size, child_tidptr, nullptr, 0);
	if (IS_ERR(p))
		return PTR_ERR(p);

	long nr = task_pid_vnr(p);
	if (clone_flags & CLONE_PARENT_SETTID) {
		int v = (int)nr;
		(void)copy_to_user(parent_tidptr, &v, sizeof(v));
	}

	DECLARE_COMPLETION_ONSTACK(vfork);
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
	}

	p->flags &= ~PF_STARTING;
	if (unlikely(clone_flags & CLONE_STOPPED)) {
		sigaddset(&p->pending.signal, SIGSTOP);
		set_tsk_thread_flag(p, THR_SIGPENDING);
		__set_task_state(p, TASK_STOPPED);
	} else {
		wake_up_new_task(p, clone_flags);
	}

	if (clone_flags & CLONE_VFORK)
		wait_for_completion(&vfork);
	return nr;
}

// A thread that shares the kernel's address space and runs fn(arg); the
// platform's kernel_thread_helper calls fn with arg and exits with its
// result. The register frame carries fn in si and arg in di.
extern "C" long kernel_thread(kthread_fn_t fn, void *arg, unsigned long flags)
{
	regs_frame regs;

	memset(&regs, 0, sizeof(regs));
	regs.si = (unsigned long)fn;
	regs.di = (unsigned long)arg;
	regs.orig_ax = (unsigned long)-1;
	regs.ip = (unsigned long)kernel_thread_helper;
	regs.cs = GDT_ENTRY_KERNEL_CS * 8;
	regs.ss = GDT_ENTRY_KERNEL_DS * 8;
	regs.flags = 0x200;	/* interrupts on */
	return do_fork(flags | CLONE_VM | CLONE_UNTRACED, 0, &regs, 0, nullptr, nullptr);
}
