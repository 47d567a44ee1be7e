// Kernel threads: every one after boot is a child of the kthreadd daemon.
// A creator queues a request and sleeps until kthreadd has forked the
// thread; the new thread sleeps until its creator wakes it. The thread's
// stop record lives on its own stack, found through vfork_done, which
// task exit completes.
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"

#define SIGCHLD 17

struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	task_struct *result;	/* or an error pointer */
	completion done;
	list_head list;
};

struct kthread_stop_info {
	int should_stop;
	completion exited;
};

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);

extern "C" {
task_struct *kthreadd_task;
void ignore_signals(task_struct *t);
}

static kthread_stop_info *to_kthread(task_struct *k)
{
	return container_of(k->vfork_done, kthread_stop_info, exited);
}

static int kthread(void *_create)
{
	kthread_create_info *create = (kthread_create_info *)_create;
	// The request lives on the creator's stack: gone once done completes.
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	kthread_stop_info self;

	self.should_stop = 0;
	init_completion(&self.exited);
	current->vfork_done = &self.exited;

	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	complete(&create->done);
	schedule();

	int ret = -EINTR;
	if (!READ_ONCE(self.should_stop))
		ret = threadfn(data);
	do_exit(ret);
}

static void create_kthread(kthread_create_info *create)
{
	long pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid < 0) {
		create->result = ERR_PTR(pid);
		complete(&create->done);
	}
}

extern "C" {
task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char namefmt[], ...)
{
	kthread_create_info create;

	create.threadfn = threadfn;
	create.data = data;
	create.result = nullptr;
	init_completion(&create.done);

	spin_lock(&kthread_create_lock);
	list_add_tail(&create.list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);
	wait_for_completion(&create.done);

	if (!IS_ERR(create.result)) {
		static const cpumask all = CPU_MASK_ALL;
		sched_param param = {.sched_priority = 0};
		va_list args;

		va_start(args, namefmt);
		// The thread is already listed: readers may look at it.
		task_lock(create.result);
		vsnprintf(create.result->comm, sizeof(create.result->comm), namefmt, args);
		task_unlock(create.result);
		va_end(args);
		(void)sched_setscheduler_nocheck(create.result, SCHED_NORMAL, &param);
		(void)set_cpus_allowed_ptr(create.result, &all);
	}
	return create.result;
}

int kthread_should_stop(void) { return READ_ONCE(to_kthread(current)->should_stop); }

// The exit code stays readable while the caller holds the task: an exited
// kernel thread is released at once otherwise.
int kthread_stop(task_struct *k)
{
	get_task_struct(k);
	// Read once: the thread may exit on its own and clear it meanwhile;
	// the record it pointed at stays with the stack while k is held.
	completion *exited = READ_ONCE(k->vfork_done);
	if (exited) {
		kthread_stop_info *kt = container_of(exited, kthread_stop_info, exited);
		WRITE_ONCE(kt->should_stop, 1);
		wake_up_process(k);
		wait_for_completion(&kt->exited);
	}
	int ret = k->exit_code;
	put_task_struct(k);
	return ret;
}

// Only the allowed set changes: the first wake-up moves the thread, with
// both run queues locked (cpu may not even be up yet).
void kthread_bind(task_struct *p, unsigned int cpu)
{
	if (!wait_task_inactive(p, TASK_UNINTERRUPTIBLE)) {
		WARN_ON_AT(true, "kernel/sched", 2121);
		return;
	}
	unsigned long flags;
	rq *rq;
	task_rq_lock(p, &rq, &flags);
	cpumask_clear(&p->cpus_allowed);
	cpumask_set_cpu(cpu, &p->cpus_allowed);
	p->rt.nr_cpus_allowed = 1;
	p->flags |= PF_THREAD_BOUND;
	task_rq_unlock(rq, &flags);
}

int kthreadd(void *)
{
	static const cpumask all = CPU_MASK_ALL;
	task_struct *tsk = current;

	task_lock(tsk);
	strlcpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
	task_unlock(tsk);
	ignore_signals(tsk);
	(void)set_cpus_allowed_ptr(tsk, &all);
	tsk->flags |= PF_NOFREEZE | PF_FREEZER_NOSIG;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			kthread_create_info *create =
				list_first_entry(&kthread_create_list, kthread_create_info, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}
}
